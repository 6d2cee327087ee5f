/*
 * Finds read-only code-graph tools in a registry and adds them to a built-in code-reading skill.
 * CodeGraphReadTools produces the names and WithCodeGraphTools consumes them; both go through
 * NormalizeExtraToolNames, so a list from elsewhere is handled the same way. Nothing here keeps
 * state, and the skill is changed only in the copy that is returned.
 */
#include "internal/builtinskills/codegraph_tools.h"

#include <algorithm>

#include "internal/base/strings.h"

namespace vusk::builtinskills {

// The text doubles as the marker that WithCodeGraphTools searches for, so it must go into the body
// unchanged.
const char* const kCodeGraphHint =
    "Optional installed code graph MCP tools are available in this session. Choose the semantic "
    "tool that fits the task: use LSP for language semantics (definitions, references, hover, "
    "diagnostics), use code graph tools first for call graph, impact analysis, and architecture "
    "relationships, use code_index only as the built-in outline/definition-candidate fallback, "
    "and verify textual or negative claims with read_file or grep.";

namespace {

bool LooksLikeCodeGraphTool(std::string_view name) {
  return name.starts_with("codegraph_") || name.starts_with("mcp__codegraph__");
}

// The scope test comes first so that a project skill that happens to be called "review" gets
// nothing.
bool IsCodeReadingBuiltin(const skill::Skill& s) {
  if (s.Scope != skill::kScopeBuiltin) return false;
  for (const char* name : {"explore", "research", "review", "security-review"}) {
    if (s.Name == name) return true;
  }
  return false;
}

}  // namespace

std::vector<std::string> NormalizeExtraToolNames(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& name : names) {
    std::string_view trimmed = TrimSpace(name);
    if (!trimmed.empty()) out.emplace_back(trimmed);
  }
  std::sort(out.begin(), out.end());
  // std::unique only drops neighbouring duplicates, hence the sort before it.
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::vector<std::string> CodeGraphReadTools(const tool::Registry* registry) {
  if (registry == nullptr) return {};
  std::vector<std::string> found;
  for (const std::string& name : registry->Names()) {
    if (!LooksLikeCodeGraphTool(name)) continue;
    tool::ToolPtr t = registry->Get(name);
    if (t && t->ReadOnly()) found.push_back(name);
  }
  return NormalizeExtraToolNames(found);
}

skill::Skill WithCodeGraphTools(skill::Skill s, const std::vector<std::string>& names) {
  std::vector<std::string> extra = NormalizeExtraToolNames(names);
  if (extra.empty() || !IsCodeReadingBuiltin(s)) return s;
  for (const std::string& name : extra) {
    // Keeps the existing order and makes a second call harmless.
    if (std::find(s.AllowedTools.begin(), s.AllowedTools.end(), name) ==
        s.AllowedTools.end()) {
      s.AllowedTools.push_back(name);
    }
  }
  if (s.Body.find(kCodeGraphHint) == std::string::npos) {
    s.Body += "\n\n";
    s.Body += kCodeGraphHint;
  }
  return s;
}

}  // namespace vusk::builtinskills
