// Built-in skills shipped inside the executable: seven general skills defined here in code, and
// the Chinese legal and marketing playbooks compiled in from the SKILL.md trees beside this file.
//
// The skill store lists them after the skills found on disk, so a skill on disk with the same
// name replaces a built-in. Nothing here reads the disk: the trees are byte tables generated at
// build time.
//
//   for (const auto& skill : builtinskills::BuiltinSkills()) index(skill.name, skill.description);
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vusk::builtinskills {

// One embedded file: a path relative to the tree root ("legal/cn-intake/SKILL.md") and its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view bytes;
};

// The embedded trees, sorted by path: "legal/<name>/SKILL.md" and "marketing/<name>/SKILL.md".
std::span<const EmbeddedFile> LegalSkillsFS();
std::span<const EmbeddedFile> MarketingSkillsFS();

inline constexpr std::string_view kBuiltinScope = "builtin";
inline constexpr std::string_view kBuiltinPath = "(builtin)";

// A built-in skill in the shape of a skill file on disk. Built-ins carry no model or effort.
struct BuiltinSkill {
  std::string name;
  std::string scope = std::string(kBuiltinScope);
  std::string path = std::string(kBuiltinPath);
  std::string description;
  std::string run_as;                      // "inline" or "subagent"
  std::vector<std::string> allowed_tools;  // tools of the subagent of a subagent run
  std::string body;
};

// The seven general skills, in the order init, explore, research, install-capability, review,
// security-review, test.
std::vector<BuiltinSkill> ProgramSkills();

// Skills of an embedded tree under `root` ("legal" or "marketing"), sorted by name. The name is
// the folder holding SKILL.md (the front matter's `name` is not read); folders whose name fails
// the skill name rule are skipped, and the walk never fails.
std::vector<BuiltinSkill> ReadTree(std::span<const EmbeddedFile> files, std::string_view root);

std::vector<BuiltinSkill> LegalBuiltinSkills();
std::vector<BuiltinSkill> MarketingBuiltinSkills();

// All fifty: the program's own seven, then the legal set, then the marketing set. Built anew on
// every call.
std::vector<BuiltinSkill> BuiltinSkills();

}  // namespace vusk::builtinskills
