// The turn orchestrator against a real agent and the OpenAI-compatible client talking to a
// scripted model on 127.0.0.1: turn identifiers on the wire, goal continuation, the plan hand-off,
// prompt hooks and the end-of-turn save.
#include "internal/control/orchestrator.h"

#include <gtest/gtest.h>
#include <re2/re2.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>

#include "internal/base/json.h"
#include "internal/control/compose.h"
#include "internal/control/control_test_util.h"
#include "internal/control/goals.h"
#include "internal/control/turn_defaults.h"
#include "internal/provider/openai/client.h"
#include "internal/tool/builtin/complete_step.h"
#include "internal/tool/builtin/todo_write.h"
#include "tests/support/fake_provider.h"

namespace vusk::control {
namespace {

using namespace testpeer;
namespace fs = std::filesystem;
namespace fake = testing::fake;

// Sends the text as one content chunk, then an empty delta with the finish reason "stop", then the
// closing marker, so the agent gets a plain answer with no tool call.
testing::Reply Answer(std::string_view text) {
  return fake::SseReply({fake::ChatContent(text), fake::ChatDelta(R"({"content":""})", "stop"), std::string(fake::kDone)});
}

// The arguments travel as a string that holds JSON, hence args.dump() inside the outer object, as
// the chat completions format has it. The finish reason "tool_calls" makes the agent run the tool
// and send a further request, so a scripted call needs another reply after it.
testing::Reply ToolCall(std::string_view id, std::string_view name, const json::Value& args) {
  json::Value call = {{"index", 0},
                      {"id", id},
                      {"type", "function"},
                      {"function", {{"name", name}, {"arguments", args.dump()}}}};
  json::Value delta = {{"tool_calls", json::Value::array({call})}};
  return fake::SseReply({fake::ChatDelta(delta.dump(), "tool_calls"), std::string(fake::kDone)});
}

json::Value SignOff(std::string_view step) {
  return {{"step", step}, {"result", "done"}, {"evidence", json::Value::array({{{"kind", "manual"}, {"summary", "checked"}}})}};
}

// A scripted model behind the real client, and a controller whose agent talks to it.
struct ModelHarness {
  // Declared before h, so it is destroyed after it: the controller and its agent go down while the
  // server they talk to is still up.
  testing::HttpTestServer server;
  Harness h{{}};

  // Leaves the controller unstarted, because tests still add tools to the registry or set the
  // image resolver; they call h.Start() themselves once that is done.
  explicit ModelHarness(std::vector<testing::Reply> replies) {
    server.OnSequence("POST", "/v1/chat/completions", std::move(replies));
    provider::Config config{.Name = "ds", .BaseURL = server.Url() + "/v1", .Model = "m", .APIKey = "sk-test"};
    openai::ClientOptions options;
    options.IdleTimeout = std::chrono::seconds(10);
    // Returns at once with the context's done state, so a retried request costs the test no real
    // waiting; the zero jitter below takes chance out of the delays.
    options.Retry.Sleep = [](const Context& ctx, std::chrono::milliseconds) { return ctx.Done(); };
    options.Retry.Jitter = [] { return 0; };
    auto client = openai::NewWithOptions(config, options);
    EXPECT_TRUE(client.ok()) << client.error().Text();
    h.model = *client;
  }

  // One entry per HTTP request, in the order received, and not per turn: a turn with one tool call
  // makes two requests and so shows its identifier twice.
  std::vector<std::string> TurnIDs() const {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) out.push_back(r.Header("X-VUSK-Turn-Id"));
    return out;
  }
  // The text of the last user message of each request.
  std::vector<std::string> LastUserTexts() const {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) {
      auto body = json::Value::parse(r.body, nullptr, false);
      std::string text;
      for (const auto& m : body["messages"]) {
        // Later user messages overwrite earlier ones, which leaves the last. Content that is not a
        // plain string is passed over, so the text found before it stands.
        if (m.value("role", "") == "user" && m["content"].is_string()) text = m["content"].get<std::string>();
      }
      out.push_back(text);
    }
    return out;
  }
  // The count covers the TurnDone events since the start, so a second submitted turn is awaited
  // with 2. A failed assertion in here returns from this helper alone; the test body runs on.
  void WaitDone(size_t n = 1) { ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, n)); }
};

