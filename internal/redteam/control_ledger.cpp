/*
 * Keeps a persistent account of what runs have reserved, spent and broken under a signed policy.
 * The store holds the current policy head, one allocation per allocation id with its counters and
 * halt, and one attempt per run. Most writes go through Update, which reads a snapshot, lets a
 * step change the allocation and one attempt, and applies both only if the store has not moved on.
 * A run needs ObserveManifest, then Begin, then BeforeRequest ahead of each request with
 * RecordUsage or Decline after it, and Finish at the end. Withdraw undoes a start that sent
 * nothing, and Abandon closes a run whose program is gone.
 */
#include "internal/redteam/control_ledger.h"

#include <algorithm>
#include <limits>
#include <set>

#include "internal/redteam/control_fields.h"
#include "internal/redteam/domain.h"

namespace vusk::redteam {
namespace {

// Bounds the retries after revision conflicts: eight lost rounds in a row refuse the operation
// instead of looping on.
constexpr int kMaxRounds = 8;
constexpr std::string_view kCostBasis = "provider_usage_approved_rate_upper_bound";
// The three table names are part of the stored form; a renamed table would not find the records
// kept under its old name.
constexpr std::string_view kPolicy = "policy";
constexpr std::string_view kAllocations = "allocations";
constexpr std::string_view kAttempts = "attempts";

Result<ControlPolicyHead> HeadFrom(std::string_view text) {
  const json::Value v = VUSK_TRY(StrictControlJSON(text));
  ControlFields f(v);
  VUSK_TRY(f.Declares({"revision", "manifestSha256"}));
  ControlPolicyHead h;
  VUSK_TRY(f.Unsigned("revision", h.Revision));
  VUSK_TRY(f.Text("manifestSha256", h.ManifestSHA256));
  // Unsigned lets 0 through, so the lower bound is tested here; a head of revision 0 is refused on
  // every read as well as by the table's validator.
  if (h.Revision < 1 || !ValidDigest(h.ManifestSHA256)) return ErrControlUnavailable();
  return h;
}

json::Value HeadJSON(const ControlPolicyHead& h) {
  return json::Value{{"revision", h.Revision}, {"manifestSha256", h.ManifestSHA256}};
}

// Checks names and kinds only. Signs, digests and the match with the record's key are the work of
// ValidateAllocationRecord.
Result<ControlAllocation> AllocationFrom(std::string_view text) {
  const json::Value v = VUSK_TRY(StrictControlJSON(text));
  ControlFields f(v);
  VUSK_TRY(f.Declares({"id", "currency", "authorizationId", "revision", "manifestSha256", "reservedMinor", "attempts",
                       "failures", "halted", "reason"}));
  ControlAllocation a;
  VUSK_TRY(f.Text("id", a.ID));
  VUSK_TRY(f.Text("currency", a.Currency));
  VUSK_TRY(f.Text("authorizationId", a.AuthorizationID));
  VUSK_TRY(f.Unsigned("revision", a.Revision));
  VUSK_TRY(f.Text("manifestSha256", a.ManifestSHA256));
  VUSK_TRY(f.Int("reservedMinor", a.ReservedMinor));
  VUSK_TRY(f.Int("attempts", a.Attempts));
  VUSK_TRY(f.Int("failures", a.Failures));
  VUSK_TRY(f.Flag("halted", a.Halted));
  VUSK_TRY(f.Text("reason", a.Reason));
  return a;
}

// Must write exactly the names AllocationFrom declares: the reader refuses both a missing and an
// unknown field, so a field added on one side alone makes the record unreadable.
json::Value AllocationJSON(const ControlAllocation& a) {
  return json::Value{{"id", a.ID},
                     {"currency", a.Currency},
                     {"authorizationId", a.AuthorizationID},
                     {"revision", a.Revision},
                     {"manifestSha256", a.ManifestSHA256},
                     {"reservedMinor", a.ReservedMinor},
                     {"attempts", a.Attempts},
                     {"failures", a.Failures},
                     {"halted", a.Halted},
                     {"reason", a.Reason}};
}

Result<ControlAttempt> AttemptFrom(std::string_view text) {
  const json::Value v = VUSK_TRY(StrictControlJSON(text));
  ControlFields f(v);
  // The second list holds the fields a record may lack. A new name put in the first list would
  // refuse every attempt stored without it, and one unreadable attempt is enough to make Check and
  // Begin refuse.
  VUSK_TRY(f.Declares({"runId", "allocationId", "runtimeProfileSha256", "manifestSha256", "policyVersion", "currency",
                       "startedAt", "status", "reason", "latencyMs", "requests", "usageReports", "inputTokens",
                       "outputTokens", "costMinor", "costKnown", "costBasis", "reservedMinor"},
                      {"completedAt", "pausedMs", "pausedAt", "renewedAt"}));
  ControlAttempt a;
  VUSK_TRY(f.Text("runId", a.RunID));
  VUSK_TRY(f.Text("allocationId", a.AllocationID));
  VUSK_TRY(f.Text("runtimeProfileSha256", a.RuntimeProfileSHA256));
  VUSK_TRY(f.Text("manifestSha256", a.ManifestSHA256));
  VUSK_TRY(f.Text("policyVersion", a.PolicyVersion));
  VUSK_TRY(f.Text("currency", a.Currency));
  VUSK_TRY(f.Time("startedAt", a.StartedAt));
  // An absent completedAt leaves the optional empty, and that emptiness is what marks an attempt
  // as open throughout the ledger; the status text is not consulted for it.
  if (f.Has("completedAt")) {
    SystemTime t;
    VUSK_TRY(f.Time("completedAt", t));
    a.CompletedAt = t;
  }
  VUSK_TRY(f.Text("status", a.Status));
  VUSK_TRY(f.Text("reason", a.Reason));
  VUSK_TRY(f.Int("latencyMs", a.LatencyMs));
  if (f.Has("pausedMs")) VUSK_TRY(f.Int("pausedMs", a.PausedMs));
  if (f.Has("pausedAt")) {
    SystemTime t;
    VUSK_TRY(f.Time("pausedAt", t));
    a.PausedAt = t;
  }
  if (f.Has("renewedAt")) {
    SystemTime t;
    VUSK_TRY(f.Time("renewedAt", t));
    a.RenewedAt = t;
  }
  VUSK_TRY(f.Int("requests", a.Requests));
  VUSK_TRY(f.Int("usageReports", a.UsageReports));
  VUSK_TRY(f.Int("inputTokens", a.InputTokens));
  VUSK_TRY(f.Int("outputTokens", a.OutputTokens));
  VUSK_TRY(f.Int("costMinor", a.CostMinor));
  VUSK_TRY(f.Flag("costKnown", a.CostKnown));
  VUSK_TRY(f.Text("costBasis", a.CostBasis));
  VUSK_TRY(f.Int("reservedMinor", a.ReservedMinor));
  return a;
}

std::string TimeText(SystemTime t) { return FormatRFC3339Nano(t); }

json::Value AttemptJSON(const ControlAttempt& a) {
  json::Value v{{"runId", a.RunID},
                {"allocationId", a.AllocationID},
                {"runtimeProfileSha256", a.RuntimeProfileSHA256},
                {"manifestSha256", a.ManifestSHA256},
                {"policyVersion", a.PolicyVersion},
                {"currency", a.Currency},
                {"startedAt", TimeText(a.StartedAt)}};
  // Written for closed attempts only, since the mere presence of this field closes the attempt for
  // every later reader.
  if (a.CompletedAt) v["completedAt"] = TimeText(*a.CompletedAt);
  v["status"] = a.Status;
  v["reason"] = a.Reason;
  v["latencyMs"] = a.LatencyMs;
  // Written only for paused runs, so the records of every other run keep their old form.
  if (a.PausedMs != 0) v["pausedMs"] = a.PausedMs;
  if (a.PausedAt) v["pausedAt"] = TimeText(*a.PausedAt);
  if (a.RenewedAt) v["renewedAt"] = TimeText(*a.RenewedAt);
  v["requests"] = a.Requests;
  v["usageReports"] = a.UsageReports;
  v["inputTokens"] = a.InputTokens;
  v["outputTokens"] = a.OutputTokens;
  v["costMinor"] = a.CostMinor;
  v["costKnown"] = a.CostKnown;
  v["costBasis"] = a.CostBasis;
  v["reservedMinor"] = a.ReservedMinor;
  return v;
}

// ---- table validators ----

Status ValidatePolicyRecord(const std::string& key, std::string_view text) {
  // One fixed key keeps the table to a single record, which BindingMatchesPolicyHead relies on.
  if (key != "head") return ErrControlUnavailable();
  VUSK_TRY(HeadFrom(text));
  return Ok();
}

Status ValidateAllocationRecord(const std::string& key, std::string_view text) {
  const auto a = VUSK_TRY(AllocationFrom(text));
  // The id inside must equal the key: lookups go by key but Update writes back under the decoded
  // id, so a mismatch would split one allocation's counters over two records.
  if (a.ID != key || !ValidControlID(key) || a.Revision < 1 || !ValidDigest(a.ManifestSHA256) || a.ReservedMinor < 0 ||
      a.Attempts < 0 || a.Failures < 0) {
    return ErrControlUnavailable();
  }
  return Ok();
}

Status ValidateAttemptRecord(const std::string& key, std::string_view text) {
  const auto a = VUSK_TRY(AttemptFrom(text));
  // As with allocations, the run id must equal the key. The completion time is not compared with
  // the start, because Finish stores an earlier completion when the clock was set back.
  if (a.RunID != key || !ValidateID(key) || !ValidControlID(a.AllocationID) || !ValidDigest(a.RuntimeProfileSHA256) ||
      !ValidDigest(a.ManifestSHA256) || a.StartedAt == kZeroTime || a.LatencyMs < 0 || a.PausedMs < 0 || a.Requests < 0 ||
      a.UsageReports < 0 || a.InputTokens < 0 || a.OutputTokens < 0 || a.CostMinor < 0 || a.ReservedMinor < 0) {
    return ErrControlUnavailable();
  }
  return Ok();
}

domainstore::Spec LedgerSpec() {
  domainstore::Spec spec;
  spec.Name = "red-team-control";
  spec.Version = 1;
  spec.Tables[std::string(kPolicy)] = ValidatePolicyRecord;
  spec.Tables[std::string(kAllocations)] = ValidateAllocationRecord;
  spec.Tables[std::string(kAttempts)] = ValidateAttemptRecord;
  return spec;
}

// ---- transaction helpers ----

const std::vector<domainstore::Record>& TableOf(const domainstore::StoreSnapshot& snap, std::string_view name) {
  // The function returns a reference, so a missing table needs an empty vector that outlives the
  // call.
  static const std::vector<domainstore::Record> kEmpty;
  auto it = snap.Tables.find(std::string(name));
  return it == snap.Tables.end() ? kEmpty : it->second;
}

// The pointer leads into the snapshot and holds only while that snapshot lives and its table is
// not resized. Null means no such key.
const domainstore::Record* Find(const domainstore::StoreSnapshot& snap, std::string_view table, std::string_view key) {
  for (const auto& r : TableOf(snap, table)) {
    if (r.Key == key) return &r;
  }
  return nullptr;
}

// Requires the same revision and the same digest as the stored head. An empty policy table is a
// mismatch, so nothing can start before ObserveManifest has succeeded, and a binding made from a
// superseded manifest stops matching once the newer one is observed.
bool BindingMatchesPolicyHead(const domainstore::StoreSnapshot& snap, const ControlBinding& b) {
  const auto& heads = TableOf(snap, kPolicy);
  if (heads.size() != 1 || heads[0].Key != "head") return false;
  auto head = HeadFrom(heads[0].Value);
  return head.ok() && head->Revision == b.Manifest.Revision && head->ManifestSHA256 == b.ManifestSHA256;
}

// Gives the allocation as this binding may use it, with its revision and digest moved up to the
// binding's. An allocation with no record yet is built in memory with the binding's identity, and
// Update stores it with the round.
Result<ControlAllocation> AllocationForBinding(const domainstore::StoreSnapshot& snap, const ControlBinding& b) {
  const auto* rec = Find(snap, kAllocations, b.Manifest.AllocationID);
  if (rec == nullptr) {
    ControlAllocation a;
    a.ID = b.Manifest.AllocationID;
    a.Currency = b.Manifest.Currency;
    a.AuthorizationID = b.Manifest.AuthorizationID;
    a.Revision = b.Manifest.Revision;
    a.ManifestSHA256 = b.ManifestSHA256;
    return a;
  }
  ControlAllocation a = VUSK_TRY(AllocationFrom(rec->Value));
  // Currency and authorization are fixed by the first manifest that used the allocation; amounts
  // in another currency could not be added to its counters.
  if (a.Currency != b.Manifest.Currency || a.AuthorizationID != b.Manifest.AuthorizationID) return ErrControlUnavailable();
  // With revision 5 recorded, a binding of revision 4 is refused, revision 5 is accepted only with
  // the recorded digest, and revision 6 is accepted and recorded. Counters and any halt carry
  // over, so a new manifest does not reset the budget already used.
  if (b.Manifest.Revision < a.Revision) return ErrControlUnavailable();
  if (b.Manifest.Revision == a.Revision && a.ManifestSHA256 != b.ManifestSHA256) return ErrControlUnavailable();
  a.Revision = b.Manifest.Revision;
  a.ManifestSHA256 = b.ManifestSHA256;
  return a;
}

// A later reason replaces an earlier one, so the order of a caller's checks decides which is kept.
// Nothing in the ledger's operations clears a halt.
void Halt(ControlAllocation& a, std::string_view reason) {
  a.Halted = true;
  a.Reason = std::string(reason);
}

// Truncates toward zero, so 1999.9 ms counts as 1999, and gives a negative number when `to` lies
// before `from`; callers clamp or test for that.
int64_t MillisBetween(SystemTime from, SystemTime to) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

// The attempt's active execution time until `now`: a pause going on stops the count at its start.
int64_t ActiveMillis(const ControlAttempt& a, SystemTime now) {
  // Example: started at 0 s, 10 s of earlier pauses, paused again at 60 s, asked at 100 s. The end
  // is 60 s and the result 50 s. A pause that starts after `now` is ignored.
  const SystemTime end = a.PausedAt && *a.PausedAt < now ? *a.PausedAt : now;
  return std::max<int64_t>(0, MillisBetween(a.StartedAt, end) - a.PausedMs);
}

// Ends a pause going on at `now`, adding its length to the paused time.
void EndPause(ControlAttempt& a, SystemTime now) {
  if (!a.PausedAt) return;
  // A pause that began after `now` adds nothing rather than shortening the paused time.
  a.PausedMs += std::max<int64_t>(0, MillisBetween(*a.PausedAt, now));
  a.PausedAt.reset();
}

// `n` requests of the attempt billed at their reservation's upper bound, the most each may cost.
void BillAtBound(ControlAttempt& a, int64_t n, const ControlPolicy& p) {
  // With 5 requests, 3 reports and a bound of 40, n = 2 adds 80 to the cost, brings the reports to
  // 5 and makes the cost known. Finish may pass 0, which must leave the attempt as it is.
  if (n <= 0) return;
  a.UsageReports += n;
  a.CostMinor += n * p.MaxRequestCostMinor;
  a.CostKnown = a.UsageReports == a.Requests;
}

bool SameAllocationOpen(const ControlAttempt& a, const ControlAllocation& alloc) {
  return a.AllocationID == alloc.ID && !a.CompletedAt;
}

// The attempt's last sign of life from its program, at most `now`: its start, a request or a
// renewal of its lease.
SystemTime LastSignOfLife(const ControlAttempt& a, SystemTime now) {
  // A request counts because BeforeRequest sets RenewedAt too. Capping at `now` handles a clock
  // set back: a renewal at 12:05 seen at 12:00 gives 12:00, so the silence is zero and not
  // negative.
  SystemTime last = a.StartedAt;
  if (a.RenewedAt && *a.RenewedAt > last) last = *a.RenewedAt;
  return std::min(last, now);
}

// Ends an open attempt whose program is gone (killed, its power lost, or the lawyer closed
// what it left) at `now` in `status`, as the program's own quit would: the requests whose answers
// never came billed at their bound (what the attempt reserved for each), the latency counted to
// the last sign of life with a pause going on kept a pause. Only what the run really did can
// still halt.
void CloseGone(ControlAttempt& at, ControlAllocation& a, const ControlManifest& m, SystemTime now,
               std::string_view status) {
  // Taken before anything changes. The silent stretch between this moment and `now` is not counted
  // as latency, so a program killed overnight does not break the latency limit by lying there.
  const SystemTime last = LastSignOfLife(at, now);
  at.LatencyMs = ActiveMillis(at, last);
  EndPause(at, last);
  // The bound comes from the attempt itself because the run's policy is not passed in. With 4
  // requests, 200 reserved and 3 reports, one request is cut and billed at 200 / 4 = 50. A
  // positive cut implies at least one request, since reports are not negative, so the division
  // cannot meet zero.
  const int64_t cut = at.Requests - at.UsageReports;
  if (cut > 0) {
    at.UsageReports += cut;
    at.CostMinor += cut * (at.ReservedMinor / at.Requests);
  }
  at.CostKnown = at.UsageReports == at.Requests;
  at.Status = std::string(status);
  at.CompletedAt = now;
  // Both limits may be reached exactly; only going over halts. The failure counter is left alone,
  // whatever the status.
  if (at.CostMinor > m.MaxRunCostMinor) Halt(a, "cost_exceeded");
  if (at.LatencyMs > m.MaxLatencyMs) Halt(a, "latency_or_interrupted");
  // Copied after the checks. It is the allocation's reason, so it may stem from an earlier halt
  // that another run caused.
  at.Reason = a.Reason;
}

// Closes, in `snap` and in `muts`, every open attempt of the allocation whose program gave no
// sign of life for longer than a lease lives: it was killed or lost its power, and it ends
// `interrupted`.
void CloseAbandoned(domainstore::StoreSnapshot& snap, ControlAllocation& a, const ControlManifest& m, SystemTime now,
                    std::vector<domainstore::Mutation>& muts) {
  auto it = snap.Tables.find(std::string(kAttempts));
  if (it == snap.Tables.end()) return;
  for (auto& rec : it->second) {
    auto at = AttemptFrom(rec.Value);
    // An unreadable attempt is skipped here without an error; the steps of Check and Begin, which
    // run after this sweep, refuse when they meet it.
    if (!at.ok() || !SameAllocationOpen(*at, a)) continue;
    // Silence of exactly kControlAttemptLife still keeps the attempt open. A pause gives no
    // exemption: a paused run has to go on renewing.
    if (now - LastSignOfLife(*at, now) <= kControlAttemptLife) continue;
    CloseGone(*at, a, m, now, "interrupted");
    json::Value encoded = AttemptJSON(*at);
    // The snapshot is rewritten as well as the mutation list, so a step that counts open attempts
    // no longer sees this one. The text is dumped before `encoded` is moved into the mutation.
    rec.Value = encoded.dump();
    rec.Decoded.reset();
    muts.push_back(domainstore::Mutation::Put(std::string(kAttempts), at->RunID, std::move(encoded)));
  }
}

// The step sees the snapshot and the allocation (which it may change) and returns the attempt
// to put, if any.
using Step = std::function<Result<std::optional<ControlAttempt>>(const domainstore::StoreSnapshot&, ControlAllocation&)>;

// `sweep_at`: abandoned attempts of the allocation are closed first (the step sees them closed).
Result<ControlAllocation> Update(const domainstore::Store& store, const ControlBinding& binding, bool settling,
                                 const Step& step, std::optional<SystemTime> sweep_at = std::nullopt) {
  // Each round starts from a new snapshot and runs the step again, so a step must work from its
  // arguments alone and leave no effect outside them; a counter kept by the caller would be raised
  // twice after one conflict.
  for (int round = 0; round < kMaxRounds; ++round) {
    auto snap = store.Snapshot();
    if (!snap.ok()) return ErrControlUnavailable();
    // Settling calls skip this test, so a run begun under revision 5 can still be billed and
    // closed after revision 6 became the head.
    if (!settling && !BindingMatchesPolicyHead(*snap, binding)) return ErrControlUnavailable();
    Result<ControlAllocation> alloc = AllocationForBinding(*snap, binding);
    // Settling takes the stored allocation as it stands, in place of the result above. With
    // revision 6 recorded and a run bound to 5, AllocationForBinding refuses; this keeps the
    // record at 6 and lets the old run settle its costs on it.
    if (settling) {
      if (const auto* rec = Find(*snap, kAllocations, binding.Manifest.AllocationID)) alloc = AllocationFrom(rec->Value);
    }
    if (!alloc.ok()) return ErrControlUnavailable();
    std::vector<domainstore::Mutation> muts;
    // Runs before the step so that the slots of dead runs are free when Begin counts, and so that
    // a halt caused by closing them is seen at once.
    if (sweep_at) CloseAbandoned(*snap, *alloc, binding.Manifest, *sweep_at, muts);
    auto attempt = step(*snap, *alloc);
    // A failing step drops the whole round, including its halts and the attempts the sweep closed.
    // A step that wants its halt kept must therefore return successfully.
    if (!attempt.ok()) return ErrControlUnavailable();
    if (*attempt) muts.push_back(domainstore::Mutation::Put(std::string(kAttempts), (*attempt)->RunID, AttemptJSON(**attempt)));
    // The allocation is written even when the step returns no attempt; this is how a halt set by
    // Check, or by a late usage report, reaches the store.
    muts.push_back(domainstore::Mutation::Put(std::string(kAllocations), alloc->ID, AllocationJSON(*alloc)));
    auto applied = store.ApplyIfRevision(snap->Revision, muts);
    if (applied.ok()) return std::move(*alloc);
    // Only a revision conflict, meaning someone else wrote after the snapshot, is worth another
    // round. Any other failure ends the call.
    if (!applied.error().Has(domainstore::kRevisionConflictCode)) return ErrControlUnavailable();
  }
  return ErrControlUnavailable();
}

// Keeps two cases apart: no record gives an empty optional, an unreadable one gives an error.
Result<std::optional<ControlAttempt>> AttemptOf(const domainstore::StoreSnapshot& snap, const std::string& run_id) {
  const auto* rec = Find(snap, kAttempts, run_id);
  if (rec == nullptr) return std::optional<ControlAttempt>{};
  auto a = AttemptFrom(rec->Value);
  if (!a.ok()) return ErrControlUnavailable();
  return std::optional<ControlAttempt>(std::move(*a));
}

// The final statuses stored as given. Finish and Abandon turn any other text, \"running\"
// included, into \"failed\".
bool KeptFinalStatus(std::string_view s) {
  static const std::set<std::string_view> kKept = {"stale",     "failed",      "revoked",           "canceled",
                                                   "completed", "interrupted", "disclosure_expired"};
  return kKept.count(s) > 0;
}

}  // namespace

// Gives callers the same count that the latency limit is tested against, with pauses left out.
int64_t ControlAttemptActiveMillis(const ControlAttempt& attempt, SystemTime until) {
  return ActiveMillis(attempt, until);
}

Result<ControlLedger> OpenControlLedger(const std::string& path) {
  auto store = domainstore::Open(path, LedgerSpec());
  if (!store.ok()) return ErrControlUnavailable();
  return ControlLedger(std::move(*store));
}

// Makes this manifest the head, after which Check, Begin and BeforeRequest accept only bindings
// with its revision and digest. The comparison and the write rest on one snapshot revision, so of
// two programs replacing the same head one must look again.
Status ControlLedger::ObserveManifest(std::string_view manifest_sha256, const ControlManifest& manifest) const {
  if (manifest.Revision < 1 || !ValidDigest(manifest_sha256)) return ErrControlUnavailable();
  for (int round = 0; round < kMaxRounds; ++round) {
    auto snap = store_.Snapshot();
    if (!snap.ok()) return ErrControlUnavailable();
    // An empty table passes straight through, so the first manifest observed becomes the head
    // without any comparison.
    for (const auto& rec : TableOf(*snap, kPolicy)) {
      if (rec.Key != "head") return ErrControlUnavailable();
      auto head = HeadFrom(rec.Value);
      if (!head.ok()) return ErrControlUnavailable();
      if (!head->FollowsHead(manifest.Revision, manifest_sha256)) return ErrControlUnavailable();
    }
    const ControlPolicyHead next{manifest.Revision, std::string(manifest_sha256)};
    auto applied = store_.ApplyIfRevision(snap->Revision, {domainstore::Mutation::Put(std::string(kPolicy), "head", HeadJSON(next))});
    if (applied.ok()) return Ok();
    if (!applied.error().Has(domainstore::kRevisionConflictCode)) return ErrControlUnavailable();
  }
  return ErrControlUnavailable();
}

// Sweeps dead runs, looks for reasons to halt and stores them, then answers. `live_run` is the
// caller's own run, whose activity is counted up to `now` instead of its last renewal.
Status ControlLedger::Check(const ControlBinding& binding, SystemTime now, std::string_view live_run) const {
  const auto& m = binding.Manifest;
  auto alloc = Update(store_, binding, false,
                      [&](const domainstore::StoreSnapshot& snap, ControlAllocation& a) -> Result<std::optional<ControlAttempt>> {
                        // The halt is stored, so observing one disabled manifest stops the
                        // allocation under later revisions too, even if they are enabled.
                        if (!m.Enabled) Halt(a, "operator_stop");
                        for (const auto& rec : TableOf(snap, kAttempts)) {
                          auto at = AttemptFrom(rec.Value);
                          if (!at.ok()) return ErrControlUnavailable();
                          // A live run renews its attempt every heartbeat; a dead one is not slow.
                          const SystemTime until = at->RunID == live_run ? now : LastSignOfLife(*at, now);
                          // Activity equal to the limit passes; one millisecond more halts the
                          // whole allocation, not just the slow run.
                          if (SameAllocationOpen(*at, a) && ActiveMillis(*at, until) > m.MaxLatencyMs) {
                            Halt(a, "latency_or_interrupted");
                          }
                        }
                        return std::optional<ControlAttempt>{};
                      },
                      now);
  // Tested after Update has written, so the refusal and its reason are already on record.
  if (!alloc.ok() || alloc->Halted) return ErrControlUnavailable();
  return Ok();
}

// Reserves the run's full cost limit before it does anything. The reservation and the new attempt
// are stored in one apply, so two programs starting at once cannot both take the last share.
Status ControlLedger::Begin(const ControlBinding& binding, const std::string& run_id, SystemTime now) const {
  const auto& m = binding.Manifest;
  if (!m.Validate(now).ok() || !m.Enabled) return ErrControlUnavailable();
  auto alloc = Update(store_, binding, false,
                      [&](const domainstore::StoreSnapshot& snap, ControlAllocation& a) -> Result<std::optional<ControlAttempt>> {
                        if (a.Halted || a.Attempts >= m.MaxAttempts) return ErrControlUnavailable();
                        // With a total of 1000 and 300 per run, a start needs at most 700
                        // reserved: the reservation goes 300, 600, 900, and the fourth start is
                        // refused. Subtracting avoids a sum that could overflow.
                        if (a.ReservedMinor > m.TotalCostMinor - m.MaxRunCostMinor) return ErrControlUnavailable();
                        int64_t open = 0;
                        for (const auto& rec : TableOf(snap, kAttempts)) {
                          // A run id is used once: a closed attempt, or one in another allocation,
                          // blocks it too.
                          if (rec.Key == run_id) return ErrControlUnavailable();
                          auto at = AttemptFrom(rec.Value);
                          if (!at.ok()) return ErrControlUnavailable();
                          if (SameAllocationOpen(*at, a)) ++open;
                        }
                        // Counts open attempts of this allocation only, after the sweep has closed
                        // those whose lease ran out.
                        if (open >= m.MaxConcurrent) return ErrControlUnavailable();
                        // Counts starts, not open runs. Finishing does not lower it, nor the
                        // reservation below; only Withdraw takes them back.
                        a.Attempts += 1;
                        a.ReservedMinor += m.MaxRunCostMinor;
                        ControlAttempt at;
                        at.RunID = run_id;
                        at.AllocationID = a.ID;
                        at.RuntimeProfileSHA256 = binding.RuntimeProfileSHA256;
                        at.ManifestSHA256 = binding.ManifestSHA256;
                        at.PolicyVersion = binding.Policy.Version;
                        at.Currency = m.Currency;
                        at.StartedAt = now;
                        at.Status = "running";
                        // No request has been sent, so a cost of zero is exact. BeforeRequest
                        // makes it unknown until the answer is accounted for.
                        at.CostKnown = true;
                        at.CostBasis = std::string(kCostBasis);
                        return std::optional<ControlAttempt>(std::move(at));
                      },
                      now);
  return alloc.ok() ? Ok() : Status(ErrControlUnavailable());
}

// Must succeed before each request is sent, as it reserves that request's highest cost. Each
// success is to be matched by one RecordUsage or Decline; requests left without one are billed at
// their bound when the attempt closes.
Status ControlLedger::BeforeRequest(const ControlBinding& binding, const std::string& run_id, SystemTime now) const {
  const auto& m = binding.Manifest;
  const auto& p = binding.Policy;
  if (!RequiredRequestReserve(p).ok() || !m.Validate(now).ok() || !m.Enabled || m.MaxRunCostMinor < p.MaxRequestCostMinor) {
    return ErrControlUnavailable();
  }
  // A separate update, because halts found here must be stored while a refusal in the step below
  // stores nothing. Its sweep does not spare this run: if its own lease ran out, it is closed here
  // and the request is refused.
  VUSK_TRY(Check(binding, now, run_id));
  auto alloc = Update(store_, binding, false,
                      [&](const domainstore::StoreSnapshot& snap, ControlAllocation& a) -> Result<std::optional<ControlAttempt>> {
                        auto found = VUSK_TRY(AttemptOf(snap, run_id));
                        // The halt is tested again because another run may have set one between
                        // the two updates.
                        if (!found || found->CompletedAt || a.Halted) return ErrControlUnavailable();
                        ControlAttempt at = std::move(*found);
                        if (at.RuntimeProfileSHA256 != binding.RuntimeProfileSHA256) return ErrControlUnavailable();
                        // With 300 per run and 50 per request, the reservation may be at most 250
                        // here, so the sixth request is the last. What earlier requests really
                        // cost does not free any of it.
                        if (at.ReservedMinor > m.MaxRunCostMinor - p.MaxRequestCostMinor) return ErrControlUnavailable();
                        if (at.Requests >= kMaxLedgerRequestsPerRun) return ErrControlUnavailable();
                        // Sending a request ends a pause, and the time waited stays out of the
                        // active time.
                        EndPause(at, now);
                        at.RenewedAt = now;
                        at.Requests += 1;
                        at.ReservedMinor += p.MaxRequestCostMinor;
                        at.CostKnown = false;
                        return std::optional<ControlAttempt>(std::move(at));
                      });
  return alloc.ok() ? Ok() : Status(ErrControlUnavailable());
}

// Accounts for one answered or broken-off request. It settles, so it works although a newer
// manifest has become the head or the allocation is halted.
Status ControlLedger::RecordUsage(const ControlBinding& binding, const std::string& run_id,
                                  std::optional<LedgerUsage> usage, bool completed) const {
  const auto& m = binding.Manifest;
  const auto& p = binding.Policy;
  auto alloc = Update(store_, binding, true,
                      [&](const domainstore::StoreSnapshot& snap, ControlAllocation& a) -> Result<std::optional<ControlAttempt>> {
                        auto found = VUSK_TRY(AttemptOf(snap, run_id));
                        if (!found) return ErrControlUnavailable();
                        ControlAttempt at = std::move(*found);
                        // The attempt must be billed under the manifest and runtime profile it
                        // began with, since rates and limits come from the binding.
                        if (at.ManifestSHA256 != binding.ManifestSHA256 || at.RuntimeProfileSHA256 != binding.RuntimeProfileSHA256) {
                          return ErrControlUnavailable();
                        }
                        const int64_t in = usage ? usage->PromptTokens : 0;
                        const int64_t out = usage ? usage->CompletionTokens : 0;
                        auto cost = BilledCost(in, out, p);
                        // Without usage the cost above is worked out for zero tokens and must not
                        // be used; `billable` keeps that from passing as a free request.
                        const bool billable = usage && cost.ok();
                        // `billable` stands first so that the cost is read only when there is one.
                        // Values equal to a limit are no breach.
                        const bool breach = billable && (in > p.MaxInputTokens || out > p.MaxOutputTokens ||
                                                         *cost > p.MaxRequestCostMinor);
                        if (at.CompletedAt) {
                          // The finish already billed this request at its bound; only a real
                          // breach still counts.
                          if (breach) Halt(a, "request_limit_exceeded");
                          // No attempt is rewritten, yet Update still stores the allocation and
                          // with it the halt.
                          return std::optional<ControlAttempt>{};
                        }
                        // A report with no request waiting for it cannot be matched to a
                        // reservation, so its tokens and cost are not added and the allocation
                        // halts.
                        if (at.UsageReports >= at.Requests) {
                          Halt(a, "cost_unknown");
                          at.CostKnown = false;
                        } else if (billable) {
                          at.UsageReports += 1;
                          at.InputTokens += in;
                          at.OutputTokens += out;
                          at.CostMinor += *cost;
                          at.CostKnown = at.UsageReports == at.Requests;
                          // The request has been billed at its real cost by now, even above its
                          // limit. If the run's total is over as well, the next line's reason is
                          // the one kept.
                          if (breach) Halt(a, "request_limit_exceeded");
                          if (at.CostMinor > m.MaxRunCostMinor) Halt(a, "cost_exceeded");
                        } else if (!completed) {
                          // An answer cut before its usage came costs at most its reservation.
                          BillAtBound(at, 1, p);
                        } else {
                          // A provider that answers in full without billable usage breaks the cost model.
                          Halt(a, "cost_unknown");
                          // The report count stays as it was, so this request remains open and is
                          // billed at its bound when the attempt closes.
                          at.CostKnown = false;
                        }
                        return std::optional<ControlAttempt>(std::move(at));
                      });
  return alloc.ok() ? Ok() : Status(ErrControlUnavailable());
}

// Closes the attempt, bills what is still open and applies the limits for the last time. The
// allocation keeps the run's whole reservation, even when the run cost less.
Status ControlLedger::Finish(const ControlBinding& binding, const std::string& run_id, std::string_view status,
                             SystemTime completed_at, FailedBy failed_by) const {
  const auto& m = binding.Manifest;
  auto alloc = Update(store_, binding, true,
                      [&](const domainstore::StoreSnapshot& snap, ControlAllocation& a) -> Result<std::optional<ControlAttempt>> {
                        auto found = AttemptOf(snap, run_id);
                        // An unknown, unreadable or already closed attempt counts as success, so a
                        // second Finish neither bills nor counts a failure again.
                        if (!found.ok() || !*found || (*found)->CompletedAt) return std::optional<ControlAttempt>{};
                        ControlAttempt at = std::move(**found);
                        if (at.ManifestSHA256 != binding.ManifestSHA256 || at.RuntimeProfileSHA256 != binding.RuntimeProfileSHA256) {
                          return ErrControlUnavailable();
                        }
                        at.Status = KeptFinalStatus(status) ? std::string(status) : "failed";
                        at.CompletedAt = completed_at;
                        // A run that ends while it waits for the lawyer (its disclosure expired, it
                        // was canceled, the program quit) was active only until the pause began.
                        const int64_t latency = MillisBetween(at.StartedAt, completed_at);
                        // Measured before EndPause clears the pause, while its start still marks
                        // where the activity stopped.
                        const int64_t active = ActiveMillis(at, completed_at);
                        EndPause(at, completed_at);
                        // The plain difference is tested because ActiveMillis does not go below
                        // zero and would hide a completion earlier than the start.
                        if (latency < 0) {
                          at.LatencyMs = 0;
                          Halt(a, "clock_changed");
                        } else {
                          at.LatencyMs = active;
                        }
                        // Requests whose answers never came (the run was cut) cost at most their
                        // reservations.
                        BillAtBound(at, at.Requests - at.UsageReports, binding.Policy);
                        // Only a run that failed on its own counts against the failure limit: the
                        // lawyer's cancel, a tab switch, a bundle change or a quit end one run only,
                        // and a model service that was down or busy is the service's failure.
                        if (at.Status == "failed" && failed_by == FailedBy::kRun) a.Failures += 1;
                        // When several limits break at once, the last check that fires gives the
                        // stored reason, so failure_threshold wins over the cost and latency
                        // reasons.
                        if (at.CostMinor > m.MaxRunCostMinor) Halt(a, "cost_exceeded");
                        if (at.LatencyMs > m.MaxLatencyMs) Halt(a, "latency_or_interrupted");
                        // Unlike the two limits above, this one halts on being reached: with
                        // MaxFailures 3, the third failure stops the allocation.
                        if (a.Failures >= m.MaxFailures) Halt(a, "failure_threshold");
                        at.Reason = a.Reason;
                        return std::optional<ControlAttempt>(std::move(at));
                      });
  return alloc.ok() ? Ok() : Status(ErrControlUnavailable());
}

// Settles one open request at no cost. The attempt's reservation for it is not given back, so a
// declined request still uses up part of the run's limit.
Status ControlLedger::Decline(const ControlBinding& binding, const std::string& run_id) const {
  auto alloc = Update(store_, binding, true,
                      [&](const domainstore::StoreSnapshot& snap, ControlAllocation&) -> Result<std::optional<ControlAttempt>> {
                        auto found = VUSK_TRY(AttemptOf(snap, run_id));
                        if (!found) return ErrControlUnavailable();
                        ControlAttempt at = std::move(*found);
                        if (at.ManifestSHA256 != binding.ManifestSHA256 || at.RuntimeProfileSHA256 != binding.RuntimeProfileSHA256) {
                          return ErrControlUnavailable();
                        }
                        // Already closed (its finish billed what was open), or nothing open to decline.
                        if (at.CompletedAt || at.UsageReports >= at.Requests) return std::optional<ControlAttempt>{};
                        // Raises only the count of reports, so that closing the attempt does not
                        // bill this request at its bound.
                        at.UsageReports += 1;
                        at.CostKnown = at.UsageReports == at.Requests;
                        return std::optional<ControlAttempt>(std::move(at));
                      });
  return alloc.ok() ? Ok() : Status(ErrControlUnavailable());
}

// Undoes Begin for a run that has sent no request: the attempt is deleted and its start and
// reservation are returned. It has its own retry loop because Update can put records but not
// delete one.
Status ControlLedger::Withdraw(const ControlBinding& binding, const std::string& run_id) const {
  const auto& m = binding.Manifest;
  for (int round = 0; round < kMaxRounds; ++round) {
    auto snap = store_.Snapshot();
    if (!snap.ok()) return ErrControlUnavailable();
    auto found = AttemptOf(*snap, run_id);
    if (!found.ok() || !*found) return ErrControlUnavailable();
    const ControlAttempt& at = **found;
    const auto* rec = Find(*snap, kAllocations, at.AllocationID);
    // The manifest must be the one the run began under, because the amount returned below is read
    // from it and has to equal what Begin added.
    if (rec == nullptr || at.CompletedAt || at.Requests != 0 || at.ManifestSHA256 != binding.ManifestSHA256 ||
        at.AllocationID != m.AllocationID) {
      return ErrControlUnavailable();
    }
    auto a = AllocationFrom(rec->Value);
    if (!a.ok()) return ErrControlUnavailable();
    // Both counters stop at zero, as the table's validator refuses an allocation with negative
    // ones.
    a->Attempts = std::max<int64_t>(0, a->Attempts - 1);
    a->ReservedMinor = std::max<int64_t>(0, a->ReservedMinor - m.MaxRunCostMinor);
    // One apply for both changes, so the attempt cannot vanish while its reservation stays
    // counted, or the other way round.
    auto applied = store_.ApplyIfRevision(
        snap->Revision, {domainstore::Mutation::Delete(std::string(kAttempts), run_id),
                         domainstore::Mutation::Put(std::string(kAllocations), a->ID, AllocationJSON(*a))});
    if (applied.ok()) return Ok();
    if (!applied.error().Has(domainstore::kRevisionConflictCode)) return ErrControlUnavailable();
  }
  return ErrControlUnavailable();
}

// Closes at once, without waiting for the lease to run out, a run whose program is gone. Even with
// the status \"failed\" it does not count toward the failure limit.
Status ControlLedger::Abandon(const ControlBinding& binding, const std::string& run_id, std::string_view status,
                              SystemTime now) const {
  const std::string final_status = KeptFinalStatus(status) ? std::string(status) : "failed";
  auto alloc = Update(store_, binding, true,
                      [&](const domainstore::StoreSnapshot& snap, ControlAllocation& a) -> Result<std::optional<ControlAttempt>> {
                        auto found = VUSK_TRY(AttemptOf(snap, run_id));
                        if (!found) return ErrControlUnavailable();
                        ControlAttempt at = std::move(*found);
                        // Stands before the binding test, so an attempt already closed is a
                        // success under any binding and keeps its first status.
                        if (at.CompletedAt) return std::optional<ControlAttempt>{};
                        if (at.ManifestSHA256 != binding.ManifestSHA256 || at.RuntimeProfileSHA256 != binding.RuntimeProfileSHA256) {
                          return ErrControlUnavailable();
                        }
                        CloseGone(at, a, binding.Manifest, now, final_status);
                        return std::optional<ControlAttempt>(std::move(at));
                      });
  return alloc.ok() ? Ok() : Status(ErrControlUnavailable());
}

// Stops the active time from `now` on. The pause ends with the next BeforeRequest or when the
// attempt is closed.
Status ControlLedger::Pause(const ControlBinding& binding, const std::string& run_id, SystemTime now) const {
  auto alloc = Update(store_, binding, true,
                      [&](const domainstore::StoreSnapshot& snap, ControlAllocation&) -> Result<std::optional<ControlAttempt>> {
                        auto found = VUSK_TRY(AttemptOf(snap, run_id));
                        if (!found || found->CompletedAt) return ErrControlUnavailable();
                        ControlAttempt at = std::move(*found);
                        if (at.ManifestSHA256 != binding.ManifestSHA256 || at.RuntimeProfileSHA256 != binding.RuntimeProfileSHA256) {
                          return ErrControlUnavailable();
                        }
                        // A second Pause keeps the first start, so the waiting time is not cut
                        // short. A `now` before the attempt's start sets no pause, though the call
                        // still succeeds.
                        if (!at.PausedAt && now >= at.StartedAt) at.PausedAt = now;
                        return std::optional<ControlAttempt>(std::move(at));
                      });
  return alloc.ok() ? Ok() : Status(ErrControlUnavailable());
}

// Extends the run's lease. It takes no binding and leaves head and allocation alone, so a run of
// an older manifest can renew, and so can one whose allocation is halted.
Status ControlLedger::Renew(const std::string& run_id, SystemTime now) const {
  for (int round = 0; round < kMaxRounds; ++round) {
    auto snap = store_.Snapshot();
    if (!snap.ok()) return ErrControlUnavailable();
    auto found = AttemptOf(*snap, run_id);
    if (!found.ok()) return ErrControlUnavailable();
    // A heartbeat that arrives after the run was closed or withdrawn is no error and does not
    // reopen it.
    if (!*found || (*found)->CompletedAt) return Ok();
    ControlAttempt at = std::move(**found);
    // The renewal time only moves forward; an equal or older `now` succeeds without a write.
    if (at.RenewedAt && *at.RenewedAt >= now) return Ok();
    at.RenewedAt = now;
    auto applied = store_.ApplyIfRevision(
        snap->Revision, {domainstore::Mutation::Put(std::string(kAttempts), at.RunID, AttemptJSON(at))});
    if (applied.ok()) return Ok();
    if (!applied.error().Has(domainstore::kRevisionConflictCode)) return ErrControlUnavailable();
  }
  return ErrControlUnavailable();
}

Result<std::optional<ControlPolicyHead>> ControlLedger::PolicyHead() const {
  auto snap = store_.Snapshot();
  if (!snap.ok()) return ErrControlUnavailable();
  const auto* rec = Find(*snap, kPolicy, "head");
  // An empty result means that no manifest has been observed yet; a head that cannot be read is a
  // refusal instead.
  if (rec == nullptr) return std::optional<ControlPolicyHead>{};
  auto head = HeadFrom(rec->Value);
  if (!head.ok()) return ErrControlUnavailable();
  return std::optional<ControlPolicyHead>(std::move(*head));
}

// Reads one snapshot without sweeping, so an attempt whose lease has run out still shows as open.
Result<std::optional<ControlAttempt>> ControlLedger::Attempt(const std::string& run_id) const {
  auto snap = store_.Snapshot();
  if (!snap.ok()) return ErrControlUnavailable();
  return AttemptOf(*snap, run_id);
}

// Empty until the first update stores the allocation, so callers can tell an unused one from an
// unreadable one.
Result<std::optional<ControlAllocation>> ControlLedger::Allocation(const std::string& allocation_id) const {
  auto snap = store_.Snapshot();
  if (!snap.ok()) return ErrControlUnavailable();
  const auto* rec = Find(*snap, kAllocations, allocation_id);
  if (rec == nullptr) return std::optional<ControlAllocation>{};
  auto a = AllocationFrom(rec->Value);
  if (!a.ok()) return ErrControlUnavailable();
  return std::optional<ControlAllocation>(std::move(*a));
}

// Counts without closing anything, so runs whose lease has run out are included until a Check or
// Begin sweeps them. One unreadable attempt, of whichever allocation, refuses the count, since it
// might be an open one.
Result<int64_t> ControlLedger::OpenAttempts(const std::string& allocation_id) const {
  auto snap = store_.Snapshot();
  if (!snap.ok()) return ErrControlUnavailable();
  int64_t open = 0;
  for (const auto& rec : TableOf(*snap, kAttempts)) {
    auto at = AttemptFrom(rec.Value);
    if (!at.ok()) return ErrControlUnavailable();
    if (at->AllocationID == allocation_id && !at->CompletedAt) ++open;
  }
  return open;
}

}  // namespace vusk::redteam
