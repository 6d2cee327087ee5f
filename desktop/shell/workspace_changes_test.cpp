// The git panel of a real App on a real repository, one whose own configuration names hooks,
// a text conversion, a smudge filter and an external diff that would leave marker files.
#include <cstdlib>

#include "desktop/shell/panels_test_support.h"
#include "desktop/shell/workspace_changes.h"
#include "internal/config/paths.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"
#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

// Builds a repository whose hook, filters, text conversion and external diff each touch a file in
// marks_. A test clears that folder where needed, calls the app, and reads from the names left
// there which programs ran.
class WorkspaceChangesTest : public PanelsFixture {
 protected:
  void SetUp() override {
    PanelsFixture::SetUp();
    marks_ = MakeFolder("marks");
    // Naming the branch keeps the tests independent of the machine's default branch setting.
    Git("init -q -b main");
    Git("config user.name Tester");
    Git("config user.email t@example.invalid");
    Put("a.txt", "one\n");
    Put("b.txt", "bee\n");
    Put("notes/c.txt", "sea\n");
    Put("notes/借条.txt", "借条\n");
    // The commits and branch switches come before any program is configured, so they run none and
    // the stored texts are the plain ones.
    Git("add -A");
    Git("commit -q -m first");
    Git("checkout -q -b other");
    Put("a.txt", "other side\n");
    Git("commit -q -am second");
    Git("checkout -q main");
    // From here on the repository names programs of its own.
    Put(".gitattributes", "*.txt diff=conv filter=x\n");
    const std::string hook = root_ + "/.git/hooks/post-checkout";
    std::ofstream(hook) << "#!/bin/sh\ntouch " << marks_ << "/hook\n";
    // Git ignores a hook that is not executable, which would make the checks for an absent mark
    // prove nothing.
    fs::permissions(hook, fs::perms::owner_all);
    Git("config diff.conv.textconv 'sh -c \"touch " + marks_ + "/textconv; cat \\\"$0\\\"\"'");
    Git("config filter.x.smudge 'sh -c \"touch " + marks_ + "/smudge; cat\"'");
    Git("config filter.x.clean 'sh -c \"touch " + marks_ + "/clean; cat\"'");
    Git("config diff.external " + marks_ + "/extdiff.sh");
    std::ofstream(marks_ + "/extdiff.sh") << "#!/bin/sh\ntouch " << marks_ << "/extdiff\n";
    fs::permissions(marks_ + "/extdiff.sh", fs::perms::owner_all);
  }
  // The command goes through a shell, so `args` must bring its own quoting. A failed ASSERT leaves
  // only this helper; the calling test runs on.
  void Git(const std::string& args) {
    const std::string cmd = "git -C '" + root_ + "' " + args + " >/dev/null 2>&1";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  void ClearMarks() {
    for (const std::string& m : Marks()) fs::remove(marks_ + "/" + m);
  }
  std::vector<std::string> Marks() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(marks_)) {
      // The external diff script lives in the same folder but is the program, not a mark.
      // ClearMarks goes through this list too, so it leaves the script in place.
      if (e.path().filename() != "extdiff.sh") names.push_back(e.path().filename().string());
    }
    // Directory order is unspecified; sorting makes the list comparable.
    std::sort(names.begin(), names.end());
    return names;
  }
  // Gives null for a path the view does not list, so a comparison of one of its fields with a text
  // then fails.
  json::Value FileView(const json::Value& view, const std::string& path) {
    for (const auto& f : view["files"]) {
      if (f["path"] == path) return f;
    }
    return json::Value();
  }
  std::string marks_;
};

TEST_F(WorkspaceChangesTest, ChangesShowModifiedRenamedAndUntrackedFilesAndRunNothingOfTheRepository) {
  Put("a.txt", "changed\n");
  // The move is staged with unchanged content, which git reports as one rename rather than a
  // deletion and an addition.
  Git("mv b.txt b2.txt");
  Put("new/x.md", "x");
  Put("new/y.md", "y");
  ClearMarks();  // the plain git of the set-up ran the clean filter
  // An empty id asks for the active tab.
  auto view = AppCall("WorkspaceChanges", json::Value::array({""}));
  ASSERT_TRUE(view.ok());
  EXPECT_TRUE((*view)["gitAvailable"].get<bool>()) << view->dump();
  EXPECT_EQ((*view)["gitBranch"], "main");
  EXPECT_EQ(FileView(*view, "a.txt")["gitStatus"], "M");
  EXPECT_EQ(FileView(*view, "a.txt")["sources"], json::Value::array({"git"}));
  EXPECT_EQ(FileView(*view, "b2.txt")["gitStatus"], "R");
  EXPECT_EQ(FileView(*view, "b2.txt")["oldPath"], "b.txt");
  // Two untracked files in a new folder give two rows, not one row for "new/".
  EXPECT_EQ(FileView(*view, "new/x.md")["gitStatus"], "??");
  EXPECT_EQ(FileView(*view, "new/y.md")["gitStatus"], "??");
  EXPECT_EQ(Marks(), std::vector<std::string>{});

  // Another tab's id and an unknown one.
  auto unknown = AppCall("WorkspaceChanges", json::Value::array({"tab_nope"}));
  // The call itself succeeds for an unknown tab; the problem is in the view.
  EXPECT_EQ((*unknown)["gitErr"], "tab \"tab_nope\" not found");
  EXPECT_FALSE((*unknown)["gitAvailable"].get<bool>());
}

