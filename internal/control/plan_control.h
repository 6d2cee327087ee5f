// Plan mode around a turn: the auto-plan gate that switches plan mode on before a request that
// looks like multi-step work (a heuristic score, confirmed for borderline scores by a small
// classifier call), and the todo list seeded from an approved plan.
//
//   int score = AutoPlanScore("重构登录模块并更新接口文档");   // 2: plan first
//   std::string todos = PlanTodosJSON(plan_text);             // {"todos":[...]} or ""
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/evidence/matching.h"
#include "internal/provider/message.h"

namespace vusk::control {

inline constexpr int kMaxPlanTodos = 20;
inline constexpr std::chrono::seconds kClassifierTimeout{3};
inline constexpr std::string_view kPlanSeedToolID = "plan-seed";

struct PlanVerdict {
  bool needs_plan = false;
  std::string reason;
  std::optional<provider::Usage> usage;
};

// A small model call that decides whether a request should be planned first.
class AutoPlanClassifier {
 public:
  virtual ~AutoPlanClassifier() = default;
  virtual Result<PlanVerdict> NeedsPlan(const Context& ctx, const std::string& input, int score) = 0;
};

// "on" for "on" and "ask", else "off".
std::string NormalizeAutoPlan(std::string_view mode);
int AutoPlanScore(std::string_view input);
// Whether the planner of a planner/executor pair should plan this input at all: not for an
// empty input, a command, a plan-mode or system-made message, a short reply to a question or
// a low-risk question.
bool TaskWarrantsPlanner(std::string_view input);
bool IsContextDependentShortReply(std::string_view text);
bool IsLowRiskQuestion(std::string_view lower);
std::string StripActiveGoalBlock(std::string_view text);

// The part from the first "{" to the last "}" of a reply that wraps its JSON in words.
std::string ExtractJSONObject(std::string_view text);
// {"needs_plan": bool, "reason": "..."} out of a classifier reply.
Result<PlanVerdict> DecodeClassifierReply(std::string_view text);

struct PlanTodo {
  std::string content;
  int64_t level = 0;
};
// The list items of a plan (at most 20), indented ones as sub-steps.
std::vector<PlanTodo> ParsePlanTodos(std::string_view plan);
// {"todos":[...]} with the first item in progress; "" when the plan has no item.
std::string PlanTodosJSON(std::string_view plan);
std::vector<evidence::TodoItem> TodosFromJSON(std::string_view json_text);

}  // namespace vusk::control
