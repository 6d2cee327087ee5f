// The turn loop with a scripted provider and small tools: stored messages, events, audit
// records, stream recovery, the round budget, steer intake, cancellation of a parallel round,
// the repeat guard and the storm breaker.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <thread>

#include "internal/agent/agent.h"
#include "internal/agent/agent_test_support.h"
#include "internal/agent/turn_texts.h"
#include "internal/base/json.h"
#include "internal/sessionaudit/audit.h"
#include "tests/support/temp_dir.h"

namespace vusk::agent {
namespace {

using namespace testpeer;

// Holds the real registry, session and audit log around the scripted provider and the recording
// sink. Make() wires whatever the members hold at that moment into a new agent, so a test that
// swaps session_ or sink_ must do so before calling it.
class TurnTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = (tmp_.path() / "s.jsonl").string();
    session_ = std::make_shared<sessionfile::Session>();
    // The log lives beside the session path, with ".auditlog" appended; the helpers below read it
    // there. A session that a test creates later is not bound to the log by this call.
    ASSERT_TRUE(session_->BindAudit(log_, path_).ok());
  }

  std::shared_ptr<Agent> Make(std::vector<Reply> replies, Options options = {}) {
    // The provider stays in a member so that a test can read its requests after the run. A second
    // Make() starts a new script with an empty request list.
    provider_ = std::make_shared<ScriptedProvider>(std::move(replies));
    agent_ = Agent::New(provider_, registry_, session_, std::move(options), sink_);
    return agent_;
  }

  std::vector<std::string> AuditTypes() const { return testpeer::AuditTypes(path_); }

  json::Value LastTurnEnd() const {
    std::string text = testing::ReadFile(path_ + ".auditlog");
    // Later records overwrite earlier ones, so the data of the last turn wins. Without a
    // "turn/end" record the result is a null value.
    json::Value last;
    size_t pos = 0;
    while (pos < text.size()) {
      size_t nl = text.find('\n', pos);
      auto line = json::Parse(text.substr(pos, nl - pos));
      if (line.ok() && line->value("type", "") == "turn/end") last = (*line)["data"];
      pos = nl == std::string::npos ? text.size() : nl + 1;
    }
    return last;
  }

  std::vector<provider::Message> Messages() const { return session_->Snapshot(); }

  testing::TempDir tmp_;
  std::string path_;
  std::shared_ptr<sessionaudit::Log> log_ = std::make_shared<sessionaudit::Log>();
  std::shared_ptr<sessionfile::Session> session_;
  std::shared_ptr<tool::Registry> registry_ = std::make_shared<tool::Registry>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  std::shared_ptr<ScriptedProvider> provider_;
  std::shared_ptr<Agent> agent_;
  // Passed to each Run. Tests that cancel a turn put their own context into its ctx first.
  tool::CallContext turn_;
};

