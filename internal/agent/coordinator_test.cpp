// The planner/executor coordinator: the planner's plain request through the real client against
// a loopback server, the no-op answer, the hand-off the executor gets, a planner with tools whose
// turn events stay hidden, the gate, and the texts of the hand-off.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/agent/agent.h"
#include "internal/agent/agent_test_support.h"
#include "internal/agent/coordinator.h"
#include "internal/base/json.h"
#include "internal/provider/openai/client.h"
#include "internal/sessionfile/handoff.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace vusk::agent {
namespace {

namespace fake = vusk::testing::fake;
using namespace testpeer;
using vusk::testing::HttpTestServer;

// The name given here is the label the phase events show, as in "planner · planning". The base URL
// already ends in /v1, so a test has to register its reply under /v1/chat/completions.
std::shared_ptr<provider::Provider> Client(const HttpTestServer& server, std::string name) {
  provider::Config config{.Name = std::move(name), .BaseURL = server.Url() + "/v1", .Model = "m", .APIKey = "sk-test"};
  openai::ClientOptions options;
  options.IdleTimeout = std::chrono::seconds(10);
  auto p = openai::NewWithOptions(config, options);
  EXPECT_TRUE(p.ok());
  return *p;
}

// Builds the events of one complete streamed reply: a content delta for each piece, an empty delta
// with finish reason "stop", the usage (100 + 20 = 120 tokens) and the done marker. The split
// matters, because each piece reaches the sink as a Text event of its own.
std::vector<std::string> Answer(std::vector<std::string> pieces) {
  std::vector<std::string> events;
  for (auto& p : pieces) events.push_back(fake::ChatContent(p));
  events.push_back(fake::ChatDelta("{}", "stop"));
  events.push_back(fake::ChatUsage(R"({"prompt_tokens":100,"completion_tokens":20,"total_tokens":120})"));
  events.emplace_back(fake::kDone);
  return events;
}

provider::Message System(std::string text) {
  provider::Message m;
  m.Role = provider::kRoleSystem;
  m.Content = std::move(text);
  return m;
}

// The coordinator and the executor of a test share sink_, so event counts cover both. The executor
// session is bound to log_ at path_, which is where the tests read the audit types back from.
class CoordinatorTest : public ::testing::Test {
 protected:
  // The session is bound before a test builds an executor on it, and read_file is the one tool
  // registered, which is why the hand-off test expects "1 tools".
  void SetUp() override {
    path_ = (tmp_.path() / "s.jsonl").string();
    exec_session_ = std::make_shared<sessionfile::Session>();
    ASSERT_TRUE(exec_session_->BindAudit(log_, path_).ok());
    exec_tools_->Add(Tool("read_file", true, [](const tool::CallContext&, std::string_view) {
      return tool::CallResult("第三条：违约金为合同总价的百分之三十。");
    }));
  }

  // Takes sink_ as it stands at the call, so a test that wants a fresh sink must replace the
  // member before calling this.
  std::shared_ptr<Agent> Executor(std::shared_ptr<provider::Provider> p) {
    return Agent::New(std::move(p), exec_tools_, exec_session_, Options{}, sink_);
  }

  // The cast to int lets the tests compare with plain literals without mixing signed and unsigned.
  int Count(event::Kind k) const { return static_cast<int>(sink_->OfKind(k).size()); }

