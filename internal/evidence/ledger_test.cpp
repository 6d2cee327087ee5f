#include "internal/evidence/ledger.h"

#include <gtest/gtest.h>

namespace vusk::evidence {
namespace {

// The command goes through the JSON writer, so quotes and backslashes in it arrive escaped, as the
// "docs\a.md" case in PathQueries needs.
Receipt Bash(const std::string& command, bool ok) {
  return ReceiptFromToolCall("bash", json::Write(json::Value{{"command", command}}).value(), ok, false);
}

// read_only is false unless given; the named readers and the mutation tools get their flags from
// their names anyway.
Receipt Call(const std::string& tool, const json::Value& args, bool ok = true,
             bool read_only = false) {
  return ReceiptFromToolCall(tool, json::Write(args).value(), ok, read_only);
}

json::Value TodoArgs(const std::vector<TodoItem>& todos) {
  // Made an array explicitly, so that an empty list is written as [] and not as null.
  json::Value list = json::Value::array();
  for (const TodoItem& t : todos) list.push_back(TodoItemToJSON(t));
  return json::Value{{"todos", list}};
}

TEST(EvidenceLedger, ReceiptFlagsAndFields) {
  struct Case {
    const char* tool;
    const char* args;
    bool read_only;
    bool want_read;
    bool want_write;
    std::vector<std::string> want_paths;
  };
  // ls is a read by name although read_only is false, web_fetch only through read_only, and
  // mcp__fs__write gets neither flag but keeps its path. " ./a.txt " loses its blanks but keeps
  // "./", because paths are normalised only when a receipt is recorded.
  const Case cases[] = {
      {"read_file", R"({"path":" ./a.txt "})", true, true, false, {"./a.txt"}},
      {"ls", R"({"path":"d"})", false, true, false, {"d"}},
      {"write_file", R"({"file_path":"b.txt"})", false, false, true, {"b.txt"}},
      {"move_file", R"({"source_path":"a","destination_path":"b"})", false, false, true,
       {"a", "b"}},
      // Tools that write documents outside the editing tools count as writes too.
      {"fill_pleading_template", R"({"template":"t","output_path":"out/起诉状.docx"})", false,
       false, true, {"out/起诉状.docx"}},
      // The name the tool writes, not the one it was given.
      {"fill_pleading_template", R"({"template":"t","output_path":"案件/起诉状"})", false, false,
       true, {"案件/起诉状.docx"}},
      // Knowledge-base paths are not workspace paths: only the tool can name the file.
      {"knowledge_base_save", R"({"path":"模板文档/a.md","content":"x"})", false, false, true, {}},
      {"knowledge_base_delete", R"({"path":"old.md"})", false, false, true, {}},
      {"web_fetch", R"({"url":"https://x"})", true, true, false, {}},
      {"todo_write", R"({"todos":[]})", true, false, false, {}},
      {"complete_step", R"({"step":"1","paths":["x"]})", true, false, false, {"x"}},
      {"mcp__fs__write", R"({"path":"c"})", false, false, false, {"c"}},
      {"grep", R"({"paths":["a","b"],"file_paths":["c"],"path":""})", true, true, false,
       {"a", "b", "c"}},
      // Arguments that are not JSON still get their flag from the tool name.
      {"edit_file", "not json", false, false, true, {}},
  };
  for (const Case& c : cases) {
    Receipt r = ReceiptFromToolCall(c.tool, c.args, true, c.read_only);
    EXPECT_EQ(r.Read, c.want_read) << c.tool;
    EXPECT_EQ(r.Write, c.want_write) << c.tool;
    EXPECT_EQ(r.Paths, c.want_paths) << c.tool;
    EXPECT_EQ(r.Args, c.args);
  }
  // The files a tool reports writing are the receipt's paths.
  Receipt kb = ReceiptFromToolCall("knowledge_base_save", R"({"path":"a.md","content":"x"})", true,
                                   false, {"/home/u/知识库/a.md"});
  // The reported file takes the place of the argument "a.md", which this tool's receipt would
  // otherwise drop.
  EXPECT_EQ(kb.Paths, std::vector<std::string>{"/home/u/知识库/a.md"});
  Receipt bash = ReceiptFromToolCall("bash", R"({"command":"  make test  "})", true, false);
  EXPECT_EQ(bash.Command, "make test");
  // A background start only says that it started: it proves no command.
  for (const char* args : {R"({"command":"make test","run_in_background":true})",
                           R"({"command":"make test","run_in_background":"yes"})"}) {
    // A new ledger for each argument string, so one case cannot supply the command for the other.
    // The string "yes" is not a boolean and still counts as a background start.
    Ledger started;
    started.Record(ReceiptFromToolCall("bash", args, true, false));
    EXPECT_FALSE(started.HasSuccessfulCommand("make test")) << args;
  }
  // An explicit false behaves like a missing flag.
  EXPECT_EQ(ReceiptFromToolCall("bash", R"({"command":"make test","run_in_background":false})",
                                true, false)
                .Command,
            "make test");
  Receipt todos = ReceiptFromToolCall(
      "todo_write", R"({"todos":[{"content":" a ","status":" completed","level":1}]})", true, true);
  // Content and status lose their surrounding blanks, while the level is kept.
  EXPECT_EQ(todos.Todos, (std::vector<TodoItem>{{"a", "completed", "", 1}}));
  Receipt bad_todos = ReceiptFromToolCall("todo_write", R"({"todos":"x"})", true, true);
  EXPECT_TRUE(bad_todos.Todos.empty());
}

TEST(EvidenceLedger, CommandQueries) {
  Ledger ledger;
  // Indexes: 0 is the failed "make test", 1 the successful one, 2 the comment line, 3 the empty
  // command and 4 "make docs".
  ledger.Record(Bash("make test", false));
  ledger.Record(Bash("make test", true));
  ledger.Record(Bash("# make lint", true));
  ledger.Record(Bash("", true));
  ledger.Record(Bash("make docs", true));
  // The same command line has both a failed and a successful run; neither hides the other.
  EXPECT_TRUE(ledger.HasFailedCommand("make test"));
  EXPECT_TRUE(ledger.HasSuccessfulCommand("make test"));
  EXPECT_FALSE(ledger.HasSuccessfulCommand("   "));
  // A line that is only a comment backs no claim, although SuccessfulCommands below still lists
  // it.
  EXPECT_FALSE(ledger.HasSuccessfulCommand("# make lint"));
  // The successful run has index 1, so it lies after 0 but not after 1. A negative bound such as
  // -7 admits every receipt.
  EXPECT_TRUE(ledger.HasSuccessfulCommandAfter("make test", 0));
  EXPECT_FALSE(ledger.HasSuccessfulCommandAfter("make test", 1));
  EXPECT_TRUE(ledger.HasSuccessfulCommandAfter("make test", -7));
  // The empty command at index 3 and the failed run at index 0 are missing from the list.
  EXPECT_EQ(ledger.SuccessfulCommands(5),
            (std::vector<std::string>{"make docs", "# make lint", "make test"}));
  EXPECT_EQ(ledger.SuccessfulCommands(1), (std::vector<std::string>{"make docs"}));
  EXPECT_TRUE(ledger.SuccessfulCommands(0).empty());
  // Only receipts of the shell tool count as commands.
  Ledger other;
  // The argument is named "command", but Command is filled only for the bash tool.
  other.Record(Call("run", {{"command", "make test"}}));
  EXPECT_FALSE(other.HasSuccessfulCommand("make test"));
}

// A background run counts at its start's place, and only once the model read that it ended
// with exit 0; its first read end is final.
TEST(EvidenceLedger, BackgroundRunsCountOnceTheirEndIsRead) {
  Ledger ledger;
  ledger.Record(Call("write_file", {{"path", "a.txt"}}));              // 0
  ledger.RecordBackgroundStart("bash-1", " make test ");                // starts after 0
  // This receipt has an empty Command because of the flag, so the job entry is the only run of
  // "make test".
  ledger.Record(Call("bash", {{"command", "make test"}, {"run_in_background", true}}));  // 1
  // Two receipts exist by now, so bash-2 and bash-3 both get position 2; bash-1 has 1 and bash-4
  // will have 3.
  ledger.RecordBackgroundStart("bash-2", "make lint");
  ledger.RecordBackgroundStart("bash-3", "make docs");
  ledger.Record(Call("write_file", {{"path", "b.txt"}}));              // 2
  ledger.RecordBackgroundStart("bash-4", "make vet");                  // starts after 2
  EXPECT_FALSE(ledger.HasSuccessfulCommand("make test")) << "a start alone";
  EXPECT_FALSE(ledger.HasFailedCommand("make test")) << "a start alone";

  ledger.RecordBackgroundEnd("bash-1", true);
  ledger.RecordBackgroundEnd("bash-1", false);  // a later read cannot undo the first
  ledger.RecordBackgroundEnd("bash-2", false);
  // The reverse of the case above: a failure read first is not turned into a success either.
  ledger.RecordBackgroundEnd("bash-2", true);
  ledger.RecordBackgroundEnd("bash-4", true);
  ledger.RecordBackgroundEnd("bash-9", true);  // not started here
  struct Case {
    const char* command;
    int64_t after;
    bool succeeded, failed;
  };
  // "make test" stands at place 1 and so counts after 0 but not after 1; "make vet" at place 3
  // counts after 2 but not after 3. The failure query takes no bound, so `after` affects only the
  // success column.
  const Case cases[] = {
      {"make test", -1, true, false},  {"make test", 0, true, false},
      {"make test", 1, false, false},  {"make lint", -1, false, true},
      {"make docs", -1, false, false},  // still unread
      {"make vet", 2, true, false},    {"make vet", 3, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.command) + " after " + std::to_string(c.after));
    EXPECT_EQ(ledger.HasSuccessfulCommandAfter(c.command, c.after), c.succeeded);
    EXPECT_EQ(ledger.HasFailedCommand(c.command), c.failed);
  }
  // Ordered by place of start, newest first: "make vet" at 3, then "make test" at 1.
  EXPECT_EQ(ledger.SuccessfulCommands(5), (std::vector<std::string>{"make vet", "make test"}));
  ledger.Reset();
  // Reset dropped the start of bash-3, so this end finds no job to mark.
  ledger.RecordBackgroundEnd("bash-3", true);
  EXPECT_FALSE(ledger.HasSuccessfulCommand("make docs")) << "a start of an earlier turn";
}

TEST(EvidenceLedger, PathQueries) {
  Ledger ledger;
  ledger.Record(Call("read_file", {{"paths", {"a", "b"}}}, true, true));
  ledger.Record(Call("write_file", {{"paths", {"b", "c"}}}));
  ledger.Record(Call("write_file", {{"path", "failed"}}, false));
  // The newest successful receipt comes first, giving b and c; the older read then adds only a,
  // since b was seen. The failed write adds nothing.
  EXPECT_EQ(ledger.TouchedPaths(8, false), (std::vector<std::string>{"b", "c", "a"}));
  EXPECT_EQ(ledger.TouchedPaths(8, true), (std::vector<std::string>{"b", "c"}));
  EXPECT_EQ(ledger.TouchedPaths(2, false), (std::vector<std::string>{"b", "c"}));
  // "./c" is reduced to "c" before the comparison.
  EXPECT_TRUE(ledger.HasSuccessfulWrite({"./c", "b"}));
  EXPECT_FALSE(ledger.HasSuccessfulWrite({"a"}));
  EXPECT_FALSE(ledger.HasSuccessfulWrite({"failed"}));
  // A blank path leaves nothing to prove, and that gives false rather than true.
  EXPECT_FALSE(ledger.HasSuccessfulWrite({" "}));
  // The read proves a and the write proves c; no single receipt has to name both.
  EXPECT_TRUE(ledger.HasSuccessfulReadOrWrite({"a", "c"}));
  // An absolute path is not equated with a relative one that ends the same way.
  EXPECT_FALSE(ledger.HasSuccessfulReadOrWrite({"/abs/a"}));

  Ledger writes;
  // x is written at 2 and 5, y at the other indexes, so an answer of 5 shows that the search
  // starts from the newest receipt.
  for (int i = 0; i < 6; ++i) {
    writes.Record(i == 2 || i == 5 ? Call("edit_file", {{"path", "x"}})
                                   : Call("edit_file", {{"path", "y"}}));
  }
  EXPECT_EQ(writes.LatestSuccessfulWriteIndex({"x"}), 5);
  EXPECT_EQ(writes.LatestSuccessfulWriteIndex({"z"}), std::nullopt);
  EXPECT_EQ(writes.LatestSuccessfulWriterIndex(), 5);

  Ledger bash;
  bash.Record(Bash("cat docs\\a.md", true));
  bash.Record(Bash("wc -l notes/B.txt", true));
  // Each path is found in a different command, once despite backslashes and once despite a capital
  // letter.
  EXPECT_TRUE(bash.HasSuccessfulBashMentioningPaths({"./Docs/A.md", "notes/b.txt"}));
  EXPECT_FALSE(bash.HasSuccessfulBashMentioningPaths({"docs/c.md"}));
  EXPECT_FALSE(bash.HasSuccessfulBashMentioningPaths({}));
}

TEST(EvidenceLedger, ReceiptKindQueries) {
  Ledger ledger;
  EXPECT_FALSE(ledger.HasAnySuccessfulReceipt());
  ledger.Record(Call("read_file", {{"path", "a"}}, true, true));
  EXPECT_TRUE(ledger.HasAnySuccessfulReceipt());
  // A read alone is a successful receipt but not progress on the list.
  EXPECT_FALSE(ledger.HasSuccessfulTodoProgressReceipt());
  ledger.Record(Call("todo_write", TodoArgs({}), true, true));
  EXPECT_TRUE(ledger.HasSuccessfulTodoWrite());
  EXPECT_FALSE(ledger.HasSuccessfulTodoProgressReceipt());
  // An empty list that was written is a value, unlike the nullopt expected after Reset at the end.
  EXPECT_EQ(ledger.LatestTodos(), std::vector<TodoItem>{});
  EXPECT_EQ(ledger.IncompleteLatestTodos(), std::vector<TodoStepMatch>{});
  // Has index 2 and is declared read-only, yet it counts as progress because complete_step is
  // never flagged as a read.
  ledger.Record(Call("complete_step", {{"step", "x"}}, true, true));
  EXPECT_TRUE(ledger.HasSuccessfulTodoProgressReceipt());
  // The sign-off at index 2 lies after 1 but not after 2.
  EXPECT_TRUE(ledger.HasSuccessfulCompleteStepAfter(1));
  EXPECT_FALSE(ledger.HasSuccessfulCompleteStepAfter(2));
  ledger.Reset();
  EXPECT_TRUE(ledger.Receipts().empty());
  EXPECT_EQ(ledger.LatestTodos(), std::nullopt);
}

class EvidenceTodos : public ::testing::Test {
 protected:
  // The first item is already completed, so the tests can tell old completions from new ones.
  const std::vector<TodoItem> plan_ = {{"Write the complaint draft", "completed", "", 0},
                                       {"Check the statute citations", "pending", "", 0},
                                       {"Prepare the evidence list", "pending", "", 0}};
  // Needs one status for each of the three plan items, since the vector is indexed without a
  // check.
  std::vector<TodoItem> With(std::vector<std::string> statuses) const {
    std::vector<TodoItem> out = plan_;
    for (size_t i = 0; i < out.size(); ++i) out[i].Status = statuses[i];
    return out;
  }
  Ledger ledger_;
};

TEST_F(EvidenceTodos, FirstListOfTurnHasNoBaseline) {
  auto [items, baseline] = ledger_.UnverifiedCompletedTodos(With({"completed", "completed", "completed"}));
  // With no earlier list nothing can be called newly completed, so the result is empty and the
  // flag tells this apart from a checked list.
  EXPECT_FALSE(baseline);
  EXPECT_TRUE(items.empty());
}

TEST_F(EvidenceTodos, NewCompletionsNeedASignOff) {
  ledger_.Record(Call("todo_write", TodoArgs(plan_), true, true));
  auto [items, baseline] = ledger_.UnverifiedCompletedTodos(With({"completed", "completed", "completed"}));
  EXPECT_TRUE(baseline);
  // Only items 2 and 3 are new; the first was completed in the recorded list already.
  ASSERT_EQ(items.size(), 2u);
  EXPECT_EQ(items[0], (TodoStepMatch{true, 2, "Check the statute citations", "completed", ""}));
  EXPECT_EQ(items[1].Index, 3);

  // Signed off by number, resolved against the list when recorded.
  ledger_.Record(Call("complete_step", {{"step", "2."}}, true, true));
  // The step "2." is resolved to the second item at the time of recording.
  EXPECT_EQ(ledger_.Receipts().back().TodoStep->Index, 2);
  // A failed sign-off proves nothing.
  ledger_.Record(Call("complete_step", {{"step", "3"}}, false, true));
  auto [rest, _] = ledger_.UnverifiedCompletedTodos(With({"completed", "completed", "completed"}));
  // The accepted sign-off clears item 2, while the failed one leaves item 3 unverified.
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0].Index, 3);
}

