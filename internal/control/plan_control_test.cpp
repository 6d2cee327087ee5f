// Plan todo lists against a real agent, the auto-plan score from a table, and the auto-plan gate
// with classifiers that answer in words, say nothing, or agree.
#include "internal/control/plan_control.h"

#include <gtest/gtest.h>

#include "internal/control/control_test_util.h"

namespace vusk::control {
namespace {

using namespace testpeer;

std::string TwoLevelPlan(int phases, int steps_each) {
  std::string plan = "## 计划\n\n";
  for (int p = 1; p <= phases; ++p) {
    plan += std::to_string(p) + ". **阶段" + std::to_string(p) + "** 整理`证据`\n";
    for (int s = 1; s <= steps_each; ++s) plan += "   - [ ] 子步骤 " + std::to_string(p) + "." + std::to_string(s) + "\n";
  }
  return plan + "\n说明文字不是步骤。\n";
}

TEST(ControlPlan, ApprovedPlanSeedsTheTodoList) {
  Harness h({});
  h.Start();
  // Each of the 5 phases gives 1 + 4 items. That is more than kMaxPlanTodos, so the list must come
  // back cut to 20.
  const std::string seeded = h.c->SeedPlanTodos(TwoLevelPlan(5, 4));  // 25 items
  ASSERT_FALSE(seeded.empty());
  auto todos = TodosFromJSON(seeded);
  ASSERT_EQ(todos.size(), 20u);
  EXPECT_EQ(todos[0].Content, "阶段1 整理证据");
  EXPECT_EQ(todos[0].Status, "in_progress");
  EXPECT_EQ(todos[0].Level, 0);
  // The indent turns into level 1, and the "- [ ]" marker is dropped from the content.
  EXPECT_EQ(todos[1].Content, "子步骤 1.1");
  EXPECT_EQ(todos[1].Level, 1);
  EXPECT_EQ(todos[1].Status, "pending");
  auto dispatch = h.sink->OfKind(event::Kind::ToolDispatch);
  auto result = h.sink->OfKind(event::Kind::ToolResult);
  ASSERT_EQ(dispatch.size(), 1u);
  ASSERT_EQ(result.size(), 1u);
  EXPECT_EQ(dispatch[0].Tool.ID, "plan-seed");
  EXPECT_EQ(result[0].Tool.Name, "todo_write");
  EXPECT_EQ(result[0].Tool.Output, "task list seeded from the approved plan");
  EXPECT_EQ(h.c->Todos().size(), 20u) << "the agent's list is set";
  EXPECT_EQ(h.c->SeedPlanTodos("只是一段说明，没有列表。"), "");

  // Finishing marks nothing done that the agent did not sign off.
  h.c->CompletePlanTodos(seeded);
  // Still the one result from the first seeding: neither the plan without a list nor the
  // unfinished completion above added another.
  EXPECT_EQ(h.sink->OfKind(event::Kind::ToolResult).size(), 1u);
  EXPECT_TRUE(h.sink->HasNotice("approved plan ended with 20 step(s) not signed off"));
  // The same `seeded` text is passed again below and only the agent's own list differs, which
  // shows that completion goes by the agent's statuses, not by those in the JSON.
  auto done = todos;
  for (auto& t : done) t.Status = "completed";
  h.agent->ReplaceTodoState(done);
  h.c->CompletePlanTodos(seeded);
  result = h.sink->OfKind(event::Kind::ToolResult);
  ASSERT_EQ(result.size(), 2u);
  EXPECT_EQ(result[1].Tool.Output, "approved plan finished");
}

TEST(ControlPlan, ScoreAndReplies) {
  struct Case {
    const char* input;
    int score;
  } cases[] = {
      {"重构登录模块并更新接口文档", 3},
      {"refactor the loader and update docs", 2},
      {"重构登录模块", 1},
      {"what is a lease?", 0},
      {"请问诉讼时效是多久", 0},
      {"好的", 0},
      {"选第二个", 0},
      {"2", 0},
      {"/plan-exec", 0},
      {"<active-goal>\nx\n</active-goal>\n\n好", 0},
      {"1. 读取合同\n2. 标注风险\n3. 起草意见", 2},
  };
  // A lone "2" is a reply that picks an option and scores 0, while three numbered lines of work
  // reach 2, the score at which planning starts. A goal block in front of a short reply adds
  // nothing.
  for (const auto& c : cases) EXPECT_EQ(AutoPlanScore(c.input), c.score) << c.input;
  EXPECT_EQ(NormalizeAutoPlan(" ASK "), "on");
  EXPECT_EQ(NormalizeAutoPlan(""), "off");
  struct Reply {
    const char* text;
    bool ok;
    bool needs;
  } replies[] = {
      {"Sure! {\"needs_plan\": true, \"reason\": \" cross-file \"} hope that helps", true, true},
      {"{\"needs_plan\":false}", true, false},
      {"{\"reason\":\"x\"}", false, false},
      {"no json here", false, false},
  };
  for (const auto& r : replies) {
    auto v = DecodeClassifierReply(r.text);
    // Stops the test on a mismatch, because the next line reads the verdict and may do so only
    // when decoding succeeded.
    ASSERT_EQ(v.ok(), r.ok) << r.text;
    if (r.ok) EXPECT_EQ(v->needs_plan, r.needs) << r.text;
  }
  // A reply without needs_plan is an error rather than a "no", so an unclear answer can't pass for
  // a verdict.
  EXPECT_EQ(DecodeClassifierReply("{\"reason\":\"x\"}").error().Text(), "decode classifier response: missing needs_plan");
}

// Answers with the given reply text, or waits for its context to end when there is none.
class FakeClassifier : public AutoPlanClassifier {
 public:
  explicit FakeClassifier(std::optional<std::string> reply) : reply_(std::move(reply)) {}
  Result<PlanVerdict> NeedsPlan(const Context& ctx, const std::string&, int) override {
    // Blocks until the caller's context ends, then returns that context's error. It relies on the
    // gate to set a deadline; with a context that never ends it would hang.
    if (!reply_) {
      ctx.Wait();
      return *ctx.Err();
    }
    return DecodeClassifierReply(*reply_);
  }

