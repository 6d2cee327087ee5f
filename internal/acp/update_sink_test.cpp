/*
 * Runs the sink against a fake editor that records what it is sent as JSON text and answers
 * requests through a replaceable function. Most tests emit an event and compare the recorded text
 * or the arguments the bound callback received. Ordinary updates can be checked straight after
 * Emit, but approvals and questions run on other threads, so those tests first wait with
 * WaitRequests or a future. The last tests cover clipping and tool kinds without a sink.
 */
#include "internal/acp/update_sink.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

namespace vusk::acp {
namespace {

// Records notifications; answers requests through `reply` (an error when it is unset).
class FakeEditor : public Notifier {
 public:
  // Runs on whichever thread makes the request, so a reply that blocks holds up that request and
  // not the thread that called Emit.
  std::function<Result<std::string>(const Context&, const json::Value&)> reply;

  // The checks apply to each notification, so sinks in these tests must use the session id "s1".
  Status Notify(std::string_view method, const json::Value& params) override {
    std::lock_guard lock(mu_);
    EXPECT_EQ(method, "session/update");
    EXPECT_EQ(params["sessionId"], "s1");
    // Stored as written JSON, which makes the comparisons sensitive to key order and escaping as
    // well as to values.
    updates_.push_back(json::Write(params["update"]).value());
    return Ok();
  }
  Result<std::string> Request(const Context& ctx, std::string_view method, const json::Value& params) override {
    {
      std::lock_guard lock(mu_);
      EXPECT_EQ(method, "session/request_permission");
      // Logged before the reply is produced, so a request shows up even if its answer is an error
      // or is still pending.
      requests_.push_back(json::Write(params).value());
    }
    // The lock is released by now. A reply may block until its context is cancelled, and holding
    // the mutex that long would stall Updates and Requests.
    if (!reply) return Error::New("acp: connection closed");
    return reply(ctx, params);
  }
  // Returns a copy, so a test can inspect the list while another thread may still be adding to it.
  std::vector<std::string> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }
  std::vector<std::string> Requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> updates_;
  std::vector<std::string> requests_;
};

// Builds the reply of an editor that picked an option. The id is pasted in without escaping, so it
// must not contain quotes or backslashes.
Result<std::string> Choose(std::string_view option) {
  return R"({"outcome":{"outcome":"selected","optionId":")" + std::string(option) + "\"}}";
}

event::Event ToolEvent(event::Kind kind, event::Tool tool) {
  event::Event e{.Kind = kind};
  e.Tool = std::move(tool);
  return e;
}

// An empty expected list means the event must send nothing at all, not an empty chunk.
TEST(UpdateSink, TurnsEventsIntoUpdates) {
  struct Case {
    const char* name;
    event::Event event;
    std::vector<std::string> updates;
  };
  event::Event warn{.Kind = event::Kind::Notice, .Text = "save failed", .Level = event::Level::Warn};
  // Leaves the level at its default, which must not be Warn for the "info notice" case to stay
  // silent.
  event::Event info{.Kind = event::Kind::Notice, .Text = "fyi"};
  event::Event compacted{.Kind = event::Kind::CompactionDone};
  // The count appears in the message, while the summary only has to be non-empty for the message
  // to be sent; its text is not shown.
  compacted.Compaction = {.Messages = 12, .Summary = "s"};
  const Case cases[] = {
      {"reasoning", {.Kind = event::Kind::Reasoning, .Text = "hm"},
       {R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hm"}})"}},
      {"text with html", {.Kind = event::Kind::Text, .Text = "<b>"},
       {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"\u003cb\u003e"}})"}},
      {"empty text", {.Kind = event::Kind::Text}, {}},
      {"empty reasoning", {.Kind = event::Kind::Reasoning}, {}},
      {"partial dispatch", ToolEvent(event::Kind::ToolDispatch, {.ID = "c1", .Name = "bash", .Partial = true}), {}},
      {"dispatch", ToolEvent(event::Kind::ToolDispatch, {.ID = "c1", .Name = "bash", .Args = R"({"command":"ls"})"}),
       {R"({"sessionUpdate":"tool_call","toolCallId":"c1","title":"bash","kind":"execute","status":"pending","rawInput":{"command":"ls"}})"}},
      {"dispatch with broken arguments", ToolEvent(event::Kind::ToolDispatch, {.ID = "c2", .Name = "grep", .Args = "{\"pat"}),
       {R"({"sessionUpdate":"tool_call","toolCallId":"c2","title":"grep","kind":"search","status":"pending"})"}},
      {"result", ToolEvent(event::Kind::ToolResult, {.ID = "c1", .Name = "bash", .Output = "ok"}),
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"completed","content":[{"type":"content","content":{"type":"text","text":"ok"}}]})"}},
      {"failed result shows the error", ToolEvent(event::Kind::ToolResult, {.ID = "c1", .Output = "partial", .Err = "exit 1"}),
       {R"({"sessionUpdate":"tool_call_update","toolCallId":"c1","status":"failed","content":[{"type":"content","content":{"type":"text","text":"exit 1"}}]})"}},
      {"warning notice", warn,
       {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"\n\n[warning] save failed"}})"}},
      {"info notice", info, {}},
      {"compaction", compacted,
       {R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"\n\n[compacted 12 earlier messages to save context]"}})"}},
      {"compaction without summary", {.Kind = event::Kind::CompactionDone}, {}},
      {"usage", {.Kind = event::Kind::Usage}, {}},
  };
  for (const Case& c : cases) {
    // Each case gets a new editor, so updates cannot leak from one row to the next. It is declared
    // before the sink because the sink refers to it and must be destroyed first.
    FakeEditor editor;
    UpdateSink sink(editor, "s1");
    sink.Emit(c.event);
    EXPECT_EQ(editor.Updates(), c.updates) << c.name;
  }
}