TEST_F(EvidenceTodos, CompletedBaselineItemMovedIsNotReported) {
  std::vector<TodoItem> base = plan_;
  ledger_.Record(Call("todo_write", TodoArgs(base), true, true));
  // The completed item goes from position 1 to 3, so only its text can identify it.
  std::vector<TodoItem> moved = {plan_[1], plan_[2], plan_[0]};  // completed item now last
  moved[0].Status = "pending";
  auto [items, baseline] = ledger_.UnverifiedCompletedTodos(moved);
  EXPECT_TRUE(baseline);
  EXPECT_TRUE(items.empty());
}

TEST_F(EvidenceTodos, SignOffBeforeTheListIsMatchedAgainstTheNewList) {
  ledger_.Record(Call("complete_step", {{"step", "Check the statute citations"}}, true, true));
  // No list had been recorded yet, so there was nothing to resolve the step against.
  EXPECT_FALSE(ledger_.Receipts().back().TodoStep.has_value());
  ledger_.Record(Call("todo_write", TodoArgs(plan_), true, true));
  // The step is matched again against this list and selects position 2, which covers the new
  // completion.
  auto [items, baseline] = ledger_.UnverifiedCompletedTodos(With({"completed", "completed", "pending"}));
  EXPECT_TRUE(baseline);
  EXPECT_TRUE(items.empty());
}

