// The slash commands a session offers the editor: custom commands, skills and tool-server
// prompts, sent as an "available_commands_update" after a session is opened or rebuilt.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/acp/update_sink.h"
#include "internal/command/command.h"
#include "internal/control/session_api.h"
#include "internal/plugin/client.h"
#include "internal/skill/skill.h"

namespace vusk::acp {

struct AvailableCommand {
  std::string Name;
  std::string Description;
  std::optional<std::string> Hint;  // the `input` hint; none: no `input`
};

// Commands, then skills whose name is still free, then prompts (which replace either), sorted
// by name in byte order. Blank names are skipped and names and texts trimmed.
std::vector<AvailableCommand> BuildAvailableCommands(const std::vector<command::Command>& commands,
                                                     const std::vector<skill::Skill>& skills,
                                                     const std::vector<plugin::Prompt>& prompts);
// The list for a controller; empty without one.
std::vector<AvailableCommand> AvailableCommandsFor(const control::CapabilitiesAPI* controller);
// The update carrying the list.
json::Value AvailableCommandsUpdate(const std::vector<AvailableCommand>& commands);
// Sends the list through the session's sink, unless it is empty.
void SendAvailableCommands(UpdateSink& sink, const std::vector<AvailableCommand>& commands);

}  // namespace vusk::acp
