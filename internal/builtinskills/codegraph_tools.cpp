#include "internal/builtinskills/codegraph_tools.h"

#include <algorithm>

#include "internal/base/strings.h"

namespace vusk::builtinskills {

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

bool IsCodeReadingBuiltin(const BuiltinSkill& skill) {
  if (skill.scope != kBuiltinScope) return false;
  for (const char* name : {"explore", "research", "review", "security-review"}) {
    if (skill.name == name) return true;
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

BuiltinSkill WithCodeGraphTools(BuiltinSkill skill, const std::vector<std::string>& names) {
  std::vector<std::string> extra = NormalizeExtraToolNames(names);
  if (extra.empty() || !IsCodeReadingBuiltin(skill)) return skill;
  for (const std::string& name : extra) {
    if (std::find(skill.allowed_tools.begin(), skill.allowed_tools.end(), name) ==
        skill.allowed_tools.end()) {
      skill.allowed_tools.push_back(name);
    }
  }
  if (skill.body.find(kCodeGraphHint) == std::string::npos) {
    skill.body += "\n\n";
    skill.body += kCodeGraphHint;
  }
  return skill;
}

}  // namespace vusk::builtinskills