TEST_F(TurnTest, FinalAnswerIsStoredReportedAndAudited) {
  // The goal marker on the last line tells two texts apart: the stored message keeps it, while the
  // Message event shows "Hi there" without it.
  auto a = Make({{Reasoning("想一想"), Text("Hi"), Text(" there\n[goal:complete]"), UsageChunk(10)}});
  ASSERT_TRUE(a->Run(turn_, "你好").ok());

  std::vector<event::Kind> kinds;
  for (const auto& e : sink_->Events()) kinds.push_back(e.Kind);
  using K = event::Kind;
  // The whole list is compared, so an extra event fails the test too. The two Text events match
  // the two text chunks, and Message comes before Usage.
  EXPECT_EQ(kinds, (std::vector<K>{K::TurnStarted, K::Reasoning, K::Text, K::Text, K::Message, K::Usage}));
  auto message = sink_->OfKind(K::Message).at(0);
  EXPECT_EQ(message.Text, "Hi there");
  EXPECT_EQ(message.Reasoning, "想一想");
  auto usage = sink_->OfKind(K::Usage).at(0);
  EXPECT_EQ(usage.UsageSource, "executor");
  ASSERT_TRUE(usage.CacheDiagnostics.has_value());
  EXPECT_FALSE(usage.CacheDiagnostics->PrefixChanged);

  auto msgs = Messages();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0].Content, "你好");
  EXPECT_EQ(msgs[1].Content, "Hi there\n[goal:complete]");
  EXPECT_EQ(msgs[1].ReasoningContent, "想一想");

  auto types = AuditTypes();
  // Takes just the last five records, since records written before the turn are not under test.
  // The log must hold at least five for the iterator to be valid.
  std::vector<std::string> tail(types.end() - 5, types.end());
  // The order differs from that of the events: here the usage record precedes the assistant
  // message.
  EXPECT_EQ(tail, (std::vector<std::string>{"turn/start", "user/message", "usage/reported",
                                            "assistant/message", "turn/end"}));
  EXPECT_EQ(LastTurnEnd()["outcome"], "complete");
  // The script is expected to print "ok" and the record count. Comparing that with types.size()
  // also shows that each record counted by the script has a type.
  EXPECT_EQ(RunCommand(std::string("python3 ") + VERIFY_CHAIN_SCRIPT + " " + path_ + ".auditlog"),
            "ok " + std::to_string(types.size()) + "\n");
}

// An input larger than one audit record can hold (a pasted 5 MB text) is refused before anything
// is written; the log stays usable, so the next turn of the session works and verifies.
TEST_F(TurnTest, AnInputTooLargeForTheRecordLeavesTheSessionUsable) {
  auto a = Make({{Text("Hi")}});
  const size_t before = AuditTypes().size();
  // The text alone is 1024 bytes over the limit, so the record is too large whatever its other
  // fields add.
  auto refused = a->Run(turn_, std::string(sessionaudit::kMaxRecordBytes + 1024, 'x'));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text().rfind("input too large: ", 0), 0u) << refused.error().Text();
  EXPECT_EQ(AuditTypes().size(), before);
  EXPECT_TRUE(Messages().empty());
  // The refused input must not use up the single scripted reply, because the second turn needs it.
  EXPECT_EQ(provider_->Requests().size(), 0u);
  ASSERT_TRUE(a->Run(turn_, "你好").ok());
  // These are the second input and its answer; the refused text has left no trace in the session.
  EXPECT_EQ(Messages().size(), 2u);
  const auto types = AuditTypes();
  EXPECT_EQ(RunCommand(std::string("python3 ") + VERIFY_CHAIN_SCRIPT + " " + path_ + ".auditlog"),
            "ok " + std::to_string(types.size()) + "\n");
}

// The prompt-cache diagnostics follow the tool list from one request to the next: a tool that
// joins mid-turn shows as a changed prefix once; the same list again does not.
TEST_F(TurnTest, CacheDiagnosticsSeeAToolThatJoinsMidTurn) {
  // The outer tool changes the registry while its own round is running. The first request
  // therefore lists "grow", and the second and third list "grow" and "extra".
  registry_->Add(Tool("grow", true, [&](const tool::CallContext&, std::string_view) -> tool::CallResult {
    registry_->Add(Tool("extra", true, [](const tool::CallContext&, std::string_view) -> tool::CallResult {
      return "x";
    }));
    return "ok";
  }));
  auto a = Make({{Call("a", "grow", "{}"), UsageChunk(10)},
                 {Text("grown"), UsageChunk(10)},
                 {Text("again"), UsageChunk(10)}});
  ASSERT_TRUE(a->Run(turn_, "go").ok());
  ASSERT_TRUE(a->Run(turn_, "once more").ok());
  auto usage = sink_->OfKind(event::Kind::Usage);
  // The first turn makes two requests, one for the call and one for the answer; the second turn
  // makes one.
  ASSERT_EQ(usage.size(), 3u);
  for (const auto& u : usage) ASSERT_TRUE(u.CacheDiagnostics.has_value());
  // The first request has no earlier one to differ from, so it doesn't count as a change.
  EXPECT_FALSE(usage[0].CacheDiagnostics->PrefixChanged);
  EXPECT_TRUE(usage[1].CacheDiagnostics->PrefixChanged);
  EXPECT_EQ(usage[1].CacheDiagnostics->PrefixChangeReasons, (std::vector<std::string>{"tools"}));
  EXPECT_NE(usage[1].CacheDiagnostics->ToolsHash, usage[0].CacheDiagnostics->ToolsHash);
  // The comparison crosses the turn boundary: the third request belongs to the second Run and is
  // measured against the last request of the first.
  EXPECT_FALSE(usage[2].CacheDiagnostics->PrefixChanged);
  EXPECT_EQ(usage[2].CacheDiagnostics->ToolsHash, usage[1].CacheDiagnostics->ToolsHash);
}