std::shared_ptr<hook::Runner> PromptHook(const std::string& script, const std::string& cwd) {
  std::vector<hook::ResolvedHook> hooks;
  hooks.push_back(hook::ResolvedHook{.config = {.command = script}, .event = std::string(hook::kUserPromptSubmit),
                                     .scope = "global"});
  return std::make_shared<hook::Runner>(std::move(hooks), cwd);
}

// An identifier is "t-" and 16 random bytes in hex. A source that reports failure and a missing
// source both give an empty string, not an identifier built from bytes that were not filled.
TEST(TurnBillingID, FormatAndFailedSource) {
  const std::string id = NewTurnBillingID(SystemRandom);
  EXPECT_TRUE(RE2::FullMatch(id, "t-[0-9a-f]{32}")) << id;
  EXPECT_NE(id, NewTurnBillingID(SystemRandom));
  EXPECT_EQ(NewTurnBillingID([](unsigned char*, size_t) { return false; }), "");
  EXPECT_EQ(NewTurnBillingID(nullptr), "");
  const std::string fixed = NewTurnBillingID([](unsigned char* out, size_t n) {
    // Byte i becomes i * 17, so byte 1 is 0x11 and byte 15 is 255, or 0xff, the largest value that
    // fits. The expected text then shows the byte order and the leading zeros of byte 0.
    for (size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(i * 17);
    return true;
  });
  EXPECT_EQ(fixed, "t-00112233445566778899aabbccddeeff");
}

// Two goal turns of two requests each: requests 0 and 1 are the first turn's tool call and answer,
// 2 and 3 the second's. The markers drive the loop: [goal:continue] starts another turn and
// [goal:complete] ends the run.
TEST(TurnOrchestrator, GoalTurnsCarryTheirOwnIdentifiersAndNoRepeatedImages) {
  ModelHarness m({ToolCall("c1", "look", json::Value::object()), Answer("看过了\n[goal:continue]"),
                  ToolCall("c2", "look", json::Value::object()), Answer("结论如下\n[goal:complete]")});
  m.h.registry->Add(agent::testpeer::Tool("look", true, [](const tool::CallContext&, std::string_view) {
    return tool::CallResult("seen");
  }));
  // A real PNG header is enough for the attachment store to take it.
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\1\0\0\0\1\x08\x06\0\0\0\x1f\x15\xc4\x89", 33);
  std::ofstream(fs::path(m.h.workspace) / "scan.png", std::ios::binary) << png;
  m.h.resolve_image = [](const provider::ImageAttachmentRef&) -> Result<std::string> {
    return std::string("data:image/png;base64,iVBORw0KGgo=");
  };
  m.h.Start();
  m.h.c->Submit("/goal 审阅 @scan.png 并给出结论");
  // One TurnDone closes the whole goal run, continuation turns included, so all four requests have
  // been recorded when this returns.
  m.WaitDone();
  EXPECT_FALSE(m.h.sink->OfKind(event::Kind::TurnDone)[0].Err.has_value());
  EXPECT_TRUE(m.h.sink->HasNotice("goal complete"));

  const auto ids = m.TurnIDs();
  ASSERT_EQ(ids.size(), 4u);
  for (const auto& id : ids) EXPECT_TRUE(RE2::FullMatch(id, "t-[0-9a-f]{32}")) << id;
  EXPECT_EQ(ids[0], ids[1]) << "one turn, one identifier";
  EXPECT_EQ(ids[2], ids[3]);
  EXPECT_NE(ids[0], ids[2]) << "a continuation turn gets its own";

  const auto texts = m.LastUserTexts();
  EXPECT_NE(texts[0].find("<active-goal>"), std::string::npos) << "the goal block is the host's, not neutralised";
  EXPECT_NE(texts[0].find(kGoalStartPrompt), std::string::npos);
  EXPECT_NE(texts[2].find(kGoalContinuePrompt), std::string::npos);
  EXPECT_EQ(kGoalContinuePrompt.size(), 300u);

  std::vector<size_t> images;
  for (const auto& msg : m.h.c->History()) {
    // An image may sit in either field, so both are added up. The expected {1, 0} also fixes the
    // number of user messages at two; tool results do not count as such.
    if (msg.Role == "user") images.push_back(msg.ImageAttachments.size() + msg.Images.size());
  }
  EXPECT_EQ(images, (std::vector<size_t>{1, 0})) << "only the goal's first turn carries the image";
}

TEST(TurnOrchestrator, UnmarkedGoalStopsAtTheTurnLimit) {
  // The one scripted answer has no goal marker and serves for all turns of the run, so the loop
  // goes on, with one request a turn, until kMaxGoalAutoTurns stops it.
  ModelHarness m({Answer("还在处理")});
  m.h.Start();
  m.h.c->Submit("/goal 整理全部卷宗");
  m.WaitDone();
  EXPECT_TRUE(m.h.sink->HasNotice("goal continuation limit reached"));
  const auto ids = m.TurnIDs();
  EXPECT_EQ(ids.size(), static_cast<size_t>(kMaxGoalAutoTurns));
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), ids.size()) << "every turn has its own id";
  EXPECT_EQ(m.h.c->GoalStatus(), "blocked");
}

