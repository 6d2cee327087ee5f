// Run start and the durable lease: consume the confirmed disclosure once, check that nothing
// changed since it was prepared, open the ledger attempt, and write the queued run, the lease
// and the start receipt (recovering an abandoned run whose lease expired) in one
// revision-checked write inside the access fence.
#include <chrono>
#include <thread>

#include "desktop/redteam/red_team_control.h"
#include "desktop/redteam/red_team_left_in_clear.h"
#include "desktop/redteam/red_team_review.h"
#include "desktop/redteam/red_team_run.h"
#include "desktop/redteam/red_team_store.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// These four count as still open for CancelLeftRun. Any other status, such as "canceled" or
// "failed", is refused there, so an ended run is not closed a second time with a new completion
// time.
bool OpenStatus(std::string_view s) {
  return s == "queued" || s == "running" || s == "awaiting_clarification" || s == "validating";
}

// The refusal of a start while the case's lease is held: this program's run, or one a program
// before a restart left, which its lease closes or the lawyer's cancel.
Error CaseBusy(const RedTeamLease& lease, std::string_view our_owner) {
  // Both callers have already found the lease unexpired, so the minute named in the second message
  // lies ahead of the time they compared with.
  if (lease.OwnerNonceHash == our_owner) return Error::New(std::string(kRedTeamCaseBusy));
  return Error::New("程序重新启动前的红队运行尚未关闭，将于 " + RedTeamLocalMinute(lease.ExpiresAt) +
                    " 自动关闭；也可以先取消那次运行，再开始新的运行");
}

}  // namespace

