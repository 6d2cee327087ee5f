/*
 * Pins how stored tab values are read: mode, tool approval, goal and session path each go through
 * a reader that maps odd, blank or missing input to a fixed result. A null tab is passed to the
 * mode, goal status and session path readers, which must answer with a default.
 */
#include "desktop/workspace_tab.h"

#include <gtest/gtest.h>

#include <regex>

namespace vusk::desktop {
namespace {

// Mode matching is exact: " plan" and "PLAN" both fall back to "normal", while "yolo-plan" is
// reordered to "plan-yolo".
TEST(WorkspaceTabTest, StoredSettingsReadBackNormalised) {
  struct ModeCase {
    std::string stored, want;
  } modes[] = {{"plan", "plan"},   {"yolo", "yolo"},     {"plan-yolo", "plan-yolo"}, {"yolo-plan", "plan-yolo"},
               {" plan", "normal"}, {"PLAN", "normal"},  {"", "normal"}};
  for (const ModeCase& c : modes) {
    WorkspaceTab tab;
    tab.mode = c.stored;
    EXPECT_EQ(currentTabMode(&tab), c.want) << c.stored;
  }
  EXPECT_EQ(currentTabMode(nullptr), "normal");

  // Approval values, unlike modes, are trimmed and lower-cased first. Unknown ones such as "never"
  // become "ask", and "ask" is persisted as an empty string.
  struct ApprovalCase {
    std::string stored, normal, persisted;
  } approvals[] = {{" Full-Access ", "yolo", "yolo"}, {"bypass", "yolo", "yolo"}, {"AUTO", "auto", "auto"},
                   {"ask", "ask", ""},                {"", "ask", ""},             {"never", "ask", ""}};
  for (const ApprovalCase& c : approvals) {
    EXPECT_EQ(normalizeToolApprovalMode(c.stored), c.normal) << c.stored;
    EXPECT_EQ(persistedToolApprovalMode(c.stored), c.persisted) << c.stored;
  }

  WorkspaceTab goal;
  goal.goal = "  finish the brief ";
  EXPECT_EQ(currentTabGoal(&goal), "finish the brief");
  EXPECT_EQ(currentTabGoalStatus(&goal), "running");
  EXPECT_EQ(currentTabCollaborationMode(&goal), "goal");
  EXPECT_EQ(currentTabGoalStatus(nullptr), "stopped");
}

TEST(WorkspaceTabTest, IdsHaveTheirFixedForms) {
  EXPECT_TRUE(std::regex_match(newTabID(), std::regex("tab_[0-9a-f]{32}")));
  EXPECT_TRUE(std::regex_match(newTopicID(), std::regex("topic_20[0-9]{6}-[0-9]{6}_[0-9a-f]{16}")));
  EXPECT_NE(newTabID(), newTabID());
}

TEST(WorkspaceTabTest, TheCurrentSessionIsTheServeProcesssFirst) {
  WorkspaceTab tab;
  tab.SessionPath = " /s/own.jsonl ";
  EXPECT_EQ(currentSessionPath(&tab), "/s/own.jsonl");
  // With both paths set, this one wins over SessionPath.
  tab.ServeSessionPath = "/s/serve.jsonl";
  EXPECT_EQ(currentSessionPath(&tab), "/s/serve.jsonl");
  EXPECT_EQ(currentSessionPath(nullptr), "");
}

}  // namespace
}  // namespace vusk::desktop
