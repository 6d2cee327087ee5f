// The working modes the front end sets on a live controller: plan mode, the auto-plan setting
// and the language the model reasons in. Each reaches the executing agent as well.
#include "internal/agent/reasoning_language.h"
#include "internal/base/strings.h"
#include "internal/control/controller.h"

namespace vusk::control {

void Controller::SetPlanMode(bool on) {
  {
    std::lock_guard lock(mu_);
    plan_mode_ = on;
  }
  if (executor_) executor_->SetPlanMode(on);
  if (auto* r = dynamic_cast<agent::Agent*>(runner_.get()); r && r != executor_.get()) r->SetPlanMode(on);
  if (auto* modes = dynamic_cast<RunnerModes*>(runner_.get())) modes->SetPlanMode(on);
}

void Controller::SetAutoPlan(const std::string& mode) {
  std::lock_guard lock(mu_);
  auto_plan_ = ToLower(TrimSpace(mode));
}

void Controller::SetReasoningLanguage(const std::string& language) {
  const std::string lang = agent::NormalizeReasoningLanguage(language);
  {
    std::lock_guard lock(mu_);
    reasoning_language_ = lang;
  }
  if (executor_) executor_->SetReasoningLanguage(lang);
  if (auto* r = dynamic_cast<agent::Agent*>(runner_.get()); r && r != executor_.get()) {
    r->SetReasoningLanguage(lang);
  }
  if (auto* modes = dynamic_cast<RunnerModes*>(runner_.get())) modes->SetReasoningLanguage(lang);
}

}  // namespace vusk::control
