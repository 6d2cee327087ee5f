// The control ledger: durable accounting of red-team runs against the signed control policy, in
// `red-team-control-ledger.json` beside config.toml (one per user, shared by every case). It
// remembers the newest manifest seen (no rollback to an older signed file), one budget allocation
// per allocationId (reserve, attempts, failures, a sticky halt with its reason) and one attempt per
// run (requests, usage, billed cost, latency, final status).
//
// The allocation halts only on a breach of the policy: one request past the per-request limits
// (input or output tokens, its cost: `request_limit_exceeded`), a run's spend past
// `maxRunCostMinor` (`cost_exceeded`), a latency past its limit, a
// provider that answers without billable usage, too many failed runs, an operator stop, a clock
// set back. Ending one run never does: a request whose answer was cut (the lawyer's cancel, a tab
// switch, a bundle change, an answer over the size limit, the program quitting) is billed at its
// reservation's upper bound (`maxRequestCostMinor`), and only runs that failed on their own count
// as failures.
//
// A request is one of the runner's model requests: the provider's own retries of a request the
// model service declined (an error status, no connection, an answer that is no model's) are the
// same request, and a request the service declined costs nothing (`Decline`). A run that failed
// because the model service was down or busy did not fail on its own (`FailedBy::kModelService`).
//
// Latency is the run's active execution time: a run paused for the lawyer's clarification is not
// slow. `Pause` marks the pause's start; the run's next `BeforeRequest` (or its `Finish`) ends it,
// and only the time outside pauses is held against `maxLatencyMs`.
//
// A run's program renews its attempt (`Renew`, with every renewal of the run's lease) and every
// request is a sign of life too. Latency is measured to the last sign of life: a program that was
// killed or lost its power is not slow. An open attempt without a sign of life for longer than a
// lease lives (`kControlAttemptLife`) belonged to a program that is gone: the next look at its
// allocation closes it `interrupted`, its cut requests billed at their bound, its latency counted
// to the last sign of life and its pause kept a pause, so it neither halts the allocation later nor
// holds a place under `maxConcurrent`.
//
//   auto ledger = VUSK_TRY(redteam::OpenControlLedger(dir + "/red-team-control-ledger.json"));
//   VUSK_TRY(ledger.ObserveManifest(digest, manifest));
//   VUSK_TRY(ledger.Begin(binding, run_id, now));
//   VUSK_TRY(ledger.BeforeRequest(binding, run_id, now));   // before every model request
//   VUSK_TRY(ledger.RecordUsage(binding, run_id, usage, completed));
//   VUSK_TRY(ledger.Pause(binding, run_id, now));          // waiting for the lawyer's answer
//   ledger.Finish(binding, run_id, "completed", now);
//   ledger.Withdraw(binding, run_id);                     // a start refused after Begin: nothing counted
//
// Every refusal is ErrControlUnavailable(); the caller learns no detail. Each operation is one
// optimistic transaction over the whole file (retried on a lost race, at most 8 rounds), so
// ledgers opened on several threads or processes for one file stay consistent.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/domainstore/domainstore.h"
#include "internal/redteam/control.h"

