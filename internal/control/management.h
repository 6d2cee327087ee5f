// The management commands that answer with a notice instead of a turn: /mcp, /hooks, /model,
// /skill(s), /memory, /migrate(/migration), /provider and /reload-cmd. Every text comes from the
// message catalogue, in the language of the process.
//
// The controller uses ManagementNotice when the assembly passes no handler of its own:
//
//   if (control::ManagementNotice(controller, "/skills")) return;  // one Notice event emitted
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/config/config.h"
#include "internal/memory/memory.h"
#include "internal/migration/rescue.h"
#include "internal/hook/settings.h"
#include "internal/plugin/host.h"
#include "internal/skill/skill.h"

namespace vusk::control {

class Controller;

// Handles a trimmed slash line; false when it is no management command (the command word is
// compared exactly, so "/Model" is none). A handled line emits its answer as one Notice event
// and never starts a turn. A line from a remote front end (`remote`) gets no local powers:
// trusting the project's hooks and the legacy rescue answer that they are unavailable there.
bool ManagementNotice(Controller& c, const std::string& line, bool remote = false);

// The legacy configuration migration that "/migrate" runs, in the rescue's form.
migration::ConfigMigrator LegacyConfigMigrator();

// The skill named exactly `name`: asked of the store when there is one, else the first of
// `enabled` with that name.
std::optional<skill::Skill> SkillByName(const skill::Store* store, const std::vector<skill::Skill>& enabled,
                                        std::string_view name);

// The answer texts, each without a final line feed. `cfg` is the loaded configuration of the
// workspace; `active_provider` the provider of the active model.
std::string modelListText(const config::Config& cfg, const std::string& label);
std::string providerListText(const config::Config& cfg, const std::string& active_provider);
std::string providerSwitchText(const config::Config& cfg, const std::string& name);
std::string memoryListText(const memory::Set* set);
std::string skillListText(const std::vector<skill::Skill>& enabled);
std::string hookListText(const std::vector<hook::ResolvedHook>& hooks);
std::string mcpListText(const std::vector<std::string>& connected, const std::vector<plugin::Failure>& failures);

}  // namespace vusk::control