TEST(UpdateSink, ReplaysHistoryWithCompletedCalls) {
  FakeEditor editor;
  UpdateSink sink(editor, "s1");
  // 9000 bytes is 1000 over the clip limit, which is where the number in the last check comes
  // from.
  const std::string long_text(9000, 'u');
  std::vector<provider::Message> history = {
      {.Role = provider::kRoleSystem, .Content = "sys"},
      {.Role = provider::kRoleUser, .Content = long_text},
      {.Role = provider::kRoleAssistant, .Content = "answer", .ReasoningContent = "think",
       .ToolCalls = {{.ID = "t1", .Name = "read_file", .Arguments = R"({"path":"a"})"}}},
      {.Role = provider::kRoleTool, .Content = long_text, .ToolCallID = "t1"},
  };
  sink.Replay(history);
  auto updates = editor.Updates();
  // Four messages give five updates: none for the system message, one for the user, three for the
  // assistant (reasoning, text, tool call) and one for the tool result.
  ASSERT_EQ(updates.size(), 5u);
  EXPECT_NE(updates[0].find(long_text), std::string::npos);  // user text unclipped
  EXPECT_EQ(updates[1], R"({"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"think"}})");
  EXPECT_EQ(updates[2], R"({"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"answer"}})");
  EXPECT_EQ(updates[3], R"({"sessionUpdate":"tool_call","toolCallId":"t1","title":"read_file","kind":"read","status":"completed","rawInput":{"path":"a"}})");
  EXPECT_EQ(updates[4].find(long_text), std::string::npos);  // tool result clipped
  EXPECT_NE(updates[4].find("1000 more chars truncated)"), std::string::npos);
}

TEST(UpdateSink, ApprovalChoicesReachTheController) {
  struct Case {
    Result<std::string> reply;
    bool allow, session, persist;
  };
  // The first three rows widen the grant one flag at a time. The others, whether rejected,
  // cancelled, unreadable or failed, must all arrive as a plain denial.
  const Case cases[] = {
      {Choose("allow_once"), true, false, false},
      {Choose("allow_always"), true, true, false},
      {Choose("allow_persistent"), true, true, true},
      {Choose("reject_once"), false, false, false},
      {R"({"outcome":{"outcome":"cancelled"}})", false, false, false},
      {"not json", false, false, false},
      {Error::New("acp: connection closed"), false, false, false},
  };
  for (const Case& c : cases) {
    FakeEditor editor;
    editor.reply = [&](const Context&, const json::Value&) { return c.reply; };
    UpdateSink sink(editor, "s1");
    std::vector<std::tuple<std::string, bool, bool, bool>> calls;
    sink.BindApprove([&](const std::string& id, bool a, bool s, bool p) { calls.emplace_back(id, a, s, p); });
    event::Event e{.Kind = event::Kind::ApprovalRequest};
    e.Approval = {.ID = "ap1", .Tool = "bash", .Subject = "git status"};
    sink.Emit(e);
    // The callback fills the list on the request's thread, so the list may be read only after this
    // wait.
    sink.WaitRequests();
    // The controller must hear back exactly once, also when the request failed; otherwise the
    // approval would stay pending.
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0], std::make_tuple(std::string("ap1"), c.allow, c.session, c.persist));
  }
  // The request itself: the tool call and the four choices in order.
  FakeEditor editor;
  editor.reply = [](const Context&, const json::Value&) { return Choose("allow_once"); };
  UpdateSink sink(editor, "s1");
  sink.BindApprove([](const std::string&, bool, bool, bool) {});
  // Called directly, so it runs on the test's own thread and the request is recorded by the time
  // it returns.
  sink.RequestPermission(Context::Background(), {.ID = "ap2", .Tool = "write_file", .Subject = "a.md"});
  // The persistent name is taken from the function and inserted into the expected JSON, so its
  // exact wording is not fixed here; the session name is.
  auto [session_name, persistent_name] = ApprovalOptionNames("write_file", "a.md");
  EXPECT_EQ(session_name, "Allow Edit for this session");
  ASSERT_EQ(editor.Requests().size(), 1u);
  EXPECT_EQ(editor.Requests()[0],
            R"({"sessionId":"s1","toolCall":{"toolCallId":"gate-ap2","title":"write_file a.md","kind":"edit","status":"pending"},)"
            R"("options":[{"optionId":"allow_once","name":"Allow","kind":"allow_once"},)"
            R"({"optionId":"allow_always","name":"Allow Edit for this session","kind":"allow_always"},)"
            R"({"optionId":"allow_persistent","name":")" + persistent_name + R"(","kind":"allow_always"},)"
            R"({"optionId":"reject_once","name":"Reject","kind":"reject_once"}]})");
  // The gate's reason (which path is outside the workspace) is the call's content; the title and
  // the choices stay as they were.
  sink.RequestPermission(Context::Background(), {.ID = "ap3", .Tool = "read_file", .Subject = "../x",
                                                 .Reason = "../x is outside the workspace"});
  ASSERT_EQ(editor.Requests().size(), 2u);
  // Parsed rather than compared as a whole, since only the title and the content matter for this
  // request.
  auto sent = json::Parse(editor.Requests()[1]);
  ASSERT_TRUE(sent.ok());
  EXPECT_EQ((*sent)["toolCall"]["title"], "read_file ../x");
  EXPECT_EQ(json::Write((*sent)["toolCall"]["content"]).value(),
            R"([{"type":"content","content":{"type":"text","text":"../x is outside the workspace"}}])");
}

