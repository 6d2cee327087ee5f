// Running a red-team run: the start that turns a confirmed disclosure into a queued run with the
// case's durable lease, the lease's heartbeat, the execution that drives the opponent runner
// through the guarded provider, the guard repeated at every checkpoint, and the one finish.
//
// The durable lease (table `leases`, one per case) says which process runs the case's run and
// until when: a live lease blocks any other start for the case in any process; a lease that was
// not renewed within 120 s lets the next start recover the abandoned run as `interrupted`.
//
//   RedTeamRuns runs(state, disclosures, jobs, session, {});
//   auto workspace = VUSK_TRY(runs.Start(request));   // bound "StartRedTeamRun"
//   ...
//   auto view = VUSK_TRY(runs.Answer(answer));        // bound "AnswerRedTeamClarification"
//   runs.Shutdown();   // running jobs end `interrupted` / `normal_shutdown`
//
// A tab switch or sign-in change finishes every job at once (the invalidation's reason, status
// `revoked`), on the caller's thread while it may hold the tab registry's write lock: that finish
// takes only the red-team lock and writes once, without the retry back-off.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/cases/case_left_in_clear_choice.h"
#include "desktop/core/bridge.h"
#include "desktop/redteam/red_team_disclosure.h"
#include "desktop/redteam/red_team_job.h"
#include "desktop/redteam/red_team_store.h"
#include "internal/domainstore/domainstore.h"
#include "internal/redteam/control_ledger.h"
#include "internal/redteam/runner.h"

namespace vusk::desktop {

struct StartRedTeamRunRequest {
  std::string WorkspaceRoot;
  std::string DisclosureID;
  std::string DisclosureSHA256;
  bool ConfirmedCivilCommercial = false;
  bool ConfirmedExternalSend = false;
  bool AcceptedUnknownRisk = false;
  // Her answer to the disclosure's findings left in clear ("leftInClear": {answer, notice}),
  // needed only when a redacted bundle has some.
  caseLeftInClearChoice LeftInClear;
};
Result<StartRedTeamRunRequest> StartRunRequestFromJSON(const json::Value& value);

// The lawyer's answer to a paused run's clarification questions.
struct AnswerRedTeamClarificationRequest {
  std::string WorkspaceRoot;
  std::string RunID;
  std::map<std::string, std::vector<std::string>> Selections;  // question id -> chosen frozen source ids
  std::vector<std::string> Unavailable;                        // question ids the lawyer cannot answer
};
Result<AnswerRedTeamClarificationRequest> AnswerRequestFromJSON(const json::Value& value);

// As long as the ledger keeps an attempt open without a sign of life from its program.
inline constexpr auto kRedTeamLeaseLife = redteam::kControlAttemptLife;

struct RedTeamLease {
  std::string OwnerNonceHash;
  std::string RunID;
  std::string ActiveTabID;
  uint64_t ActiveGeneration = 0;
  SystemTime HeartbeatAt = kZeroTime;
  SystemTime ExpiresAt = kZeroTime;
};
json::Value RedTeamLeaseJSON(const RedTeamLease& lease);
Result<RedTeamLease> RedTeamLeaseFromJSON(const json::Value& value);

// The case's lease in `snap` (keyed by the case key), if one decodes.
std::optional<RedTeamLease> RedTeamCaseLease(const domainstore::StoreSnapshot& snap, const std::string& case_key);

// A snapshot of the store, read again when another process's write replaced the file meanwhile.
Result<domainstore::StoreSnapshot> RedTeamSnapshot(const domainstore::Store& store);

// The status a run ends in for a reason code.
std::string RedTeamStatusForReason(std::string_view reason);

struct RedTeamRunOptions {
  std::function<SystemTime()> Clock;  // unset: the system clock
  std::chrono::milliseconds HeartbeatInterval{30000};
  // How long a finish keeps retrying a lost revision race while the job owns its lease.
  std::chrono::milliseconds FinishRetryFor{30000};
  // Test seam: runs before every try of a finish's store write (after its snapshot was read), so
  // a test can make that write lose a revision race.
  std::function<void(const std::string& case_root)> BeforeFinishWrite;
};

// The run record `run_id` of the snapshot, if it decodes.
std::optional<redteam::Run> RedTeamRunFromSnapshot(const domainstore::StoreSnapshot& snap, const std::string& run_id);
// A receipt of a run's state change, bound to the run's binding.
Result<RedTeamAuditReceipt> RedTeamRunReceipt(std::string event, const redteam::Run& run, std::string from,
                                              std::string to, SystemTime at);

class RedTeamRuns {
 public:
  RedTeamRuns(RedTeamState& state, RedTeamDisclosures& disclosures, RedTeamJobs& jobs, const AuthSession& session,
              RedTeamRunOptions options);
  ~RedTeamRuns();

