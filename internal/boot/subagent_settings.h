// Which model and which reasoning effort a subagent, or a skill that runs as one, uses; how the
// model and effort it runs with are named; and where subagent records live.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/agent/subagent_store.h"
#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/skill/skill.h"

namespace vusk::boot {

// The trimmed name, then with "-" read as "_", then with "_" read as "-", without repeats.
std::vector<std::string> SubagentModelKeys(std::string_view name);
// The `subagent_models` entry of the skill's keys, else the skill's own model, else
// `subagent_model` (all trimmed); without a configuration only the skill's own value counts.
std::string SubagentModelRef(const config::Config* cfg, const skill::Skill& s);
// The same with `subagent_efforts`, the skill's effort and `subagent_effort`.
std::string SubagentEffortRef(const config::Config* cfg, const skill::Skill& s);

// (model identity, effort) of a subagent that asks for `requested_model` and `requested_effort`
// in a session on `base_ref` with the base entry `base` (may be null). An unknown requested
// reference keeps the base provider and replaces only its model.
std::pair<std::string, std::string> SubagentEffectiveIdentity(
    const config::Config* cfg, std::string_view base_ref, const config::ProviderEntry* base,
    std::string_view requested_model, std::string_view requested_effort);

// The store of `subagents` in the trimmed session folder, with runs left "running" by an
// earlier process closed as interrupted; none for a blank folder.
Result<std::shared_ptr<agent::SubagentStore>> NewSubagentStore(std::string_view session_dir);

}  // namespace vusk::boot