// Shows that cancelling the turn alone ends a waiting request, and that the controller then gets a
// denial instead of silence.
TEST(UpdateSink, CancelledTurnDeniesAWaitingApproval) {
  FakeEditor editor;
  std::promise<void> asked;
  editor.reply = [&](const Context& ctx, const json::Value&) -> Result<std::string> {
    asked.set_value();
    ctx.Wait();  // the editor never answers
    // The context's error becomes the result of the request, which the sink treats as no choice
    // made.
    return *ctx.Err();
  };
  UpdateSink sink(editor, "s1");
  std::promise<bool> allowed;
  sink.BindApprove([&](const std::string&, bool allow, bool, bool) { allowed.set_value(allow); });
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  // Must come before Emit, which copies the current context into the request; set later, the
  // cancellation would not reach it.
  sink.SetTurnContext(ctx);
  event::Event e{.Kind = event::Kind::ApprovalRequest};
  e.Approval = {.ID = "ap1", .Tool = "bash", .Subject = "rm x"};
  sink.Emit(e);  // returns before the editor answers
  // Waits until the request is really pending, so the cancellation hits a waiting request and not
  // one that has yet to start.
  asked.get_future().wait();
  cancel();
  // Blocks until the callback has run, so no separate WaitRequests is needed.
  EXPECT_FALSE(allowed.get_future().get());
}

