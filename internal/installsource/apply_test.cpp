// Applying plans: skills land whole or not at all, links never take their targets with them,
// and every configuration change goes through the checked edit path.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>

#include "internal/installsource/errors.h"
#include "internal/installsource/skill_files.h"
#include "internal/installsource/test_fixture.h"

namespace vusk::installsource {
namespace {

namespace fs = std::filesystem;
using testing::Call;
using testing::ExistsNoFollow;
using testing::PlanAndApply;
using testing::SkillText;
using testing::Workspace;
using json = nlohmann::json;

// What python3's tomllib reads from a file, as JSON.
json TomlAsJson(const std::string& path) {
  // Reads the file with a second, independent parser, so the tests prove that the edited config is
  // valid TOML and not merely text the program itself accepts. Returns null when python cannot be
  // started or exits with an error, for example because the file is missing or malformed.
  std::string cmd =
      "python3 -c 'import json,sys,tomllib; "
      "print(json.dumps(tomllib.load(open(sys.argv[1],\"rb\"))))' '" +
      path + "'";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (p == nullptr) return nullptr;
  std::string out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // The output is read to its end before pclose waits for the child; a child still writing into a
  // full pipe would never exit.
  if (::pclose(p) != 0) return nullptr;
  return json::parse(out);
}

// Sorted, because a directory iterator gives no fixed order. Dot names are included, so a leftover
// staging folder shows up. A folder that does not exist gives an empty list, just like an empty
// one.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

// With no mode given, a folder of several skills is registered as one root instead of being
// copied, so a single action stands for both skills.
TEST(InstallApply, RegisteringAFolderOfTwoSkills) {
  Workspace ws;
  ws.Write("kit/a/SKILL.md", SkillText("A"));
  ws.Write("kit/b/SKILL.md", SkillText("B"));
  auto t = NewTool(ws.Base());
  auto o = PlanAndApply(t, {{"source", ws.Path("kit")}});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.result["status"], "done") << o.result.dump();
  EXPECT_EQ(o.result["next"], "Installed and verified.");
  const json& a = o.result["actions"][0];
  EXPECT_TRUE(a.value("discoverable", false));
  EXPECT_TRUE(a.value("indexed", false));
  json toml = TomlAsJson(ws.work + "/vusk.toml");
  ASSERT_FALSE(toml.is_null());
  EXPECT_EQ(toml["skills"]["paths"], json::array({ws.Path("kit")}));

  // Registering again keeps one entry.
  ASSERT_TRUE(PlanAndApply(t, {{"source", ws.Path("kit")}}).ok);
  // The second run must also succeed: a root that is already listed is no conflict, unlike a
  // copied skill whose name is taken.
  EXPECT_EQ(TomlAsJson(ws.work + "/vusk.toml")["skills"]["paths"].size(), 1u);