namespace vusk::redteam {

inline constexpr std::string_view kControlLedgerFileName = "red-team-control-ledger.json";
inline constexpr int64_t kMaxLedgerRequestsPerRun = 3;
// How long an open attempt lives without a sign of life from its program (the run's lease life).
inline constexpr std::chrono::seconds kControlAttemptLife{120};

// One attempt record; also shown to the lawyer as the run's telemetry.
struct ControlAttempt {
  std::string RunID;
  std::string AllocationID;
  std::string RuntimeProfileSHA256;
  std::string ManifestSHA256;
  std::string PolicyVersion;
  std::string Currency;
  SystemTime StartedAt = kZeroTime;
  std::optional<SystemTime> CompletedAt;
  std::string Status;
  std::string Reason;
  int64_t LatencyMs = 0;  // active execution time: from start to finish, less the pauses
  int64_t PausedMs = 0;   // time spent in ended pauses (stored only when not 0)
  std::optional<SystemTime> PausedAt;  // start of the pause going on, if any
  std::optional<SystemTime> RenewedAt;  // the program's last sign of life after the start, if any
  int64_t Requests = 0;
  int64_t UsageReports = 0;
  int64_t InputTokens = 0;
  int64_t OutputTokens = 0;
  int64_t CostMinor = 0;
  bool CostKnown = false;
  std::string CostBasis;
  int64_t ReservedMinor = 0;
};

struct ControlAllocation {
  std::string ID;
  std::string Currency;
  std::string AuthorizationID;
  uint64_t Revision = 0;
  std::string ManifestSHA256;
  int64_t ReservedMinor = 0;
  int64_t Attempts = 0;
  int64_t Failures = 0;  // attempts that ended "failed"
  bool Halted = false;
  std::string Reason;
};

// Who failed a run that ends "failed": the run itself (the model broke a rule, the program could
// not go on) or the model service, down or busy. Only the run's own failures count.
enum class FailedBy { kRun, kModelService };

// The attempt's active execution time until `until`: from its start, less its pauses (a pause going
// on stops the count at its start).
int64_t ControlAttemptActiveMillis(const ControlAttempt& attempt, SystemTime until);

// The newest manifest a ledger has seen: a manifest is taken only when its revision is above it,
// or the same revision with the same bytes (`FollowsHead`).
struct ControlPolicyHead {
  uint64_t Revision = 0;
  std::string ManifestSHA256;
  bool FollowsHead(uint64_t revision, std::string_view manifest_sha256) const {
    return revision > Revision || (revision == Revision && manifest_sha256 == ManifestSHA256);
  }
};

// The usage a provider reported for one response.
struct LedgerUsage {
  int64_t PromptTokens = 0;
  int64_t CompletionTokens = 0;
};

class ControlLedger {
 public:
  Status ObserveManifest(std::string_view manifest_sha256, const ControlManifest& manifest) const;
  // `live_run`: the caller's own run, alive at `now`, whose latency counts to `now`.
  Status Check(const ControlBinding& binding, SystemTime now, std::string_view live_run = {}) const;
  Status Begin(const ControlBinding& binding, const std::string& run_id, SystemTime now) const;
  Status BeforeRequest(const ControlBinding& binding, const std::string& run_id, SystemTime now) const;
  // One model answer: `completed` when it reached its normal end (a cut one is billed at its bound).
  Status RecordUsage(const ControlBinding& binding, const std::string& run_id, std::optional<LedgerUsage> usage,
                     bool completed) const;
  // The run waits for the lawyer from `now` on; the time until its next request is not latency.
  Status Pause(const ControlBinding& binding, const std::string& run_id, SystemTime now) const;
  // The model service declined the run's last admitted request without serving it (an error
  // status, no connection, an answer that is no model's): it costs nothing.
  Status Decline(const ControlBinding& binding, const std::string& run_id) const;
  Status Finish(const ControlBinding& binding, const std::string& run_id, std::string_view status,
                SystemTime completed_at, FailedBy failed_by = FailedBy::kRun) const;
  // The attempt of a start that was refused after Begin (before any request): removed, with its
  // place and reservation given back, as if it had never begun.
  Status Withdraw(const ControlBinding& binding, const std::string& run_id) const;
  // The program of the run's open attempt is gone and the lawyer closed what it left: closed now
  // in `status`, its latency counted to the last sign of life, as an abandoned attempt is closed.
  Status Abandon(const ControlBinding& binding, const std::string& run_id, std::string_view status,
                 SystemTime now) const;
  // The run's program is alive at `now` (its lease was renewed); nothing for an ended attempt.
  Status Renew(const std::string& run_id, SystemTime now) const;

  // Read-only views for the status page, the administrator's tool and tests.
  Result<std::optional<ControlPolicyHead>> PolicyHead() const;
  Result<std::optional<ControlAttempt>> Attempt(const std::string& run_id) const;
  Result<std::optional<ControlAllocation>> Allocation(const std::string& allocation_id) const;
  // The attempts of the allocation that are still open.
  Result<int64_t> OpenAttempts(const std::string& allocation_id) const;

  const domainstore::Store& Store() const { return store_; }

 private:
  friend Result<ControlLedger> OpenControlLedger(const std::string& path);
  explicit ControlLedger(domainstore::Store store) : store_(std::move(store)) {}
  domainstore::Store store_;
};

Result<ControlLedger> OpenControlLedger(const std::string& path);

}  // namespace vusk::redteam