// Records the step numbers the provider's responses were streamed for.
class StepHooks : public ToolHooks {
 public:
  bool HasPostLLMCall() const override { return true; }
  // Returns the reasoning unchanged, so the hook observes the step without altering the reply.
  std::string PostLLMCall(const Context&, const std::string& reasoning, int64_t step) override {
    steps.push_back(step);
    return reasoning;
  }
  void PostToolUse(const Context&, std::string_view, std::string_view, std::string_view) override {}
  std::string PreCompact(const Context&, std::string_view) override { return {}; }
  std::pair<bool, std::string> PreToolUse(const Context&, std::string_view, std::string_view) override {
    return {false, {}};
  }
  void SubagentStop(const Context&, std::string_view) override {}
  std::vector<int64_t> steps;
};

// Three broken streams in a row are made good and the fourth ends the turn with the stream's own
// error. The replies break at different points, because the recovery text depends on what had
// arrived by then.
TEST_F(TurnTest, InterruptedStreamsAreRecoveredThreeTimesInARow) {
  struct Case {
    int drops;
    bool ok;
  };
  for (Case c : {Case{3, true}, Case{4, false}}) {
    SCOPED_TRACE(c.drops);
    // A fresh session and sink let the message and event counts below start from zero in each
    // case.
    session_ = std::make_shared<sessionfile::Session>();
    sink_ = std::make_shared<RecordingSink>();
    std::vector<Reply> replies;
    replies.push_back({Reasoning("r"), Text("partial answer"), Interrupted()});
    replies.push_back({Reasoning("r"), CallStart("c1", "read_file"), Interrupted()});
    replies.push_back({Reasoning("r"), Text("  "), Interrupted()});
    // In the failing case this fourth break ends the turn, so the "final" reply after it stays
    // unused.
    if (c.drops == 4) replies.push_back({Reasoning("r"), Interrupted()});
    replies.push_back({Reasoning("r"), Text("final")});
    auto hooks = std::make_shared<StepHooks>();
    auto a = Make(replies, Options{.Hooks = hooks});
    Status st = a->Run(turn_, "go");
    EXPECT_EQ(st.ok(), c.ok);
    if (!c.ok) EXPECT_EQ(st.error().Text(), "connection reset");
    auto retries = sink_->OfKind(event::Kind::Retrying);
    ASSERT_EQ(retries.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(retries[i].RetryAttempt, i + 1);
      EXPECT_EQ(retries[i].RetryMax, 3);
    }
    // Both cases stream four replies: three broken ones and the final one, or four broken ones.
    // The step is 1 for all four, so a recovery doesn't count as a new step.
    EXPECT_EQ(hooks->steps, std::vector<int64_t>(c.drops == 4 ? 4 : 4, 1));
    auto msgs = Messages();
    // The five common messages are the input, the partial answer and three recovery texts. The
    // successful case adds the final answer as the sixth.
    ASSERT_EQ(msgs.size(), c.ok ? 6u : 5u);
    EXPECT_EQ(msgs[1].Role, "assistant");
    EXPECT_EQ(msgs[1].Content, "partial answer");
    // The three texts follow the three breaks: after visible text, after a tool call had begun,
    // and before any visible text.
    EXPECT_EQ(msgs[2].Content, kRecoveryAfterTextText);
    EXPECT_EQ(msgs[3].Content, kRecoveryAfterToolCallText);
    EXPECT_EQ(msgs[4].Content, kRecoveryBeforeTextText);  // blank text stores no assistant message
  }
}

