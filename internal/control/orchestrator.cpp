// The turn orchestrator: one user turn from the audit gate to the plan hand-off, then goal
// continuation for as long as the goal machine asks for it. Every route that runs a turn on
// behalf of a user ends here; the guarded runner (turns.cpp) has claimed the controller first.
#include "internal/control/orchestrator.h"

#include <vector>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/control/compose.h"
#include "internal/control/controller.h"

namespace vusk::control {
namespace {

// Runs the registered actions on every way out, last registered first.
class EndOfTurn {
 public:
  EndOfTurn() = default;
  EndOfTurn(const EndOfTurn&) = delete;
  EndOfTurn& operator=(const EndOfTurn&) = delete;
  ~EndOfTurn() {
    for (auto it = actions_.rbegin(); it != actions_.rend(); ++it) (*it)();
  }
  void Add(std::function<void()> fn) { actions_.push_back(std::move(fn)); }

 private:
  std::vector<std::function<void()>> actions_;
};

}  // namespace

std::string LastAssistantText(const std::vector<provider::Message>& history) {
  for (auto it = history.rbegin(); it != history.rend(); ++it) {
    if (it->Role == "assistant" && !TrimSpace(it->Content).empty()) return it->Content;
  }
  return {};
}

std::string NewTurnBillingID(const RandomSource& random) {
  unsigned char bytes[16];
  if (!random || !random(bytes, sizeof bytes)) return "";
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id = "t-";
  for (unsigned char b : bytes) {
    id += kHex[b >> 4];
    id += kHex[b & 0xf];
  }
  return id;
}

std::string Controller::NewTurnBillingID() const { return control::NewTurnBillingID(random_); }

bool Controller::RunGuardedConfigured(TurnOrigin origin, std::string input, std::string raw, std::string display,
                                      SetupFn setup, SetupFn teardown) {
  return RunGuarded(std::move(setup), std::move(teardown),
                    [this, origin, input = std::move(input), raw = std::move(raw),
                     display = std::move(display)](const tool::CallContext& turn) {
                      return RunGoalLoopWithRawDisplay(turn, input, raw, display, origin);
                    });
}

Status Controller::RunGoalLoopWithRawDisplay(const tool::CallContext& turn, const std::string& input,
                                             const std::string& raw, const std::string& display, TurnOrigin origin,
                                             InputAuthor author) {
  if (Status st = RunTurnWithRawDisplay(turn, input, raw, display, origin, author); !st.ok()) {
    if (turn.ctx.Done()) StopGoal("stopped");
    return st;
  }
  return ContinueGoal(turn, origin);
}

Status Controller::ContinueGoal(const tool::CallContext& caller, TurnOrigin origin) {
  // Continuation turns carry no images and never prepare them again.
  const tool::CallContext turn = agent::WithUserImageAttachments(caller, {});
  while (AdvanceGoalAfterTurn()) {
    if (auto err = turn.ctx.Err()) {
      StopGoal("stopped");
      return *err;
    }
    std::string prompt(kGoalContinuePrompt);
    if (auto intercept = goals_.TakeIntercept()) {
      Notice(std::string(kGoalInterceptNotice));
      prompt = *intercept;
    }
    if (Status st = RunTurnWithRawDisplay(turn, prompt, prompt, "", origin, InputAuthor::Host); !st.ok()) {
      if (turn.ctx.Done()) StopGoal("stopped");
      return st;
    }
  }
  return Ok();
}

Status Controller::RunTurnWithRawDisplay(const tool::CallContext& caller, const std::string& input,
                                         const std::string& raw, const std::string& display, TurnOrigin origin,
                                         InputAuthor author) {
  if (Status st = EnsureSessionAuditBound(); !st.ok()) return Error::Wrap("session audit unavailable", st.error());
  MaybeSessionStart(caller.ctx);
  VUSK_TRY(MaybeAutoPlan(caller.ctx, raw));

  const std::string parent = ParentSessionID();
  tool::CallContext turn = agent::WithParentSession(caller, parent);
  if (!agent::HasUserImageAttachments(turn)) {
    auto [images, warnings] = prepare_images_(turn.ctx, raw, origin == TurnOrigin::Remote);
    turn = agent::WithUserImageAttachments(std::move(turn), std::move(images));
    for (const std::string& w : warnings) Notice(w);
  }
  if (std::string id = NewTurnBillingID(); !id.empty()) turn = agent::WithTurnID(std::move(turn), std::move(id));

  const std::string composed = ComposeWith(input, author);
  const size_t start = MessageCount();
  EndOfTurn end;
  end.Add([this, start] { SnapshotActivityIfChanged(start); });
  end.Add([this, start, display] { RecordDisplayForNewUser(start, display); });
  const std::optional<int64_t> checkpoint_turn = BeginCheckpoint(composed);
  // Runs before the snapshot above: a taken-back turn is saved without its message.
  end.Add([this, start, checkpoint_turn] { DropUnansweredTurn(start, checkpoint_turn); });

  if (hooks_ && hooks_->Enabled()) {
    const int64_t n = NextHookTurn();
    if (hooks_->PromptSubmit(turn.ctx, composed, n).first) return Ok();
    end.Add([this, ctx = turn.ctx, n] { hooks_->Stop(ctx, LastAssistantText(History()), n); });
  }
  if (!runner_) return Ok();
  VUSK_TRY(runner_->Run(turn, composed));
  if (!PlanMode()) return Ok();
  return PlanApprovalHandOff(turn);
}

// After a planning turn: the user approves the plan, and the same turn carries it out.
Status Controller::PlanApprovalHandOff(const tool::CallContext& turn) {
  const std::string proposal = LastAssistantText(History());
  if (TrimSpace(proposal).empty()) return Ok();
  const permission::Approval approval =
      VUSK_TRY(RequestApproval(turn.ctx, std::string(kPlanApprovalTool), "", ""));
  if (!approval.approved) return Ok();

  SetPlanMode(false);
  const std::string todos = SeedPlanTodos(proposal);
  const int64_t exec_start = executor_ ? static_cast<int64_t>(MessageCount()) : 0;
  // Explicit ask and deny rules still hold: the approval manager checks them first. The flag is
  // cleared before the turn's other end-of-turn actions run.
  approval_->SetPlanAutoApprove(true);
  EndOfTurn end;
  end.Add([this] { approval_->SetPlanAutoApprove(false); });

  VUSK_TRY(runner_->Run(agent::WithUserImageAttachments(turn, {}), ComposeSynthetic(kPlanApprovedMessage)));
  if (!todos.empty() && !HasTodoUpdateSince(exec_start)) CompletePlanTodos(todos);
  return Ok();
}

}  // namespace vusk::control