TEST(TurnOrchestrator, CancellingAGoalRunStopsTheGoal) {
  ModelHarness m({ToolCall("c1", "hold", json::Value::object()), Answer("不该到这里\n[goal:continue]")});
  m.h.registry->Add(agent::testpeer::Tool("hold", true, [](const tool::CallContext& call, std::string_view) {
    // Blocks until the turn's context is cancelled, which holds the turn open for Cancel() to hit.
    call.ctx.Wait();
    return tool::CallResult("held");
  }));
  m.h.Start();
  m.h.c->Submit("/goal 整理证据目录");
  // Without this wait Cancel() could come before the turn has reached the model, and the request
  // count of one below would depend on timing.
  ASSERT_TRUE(m.h.sink->WaitCount(event::Kind::ToolDispatch, 1));
  m.h.c->Cancel();
  m.WaitDone();
  EXPECT_TRUE(m.h.sink->OfKind(event::Kind::TurnDone)[0].Err.has_value());
  EXPECT_EQ(m.h.c->GoalStatus(), "stopped");
  EXPECT_EQ(m.server.RequestCount(), 1u) << "no continuation turn after a cancel";
}

// An empty identifier leaves the header out altogether instead of sending it blank, and the turn
// itself still succeeds.
TEST(TurnOrchestrator, FailedRandomSourceSendsNoHeader) {
  ModelHarness m({Answer("好的")});
  m.h.Start([](Options& o) { o.TurnRandom = [](unsigned char*, size_t) { return false; }; });
  m.h.c->Submit("你好");
  m.WaitDone();
  ASSERT_EQ(m.server.RequestCount(), 1u);
  EXPECT_FALSE(m.server.Requests()[0].HasHeader("X-VUSK-Turn-Id"));
  EXPECT_FALSE(m.h.sink->OfKind(event::Kind::TurnDone)[0].Err.has_value());
}

TEST(TurnOrchestrator, InterceptReplacesTheContinuationPromptForOneTurn) {
  // Two idle blocked turns make the goal machine ask for tool use once; the next turn goes back to the
  // standard prompt.
  ModelHarness m({Answer("先想想\n[goal:blocked:缺少甲方材料]"), Answer("还在想\n[goal:blocked:缺少乙方材料]"),
                  Answer("动手\n[goal:continue]"),
                  Answer("完成\n[goal:complete]")});
  m.h.Start();
  m.h.c->Submit("/goal 写一份备忘录");
  m.WaitDone();
  // No turn calls a tool, so there is one request a turn and the index is the turn number from
  // zero: texts[1] follows one blocked answer, texts[2] follows two.
  const auto texts = m.LastUserTexts();
  ASSERT_EQ(texts.size(), 4u);
  EXPECT_NE(texts[1].find(kGoalContinuePrompt), std::string::npos);
  EXPECT_NE(texts[2].find("No tool calls in recent turns."), std::string::npos) << texts[2];
  EXPECT_EQ(texts[2].find(kGoalContinuePrompt), std::string::npos);
  EXPECT_NE(texts[3].find(kGoalContinuePrompt), std::string::npos);
  int intercepts = 0;
  for (const auto& n : m.h.sink->Notices()) intercepts += n == kGoalInterceptNotice;
  EXPECT_EQ(intercepts, 1);
  EXPECT_TRUE(m.h.sink->HasNotice("goal complete"));
}