// Ten read-only calls meet a limit of eight running at once. The turn is cancelled when all eight
// places are taken, so calls 9 and 10 have not started, yet they must still get a result.
TEST_F(TurnTest, CancelDuringParallelRoundKeepsResultsInOrder) {
  std::mutex mu;
  std::condition_variable cv;
  int running = 0, peak = 0;
  registry_->Add(Tool("wait", true, [&](const tool::CallContext& c, std::string_view args) -> tool::CallResult {
    {
      std::lock_guard lock(mu);
      // The peak is updated under the same lock as the count, so it holds the true maximum and not
      // a torn reading.
      peak = std::max(peak, ++running);
    }
    cv.notify_all();
    // The lock is released by now, otherwise the other calls could not enter and the count would
    // stay at one. The wait ends on cancellation; the 30 seconds bound the test if that fails.
    c.ctx.WaitFor(std::chrono::seconds(30));
    std::lock_guard lock(mu);
    --running;
    return "stopped " + std::string(args);
  }));
  Reply calls;
  // The arguments are just the number of the call, which the tool echoes, so each output can be
  // matched to its call.
  for (int i = 1; i <= 10; ++i) calls.push_back(Call("c" + std::to_string(i), "wait", std::to_string(i)));
  auto a = Make({calls});
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  turn_.ctx = ctx;
  std::thread canceller([&, cancel = cancel] {
    std::unique_lock lock(mu);
    // The predicate is checked under mu, so a notification sent before this thread starts waiting
    // is not lost. After 30 seconds the cancel goes ahead anyway and the peak check below fails.
    cv.wait_for(lock, std::chrono::seconds(30), [&] { return running == 8; });
    // Unlocked before the cancel, so the tools it wakes can take mu at once.
    lock.unlock();
    cancel();
  });
  Status st = a->Run(turn_, "go");
  // Joined before the first assertion, because ASSERT returns from the test and destroying a
  // joinable thread would end the whole process.
  canceller.join();
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(peak, 8);
  auto results = sink_->OfKind(event::Kind::ToolResult);
  ASSERT_EQ(results.size(), 10u);
  for (int i = 0; i < 10; ++i) {
    // Results are reported in the order of the calls, although the eight tools may finish in any
    // order.
    EXPECT_EQ(results[i].Tool.ID, "c" + std::to_string(i + 1));
    if (i < 8) {
      EXPECT_EQ(results[i].Tool.Output, "stopped " + std::to_string(i + 1));
    } else {
      EXPECT_EQ(results[i].Tool.Output, "cancelled: context cancelled before execution");
      EXPECT_FALSE(results[i].Tool.Err.empty());
    }
  }
  EXPECT_EQ(LastTurnEnd()["outcome"], "cancelled");
  // Every stored call has its result.
  std::set<std::string> answered;
  for (const auto& m : Messages()) {
    if (m.Role == "tool") answered.insert(m.ToolCallID);
  }
  // A second pass over the messages, since a result is stored after the assistant message that
  // holds its call.
  for (const auto& m : Messages()) {
    for (const auto& c : m.ToolCalls) EXPECT_TRUE(answered.count(c.ID)) << c.ID;
  }
}

