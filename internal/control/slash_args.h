// Completion of slash-command arguments: for the line being typed, the items a front end offers
// for the word under the cursor (sub-commands, skills, tool servers, models, providers, effort
// levels, themes, languages). Pure except for /effort, which reads the configuration of the
// working directory to learn the current model's effort levels.
//
//   SlashArgCompletion c = SlashArgItems("/skill show re", data);
//   // c.items: the enabled skills whose names start with "re"; c.from: 12
//   line = line.substr(0, c.from) + c.items[0].Insert;
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/skill/skill.h"

namespace vusk::control {

struct SlashItem {
  std::string Label;    // shown
  std::string Insert;   // replaces the word under the cursor
  std::string Hint;     // may be empty
  bool Descend = false;  // choosing it leads on to a further argument (Insert ends with a space)
  friend bool operator==(const SlashItem&, const SlashItem&) = default;
};

// What the front end knows about the session, filled by the caller.
struct ArgData {
  std::vector<skill::Skill> Skills;
  std::vector<skill::Skill> DisabledSkills;
  std::vector<std::string> ServerNames;      // connected tool servers
  std::vector<std::string> ConfiguredMCP;    // tool servers in the configuration
  std::vector<std::string> DisconnectedMCP;  // configured but not connected
  std::vector<std::string> ModelRefs;        // provider/model references offered
  std::string CurrentModel;
  std::vector<std::string> ProviderNames;
  std::string CurrentProvider;
};

struct SlashArgCompletion {
  std::vector<SlashItem> items;
  size_t from = 0;  // byte offset in the line where the word under the cursor begins
};

SlashArgCompletion SlashArgItems(std::string_view line, const ArgData& d);

// The items of `raw` worth offering for `cur` (the line's rest from `from`): those whose label
// starts with `cur` ignoring case and whose insertion would change the line.
std::vector<SlashItem> filterSlash(std::string_view line, size_t from, std::string_view cur,
                                   std::vector<SlashItem> raw);

// Effort levels of the current model: the configuration of the working directory resolves
// `current_model`; a blank model, a failed load or an unknown model gives the levels of no entry.
std::vector<SlashItem> effortArgItems(const std::string& current_model);

// Every tool-server name once, at its first place: connected, configured, then disconnected.
std::vector<std::string> allMCPArgNames(const ArgData& d);

}  // namespace vusk::control