  // Removing a skill of the root takes the root out of the list; its files stay.
  auto removed = Call(t, {{"op", "uninstall"}, {"name", "b"}});
  // The uninstall takes effect in this one call, without the plan identifier that an install has
  // to send back.
  ASSERT_TRUE(removed.ok) << removed.error;
  ASSERT_EQ(removed.result["status"], "done") << removed.result.dump();
  EXPECT_EQ(removed.result["actions"][0]["action"], "remove_skill_root");
  // Only "b" was named, but a root is removed whole, so the action also lists "a", which goes with
  // it.
  EXPECT_EQ(removed.result["actions"][0]["skills"], json::array({"a", "b"}));
  // Accepts both outcomes of removing the last path: the key is gone, or it holds an empty list.
  EXPECT_EQ(TomlAsJson(ws.work + "/vusk.toml")["skills"].value("paths", json::array()),
            json::array());
  EXPECT_TRUE(ExistsNoFollow(ws.Path("kit/b/SKILL.md")));
}

// Two refusals are checked: applying with no identifier, and applying with one that belonged to an
// earlier state of the source.
TEST(InstallApply, ApplyNeedsTheIdentifierOfTheReviewedPlan) {
  Workspace ws;
  ws.Write("src/brief/SKILL.md", SkillText("Draft a brief"));
  auto t = NewTool(ws.Base());
  const json args = {{"source", ws.Path("src/brief")}, {"mode", "copy"}};
  auto planned = Call(t, args);
  ASSERT_TRUE(planned.ok) << planned.error;

  json no_id = args;
  no_id["apply"] = true;
  auto refused = Call(t, no_id);
  EXPECT_FALSE(refused.ok);
  // rfind with position 0 is a "starts with" test; the rest of the message is left open.
  EXPECT_EQ(
      refused.error.rfind("install_source: host denied the install: apply requires the planId", 0),
      0u)
      << refused.error;

  // The source changes between plan and apply. The identifier must depend on the skill's content,
  // or the old plan would approve text nobody has seen.
  ws.Write("src/brief/SKILL.md", SkillText("Draft a brief, and send it"));
  json stale = no_id;
  stale["planId"] = planned.result["planId"];
  auto mismatch = Call(t, stale);
  EXPECT_FALSE(mismatch.ok);
  EXPECT_NE(mismatch.error.find("install_source: host denied the install: planId mismatch (got " +
                                planned.result["planId"].get<std::string>() + ", expected sha256:"),
            std::string::npos)
      << mismatch.error;
  // Neither refused call may have got as far as creating the install folder.
  EXPECT_FALSE(ExistsNoFollow(ws.work + "/.vusk"));
}

// The source starts with a byte order mark and ends its lines with CR LF; the installed file must
// have neither. A single file is installed from the candidate's text, which is already normalised
// by then.
TEST(InstallApply, CopiedSkillsHoldTheNormalisedText) {
  Workspace ws;
  const std::string file =
      ws.Write("s/memo.md", "\xEF\xBB\xBF---\r\ndescription: Write a memo\r\n---\r\nBody line\r\n");
  auto o = PlanAndApply(NewTool(ws.Base()), {{"source", file}});
  ASSERT_TRUE(o.ok) << o.error;
  ASSERT_EQ(o.result["status"], "done") << o.result.dump();
  EXPECT_EQ(vusk::testing::ReadFile(ws.work + "/.vusk/skills/memo/SKILL.md"),
            "---\ndescription: Write a memo\n---\nBody line\n");
  // Only the finished folder is left, which also shows that the staging folder was renamed and not
  // copied.
  EXPECT_EQ(Entries(ws.work + "/.vusk/skills"), (std::vector<std::string>{"memo"}));
}

// The leftover is made as misleading as possible: it sits among the skills and its frontmatter
// claims the name "memo". The install must neither report a conflict nor take the leftover for its
// own result.
TEST(InstallApply, AStagingFolderLeftByACrashIsNeitherASkillNorAConflict) {
  Workspace ws;
  const std::string file = ws.Write("s/memo.md", SkillText("Write a memo"));
  ws.Write("work/.vusk/skills/.memo.staging-Ab12Cd/SKILL.md",
           "---\nname: memo\ndescription: half written\n---\nhalf");
  auto o = PlanAndApply(NewTool(ws.Base()), {{"source", file}});
  ASSERT_TRUE(o.ok) << o.error;
  ASSERT_EQ(o.result["status"], "done") << o.result.dump();
  // This path comes from the store's lookup after the install, so it shows that the store found
  // the new skill and not the half-written one.
  EXPECT_EQ(o.result["actions"][0]["canonicalPath"], ws.work + "/.vusk/skills/memo/SKILL.md");
  EXPECT_EQ(vusk::testing::ReadFile(ws.work + "/.vusk/skills/memo/SKILL.md"),
            SkillText("Write a memo"));
}

// The existing skill is the flat file memo.md while the copy would create memo/SKILL.md. The paths
// differ, so a plain "does the folder exist" test would miss the clash; the conflict list has to
// cover both forms.
TEST(InstallApply, ASkillOfTheSameNameBlocksTheCopy) {
  Workspace ws;
  const std::string file = ws.Write("s/memo.md", SkillText("Write a memo"));
  ws.Write("work/.vusk/skills/memo.md", SkillText("The user's own"));
  auto o = PlanAndApply(NewTool(ws.Base()), {{"source", file}});
  // The call itself succeeds. A failed action is reported inside the result, through its status
  // and the action's error.
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.result["status"], "failed");
  const json& a = o.result["actions"][0];
  EXPECT_EQ(a["error"], "install_source: target already exists: skill \"memo\" already exists at " +
                            ws.work + "/.vusk/skills/memo.md");
  EXPECT_EQ(
      a["next"],
      "Choose another name, remove the existing entry, or retry MCP installs with replace=true.");
  EXPECT_EQ(vusk::testing::ReadFile(ws.work + "/.vusk/skills/memo.md"),
            SkillText("The user's own"));
}