 private:
  std::optional<std::string> reply_;
};

// Each case runs the gate once with auto-plan on and checks the resulting plan mode. "重构登录模块"
// scores 1, too low to plan by itself, so its outcome depends on the classifier: a yes switches
// plan mode on, and a timeout leaves the heuristic's no.
TEST(ControlPlan, AutoPlanGate) {
  struct Case {
    const char* name;
    const char* input;
    std::optional<std::string> reply;  // nullopt: a silent classifier
    bool with_classifier;
    bool want_plan;
    const char* want_notice;
  } cases[] = {
      {"heuristic alone", "重构登录模块并更新接口文档", std::nullopt, false, true, ""},
      {"low score alone", "重构登录模块", std::nullopt, false, false, ""},
      {"classifier in words", "重构登录模块", "好的：{\"needs_plan\":true,\"reason\":\"跨多个文件\"}。", true, true,
       "auto plan classifier: 跨多个文件"},
      {"silent classifier", "重构登录模块", std::nullopt, true, false,
       "auto plan classifier failed; falling back to heuristic: context deadline exceeded"},
  };
  for (const auto& c : cases) {
    // A fresh harness for each case keeps plan mode and notices from carrying over.
    Harness h({});
    h.Start([&](Options& o) {
      if (c.with_classifier) o.Classifier = std::make_shared<FakeClassifier>(c.reply);
      // Shortens the 3-second default so that the silent classifier fails quickly; the background
      // context passed below has no deadline of its own.
      o.ClassifierTimeout = std::chrono::milliseconds(20);
    });
    h.c->SetAutoPlan("on");
    // Must succeed for the silent classifier too: its failure is reported as a notice, not as an
    // error that would stop the turn.
    ASSERT_TRUE(h.c->MaybeAutoPlan(Context::Background(), c.input).ok()) << c.name;
    EXPECT_EQ(h.c->PlanMode(), c.want_plan) << c.name;
    // An empty want_notice means that notices are not checked, not that there must be none.
    if (*c.want_notice) EXPECT_TRUE(h.sink->HasNotice(c.want_notice)) << c.name;
  }
  Harness off({});
  off.Start();
  ASSERT_TRUE(off.c->MaybeAutoPlan(Context::Background(), "重构登录模块并更新接口文档").ok());
  EXPECT_FALSE(off.c->PlanMode()) << "auto-plan is off by default";
}

bool SawNotice(WaitSink& sink, const std::string& text) {
  return sink.WaitFor([&](const std::vector<event::Event>& evs) {
    for (auto& e : evs) {
      if (e.Kind == event::Kind::Notice && e.Text == text) return true;
    }
    return false;
  });
}

TEST(ControlPlan, PlanExecAndPrometheusRunGoalTurns) {
  Harness h({{Text("执行完毕\n[goal:complete]")}, {Text("第一个问题？\n[goal:complete]")}});
  h.Start();
  h.c->Submit("/plan-exec");
  ASSERT_TRUE(SawNotice(*h.sink, "no active plan with todos to execute"));
  // Two of the five are completed. The item with an empty status counts as remaining, which gives
  // the "2/5" and "remaining 3" expected in the brief.
  h.agent->ReplaceTodoState({{"读合同", "completed", "", 0}, {"标风险", "completed", "", 0},
                             {"写意见", "pending", "", 0}, {"核对", "", "", 1}, {"交付", "pending", "", 0}});
  // Switched on so that the check after the turn proves /plan-exec leaves plan mode.
  h.c->SetPlanMode(true);
  h.c->Submit("/plan-exec --strict");
  ASSERT_TRUE(SawNotice(*h.sink, "plan-exec: dispatching 5 plan steps (strict=true)"));
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  EXPECT_FALSE(h.c->PlanMode());
  bool brief = false;
  for (auto& m : h.c->History()) {
    brief |= m.Role == "user" && m.Content.find("Note: 2/5 steps are already completed. Focus on the remaining 3 steps.") !=
                                     std::string::npos;
  }
  EXPECT_TRUE(brief);

  // The flag alone is not a task, so this gets the usage notice.
  h.c->Submit("/prometheus --strict");
  ASSERT_TRUE(SawNotice(*h.sink, "usage: /prometheus <your task description>"));
  h.c->Submit("/prometheus    起草股权转让协议");
  ASSERT_TRUE(SawNotice(*h.sink, "prometheus: starting planning interview"));
  // The count includes the /plan-exec turn, so 2 means that the planning turn has ended and the
  // history can be read.
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 2));
  bool task = false;
  for (auto& m : h.c->History()) task |= m.Content.find("## User request\n\n起草股权转让协议\n") != std::string::npos;
  EXPECT_TRUE(task);
}

}  // namespace
}  // namespace vusk::control