// Strict on types, lenient on absence: a missing or null text or flag keeps the request's initial
// value, while a wrong type refuses the whole request. A missing confirmation is therefore not
// refused here; Start hands the flags on to Consume.
Result<StartRedTeamRunRequest> StartRunRequestFromJSON(const json::Value& v) {
  const Error bad = Error::New("外发披露确认不完整或不匹配");
  if (!v.is_object()) return bad;
  StartRedTeamRunRequest r;
  for (auto [key, out] : {std::pair<const char*, std::string*>{"workspaceRoot", &r.WorkspaceRoot},
                          {"disclosureId", &r.DisclosureID}, {"disclosureSha256", &r.DisclosureSHA256}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return bad;
    *out = it->get<std::string>();
  }
  for (auto [key, out] : {std::pair<const char*, bool*>{"confirmedCivilCommercial", &r.ConfirmedCivilCommercial},
                          {"confirmedExternalSend", &r.ConfirmedExternalSend},
                          {"acceptedUnknownRisk", &r.AcceptedUnknownRisk}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_boolean()) return bad;
    *out = it->get<bool>();
  }
  // No type check happens here, and a null is passed on too: caseLeftInClearChoiceOf gets whatever
  // value the key holds.
  if (auto it = v.find("leftInClear"); it != v.end()) r.LeftInClear = caseLeftInClearChoiceOf(*it);
  return r;
}

// The keys and the time format must stay in step with RedTeamLeaseFromJSON, which refuses a lease
// lacking any one of these six fields.
json::Value RedTeamLeaseJSON(const RedTeamLease& l) {
  return {{"ownerNonceHash", l.OwnerNonceHash}, {"runId", l.RunID},
          {"activeTabId", l.ActiveTabID},       {"activeGeneration", l.ActiveGeneration},
          {"heartbeatAt", FormatRFC3339Nano(l.HeartbeatAt)}, {"expiresAt", FormatRFC3339Nano(l.ExpiresAt)}};
}

// Every field is required, and null counts as a wrong type. Callers treat the error differently:
// RedTeamCaseLease passes over a damaged lease, while the acquire step of Start returns the error
// and writes nothing.
Result<RedTeamLease> RedTeamLeaseFromJSON(const json::Value& v) {
  const Error bad = Error::New("红队运行租约损坏");
  if (!v.is_object()) return bad;
  RedTeamLease l;
  auto text = [&](const char* k, std::string& out) {
    auto it = v.find(k);
    if (it == v.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  std::string beat, expires;
  auto gen = v.find("activeGeneration");
  // The generation must have been read as an unsigned number, so -1 or 2.5 makes the lease damaged
  // instead of being converted by get<uint64_t> below.
  if (!text("ownerNonceHash", l.OwnerNonceHash) || !text("runId", l.RunID) || !text("activeTabId", l.ActiveTabID) ||
      !text("heartbeatAt", beat) || !text("expiresAt", expires) || gen == v.end() || !gen->is_number_unsigned()) {
    return bad;
  }
  l.ActiveGeneration = gen->get<uint64_t>();
  auto b = ParseRFC3339(beat), e = ParseRFC3339(expires);
  if (!b.ok() || !e.ok()) return bad;
  l.HeartbeatAt = *b;
  l.ExpiresAt = *e;
  return l;
}

// The key is the SHA-256 text of the case ID, not the run ID, so a case has one lease slot
// whichever run holds it. Expiry is not looked at: a returned lease may be long over, and CaseFree
// compares the time itself. No table, no record and an unreadable record all give nullopt.
std::optional<RedTeamLease> RedTeamCaseLease(const domainstore::StoreSnapshot& snap, const std::string& case_key) {
  auto it = snap.Tables.find("leases");
  if (it == snap.Tables.end()) return std::nullopt;
  for (const auto& rec : it->second) {
    if (rec.Key != case_key) continue;
    auto v = json::ParseStrict(rec.Value, 1 << 16);
    auto lease = v.ok() ? RedTeamLeaseFromJSON(*v) : Result<RedTeamLease>(v.error());
    if (lease.ok()) return *lease;
  }
  return std::nullopt;
}

Result<domainstore::StoreSnapshot> RedTeamSnapshot(const domainstore::Store& store) {
  // A read that meets another process's write is read again by the store itself.
  return store.Snapshot();
}

// Turns a reason code into the status a run ends with; for example "normal_shutdown" gives
// "interrupted", the pair Shutdown passes to FinishJob. A code that matches no branch falls
// through to "failed", so a new reason that means a withdrawal or an interruption has to be added
// here.
std::string RedTeamStatusForReason(std::string_view r) {
  if (r == "canceled") return "canceled";
  if (r == "lease_lost" || r == "interrupted" || r == "lease_expired" || r == "normal_shutdown" ||
      r == "lease_unavailable") {
    return "interrupted";
  }
  if (r == "tab_closed" || r == "auth_changed" || r == "auth_cleared" || r == "guard_failed" || r == "route_changed" ||
      r == "authority_revoked" || r == "active_tab_changed" || r == "active_tab_reselected" || r == "policy_changed") {
    return "revoked";
  }
  // The policy's halt of the allocation withdrew the run; it is no failure of the run's own.
  if (RedTeamControlHalt(r)) return "revoked";
  if (r == "bundle_changed" || r == "material_changed") return "stale";
  if (r == "disclosure_expired") return "disclosure_expired";
  return "failed";  // the model's, the model service's or the program's own failure
}

RedTeamRuns::RedTeamRuns(RedTeamState& state, RedTeamDisclosures& disclosures, RedTeamJobs& jobs,
                         const AuthSession& session, RedTeamRunOptions options)
    : state_(state), disclosures_(disclosures), jobs_(jobs), session_(session), options_(std::move(options)) {
  // The callback holds its own copy of alive_ and reads it before touching this object. The
  // destructor clears that flag and does not withdraw the callback, so the copy must remain
  // readable after the object is gone.
  state_.OnInvalidated([this, alive = alive_](std::string_view reason) {
    if (alive->load()) FinishInvalidated(reason);
  });
}

RedTeamRuns::~RedTeamRuns() {
  // Cleared before Shutdown, so an invalidation that arrives from here on does not begin
  // FinishInvalidated on an object being torn down.
  alive_->store(false);
  Shutdown();
}

// Lease expiry, ledger calls and the run's timestamps here all take their time from this one
// clock, so a clock given in the options moves them together.
SystemTime RedTeamRuns::Now() const {
  return options_.Clock ? options_.Clock() : std::chrono::system_clock::now();
}

void RedTeamRuns::Spawn(std::function<void()> task) {
  // Declared before the lock on purpose: locals are destroyed in reverse order, so tasks_mu_ is
  // released first and the ended threads are joined after it, without holding up other users of
  // the list.
  std::vector<Task> ended;
  std::lock_guard lock(tasks_mu_);
  // Read under the mutex Shutdown sets it under, so no task can join the list after Shutdown has
  // begun. A task offered later is dropped without an error.
  if (stopped_) return;
  // Tasks of earlier runs that already ended are joined here, so a long session keeps none.
  for (auto it = tasks_.begin(); it != tasks_.end();) {
    // The flag is the last thing a task's thread sets, so joining a thread marked done waits only
    // for its exit.
    if (it->done->load()) {
      ended.push_back(std::move(*it));
      it = tasks_.erase(it);
    } else {
      ++it;
    }
  }
  // Shared between the list entry and the thread because entries move, within the vector and out
  // of it, while the thread keeps writing to the same flag.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({done, std::jthread([task = std::move(task), done] {
                      task();
                      done->store(true);
                    })});
}