  // The case's red-team workspace after the start; every failure is a sentence for the lawyer.
  Result<json::Value> Start(const StartRedTeamRunRequest& request);
  // The lawyer's cancel of the case's running run: ends it `canceled` and confirms the stored state.
  // A run no job of this program runs (a program before a restart left it, its lease still
  // alive) is closed at once, its ledger attempt with it.
  Status Cancel(std::string_view workspace_root, const std::string& run_id);
  // The lawyer's answer to the paused run's questions: stored once, then the run goes on.
  Result<json::Value> Answer(const AnswerRedTeamClarificationRequest& request);
  // A newly confirmed bundle of the case (empty hash: that bundle did not change) ends a job
  // disclosed with another one `stale` / `bundle_changed`.
  void CancelForBundleChange(std::string_view case_id, std::string_view material_sha256,
                             std::string_view legal_sha256);
  // Ends every registered job `interrupted` with `normal_shutdown` and joins the job tasks.
  void Shutdown();

  SystemTime Now() const;

 private:
  struct Shared;
  void Heartbeat(const std::shared_ptr<RedTeamJob>& job);
  void Execute(const std::shared_ptr<RedTeamJob>& job);
  // `retry`: a lost revision race is tried again with a back-off (not under the tab lock).
  void FinishJob(const std::shared_ptr<RedTeamJob>& job, std::string status, std::string reason,
                 std::vector<redteam::AttackCard> cards, bool retry = true);
  void FinishInvalidated(std::string_view reason);
  // Refused while the case's run works (this program's, or one a program before a restart left
  // whose lease still lives), before anything of a start is used or counted.
  Status CaseFree(std::string_view workspace_root);
  Status CancelLeftRun(const redTeamAccessLease& access, const std::string& run_id);
  // The notice of what stays in clear she accepted for the disclosure `request` names.
  Result<std::string> SettleLeftInClear(const StartRedTeamRunRequest& request);
  Status Guard(const Context& ctx, const std::shared_ptr<RedTeamJob>& job, std::string_view checkpoint);
  Status ValidateDurableLease(const domainstore::Store& store, const std::shared_ptr<RedTeamJob>& job);
  Status RevalidateRoute(const std::shared_ptr<RedTeamJob>& job) const;
  Status RevalidateControl(const std::shared_ptr<RedTeamJob>& job) const;
  bool OwnsLease(const domainstore::StoreSnapshot& snap, const std::shared_ptr<RedTeamJob>& job, SystemTime now) const;
  Status ReleaseLease(const domainstore::Store& store, const std::shared_ptr<RedTeamJob>& job,
                      const std::string& status, const std::string& reason);
  Status InProcessAuthorityLocked(const std::shared_ptr<RedTeamJob>& job) const;
  Status ToRunning(const domainstore::Store& store, const std::shared_ptr<RedTeamJob>& job);
  Status ToValidating(const domainstore::Store& store, const std::shared_ptr<RedTeamJob>& job);
  Status SaveClarification(const domainstore::Store& store, const std::shared_ptr<RedTeamJob>& job,
                           const std::vector<redteam::ClarificationQuestion>& questions);
  void StaleRun(const std::shared_ptr<RedTeamJob>& job, const std::string& reason);
  std::string JobReason(const std::shared_ptr<RedTeamJob>& job, std::string fallback) const;
  void SetJobReason(const std::shared_ptr<RedTeamJob>& job, const std::string& reason);
  // Keeps why the model's run failed for the run record and logs it.
  void NoteRunnerFailure(const std::shared_ptr<RedTeamJob>& job, const std::string& reason, const Error& err);
  // The ledger's admission of the runner's next model request; a refusal names the halt.
  Status AdmitRequest(const std::shared_ptr<RedTeamJob>& job);
  // Whether the provider may wait `wait` before trying the request again.
  bool RetryFits(const std::shared_ptr<RedTeamJob>& job, std::chrono::milliseconds wait) const;
  // By when the answer of a try sent now must begin, so that the run ends before its active time
  // reaches the policy's latency limit; none when the ledger cannot say.
  std::optional<std::chrono::steady_clock::time_point> AnswerDeadline(const std::shared_ptr<RedTeamJob>& job) const;
  // The round's request the service declined whole costs nothing.
  void SettleDeclinedRound(const std::shared_ptr<RedTeamJob>& job);
  // The run ends because the model service was down or busy: said, logged, no failure of its own.
  void FinishServiceFailure(const std::shared_ptr<RedTeamJob>& job, const Error& err);
  void Spawn(std::function<void()> task);

  RedTeamState& state_;
  RedTeamDisclosures& disclosures_;
  RedTeamJobs& jobs_;
  const AuthSession& session_;
  RedTeamRunOptions options_;
  std::mutex tasks_mu_;
  bool stopped_ = false;               // guarded by tasks_mu_
  struct Task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<Task> tasks_;            // guarded by tasks_mu_
  // Cleared by the destructor: the invalidation listener outlives this object in RedTeamState.
  std::shared_ptr<std::atomic<bool>> alive_ = std::make_shared<std::atomic<bool>>(true);
};

void RegisterRedTeamRunMethods(BoundMethods& methods, RedTeamRuns& runs);
void RegisterRedTeamMaterialMethods(BoundMethods& methods, RedTeamMaterialPreparations& preparations);

}  // namespace vusk::desktop