TEST(TurnOrchestrator, HookCounterAndABlockedPromptMidGoal) {
  struct Case {
    const char* name;
    bool hooks;
    size_t requests;
    int64_t turn;
  } cases[] = {
      // Without hooks nothing counts.
      {"no hooks", false, 2, 0},
      // The second prompt is blocked: the loop goes on from the first turn's answer, and the
      // blocked turn is counted.
      {"second prompt blocked", true, 2, 3},
  };
  for (const Case& c : cases) {
    ModelHarness m({Answer("第一步\n[goal:continue]"), Answer("完成\n[goal:complete]"), Answer("完成\n[goal:complete]")});
    const std::string counter = (m.h.dir / "count").string();
    m.h.Start([&](Options& o) {
      if (!c.hooks) return;
      // The counter file does not exist at first, so cat fails and n starts from 0. Run 1 writes 1
      // and passes, run 2 writes 2 and exits with 2, run 3 writes 3 and passes: two requests reach
      // the model, yet three turns are counted.
      o.Hooks = PromptHook("n=$(cat " + counter + " 2>/dev/null || echo 0); n=$((n+1)); echo $n > " + counter +
                               "; if [ $n -eq 2 ]; then exit 2; fi",
                           m.h.workspace);
    });
    m.h.c->Submit("/goal 起草答辩状");
    m.WaitDone();
    EXPECT_EQ(m.server.RequestCount(), c.requests) << c.name;
    EXPECT_EQ(m.h.c->Turn(), c.turn) << c.name;
    EXPECT_TRUE(m.h.sink->HasNotice("goal complete")) << c.name;
    EXPECT_FALSE(m.h.sink->OfKind(event::Kind::TurnDone)[0].Err.has_value()) << c.name;
  }
}

TEST(TurnOrchestrator, BlockedFirstTurnTakesNoSnapshot) {
  ModelHarness m({Answer("不会被问到")});
  m.h.Start([&](Options& o) { o.Hooks = PromptHook("exit 2", m.h.workspace); });
  m.h.c->Submit("起草");
  m.WaitDone();
  EXPECT_EQ(m.server.RequestCount(), 0u);
  EXPECT_FALSE(fs::exists(m.h.session_path)) << "a turn that adds nothing saves nothing";
  m.h.c->Close();
}

// The one combination that reads the file is a local turn with no workspace root. Setting a root
// confines local turns too, and a remote turn without a root gets nothing from the disk.
TEST(TurnOrchestrator, RemoteTurnsReadNothingOutsideTheWorkspace) {
  struct Case {
    const char* name;
    bool remote;
    bool with_root;
    bool reads;
  } cases[] = {
      {"local without a root", false, false, true},
      {"remote without a root", true, false, false},
      {"local with a root", false, true, false},
      {"remote with a root", true, true, false},
  };
  for (const Case& c : cases) {
    ModelHarness m({Answer("看过了")});
    const fs::path outside = m.h.dir / "outside.txt";
    std::ofstream(outside) << "对方律师的内部备忘";
    m.h.Start([&](Options& o) {
      if (!c.with_root) o.WorkspaceRoot = "";
    });
    const std::string line = "请总结 @" + outside.string();
    if (c.remote) {
      m.h.c->SubmitHTTP(line);
    } else {
      m.h.c->Submit(line);
    }
    m.WaitDone();
    ASSERT_EQ(m.server.RequestCount(), 1u) << c.name;
    const std::string sent = m.LastUserTexts()[0];
    EXPECT_EQ(sent.find("对方律师的内部备忘") != std::string::npos, c.reads) << c.name << ": " << sent;
    EXPECT_EQ(sent.starts_with("Referenced context:\n\n"), c.reads) << c.name;
  }
}