  // Declared first and so destroyed last, after the fixture has let go of the log and the session
  // that use a path inside the directory.
  testing::TempDir tmp_;
  std::string path_;
  std::shared_ptr<sessionaudit::Log> log_ = std::make_shared<sessionaudit::Log>();
  std::shared_ptr<sessionfile::Session> exec_session_;
  std::shared_ptr<tool::Registry> exec_tools_ = std::make_shared<tool::Registry>();
  std::shared_ptr<RecordingSink> sink_ = std::make_shared<RecordingSink>();
  HttpTestServer planner_server_;
  HttpTestServer exec_server_;
};

// The two pieces join into a plan that contains a no-change phrase and names no action, so the
// turn ends with the plan. The input and the plan are still stored in the executor's session,
// which keeps the exchange in its conversation although its model was never asked.
TEST_F(CoordinatorTest, NoOpPlanAnswersWithoutTheExecutor) {
  planner_server_.On("POST", "/v1/chat/completions",
                     fake::SseReply(Answer({"No changes needed: ", "clause 3 already caps the penalty."})));
  auto planner_session = std::make_shared<sessionfile::Session>(std::vector<provider::Message>{System("You plan.")});
  auto c = Coordinator::New(Client(planner_server_, "planner"), planner_session, std::nullopt, nullptr, Options{},
                            Executor(Client(exec_server_, "exec")), 0.2, sink_, nullptr);
  // Binding comes before Run because the attach entry must precede the turn's entries in the log,
  // which is checked at the end.
  ASSERT_TRUE(c->BindAudit(log_).ok());
  ASSERT_TRUE(c->Run({}, "检查第三条").ok());

  EXPECT_EQ(exec_server_.RequestCount(), 0u);
  const std::string plan = "No changes needed: clause 3 already caps the penalty.";
  auto messages = exec_session_->Snapshot();
  ASSERT_EQ(messages.size(), 2u);
  EXPECT_EQ(messages[0].Role, provider::kRoleUser);
  EXPECT_EQ(messages[0].Content, "检查第三条");
  EXPECT_EQ(messages[1].Role, provider::kRoleAssistant);
  EXPECT_EQ(messages[1].Content, plan);

  std::vector<std::string> texts;
  for (const auto& e : sink_->OfKind(event::Kind::Text)) texts.push_back(e.Text);
  // The first two texts are the streamed pieces; the third is the whole plan, sent once more as
  // the answer of the turn.
  EXPECT_EQ(texts, (std::vector<std::string>{"No changes needed: ", "clause 3 already caps the penalty.", plan}));
  std::vector<std::string> phases;
  for (const auto& e : sink_->OfKind(event::Kind::Phase)) phases.push_back(e.Text);
  // The executing phase is announced on this path too, even though the executor's server gets no
  // request.
  EXPECT_EQ(phases, (std::vector<std::string>{"planner · planning", "exec · executing"}));
  auto usage = sink_->OfKind(event::Kind::Usage);
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].UsageSource, "planner");
  // An executor run would add a second TurnStarted, as the hand-off test shows.
  EXPECT_EQ(Count(event::Kind::TurnStarted), 1);

  // The planner request carried its own conversation: system prompt and the input.
  json::Value body = json::Value::parse(planner_server_.Requests().at(0).body);
  ASSERT_EQ(body["messages"].size(), 2u);
  EXPECT_EQ(body["messages"][0]["content"], "You plan.");
  EXPECT_EQ(body["messages"][1]["content"], "检查第三条");
  // System prompt, input and the planner's reply: the plan stays in the planner's conversation for
  // its next turn.
  EXPECT_EQ(planner_session->Snapshot().size(), 3u);

  auto types = AuditTypes(path_);
  // Gives the index of the first entry of a type, or types.size() when there is none. The checks
  // below form a rising chain, and the last one keeps coordinator/turn-end below the size, so
  // together they also prove that each named type is present.
  auto at = [&](std::string_view t) { return std::find(types.begin(), types.end(), t) - types.begin(); };
  EXPECT_LT(at("planner/session-attached"), at("coordinator/turn-start"));
  EXPECT_LT(at("coordinator/turn-start"), at("planner/turn-start"));
  EXPECT_LT(at("planner/turn-start"), at("usage/reported"));
  EXPECT_LT(at("usage/reported"), at("planner/turn-end"));
  EXPECT_LT(at("planner/turn-end"), at("coordinator/turn-end"));
  EXPECT_LT(at("coordinator/turn-end"), static_cast<long>(types.size()));
}