TEST_F(EvidenceTodos, RecordedItemThatDoesNotRelateProvesNothing) {
  ledger_.Record(Call("todo_write", TodoArgs(plan_), true, true));
  ledger_.Record(Call("complete_step", {{"step", "2"}}, true, true));  // "Check the statute..."
  // The new list puts a different item at position 2.
  std::vector<TodoItem> changed = {plan_[0], {"File the claim with the court", "completed", "", 0},
                                   plan_[2]};
  // The step "2" also selects the second item of the new list, but the recorded item's text has
  // nothing in common with it, so the number alone is not accepted.
  auto [items, _] = ledger_.UnverifiedCompletedTodos(changed);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].Content, "File the claim with the court");
}

TEST_F(EvidenceTodos, MatchLatestTodoStepUsesOnlyTheLatestList) {
  EXPECT_EQ(ledger_.MatchLatestTodoStep("1"), std::nullopt);
  ledger_.Record(Call("todo_write", TodoArgs(plan_), true, true));
  // This list was not written successfully, so it must not become the latest one.
  ledger_.Record(Call("todo_write", TodoArgs({{"Only item", "pending", "", 0}}), false, true));
  ledger_.Record(Call("todo_write", TodoArgs({{"Draft the reply", "pending", "", 0}}), true, true));
  auto m = ledger_.MatchLatestTodoStep(" 1 ");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Content, "Draft the reply");
  // The step belongs to a replaced list. Since a list exists, the answer is a match with Found
  // false and not nullopt.
  auto none = ledger_.MatchLatestTodoStep("Prepare the evidence list");
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->Found);
  EXPECT_EQ(ledger_.MatchLatestTodoStep("  "), std::nullopt);
}