// Stops new tasks, cancels the running jobs, joins their threads, then closes what is left. The
// joins come before the last FinishJob calls, so no runner is still working on a job closed there.
// A second call, such as the destructor's after an explicit one, finds no tasks left to join.
void RedTeamRuns::Shutdown() {
  {
    std::lock_guard lock(tasks_mu_);
    stopped_ = true;
  }
  // The shutdown reason first, so every checkpoint and finish that follows names it.
  const std::vector<std::shared_ptr<RedTeamJob>> running = jobs_.All();
  for (const auto& job : running) {
    {
      std::lock_guard lock(state_.Mu());
      job->ReasonCode = "normal_shutdown";
    }
    job->Cancel();
  }
  // The list is swapped out under the lock and joined without it: a task that calls Spawn while
  // ending needs tasks_mu_, and a join holding that mutex would wait for it forever.
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  tasks.clear();  // joins: the cancelled runner and heartbeat end promptly
  // A job still registered (paused for clarification) ends here.
  for (const auto& job : jobs_.All()) FinishJob(job, "interrupted", "normal_shutdown", {});
  // What a finish could not write: a lease still ours is released with the run's end.
  for (const auto& job : running) {
    // Goes through the copy taken at the start, not jobs_.All(), so jobs that have left the
    // registry since are covered too. This is best effort: a store that does not open is skipped
    // and the release's result is ignored.
    if (auto store = OpenRedTeamStore(job->Lease.Access.Root); store.ok()) {
      (void)ReleaseLease(*store, job, "interrupted", "normal_shutdown");
    }
  }
}

