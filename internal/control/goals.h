// Goals: an objective the controller pursues over several turns without the user typing again.
// While a goal runs the model ends each reply with a status marker ("[goal:continue]",
// "[goal:complete]", "[goal:blocked:<reason>]"); after each turn the machine reads it with the
// turn's tool activity and to-do list, may hold a completion back, and decides whether a
// continuation turn follows. Its state is written beside the session file.
//
//   GoalMachine m;
//   m.Set("修复登录失败", GoalResearchMode::Auto);
//   auto r = m.Advance({.status = "complete", .tool_called = true});  // r.notice == "goal complete"
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/evidence/matching.h"

namespace vusk::control {

enum class GoalResearchMode : int { Auto = 0, On = 1, Off = 2 };

inline constexpr int kMaxGoalAutoTurns = 50;
inline constexpr int kMaxGoalIdleTurns = 2;
inline constexpr int kGoalBlockRepeats = 3;
inline constexpr std::string_view kGoalContinuePrompt =
    "Continue pursuing the active goal. If it is complete, provide the concise final result and end with "
    "[goal:complete]. If it is truly blocked on a user-owned decision after trying sensible defaults, end with "
    "[goal:blocked:<short reason>]. Otherwise do the next useful work and end with [goal:continue].";
inline constexpr std::string_view kGoalInterceptNotice =
    "goal intercept: incomplete todos remain (override with a second [goal:complete])";
inline constexpr std::string_view kGoalStartPrompt = "Start pursuing the active goal now.";

struct GoalMarker {
  std::string status;  // "complete", "running", "blocked"; empty: no marker
  std::string reason;
};
// The marker on the last non-empty line, in any letter case.
std::optional<GoalMarker> ParseGoalStatusMarker(std::string_view text);
std::string CleanGoalBlockReason(std::string_view reason);
std::string NormalizeGoalBlockReason(std::string_view reason);
bool SameGoalBlock(std::string_view a, std::string_view b);
// White space collapsed; at most 160 characters and "...".
std::string ShortGoalForNotice(std::string_view goal);
std::string FormatIncompleteTodos(const std::vector<evidence::TodoItem>& todos, std::string_view readiness);

struct GoalAdvanceInput {
  std::string status;
  std::string reason;
  bool tool_called = false;
  std::vector<evidence::TodoItem> todos;
  std::string readiness;
};
struct GoalAdvanceResult {
  std::string notice;  // non-empty: show it; the loop ends
  bool cont = false;   // run a continuation turn
  bool write = false;  // write the state file
};

class GoalMachine {
 public:
  // Each returns whether the state file should be written.
  bool Set(std::string_view goal, GoalResearchMode mode);
  bool SetStrict(bool strict);
  bool Stop(std::string_view status);
  GoalAdvanceResult Advance(const GoalAdvanceInput& in);
  // The pending prompt that replaces the next continuation prompt, cleared.
  std::optional<std::string> TakeIntercept();

  std::string Goal() const;
  GoalResearchMode Mode() const;
  bool Active() const;
  std::string StatusForDisplay() const;
  // The whole state as the compact JSON of the state file.
  std::string StateJSON(const std::vector<evidence::TodoItem>& todos) const;

 private:
  bool ActiveLocked() const;
  mutable std::mutex mu_;
  std::string goal_, status_;
  GoalResearchMode mode_ = GoalResearchMode::Auto;
  int64_t turns_ = 0, blocks_ = 0, intercepts_ = 0, idle_turns_ = 0;
  std::string block_, intercept_;
  bool strict_ = false, self_check_done_ = false;
};

// "<stem>.goal-state.json" of a session path; "" for an empty path.
std::string GoalStatePath(std::string_view session_path);
// Writes the state file whole (temporary file and rename), mode 0600; failures are logged.
void WriteGoalState(const std::string& path, const std::string& data);

// The block composition puts before user input while a goal runs.
std::string ActiveGoalBlock(std::string_view goal, GoalResearchMode mode);
bool IsAutoResearchGoal(std::string_view goal);
bool ShouldAutoStartResearchGoal(std::string_view input);

enum class GoalCommandAction : int { None = 0, Status = 1, Set = 2, Clear = 3 };
struct GoalCommand {
  GoalCommandAction Action = GoalCommandAction::None;
  std::string Text;
  bool Strict = false;
  GoalResearchMode ResearchMode = GoalResearchMode::Auto;
};
// "/goal [--strict] [--deep|--simple] <objective>|status|clear"; nullopt for other input.
std::optional<GoalCommand> ParseGoalCommand(std::string_view input);

}  // namespace vusk::control
