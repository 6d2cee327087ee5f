// A started run's two tasks and its one end: the heartbeat renews the durable lease, the
// execution drives the opponent runner through the guarded provider (every checkpoint guarded,
// usage recorded in the control ledger), and the finish writes the final state, the receipts and
// the cards, deletes the lease, closes the ledger attempt and unregisters the job.
#include <chrono>
#include <thread>

#include "desktop/materials/case_redaction_outbound.h"
#include "desktop/redteam/red_team_left_in_clear.h"
#include "desktop/redteam/red_team_run.h"
#include "desktop/redteam/red_team_store.h"
#include "internal/base/display_text.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/boot/provider_build.h"
#include "internal/outbound/redacted_cases.h"

namespace vusk::desktop {
namespace {

// Shared by the state writes below and by the tries `FinishJob` makes without back-off.
constexpr int kStateAttempts = 4;

bool Conflict(const Error& e) { return e.Has(domainstore::kRevisionConflictCode); }

// Unreadable text counts as expired, and the end instant is already outside the allowed time.
bool Expired(const std::string& text, SystemTime now) {
  auto t = ParseRFC3339(text);
  return !t.ok() || now >= *t;
}

// Why the control policy withdrew a running run: the allocation's halt (a breach, named), else
// a policy that changed or no longer verifies.
std::string ControlEndReason(const Error& err) {
  const std::string reason = RedTeamControlRefusalReason(err);
  return RedTeamControlHalt(reason) ? reason : "policy_changed";
}

}  // namespace

// A matching record that does not decode is passed over, so callers get the same empty result for
// a missing run and an unreadable one. The parse limit, 64 << 20, is 67,108,864 bytes.
std::optional<redteam::Run> RedTeamRunFromSnapshot(const domainstore::StoreSnapshot& snap, const std::string& run_id) {
  auto it = snap.Tables.find("runs");
  if (it == snap.Tables.end()) return std::nullopt;
  for (const auto& rec : it->second) {
    if (rec.Key != run_id) continue;
    auto v = json::ParseStrict(rec.Value, 64 << 20);
    if (!v.ok()) continue;
    auto run = redteam::RunFromJSON(*v);
    if (run.ok()) return std::move(*run);
  }
  return std::nullopt;
}

// Fills what the run receipts share; reason, tool and count are left to the caller. The time is
// passed in so that the receipt and the run record written with it carry the same instant.
Result<RedTeamAuditReceipt> RedTeamRunReceipt(std::string event, const redteam::Run& run, std::string from,
                                              std::string to, SystemTime at) {
  RedTeamAuditReceipt r =
      VUSK_TRY(NewRedTeamAuditReceipt(std::move(event), run.Binding.CaseID, redteam::RunToJSON(run)["binding"]));
  r.RunID = run.RunID;
  r.MaterialSHA = run.MaterialBundleSHA256;
  r.LegalSHA = run.LegalBundleSHA256;
  r.FromStatus = std::move(from);
  r.ToStatus = std::move(to);
  r.CreatedAt = at;
  return r;
}

// Takes the state mutex, so it must not be called with it held. `InProcessAuthorityLocked` and
// `FinishJob` read the field directly for that reason.
std::string RedTeamRuns::JobReason(const std::shared_ptr<RedTeamJob>& job, std::string fallback) const {
  std::lock_guard lock(state_.Mu());
  return job->ReasonCode.empty() ? fallback : job->ReasonCode;
}

void RedTeamRuns::NoteRunnerFailure(const std::shared_ptr<RedTeamJob>& job, const std::string& reason,
                                    const Error& err) {
  const std::optional<redteam::RunnerFailure> failure = redteam::RunnerFailureOf(err);
  // Only a known failure code is kept, and a tool name only for `unauthorized_tool` and when it is
  // plain, so arbitrary text from the model does not enter the run record. A non-empty `detail`
  // also implies that `failure` is set, which makes the next dereference valid.
  const std::string detail = failure && redteam::KnownRunnerFailure(failure->Code) ? failure->Code : "";
  const std::string tool = detail == "unauthorized_tool" && redteam::PlainToolName(failure->Tool) ? failure->Tool : "";
  {
    std::lock_guard lock(state_.Mu());
    // Must be set before `FinishJob`, which copies both fields into a run that ends as failed.
    job->ReasonDetail = detail;
    job->RefusedTool = tool;
  }
  // The administrator's trace of a model that broke its bounds (a prompt injection asks for tools
  // outside the five); the run record keeps the same detail.
  // The error may quote what the model sent (a tool name of any length): bounded.
  log::Warn("desktop", "red-team run failed",
            {{"run", job->RunID}, {"reason", reason}, {"detail", detail}, {"tool", tool},
             {"error", NeutralizeDisplayText(err.Text(), 300)}});
}

// The first reason wins: once a job is ending for one cause, the failures that follow from it do
// not replace that cause. Invalidation and a bundle change write the field directly and do
// override it.
void RedTeamRuns::SetJobReason(const std::shared_ptr<RedTeamJob>& job, const std::string& reason) {
  std::lock_guard lock(state_.Mu());
  if (job->ReasonCode.empty()) job->ReasonCode = reason;
}

// The caller holds the state mutex, and keeps it through the store write that depends on the
// result. The job must be registered, belong to the active generation and not be cancelled.
Status RedTeamRuns::InProcessAuthorityLocked(const std::shared_ptr<RedTeamJob>& job) const {
  if (jobs_.RegisteredLocked(job) && state_.ActiveGenerationLocked() == job->Lease.ActiveGeneration &&
      !job->Ctx.Done()) {
    return Ok();
  }
  const std::string reason = job->ReasonCode.empty() ? "canceled" : job->ReasonCode;
  return RedTeamGuardError(RedTeamStatusForReason(reason), reason,
                           Error::New("red-team in-process authority changed"));
}

// Proves ownership only for the given snapshot. A caller that writes on the strength of it must
// pass that snapshot's revision to `ApplyIfRevision`, so that a lease taken over in between makes
// the write fail. The expiry must lie strictly after `now`.
bool RedTeamRuns::OwnsLease(const domainstore::StoreSnapshot& snap, const std::shared_ptr<RedTeamJob>& job,
                            SystemTime now) const {
  auto it = snap.Tables.find("leases");
  if (it == snap.Tables.end()) return false;
  for (const auto& rec : it->second) {
    // Leases are keyed by case, not by run, so the record found may belong to another run or
    // another process. The comparisons below decide that.
    if (rec.Key != job->CaseKey) continue;
    auto v = json::ParseStrict(rec.Value, 1 << 16);
    if (!v.ok()) return false;
    auto l = RedTeamLeaseFromJSON(*v);
    return l.ok() && l->RunID == job->RunID && l->OwnerNonceHash == RedTeamOwnerHash(state_) &&
           l->ActiveTabID == job->Lease.ActiveTabID && l->ActiveGeneration == job->Lease.ActiveGeneration &&
           l->ExpiresAt > now;
  }
  return false;
}

// Deletes the lease and ends the stored run in one write. Finding no lease of this run and process
// is a success without any change.
Status RedTeamRuns::ReleaseLease(const domainstore::Store& store, const std::shared_ptr<RedTeamJob>& job,
                                 const std::string& status, const std::string& reason) {
  domainstore::StoreSnapshot snap = VUSK_TRY(RedTeamSnapshot(store));
  bool ours = false;
  for (const auto& rec : snap.Tables["leases"]) {
    if (rec.Key != job->CaseKey) continue;
    auto v = json::ParseStrict(rec.Value, 1 << 16);
    if (!v.ok()) continue;
    auto l = RedTeamLeaseFromJSON(*v);
    // Expiry, tab and generation are not compared here as they are in `OwnsLease`: a lease that
    // has run out, or whose tab has moved on, can still be cleared by the run and process that
    // took it.
    ours = l.ok() && l->RunID == job->RunID && l->OwnerNonceHash == RedTeamOwnerHash(state_);
  }
  if (!ours) return Ok();
  std::vector<domainstore::Mutation> muts = {domainstore::Mutation::Delete("leases", job->CaseKey)};
  json::Value stored;
  auto found = store.Get("runs", job->RunID, &stored);
  if (found.ok() && *found) {
    redteam::Run run = VUSK_TRY(redteam::RunFromJSON(stored));
    // Read before the status is overwritten, because the receipt needs both ends of the change.
    const std::string from = run.Status;
    const SystemTime now = Now();
    run.Status = status;
    run.ReasonCode = reason;
    run.UpdatedAt = now;
    run.CompletedAt = now;
    RedTeamAuditReceipt r = VUSK_TRY(RedTeamRunReceipt("run_finished", run, from, status, now));
    r.ReasonCode = reason;
    muts.push_back(domainstore::Mutation::Put("runs", run.RunID, redteam::RunToJSON(run)));
    muts.push_back(RedTeamAuditMutation(r));
  }
  auto applied = store.ApplyIfRevision(snap.Revision, muts);
  if (!applied.ok()) return applied.error();
  return Ok();
}

// Tells two failures apart: a store that cannot be read returns an error and leaves the job
// running, while a lease that is no longer owned cancels the job.
Status RedTeamRuns::ValidateDurableLease(const domainstore::Store& store, const std::shared_ptr<RedTeamJob>& job) {
  auto snap = RedTeamSnapshot(store);
  if (!snap.ok()) return RedTeamGuardError("interrupted", "lease_unavailable", snap.error());
  if (OwnsLease(*snap, job, Now())) return Ok();
  // The reason is set before the cancellation, so whoever wakes on the signal finds `lease_lost`
  // and not the fallback `canceled`.
  SetJobReason(job, "lease_lost");
  job->Cancel();
  (void)ReleaseLease(store, job, "interrupted", "lease_lost");
  return RedTeamGuardError("interrupted", "lease_lost", Error::New("red-team durable lease is no longer owned"));
}

// Resolves the model route again from the present configuration and compares it with what was
// disclosed. An unresolvable route and a changed one give the same message, since both need a new
// disclosure.
Status RedTeamRuns::RevalidateRoute(const std::shared_ptr<RedTeamJob>& job) const {
  const Error changed = Error::New("模型路线或凭据已变化，请重新确认外发披露");
  const RedTeamDisclosureRecord& d = job->Disclosure;
  auto route = ResolveRedTeamRouteForRoot(job->Lease.Access.Root, d.ModelRef);
  if (!route.ok()) return changed;
  const json::Value& m = d.Manifest;
  // The endpoint fingerprint can be recomputed from a URL alone, so it says nothing about the key.
  // A replaced key or proxy password shows in the credential binding.
  if (route->Endpoint.Fingerprint != m.value("endpointFingerprint", "") || !m.contains("route") ||
      route->Route.Fingerprint != m["route"].value("fingerprint", "") ||
      RedTeamCredentialBinding(state_.ProcessNonce(), route->Entry, route->PrivateProxyURL) != d.CredentialBinding ||
      route->PrivateProxyURL != d.PrivateProxyURL) {
    return changed;
  }
  return Ok();
}

Status RedTeamRuns::RevalidateControl(const std::shared_ptr<RedTeamJob>& job) const {
  const RedTeamDisclosureRecord& d = job->Disclosure;
  auto route = ResolveRedTeamRouteForRoot(job->Lease.Access.Root, d.ModelRef);
  if (!route.ok()) return redteam::ErrControlUnavailable();
  // A manifest without `redactionEnabled` is taken as redaction on. The resolver's own error is
  // passed through unchanged, so that `ControlEndReason` can recognise a halt in it.
  auto control = ResolveRedTeamControl(disclosures_.Settings(), job->Lease, route->Endpoint, route->Route,
                                       d.Manifest.value("redactionEnabled", true), Now());
  if (!control.ok()) return control.error();
  // A policy that still resolves is not enough: it must be the same manifest and runtime profile
  // the disclosure was made under.
  if (control->ManifestSHA256 != d.Control.ManifestSHA256 ||
      control->RuntimeProfileSHA256 != d.Control.RuntimeProfileSHA256) {
    return redteam::ErrControlUnavailable();
  }
  return Ok();
}

// Marks the run and its current cards as stale because what they rest on has changed. It is best
// effort and reports nothing: an unreadable store or a missing run ends it silently. It takes
// `StoreWrites`, so callers must not hold that lock.
void RedTeamRuns::StaleRun(const std::shared_ptr<RedTeamJob>& job, const std::string& reason) {
  auto store = OpenRedTeamStore(job->Lease.Access.Root);
  if (!store.ok()) return;
  for (int attempt = 0; attempt < kStateAttempts; ++attempt) {
    std::lock_guard writes(job->StoreWrites);
    auto snap = RedTeamSnapshot(*store);
    if (!snap.ok()) return;
    const SystemTime now = Now();
    std::vector<domainstore::Mutation> muts;
    auto run = RedTeamRunFromSnapshot(*snap, job->RunID);
    if (!run) return;
    const std::string from = run->Status;
    // `completed` is included because finished results also lose their basis when the material
    // changes. Runs that ended in other ways keep their status and reason.
    if (from == "queued" || from == "running" || from == "awaiting_clarification" || from == "validating" ||
        from == "completed") {
      run->Status = "stale";
      run->ReasonCode = reason;
      run->UpdatedAt = now;
      run->CompletedAt = now;
      auto r = RedTeamRunReceipt("run_stale", *run, from, "stale", now);
      if (!r.ok()) return;
      r->ReasonCode = reason;
      muts.push_back(domainstore::Mutation::Put("runs", run->RunID, redteam::RunToJSON(*run)));
      muts.push_back(RedTeamAuditMutation(*r));
    }
    for (const auto& rec : snap->Tables["cards"]) {
      auto v = json::ParseStrict(rec.Value, 64 << 20);
      if (!v.ok()) continue;
      auto card = redteam::AttackCardFromJSON(*v);
      // The table may hold cards of other runs, so only current cards of this run are changed.
      if (!card.ok() || card->RunID != job->RunID || card->LifecycleStatus != "current") continue;
      card->LifecycleStatus = "stale";
      ++card->CardRevision;
      muts.push_back(domainstore::Mutation::Put("cards", rec.Key, redteam::AttackCardToJSON(*card)));
    }
    if (muts.empty()) return;
    auto applied = store->ApplyIfRevision(snap->Revision, muts);
    // Only a lost revision race is worth another round, which reads the run and the cards anew.
    if (applied.ok() || !Conflict(applied.error())) return;
  }
}

// Goes from cancellation and tab authority over policy, lease and expiry to the bundles, and
// returns a guard error with the status and reason the run should end in. Call it with neither the
// state mutex nor `StoreWrites` held, since `JobReason` takes the first and `StaleRun` the second.
Status RedTeamRuns::Guard(const Context& ctx, const std::shared_ptr<RedTeamJob>& job, std::string_view checkpoint) {
  if (ctx.Done() || job->Ctx.Done()) {
    const std::string reason = JobReason(job, "canceled");
    // The call's own context error is preferred, then the job's, then a generic one, so the error
    // has a cause in each case.
    return RedTeamGuardError(RedTeamStatusForReason(reason), reason,
                             ctx.Err().value_or(job->Ctx.Err().value_or(Error::New("context canceled"))));
  }
  if (auto st = state_.Revalidate(job->Lease); !st.ok()) {
    const std::string reason = JobReason(job, "authority_revoked");
    return RedTeamGuardError(RedTeamStatusForReason(reason), reason, st.error());
  }
  if (auto st = RevalidateControl(job); !st.ok()) {
    const std::string reason = ControlEndReason(st.error());
    return RedTeamGuardError(RedTeamStatusForReason(reason), reason, st.error());
  }
  auto store = OpenRedTeamStore(job->Lease.Access.Root);
  if (!store.ok()) return RedTeamGuardError("interrupted", "lease_unavailable", store.error());
  // This step can change state: on a lost lease it cancels the job and tries to release the lease
  // before the error comes back.
  VUSK_TRY(ValidateDurableLease(*store, job));
  const json::Value& m = job->Disclosure.Manifest;
  if (Expired(job->Disclosure.ExpiresAt, Now())) {
    return RedTeamGuardError("disclosure_expired", "disclosure_expired", Error::New("red-team disclosure expired"));
  }
  // The material is built again from the case as it is now. This catches an edit made while the
  // stored bundle still has the disclosed hash.
  auto rebuilt = BuildRedTeamMaterialBundle(session_, job->Lease.Access);
  if (!rebuilt.ok() || rebuilt->SHA256 != m.value("materialBundleSha256", "")) {
    StaleRun(job, "material_changed");
    return RedTeamGuardError("stale", "material_changed", Error::New("red-team material changed"));
  }
  // The stored bundles are compared separately: they can be replaced, and the legal bundle is not
  // covered by the rebuild above.
  auto bundles = LoadCurrentRedTeamBundles(*store, job->Lease.Access.CaseID);
  if (!bundles.ok() || bundles->first.SHA256 != m.value("materialBundleSha256", "") ||
      bundles->second.SHA256 != m.value("legalBundleSha256", "")) {
    StaleRun(job, "bundle_changed");
    return RedTeamGuardError("stale", "bundle_changed", Error::New("red-team bundle changed"));
  }
  // The route matters only where something is about to be sent, so the checkpoints around saving
  // skip this test.
  if (checkpoint == "before_provider_post" || checkpoint == "before_http_post") {
    if (auto st = RevalidateRoute(job); !st.ok()) return RedTeamGuardError("revoked", "route_changed", st.error());
  }
  return Ok();
}

// Runs until the job's context is done, and the first beat comes one interval after the start.
// Policy and expiry are tested in each beat, so a run also ends while it waits for the lawyer and
// `Execute` is not running.
void RedTeamRuns::Heartbeat(const std::shared_ptr<RedTeamJob>& job) {
  while (!job->Ctx.WaitFor(options_.HeartbeatInterval)) {
    const SystemTime now = Now();
    if (auto st = RevalidateControl(job); !st.ok()) {
      const std::string reason = ControlEndReason(st.error());
      // Recorded before the finish, because `FinishJob` cancels the job and the execution then
      // reports the reason stored here.
      SetJobReason(job, reason);
      return FinishJob(job, RedTeamStatusForReason(reason), reason, {});
    }
    if (Expired(job->Disclosure.ExpiresAt, now)) {
      SetJobReason(job, "disclosure_expired");
      return FinishJob(job, "disclosure_expired", "disclosure_expired", {});
    }
    // The store's part runs under the job's write lock; a store that cannot be read or written
    // ends the job after the lock is let go (the finish takes it too).
    enum class Beat { kRenewed, kLost, kUnavailable };
    const Beat beat = [&] {
      std::lock_guard writes(job->StoreWrites);
      auto store = OpenRedTeamStore(job->Lease.Access.Root);
      auto snap = store.ok() ? RedTeamSnapshot(*store) : Result<domainstore::StoreSnapshot>(store.error());
      if (!snap.ok()) return Beat::kUnavailable;
      // Ownership and renewal use the same snapshot, so a lease taken over after the read makes
      // the write below conflict instead of being overwritten.
      if (!OwnsLease(*snap, job, now)) {
        SetJobReason(job, "lease_lost");
        job->Cancel();
        (void)ReleaseLease(*store, job, "interrupted", "lease_lost");
        return Beat::kLost;
      }
      json::Value stored;
      for (const auto& rec : snap->Tables["leases"]) {
        if (rec.Key == job->CaseKey) stored = json::ParseStrict(rec.Value, 1 << 16).value_or(json::Value());
      }
      auto lease = RedTeamLeaseFromJSON(stored);
      if (!lease.ok()) return Beat::kRenewed;
      // The ledger hears the program is alive first, so whoever sees the lease renewed sees the
      // attempt renewed too: only a program that is gone leaves its attempt to be closed for it.
      auto ledger = OpenRedTeamControlLedger(disclosures_.Settings());
      Status renewed = ledger.ok() ? ledger->Renew(job->RunID, now) : Status(ledger.error());
      // A ledger that cannot be renewed is logged but does not stop the lease from being renewed.
      if (!renewed.ok()) {
        log::Error("desktop", "red-team ledger attempt not renewed", {{"run", job->RunID}, {"reason", renewed.error().Text()}});
      }
      lease->HeartbeatAt = now;
      // The new life counts from the start of the beat, so time spent on the ledger is not added
      // to it.
      lease->ExpiresAt = now + kRedTeamLeaseLife;
      auto put = store->ApplyIfRevision(snap->Revision, {domainstore::Mutation::Put("leases", job->CaseKey,
                                                                                      RedTeamLeaseJSON(*lease))});
      // A conflict means that another write got in first, not that the lease is gone. The lease
      // keeps its earlier expiry and the next beat tries again.
      return put.ok() || Conflict(put.error()) ? Beat::kRenewed : Beat::kUnavailable;
    }();
    if (beat == Beat::kLost) return;  // the execution, seeing the signal, finishes the job
    if (beat == Beat::kUnavailable) {
      SetJobReason(job, "lease_unavailable");
      return FinishJob(job, "interrupted", "lease_unavailable", {});
    }
  }
}

// Accepts `queued` for a first start and `running` for a resumed one, since `Answer` has already
// stored `running`. When all tries lose the race, the last conflict is returned.
Status RedTeamRuns::ToRunning(const domainstore::Store& store, const std::shared_ptr<RedTeamJob>& job) {
  Error last = domainstore::ErrRevisionConflict();
  for (int attempt = 0; attempt < kStateAttempts; ++attempt) {
    std::lock_guard writes(job->StoreWrites);
    domainstore::StoreSnapshot snap = VUSK_TRY(RedTeamSnapshot(store));
    auto run = RedTeamRunFromSnapshot(snap, job->RunID);
    if (!run) return Error::New("red-team run not found");
    const SystemTime now = Now();
    if (!OwnsLease(snap, job, now)) {
      return RedTeamGuardError("interrupted", "lease_lost", Error::New("red-team durable lease is no longer owned"));
    }
    // Taken after `StoreWrites` and held through the write, so the authority just tested still
    // stands when the status is stored.
    std::lock_guard lock(state_.Mu());
    VUSK_TRY(InProcessAuthorityLocked(job));
    if (run->Status != "queued" && run->Status != "running") {
      // The stored status and reason travel in the guard error, so `Execute` ends the job the way
      // the run already ended.
      return RedTeamGuardError(run->Status, run->ReasonCode, Error::New("red-team terminal state cannot return to running"));
    }
    run->Status = "running";
    run->UpdatedAt = now;
    auto put = store.ApplyIfRevision(snap.Revision, {domainstore::Mutation::Put("runs", run->RunID, redteam::RunToJSON(*run))});
    if (put.ok()) return Ok();
    if (!Conflict(put.error())) return put.error();
    last = put.error();
  }
  return last;
}

Status RedTeamRuns::ToValidating(const domainstore::Store& store, const std::shared_ptr<RedTeamJob>& job) {
  // Called before the loop because the guard may take `StoreWrites` and the state mutex, which the
  // loop holds.
  VUSK_TRY(Guard(job->Ctx, job, "before_validating_state_save"));
  Error last = domainstore::ErrRevisionConflict();
  for (int attempt = 0; attempt < kStateAttempts; ++attempt) {
    std::lock_guard writes(job->StoreWrites);
    domainstore::StoreSnapshot snap = VUSK_TRY(RedTeamSnapshot(store));
    const SystemTime now = Now();
    auto run = RedTeamRunFromSnapshot(snap, job->RunID);
    if (!run) return Error::New("red-team run not found");
    if (!OwnsLease(snap, job, now)) {
      return RedTeamGuardError("interrupted", "lease_lost", Error::New("red-team durable lease changed before validation"));
    }
    // A repeated phase signal succeeds without a second write or receipt.
    if (run->Status == "validating") return Ok();
    if (run->Status != "running") {
      return RedTeamGuardError(run->Status, run->ReasonCode, Error::New("red-team run cannot enter validation"));
    }
    std::lock_guard lock(state_.Mu());
    VUSK_TRY(InProcessAuthorityLocked(job));
    run->Status = "validating";
    // Usage so far is saved with the state change, so the stored run shows it even if the finish
    // cannot be saved.
    run->Usage = job->Usage;
    run->UpdatedAt = now;
    RedTeamAuditReceipt r = VUSK_TRY(RedTeamRunReceipt("run_validating", *run, "running", "validating", now));
    r.ToolName = "submit_attack_cards";
    r.Count = 1;
    auto put = store.ApplyIfRevision(
        snap.Revision, {domainstore::Mutation::Put("runs", run->RunID, redteam::RunToJSON(*run)), RedTeamAuditMutation(r)});
    if (put.ok()) return Ok();
    if (!Conflict(put.error())) return put.error();
    last = put.error();
  }
  return last;
}

// Pauses the run: the new status, the questions and the receipt go into one write, so a run that
// awaits an answer has its questions stored.
Status RedTeamRuns::SaveClarification(const domainstore::Store& store, const std::shared_ptr<RedTeamJob>& job,
                                      const std::vector<redteam::ClarificationQuestion>& questions) {
  VUSK_TRY(Guard(job->Ctx, job, "before_clarification_save"));
  Error last = domainstore::ErrRevisionConflict();
  for (int attempt = 0; attempt < kStateAttempts; ++attempt) {
    std::lock_guard writes(job->StoreWrites);
    domainstore::StoreSnapshot snap = VUSK_TRY(RedTeamSnapshot(store));
    const SystemTime now = Now();
    auto run = RedTeamRunFromSnapshot(snap, job->RunID);
    // Stricter than `ToRunning`: only a run stored as `running` may pause.
    if (!run || run->Status != "running") return Error::New("red-team run is unavailable");
    if (!OwnsLease(snap, job, now)) {
      return RedTeamGuardError("interrupted", "lease_lost",
                               Error::New("red-team durable lease changed before clarification save"));
    }
    const std::string from = run->Status;
    std::lock_guard lock(state_.Mu());
    VUSK_TRY(InProcessAuthorityLocked(job));
    run->Status = "awaiting_clarification";
    run->Usage = job->Usage;
    run->UpdatedAt = now;
    RedTeamAuditReceipt r = VUSK_TRY(RedTeamRunReceipt("clarification_requested", *run, from, "awaiting_clarification", now));
    r.ToolName = "request_lawyer_clarification";
    r.Count = static_cast<int64_t>(questions.size());
    json::Value qs = json::Value::array();
    for (const auto& q : questions) {
      // These field names and types are what `ClarificationFromSnapshot` demands when the answer
      // comes; a change here must be made there too.
      qs.push_back({{"questionId", q.QuestionID}, {"question", q.Question}, {"allowedSourceIds", q.AllowedSourceIDs}});
    }
    auto put = store.ApplyIfRevision(
        snap.Revision, {domainstore::Mutation::Put("runs", run->RunID, redteam::RunToJSON(*run)),
                        domainstore::Mutation::Put("clarifications", run->RunID, {{"runId", run->RunID}, {"questions", qs}}),
                        RedTeamAuditMutation(r)});
    if (put.ok()) return Ok();
    if (!Conflict(put.error())) return put.error();
    last = put.error();
  }
  return last;
}

// Serves the first start and the resume after an answer, building route, transport and provider
// anew each time. Every way out goes through `FinishJob`, except the pause, because an early
// return without it would leave the job registered and its lease alive.
void RedTeamRuns::Execute(const std::shared_ptr<RedTeamJob>& job) {
  auto store = OpenRedTeamStore(job->Lease.Access.Root);
  if (!store.ok()) return FinishJob(job, "failed", "store_unavailable", {});
  auto bundles = LoadCurrentRedTeamBundles(*store, job->Lease.Access.CaseID);
  if (!bundles.ok()) return FinishJob(job, "failed", "bundle_unavailable", {});
  const RedTeamDisclosureRecord& d = job->Disclosure;

  auto route = ResolveRedTeamRouteForRoot(job->Lease.Access.Root, d.ModelRef);
  if (!route.ok()) return FinishJob(job, "failed", "provider_unavailable", {});
  // Both provider kinds get the same bounds: a stalled peer must not hold the lease for ever.
  using namespace std::chrono_literals;
  auto inner = netclient::NewHTTPClient(route->ProxySpec, {.DialTimeout = 30s,
                                                           .KeepAlive = 30s,
                                                           .TLSHandshakeTimeout = 15s,
                                                           .ResponseHeaderTimeout = 120s});
  if (!inner.ok()) return FinishJob(job, "failed", "provider_unavailable", {});
  // The provider reports a refused request only as a failed request: the guard's refusal is kept
  // here. A try after one that may have been served is the service trace's to refuse.
  auto transport_guard = [this, job](const Context& ctx) -> Status {
    VUSK_TRY(job->Service->BeforeTry());
    // Set before the guard, which rebuilds the material and reads the store, so that work counts
    // against the deadline.
    job->Service->AnswerBy(AnswerDeadline(job));
    Status admitted = Guard(ctx, job, "before_http_post");
    if (!admitted.ok()) {
      std::lock_guard lock(state_.Mu());
      // Keeps the first refusal: later tries fail as a consequence, and the first one names the
      // cause the run should end with.
      if (!job->RequestRefusal) job->RequestRefusal = admitted.error();
    }
    return admitted;
  };
  // The expected fingerprint comes from the disclosure and not from the route just resolved, so a
  // changed endpoint is refused at the request instead of being followed.
  auto guarded = std::make_shared<RedTeamGuardedTransport>(d.Manifest.value("endpointFingerprint", ""),
                                                           d.Control.Policy.MaxRequestBytes, transport_guard, *inner,
                                                           job->Service);
  auto model = boot::NewProviderWithProxyAndTransport(route->Entry, route->ProxySpec, guarded, job->Lease.Access.Root);
  if (!model.ok()) return FinishJob(job, "failed", "provider_unavailable", {});
  *model = std::make_shared<RedTeamBoundedRetries>(
      std::move(*model), job->Service, [this, job](std::chrono::milliseconds wait) { return RetryFits(job, wait); });
  // The lawyer's own words (roles, the issue summary) and anything an unticked finding left in
  // the bundle go out as the case's conversations send them: pseudonyms and masked numbers.
  // Words that cannot be read keep the run from starting rather than let it go unguarded.
  auto words = readCaseOutboundTerms(job->Lease.Access.Root);
  if (!words.ok()) return FinishJob(job, "failed", "bundle_unavailable", {});
  // The last look before anything goes: what stays in clear is nothing or what she accepted.
  if (bundles->first.RedactionEnabled &&
      !checkCaseLeftInClearStill(d.LeftInClearAccepted, RedTeamLeftInClearNotice(bundles->first, job->Lease.Access.Root))
           .ok()) {
    return FinishJob(job, "stale", "material_changed", {});
  }
  std::shared_ptr<const outbound::Guard> shown;
  // Redaction is the outermost layer around the model, so the retries beneath it work with text
  // that has already been redacted. Either the case's setting or the bundle's is enough to turn it
  // on.
  if (words->redacted || bundles->first.RedactionEnabled) {
    shown = std::make_shared<const outbound::Guard>(words->terms);
    *model = outbound::RedactingProvider(std::move(*model), shown);
  }

  if (auto st = Guard(job->Ctx, job, "before_run_state_save"); !st.ok()) {
    // `revoked` and `guard_failed` apply only when the error chain carries no guard detail of its
    // own.
    auto [status, reason] = ClassifyRedTeamRunError(st.error(), "revoked", "guard_failed");
    return FinishJob(job, status, reason, {});
  }
  if (auto st = ToRunning(*store, job); !st.ok()) {
    auto [status, reason] = ClassifyRedTeamRunError(st.error(), "failed", "save_failed");
    return FinishJob(job, status, reason, {});
  }

  redteam::Runner runner{.RunID = job->RunID,
                         .CurrentPartyRole = d.CurrentPartyRole,
                         .OpponentRole = d.OpponentRole,
                         .IssueIDs = d.IssueIDs,
                         .IssueSummary = d.IssueSummary,
                         .ModelVersion = d.Manifest.value("model", ""),
                         .ProviderVersion = d.Manifest.value("providerName", "")};
  int resume_count = 0;
  {
    // Copied together under the lock so that the runner gets one consistent state of the
    // conversation. `resume_count` is 0 on the first pass and 1 after an answer.
    std::lock_guard lock(state_.Mu());
    runner.ClarificationToolCallID = job->ClarificationToolCallID;
    runner.Continuation = job->Continuation;
    runner.ReadSegmentIDs = job->ReadSegmentIDs;
    runner.ReadAuthorityIDs = job->ReadAuthorityIDs;
    // Hands on what was used before the pause, so a resumed run does not start counting from
    // nothing.
    runner.InitialUsage = job->Usage;
    runner.ClarificationSourceSelections = job->Selections;
    resume_count = job->ResumeCount;
  }
  runner.Budget = {.MaxRounds = 3, .MaxMaterialReads = 20, .MaxLegalReads = 10, .MaxClarifications = 3,
                   .MaxCards = 10, .MaxOutputBytes = 1048576};
  runner.MaxTokens = static_cast<int>(d.Control.Policy.MaxOutputTokens);
  // Each of the runner's model requests is admitted by the ledger once, whatever the provider's
  // own tries under it.
  runner.Guard = [this, job](const Context& ctx, std::string_view checkpoint) -> Status {
    // The guard comes first, so a run that has lost its authority is not admitted by the ledger.
    VUSK_TRY(Guard(ctx, job, checkpoint));
    return checkpoint == "before_provider_post" ? AdmitRequest(job) : Ok();
  };
  // What the model was shown of a run's value: the case's own guard, then the words of every
  // redacted case of the computer, as the process's request filter sends them.
  runner.Shown = [shown](std::string_view text) {
    std::string out = shown ? shown->Redact(text) : std::string(text);
    if (auto cases = outbound::ProcessRedactedCases(); cases && !cases->Words().terms().empty()) out = cases->Words().Redact(out);
    return out;
  };
  // Holding `store` by reference is valid because both it and the runner are locals of this call,
  // and the runner returns before they go away.
  runner.OnPhase = [this, job, &store](std::string_view phase) -> Status {
    if (phase != "validating") return Error::New("red-team runner emitted an invalid phase");
    return ToValidating(*store, job);
  };
  auto set_usage = [this, job](const redteam::RunUsage& usage) {
    std::lock_guard lock(state_.Mu());
    // Once the job is unregistered its usage stays as it was finished.
    if (jobs_.RegisteredLocked(job)) job->Usage = usage;
  };
  runner.OnUsage = set_usage;
  runner.OnProviderUsage = [this, job](const std::optional<provider::Usage>& usage, bool complete) -> Status {
    redteam::ControlLedger ledger = VUSK_TRY(OpenRedTeamControlLedger(disclosures_.Settings()));
    // The trace is settled before it is asked whether the model answered.
    job->Service->Settled();
    // An error page in a successful answer is the gateway's, not the model's: nothing was served.
    if (!job->Service->AnsweredByModel()) return ledger.Decline(job->Disclosure.Control, job->RunID);
    // Missing usage is passed on as absent, not as zero tokens, so the ledger can tell an unknown
    // cost from none.
    std::optional<redteam::LedgerUsage> counted;
    if (usage) counted = redteam::LedgerUsage{.PromptTokens = usage->PromptTokens, .CompletionTokens = usage->CompletionTokens};
    return ledger.RecordUsage(job->Disclosure.Control, job->RunID, counted, complete);
  };

  redteam::BundleFrozenSources sources(bundles->first, bundles->second);
  auto [result, err] = runner.Run(job->Ctx, **model, sources);
  // Usage and validation counts are taken from the result even when the run failed, because
  // `FinishJob` stores them from the job in both cases.
  set_usage(result.Usage);
  {
    std::lock_guard lock(state_.Mu());
    if (jobs_.RegisteredLocked(job)) job->MachineValidation = result.MachineValidation;
  }
  if (err) {
    // A schema rejection takes precedence: counts of 1 and 2 give `schema_rejected`, 0 and 2 give
    // `source_rejected`, and 0 and 0 give `runner_failed`.
    std::string reason = result.MachineValidation.SchemaRejected >= 1   ? "schema_rejected"
                         : result.MachineValidation.SourceRejected >= 1 ? "source_rejected"
                                                                         : "runner_failed";
    std::optional<Error> refusal;
    {
      std::lock_guard lock(state_.Mu());
      refusal = job->RequestRefusal;
    }
    // The order matters. A cancelled job and a refused request can both surface as a failed
    // provider call, so these causes are tested before the failure is put down to the service.
    if (job->Ctx.Done()) {
      reason = JobReason(job, "canceled");
    } else if (refusal) {
      // A request stopped on its way out: the guard's reason.
      auto [status, refused] = ClassifyRedTeamRunError(*refusal, "revoked", "guard_failed");
      return FinishJob(job, status, refused, {});
    } else if (const auto failure = redteam::RunnerFailureOf(*err); failure && failure->Code == "provider_failed") {
      return FinishServiceFailure(job, *err);
    }
    auto [status, final_reason] = ClassifyRedTeamRunError(*err, RedTeamStatusForReason(reason), reason);
    // Guard endings such as `revoked` or `stale` already say why the run stopped; the extra detail
    // is noted only for real failures.
    if (status == "failed") NoteRunnerFailure(job, final_reason, *err);
    return FinishJob(job, status, final_reason, {});
  }
  // The answer may have taken long, so authority, expiry and bundles are tested again before
  // anything from it is used.
  if (auto st = Guard(job->Ctx, job, "after_provider_response"); !st.ok()) {
    auto [status, reason] = ClassifyRedTeamRunError(st.error(), "revoked", "guard_failed");
    return FinishJob(job, status, reason, {});
  }
  if (result.Status == "awaiting_clarification") {
    // A run can be resumed once, so a second request for clarification could not be answered and
    // ends the run.
    if (resume_count != 0) return FinishJob(job, "failed", "clarification_limit", {});
    // Waiting for the lawyer is not latency; a ledger that cannot note it refuses the next request.
    auto ledger = OpenRedTeamControlLedger(disclosures_.Settings());
    Status paused = ledger.ok() ? ledger->Pause(job->Disclosure.Control, job->RunID, Now()) : Status(ledger.error());
    if (!paused.ok()) {
      log::Error("desktop", "red-team ledger pause not noted", {{"run", job->RunID}, {"reason", paused.error().Text()}});
    }
    {
      // The continuation is stored before `SaveClarification` makes the pause visible. In the
      // other order an answer could start the next execution without it.
      std::lock_guard lock(state_.Mu());
      if (jobs_.RegisteredLocked(job)) {
        job->Continuation = result.Continuation;
        job->ClarificationToolCallID = result.ClarificationToolCallID;
        job->ReadSegmentIDs = result.ReadSegmentIDs;
        job->ReadAuthorityIDs = result.ReadAuthorityIDs;
      }
    }
    if (!SaveClarification(*store, job, result.Questions).ok()) FinishJob(job, "failed", "save_failed", {});
    return;  // paused: the job stays registered and its lease renewed
  }
  FinishJob(job, "completed", "", std::move(result.Cards));
}

// The heartbeat, the execution and an invalidation can each end the same job. The first successful
// write deletes the lease; a later call finds none, changes nothing in the run and hands the
// stored status to the ledger. Neither `StoreWrites` nor the state mutex may be held by the
// caller.
void RedTeamRuns::FinishJob(const std::shared_ptr<RedTeamJob>& job, std::string status, std::string reason,
                            std::vector<redteam::AttackCard> cards, bool retry) {
  // Only a completion needs authority, because it saves cards. When the guard refuses, its status
  // and reason replace the requested ones and the cards are dropped.
  if (status == "completed") {
    if (auto st = Guard(job->Ctx, job, "before_card_save"); !st.ok()) {
      std::tie(status, reason) = ClassifyRedTeamRunError(st.error(), "revoked", "guard_failed");
      cards.clear();
    }
  }
  std::string written_status = status;
  std::string failure;
  auto store = OpenRedTeamStore(job->Lease.Access.Root);
  if (!store.ok()) failure = store.error().Text();
  // Validated cards were paid for: a lost revision race is retried with a short back-off for as
  // long as the job still owns its lease, up to the retry window.
  const auto give_up = std::chrono::steady_clock::now() + options_.FinishRetryFor;
  auto pause = std::chrono::milliseconds(20);
  int quick_tries = 0;
  while (store.ok()) {
    std::unique_lock writes(job->StoreWrites);
    auto snap = RedTeamSnapshot(*store);
    if (!snap.ok()) {
      failure = snap.error().Text();
      break;
    }
    auto run = RedTeamRunFromSnapshot(*snap, job->RunID);
    if (!run) {
      failure = "red-team run not found";
      break;
    }
    const SystemTime now = Now();
    if (!OwnsLease(*snap, job, now)) {
      // A job that lost its lease writes nothing; its attempt ends as the stored run did, else
      // as interrupted (lease recovery ends the run the same way).
      written_status = redteam::TerminalRunStatus(run->Status) ? run->Status : "interrupted";
      // Losing the lease is reported as a failure only if an earlier try had already failed;
      // otherwise another path has probably finished the run, and nothing is logged.
      if (!failure.empty()) failure = "red-team durable lease lost while finishing: " + failure;
      break;
    }
    // Called between the snapshot and the write with `StoreWrites` held, so the callback must not
    // enter anything that takes this lock.
    if (options_.BeforeFinishWrite) options_.BeforeFinishWrite(job->Lease.Access.Root);
    std::vector<domainstore::Mutation> muts;
    Result<uint64_t> applied = uint64_t{0};
    {
      std::lock_guard lock(state_.Mu());
      std::string s = status, r = reason;
      std::vector<redteam::AttackCard> kept = cards;
      const bool was_final = redteam::TerminalRunStatus(run->Status);
      // A stored end is final: its status and reason are kept and no cards are added, whatever
      // this call asked for.
      if (was_final) {
        s = run->Status;
        r = run->ReasonCode;
        kept.clear();
      }
      // The guard ran before the locks were taken, so authority is tested once more here, where it
      // holds until the write. Without this, an invalidation in between could still let cards be
      // saved.
      if (s == "completed" && !InProcessAuthorityLocked(job).ok()) {
        r = job->ReasonCode.empty() ? "canceled" : job->ReasonCode;
        s = RedTeamStatusForReason(r);
        kept.clear();
      }
      const std::string from = run->Status;
      run->Status = s;
      run->ReasonCode = r;
      run->Usage = job->Usage;
      // Validation counts of a run that had already ended are left alone, although its usage is
      // brought up to date.
      if (!was_final) run->MachineValidation = job->MachineValidation;
      if (!was_final && s == "failed") {
        run->ReasonDetail = job->ReasonDetail;
        run->RefusedTool = job->RefusedTool;
      }
      run->UpdatedAt = now;
      if (redteam::TerminalRunStatus(s)) run->CompletedAt = now;
      muts.push_back(domainstore::Mutation::Put("runs", run->RunID, redteam::RunToJSON(*run)));
      muts.push_back(domainstore::Mutation::Delete("leases", job->CaseKey));
      auto receipt = RedTeamRunReceipt("run_finished", *run, from, s, now);
      if (!receipt.ok()) {
        failure = receipt.error().Text();
        // This leaves the whole retry loop, not just the block. The lease then stays in the store
        // until it is released or runs out.
        break;
      }
      receipt->ReasonCode = r;
      receipt->Count = static_cast<int64_t>(kept.size());
      muts.push_back(RedTeamAuditMutation(*receipt));
      const redteam::RunUsage& u = run->Usage;
      // One receipt is added per tool used, with the count as its value; unused tools get none. A
      // receipt that cannot be built is left out, so it does not hold up the finish.
      for (auto [tool, n] : {std::pair<std::string_view, int64_t>{redteam::kToolListSources, u.SourceLists},
                             {redteam::kToolReadSegment, u.MaterialReads},
                             {redteam::kToolReadAuthority, u.LegalReads},
                             {redteam::kToolClarify, u.Clarifications},
                             {redteam::kToolSubmit, u.Submissions}}) {
        if (n <= 0) continue;
        auto t = RedTeamRunReceipt("tool_usage", *run, from, s, now);
        if (!t.ok()) continue;
        t->ToolName = std::string(tool);
        t->Count = n;
        muts.push_back(RedTeamAuditMutation(*t));
      }
      for (const auto& c : kept) {
        // The run id is part of the key, so equal card ids of two runs do not collide: run r1 and
        // card c2 give "r1_c2".
        muts.push_back(domainstore::Mutation::Put("cards", c.RunID + "_" + c.CardID, redteam::AttackCardToJSON(c)));
      }
      // Run, lease, receipts and cards go in together under one revision, so cards are not stored
      // without the completed run they belong to.
      applied = store->ApplyIfRevision(snap->Revision, muts);
      // The status actually stored may differ from the one requested, and the ledger must be
      // closed with the stored one.
      if (applied.ok()) written_status = s;
    }
    if (applied.ok()) {
      failure.clear();
      break;
    }
    failure = applied.error().Text();
    if (!Conflict(applied.error()) || std::chrono::steady_clock::now() >= give_up) break;
    // Without the back-off (under the tab lock) only a few immediate tries, enough for a race
    // with the job's own heartbeat.
    if (!retry) {
      // With a limit of 4, three conflicts lead to another try and the fourth ends the loop.
      // `continue` releases the write lock, which gives the heartbeat its turn.
      if (++quick_tries >= kStateAttempts) break;
      continue;
    }
    // The lock is released before the sleep so that the heartbeat can renew the lease; held
    // through the pauses, it could let the lease run out.
    writes.unlock();
    std::this_thread::sleep_for(pause);
    // The pauses grow as 20, 40, 80, 160, 320 and 640 ms and then stay at 1000 ms, since the next
    // doubling to 1280 is capped.
    pause = std::min(pause * 2, std::chrono::milliseconds(1000));
  }
  if (!failure.empty()) {
    log::Error("desktop", "red-team run finish not saved", {{"run", job->RunID}, {"reason", failure}});
  }
  // A round whose every try the service declined, ended however the run ended (her cancel while
  // the provider waits to try again), costs nothing.
  SettleDeclinedRound(job);
  auto ledger = OpenRedTeamControlLedger(disclosures_.Settings());
  redteam::FailedBy failed_by = redteam::FailedBy::kRun;
  {
    std::lock_guard lock(state_.Mu());
    if (job->FailedByService) failed_by = redteam::FailedBy::kModelService;
  }
  // The ledger attempt is closed even when the run's end could not be saved, so a store failure
  // does not leave it open.
  Status closed = ledger.ok() ? ledger->Finish(job->Disclosure.Control, job->RunID, written_status, Now(), failed_by)
                              : Status(ledger.error());
  if (!closed.ok()) {
    log::Error("desktop", "red-team ledger attempt not closed", {{"run", job->RunID}, {"reason", closed.error().Text()}});
  }
  // Comes after the write, because a cancelled job fails the in-process authority test and a
  // completed run could then not be stored as such. It also ends the heartbeat loop.
  job->Cancel();
  jobs_.Finish(job);
}

}  // namespace vusk::desktop