// ParsePlanTodos takes two steps from this, since the first line is no list item. The sign-offs in
// the next test repeat the step texts word for word.
const char kPlan[] = "计划：\n1. 读取合同\n2. 起草答辩状";

TEST(TurnOrchestrator, ApprovedPlanRunsInTheSameTurn) {
  struct Case {
    const char* name;
    bool executor_writes_todos;
    std::vector<std::string> statuses;
  } cases[] = {
      // The executor signs both steps off and never calls todo_write: the seeded list ends done.
      {"signed off", false, {"completed", "completed"}},
      // The executor set its own list: it is left as the executor set it.
      {"own list", true, {"in_progress"}},
  };
  for (const Case& c : cases) {
    std::vector<testing::Reply> replies = {Answer(kPlan)};
    if (c.executor_writes_todos) {
      replies.push_back(ToolCall("w1", "todo_write", {{"todos", json::Value::array({{{"content", "另起炉灶"}, {"status", "in_progress"}}})}}));
    } else {
      replies.push_back(ToolCall("s1", "complete_step", SignOff("读取合同")));
      replies.push_back(ToolCall("s2", "complete_step", SignOff("起草答辩状")));
    }
    replies.push_back(Answer("已按计划完成"));
    ModelHarness m(std::move(replies));
    m.h.registry->Add(builtin::NewTodoWrite());
    m.h.registry->Add(builtin::NewCompleteStep());
    m.h.Start();
    m.h.c->EnableInteractiveApproval();
    m.h.c->SetPlanMode(true);
    m.h.c->Submit("帮我处理这个案子");
    ASSERT_TRUE(m.h.sink->WaitCount(event::Kind::ApprovalRequest, 1)) << c.name;
    const auto ask = m.h.sink->OfKind(event::Kind::ApprovalRequest)[0].Approval;
    EXPECT_EQ(ask.Tool, "exit_plan_mode");
    EXPECT_EQ(ask.Subject, "");
    m.h.c->Approve(ask.ID, true, false, false);
    m.WaitDone();
    EXPECT_FALSE(m.h.sink->OfKind(event::Kind::TurnDone)[0].Err.has_value()) << c.name;
    EXPECT_FALSE(m.h.c->PlanMode());

    const auto ids = m.TurnIDs();
    ASSERT_GE(ids.size(), 2u);
    for (const auto& id : ids) EXPECT_EQ(id, ids[0]) << c.name << ": the execution run keeps the planning turn's id";
    const auto texts = m.LastUserTexts();
    // Request 0 is the planning run and request 1 the first of the execution run, whose last user
    // message is the fixed approval text and nothing else.
    EXPECT_EQ(texts[1], kPlanApprovedMessage);
    EXPECT_EQ(kPlanApprovedMessage.size(), 600u);

    std::vector<std::string> statuses;
    for (const auto& t : m.h.c->Todos()) statuses.push_back(t.Status);
    EXPECT_EQ(statuses, c.statuses) << c.name;
    int finished = 0;
    // CompletePlanTodos emits this output when no step is left open, so the case in which the
    // executor set its own unfinished list must show none.
    for (const auto& e : m.h.sink->OfKind(event::Kind::ToolResult)) finished += e.Tool.Output == "approved plan finished";
    EXPECT_EQ(finished, c.executor_writes_todos ? 0 : 1) << c.name;
  }
}

