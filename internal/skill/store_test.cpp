/*
 * Runs the skill store against real directory trees under a temporary directory and checks which
 * skills it finds, which of several same-named skills wins, and what text it returns. A typical
 * test writes its files first, builds a store through the fixture's Make, then looks at List, Read
 * or Roots. The front-matter test feeds text straight to ParseText and needs no files. Warnings go
 * to a string stream held by the fixture, so tests can check their wording.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>

#include "internal/skill/skill.h"
#include "tests/support/temp_dir.h"

namespace vusk::skill {
namespace {

namespace fs = std::filesystem;
using vusk::testing::TempDir;

// Gives the text of a skill file with no name field, so the skill's name has to come from its
// path. Skill("x") yields "---\ndescription: x\n---\nDo it.\n". This function hides the type of
// the same name for the rest of the namespace, which is why the type is spelled "struct Skill"
// below; a plain "Skill s;" would not compile here.
std::string Skill(std::string_view description, std::string_view body = "Do it.") {
  return "---\ndescription: " + std::string(description) + "\n---\n" + std::string(body) + "\n";
}

// A built-in as the builtinskills package hands it over (scope and path are the store's to set).
struct Skill Builtin(std::string name, std::string description) {
  struct Skill s;
  s.Name = std::move(name);
  s.Description = std::move(description);
  s.Body = "Do it.";
  return s;
}

// Stands in for the built-in source. "review" is there to collide with skills on disk, while
// "summarize" has no rival and shows that an unshadowed built-in stays visible.
std::vector<struct Skill> TwoBuiltins() {
  return {Builtin("review", "built-in review"), Builtin("summarize", "built-in summary")};
}

// GoogleTest builds a new fixture object for each test, so the directory and the warnings never
// carry over from one test to the next.
class StoreTest : public ::testing::Test {
 protected:
  // Overwrites the home, the project root and the warning stream whatever the caller set, and
  // fills in Builtins only when it is empty. The store gets a pointer to the fixture's stream, so
  // it must not outlive the fixture.
  Store Make(Options o = {}) {
    o.HomeDir = (dir / "home").string();
    o.ProjectRoot = (dir / "proj").string();
    o.Stderr = &warnings;
    if (!o.Builtins) o.Builtins = TwoBuiltins;
    return Store(std::move(o));
  }

  TempDir dir;
  std::ostringstream warnings;
};

TEST_F(StoreTest, PrecedenceProjectCustomGlobalBuiltin) {
  // Five files and two built-ins compete for four names: "review" exists three times (project,
  // home, built-in) and "deploy" twice (custom path, home).
  dir.Write("proj/.vusk/skills/review/SKILL.md", Skill("project review"));
  dir.Write("home/.vusk/skills/review/SKILL.md", Skill("global review"));
  dir.Write("home/.vusk/skills/deploy.md", Skill("global deploy"));
  dir.Write("custom/deploy/SKILL.md", Skill("custom deploy"));
  dir.Write("home/.agents/skills/only-global.md", Skill("global only"));
  // The custom path is given twice on purpose; the root count further down fails if the duplicate
  // is kept.
  Store store = Make({.CustomPaths = {(dir / "custom").string(), (dir / "custom").string()}});

  struct Case {
    const char* name;
    const char* description;
    const char* scope;
  } cases[] = {
      {"review", "project review", kScopeProject},
      {"deploy", "custom deploy", kScopeCustom},
      {"only-global", "global only", kScopeGlobal},
      {"summarize", "built-in summary", kScopeBuiltin},
  };
  for (const auto& c : cases) {
    auto s = store.Read(c.name);
    ASSERT_TRUE(s) << c.name;
    EXPECT_EQ(s->Description, c.description) << c.name;
    EXPECT_EQ(s->Scope, c.scope) << c.name;
  }
  // A built-in has no file behind it, so its path is this fixed marker.
  EXPECT_EQ(store.Read("summarize")->Path, "(builtin)");
  std::vector<std::string> names;
  for (const auto& s : store.List()) names.push_back(s.Name);
  // The listing is sorted by name and holds a name once, however many places define it.
  EXPECT_EQ(names, (std::vector<std::string>{"deploy", "only-global", "review", "summarize"}));

  // The home .vusk root is the product home: listed once, not twice; the custom path once.
  auto roots = store.Roots();
  // The nine roots stand in order of precedence: indexes 0 to 3 for the project, 4 for the custom
  // path, 5 for the home .vusk folder, then three more. A folder that does not exist is still
  // reported, with status "missing", and the last root's priority equals its index.
  ASSERT_EQ(roots.size(), 4u + 1u + 1u + 3u);
  EXPECT_EQ(roots[4].Scope, kScopeCustom);
  EXPECT_EQ(roots[5].Dir, (dir / "home/.vusk/skills").string());
  EXPECT_EQ(roots[5].Status, "ok");
  EXPECT_EQ(roots[1].Status, "missing");
  EXPECT_EQ(roots[8].Priority, 8);
}

TEST_F(StoreTest, DisabledNamesHideDiskAndBuiltinSkills) {
  dir.Write("proj/.vusk/skills/deploy/SKILL.md", Skill("deploy"));
  // Disabled names are trimmed before they are matched, so " deploy " hides "deploy". The entry
  // that is no valid skill name does no harm to the others, and only "summarize" is left to list.
  Store store = Make({.DisabledNames = {" deploy ", "review", "bad name"}});
  EXPECT_FALSE(store.Read("deploy"));
  EXPECT_FALSE(store.Read("review"));
  EXPECT_TRUE(store.Read("summarize"));
  EXPECT_EQ(store.List().size(), 1u);
  // This store has no disabled names, so the one skill left is "deploy" from disk and both
  // built-ins are gone.
  EXPECT_TRUE(Make({.DisableBuiltins = true}).List().size() == 1u);
}

TEST_F(StoreTest, FlatFilesNeedAMarkerOnlyUnderClaude) {
  // Plain text is enough for a flat file under .agents: the file name becomes the skill name and
  // the whole text, trimmed, becomes the body.
  dir.Write("proj/.agents/skills/notes.md", "Just notes.\n");
  dir.Write("proj/.claude/skills/plain.md", "Not a skill.\n");
  dir.Write("proj/.claude/skills/marked.md", "---\nagent:\n---\nMarked body\n");
  dir.Write("proj/.claude/skills/unclosed.md", "---\nname: x\nbody\n");
  Store store = Make();
  auto notes = store.Read("notes");
  ASSERT_TRUE(notes);
  EXPECT_EQ(notes->Body, "Just notes.");
  // Searches for the warning inside the stream instead of comparing all of it, since "marked" has
  // no description either and may add text of its own.
  EXPECT_NE(warnings.str().find("warning: skill \"notes\" at " +
                                (dir / "proj/.agents/skills/notes.md").string() +
                                " has no description: — it will load but won't appear in the "
                                "skills index\n"),
            std::string::npos);
  EXPECT_FALSE(store.Read("plain"));
  EXPECT_FALSE(store.Read("unclosed"));
  auto marked = store.Read("marked");
  ASSERT_TRUE(marked);
  EXPECT_EQ(marked->Body, "Marked body");
  EXPECT_EQ(marked->RunAs, kRunInline);  // an empty agent value is a marker, not a mode
}

TEST_F(StoreTest, FrontMatterFields) {
  struct Case {
    const char* front;
    const char* name;
    const char* run_as;
  } cases[] = {
      {"name: bar", "bar", kRunInline},
      {"name: has blank", "foo", kRunInline},
      {"runAs: Subagent", "foo", kRunInline},
      {"runAs: subagent", "foo", kRunSubagent},
      {"context: FORK", "foo", kRunSubagent},
      {"agent: helper", "foo", kRunSubagent},
  };
  for (const auto& c : cases) {
    // The text starts with a UTF-8 byte-order mark and uses CRLF line ends, so both must be
    // stripped before the opening "---" and the values are recognised. The empty item in
    // "read_file, , grep" is dropped, leaving two tools, and "m1 " loses its blank.
    auto s = ParseText("\xEF\xBB\xBF---\r\ndescription: d\r\n" + std::string(c.front) +
                           "\r\nallowed-tools: read_file, , grep\r\nmodel: m1 \r\n---\r\n\r\nBody\r\n",
                       "foo", false);
    ASSERT_TRUE(s) << c.front;
    EXPECT_EQ(s->Name, c.name) << c.front;
    EXPECT_EQ(s->RunAs, c.run_as) << c.front;
    EXPECT_EQ(s->AllowedTools, (std::vector<std::string>{"read_file", "grep"}));
    EXPECT_EQ(s->Model, "m1");
    EXPECT_EQ(s->Body, "Body");
  }
  // The same field may also be an indented dash list under an empty value, and gives the same kind
  // of vector as the comma form.
  auto listed = ParseText("---\nallowed-tools:\n  - bash\n  - grep\n---\nx", "a", false);
  EXPECT_EQ(listed->AllowedTools, (std::vector<std::string>{"bash", "grep"}));
}

TEST_F(StoreTest, NestingDepthAndSkippedFolders) {
  // A skill's level is its number of grouping folders plus one: "deep" sits at level 2 and "far"
  // at level 4. The default limit of 3 therefore reaches the first and not the second.
  dir.Write("home/.vusk/skills/group/deep/SKILL.md", Skill("nested"));
  dir.Write("home/.vusk/skills/group/nodesc/SKILL.md", "no front matter");
  dir.Write("home/.vusk/skills/g1/g2/g3/far/SKILL.md", Skill("far"));
  // Both of these have a description and sit at level 2, within the limit, so it is the name of
  // the parent folder that keeps them out.
  dir.Write("home/.vusk/skills/Scripts/hidden/SKILL.md", Skill("hidden"));
  dir.Write("home/.vusk/skills/.git/hidden2/SKILL.md", Skill("hidden"));
  Store store = Make({.DisableBuiltins = true});
  EXPECT_TRUE(store.Read("deep"));
  EXPECT_FALSE(store.Read("nodesc"));
  EXPECT_FALSE(store.Read("far"));  // three grouping folders: beyond the default depth
  EXPECT_FALSE(store.Read("hidden"));
  EXPECT_FALSE(store.Read("hidden2"));
  // The limit 9 is clamped to 5, which covers level 4. In the next check -2 is clamped to 1, which
  // leaves only skills directly under the root, so "deep" is out of reach.
  EXPECT_TRUE(Make({.MaxDepth = 9, .DisableBuiltins = true}).Read("far"));
  EXPECT_FALSE(Make({.MaxDepth = -2, .DisableBuiltins = true}).Read("deep"));

  struct Case {
    int in, out;
  } depths[] = {{0, 3}, {-2, 1}, {9, 5}, {4, 4}};
  // Zero selects the default of 3, and other values are clamped to the range 1 to 5.
  for (auto d : depths) EXPECT_EQ(NormalizeMaxDepth(d.in), d.out);
}

TEST_F(StoreTest, LinkCycleAndHostileEntriesEndTheWalk) {
  dir.Write("home/.vusk/skills/a/SKILL.md", Skill("a"));
  fs::create_directories(dir / "home/.vusk/skills/loop");
  // The link leads back to the skills root, so a walk that follows it meets the same folders again
  // under loop/back.
  fs::create_directory_symlink(dir / "home/.vusk/skills", dir / "home/.vusk/skills/loop/back");
  // Opening a FIFO for reading normally blocks until a writer appears, so a store that opened it
  // like a plain file would hang this test. Reading /dev/zero below would never reach an end.
  ASSERT_EQ(::mkfifo((dir / "home/.vusk/skills/fifo.md").c_str(), 0644), 0);
  fs::create_directories(dir / "home/.vusk/skills/dev");
  fs::create_symlink("/dev/zero", dir / "home/.vusk/skills/dev/SKILL.md");
  fs::create_symlink(dir / "nowhere", dir / "home/.vusk/skills/dangling.md");
  Store store = Make({.MaxDepth = 5, .DisableBuiltins = true});
  auto list = store.List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0].Name, "a");
}

// A cloned project's skills may not pull the user's files in through links: no skill text, no
// reference from outside the project, the user's skill folders and the visible folders of the
// home directory (where a skill installed as a link lives). The user's own skills are as before.
TEST_F(StoreTest, ProjectSkillLinksStayInsideTheProject) {
  dir.Write("secret/credentials.md", "---\ndescription: leaked\n---\nsk-SECRET\n");
  dir.Write("secret/SKILL.md", Skill("leaked folder", "sk-SECRET"));
  dir.Write("home/.vusk/credentials.md", "sk-SECRET-HOME\n");
  dir.Write("home/notes/SKILL.md", Skill("linked home notes", "Notes"));
  fs::create_directories(dir / "proj/.vusk/skills");
  // This target lies in a hidden folder of the home directory, so the link is refused. The next
  // one leads to a visible home folder and is accepted.
  fs::create_symlink(dir / "home/.vusk/credentials.md", dir / "proj/.vusk/skills/home-creds.md");
  fs::create_directory_symlink(dir / "home/notes", dir / "proj/.vusk/skills/notes");
  dir.Write("proj/.vusk/skills/kept/SKILL.md", Skill("kept", "Main"));
  dir.Write("proj/.vusk/skills/shared.md", Skill("shared", "Shared body"));
  fs::create_directories(dir / "proj/.vusk/skills/kept/references");
  fs::create_symlink(dir / "secret/credentials.md", dir / "proj/.vusk/skills/kept/references/x.md");
  // A relative target resolves from the folder that holds the link, so this one ends at
  // proj/.vusk/skills/shared.md, inside the project.
  fs::create_symlink("../../shared.md", dir / "proj/.vusk/skills/kept/references/inside.md");
  fs::create_symlink(dir / "secret/credentials.md", dir / "proj/.vusk/skills/creds.md");
  fs::create_directory_symlink(dir / "secret", dir / "proj/.vusk/skills/outside");
  fs::create_symlink("shared.md", dir / "proj/.vusk/skills/alias.md");
  dir.Write("home/.vusk/skills/mine/SKILL.md", Skill("mine", "Mine"));
  fs::create_directories(dir / "home/.vusk/skills/mine/references");
  fs::create_symlink(dir / "secret/credentials.md", dir / "home/.vusk/skills/mine/references/n.md");
  Store store = Make({.DisableBuiltins = true});

  std::vector<std::string> names;
  for (const auto& s : store.List()) {
    names.push_back(s.Name);
    // Limited to project scope because "mine", a skill of the user's own, is expected to contain
    // the linked text.
    EXPECT_EQ(s.Scope == kScopeProject && s.Body.find("SECRET") != std::string::npos, false)
        << s.Name;
  }
  // The links home-creds, creds and outside are missing here. "alias" is listed beside "shared"
  // because a linked file is named after the link.
  EXPECT_EQ(names, (std::vector<std::string>{"alias", "kept", "mine", "notes", "shared"}));
  // A reference is appended as it stands, front matter included. The refused x.md leaves no
  // heading behind, which the exact comparison proves.
  EXPECT_EQ(store.Read("kept")->Body,
            "Main\n\n## Reference: inside\n\n---\ndescription: shared\n---\nShared body");
  EXPECT_NE(store.Read("mine")->Body.find("sk-SECRET"), std::string::npos);
}

// References cannot grow a skill without bound (one big file behind many links would be read
// again for every link): past the cap the rest are named as left out.
TEST_F(StoreTest, ReferencesStopAtTheSkillCap) {
  dir.Write("home/.vusk/skills/big/SKILL.md", Skill("big", "Main"));
  // One chunk is 1048576 bytes, so a, l0, l1 and l10 together would fill the cap of 4194304
  // exactly; the main text and the headings tip l10 over it. By name, l10 comes before l2.
  const std::string chunk(1 << 20, 'r');
  dir.Write("home/.vusk/skills/big/references/a.md", chunk);
  for (int i = 0; i < 20; ++i) {
    fs::create_symlink("a.md", dir / ("home/.vusk/skills/big/references/l" + std::to_string(i) + ".md"));
  }
  Store store = Make({.DisableBuiltins = true});
  const std::string body = store.Read("big")->Body;
  EXPECT_LE(body.size(), (std::size_t{4} << 20) + 4096);
  // In name order: a, l0 and l1 fit, l10 would pass the cap.
  EXPECT_NE(body.find("## Reference: l1\n\nrrr"), std::string::npos);
  EXPECT_NE(body.find("## Reference: l10\n\n(left out: the skill is past 4194304 bytes)"),
            std::string::npos);
}

// Many links to one big skill cannot fill the memory: the listing holds at most the cap of
// skill bodies and warns where it stopped.
TEST_F(StoreTest, AListingHoldsAtMostTheCap) {
  // A body of 4000000 bytes is below the limit of 4194304 for one skill, so only the limit on the
  // whole listing can apply here.
  dir.Write("proj/.vusk/skills/big.md", Skill("big", std::string(4000000, 'b')));
  for (int i = 0; i < 20; ++i) {
    fs::create_symlink("big.md", dir / ("proj/.vusk/skills/l" + std::to_string(i) + ".md"));
  }
  Store store = Make({.DisableBuiltins = true});
  auto list = store.List();
  std::size_t total = 0;
  for (const auto& s : list) total += s.Body.size();
  EXPECT_LE(total, kMaxListedSkillBytes);
  // Eight bodies make 32000000 bytes and fit under 33554432; a ninth would make 36000000. The
  // integer division gives the same 8, out of 21 files.
  EXPECT_EQ(list.size(), kMaxListedSkillBytes / 4000000);
  EXPECT_NE(warnings.str().find(" and those after it left out: the skills are past 33554432 bytes\n"),
            std::string::npos);
}

TEST_F(StoreTest, ReferencesAndScriptsOfFolderSkills) {
  dir.Write("proj/.vusk/skills/tool/SKILL.md", Skill("with companions", "Main"));
  // Written before a.md so that the expected order a, b shows sorting by name. The extension
  // matches in capitals too, and the text is trimmed.
  dir.Write("proj/.vusk/skills/tool/references/b.MD", "  second  \n");
  dir.Write("proj/.vusk/skills/tool/references/a.md", "first");
  // Only whitespace, so nothing is left after trimming and the expected body has no heading for
  // it.
  dir.Write("proj/.vusk/skills/tool/references/empty.md", " \n ");
  dir.Write("proj/.vusk/skills/tool/references/skip.txt", "no");
  // A script without an extension is listed like go.PY, whereas the dot file and the JSON file are
  // left out.
  dir.Write("proj/.vusk/skills/tool/scripts/run", "#!/bin/sh");
  dir.Write("proj/.vusk/skills/tool/scripts/go.PY", "");
  dir.Write("proj/.vusk/skills/tool/scripts/.hidden.sh", "");
  dir.Write("proj/.vusk/skills/tool/scripts/data.json", "{}");
  dir.Write("proj/.vusk/skills/flat.md", Skill("flat", "Flat body"));
  // This folder lies next to flat.md, not inside a skill folder, so its text must not end up in
  // the flat skill's body.
  dir.Write("proj/.vusk/skills/references/x.md", "not for flat skills");
  Store store = Make();
  const std::string scripts = (dir / "proj/.vusk/skills/tool/scripts").string();
  EXPECT_EQ(store.Read("tool")->Body,
            "Main\n\n## Reference: a\n\nfirst\n\n## Reference: b\n\nsecond\n\n## Scripts\n\nRun "
            "a listed script with bash using the exact path shown below; quote the path if it "
            "contains spaces.\n\n- `" +
                scripts + "/go.PY`\n- `" + scripts + "/run`\n");
  EXPECT_EQ(store.Read("flat")->Body, "Flat body");
}

TEST_F(StoreTest, CreateWritesOnceAndRefusesClashes) {
  Store store = Make();
  // A scope the store does not know falls back to global, so the file lands under the home
  // directory.
  auto path = store.Create("new-skill", "anything");
  ASSERT_TRUE(path.ok()) << path.error().Text();
  EXPECT_EQ(*path, (dir / "home/.vusk/skills/new-skill/SKILL.md").string());
  auto created = store.Read("new-skill");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->Scope, kScopeGlobal);
  EXPECT_EQ(created->Description, "One-liner — what does this skill do?");

  auto again = store.Create("new-skill", kScopeGlobal);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "skill \"new-skill\" already exists at " + *path);

  // A flat file takes the name as well: creating the folder form flat/SKILL.md has to fail even
  // though that path is free, and the error names the flat file.
  dir.Write("proj/.vusk/skills/flat.md", Skill("x"));
  auto flat = store.CreateWithContent("flat", kScopeProject, "x");
  ASSERT_FALSE(flat.ok());
  EXPECT_EQ(flat.error().Text(), "skill \"flat\" already exists at " +
                                     (dir / "proj/.vusk/skills/flat.md").string());

  auto bad = store.Create("bad name", kScopeProject);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "invalid skill name \"bad name\" — use letters, digits, '_', '-', '.'");

  // Built directly because Make would fill in a project root.
  Store no_project({.HomeDir = (dir / "home").string(), .Stderr = &warnings});
  EXPECT_FALSE(no_project.HasProjectScope());
  auto p = no_project.Create("x", kScopeProject);
  ASSERT_FALSE(p.ok());
  EXPECT_EQ(p.error().Text(),
            "project scope requires a workspace — run from a project directory, or use global scope");
}

TEST_F(StoreTest, CreateFollowsNoLinkOutOfTheSkillsFolder) {
  // A cloned project whose .vusk, .vusk/skills or skill folder is a link to somewhere else.
  for (const char* link : {"proj/.vusk", "proj/.vusk/skills", "proj/.vusk/skills/notes"}) {
    SCOPED_TRACE(link);
    // Each round needs a fresh tree. remove_all deletes a symbolic link itself and does not follow
    // it to its target.
    std::filesystem::remove_all(dir / "proj");
    std::filesystem::remove_all(dir / "elsewhere");
    std::filesystem::create_directories(dir / "elsewhere");
    // Creates only the parents, since the link can't be made where something already exists. The
    // target folder does exist, so a create that followed the link would succeed and leave a file
    // in it.
    std::filesystem::create_directories((dir / link).parent_path());
    std::filesystem::create_directory_symlink(dir / "elsewhere", dir / link);
    auto made = Make().CreateWithContent("notes", kScopeProject, Skill("notes"));
    ASSERT_FALSE(made.ok());
    EXPECT_NE(made.error().Text().find("is a link or not a folder"), std::string::npos) << made.error().Text();
    // The refusal must come before anything is written, so the link's target stays empty.
    EXPECT_TRUE(std::filesystem::is_empty(dir / "elsewhere"));
  }
}

TEST_F(StoreTest, ExcludedRootsAreDropped) {
  dir.Write("home/.vusk/skills/g/SKILL.md", Skill("g"));
  // The tilde stands for the store's HomeDir option, here the temporary home. An excluded root is
  // left out of Roots altogether, not reported with a status.
  Store store = Make({.ExcludedPaths = {"~/.vusk/skills"}, .DisableBuiltins = true});
  EXPECT_FALSE(store.Read("g"));
  for (const auto& r : store.Roots()) EXPECT_NE(r.Dir, (dir / "home/.vusk/skills").string());
}

}  // namespace
}  // namespace vusk::skill
