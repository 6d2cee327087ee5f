// The planner/executor coordinator: one user turn with two models. A planner studies the task
// (with read-only tools through an agent of its own, or in a single plain request) and writes a
// short plan; the executor, the session's ordinary agent, carries it out from the hand-off text.
// A plan that says nothing needs changing ends the turn with the plan as the answer.
//
//   auto c = agent::Coordinator::New(planner, planner_session, prices, planner_tools,
//                                    planner_options, executor, 0.2, sink, gate);
//   Status st = c->Run(turn, "修改第三条");
//
// The coordinator has no lock: the controller runs one turn at a time and calls
// ResetPlannerSession and BindAudit between turns; each agent serialises its own runs.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/agent.h"

namespace vusk::agent {

// The planner gate's answer for one input: whether to plan, the usage of its own request (may
// be absent) and its failure (it then still answers, normally "plan").
struct PlannerGateAnswer {
  bool plan = true;
  std::optional<provider::Usage> usage;
  std::optional<Error> err;
};
using PlannerGate = std::function<PlannerGateAnswer(const Context& ctx, const std::string& input)>;

class Coordinator : public Runner {
 public:
  // An absent sink is Discard, an absent planner session a new empty one. With planner tools the
  // planner runs as an agent of its own (usage source "planner"); the executor gets its hand-off
  // guard turned on.
  static std::shared_ptr<Coordinator> New(std::shared_ptr<provider::Provider> planner,
                                          std::shared_ptr<sessionfile::Session> planner_session,
                                          std::optional<provider::Pricing> planner_pricing,
                                          std::shared_ptr<tool::Registry> planner_tools, Options planner_options,
                                          std::shared_ptr<Agent> executor, double temperature, event::SinkPtr sink,
                                          PlannerGate should_plan);

  Status Run(const tool::CallContext& turn, std::string input) override;

  // A fresh planner conversation holding only the planner's system prompt.
  void ResetPlannerSession();
  // Remembers the log and attaches it to the planner session; no log unbinds.
  Status BindAudit(std::shared_ptr<sessionaudit::Log> log);
  void SetReasoningLanguage(std::string_view language);
  void SetPlanMode(bool on);
  std::shared_ptr<sessionfile::Session> PlannerSession() const { return planner_sess_; }

 private:
  Coordinator() = default;
  Result<std::string> Plan(const tool::CallContext& turn, const std::string& input);
  Result<std::string> PlanWithTools(const tool::CallContext& turn, const std::string& input);
  Result<std::string> PlanWithoutTools(const tool::CallContext& turn, const std::string& input);
  Status PersistExecutorNoOp(const tool::CallContext& turn, const std::string& input, const std::string& plan);
  Status RunPhases(const tool::CallContext& turn, const std::string& input);
  void Phase(const std::shared_ptr<provider::Provider>& p, std::string_view what) const;

  std::shared_ptr<provider::Provider> planner_;
  std::shared_ptr<sessionfile::Session> planner_sess_;
  std::string planner_system_;
  std::optional<provider::Pricing> planner_pricing_;
  std::shared_ptr<Agent> planner_agent_;
  std::shared_ptr<Agent> executor_;
  double temperature_ = 0;
  event::SinkPtr sink_;
  PlannerGate should_plan_;
  std::shared_ptr<sessionaudit::Log> audit_;
};

// Forwards every event except TurnStarted and TurnDone (the planner's run stays inside the
// user's turn).
event::SinkPtr PlannerSink(event::SinkPtr sink);
// Whether a plan says that nothing needs to change ("no changes needed", "无需修改", ...) without
// naming any action and without negating the phrase.
bool IsNoOpPlan(std::string_view plan);
// The executor's input after planning ("# VUSK executor handoff", the task, the plan, the tool
// block of the first non-blank tool context, the executor instructions).
std::string FormatHandoff(std::string_view task, std::string_view plan, const std::vector<std::string>& tool_contexts);
// One or two lines naming the executor's tools (at most 24) and its MCP tools (at most 16).
std::string ExecutorToolHandoffContext(const Agent* executor);
// "(none)", the names joined by ", ", or the first `max` and "... +<n> more".
std::string BoundedToolNames(const std::vector<std::string>& names, int max);

}  // namespace vusk::agent
