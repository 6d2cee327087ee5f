/*
 * Checks the tab helpers on plain WorkspaceTab values without a controller, so the stored-field
 * fallbacks are what is exercised. The branch test instead drives real git in a temporary
 * repository through addGitBranch, from no repository to a named branch to a detached head, and
 * finally puts a stalled git first on PATH. Its steps build on one another and must keep their
 * order.
 */
#include "desktop/tabs/workspace_tab.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <regex>

#include "desktop/tabs/workspace_git.h"
#include "internal/base/strings.h"
#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

TEST(WorkspaceTabTest, StoredSettingsReadBackNormalised) {
  struct ModeCase {
    // Stored modes are compared exactly: a leading space or capitals already make the value
    // "normal".
    std::string stored, want;
  } modes[] = {{"plan", "plan"},   {"yolo", "yolo"},     {"plan-yolo", "plan-yolo"}, {"yolo-plan", "plan-yolo"},
               {" plan", "normal"}, {"PLAN", "normal"},  {"", "normal"}};
  for (const ModeCase& c : modes) {
    WorkspaceTab tab;
    tab.mode = c.stored;
    EXPECT_EQ(currentTabMode(&tab), c.want) << c.stored;
  }
  EXPECT_EQ(currentTabMode(nullptr), "normal");
  // A saved tab comes back with the mode and approval the lawyer left it in.
  struct RestoredCase {
    // An empty approval takes its value from the mode, while "auto" and "full" stand on their own.
    // "Yolo" falls to "normal" first and therefore brings no automatic approval with it.
    std::string mode, approval, want_mode, want_approval;
  } restored[] = {{"yolo-plan", "", "plan-yolo", "yolo"}, {"plan-yolo", "", "plan-yolo", "yolo"},
                  {"yolo", "", "yolo", "yolo"},           {"yolo", "auto", "yolo", "auto"},
                  {"plan", "", "plan", "ask"},             {"", "", "normal", "ask"},
                  {"Yolo", "", "normal", "ask"},           {"plan", "full", "plan", "yolo"}};
  for (const RestoredCase& c : restored) {
    EXPECT_EQ(restoredTabMode(c.mode), c.want_mode) << c.mode;
    // The mode is restored before the approval is, since a raw "yolo-plan" would leave an empty
    // approval at "ask".
    EXPECT_EQ(restoredToolApprovalMode(restoredTabMode(c.mode), c.approval), c.want_approval) << c.mode << "/" << c.approval;
  }

  struct ApprovalCase {
    // Approvals, unlike modes, are trimmed and case folded, so " Full-Access " still counts. The
    // third column is empty wherever the second is "ask".
    std::string stored, normal, persisted;
  } approvals[] = {{" Full-Access ", "yolo", "yolo"}, {"bypass", "yolo", "yolo"}, {"AUTO", "auto", "auto"},
                   {"ask", "ask", ""},                {"", "ask", ""},             {"never", "ask", ""}};
  for (const ApprovalCase& c : approvals) {
    EXPECT_EQ(normalizeToolApprovalMode(c.stored), c.normal) << c.stored;
    EXPECT_EQ(persistedToolApprovalMode(c.stored), c.persisted) << c.stored;
  }

  WorkspaceTab goal;
  // A goal alone, with no controller, is enough for status "running" and collaboration mode
  // "goal"; the blanks around it are trimmed.
  goal.goal = "  finish the brief ";
  EXPECT_EQ(currentTabGoal(&goal), "finish the brief");
  EXPECT_EQ(currentTabGoalStatus(&goal), "running");
  EXPECT_EQ(currentTabCollaborationMode(&goal), "goal");
  EXPECT_EQ(currentTabGoalStatus(nullptr), "stopped");
}

TEST(WorkspaceTabTest, IdsHaveTheirFixedForms) {
  EXPECT_TRUE(std::regex_match(newTabID(), std::regex("tab_[0-9a-f]{32}")));
  // The literal 20 pins the century, so a stamp from an unset or garbled clock struct would not
  // match.
  EXPECT_TRUE(std::regex_match(newTopicID(), std::regex("topic_20[0-9]{6}-[0-9]{6}_[0-9a-f]{16}")));
  EXPECT_NE(newTabID(), newTabID());
}

TEST(WorkspaceTabTest, TheCurrentSessionIsTheServeProcesssFirst) {
  WorkspaceTab tab;
  tab.SessionPath = " /s/own.jsonl ";
  EXPECT_EQ(currentSessionPath(&tab), "/s/own.jsonl");
  tab.ServeSessionPath = "/s/serve.jsonl";
  EXPECT_EQ(currentSessionPath(&tab), "/s/serve.jsonl");
  EXPECT_EQ(currentSessionPath(nullptr), "");
}

// The active tab's record shows the branch git itself names, through the panel's one git runner.
TEST(WorkspaceTabTest, TheBranchShownIsGitsOwnAndAStalledGitShowsNone) {
  vusk::testing::TempDir dir;
  const std::string repo = dir.path().string();
  // The identity is given on the command line so that commit works on a machine with no git user
  // configured. The result is the shell's status, 0 on success.
  auto git = [&](const std::string& args) {
    return std::system(("git -C '" + repo + "' -c user.name=t -c user.email=t@x " + args + " >/dev/null 2>&1").c_str());
  };
  auto meta = [&] {
    // The smallest record addGitBranch can extend: cwd names the folder to probe and topicId marks
    // where the branch goes in.
    json::Value m = {{"id", "tab_x"}, {"topicId", "topic_x"}, {"cwd", repo}};
    addGitBranch(m);
    return m;
  };
  EXPECT_FALSE(meta().contains("gitBranch"));  // not a repository yet
  // Naming the branch makes the test independent of the machine's default, and the non-ASCII name
  // shows that it arrives unescaped.
  ASSERT_EQ(git("init -q -b 案件-1"), 0);
  // Gives HEAD a commit, which the detached case below needs for its hash.
  ASSERT_EQ(git("commit -q --allow-empty -m first"), 0);
  json::Value named = meta();
  EXPECT_EQ(named["gitBranch"], "案件-1");
  EXPECT_EQ(named.begin().key(), "id");  // the branch comes before the topic, as the page reads it
  EXPECT_EQ(std::next(named.begin()).key(), "gitBranch");

  // HEAD stays on the same commit but belongs to no branch, which sends workspaceGitBranch to its
  // second probe.
  ASSERT_EQ(git("checkout -q --detach"), 0);
  const std::string short_hash = std::string(TrimSpace(*runGit(repo, {"rev-parse", "--short", "HEAD"})));
  EXPECT_EQ(meta()["gitBranch"], "@" + short_hash);

  // A git that never answers costs the list its branch, not its answer.
  vusk::testing::TempDir bin;
  // The 30 s sleep far outlasts the 2 s bound, and exec makes the sleep the very process that was
  // started, not a child of the shell.
  bin.Write("git", "#!/bin/sh\nexec sleep 30\n");
  ::chmod((bin.path() / "git").c_str(), 0755);
  const char* old = std::getenv("PATH");
  // The fake directory comes first so that "git" resolves to it; the old PATH stays behind it so
  // that the script still finds sleep. Set only now, because the steps above need the real git.
  vusk::testing::EnvOverride path("PATH", bin.path().string() + ":" + (old ? old : ""));
  EXPECT_FALSE(meta().contains("gitBranch"));
}

}  // namespace
}  // namespace vusk::desktop