namespace vusk::desktop {

// Every registered job ends at once with the invalidation's reason. The caller may hold the tab
// registry's write lock: the finish is not `completed` (so no guard, which would take that lock
// for reading) and writes once; a lost race is left to the job's own execution or to the lease.
void RedTeamRuns::FinishInvalidated(std::string_view reason) {
  const std::string r(reason);
  for (const auto& job : jobs_.All()) {
    {
      std::lock_guard lock(state_.Mu());
      // Overwrites any earlier reason, and does so before the cancellation, so the execution that
      // wakes on it reports the invalidation.
      job->ReasonCode = r;
    }
    job->Cancel();
    FinishJob(job, RedTeamStatusForReason(r), r, {}, /*retry=*/false);
  }
}

// Ends the case's run when a bundle other than the disclosed one is now in use. An empty hash
// means that this bundle is not compared: material "" and legal "b2" against a disclosed "b1" ends
// the run because of the legal bundle alone.
void RedTeamRuns::CancelForBundleChange(std::string_view case_id, std::string_view material_sha256,
                                        std::string_view legal_sha256) {
  std::shared_ptr<RedTeamJob> job = jobs_.JobFor(redteam::SHA256Text(case_id));
  if (!job) return;
  const json::Value& m = job->Disclosure.Manifest;
  const bool material = !material_sha256.empty() && material_sha256 != m.value("materialBundleSha256", "");
  const bool legal = !legal_sha256.empty() && legal_sha256 != m.value("legalBundleSha256", "");
  if (!material && !legal) return;
  {
    std::lock_guard lock(state_.Mu());
    // Written directly so that it replaces an earlier reason; the execution then reports the
    // bundle change when `FinishJob` cancels the job.
    job->ReasonCode = "bundle_changed";
  }
  FinishJob(job, "stale", "bundle_changed", {});
}

}  // namespace vusk::desktop