// With a limit of two, rounds a and b run their tools and a third request is granted for a final
// answer. A text there ends the turn well; another tool call pauses it with an error.
TEST_F(TurnTest, RoundBudgetGrantsOneGraceRound) {
  struct Case {
    const char* name;
    bool grace_calls_tools;
  };
  for (Case c : {Case{"tools again", true}, Case{"answers", false}}) {
    SCOPED_TRACE(c.name);
    session_ = std::make_shared<sessionfile::Session>();
    sink_ = std::make_shared<RecordingSink>();
    int ran = 0;
    // The tool is registered again for each case because ran lives for one pass of the loop, and
    // the tool from the pass before still refers to the old counter.
    registry_->Add(Tool("look", true, [&](const tool::CallContext&, std::string_view) -> tool::CallResult {
      ++ran;
      return "seen";
    }));
    std::vector<Reply> replies = {{Call("a", "look", "{}")}, {Call("b", "look", "{}")}};
    replies.push_back(c.grace_calls_tools ? Reply{Call("c", "look", "{}")} : Reply{Text("summary")});
    auto a = Make(replies, Options{.MaxSteps = 2});
    Status st = a->Run(turn_, "go");
    // Two in both cases: the call "c" made in the grace round is not executed.
    EXPECT_EQ(ran, 2);
    auto notices = sink_->OfKind(event::Kind::Notice);
    ASSERT_FALSE(notices.empty());
    EXPECT_EQ(notices.back().Text, "budget (agent.max_steps=2) exhausted: one grace round to finalize");
    if (c.grace_calls_tools) {
      ASSERT_FALSE(st.ok());
      EXPECT_EQ(st.error().Text(),
                "paused after 2 tool-call rounds (agent.max_steps) — the work so far is saved; send "
                "another message to continue, or set agent.max_steps higher or to 0 for no limit");
    } else {
      EXPECT_TRUE(st.ok());
    }
    auto msgs = Messages();
    bool nudged = false;
    // rfind with position 0 tests whether the message starts with this text. The nudge is searched
    // for in the whole history, since an answer may follow it.
    for (const auto& m : msgs) nudged |= m.Content.rfind("Do not call any more tools — your tool-call round limit (agent.max_steps)", 0) == 0;
    EXPECT_TRUE(nudged);
  }
}

TEST_F(TurnTest, SteerMessagesEnterBeforeTheNextRequest) {
  // Declared before the tool, which captures it by reference; Make() fills it in before the tool
  // can run.
  std::shared_ptr<Agent> a;
  registry_->Add(Tool("note", true, [&](const tool::CallContext&, std::string_view) -> tool::CallResult {
    // Two texts queued by one call go out one at a time: "第一条" with the second request, "second"
    // with the third.
    a->Steer("第一条");
    a->Steer("second");
    return "ok";
  }));
  // The replies run as call, answer 1, answer 2. Answer 1 doesn't end the turn because a text is
  // still queued, and answer 3 stays unused.
  a = Make({{Call("a", "note", "{}")}, {Text("answer 1")}, {Text("answer 2")}, {Text("answer 3")}});
  a->Steer("queued before");
  ASSERT_TRUE(a->Run(turn_, "go").ok());
  auto steers = sink_->OfKind(event::Kind::Steer);
  ASSERT_EQ(steers.size(), 3u);
  EXPECT_EQ(steers[0].Text, "queued before");
  EXPECT_EQ(steers[1].Text, "第一条");
  EXPECT_EQ(steers[2].Text, "second");
  auto requests = provider_->Requests();
  ASSERT_EQ(requests.size(), 3u);  // one more request for the steer still queued at the final answer
  // The steer text is the last message of its request, wrapped by MidTurnSteerMessage and not sent
  // bare.
  EXPECT_EQ(requests[0].Messages.back().Content, MidTurnSteerMessage("queued before"));
  EXPECT_EQ(requests[2].Messages.back().Content, MidTurnSteerMessage("second"));
  EXPECT_TRUE(a->TakeUnconsumedSteers().empty());
}

TEST_F(TurnTest, SteerTextsLeftAtTheEndAreKeptForTheController) {
  std::shared_ptr<Agent> a;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  turn_.ctx = ctx;
  registry_->Add(Tool("stop", false, [&, cancel = cancel](const tool::CallContext&, std::string_view) -> tool::CallResult {
    // Queued while the turn is still live and before the cancel, so no further request can carry
    // it.
    a->Steer("too late");
    cancel();
    return "stopping";
  }));
  a = Make({{Call("a", "stop", "{}")}});
  EXPECT_FALSE(a->Run(turn_, "go").ok());
  EXPECT_FALSE(a->SteerConsumed());
  EXPECT_EQ(a->TakeUnconsumedSteers(), std::vector<std::string>{"too late"});
  // Taking the texts also empties the queue, so a second call returns nothing and no text is
  // handed out twice.
  EXPECT_TRUE(a->TakeUnconsumedSteers().empty());
  EXPECT_EQ(a->SteerQueueLen(), 0u);
}