// The plan holds no no-change phrase, so it goes on to the executor. The scripted executor first
// calls read_file and then answers, which makes two requests.
TEST_F(CoordinatorTest, RealPlanReachesTheExecutorAsAHandoff) {
  const std::string plan = "1. 读取第三条\n2. 修改违约金比例并运行测试\n";
  planner_server_.On("POST", "/v1/chat/completions", fake::SseReply(Answer({plan})));
  auto executor = std::make_shared<ScriptedProvider>(std::vector<Reply>{
      {Call("r", "read_file", R"({"path":"contract.md"})")}, {Text("已修改第三条。")}});
  auto c = Coordinator::New(Client(planner_server_, "planner"), nullptr, std::nullopt, nullptr, Options{},
                            Executor(executor), 0, sink_, nullptr);
  ASSERT_TRUE(c->Run({}, "把违约金改为百分之二十").ok());

  auto requests = executor->Requests();
  ASSERT_EQ(requests.size(), 2u);
  // In the first request the hand-off is still the last message; by the second, the tool call and
  // its result have followed it.
  const std::string handoff = requests[0].Messages.back().Content;
  EXPECT_EQ(handoff.rfind("# VUSK executor handoff\n\n", 0), 0u) << handoff;
  // The task must be recoverable from the envelope, so that a preview shows the user's own words
  // and not the hand-off text.
  EXPECT_EQ(sessionfile::HandoffTask(handoff), "把违约金改为百分之二十");
  EXPECT_EQ(sessionfile::UserPreviewText(handoff), "把违约金改为百分之二十");
  auto parsed = sessionfile::ParseExecutorHandoff(handoff);
  ASSERT_TRUE(parsed);
  // The plan was sent with a final newline and comes back without it.
  EXPECT_EQ(parsed->plan, "1. 读取第三条\n2. 修改违约金比例并运行测试");
  EXPECT_NE(handoff.find("\n\nExecutor tool context:\n- The executor request includes the full tool schema (1 tools). "
                         "Tool names include: read_file.\n\nExecutor instructions:\n"),
            std::string::npos)
      << handoff;
  // 50 is the byte length of the expected ending: two newlines and 48 ASCII characters. Changing
  // the sentence means changing the number.
  EXPECT_EQ(handoff.substr(handoff.size() - 50), "\n\nCarry out the task, adapting the plan as needed.");
  EXPECT_EQ(Count(event::Kind::TurnStarted), 2) << "the coordinator's and the executor's";
}

// With a tool registry the planner runs as an agent, here for two requests: a grep call, then a
// plan containing 无需修改. Its tool and usage events pass through to the sink, while its turn events
// are held back.
TEST_F(CoordinatorTest, PlannerWithToolsKeepsItsTurnEventsToItself) {
  auto planner_tools = std::make_shared<tool::Registry>();
  planner_tools->Add(Tool("grep", true, [](const tool::CallContext&, std::string_view) { return tool::CallResult("a.md:3:x"); }));
  auto planner = std::make_shared<ScriptedProvider>(std::vector<Reply>{
      {Call("g", "grep", R"({"pattern":"违约金"})"), UsageChunk(50)}, {Text("无需修改，第三条已经正确。"), UsageChunk(60)}});
  auto planner_session = std::make_shared<sessionfile::Session>(std::vector<provider::Message>{System("You plan.")});
  auto c = Coordinator::New(planner, planner_session, std::nullopt, planner_tools, Options{.MaxSteps = 4},
                            Executor(Client(exec_server_, "exec")), 0, sink_, nullptr);
  ASSERT_TRUE(c->Run({}, "检查第三条").ok());

  EXPECT_EQ(exec_server_.RequestCount(), 0u);
  EXPECT_EQ(Count(event::Kind::TurnStarted), 1);
  // The planner's own TurnDone is filtered out and the coordinator sends none, so the count is
  // zero, not one.
  EXPECT_EQ(Count(event::Kind::TurnDone), 0);
  EXPECT_EQ(Count(event::Kind::ToolDispatch), 1);
  EXPECT_EQ(Count(event::Kind::ToolResult), 1);
  auto usage = sink_->OfKind(event::Kind::Usage);
  // One usage event for each of the planner's two requests.
  ASSERT_EQ(usage.size(), 2u);
  for (const auto& u : usage) EXPECT_EQ(u.UsageSource, "planner");
  EXPECT_EQ(exec_session_->Snapshot().back().Content, "无需修改，第三条已经正确。");

  // A reset keeps only the planner's system prompt.
  c->ResetPlannerSession();
  // The session is asked from the coordinator again, because the reset starts a fresh
  // conversation.
  auto fresh = c->PlannerSession()->Snapshot();
  ASSERT_EQ(fresh.size(), 1u);
  EXPECT_EQ(fresh[0].Content, "You plan.");
}