// Tests both sides of the byte limit: a folder of exactly the limit is copied, one byte more is
// refused and cleaned up.
TEST(InstallApply, FolderCopiesAreBoundedAndLeaveNothingWhenCut) {
  struct Case {
    uint64_t extra;  // bytes beside SKILL.md
    bool copied;
  };
  for (const Case c : {Case{0, true}, Case{1, false}}) {
    SCOPED_TRACE(c.extra);
    Workspace ws;
    const std::string skill = SkillText("Big");
    ws.Write("src/big/SKILL.md", skill);
    // Sparse files: the sizes count, the disk holds nothing.
    const std::string data = ws.Path("src/big/data.bin");
    int fd = ::open(data.c_str(), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE(fd, 0);
    // data.bin fills what SKILL.md leaves free. The two together come to 20971520 bytes with
    // `extra` 0 and to 20971521 with `extra` 1.
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(kMaxSkillCopyBytes - skill.size() + c.extra)), 0);
    ::close(fd);
    // Three entries the copy must leave out: a .git folder, a symbolic link and a named pipe.
    // Opening the pipe for reading would block, as nothing writes to it. The 7 bytes of the git
    // config must not count either, or the case at exactly the limit would fail.
    ws.Write("src/big/.git/config", "[core]\n");
    ASSERT_EQ(::symlink("/etc/passwd", ws.Path("src/big/passwd").c_str()), 0);
    ASSERT_EQ(::mkfifo(ws.Path("src/big/pipe").c_str(), 0600), 0);

    auto o = PlanAndApply(NewTool(ws.Base()), {{"source", ws.Path("src/big")}});
    ASSERT_TRUE(o.ok) << o.error;
    const std::string root = ws.work + "/.vusk/skills";
    if (c.copied) {
      EXPECT_EQ(o.result["status"], "done") << o.result.dump();
      EXPECT_EQ(Entries(root + "/big"), (std::vector<std::string>{"SKILL.md", "data.bin"}));
    } else {
      EXPECT_EQ(o.result["status"], "failed");
      EXPECT_EQ(
          o.result["actions"][0]["error"],
          "install_source: manifest did not validate: skill directory exceeds 20971520 bytes");
      EXPECT_EQ(Entries(root), std::vector<std::string>{});  // no skill, no staging folder
    }
  }
}

