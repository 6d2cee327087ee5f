// The run's side of the model service: the ledger's admission of each of the runner's requests,
// the provider's waits held to the run's latency limit, a request the service declined settled at
// nothing, and the end of a run the service failed (named, logged, no failure of its own).
#include <algorithm>

#include "desktop/redteam/red_team_control.h"
#include "desktop/redteam/red_team_run.h"
#include "internal/base/display_text.h"
#include "internal/base/log.h"

namespace vusk::desktop {

Status RedTeamRuns::AdmitRequest(const std::shared_ptr<RedTeamJob>& job) {
  auto ledger = OpenRedTeamControlLedger(disclosures_.Settings());
  Status admitted = ledger.ok() ? ledger->BeforeRequest(job->Disclosure.Control, job->RunID, Now()) : Status(ledger.error());
  if (admitted.ok()) {
    job->Service->BeginRound();
    return Ok();
  }
  // The ledger refuses a request only on a halt of the allocation (named) or a policy that changed.
  std::string reason = "policy_changed";
  if (ledger.ok()) {
    auto a = ledger->Allocation(job->Disclosure.Control.Manifest.AllocationID);
    if (a.ok() && *a && (*a)->Halted && RedTeamControlHalt((*a)->Reason)) reason = (*a)->Reason;
  }
  return RedTeamGuardError(RedTeamStatusForReason(reason), reason, admitted.error());
}

bool RedTeamRuns::RetryFits(const std::shared_ptr<RedTeamJob>& job, std::chrono::milliseconds wait) const {
  auto ledger = OpenRedTeamControlLedger(disclosures_.Settings());
  auto attempt = ledger.ok() ? ledger->Attempt(job->RunID) : Result<std::optional<redteam::ControlAttempt>>(ledger.error());
  if (!attempt.ok() || !*attempt) return false;
  // Half of the run's active time for waiting, the other half for the model's answers: a busy
  // service ends the run as unavailable, long before its latency could halt the allocation.
  const int64_t active = redteam::ControlAttemptActiveMillis(**attempt, Now());
  return active + wait.count() <= job->Disclosure.Control.Manifest.MaxLatencyMs / 2;
}

std::optional<std::chrono::steady_clock::time_point> RedTeamRuns::AnswerDeadline(
    const std::shared_ptr<RedTeamJob>& job) const {
  auto ledger = OpenRedTeamControlLedger(disclosures_.Settings());
  auto attempt = ledger.ok() ? ledger->Attempt(job->RunID) : Result<std::optional<redteam::ControlAttempt>>(ledger.error());
  if (!attempt.ok() || !*attempt) return std::nullopt;
  // A tenth of the limit is kept for ending the run, so a service that takes the request and
  // never answers ends it as the service's failure, never as a breach of the limit.
  const int64_t limit = job->Disclosure.Control.Manifest.MaxLatencyMs;
  const int64_t left = limit - limit / 10 - redteam::ControlAttemptActiveMillis(**attempt, Now());
  return std::chrono::steady_clock::now() + std::chrono::milliseconds(std::max<int64_t>(left, 0));
}

void RedTeamRuns::SettleDeclinedRound(const std::shared_ptr<RedTeamJob>& job) {
  if (!job->Service->TakeDeclined()) return;
  auto ledger = OpenRedTeamControlLedger(disclosures_.Settings());
  Status declined = ledger.ok() ? ledger->Decline(job->Disclosure.Control, job->RunID) : Status(ledger.error());
  if (!declined.ok()) {
    log::Error("desktop", "red-team ledger request not declined", {{"run", job->RunID}, {"reason", declined.error().Text()}});
  }
}

void RedTeamRuns::FinishServiceFailure(const std::shared_ptr<RedTeamJob>& job, const Error& err) {
  const std::string detail = job->Service->FailureDetail();
  {
    std::lock_guard lock(state_.Mu());
    job->ReasonDetail = detail;
    job->FailedByService = true;
  }
  // The administrator's trace: what the service's last try met (its status and media type, or
  // the connection's failure), else the run's own failure, bounded.
  const std::string met = job->Service->LastTry();
  log::Warn("desktop", "red-team run failed",
            {{"run", job->RunID}, {"reason", std::string(kRedTeamServiceUnavailable)}, {"detail", detail},
             {"error", NeutralizeDisplayText(met.empty() ? err.Text() : met, 300)}});
  FinishJob(job, "failed", std::string(kRedTeamServiceUnavailable), {});
}

}  // namespace vusk::desktop