TEST(TurnOrchestrator, PlanAutoApprovalLastsForTheExecutionRunOnly) {
  // A plan without list items seeds no task list, so the run ends at its answer.
  ModelHarness m({Answer("先写 a.md，再复核。"), ToolCall("w1", "write_file", {{"path", "a.md"}}), Answer("已完成"),
                  ToolCall("w2", "write_file", {{"path", "b.md"}}), Answer("又写了一份")});
  auto writes = std::make_shared<std::atomic<int>>(0);
  m.h.registry->Add(agent::testpeer::Tool("write_file", false, [writes](const tool::CallContext&, std::string_view) {
    ++*writes;
    return tool::CallResult("written");
  }));
  // The "ask" policy makes a write wait for the user, so a write that runs with no second approval
  // request can owe that to the approved plan alone.
  m.h.Start([](Options& o) { o.Policy = permission::New("ask", {}, {}, {}); });
  m.h.c->EnableInteractiveApproval();
  m.h.c->SetPlanMode(true);
  m.h.c->Submit("帮我处理这个案子");
  ASSERT_TRUE(m.h.sink->WaitCount(event::Kind::ApprovalRequest, 1));
  m.h.c->Approve(m.h.sink->OfKind(event::Kind::ApprovalRequest)[0].Approval.ID, true, false, false);
  m.WaitDone();
  EXPECT_EQ(writes->load(), 1) << "the approved plan's write ran without a prompt";
  EXPECT_EQ(m.h.sink->OfKind(event::Kind::ApprovalRequest).size(), 1u);

  m.h.c->Submit("再写一份");
  ASSERT_TRUE(m.h.sink->WaitCount(event::Kind::ApprovalRequest, 2));
  // The events pile up over both turns: index 0 is the plan's approval, index 1 the write of the
  // second turn.
  const auto ask = m.h.sink->OfKind(event::Kind::ApprovalRequest)[1].Approval;
  EXPECT_EQ(ask.Tool, "write_file") << "after the turn, writes are asked about again";
  m.h.c->Approve(ask.ID, true, false, false);
  m.WaitDone(2);
  EXPECT_EQ(writes->load(), 2);
}

// A denied plan ends the turn without an error, while a cancel, a timeout and a blank plan end it
// with one. Plan mode stays on in all five cases, even where auto-plan switched it on.
TEST(TurnOrchestrator, PlanThatIsNotApproved) {
  struct Case {
    const char* name;
    std::string answer;      // the planning turn's answer
    int decision;            // 0 deny, 1 cancel the turn, 2 let the approval time out
    bool asks;
    bool fails;
    bool auto_plan = false;  // plan mode comes from the auto-plan decision
  } cases[] = {
      // The agent gives up on an answer it cannot show; no plan is put to the user.
      {"blank plan", "   ", 0, false, true},
      {"denied", kPlan, 0, true, false},
      {"denied auto plan", kPlan, 0, true, false, true},
      {"cancelled", kPlan, 1, true, true},
      {"timed out", kPlan, 2, true, true},
  };
  for (const Case& c : cases) {
    ModelHarness m({Answer(c.answer)});
    m.h.Start([&](Options& o) {
      if (c.decision == 2) o.ApprovalTimeout = std::chrono::milliseconds(200);
    });
    m.h.c->EnableInteractiveApproval();
    if (c.auto_plan) {
      m.h.c->SetAutoPlan("on");
    } else {
      m.h.c->SetPlanMode(true);
    }
    // Tools run unasked in this mode; the plan is still put to the user.
    m.h.c->SetToolApprovalMode("yolo");
    // This text scores 3 in AutoPlanScore: "重构" is a complex intent, "接口" names a surface and
    // "接口文档" is a document term. At 3 no classifier is asked, so with auto-plan on the heuristic
    // alone switches plan mode on.
    m.h.c->Submit("重构登录模块并更新接口文档");
    if (c.asks) {
      ASSERT_TRUE(m.h.sink->WaitCount(event::Kind::ApprovalRequest, 1)) << c.name;
      const std::string id = m.h.sink->OfKind(event::Kind::ApprovalRequest)[0].Approval.ID;
      if (c.decision == 0) m.h.c->Approve(id, false, false, false);
      if (c.decision == 1) m.h.c->Cancel();
    }
    m.WaitDone();
    EXPECT_EQ(m.h.sink->OfKind(event::Kind::ApprovalRequest).size(), c.asks ? 1u : 0u) << c.name;
    EXPECT_TRUE(m.h.c->PlanMode()) << c.name << ": plan mode stays on";
    EXPECT_EQ(m.h.sink->HasNotice("auto plan: task looks multi-step; drafting a plan first"), c.auto_plan) << c.name;
    if (c.asks) EXPECT_EQ(m.server.RequestCount(), 1u) << c.name << ": nothing is executed";
    EXPECT_EQ(m.h.sink->OfKind(event::Kind::TurnDone)[0].Err.has_value(), c.fails) << c.name;
  }
}

}  // namespace
}  // namespace vusk::control
