// The workspace view with what every view repairs first (runs whose lease expired) and the
// retention rule it applies (all red-team data of a case end 180 days after its newest record),
// and the lawyer's purge of the case's red-team data. A deletion leaves one receipt behind.
#include <algorithm>

#include "desktop/cases/case_root.h"
#include "desktop/redteam/red_team_control.h"
#include "desktop/redteam/red_team_review.h"
#include "desktop/redteam/red_team_run.h"
#include "desktop/redteam/red_team_runner.h"
#include "desktop/redteam/red_team_store.h"
#include "internal/base/format.h"

namespace vusk::desktop {
namespace {

constexpr int kRecoveryAttempts = 4;
// A store whose records do not hold together: the view names the broken relation.
constexpr std::string_view kRedTeamBrokenRelationCode = "red_team_broken_relation";
// 64 << 20 is 67,108,864 bytes. It is the parse limit for whole records such as runs and cards;
// the lease parses in this code use the much smaller 1 << 16, which is 65,536 bytes.
constexpr size_t kMaxRecordBytes = 64 << 20;

// An open run has not reached an end yet. Recovery may interrupt such a run, staling may close it,
// and the view adds live job details to it. "completed" is not open, so code that also means
// finished runs has to name that status itself, as the staling below does.
bool OpenStatus(std::string_view s) {
  return s == "queued" || s == "running" || s == "awaiting_clarification" || s == "validating";
}

// Reads one time straight from the stored JSON, without decoding the whole record. Text that does
// not parse, a value that is no object, a missing or non-string field and a malformed time all
// give nullopt, which the retention rule treats as no evidence of age.
std::optional<SystemTime> TimeField(std::string_view text, const char* key) {
  auto v = json::ParseStrict(text, kMaxRecordBytes);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  auto it = v->find(key);
  if (it == v->end() || !it->is_string()) return std::nullopt;
  auto t = ParseRFC3339(it->get<std::string>());
  if (!t.ok()) return std::nullopt;
  return *t;
}

// Every record of every table, deleted; the count of deletions.
std::vector<domainstore::Mutation> DeleteAll(const domainstore::StoreSnapshot& snap) {
  // The audit and lease tables get no exception here: whatever tables the snapshot holds are
  // emptied. Callers therefore take the size as the deleted count first and append their own
  // receipt afterwards, so that the receipt outlives the deletion and is not counted in it.
  std::vector<domainstore::Mutation> muts;
  for (const auto& [table, records] : snap.Tables) {
    for (const auto& rec : records) muts.push_back(domainstore::Mutation::Delete(table, rec.Key));
  }
  return muts;
}

// A lease is live while its expiry lies strictly after `now`; at the exact instant of expiry it is
// over. Recovery draws the line at the same point, so a readable lease is either live here or
// recoverable there, not both.
bool LiveLease(const domainstore::StoreSnapshot& snap, SystemTime now) {
  auto it = snap.Tables.find("leases");
  if (it == snap.Tables.end()) return false;
  for (const auto& rec : it->second) {
    auto v = json::ParseStrict(rec.Value, 1 << 16);
    if (!v.ok()) continue;
    auto lease = RedTeamLeaseFromJSON(*v);
    if (lease.ok() && lease->ExpiresAt > now) return true;
  }
  return false;
}

// Stricter than LiveLease: an expired or undecodable lease record counts too. The retention uses
// this one, the purge the other.
bool HasLease(const domainstore::StoreSnapshot& snap) {
  auto it = snap.Tables.find("leases");
  return it != snap.Tables.end() && !it->second.empty();
}

}  // namespace

Result<std::vector<domainstore::Mutation>> RedTeamLeaseRecovery(const domainstore::Store& store,
                                                                 const std::string& case_key, const RedTeamLease& lease,
                                                                 SystemTime now) {
  // The lease deletion heads the list and is returned alone when the run is missing, cannot be
  // decoded or has already ended. A lease thus goes away even when there is no run left to close.
  std::vector<domainstore::Mutation> muts = {domainstore::Mutation::Delete("leases", case_key)};
  json::Value stored;
  auto found = store.Get("runs", lease.RunID, &stored);
  if (!found.ok() || !*found) return muts;
  auto run = redteam::RunFromJSON(stored);
  if (!run.ok() || !OpenStatus(run->Status)) return muts;
  // Kept before the status is overwritten, because the receipt records the transition, for example
  // from "running" to "interrupted".
  const std::string from = run->Status;
  run->Status = "interrupted";
  run->ReasonCode = "lease_expired";
  run->UpdatedAt = now;
  run->CompletedAt = now;
  // The run is encoded before the receipt is made, since the receipt is built over the binding in
  // its encoded form. The same encoded value is then stored.
  const json::Value encoded = redteam::RunToJSON(*run);
  RedTeamAuditReceipt receipt = VUSK_TRY(NewRedTeamAuditReceipt("run_recovered", run->Binding.CaseID, encoded["binding"]));
  receipt.RunID = run->RunID;
  receipt.ReasonCode = "lease_expired";
  receipt.MaterialSHA = run->MaterialBundleSHA256;
  receipt.LegalSHA = run->LegalBundleSHA256;
  receipt.FromStatus = from;
  receipt.ToStatus = "interrupted";
  receipt.CreatedAt = now;
  // The run and its receipt join the lease deletion in one list, so the caller can apply them as a
  // single write and the audit does not drift from the run's status.
  muts.push_back(domainstore::Mutation::Put("runs", run->RunID, encoded));
  muts.push_back(RedTeamAuditMutation(receipt));
  return muts;
}

Status RecoverExpiredRedTeamLeases(const domainstore::Store& store, SystemTime now) {
  for (int attempt = 0; attempt < kRecoveryAttempts; ++attempt) {
    // A fresh snapshot in each round. The recovery helper reads the run from the store itself, not
    // from this snapshot; if a writer came in between, the revision check at the end refuses the
    // write and the next round starts over.
    domainstore::StoreSnapshot snap = VUSK_TRY(RedTeamSnapshot(store));
    std::vector<domainstore::Mutation> muts;
    for (const auto& rec : snap.Tables["leases"]) {
      auto parsed = json::ParseStrict(rec.Value, 1 << 16);
      if (!parsed.ok()) continue;
      auto lease = RedTeamLeaseFromJSON(*parsed);
      // An undecodable lease is passed over here, so it stays in the table and continues to hold
      // back the retention.
      if (!lease.ok() || lease->ExpiresAt > now) continue;
      for (auto& m : VUSK_TRY(RedTeamLeaseRecovery(store, rec.Key, *lease, now))) muts.push_back(std::move(m));
    }
    if (muts.empty()) return Ok();
    auto applied = store.ApplyIfRevision(snap.Revision, muts);
    if (applied.ok()) return Ok();
    // Another writer's revision conflict is the one failure worth a retry. Other errors go back at
    // once, and after four conflicts the caller gets the conflict itself.
    if (!applied.error().Has(domainstore::kRevisionConflictCode)) return applied.error();
  }
  return domainstore::ErrRevisionConflict();
}

void StaleRedTeamRunAndCards(const domainstore::Store& store, const std::string& run_id, const std::string& reason,
                             SystemTime now) {
  for (int attempt = 0; attempt < kRecoveryAttempts; ++attempt) {
    auto snap = RedTeamSnapshot(store);
    // There is no return value, so failures end the call silently. A caller that must know whether
    // the run became stale has to read it again.
    if (!snap.ok()) return;
    std::vector<domainstore::Mutation> muts;
    json::Value stored;
    auto found = store.Get("runs", run_id, &stored);
    if (!found.ok() || !*found) return;
    auto run = redteam::RunFromJSON(stored);
    if (!run.ok()) return;
    const std::string from = run->Status;
    // A completed run can go stale as well, because its result rests on the sources that changed.
    // For a run in another ended status the run record and receipt are skipped, yet the card loop
    // below still runs.
    if (OpenStatus(from) || from == "completed") {
      run->Status = "stale";
      run->ReasonCode = reason;
      run->UpdatedAt = now;
      run->CompletedAt = now;
      const json::Value encoded = redteam::RunToJSON(*run);
      auto receipt = NewRedTeamAuditReceipt("run_stale", run->Binding.CaseID, encoded["binding"]);
      if (!receipt.ok()) return;
      receipt->RunID = run_id;
      receipt->ReasonCode = reason;
      receipt->MaterialSHA = run->MaterialBundleSHA256;
      receipt->LegalSHA = run->LegalBundleSHA256;
      receipt->FromStatus = from;
      receipt->ToStatus = "stale";
      receipt->CreatedAt = now;
      muts.push_back(domainstore::Mutation::Put("runs", run_id, encoded));
      muts.push_back(RedTeamAuditMutation(*receipt));
    }
    for (const auto& rec : snap->Tables["cards"]) {
      auto v = json::ParseStrict(rec.Value, kMaxRecordBytes);
      if (!v.ok()) continue;
      auto card = redteam::AttackCardFromJSON(*v);
      // Cards of other runs and cards no longer current are left alone, which makes a repeated
      // call harmless: the second time nothing is collected and the function returns without a
      // write.
      if (!card.ok() || card->RunID != run_id || card->LifecycleStatus != "current") continue;
      card->LifecycleStatus = "stale";
      // The revision moves with the status, for example from 3 to 4, so a copy of the card read
      // earlier can be told from the stored one.
      ++card->CardRevision;
      muts.push_back(domainstore::Mutation::Put("cards", rec.Key, redteam::AttackCardToJSON(*card)));
    }
    if (muts.empty()) return;
    // Run, receipt and cards are applied together against the snapshot's revision, so a reader
    // does not find a stale run beside cards still current from this change.
    auto applied = store.ApplyIfRevision(snap->Revision, muts);
    if (applied.ok() || !applied.error().Has(domainstore::kRevisionConflictCode)) return;
  }
}

RedTeamReview::RedTeamReview(RedTeamReviewDeps deps) : deps_(std::move(deps)) {}

SystemTime RedTeamReview::Now() const { return deps_.clock ? deps_.clock() : std::chrono::system_clock::now(); }

// Call this inside the fence, as both deletions do right after their store write. If that write
// fails, the fence body returns before reaching this and the held disclosures stay.
void RedTeamReview::ClearVolatileCaseLocked(const redTeamAccessLease& access) {
  deps_.disclosures.DropCaseLocked(access.Access);
}

void RedTeamReview::ClearPreparations(const redTeamAccessLease& access) {
  deps_.preparations.DropCase(access.Access.CaseID);
}

Status RedTeamReview::ExpireIfDue(const redTeamAccessLease& access, const domainstore::Store& store, SystemTime now) {
  domainstore::StoreSnapshot snap = VUSK_TRY(RedTeamSnapshot(store));
  if (auto read = ReadRedTeamWorkspaceSnapshot(snap, access.Access.Root, access.Access.AccountKey, access.Access.CaseID);
      !read.ok()) {
    // The code attached here lets Workspace tell a store that fails its check from a failure of
    // the retention itself, and show the first one's own text.
    return Error::WithCause(read.error().Text(), read.error(), std::string(kRedTeamBrokenRelationCode));
  }
  size_t counted = 0;
  std::optional<SystemTime> newest;
  auto seen = [&](std::optional<SystemTime> t) {
    if (t && (!newest || *t > *newest)) newest = t;
  };
  // Collected before the main loop because a card needs its run's time, and the tables may be
  // walked with the cards ahead of the runs.
  std::map<std::string, std::optional<SystemTime>> run_times;
  for (const auto& rec : snap.Tables["runs"]) run_times[rec.Key] = TimeField(rec.Value, "updatedAt");
  for (const auto& [table, records] : snap.Tables) {
    // Receipts and leases neither count as data nor renew its age. A case left with just its purge
    // receipt therefore has counted == 0 and is not purged again.
    if (table == "audit" || table == "leases") continue;
    counted += records.size();
    for (const auto& rec : records) {
      if (table == "runs") {
        seen(run_times[rec.Key]);
      } else if (table == "cards") {
        // A card counts with the time of its run.
        auto v = json::ParseStrict(rec.Value, kMaxRecordBytes);
        auto card = v.ok() ? redteam::AttackCardFromJSON(*v) : Result<redteam::AttackCard>(Error::New("undecodable"));
        if (card.ok()) {
          auto it = run_times.find(card->RunID);
          if (it != run_times.end()) seen(it->second);
        }
      } else if (table == "actions") {
        seen(TimeField(rec.Value, "updatedAt"));
      } else if (table == "decisions" || table == "legal_bundles" || table == "material_bundles") {
        seen(TimeField(rec.Value, "createdAt"));
      }
    }
  }
  // The newest time decides for the whole case. With the newest record at 1 January 00:00 in a
  // non-leap year, the data is kept until 30 June 00:00 and is due from that instant on, since
  // equality no longer passes. If no time could be read, nothing is deleted.
  if (counted == 0 || !newest || *newest + kRedTeamRetention > now) return Ok();

  std::vector<domainstore::Mutation> muts = DeleteAll(snap);
  const int64_t deleted = static_cast<int64_t>(muts.size());
  RedTeamAuditReceipt receipt = VUSK_TRY(NewRedTeamAuditReceipt(
      "data_expired", access.Access.CaseID,
      json::Value{{"DeletedRecordCount", deleted}, {"RetentionPolicyDays", kRedTeamRetentionDays}}));
  receipt.ReasonCode = "retention_expired";
  receipt.Count = deleted;
  receipt.ToStatus = "purged";
  receipt.CreatedAt = now;
  muts.push_back(RedTeamAuditMutation(receipt));
  // The fence also returns Ok when a job or lease held the deletion back, so this flag tells
  // whether the preparations may be dropped.
  bool deleted_all = false;
  VUSK_TRY(deps_.state.WithFence(access, [&]() -> Status {
    // A running job or any lease holds the data until a later view finds neither.
    if (deps_.jobs.HasCaseLocked(redteam::SHA256Text(access.Access.CaseID)) || HasLease(snap)) return Ok();
    // The lease test above looked at the snapshot. A lease or record written since then has
    // changed the revision, so this write fails instead of deleting data that was not examined.
    VUSK_TRY(store.ApplyIfRevision(snap.Revision, muts));
    ClearVolatileCaseLocked(access);
    deleted_all = true;
    return Ok();
  }));
  if (deleted_all) ClearPreparations(access);
  return Ok();
}

// Whether the signed policy allows a run of this case now and, when not, why (`reason` and the
// lawyer's `message`), and the ledger's attempts of the runs shown. Never fails: a problem shows
// as unavailable, or as no telemetry.
void RedTeamReview::AttachControlStatus(const redTeamAccessLease& access, json::Value& view) {
  const RedTeamControlSettings& settings = deps_.disclosures.Settings();
  auto refused = [&](const Error& err) {
    const std::string reason = RedTeamControlRefusalReason(err);
    view["controlStatus"] = {{"available", false}, {"halted", RedTeamControlHalt(reason)}, {"reason", reason},
                             {"message", err.Text()}};
  };
  auto route = ResolveRedTeamRouteForRoot(access.Access.Root, "");
  auto binding = route.ok() ? ResolveRedTeamControl(settings, access, route->Endpoint, route->Route, true, Now())
                            : Result<redteam::ControlBinding>(RedTeamControlRefused("not_authorized"));
  // While this case's own run goes on, what its start took from the allocation is no reason to
  // show; nor is a full concurrency, which passes.
  std::string start_refusal;
  if (binding.ok() && !deps_.jobs.JobFor(redteam::SHA256Text(access.Access.CaseID))) {
    start_refusal = RedTeamStartRefusal(settings, *binding);
    if (start_refusal == "busy") start_refusal.clear();
  }
  if (!binding.ok()) {
    refused(binding.error());
  } else if (!start_refusal.empty()) {
    refused(RedTeamControlRefused(start_refusal));
  } else {
    view["controlStatus"] = {{"available", true}, {"halted", false}};
  }
  // The ledger is used for telemetry from here on. If it cannot be opened, the control status set
  // above stands and the view has no telemetry.
  auto ledger = OpenRedTeamControlLedger(settings);
  if (!ledger.ok()) return;
  auto snap = ledger->Store().Snapshot();
  if (!snap.ok()) {
    view["controlStatus"]["halted"] = true;
    return;
  }
  std::map<std::string, std::pair<std::string, std::string>> runs;  // run → its two control digests
  for (const auto& run : view["runs"]) {
    // A run without a runtime profile digest is left out and gets no telemetry.
    const std::string profile = run.value("runtimeProfileSha256", "");
    if (!profile.empty()) runs[run.value("runId", "")] = {profile, run.value("controlManifestSha256", "")};
  }
  json::Value telemetry = json::Value::array();
  for (const auto& rec : snap->Tables["attempts"]) {
    auto it = runs.find(rec.Key);
    if (it == runs.end()) continue;
    auto attempt = json::ParseStrict(rec.Value, 1 << 20);
    // Matching the run id is not enough: the attempt must carry the same profile and manifest
    // digests as the run, otherwise it is skipped.
    if (!attempt.ok() || !attempt->is_object() || attempt->value("runtimeProfileSha256", "") != it->second.first ||
        attempt->value("manifestSha256", "") != it->second.second) {
      continue;
    }
    telemetry.push_back(std::move(*attempt));
  }
  if (!telemetry.empty()) view["telemetry"] = std::move(telemetry);
}

Result<json::Value> RedTeamReview::Workspace(std::string_view workspace_root) {
  redTeamAccessLease access = VUSK_TRY(deps_.state.Capture(workspace_root));
  domainstore::Store store = VUSK_TRY(OpenRedTeamStore(access.Access.Root));
  VUSK_TRY(deps_.state.Revalidate(access));
  // Recovery comes before the retention for two reasons. It removes expired leases that would hold
  // the deletion back, and it sets an interrupted run's update time to now, which starts that
  // case's 180 days afresh.
  if (!deps_.state.WithFence(access, [&] { return RecoverExpiredRedTeamLeases(store, Now()); }).ok()) {
    return Error::New("无法恢复已中断的红队运行");
  }
  // A store the snapshot reader refuses names its broken relation; only the retention's own
  // failure is said as such.
  if (auto expired = ExpireIfDue(access, store, Now()); !expired.ok()) {
    if (expired.error().Has(kRedTeamBrokenRelationCode)) return expired.error();
    return Error::New("无法执行红队数据留存策略");
  }
  // Read after both repairs, so the view shows recovered runs as interrupted and an expired case
  // as empty.
  json::Value view = VUSK_TRY(
      ReadRedTeamWorkspace(store, access.Access.Root, access.Access.AccountKey, access.Access.CaseID));
  AttachControlStatus(access, view);
  auto job = deps_.jobs.JobFor(redteam::SHA256Text(access.Access.CaseID));
  auto overlaid = deps_.state.WithFence(access, [&]() -> Status {
    // The job was looked up outside the fence and may have ended since. Its usage is laid over the
    // stored run just when it is still registered and the run in the view is open.
    if (!job || !deps_.jobs.RegisteredLocked(job)) return Ok();
    for (auto& run : view["runs"]) {
      if (run.value("runId", "") != job->RunID || !OpenStatus(run.value("status", ""))) continue;
      // An otherwise default run is encoded merely to get the usage in the same JSON shape as a
      // stored run's.
      run["usage"] = redteam::RunToJSON(redteam::Run{.Usage = job->Usage})["usage"];
      break;
    }
    return Ok();
  });
  if (!overlaid.ok()) return Error::New("案件授权已变化，无法读取红队数据");
  // While this program's run waits for a busy model service, the page says it tries again. A run
  // no job of this program runs, whose lease still lives, was left by a program before a restart:
  // the page says when its lease closes it (and offers the cancel that closes it now).
  auto snap = RedTeamSnapshot(store);
  const std::optional<RedTeamLease> lease =
      snap.ok() ? RedTeamCaseLease(*snap, redteam::SHA256Text(access.Access.CaseID)) : std::nullopt;
  for (auto& run : view["runs"]) {
    const std::string id = run.value("runId", "");
    if (!OpenStatus(run.value("status", ""))) continue;
    if (job && job->RunID == id) {
      if (job->Service->Retrying()) run["serviceRetrying"] = true;
    } else if (lease && lease->RunID == id && lease->ExpiresAt > Now()) {
      run["leftByRestart"] = true;
      run["closesAt"] = FormatRFC3339Nano(lease->ExpiresAt);
    }
  }
  return view;
}

Result<json::Value> RedTeamReview::Purge(std::string_view workspace_root, uint64_t expected_revision) {
  redTeamAccessLease access = VUSK_TRY(deps_.state.Capture(workspace_root));
  domainstore::Store store = VUSK_TRY(OpenRedTeamStore(access.Access.Root));
  auto snap = RedTeamSnapshot(store);
  // The caller passes the revision it was shown, so a purge cannot remove records that arrived
  // after that view. An unreadable snapshot gets the same answer.
  if (!snap.ok() || snap->Revision != expected_revision) return Error::New("红队数据已变化，请重新加载后再清理");
  // The decoded view is discarded; the call is here for its check. A store that fails it is not
  // purged.
  VUSK_TRY(ReadRedTeamWorkspaceSnapshot(*snap, access.Access.Root, access.Access.AccountKey, access.Access.CaseID));
  std::vector<domainstore::Mutation> muts = DeleteAll(*snap);
  const int64_t deleted = static_cast<int64_t>(muts.size());
  const SystemTime now = Now();
  RedTeamAuditReceipt receipt = VUSK_TRY(NewRedTeamAuditReceipt(
      "data_purged", access.Access.CaseID,
      json::Value{{"deletedRecordCount", deleted}, {"retentionPolicyDays", kRedTeamRetentionDays}}));
  receipt.Count = deleted;
  receipt.ToStatus = "purged";
  receipt.CreatedAt = now;
  muts.push_back(RedTeamAuditMutation(receipt));
  VUSK_TRY(deps_.state.WithFence(access, [&]() -> Status {
    if (deps_.jobs.HasCaseLocked(redteam::SHA256Text(access.Access.CaseID))) {
      return Error::New("当前案件仍有红队运行，不能清理");
    }
    // An expired lease does not stop the purge and is deleted with the other records.
    if (LiveLease(*snap, now)) return Error::New("当前案件仍有有效运行租约，不能清理");
    VUSK_TRY(store.ApplyIfRevision(snap->Revision, muts));
    ClearVolatileCaseLocked(access);
    return Ok();
  }));
  ClearPreparations(access);
  // The data is already gone at this point. A failure here withholds the receipt from the caller
  // but does not undo the purge.
  if (!deps_.state.Revalidate(access).ok()) return Error::New("案件授权已变化，无法返回清理回执");
  return json::Value{{"schemaVersion", "halvane-red-team-v1"}, {"receiptId", receipt.ReceiptID},
                     {"caseIdHash", receipt.CaseIDHash},       {"deletedRecordCount", deleted},
                     {"retentionPolicyDays", kRedTeamRetentionDays}, {"purgedAt", FormatRFC3339Nano(now)}};
}

}  // namespace vusk::desktop