// Looks at the pending disclosure before Start consumes it. An empty string means there was
// nothing to settle here, which includes an unknown disclosure ID or one for another folder; a
// manifest without "redactionEnabled" counts as not redacted.
Result<std::string> RedTeamRuns::SettleLeftInClear(const StartRedTeamRunRequest& req) {
  std::optional<RedTeamDisclosureRecord> pending = disclosures_.Pending(std::string(TrimSpace(req.DisclosureID)));
  // No usable disclosure of this folder, or none of a redacted bundle: the start says why, or
  // nothing is due.
  if (!pending || !sameMaterialPath(req.WorkspaceRoot, pending->Lease.Access.Root) ||
      !pending->Manifest.value("redactionEnabled", false)) {
    return std::string();
  }
  const ownedProjectAccess& access = pending->Lease.Access;
  domainstore::Store store = VUSK_TRY(OpenRedTeamStore(access.Root));
  auto [material, legal] = VUSK_TRY(LoadCurrentRedTeamBundles(store, access.CaseID));
  // The notice below is built from the current material, so that material must be the bundle the
  // disclosure named. Start compares again after Consume, since the bundle may change in between.
  if (material.SHA256 != pending->Manifest.value("materialBundleSha256", "")) {
    return Error::New("冻结来源已变化，请重新准备外发披露");
  }
  const std::string accepted = VUSK_TRY(settleCaseLeftInClear(
      session_, access.Root, req.LeftInClear, RedTeamLeftInClearNotice(material, access.Root)));
  // What goes in clear is nothing or what the disclosure she confirmed named.
  VUSK_TRY(checkCaseLeftInClearStill(pending->Manifest.value("leftInClearNotice", ""),
                                     [&]() -> Result<std::string> { return accepted; }));
  // Start keeps this text in the consumed record as LeftInClearAccepted, which the job then
  // carries.
  return accepted;
}

// Asks twice: the job registry knows this program's runs, and the stored lease also shows a run
// from before a restart or from another process. It is an early check outside the fence, so its
// answer can go out of date; Start repeats both checks inside the fence, and those decide.
Status RedTeamRuns::CaseFree(std::string_view workspace_root) {
  redTeamAccessLease access = VUSK_TRY(state_.Capture(workspace_root));
  const std::string key = redteam::SHA256Text(access.Access.CaseID);
  if (jobs_.JobFor(key)) return Error::New(std::string(kRedTeamCaseBusy));
  domainstore::Store store = VUSK_TRY(OpenRedTeamStore(access.Access.Root));
  domainstore::StoreSnapshot snap = VUSK_TRY(RedTeamSnapshot(store));
  // A lease expiring exactly now counts as over. With ExpiresAt at 10:00:00 and a start at
  // 10:00:00 the case is free, and acquire, using the same strict comparison, recovers the old
  // run.
  if (auto lease = RedTeamCaseLease(snap, key); lease && lease->ExpiresAt > Now()) {
    return CaseBusy(*lease, RedTeamOwnerHash(state_));
  }
  return Ok();
}

