// The built-in set as the skill store serves it: the lowest-precedence root, named by folder,
// replaced by a skill on disk of the same name and hidden by a disabled name.
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "internal/builtinskills/builtinskills.h"
#include "internal/skill/render.h"
#include "internal/skill/skill.h"
#include "tests/support/temp_dir.h"

namespace vusk::builtinskills {
namespace {

// Home and project are two subfolders of one temporary directory, so the scope of a skill written
// by a test follows from which of the two it lies in.
class StoreBuiltinsTest : public ::testing::Test {
 protected:
  // The store is handed the address of `warnings`, so the stream belongs to the fixture and
  // outlives a store made in a test body.
  skill::Store Make(std::vector<std::string> disabled = {}) {
    return skill::Store({.HomeDir = (dir / "home").string(),
                         .ProjectRoot = (dir / "proj").string(),
                         .DisabledNames = std::move(disabled),
                         .Stderr = &warnings,
                         .Builtins = BuiltinSkills});
  }

  testing::TempDir dir;
  std::ostringstream warnings;
};

// The three disk skills come last in name order, so an index that ran out of room towards its end
// would lose them first.
TEST_F(StoreBuiltinsTest, TheIndexShowsEveryBuiltinAndTheUsersOwnSkills) {
  // Names that sort after every built-in, with descriptions that fill their lines.
  const std::string long_desc(200, 'x');
  dir.Write("home/.vusk/skills/zz-ledger/SKILL.md", "---\ndescription: " + long_desc + "\n---\nbody\n");
  dir.Write("home/.vusk/skills/zz-notes.md", "---\ndescription: 笔记整理\n---\nbody\n");
  dir.Write("proj/.vusk/skills/zz-case/SKILL.md", "---\ndescription: 本案要点\n---\nbody\n");
  const std::string index = skill::IndexBlock(Make().List());
  for (const char* name : {"zz-ledger", "zz-notes", "zz-case"}) {
    // The newline, dash and closing separator tie the match to an entry's own line; a name
    // mentioned inside some description does not count.
    EXPECT_NE(index.find("\n- " + std::string(name) + " — "), std::string::npos) << name;
  }
  // Here the name needs just a space after it, whatever follows. That space still keeps a longer
  // name with the same beginning from passing for the shorter one.
  for (const auto& s : BuiltinSkills()) EXPECT_NE(index.find("\n- " + s.Name + " "), std::string::npos) << s.Name;
  EXPECT_EQ(index.find("not listed"), std::string::npos);
}

// Comparing whole vectors checks order, omissions and duplicates at once.
TEST_F(StoreBuiltinsTest, ListsAllFiftyInNameOrderBesideDiskSkills) {
  dir.Write("proj/.vusk/skills/zz-local/SKILL.md", "---\ndescription: 本地技能\n---\n正文\n");
  std::vector<std::string> expected;
  for (const auto& s : BuiltinSkills()) expected.push_back(s.Name);
  expected.push_back("zz-local");
  std::sort(expected.begin(), expected.end());

  std::vector<std::string> listed;
  for (const auto& s : Make().List()) listed.push_back(s.Name);
  EXPECT_EQ(listed, expected);
  // `expected` is itself built from BuiltinSkills(), so a built-in lost there would vanish from
  // both sides unnoticed. The fixed count catches it: 50 built-ins plus zz-local make 51.
  EXPECT_EQ(listed.size(), 51u);
}

TEST_F(StoreBuiltinsTest, DiskSkillsReplaceBuiltinsAndDisabledNamesHideThem) {
  dir.Write("proj/.vusk/skills/review/SKILL.md",
            "---\ndescription: project review\n---\nOur own review.\n");
  dir.Write("home/.vusk/skills/cn-intake/SKILL.md", "---\ndescription: 全局接案\n---\n全局\n");
  // The spaces around the second name are deliberate: the table expects cn-nda-review to be hidden
  // all the same.
  skill::Store store = Make({"security-review", " cn-nda-review "});

  struct Case {
    const char* name;
    bool found;
    const char* scope;
    // A suffix, because the temporary directory in front of it differs from run to run.
    const char* path_suffix;
  };
  const Case cases[] = {
      {"review", true, "project", "/proj/.vusk/skills/review/SKILL.md"},
      {"cn-intake", true, "global", "/home/.vusk/skills/cn-intake/SKILL.md"},
      {"explore", true, "builtin", "(builtin)"},
      // The eleven interview files share one front-matter name; each keeps its folder's.
      {"cn-cold-start-interview-ip", true, "builtin", "(builtin)"},
      {"cn-customize-labor", true, "builtin", "(builtin)"},
      {"cn-cold-start-interview", false, "", ""},
      {"cn-customize", false, "", ""},
      {"security-review", false, "", ""},
      {"cn-nda-review", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<skill::Skill> s = store.Read(c.name);
    ASSERT_EQ(s.has_value(), c.found);
    // For a name that should be absent the check ends here; its empty scope and path are
    // placeholders.
    if (!s) continue;
    EXPECT_EQ(s->Scope, c.scope);
    EXPECT_TRUE(s->Path.ends_with(c.path_suffix)) << s->Path;
  }
  // The way a skill runs is its own property and not one of the built-in scope: explore runs as a
  // subagent, the contract review inline.
  EXPECT_EQ(store.Read("explore")->RunAs, skill::kRunSubagent);
  EXPECT_EQ(store.Read("cn-contract-review")->RunAs, skill::kRunInline);
}

}  // namespace
}  // namespace vusk::builtinskills