// The tab sits on the repository's notes folder. The change to a.txt at the top must vanish,
// "notes/c.txt" must show as "c.txt", and the file moved in from the top must stay but lose its
// old path, which lies outside.
TEST_F(WorkspaceChangesTest, ASubfolderBaseListsOnlyItsOwnChanges) {
  const std::string sub_tab = AddTab("project", Owned("cases/甲案/notes"));
  Put("a.txt", "changed\n");
  Put("notes/c.txt", "changed\n");
  Git("mv b.txt notes/b.txt");
  auto view = AppCall("WorkspaceChanges", json::Value::array({sub_tab}));
  ASSERT_TRUE(view.ok());
  std::vector<std::string> paths;
  for (const auto& f : (*view)["files"]) paths.push_back(f["path"].get<std::string>());
  // Checking the list first matters: the next check would also pass if the b.txt row were missing.
  EXPECT_EQ(paths, (std::vector<std::string>{"b.txt", "c.txt"})) << view->dump();
  EXPECT_FALSE(FileView(*view, "b.txt").contains("oldPath"));
}

// Walks through branches, checkout, history and commit detail in one go and looks at the marks
// only at the end, so a mark from any of these calls fails it.
TEST_F(WorkspaceChangesTest, CheckoutHistoryAndDetailRunNoHookFilterTextconvOrExternalDiff) {
  auto branches = AppCall("GitBranches");
  ASSERT_TRUE(branches.ok()) << branches.error().Text();
  EXPECT_EQ(*branches, json::Value::array({"main", "other"}));

  ASSERT_TRUE(AppCall("GitCheckout", json::Value::array({"other"})).ok());
  // Reading the file shows that the checkout really changed the working tree, not just that the
  // call reported success.
  EXPECT_EQ(vusk::testing::ReadFile(root_ + "/a.txt"), "other side\n");
  auto history = AppCall("WorkspaceGitHistory", json::Value::array({tab_, "a.txt"}));
  ASSERT_TRUE(history.ok()) << history.error().Text();
  // Both commits reachable from "other" touched a.txt. History is newest first, so index 0 is
  // "second" and index 1 the first commit.
  ASSERT_EQ(history->size(), 2u);
  EXPECT_EQ((*history)[0]["message"], "second");
  EXPECT_EQ((*history)[0]["author"], "Tester");
  const std::string head = (*history)[0]["hash"].get<std::string>();
  // A full SHA-1 name in hex, not a shortened one.
  EXPECT_EQ(head.size(), 40u);

  auto patch = AppCall("WorkspaceGitCommitDetail", json::Value::array({tab_, head, "a.txt"}));
  ASSERT_TRUE(patch.ok()) << patch.error().Text();
  // The "+" ties the text to an added line of the patch.
  EXPECT_NE((*patch)["diff"].get<std::string>().find("+other side"), std::string::npos);
  // Without a path the same method lists files; the second commit changed only a.txt.
  auto files = AppCall("WorkspaceGitCommitDetail", json::Value::array({tab_, head}));
  ASSERT_TRUE(files.ok());
  EXPECT_EQ((*files)["files"], json::Value::array({"a.txt"}));
  const std::string first = (*history)[1]["hash"].get<std::string>();
  // The first commit has no parent: its files are those it added, named as they are.
  EXPECT_EQ((*AppCall("WorkspaceGitCommitDetail", json::Value::array({tab_, first})))["files"],
            json::Value::array({"a.txt", "b.txt", "notes/c.txt", "notes/借条.txt"}));
  // Going back rewrites a.txt once more, another occasion for the smudge filter and the hook
  // before the marks are read.
  ASSERT_TRUE(AppCall("GitCheckout", json::Value::array({"main"})).ok());
  EXPECT_EQ(Marks(), std::vector<std::string>{});

  // The fixture does name live programs: plain git runs them.
  Git("checkout -q other");
  // The counter-check: without it, the empty list above could just mean that the programs were set
  // up wrongly.
  EXPECT_NE(Marks(), std::vector<std::string>{});
}