// The order matters: what can be refused without cost comes before Consume, then the disclosure is
// used up, then route, policy and bundles are checked, and last the fenced write opens the
// attempt. The two tasks start only after that write and the job's registration have succeeded.
Result<json::Value> RedTeamRuns::Start(const StartRedTeamRunRequest& req) {
  // A case whose run still works refuses the start before anything is used or counted: her
  // disclosure stays usable, her answer unsettled, the ledger untouched.
  VUSK_TRY(CaseFree(req.WorkspaceRoot));
  // Her answer first: a start refused for it leaves the disclosure usable.
  const std::string left_in_clear = VUSK_TRY(SettleLeftInClear(req));
  RedTeamDisclosureRecord record = VUSK_TRY(disclosures_.Consume(
      req.DisclosureID, req.WorkspaceRoot, req.DisclosureSHA256, req.ConfirmedCivilCommercial,
      req.ConfirmedExternalSend, req.AcceptedUnknownRisk, Now()));
  auto expires = ParseRFC3339(record.ExpiresAt);
  // An expiry that cannot be parsed is treated as expired, while a start at the exact expiry
  // moment still passes. The parsed time is stored in the run below.
  if (!expires.ok() || Now() > *expires) return Error::New("外发披露已过期，请重新确认");
  record.LeftInClearAccepted = left_in_clear;
  const redTeamAccessLease& access = record.Lease;
  VUSK_TRY(state_.Revalidate(access));
  // The two checks below take a job, but no run ID exists yet. This one has an empty ID, is never
  // registered and gets no task.
  auto probe = std::make_shared<RedTeamJob>("", access, record, Context::Background());
  VUSK_TRY(RevalidateRoute(probe));
  VUSK_TRY(RevalidateControl(probe));

  domainstore::Store store = VUSK_TRY(OpenRedTeamStore(access.Access.Root));
  auto [material, legal] = VUSK_TRY(LoadCurrentRedTeamBundles(store, access.Access.CaseID));
  const std::string manifest_material = record.Manifest.value("materialBundleSha256", "");
  const std::string manifest_legal = record.Manifest.value("legalBundleSha256", "");
  // Both digests are compared here; SettleLeftInClear looked at the material alone, and only for a
  // redacted bundle.
  if (material.SHA256 != manifest_material || legal.SHA256 != manifest_legal) {
    return Error::New("冻结来源已变化，请重新准备外发披露");
  }
  const std::string run_id = VUSK_TRY(NewRedTeamOpaqueID("run"));
  // Read once, so the run, the lease, the receipt and the ledger's attempt carry the same start
  // time, and the old lease's expiry is judged against that same moment.
  const SystemTime started = Now();
  auto opened = OpenRedTeamControlLedger(disclosures_.Settings());
  if (!opened.ok()) return RedTeamControlRefused("ledger_unavailable");
  // Refers into opened, which therefore has to outlive the lambdas and the clean-up after a failed
  // fence.
  const redteam::ControlLedger& ledger = *opened;

  redteam::Run run;
  run.SchemaVersion = "halvane-red-team-v1";
  run.RunID = run_id;
  run.Binding = {.AccountKeyHash = redteam::SHA256Text(access.Access.AccountKey),
                 .AuthGeneration = access.Access.AuthGeneration,
                 .CaseID = access.Access.CaseID,
                 .WorkspaceIdentity = material.WorkspaceIdentity,
                 .ActiveTabID = access.ActiveTabID,
                 .ActiveGeneration = access.ActiveGeneration};
  run.MaterialBundleSHA256 = material.SHA256;
  run.LegalBundleSHA256 = legal.SHA256;
  run.CurrentPartyRole = record.CurrentPartyRole;
  run.OpponentRole = record.OpponentRole;
  run.IssueIDs = record.IssueIDs;
  run.ProviderName = record.Manifest.value("providerName", "");
  run.ModelName = record.Manifest.value("model", "");
  run.PromptVersion = "red-team-agent-v1";
  run.DisclosureSHA256 = record.Manifest.value("sha256", "");
  run.ControlManifestSHA256 = record.Control.ManifestSHA256;
  run.RuntimeProfileSHA256 = record.Control.RuntimeProfileSHA256;
  run.DisclosureExpiresAt = *expires;
  run.Status = "queued";
  run.Budget = {.MaxRounds = 3, .MaxMaterialReads = 20, .MaxLegalReads = 10, .MaxClarifications = 3,
                .MaxCards = 10, .MaxOutputBytes = 1048576};
  run.CreatedAt = run.UpdatedAt = started;
  // Tab and generation repeat the run's binding, and acquire refuses the start if the two ever
  // differ.
  RedTeamLease lease{.OwnerNonceHash = RedTeamOwnerHash(state_),
                     .RunID = run_id,
                     .ActiveTabID = access.ActiveTabID,
                     .ActiveGeneration = access.ActiveGeneration,
                     .HeartbeatAt = started,
                     .ExpiresAt = started + kRedTeamLeaseLife};
  auto job = std::make_shared<RedTeamJob>(run_id, access, record, Context::Background());

  // The ledger counts the run only once nothing of the case refuses it; a write that then loses
  // its race gives the ledger's attempt back.
  bool begun = false, written = false;
  // The flag is set only after Begin succeeds, so a refused attempt is not withdrawn later. If no
  // particular limit can be named, the ledger's own error is returned.
  auto begin = [&]() -> Status {
    if (auto begun_now = ledger.Begin(record.Control, run_id, started); !begun_now.ok()) {
      // The allocation said no: tell the lawyer which of its limits.
      const std::string why = RedTeamStartRefusal(disclosures_.Settings(), record.Control);
      return why.empty() ? begun_now.error() : RedTeamControlRefused(why);
    }
    begun = true;
    return Ok();
  };
  // Collects the recovery of an expired run, the new run, its lease and the receipt in one list
  // and applies it against the snapshot's revision. Splitting the write could leave a run without
  // a lease, or a lease without its run.
  auto acquire = [&]() -> Status {
    // Guards the lease built above against later edits. Its life now equals kRedTeamLeaseLife
    // exactly, which passes because only a longer one is refused.
    if (lease.RunID != run.RunID || lease.ActiveTabID != run.Binding.ActiveTabID ||
        lease.ActiveGeneration != run.Binding.ActiveGeneration || lease.ExpiresAt <= started ||
        lease.ExpiresAt - lease.HeartbeatAt > kRedTeamLeaseLife) {
      return Error::New("红队运行租约绑定无效");
    }
    domainstore::StoreSnapshot snap = VUSK_TRY(RedTeamSnapshot(store));
    std::vector<domainstore::Mutation> muts;
    const std::string key = job->CaseKey;
    for (const auto& rec : snap.Tables["leases"]) {
      if (rec.Key != key) continue;
      auto parsed = json::ParseStrict(rec.Value, 1 << 16);
      // A damaged lease stops the start, since without its expiry and run ID nothing shows whether
      // a run still holds the case.
      if (!parsed.ok()) return Error::New("红队运行租约损坏");
      RedTeamLease old = VUSK_TRY(RedTeamLeaseFromJSON(*parsed));
      if (old.ExpiresAt > started) return CaseBusy(old, lease.OwnerNonceHash);
      // The abandoned run is recovered in the same write; the new lease replaces its lease.
      for (auto& m : VUSK_TRY(RedTeamLeaseRecovery(store, key, old, started))) {
        // The recovery's own change to the leases table is left out, so the Put below is the only
        // lease mutation in the list.
        if (m.Table != "leases") muts.push_back(std::move(m));
      }
    }
    RedTeamAuditReceipt receipt =
        VUSK_TRY(NewRedTeamAuditReceipt("run_started", run.Binding.CaseID, redteam::RunToJSON(run)["binding"]));
    receipt.RunID = run_id;
    receipt.MaterialSHA = run.MaterialBundleSHA256;
    receipt.LegalSHA = run.LegalBundleSHA256;
    receipt.FromStatus = "prepared";
    receipt.ToStatus = "queued";
    receipt.CreatedAt = started;
    muts.push_back(domainstore::Mutation::Put("runs", run_id, redteam::RunToJSON(run)));
    muts.push_back(domainstore::Mutation::Put("leases", key, RedTeamLeaseJSON(lease)));
    muts.push_back(RedTeamAuditMutation(receipt));
    VUSK_TRY(begin());
    auto applied = store.ApplyIfRevision(snap.Revision, muts);
    if (!applied.ok()) {
      // The store moved on after the snapshot, so the checks above may no longer hold. By now
      // begun is true and written is false, which sends the failure below to Withdraw.
      if (applied.error().Has(domainstore::kRevisionConflictCode)) {
        return Error::New(std::string(kRedTeamCaseBusy));
      }
      return applied.error();
    }
    written = true;
    return Ok();
  };
  // The registry is asked again inside the fence, because another start may have registered since
  // CaseFree. The job is registered only after its run is stored, so a refused write leaves no
  // entry for it.
  auto fenced = state_.WithFence(access, [&]() -> Status {
    if (jobs_.HasCaseLocked(job->CaseKey)) return Error::New(std::string(kRedTeamCaseBusy));
    VUSK_TRY(acquire());
    return jobs_.RegisterLocked(job);
  });
  // Three endings: if Begin never succeeded, the ledger is left alone; if it did but the write
  // failed, as on a revision conflict, the attempt is withdrawn; if the write succeeded and
  // RegisterLocked then refused, the attempt is finished as canceled.
  if (!fenced.ok()) {
    job->Cancel();
    if (begun && !written) {
      (void)ledger.Withdraw(record.Control, run_id);
    } else if (written) {
      (void)ledger.Finish(record.Control, run_id, "canceled", Now());
    }
    return fenced.error();
  }
  // Both tasks hold the job by shared pointer, so it lives until the later of them ends, even if
  // the registry drops it first.
  Spawn([this, job] { Heartbeat(job); });
  Spawn([this, job] { Execute(job); });

  auto view = ReadRedTeamWorkspace(store, access.Access.Root, access.Access.AccountKey, access.Access.CaseID);
  // Access is checked once more after the read, so a view read under access that has since changed
  // is not returned. The error concerns the view alone: the run is already stored and its tasks
  // are under way.
  if (!view.ok() || !state_.Revalidate(access).ok()) return Error::New("案件授权已变化，请重新加载");
  return std::move(*view);
}