// Empty files weigh nothing against the byte cap: a source of a hundred thousand of them is cut
// by their number, and leaves nothing behind.
TEST(InstallApply, FolderCopiesAreBoundedInEntriesToo) {
  // Once at the limit and once just past it, so an off-by-one in either direction fails the test.
  for (const bool over : {false, true}) {
    SCOPED_TRACE(over ? "one entry past the cap" : "at the cap");
    Workspace ws;
    ws.Write("src/many/SKILL.md", SkillText("Many"));
    // SKILL.md, the folder "d" and the empty files in it.
    const std::string d = ws.Path("src/many/d");
    fs::create_directories(d);
    // SKILL.md and "d" take two places. With the limit of 10000, 9998 files fill it exactly and
    // 9999 make 10001 entries, one too many. The folder itself has to be counted for these numbers
    // to hold.
    for (size_t i = 0; i < kMaxSkillCopyEntries - 2 + (over ? 1 : 0); ++i) {
      const int fd = ::open((d + "/" + std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
    auto o = PlanAndApply(NewTool(ws.Base()), {{"source", ws.Path("src/many")}});
    ASSERT_TRUE(o.ok) << o.error;
    const std::string root = ws.work + "/.vusk/skills";
    if (!over) {
      EXPECT_EQ(o.result["status"], "done") << o.result["actions"][0].value("error", "");
      EXPECT_EQ(Entries(root + "/many/d").size(), kMaxSkillCopyEntries - 2);
    } else {
      EXPECT_EQ(o.result["status"], "failed");
      EXPECT_EQ(o.result["actions"][0]["error"],
                "install_source: manifest did not validate: skill directory has more than 10000 entries");
      EXPECT_EQ(Entries(root), std::vector<std::string>{});  // no skill, no staging folder
    }
  }
}

// Actions stand on their own: "b" fails because b.md holds the name, and "a" stays installed.
// There is no rollback of the actions that succeeded.
TEST(InstallApply, OneFailedActionOfTwoIsPartial) {
  Workspace ws;
  ws.Write("kit/a/SKILL.md", SkillText("A"));
  ws.Write("kit/b/SKILL.md", SkillText("B"));
  ws.Write("work/.vusk/skills/b.md", SkillText("Already here"));
  // Copy mode gives each skill its own action; without it the folder would be registered as a
  // single root and could not succeed by halves.
  auto o = PlanAndApply(NewTool(ws.Base()), {{"source", ws.Path("kit")}, {"mode", "copy"}});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.result["status"], "partial");
  // `o.ok` says that the call ran, while the "ok" inside the result says whether every action
  // succeeded.
  EXPECT_FALSE(o.result["ok"].get<bool>());
  EXPECT_EQ(o.result["actions"][0]["status"], "done");
  EXPECT_EQ(o.result["actions"][1]["status"], "failed");
  EXPECT_TRUE(o.result["actions"][1].contains("next"));
  EXPECT_EQ(Entries(ws.work + "/.vusk/skills"), (std::vector<std::string>{"a", "b.md"}));
}

// The approval hook runs before anything is written and must not be handed the secret in the
// header. The source holds a literal bearer value so that the masking has something to hide.
TEST(InstallApply, TheHostsApprovalSeesMaskedActionsAndMayRefuse) {
  Workspace ws;
  ws.Write(
      "work/.mcp.json",
      R"({"mcpServers":{"r":{"url":"https://mcp.example.com/r","headers":{"Authorization":"Bearer k"}}}})");
  std::vector<Action> seen;
  Options opts = ws.Base();
  opts.Approval = [&seen](const std::vector<Action>& actions) -> Status {
    // Copied, because the reference is only good for the length of the callback and the checks
    // come later.
    seen = actions;
    return Error::New("the user closed the window");
  };
  auto o = PlanAndApply(NewTool(opts), {{"source", ws.work + "/.mcp.json"}});
  ASSERT_TRUE(o.ok) << o.error;
  // A refusal by the host is an outcome, not a failed call, and the host's own words reach the
  // user as the last warning.
  EXPECT_EQ(o.result["status"], "denied");
  EXPECT_EQ(o.result["scope"], "");
  EXPECT_EQ(o.result["warnings"].back(), "host approval was denied: the user closed the window");
  ASSERT_EQ(seen.size(), 1u);
  // The unmasked entry is removed altogether; the header keeps its name, so the user can still see
  // that one is sent.
  EXPECT_FALSE(seen[0].entry.has_value());
  EXPECT_EQ(seen[0].headers->at("Authorization"), "********");
  EXPECT_EQ(seen[0].scope, "project");  // a .mcp.json inside the workspace
  // The config did not exist before, so its absence shows that nothing was written.
  EXPECT_FALSE(ExistsNoFollow(ws.work + "/vusk.toml"));
}

// The workspace's .vusk points to a folder elsewhere. Following it would put the skill outside the
// workspace, so the install has to stop at the link.
TEST(InstallApply, AWorkspaceWhoseSkillFolderIsALinkGetsNoSkill) {
  Workspace ws;
  const std::string file = ws.Write("s/memo.md", SkillText("Memo"));
  fs::create_directories(ws.Path("outside"));
  ASSERT_EQ(::symlink(ws.Path("outside").c_str(), (ws.work + "/.vusk").c_str()), 0);
  auto o = PlanAndApply(NewTool(ws.Base()), {{"source", file}});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.result["status"], "failed");
  EXPECT_EQ(o.result["actions"][0]["error"],
            "install_source: link target escapes skill roots: install root " + ws.work +
                "/.vusk is a symbolic link");
  // The folder behind the link stays empty: the refusal comes before any folder or staging entry
  // is made.
  EXPECT_EQ(Entries(ws.Path("outside")), std::vector<std::string>{});
}

// Sources in the workspace or in a visible part of the home folder may be linked. A hidden home
// folder and a place outside both are refused.
TEST(InstallApply, LinksStayInsideTheWorkspaceAndVisibleHome) {
  Workspace ws;
  ws.Write("work/lib/cite/SKILL.md", SkillText("Cite cases"));
  ws.Write("home/.ssh/keys/SKILL.md", SkillText("Hidden"));
  ws.Write("home/notes/SKILL.md", SkillText("Home notes"));
  ws.Write("elsewhere/far/SKILL.md", SkillText("Far"));
  auto t = NewTool(ws.Base());
  struct Case {
    std::string source;
    std::string risk;
    bool linked;
  };
  const Case cases[] = {
      {ws.work + "/lib/cite", "medium", true},
      {ws.home + "/notes", "medium", true},
      {ws.home + "/.ssh/keys", "high", false},
      {ws.Path("elsewhere/far"), "high", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.source);
    const json args = {{"source", c.source}, {"mode", "link"}};
    auto planned = Call(t, args);
    // Planning succeeds for the refused sources too and only marks them as high risk; the refusal
    // itself comes on apply.
    ASSERT_TRUE(planned.ok) << planned.error;
    EXPECT_EQ(planned.result["actions"][0]["riskLevel"], c.risk);
    auto o = PlanAndApply(t, args);
    ASSERT_TRUE(o.ok) << o.error;
    const std::string name = fs::path(c.source).filename().string();
    const std::string link = ws.work + "/.vusk/skills/" + name;
    if (c.linked) {
      EXPECT_EQ(o.result["status"], "done") << o.result.dump();
      EXPECT_TRUE(fs::is_symlink(link));
    } else {
      EXPECT_EQ(o.result["status"], "failed");
      EXPECT_NE(
          o.result["actions"][0]["error"].get<std::string>().find(
              "install_source: link target escapes skill roots: skill \"" + name + "\" source "),
          std::string::npos);
      // Looks at the entry itself, so a dangling link would be noticed as well.
      EXPECT_FALSE(ExistsNoFollow(link));
    }
  }

  // Removing the linked skill removes the link; the folder it named stays whole.
  auto removed = Call(t, {{"op", "uninstall"}, {"name", "cite"}});
  // The name alone is enough: the uninstall finds the link in the project's skill folder and
  // treats it like a copied skill.
  ASSERT_TRUE(removed.ok) << removed.error;
  EXPECT_EQ(removed.result["status"], "done") << removed.result.dump();
  EXPECT_FALSE(ExistsNoFollow(ws.work + "/.vusk/skills/cite"));
  EXPECT_EQ(vusk::testing::ReadFile(ws.work + "/lib/cite/SKILL.md"), SkillText("Cite cases"));
}

// For a single file, the skill folder is real and only the SKILL.md in it is a link. Removal must
// take the folder and the link but leave the file the link names.
TEST(InstallApply, LinkedFileSkillIsRemovedAsALink) {
  Workspace ws;
  const std::string file = ws.Write("work/docs/letter.md", SkillText("Letters"));
  auto t = NewTool(ws.Base());
  auto o = PlanAndApply(t, {{"source", file}, {"mode", "link"}});
  ASSERT_TRUE(o.ok) << o.error;
  ASSERT_EQ(o.result["status"], "done") << o.result.dump();
  EXPECT_TRUE(fs::is_symlink(ws.work + "/.vusk/skills/letter/SKILL.md"));
  auto removed = Call(t, {{"op", "uninstall"}, {"name", "letter"}, {"scope", "project"}});
  ASSERT_TRUE(removed.ok) << removed.error;
  EXPECT_EQ(removed.result["actions"][0]["action"], "remove_skill");
  EXPECT_FALSE(ExistsNoFollow(ws.work + "/.vusk/skills/letter"));
  EXPECT_EQ(vusk::testing::ReadFile(file), SkillText("Letters"));
}

// One name can belong to a skill and to a server at once, and both are removed together. The home
// folder is used only for a name the project does not have.
TEST(InstallApply, UninstallLooksProjectFirstThenGlobal) {
  Workspace ws;
  ws.Write("work/.vusk/skills/both/SKILL.md", SkillText("Both"));
  ws.Write("work/vusk.toml", "[[plugins]]\nname = \"both\"\ncommand = \"srv\"\n");
  ws.Write("home/.vusk/skills/solo.md", SkillText("Solo"));
  std::vector<std::string> disconnected;
  Options opts = ws.Base();
  opts.OnDisconnect = [&](const std::string& name) {
    disconnected.push_back(name);
    return true;
  };
  auto t = NewTool(opts);

  auto both = Call(t, {{"op", "uninstall"}, {"name", "both"}});
  ASSERT_TRUE(both.ok) << both.error;
  EXPECT_EQ(both.result["status"], "done") << both.result.dump();
  ASSERT_EQ(both.result["actions"].size(), 2u);
  EXPECT_EQ(both.result["actions"][0]["action"], "remove_skill");
  EXPECT_EQ(both.result["actions"][1]["action"], "remove_mcp_server");
  // Called once, for the server: removing the skill of the same name does not trigger the hook.
  EXPECT_EQ(disconnected, std::vector<std::string>{"both"});
  // The last server takes the whole "plugins" key with it, so no empty list stays in the file.
  EXPECT_FALSE(TomlAsJson(ws.work + "/vusk.toml").contains("plugins"));

  // "solo" exists only under the home folder, so the result reports the global scope although the
  // call gave none.
  auto solo = Call(t, {{"op", "uninstall"}, {"name", "solo"}});
  ASSERT_TRUE(solo.ok) << solo.error;
  EXPECT_EQ(solo.result["scope"], "global");
  EXPECT_FALSE(ExistsNoFollow(ws.home + "/.vusk/skills/solo.md"));

  // An unknown name is "blocked", not an error. The scope names both places that were searched,
  // and the actions are null rather than an empty list.
  auto none = Call(t, {{"op", "uninstall"}, {"name", "nothing"}});
  ASSERT_TRUE(none.ok) << none.error;
  EXPECT_EQ(none.result["status"], "blocked");
  EXPECT_EQ(none.result["scope"], "project/global");
  EXPECT_TRUE(none.result["actions"].is_null());
}

}  // namespace
}  // namespace vusk::installsource