// Covers a value refused before git runs, a checkout git itself refuses, an unknown tab, and no
// active tab, each with the text the caller gets.
TEST_F(WorkspaceChangesTest, OptionLikeOrMissingValuesFailWithTheirReason) {
  // The branch "other" has a different a.txt, so git will not switch while this uncommitted change
  // would be overwritten.
  Put("a.txt", "local change in the way\n");
  auto refused = AppCall("GitCheckout", json::Value::array({"-x"}));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("-x"), std::string::npos);
  // Taken as an option, this value would make git write its patch to a file in marks_; the empty
  // list below shows that none was written.
  EXPECT_FALSE(AppCall("WorkspaceGitCommitDetail", json::Value::array({tab_, "--output=" + marks_ + "/out", "a.txt"})).ok());
  EXPECT_EQ(Marks(), std::vector<std::string>{});

  auto blocked = AppCall("GitCheckout", json::Value::array({"other"}));
  ASSERT_FALSE(blocked.ok());
  // The prefix shows that the refusal is git's own and was passed on with its message.
  EXPECT_EQ(blocked.error().Text().rfind("git checkout: ", 0), 0u) << blocked.error().Text();
  // The refused checkout must leave the local edit as it was.
  EXPECT_EQ(vusk::testing::ReadFile(root_ + "/a.txt"), "local change in the way\n");

  auto missing = AppCall("WorkspaceGitHistory", json::Value::array({"tab_nope"}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().Text(), "tab \"tab_nope\" not found");
  {
    // The exclusive lock ends with the block, before the next call reads the tabs.
    std::unique_lock lock(app_->tabs().mu);
    app_->tabs().activeTabID.clear();
  }
  EXPECT_EQ(AppCall("GitBranches").error().Text(), "本机案件当前不可用");
}