// A job in the registry is ended through FinishJob; without one, the run can only be a stored
// leftover, which CancelLeftRun closes. Naming another run than the case's current one is refused.
Status RedTeamRuns::Cancel(std::string_view workspace_root, const std::string& run_id) {
  redTeamAccessLease access = VUSK_TRY(state_.Capture(workspace_root));
  std::shared_ptr<RedTeamJob> job = jobs_.JobFor(redteam::SHA256Text(access.Access.CaseID));
  if (!job) return CancelLeftRun(access, run_id);
  if (job->RunID != run_id) return Error::New("红队运行当前不可取消");
  {
    std::lock_guard lock(state_.Mu());
    job->ReasonCode = "canceled";
  }
  FinishJob(job, "canceled", "canceled", {});
  auto store = OpenRedTeamStore(access.Access.Root);
  if (!store.ok()) return Error::New("无法确认红队运行已取消，请重新加载");
  json::Value stored;
  auto found = store->Get("runs", run_id, &stored);
  auto run = found.ok() && *found ? redteam::RunFromJSON(stored) : Result<redteam::Run>(Error::New("missing"));
  // FinishJob reports nothing back here, so success is judged by the stored run. One that ended by
  // itself first, say as "failed", does not match, and the caller is told to reload.
  if (!run.ok() || run->Status != "canceled" || run->ReasonCode != "canceled" || !run->CompletedAt) {
    return Error::New("红队运行已结束或取消未能持久化，请重新加载");
  }
  return Ok();
}

