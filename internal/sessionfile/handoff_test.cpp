// The executor hand-off texts: deferrals, the parse of a hand-off, when an executor may answer with text
// only, and the task a preview shows.
#include "internal/sessionfile/handoff.h"

#include <gtest/gtest.h>

#include <string>

namespace vusk::sessionfile {
namespace {

TEST(ExecutorHandoff, DeferralsTable) {
  struct Case {
    const char* answer;
    bool deferral;
  };
  const Case cases[] = {
      {"ok", true},         {"OK!", true},           {"好的。", true},     {"Sounds good.", true},
      {"", true},           {"  \n", true},          {"Sure, let me check.", true},
      {"计划看起来不错", true}, {"done: the brief is filed under docs/", false},
      {"The claim is drafted in claim.md.", false}, {"okay?!", true}, {"done done", false},
  };
  for (const Case& c : cases) EXPECT_EQ(LooksLikeExecutorHandoffDeferral(c.answer), c.deferral) << c.answer;
}

std::string Handoff(std::string task, std::string plan, std::string tools = "") {
  std::string out = "<reasoning-language>\nzh\n</reasoning-language>\n\n# VUSK executor handoff\n\nYou are the executor now.\n\nOriginal task:\n" +
                    task + "\n\nPlanner output:\n" + plan + "\n";
  if (!tools.empty()) out += "\n\nExecutor tool context:\n" + tools;
  return out + "\n\nExecutor instructions:\n- bullets\n\nCarry out the task.";
}

TEST(ExecutorHandoff, ParseAndTextOnlyTable) {
  auto h = ParseExecutorHandoff(Handoff(" summarize the file ", " 1. read\n", "- 3 tools"));
  ASSERT_TRUE(h);
  EXPECT_EQ(h->task, "summarize the file");
  EXPECT_EQ(h->plan, "1. read");
  EXPECT_FALSE(ParseExecutorHandoff("# VUSK executor handoff\n\nOriginal task:\nx\n\nPlanner output:\ny"));
  EXPECT_FALSE(ParseExecutorHandoff("Original task:\nx\n\nPlanner output:\ny\n\nExecutor instructions:"));

  struct Case {
    std::string input;
    const char* answer;
    bool allowed;
  };
  const Case cases[] = {
      {Handoff("summarize the contract", "read it"), "Here is the summary.", true},
      {Handoff("fix the clause", "Tell the user to sign manually"), "Sign it by hand.", true},
      {Handoff("fix the clause", "Tell the user; edit the file"), "Sign it by hand.", false},
      {Handoff("fix the clause", "Which version do you want?"), "Which one?", true},
      {Handoff("fix the clause", "change clause 3"), "Changed.", false},
      {Handoff("summarize it", "read"), "ok", false},
      {"summarize it", "Here it is.", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ExecutorHandoffAllowsTextOnly(c.input, c.answer), c.allowed) << c.input;
}

TEST(ExecutorHandoff, TaskAndPreview) {
  const std::string h = Handoff(" 审查合同 ", "plan");
  EXPECT_EQ(HandoffTask(h.substr(h.find('#'))), "审查合同");
  EXPECT_EQ(HandoffTask("plain text "), "plain text ");
  const std::string blank = "# VUSK executor handoff\n\nOriginal task:\n  \n\nPlanner output:\nplan";
  EXPECT_EQ(HandoffTask(blank), blank);
  EXPECT_EQ(UserPreviewText(h), "审查合同");
  EXPECT_EQ(UserPreviewText("<memory-update>\nx\n</memory-update>\n\n 你好 "), "你好");
}

}  // namespace
}  // namespace vusk::sessionfile