// In the first turn the gate says no, and the executor gets the bare input without a hand-off. In
// the second the gate reports an error but still answers "plan", so a warning is sent and planning
// goes ahead.
TEST_F(CoordinatorTest, GateDecidesAndItsFailureFallsBackToPlanning) {
  // One reply is enough for both turns: the second plan, "nothing to do", is a no-op and leaves
  // the executor unasked.
  auto executor = std::make_shared<ScriptedProvider>(std::vector<Reply>{{Text("你好！")}});
  auto planner = std::make_shared<ScriptedProvider>(std::vector<Reply>{});
  auto c = Coordinator::New(planner, nullptr, std::nullopt, nullptr, Options{}, Executor(executor), 0, sink_,
                            [](const Context&, const std::string&) { return PlannerGateAnswer{.plan = false}; });
  ASSERT_TRUE(c->Run({}, "你好").ok());
  EXPECT_TRUE(planner->Requests().empty());
  ASSERT_EQ(executor->Requests().size(), 1u);
  EXPECT_EQ(executor->Requests()[0].Messages.back().Content, "你好");

  // Replaced before the second executor and coordinator are built, so that the notices counted
  // below come from the second turn alone.
  sink_ = std::make_shared<RecordingSink>();
  auto planner2 = std::make_shared<ScriptedProvider>(std::vector<Reply>{{Text("nothing to do")}});
  auto c2 = Coordinator::New(planner2, nullptr, std::nullopt, nullptr, Options{}, Executor(executor), 0, sink_,
                             [](const Context&, const std::string&) {
                               return PlannerGateAnswer{true, std::nullopt, Error::New("classifier failed; fallback to planning: timeout")};
                             });
  ASSERT_TRUE(c2->Run({}, "检查").ok());
  EXPECT_EQ(planner2->Requests().size(), 1u);
  auto notices = sink_->OfKind(event::Kind::Notice);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Level, event::Level::Warn);
  EXPECT_EQ(notices[0].Text, "planner classifier failed; using the planning fallback: classifier failed; fallback to planning: timeout");
  auto types = AuditTypes(path_);
  // The log is not replaced with the sink, so the entries of both turns are counted. BindAudit is
  // not called on either coordinator here; the entries arrive through the log bound to the
  // executor's session.
  EXPECT_EQ(std::count(types.begin(), types.end(), "planner/gate-end"), 2);
}

// The stream breaks after some text has arrived. The partial "1. 先读" is not taken as a plan: Run
// returns the error with the prefix "planner: " and the executor is not asked.
TEST_F(CoordinatorTest, PlannerFailureStopsBeforeTheExecutor) {
  auto planner = std::make_shared<ScriptedProvider>(std::vector<Reply>{
      {Text("1. 先读"), provider::Chunk{.Type = provider::ChunkError, .Err = Error::New("gateway 502")}}});
  auto executor = std::make_shared<ScriptedProvider>(std::vector<Reply>{});
  auto c = Coordinator::New(planner, nullptr, std::nullopt, nullptr, Options{}, Executor(executor), 0, sink_, nullptr);
  Status st = c->Run({}, "改第三条");
  ASSERT_FALSE(st.ok());
  EXPECT_EQ(st.error().Text(), "planner: gateway 502");
  EXPECT_TRUE(executor->Requests().empty());
}