// Closes a stored run that has no job in this program. Run, lease and receipt change in one fenced
// write; the ledger attempt follows as a separate step whose failure does not undo the cancel.
Status RedTeamRuns::CancelLeftRun(const redTeamAccessLease& access, const std::string& run_id) {
  const Error cannot = Error::New("红队运行当前不可取消");
  domainstore::Store store = VUSK_TRY(OpenRedTeamStore(access.Access.Root));
  const std::string key = redteam::SHA256Text(access.Access.CaseID);
  std::optional<redteam::Run> closed;
  VUSK_TRY(state_.WithFence(access, [&]() -> Status {
    // A job may have been registered for the case after Cancel looked, and its run must not be
    // closed behind its back.
    if (jobs_.HasCaseLocked(key)) return cannot;
    domainstore::StoreSnapshot snap = VUSK_TRY(RedTeamSnapshot(store));
    std::optional<redteam::Run> run = RedTeamRunFromSnapshot(snap, run_id);
    if (!run || !OpenStatus(run->Status)) return cannot;
    const SystemTime now = Now();
    std::vector<domainstore::Mutation> muts;
    // The lease goes only if it names this run, so a lease that another run holds under the same
    // case key stays.
    if (auto lease = RedTeamCaseLease(snap, key); lease && lease->RunID == run_id) {
      muts.push_back(domainstore::Mutation::Delete("leases", key));
    }
    // Kept before the status is overwritten, because the receipt records the change from the old
    // status to "canceled".
    const std::string from = run->Status;
    run->Status = "canceled";
    run->ReasonCode = "canceled";
    run->UpdatedAt = now;
    run->CompletedAt = now;
    RedTeamAuditReceipt receipt = VUSK_TRY(RedTeamRunReceipt("run_finished", *run, from, "canceled", now));
    receipt.ReasonCode = "canceled";
    muts.push_back(domainstore::Mutation::Put("runs", run_id, redteam::RunToJSON(*run)));
    muts.push_back(RedTeamAuditMutation(receipt));
    auto applied = store.ApplyIfRevision(snap.Revision, muts);
    if (!applied.ok()) return Error::New("红队运行状态已变化，请重新加载");
    // Set only once the write has succeeded. A failure leaves through VUSK_TRY, so closed holds a
    // run wherever it is dereferenced below.
    closed = std::move(run);
    return Ok();
  }));
  // Its ledger attempt closes with it, as the end of its lease would close it: counted to the
  // program's last sign of life, its place under maxConcurrent free at once. Under a policy
  // changed since, the lease's end closes it.
  auto route = ResolveRedTeamRouteForRoot(access.Access.Root, "");
  auto binding = route.ok() ? ResolveRedTeamControl(disclosures_.Settings(), access, route->Endpoint, route->Route,
                                                    true, Now())
                            : Result<redteam::ControlBinding>(route.error());
  auto ledger = OpenRedTeamControlLedger(disclosures_.Settings());
  Status abandoned = Error::New("the run's policy binding changed");
  // The ok() tests come first because the rest reads through binding. Both digests must equal
  // those stored with the run, so the attempt is abandoned only under the binding it was started
  // with.
  if (binding.ok() && ledger.ok() && binding->ManifestSHA256 == closed->ControlManifestSHA256 &&
      binding->RuntimeProfileSHA256 == closed->RuntimeProfileSHA256) {
    abandoned = ledger->Abandon(*binding, run_id, "canceled", Now());
  }
  // Logged and not returned: the stored run is already canceled, so the lawyer's request has
  // succeeded.
  if (!abandoned.ok()) {
    log::Warn("desktop", "red-team ledger attempt left to its lease", {{"run", run_id}, {"reason", abandoned.error().Text()}});
  }
  return Ok();
}

