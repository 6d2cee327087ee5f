// Lending read-only code-graph tools of installed tool servers to the built-in code-reading
// subagent skills (explore, research, review, security-review) before the subagent runner
// starts one of them.
#pragma once

#include <string>
#include <vector>

#include "internal/builtinskills/builtinskills.h"
#include "internal/tool/registry.h"

namespace vusk::builtinskills {

// The sentence appended to a code-reading built-in's body when code-graph tools are lent to it.
extern const char* const kCodeGraphHint;

// Registered tools named "codegraph_*" or "mcp__codegraph__*" that report ReadOnly, normalised
// as by NormalizeExtraToolNames. A null registry gives an empty list.
std::vector<std::string> CodeGraphReadTools(const tool::Registry* registry);

// The names trimmed, empties and duplicates dropped, sorted.
std::vector<std::string> NormalizeExtraToolNames(const std::vector<std::string>& names);

// A copy of `s`; for a built-in code-reading skill and a non-empty normalised list, the
// names not yet allowed are appended to its allowed tools and the hint to its body (once).
skill::Skill WithCodeGraphTools(skill::Skill s, const std::vector<std::string>& names);

}  // namespace vusk::builtinskills