TEST(CoordinatorTexts, NoOpPlansTable) {
  struct Case {
    const char* plan;
    bool noop;
  };
  // Case, outer blanks and a closing full stop do not matter. An action turns the answer to false
  // whether it follows the phrase ("but add tests") or comes before it ("run the tests; ..."), and
  // so does a negation in front of the phrase. An empty plan is not a no-op.
  const Case cases[] = {
      {"no changes needed", true},
      {"  No Changes Needed.  ", true},
      {"[NO_CHANGES]", true},
      {"无需修改，条款已经正确。", true},
      {"", false},
      {"No changes needed, but add tests", false},
      {"no changes needed; 补充测试", false},
      {"It is not no changes needed", false},
      {"这不是无需修改的情况", false},
      {"1. Update clause 3", false},
      {"Nothing to do here.", true},
      {"run the tests; nothing to do otherwise", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsNoOpPlan(c.plan), c.noop) << c.plan;
}

TEST(CoordinatorTexts, BoundedNamesAndToolContext) {
  EXPECT_EQ(BoundedToolNames({}, 3), "(none)");
  // A limit of 0 still shows one name, and the rest are counted.
  EXPECT_EQ(BoundedToolNames({"a", "b"}, 0), "a, ... +1 more");
  EXPECT_EQ(BoundedToolNames({"a", "b"}, 2), "a, b");

  auto registry = std::make_shared<tool::Registry>();
  // Twenty MCP names, then ten plain ones from tool_20 to tool_29. Zero padding makes name order
  // and insertion order agree, so the expected lists hold for either.
  for (int i = 0; i < 30; ++i) {
    std::string name = i < 20 ? fmt::format("mcp__srv__t{:02}", i) : fmt::format("tool_{:02}", i);
    registry->Add(Tool(name, true, [](const tool::CallContext&, std::string_view) { return tool::CallResult("x"); }));
  }
  auto a = Agent::New(std::make_shared<ScriptedProvider>(std::vector<Reply>{}), registry, std::make_shared<sessionfile::Session>(),
                      Options{}, nullptr);
  std::string ctx = ExecutorToolHandoffContext(a.get());
  EXPECT_NE(ctx.find("- The executor request includes the full tool schema (30 tools). Tool names include: "
                     "mcp__srv__t00, "),
            std::string::npos);
  // The limit of 24 takes the 20 MCP names and tool_20 to tool_23, leaving 30 - 24 = 6.
  EXPECT_NE(ctx.find("mcp__srv__t19, tool_20, tool_21, tool_22, tool_23, ... +6 more.\n"), std::string::npos) << ctx;
  EXPECT_NE(ctx.find("\n- MCP tools are already registered for the executor in this request (20 MCP tools). MCP tool "
                     "names include: mcp__srv__t00, "),
            std::string::npos);
  // The MCP line has its own limit of 16, so t00 to t15 are named and 20 - 16 = 4 remain.
  EXPECT_NE(ctx.find("mcp__srv__t15, ... +4 more."), std::string::npos) << ctx;
  EXPECT_EQ(ExecutorToolHandoffContext(nullptr), "");

  // Without a tool block the plan runs straight into the instructions.
  std::string h = FormatHandoff("审查", "plan", {"  "});
  // A context of blanks counts as absent, so no tool heading is written. The parser must then end
  // the plan at the instructions heading.
  EXPECT_NE(h.find("Planner output:\nplan\n\nExecutor instructions:\n- Treat the planner output"), std::string::npos);
  auto parsed = sessionfile::ParseExecutorHandoff(h);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->task, "审查");
  EXPECT_EQ(parsed->plan, "plan");
}

}  // namespace
}  // namespace vusk::agent