// Two real turns of the tab's own controller write files through the agent's write tool; the
// panel merges what their checkpoints touched with what git reports.
TEST_F(WorkspaceChangesTest, FilesTheTurnsWroteCarryTheirTurnsAndLatestPrompt) {
  vusk::testing::HttpTestServer provider;
  // The configuration below names this variable rather than the key itself, so it must be set
  // while the controller runs.
  vusk::testing::EnvOverride key("CHANGES_TEST_KEY", "sk-test");
  const std::string config = config::userConfigPath();
  fs::create_directories(fs::path(config).parent_path());
  std::ofstream(config) << "default_model = \"fake\"\n[[providers]]\nname = \"fake\"\nkind = \"openai\"\n"
                           "base_url = \"" + provider.Url() + "/v1\"\nmodel = \"m1\"\napi_key_env = \"CHANGES_TEST_KEY\"\n";
  std::mutex mu;
  int rounds = 0;
  provider.On("POST", "/v1/chat/completions", [&](const vusk::testing::CapturedRequest& r) -> vusk::testing::Reply {
    // Title requests are answered before the counter is touched; counted, they would shift the
    // scripted replies.
    if (r.body.find("Generate a very short title") != std::string::npos) return vusk::testing::fake::Answer("案");
    std::lock_guard lock(mu);
    // The first prompt uses rounds 0 to 2: read, write a.txt, answer. The second uses 3 and 4:
    // write the brief, answer. The third takes round 5, a plain answer, and writes nothing.
    switch (rounds++) {
      case 0: return vusk::testing::fake::ToolCall("read_file", R"({"path":"a.txt"})");
      case 1: return vusk::testing::fake::ToolCall("write_file", R"({"path":"a.txt","content":"by the agent\n"})");
      case 3: return vusk::testing::fake::ToolCall("write_file", R"({"path":"notes/brief.md","content":"# 提纲\n"})");
      default: return vusk::testing::fake::Answer("写好了。");
    }
  });
  app_->account().SetWindowContext(Context::Background());
  // The tab is opened anew after the configuration is written, so that its controller is built
  // with the fake provider.
  DropAllTabs();
  auto opened = AppCall("OpenProjectTab", json::Value::array({root_, "topic_changes"}));
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  // The controller is built in the background; `Ctrl` is used only after this wait.
  app_->tabs().waitForBuilds();
  TabPtr tab = app_->tabs().tabByID((*opened)["id"].get<std::string>());
  ASSERT_TRUE(tab && tab->Ctrl) << (tab ? tab->StartupErr : "no tab");
  tab->Ctrl->SetMode(false, true);  // the writes need no approval
  // A turn's files are listed once the next turn began (the store keeps the newest one open).
  for (const char* prompt : {"改一下 a.txt", "写一份提纲", "谢谢"}) {
    ASSERT_TRUE(tab->Ctrl->Submit(prompt));
    // A quick turn may be over before it is seen running: a short look only.
    (void)::vusk::testing::WaitUntil([&] { return tab->Ctrl->RuntimeStatus().Running; }, std::chrono::milliseconds(200));
    (void)::vusk::testing::WaitUntil([&] { return !(tab->Ctrl->RuntimeStatus().Running); });
    // Both waits discard their result, so this check is what stops the test on a turn that hangs.
    ASSERT_FALSE(tab->Ctrl->RuntimeStatus().Running);
  }
  // Shows that the write reached the disk before the panel is asked about it.
  ASSERT_EQ(vusk::testing::ReadFile(root_ + "/a.txt"), "by the agent\n");

  json::Value view = *AppCall("WorkspaceChanges", json::Value::array({tab->ID}));
  ASSERT_TRUE(view["gitAvailable"].get<bool>()) << view.dump();
  const json::Value brief = FileView(view, "notes/brief.md"), a = FileView(view, "a.txt");
  EXPECT_EQ(brief["sources"], json::Value::array({"session", "git"})) << view.dump();
  EXPECT_EQ(brief["gitStatus"], "??");
  EXPECT_EQ(brief["latestPrompt"], "写一份提纲");
  EXPECT_EQ(a["sources"], json::Value::array({"session", "git"}));
  EXPECT_EQ(a["gitStatus"], "M");
  EXPECT_EQ(a["latestPrompt"], "改一下 a.txt");
  // Turns count from 0. Each file was written in one turn, so each list holds a single number.
  EXPECT_EQ(a["turns"], json::Value::array({0})) << view.dump();
  EXPECT_EQ(brief["turns"], json::Value::array({1}));
  // Two quick turns may fall in the same millisecond, hence not strictly greater.
  EXPECT_GE(brief["latestTime"].get<int64_t>(), a["latestTime"].get<int64_t>());
  EXPECT_GT(a["latestTime"].get<int64_t>(), 0);
  // The later turn's file first; files no turn touched after every touched one.
  ASSERT_GE(view["files"].size(), 3u);
  EXPECT_EQ(view["files"][0]["path"], "notes/brief.md");
  EXPECT_EQ(view["files"][1]["path"], "a.txt");

  // Without git the turns' files are still listed, from the session alone.
  fs::rename(root_ + "/.git", root_ + "/.git-away");
  json::Value bare = *AppCall("WorkspaceChanges", json::Value::array({tab->ID}));
  // Put back before the checks, so that a failing one does not leave the folder without its
  // repository.
  fs::rename(root_ + "/.git-away", root_ + "/.git");
  EXPECT_FALSE(bare["gitAvailable"].get<bool>());
  EXPECT_TRUE(bare.contains("gitErr"));
  EXPECT_FALSE(bare.contains("gitBranch"));
  // Only the session source is left, and the turns are the same as with git.
  EXPECT_EQ(FileView(bare, "a.txt")["sources"], json::Value::array({"session"})) << bare.dump();
  EXPECT_EQ(FileView(bare, "notes/brief.md")["turns"], brief["turns"]);
}

// Calls the two parsing functions directly, with no app and no repository.
TEST(GitStatusParse, RenamesTakeTheirOldPathAndShortPiecesAreSkipped) {
  using namespace std::string_literals;
  const std::string out = "R  new.txt\0old.txt\0 M a b.txt\0?? x\0AM y.md\0"s;
  auto entries = parseGitStatusPorcelainZ(out);
  ASSERT_EQ(entries.size(), 4u);
  EXPECT_EQ(entries[0].Path, "new.txt");
  EXPECT_EQ(entries[0].OldPath, "old.txt");
  EXPECT_EQ(entries[0].Status, "R");
  EXPECT_EQ(entries[1].Path, "a b.txt");
  EXPECT_EQ(entries[1].Status, "M");
  EXPECT_EQ(entries[2].Path, "x");
  EXPECT_EQ(entries[3].Status, "AM");
  // For base "/w": "/w" is the base itself, "/elsewhere/x" and "a/../../x" leave it, and all three
  // give empty. " a//b " is trimmed and cleaned to "a/b".
  for (const auto& [path, want] : std::vector<std::pair<std::string, std::string>>{
           {"/w/a/b", "a/b"}, {"/w", ""}, {"/elsewhere/x", ""}, {"a/../../x", ""}, {" a//b ", "a/b"}, {"", ""}}) {
    EXPECT_EQ(normalizeWorkspaceRelPath("/w", path), want) << path;
  }
}

}  // namespace
}  // namespace vusk::desktop
