#include "internal/tool/builtin/todo_write.h"

#include <gtest/gtest.h>

#include "internal/evidence/ledger.h"

namespace vusk::builtin {
namespace {

std::string TodoRun(const tool::CallContext& ctx, std::string_view args) {
  tool::CallResult r = NewTodoWrite()->Execute(ctx, args);
  return r.ok() ? r.Text : "error: " + r.Err->Text();
}

TEST(TodoWrite, ValidationAndCounts) {
  struct Case {
    const char* args;
    const char* want;
  };
  const Case cases[] = {
      {R"({"todos":[]})", "Todos updated: 0 total — 0 completed, 0 in progress, 0 pending."},
      {R"({})", "Todos updated: 0 total — 0 completed, 0 in progress, 0 pending."},
      {R"({"todos":[{"content":"a"},{"content":"b","status":"in_progress"},)"
       R"({"content":"c","status":"in_progress"},{"content":"d","status":"completed","level":1}]})",
       "Todos updated: 4 total — 1 completed, 2 in progress, 1 pending."},
      {R"({"todos":[{"content":"   ","status":"pending"}]})",
       "Todos updated: 1 total — 0 completed, 0 in progress, 1 pending."},
      {R"({"todos":[{"content":"a","status":"Completed"}]})",
       R"(error: todo 1: invalid status "Completed" (want pending|in_progress|completed))"},
      {R"({"todos":[{"content":"a","status":" pending"}]})",
       R"(error: todo 1: invalid status " pending" (want pending|in_progress|completed))"},
      {R"({"todos":[{"content":"a"},{"content":"b"},{"content":"c","level":2}]})",
       "error: todo 3: invalid level 2 (want 0 phase | 1 sub-step)"},
      {R"({"todos":[{"content":"a","level":-1}]})",
       "error: todo 1: invalid level -1 (want 0 phase | 1 sub-step)"},
      {R"({"todos":[{"content":"a"},{"content":"","status":"bogus","level":7}]})",
       "error: todo 2: content is required"},
  };
  for (const Case& c : cases) EXPECT_EQ(TodoRun({}, c.args), c.want) << c.args;
  for (const char* bad : {"", "[]", R"({"todos":"x"})", R"({"todos":[{"content":1}]})"}) {
    EXPECT_EQ(TodoRun({}, bad).rfind("error: invalid args: ", 0), 0u) << bad;
  }
  auto t = NewTodoWrite();
  EXPECT_TRUE(t->ReadOnly());
  EXPECT_EQ(t->Name(), "todo_write");
}

class TodoWriteInTurn : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_.ledger = evidence::NewLedger();
    Record(R"({"todos":[{"content":"Read the contract","status":"completed"},)"
           R"({"content":"Draft the notice","status":"in_progress"},)"
           R"({"content":"Check deadlines","status":"pending"}]})");
  }
  void Record(const std::string& args) {
    tool::CallResult r = NewTodoWrite()->Execute(ctx_, args);
    ctx_.ledger->Record(evidence::ReceiptFromToolCall("todo_write", args, r.ok(), true));
  }
  tool::CallContext ctx_;
};

TEST_F(TodoWriteInTurn, RefusesCompletionsWithoutSignOff) {
  EXPECT_EQ(TodoRun(ctx_, R"({"todos":[{"content":"Read the contract","status":"completed"},)"
                      R"({"content":"Draft the notice","status":"completed"},)"
                      R"({"content":"Check deadlines","status":"pending"}]})"),
            R"(error: todo 2 "Draft the notice" is newly completed but has no matching )"
            R"(successful complete_step receipt in this turn; sign each finished item off with )"
            R"(complete_step first, then re-send this todo_write)");
  EXPECT_EQ(TodoRun(ctx_, R"({"todos":[{"content":"Read the contract","status":"completed"},)"
                      R"({"content":"Draft the notice","status":"completed"},)"
                      R"({"content":"Check deadlines","status":"completed"}]})"),
            "error: 2 todos are newly completed but have no matching successful complete_step "
            "receipts in this turn; sign each finished item off with complete_step first, then "
            "re-send this todo_write");
  // Items already completed in the baseline pass again.
  EXPECT_EQ(TodoRun(ctx_, R"({"todos":[{"content":"Read the contract","status":"completed"}]})"),
            "Todos updated: 1 total — 1 completed, 0 in progress, 0 pending.");
}

TEST_F(TodoWriteInTurn, AcceptsCompletionsSignedOffByCompleteStep) {
  ctx_.ledger->Record(
      evidence::ReceiptFromToolCall("complete_step", R"({"step":"draft the notice"})", true, true));
  EXPECT_EQ(TodoRun(ctx_, R"({"todos":[{"content":"Read the contract","status":"completed"},)"
                      R"({"content":"Draft the notice","status":"completed"},)"
                      R"({"content":"Check deadlines","status":"in_progress"}]})"),
            "Todos updated: 3 total — 2 completed, 1 in progress, 0 pending.");
}

}  // namespace
}  // namespace vusk::builtin
