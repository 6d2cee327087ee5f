// The controller's side of goals: setting and reading them, the state file beside the session,
// the "/goal" command and the goal's advance after every turn.
#include "internal/base/strings.h"
#include "internal/control/controller.h"
#include "internal/control/goals.h"
#include "internal/control/orchestrator.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"

namespace vusk::control {
namespace {

// "1" and "2" are the numeric values of On and Off in GoalResearchMode. Unknown or empty text
// falls back to Auto instead of failing.
GoalResearchMode ResearchModeFromText(std::string_view text) {
  const std::string t = ToLowerASCII(TrimSpace(text));
  if (t == "on" || t == "1" || t == "research" || t == "deep") return GoalResearchMode::On;
  if (t == "off" || t == "2" || t == "simple") return GoalResearchMode::Off;
  return GoalResearchMode::Auto;
}

bool ToolWasCalledLastTurn(const std::vector<provider::Message>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->Role == "assistant") return !it->ToolCalls.empty();
    if (it->Role == "user") return false;
  }
  return false;
}

}  // namespace

// The common end of each goal change: the machine says whether its state changed, and this writes
// it. Without an executor nothing is written.
void Controller::WriteGoalStateIf(bool write) {
  if (!write || !executor_) return;
  std::string path;
  {
    // The lock covers just the copy of the path; collecting the to-dos and writing the file happen
    // after it is released.
    std::lock_guard lock(ckpt_mu_);
    path = goal_state_path_;
  }
  WriteGoalState(path, goals_.StateJSON(Todos()));
}

void Controller::SetGoal(const std::string& goal) { SetGoalMode(goal, GoalResearchMode::Auto); }
void Controller::SetGoalWithResearchMode(const std::string& goal, const std::string& research_mode) {
  SetGoalMode(goal, ResearchModeFromText(research_mode));
}
void Controller::SetGoalMode(const std::string& goal, GoalResearchMode mode) { WriteGoalStateIf(goals_.Set(goal, mode)); }
// Clearing is setting an empty goal, so it takes the same path through the machine and the state
// file as any other goal.
void Controller::ClearGoal() { SetGoalMode("", GoalResearchMode::Auto); }
void Controller::GoalStrict(bool strict) { WriteGoalStateIf(goals_.SetStrict(strict)); }
std::string Controller::Goal() const { return goals_.Goal(); }
std::string Controller::GoalStatus() const { return goals_.StatusForDisplay(); }
void Controller::StopGoal(const std::string& status) { WriteGoalStateIf(goals_.Stop(status)); }

// Returns the trimmed goal and true once a goal is set. A running goal is not replaced, and
// nothing starts in plan mode or while a turn runs.
std::pair<std::string, bool> Controller::AutoStartResearchGoal(const std::string& input) {
  const std::string goal(TrimSpace(input));
  if (!ShouldAutoStartResearchGoal(goal) || goals_.Active()) return {"", false};
  {
    std::lock_guard lock(mu_);
    if (plan_mode_ || running_) return {"", false};
  }
  // On rather than Auto, because the two recognitions differ: "debug until" starts a goal here,
  // yet IsAutoResearchGoal does not know the phrase and Auto could leave the protocol out.
  SetGoalMode(goal, GoalResearchMode::On);
  Notice(i18n::Sprintf(i18n::M().GoalSetFmt, ShortGoalForNotice(goal)));
  return {goal, true};
}

// Gathers what the turn left behind, lets the machine judge it, then writes the state before
// showing the notice. The result tells the loop whether to run another turn.
bool Controller::AdvanceGoalAfterTurn() {
  const auto history = History();
  GoalAdvanceInput in;
  // A reply without a marker leaves status and reason empty, which the machine treats as an
  // unmarked turn, not as an error.
  if (auto marker = ParseGoalStatusMarker(LastAssistantText(history))) {
    in.status = marker->status;
    in.reason = marker->reason;
  }
  in.tool_called = ToolWasCalledLastTurn(history);
  in.todos = Todos();
  if (executor_) in.readiness = executor_->GoalReadinessFailure();
  auto res = goals_.Advance(in);
  WriteGoalStateIf(res.write);
  if (!res.notice.empty()) Notice(res.notice);
  return res.cont;
}

// The active-goal block before a turn's text while a goal runs (Compose puts it innermost).
std::string Controller::WithGoalBlock(const std::string& input) const {
  // Without a running goal the input passes through unchanged.
  if (!goals_.Active()) return input;
  return ActiveGoalBlock(goals_.Goal(), goals_.Mode()) + "\n\n" + input;
}

// False means the text was no "/goal" command and the caller may treat it as ordinary input; an
// understood command gives true even when no turn follows.
bool Controller::HandleGoalCommand(const std::string& trimmed, const std::string& display, bool remote) {
  auto cmd = ParseGoalCommand(trimmed);
  if (!cmd) return false;
  switch (cmd->Action) {
    case GoalCommandAction::Set: {
      SetPlanMode(false);
      SetGoalMode(cmd->Text, cmd->ResearchMode);
      // Called for non-strict commands too, so a goal set without "--strict" does not keep the
      // strictness of an earlier one.
      GoalStrict(cmd->Strict);
      Notice(i18n::Sprintf(i18n::M().GoalSetFmt, ShortGoalForNotice(cmd->Text)));
      // Without a runner the goal is set and announced, but no turn is started.
      if (!runner_) break;
      const TurnOrigin origin = remote ? TurnOrigin::Remote : TurnOrigin::Local;
      // The text and display are captured by value, since cmd and the parameters belong to this
      // call and not to the turn.
      RunGuarded(nullptr, nullptr, [this, raw = cmd->Text, display, origin](const tool::CallContext& turn) {
        return RunGoalLoopWithRawDisplay(turn, std::string(kGoalStartPrompt), raw, display, origin,
                                         InputAuthor::Host);
      });
      break;
    }
    case GoalCommandAction::Clear:
      ClearGoal();
      Notice(i18n::M().GoalCleared);
      break;
    // The status query. Options given with it are not applied: "/goal --deep" shows the current
    // goal and leaves its mode alone.
    default: {
      const std::string goal = goals_.Goal();
      Notice(TrimSpace(goal).empty() ? i18n::M().GoalEmpty : i18n::Sprintf(i18n::M().GoalCurrentFmt, goal));
      break;
    }
  }
  return true;
}

// Returns false when no goal was started, so the caller can handle the input as a normal turn.
bool Controller::MaybeAutoStartResearchGoal(const std::string& input, const std::string& display, bool scoped) {
  auto [goal, started] = AutoStartResearchGoal(input);
  if (!started) return false;
  // Remote input keeps its scoped references, for the goal's first turn and its images.
  const TurnOrigin origin = scoped ? TurnOrigin::Remote : TurnOrigin::Local;
  // The history shows what the user typed, not the controller's start text.
  const std::string shown = TrimSpace(display).empty() ? goal : display;
  RunGuarded(nullptr, nullptr, [this, input, shown, scoped, origin](const tool::CallContext& turn) {
    std::string start(kGoalStartPrompt);
    // References are resolved inside the turn, with the turn's own context. Failures become
    // notices and do not stop the goal; the resolved block goes ahead of the start prompt.
    if (resolve_refs_) {
      auto [block, errors] = resolve_refs_(turn.ctx, input, scoped);
      for (const std::string& e : errors) Notice(e);
      if (!block.empty()) start = "Referenced context:\n\n" + block + "\n\n" + start;
    }
    return RunGoalLoopWithRawDisplay(turn, start, input, shown, origin, InputAuthor::Host);
  });
  return true;
}

}  // namespace vusk::control