provider::Message Assistant(std::vector<provider::ToolCall> calls) {
  provider::Message m;
  m.Role = provider::kRoleAssistant;
  m.ToolCalls = std::move(calls);
  return m;
}

provider::Message Result(const std::string& id, const std::string& content) {
  provider::Message m;
  m.Role = provider::kRoleTool;
  m.ToolCallID = id;
  m.Content = content;
  return m;
}

TEST(EvidenceSession, PathsProvenOnlyByAnsweredSuccessfulCalls) {
  // c4 gets no result, c2 and c3 are answered with failure prefixes, and c7 succeeds with
  // arguments that name no path.
  std::vector<provider::Message> messages = {
      Assistant({{"c1", "read_file", R"({"path":"ok.txt"})"},
                 {"c2", "read_file", R"({"path":"missing.txt"})"},
                 {"c3", "read_file", R"({"path":"denied.txt"})"},
                 {"c4", "read_file", R"({"path":"unanswered.txt"})"},
                 {"c5", "write_file", R"({"path":"out.txt"})"},
                 {"c6", "web_fetch", R"({"path":"web.txt"})"},
                 {"c7", "edit_file", "not json"}}),
      Result("c1", "1→text"),
      Result("c2", "Error: open missing.txt: no such file"),
      Result("c3", "blocked: denied by rule"),
      Result("c5", "Wrote out.txt"),
      Result("c6", "page"),
      Result("c7", "ok"),
  };
  struct Case {
    std::vector<std::string> paths;
    bool want_write;
    bool want;
  };
  // "ok.txt" was only read, so it fails when a write is wanted; "out.txt" and "ok.txt" together
  // are proven by one write and one read.
  const Case cases[] = {
      {{"./ok.txt"}, false, true},       {{"ok.txt"}, true, false},
      {{"missing.txt"}, false, false},   {{"denied.txt"}, false, false},
      {{"unanswered.txt"}, false, false}, {{"out.txt", "ok.txt"}, false, true},
      {{"out.txt"}, true, true},         {{"web.txt"}, false, false},  // only named readers
      {{}, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(PathsProvenInSession(messages, c.paths, c.want_write), c.want)
        << (c.paths.empty() ? "" : c.paths[0]);
  }
  // Only the results decide this set: c6 and c7 belong to it although neither proves a path.
  EXPECT_EQ(SuccessfulSessionCallIDs(messages), (std::set<std::string>{"c1", "c5", "c6", "c7"}));
}

TEST(EvidenceSession, FailedResultPrefixes) {
  // Leading blanks are trimmed before the prefix is compared.
  for (const char* failed : {"error: x", "  blocked: y", "Error: z", "[error] w"}) {
    EXPECT_TRUE(ToolResultFailed(failed)) << failed;
  }
  // A call the round cancelled before running it proves nothing either.
  EXPECT_TRUE(ToolResultFailed(kCallNeverRanResult));
  // The prefix must match in full and at the start: "errors found: 0" lacks the colon after
  // "error", and "Wrote error.txt" has the word further in.
  for (const char* fine : {"ok", "errors found: 0", "Wrote error.txt"}) {
    EXPECT_FALSE(ToolResultFailed(fine)) << fine;
  }
}

}  // namespace
}  // namespace vusk::evidence