TEST(UpdateSink, QuestionsOfferChoicesAndReturnLabels) {
  // The odd spaces are deliberate: the prompt and the first label show what is trimmed for display
  // and what is kept, and the blank third description must add nothing to the name.
  event::AskQuestion three{.ID = "q1", .Header = "Pick", .Prompt = "  Which court? ",
                           .Options = {{" A ", "first"}, {"B court", ""}, {"C", " "}}};
  event::AskQuestion second{.ID = "q2", .Prompt = "Sure?", .Options = {{"yes", ""}}};
  struct Case {
    const char* name;
    std::vector<event::AskQuestion> questions;
    std::vector<std::string> choices;  // the editor's answers in order
    std::vector<event::AskAnswer> want;
  };
  // Cancelling, an unknown id such as "q1:9" and a cancelled second question all expect an empty
  // list, the same result as an ask without questions.
  const Case cases[] = {
      {"second label unchanged", {three}, {"q1:2"}, {{"q1", {"B court"}}}},
      {"cancel gives no answers", {three}, {"q1:cancel"}, {}},
      {"unknown option gives no answers", {three}, {"q1:9"}, {}},
      {"first answered, second cancelled", {three, second}, {"q1:1", "q2:cancel"}, {}},
      {"both answered", {three, second}, {"q1:1", "q2:1"}, {{"q1", {" A "}}, {"q2", {"yes"}}}},
      {"no questions", {}, {}, {}},
  };
  for (const Case& c : cases) {
    FakeEditor editor;
    size_t next = 0;
    // Hands out the choices in the order the requests arrive. The plain counter is enough because
    // the questions of one ask run one after another on a single thread.
    editor.reply = [&](const Context&, const json::Value&) { return Choose(c.choices.at(next++)); };
    UpdateSink sink(editor, "s1");
    std::vector<std::pair<std::string, std::vector<event::AskAnswer>>> answered;
    sink.BindAnswer([&](const std::string& id, std::vector<event::AskAnswer> a) { answered.emplace_back(id, a); });
    event::Event e{.Kind = event::Kind::AskRequest};
    e.Ask = {.ID = "k1", .Questions = c.questions};
    sink.Emit(e);
    sink.WaitRequests();
    // Exactly one answer is expected per ask, even with two questions or none.
    ASSERT_EQ(answered.size(), 1u) << c.name;
    EXPECT_EQ(answered[0].first, "k1");
    ASSERT_EQ(answered[0].second.size(), c.want.size()) << c.name;
    for (size_t i = 0; i < c.want.size(); ++i) {
      EXPECT_EQ(answered[0].second[i].QuestionID, c.want[i].QuestionID) << c.name;
      EXPECT_EQ(answered[0].second[i].Selected, c.want[i].Selected) << c.name;
    }
    // One row is enough to check the full request. It shows the trimmed prompt as title, the
    // header as content, untouched labels in rawInput, and the extra cancel option at the end.
    if (std::string(c.name) == "second label unchanged") {
      EXPECT_EQ(editor.Requests().at(0),
                R"({"sessionId":"s1","toolCall":{"toolCallId":"ask-k1-q1","title":"Which court?","kind":"other","status":"pending",)"
                R"("content":[{"type":"content","content":{"type":"text","text":"Pick"}}],)"
                R"("rawInput":{"id":"q1","multi":false,"options":[{"Label":" A ","Description":"first"},{"Label":"B court","Description":""},{"Label":"C","Description":" "}],"question":"Which court?"}},)"
                R"("options":[{"optionId":"q1:1","name":"A - first","kind":"allow_once"},{"optionId":"q1:2","name":"B court","kind":"allow_once"},)"
                R"({"optionId":"q1:3","name":"C","kind":"allow_once"},{"optionId":"q1:cancel","name":"Cancel","kind":"reject_once"}]})");
    }
  }
}

TEST(UpdateSink, UnboundSinkAsksNothing) {
  FakeEditor editor;
  UpdateSink sink(editor, "s1");
  event::Event e{.Kind = event::Kind::ApprovalRequest};
  e.Approval = {.ID = "a", .Tool = "bash"};
  sink.Emit(e);
  // Without this wait the list could be empty merely because the request's thread had not run yet.
  sink.WaitRequests();
  EXPECT_TRUE(editor.Requests().empty());
}

TEST(UpdateSinkHelpers, ClipCutsAtCharacterBoundaries) {
  struct Case {
    std::string text;
    std::string want;
  };
  // Three bytes in UTF-8, so it can straddle the limit, which a single-byte letter cannot.
  const std::string three = "\xE4\xB8\xAD";  // 中
  // The rows cover exactly 8000 bytes (unchanged), one byte over, a character that would end at
  // byte 8002 or 8001, and an invalid byte. In the last, only "a" is kept out of 8002 bytes, so
  // 8001 are reported.
  const Case cases[] = {
      {std::string(8000, 'a'), std::string(8000, 'a')},
      {std::string(8001, 'a'), std::string(8000, 'a') + "\n…(1 more chars truncated)"},
      {std::string(7999, 'a') + three, std::string(7999, 'a') + "\n…(3 more chars truncated)"},
      {std::string(7998, 'a') + three + "b", std::string(7998, 'a') + "\n…(4 more chars truncated)"},
      {"a\xff" + std::string(8000, 'b'), "a\n…(8001 more chars truncated)"},
  };
  for (const Case& c : cases) EXPECT_EQ(Clip(c.text), c.want) << c.text.size();
}

TEST(UpdateSinkHelpers, ToolKinds) {
  struct Case {
    const char* tool;
    const char* kind;
  };
  // The first five names match exactly. The rest go through the lower-case word search, where
  // "list_dir" contains none of the words and ends as "other", and "Bash" is found only after
  // lowering.
  const Case cases[] = {
      {"ls", "read"}, {"glob", "read"}, {"grep", "search"}, {"bash", "execute"}, {"multiedit", "edit"},
      {"mcp__docs__search_pages", "search"}, {"Read_Notes", "read"}, {"list_dir", "other"},
      {"Bash", "execute"}, {"find_and_replace", "search"}, {"rewrite_view", "edit"}, {"run_tests", "execute"},
  };
  for (const Case& c : cases) EXPECT_EQ(ToolKindFor(c.tool), c.kind) << c.tool;
}

}  // namespace
}  // namespace vusk::acp