// The handlers keep a reference to runs, so it must outlive every call made through methods. Each
// handler checks the argument array before indexing it and ignores extra arguments.
void RegisterRedTeamRunMethods(BoundMethods& methods, RedTeamRuns& runs) {
  methods.Register("CancelRedTeamRun", [&runs](const json::Value& args) -> Result<json::Value> {
    if (!args.is_array() || args.size() < 2 || !args[0].is_string() || !args[1].is_string()) {
      return Error::New("红队运行当前不可取消");
    }
    VUSK_TRY(runs.Cancel(args[0].get<std::string>(), args[1].get<std::string>()));
    // Success carries no data, just a null value.
    return json::Value();
  });
  methods.Register("AnswerRedTeamClarification", [&runs](const json::Value& args) -> Result<json::Value> {
    if (!args.is_array() || args.empty()) return Error::New("红队澄清运行不可恢复");
    return runs.Answer(VUSK_TRY(AnswerRequestFromJSON(args[0])));
  });
  methods.Register("StartRedTeamRun", [&runs](const json::Value& args) -> Result<json::Value> {
    if (!args.is_array() || args.empty()) return Error::New("外发披露确认不完整或不匹配");
    return runs.Start(VUSK_TRY(StartRunRequestFromJSON(args[0])));
  });
}

}  // namespace vusk::desktop
