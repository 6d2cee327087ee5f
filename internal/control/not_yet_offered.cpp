// The branch operations this controller does not offer yet (copying, forking and switching
// branches, summarising from a turn): they say so instead of pretending to work. Checkpoint
// listing, plan mode and the reasoning language are real.
#include "internal/agent/reasoning_language.h"
#include "internal/base/strings.h"
#include "internal/control/controller.h"

namespace vusk::control {
namespace {
Error Unavailable(std::string_view what) { return Error::New(std::string(what) + " is not available in this session yet"); }
}  // namespace

std::vector<checkpoint::Meta> Controller::Checkpoints() const {
  // ckpt_mu_ guards the checkpoints_ pointer as well as the call; without a store the list is
  // simply empty.
  std::lock_guard lock(ckpt_mu_);
  return checkpoints_ ? checkpoints_->List() : std::vector<checkpoint::Meta>{};
}

bool Controller::CheckpointHasBoundary(int64_t turn) const {
  // The bounds are copied out so that MessageCount below runs after ckpt_mu_ has been released.
  std::map<int64_t, int64_t> bounds;
  {
    std::lock_guard lock(ckpt_mu_);
    if (checkpoints_) bounds = checkpoints_->Bounds();
  }
  auto it = bounds.find(turn);
  // A boundary counts only while it lies within the current history. With 4 messages, a boundary
  // of 4 still holds but one of 6 does not; a turn without a recorded boundary gives false.
  return it != bounds.end() && it->second <= static_cast<int64_t>(MessageCount());
}

void Controller::SetPlanMode(bool on) {
  {
    std::lock_guard lock(mu_);
    plan_mode_ = on;
  }
  // mu_ is released before the agents are called, so it is never held across their code.
  if (executor_) executor_->SetPlanMode(on);
  // The runner may be the executor itself or not an agent at all; the cast and the comparison keep
  // the mode from being set twice on one object.
  if (auto* r = dynamic_cast<agent::Agent*>(runner_.get()); r && r != executor_.get()) r->SetPlanMode(on);
}

void Controller::SetAutoPlan(const std::string& mode) {
  std::lock_guard lock(mu_);
  // Trimmed and lower-cased before storing, so " Auto " is kept as "auto".
  auto_plan_ = ToLower(TrimSpace(mode));
}

void Controller::SetReasoningLanguage(const std::string& language) {
  const std::string lang = agent::NormalizeReasoningLanguage(language);
  {
    std::lock_guard lock(mu_);
    reasoning_language_ = lang;
  }
  // The executor receives the normalized value, the same one stored in reasoning_language_.
  if (executor_) executor_->SetReasoningLanguage(lang);
}

Result<std::string> Controller::Branch(const std::string&) { return Unavailable("branching"); }
Result<std::string> Controller::Fork(int64_t) { return Unavailable("forking"); }
Result<std::string> Controller::ForkNamed(int64_t, const std::string&) { return Unavailable("forking"); }
Result<std::string> Controller::ForkSession(int64_t, const std::string&) { return Unavailable("forking"); }
Status Controller::SummarizeFrom(const Context&, int64_t) { return Unavailable("summarising"); }
Status Controller::SummarizeUpTo(const Context&, int64_t) { return Unavailable("summarising"); }
Result<agent::BranchInfo> Controller::SwitchBranch(const std::string&) { return Unavailable("switching branches"); }

}  // namespace vusk::control
