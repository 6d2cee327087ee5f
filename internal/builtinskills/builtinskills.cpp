/*
 * Turns embedded SKILL.md texts into skills and joins them with the ones defined in code. ReadTree
 * does the parsing for both trees, and BuiltinSkills caches the joined list on its first call and
 * returns copies of it.
 */
#include "internal/builtinskills/builtinskills.h"

#include <algorithm>
#include <string>

#include "internal/builtinskills/embedded_trees.h"

namespace vusk::builtinskills {

std::span<const EmbeddedFile> LegalSkillsFS() { return detail::legal_tree(); }
std::span<const EmbeddedFile> MarketingSkillsFS() { return detail::marketing_tree(); }

std::vector<skill::Skill> ReadTree(std::span<const EmbeddedFile> files, std::string_view root) {
  std::vector<skill::Skill> skills;
  for (const EmbeddedFile& file : files) {
    std::string_view path = file.path;
    // The slash check keeps "legal" from accepting a path such as "legalx/a/SKILL.md", and the
    // size check before it keeps the index in range.
    if (!path.starts_with(root) || path.size() <= root.size() || path[root.size()] != '/') continue;
    path.remove_prefix(root.size() + 1);
    size_t slash = path.rfind('/');
    if (slash == std::string_view::npos || path.substr(slash + 1) != "SKILL.md") continue;
    // For "legal/cn-intake/SKILL.md" the path is now "cn-intake/SKILL.md" and the folder
    // "cn-intake". With deeper nesting only the innermost folder names the skill.
    std::string_view folder = path.substr(0, slash);
    if (size_t inner = folder.rfind('/'); inner != std::string_view::npos) {
      folder.remove_prefix(inner + 1);
    }
    if (!skill::IsValidName(folder)) continue;
    std::optional<skill::Skill> parsed = skill::ParseText(file.bytes, folder, false);
    if (!parsed) continue;
    // Several interview files share one front-matter name; the folder keeps them apart.
    parsed->Name = std::string(folder);
    parsed->Scope = skill::kScopeBuiltin;
    parsed->Path = skill::kBuiltinPath;
    skills.push_back(std::move(*parsed));
  }
  // Stable, so skills of equal name from different parents keep their order in the tree.
  std::stable_sort(skills.begin(), skills.end(),
                   [](const skill::Skill& a, const skill::Skill& b) { return a.Name < b.Name; });
  return skills;
}

std::vector<skill::Skill> LegalBuiltinSkills() { return ReadTree(LegalSkillsFS(), "legal"); }

std::vector<skill::Skill> MarketingBuiltinSkills() {
  return ReadTree(MarketingSkillsFS(), "marketing");
}

std::vector<skill::Skill> BuiltinSkills() {
  // Run at every dispatch through the store; the texts are constant, so parse them once.
  static const std::vector<skill::Skill> parsed = [] {
    // The program's skills go first and each tree is appended whole, so the joined list is not
    // sorted by name overall.
    std::vector<skill::Skill> all = ProgramSkills();
    for (auto* tree : {&LegalBuiltinSkills, &MarketingBuiltinSkills}) {
      std::vector<skill::Skill> part = (*tree)();
      all.insert(all.end(), std::make_move_iterator(part.begin()),
                 std::make_move_iterator(part.end()));
    }
    return all;
  }();
  return parsed;
}

}  // namespace vusk::builtinskills