// A read-only tool that sends its arguments beyond this machine.
class OutsideTool : public FuncTool {
 public:
  using FuncTool::FuncTool;
  bool TalksOutside() const override { return true; }
};

// The call's record is on disk before a tool that changes something or talks outside runs; a
// local read-only call waits for the next flush.
TEST_F(TurnTest, CallsThatReachOutsideRunAfterTheirRecordIsOnDisk) {
  struct Case {
    const char* name;
    bool read_only;
    bool outside;
    bool on_disk;
  };
  // The record must be synced if the tool changes something or talks outside; "fetch" is read-only
  // and still needs it. The session and its log are shared by the cases, so the tool's name goes
  // into the call ID to keep the text search below from matching an earlier case.
  for (const Case& c : {Case{"local_read", true, false, false}, Case{"fetch", true, true, true},
                        Case{"write", false, false, true}}) {
    SCOPED_TRACE(c.name);
    // An optional tells a tool that did not run from one that ran and found the log not yet
    // synced.
    std::optional<bool> seen;
    FuncTool::Fn fn = [&](const tool::CallContext&, std::string_view) -> tool::CallResult {
      std::string text = testing::ReadFile(path_ + ".auditlog");
      // The record is already in the file in all three cases; what differs is whether the log
      // still has unsynced data.
      EXPECT_NE(text.find(std::string("call-") + c.name), std::string::npos) << "the call is recorded";
      seen = !log_->Unsynced();
      return "ok";
    };
    // Tool() builds a plain FuncTool, so the outside case has to be constructed directly.
    tool::ToolPtr t = c.outside ? tool::ToolPtr(std::make_shared<OutsideTool>(c.name, c.read_only, fn))
                                : Tool(c.name, c.read_only, fn);
    registry_->Add(t);
    auto a = Make({{Call(std::string("call-") + c.name, c.name, "{}"), UsageChunk(10)},
                   {Text("done"), UsageChunk(10)}});
    ASSERT_TRUE(a->Run(turn_, "go").ok());
    ASSERT_TRUE(seen.has_value());
    EXPECT_EQ(*seen, c.on_disk);
  }
}

TEST_F(TurnTest, RepeatedWriteIsBlockedOnTheThirdSuccessInATurn) {
  int writes = 0;
  registry_->Add(Tool("write_file", false, [&](const tool::CallContext&, std::string_view) -> tool::CallResult {
    ++writes;
    return "written";
  }));
  // The first three calls differ in key order and spacing but carry the same values, and they must
  // count as one repeated call. Comparing the raw argument text would miss the repeat.
  auto a = Make({{Call("a", "write_file", R"({"path":"a.txt","content":"x"})")},
                 {Call("b", "write_file", R"({ "content": "x", "path": "a.txt" })")},
                 {Call("c", "write_file", R"({"content":"x","path":"a.txt"})")},
                 {Text("done")},
                 {Call("d", "write_file", R"({"path":"a.txt","content":"x"})")},
                 {Text("done again")}});
  ASSERT_TRUE(a->Run(turn_, "go").ok());
  EXPECT_EQ(writes, 2);
  auto results = sink_->OfKind(event::Kind::ToolResult);
  // The blocked call still gets a result, although the tool ran twice. Err holds the short reason
  // and Output the longer text.
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[2].Tool.Err, "blocked by loop guard");
  EXPECT_EQ(results[2].Tool.Output.rfind("blocked: [loop guard] \"write_file\" has already succeeded 2 times", 0), 0u);
  ASSERT_TRUE(a->Run(turn_, "again").ok());  // a new turn forgets the count
  EXPECT_EQ(writes, 3);
}

