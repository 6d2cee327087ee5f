// Built-in skills shipped inside the executable: seven general skills defined here in code, and
// the Chinese legal and marketing playbooks compiled in from the SKILL.md trees beside this file.
//
// The skill store lists them after the skills found on disk, so a skill on disk with the same
// name replaces a built-in. Nothing here reads the disk: the trees are byte tables generated at
// build time.
//
//   skill::Store store({.ProjectRoot = root, .Builtins = builtinskills::BuiltinSkills});
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/skill/skill.h"

namespace vusk::builtinskills {

// One embedded file: a path relative to the tree root ("legal/cn-intake/SKILL.md") and its bytes.
struct EmbeddedFile {
  std::string_view path;
  std::string_view bytes;
};

// The embedded trees, sorted by path: "legal/<name>/SKILL.md" and "marketing/<name>/SKILL.md".
std::span<const EmbeddedFile> LegalSkillsFS();
std::span<const EmbeddedFile> MarketingSkillsFS();

// The seven general skills, in the order init, explore, research, install-capability, review,
// security-review, test.
std::vector<skill::Skill> ProgramSkills();

// Skills of an embedded tree under `root` ("legal" or "marketing"), sorted by name, read as skill
// files on disk are except for the name: it is the folder holding SKILL.md (the front matter's
// `name` is not read); folders whose name fails the skill name rule are skipped, and the walk
// never fails.
std::vector<skill::Skill> ReadTree(std::span<const EmbeddedFile> files, std::string_view root);

std::vector<skill::Skill> LegalBuiltinSkills();
std::vector<skill::Skill> MarketingBuiltinSkills();

// All fifty, scope "builtin" and path "(builtin)": the program's own seven, then the legal set,
// then the marketing set. The embedded texts never change, so they are parsed once and every call
// returns a fresh copy. This is the skill store's `Options.Builtins`.
std::vector<skill::Skill> BuiltinSkills();

}  // namespace vusk::builtinskills