// The same call fails four times in a row. The first two failures pass without a nudge; the third
// and fourth add the loop guard text to the stored tool message and raise a notice.
TEST_F(TurnTest, StormBreakerNudgesFromTheThirdIdenticalFailingRound) {
  registry_->Add(Tool("fetch", true, [](const tool::CallContext&, std::string_view) -> tool::CallResult {
    return Error::New("boom\nsecond line");
  }));
  std::vector<Reply> replies;
  // The call IDs differ, f0 to f3, so the guard must recognise the repeat by something other than
  // the ID.
  for (int i = 0; i < 4; ++i) replies.push_back({Call("f" + std::to_string(i), "fetch", "{}")});
  replies.push_back({Text("gave up")});
  auto a = Make(replies);
  ASSERT_TRUE(a->Run(turn_, "go").ok());
  std::vector<std::string> tool_contents;
  for (const auto& m : Messages()) {
    if (m.Role == "tool") tool_contents.push_back(m.Content);
  }
  ASSERT_EQ(tool_contents.size(), 4u);
  EXPECT_EQ(tool_contents[0], "error: boom\nsecond line\n");
  EXPECT_EQ(tool_contents[1].find("[loop guard]"), std::string::npos);
  EXPECT_NE(tool_contents[2].find("[loop guard] \"fetch\" has now failed 3 times in a row"), std::string::npos);
  EXPECT_NE(tool_contents[3].find("has now failed 4 times"), std::string::npos);
  std::vector<std::string> warnings;
  for (const auto& n : sink_->OfKind(event::Kind::Notice)) warnings.push_back(n.Text);
  // One notice each for the third and fourth failure.
  ASSERT_EQ(warnings.size(), 2u);
  EXPECT_EQ(warnings[0], "loop guard: fetch failed 3× the same way — nudging the model to change approach");
  auto results = sink_->OfKind(event::Kind::ToolResult);
  // Err keeps the first line of the error, while the stored message keeps both.
  EXPECT_EQ(results[2].Tool.Err, "boom");
  EXPECT_EQ(results[2].Tool.Output.find("[loop guard]"), std::string::npos);  // events show the raw output
}

TEST_F(TurnTest, EmptyAnswersAreNudgedTwiceThenFail) {
  // Three kinds of empty answer: reasoning alone, blank text, and a stream without a single chunk.
  // The first two are retried with a notice and the third fails the turn.
  auto a = Make({{Reasoning("只有思考")}, {Text(" ")}, {}});
  Status st = a->Run(turn_, "go");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "model finished without a visible final answer 3 times");
  auto notices = sink_->OfKind(event::Kind::Notice);
  ASSERT_EQ(notices.size(), 2u);
  // The length counts characters, not bytes: the four Chinese characters take 12 bytes in UTF-8.
  // The finish reason is unknown because the reply has no usage chunk, and "scripted" is the
  // provider's Name().
  EXPECT_EQ(notices[0].Text,
            "empty final answer blocked: scripted returned no visible answer text (finish=unknown, "
            "reasoning=4 chars); retrying");
  EXPECT_EQ(LastTurnEnd()["outcome"], "error");
}

TEST_F(TurnTest, ReasoningLanguagePrefixesEveryUserText) {
  // The spaces around the setting must not matter: it is still recognised and leads to the text
  // about Simplified Chinese.
  auto a = Make({{Text("好")}}, Options{.ReasoningLanguage = " 中文 "});
  ASSERT_TRUE(a->Run(turn_, "问题").ok());
  auto msgs = Messages();
  EXPECT_EQ(msgs[0].Content.rfind("<reasoning-language>\nVisible reasoning/thinking text preference: use Simplified Chinese", 0), 0u);
  // Eight bytes: two newlines and two characters of three bytes each. The user's text stays
  // unchanged at the end, after a blank line.
  EXPECT_EQ(msgs[0].Content.substr(msgs[0].Content.size() - 8), "\n\n问题");
}

}  // namespace
}  // namespace vusk::agent
