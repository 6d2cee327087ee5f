// Freezing the case's bundles: the material bundle's prepare (build and hold for the lawyer's
// look) and confirm (rebuild, prove it identical, store it as current inside the access fence),
// the legal bundle's one-step save, and the stale mutations both use for what was made against
// the older bundle.
#include <algorithm>

#include "desktop/redteam/red_team_left_in_clear.h"
#include "desktop/redteam/red_team_materials.h"
#include "desktop/redteam/red_team_run.h"
#include "desktop/redteam/red_team_store.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// The statuses that a change of bundle turns stale. Completed runs count because their results
// rest on the old bundle. Any other status, "stale" itself included, is left as it stands, so a
// later bundle change does not stamp a stale run again.
bool OpenOrCompleted(std::string_view s) {
  return s == "queued" || s == "running" || s == "awaiting_clarification" || s == "validating" || s == "completed";
}

// An empty `material` or `legal` means that bundle did not change, so that side can not mark
// anything. With material "A" and legal "", a run made on material "B" is affected whatever its
// legal hash, and a run made on "A" is not.
bool Affected(std::string_view material, std::string_view legal, std::string_view run_material,
              std::string_view run_legal) {
  return (!material.empty() && material != run_material) || (!legal.empty() && legal != run_legal);
}

json::Value PreparedJSON(const std::string& id, const redteam::FrozenMaterialBundle& b, SystemTime expires) {
  json::Value sources = json::Value::array();
  int64_t bytes = 0, files = 0;
  for (const auto& s : b.Sources) {
    // Sources that are not included are left out of the list and of both totals. With sources of
    // 100, 200 and 300 bytes and the second not included, the page gets `fileCount` 2 and `bytes`
    // 400.
    if (!s.Included) continue;
    // The segments as the opponent model will read them, shown before the lawyer confirms.
    json::Value segments = json::Value::array();
    for (const auto& g : s.Segments) segments.push_back({{"segmentId", g.SegmentID}, {"text", g.Text}});
    sources.push_back({{"sourceId", s.SourceID},
                       {"providerName", s.ProviderName},
                       {"name", RedTeamMaterialName(s)},
                       {"bytes", s.Bytes},
                       {"segmentCount", static_cast<int64_t>(s.Segments.size())},
                       {"redacted", s.Redacted},
                       {"segments", std::move(segments)}});
    bytes += s.Bytes;
    ++files;
  }
  json::Value exclusions = json::Value::array();
  for (const auto& e : b.Exclusions) exclusions.push_back({{"providerName", e.ProviderName}, {"reasonCode", e.ReasonCode}});
  return {{"preparationId", id},      {"sha256", b.SHA256},       {"redactionEnabled", b.RedactionEnabled},
          {"sources", sources},       {"exclusions", exclusions}, {"fileCount", files},
          {"bytes", bytes},           {"expiresAt", FormatRFC3339Nano(expires)}};
}

}  // namespace

std::vector<domainstore::Mutation> StaleRedTeamMutations(const domainstore::StoreSnapshot& snap,
                                                         std::string_view material_sha256,
                                                         std::string_view legal_sha256, SystemTime now) {
  std::vector<domainstore::Mutation> runs, cards;
  // Gives a copy of the table sorted by key, so the same snapshot yields its mutations in the same
  // order. A table the snapshot lacks reads as empty.
  auto table = [&](const char* name) -> std::vector<domainstore::Record> {
    auto it = snap.Tables.find(name);
    if (it == snap.Tables.end()) return {};
    std::vector<domainstore::Record> sorted = it->second;
    std::sort(sorted.begin(), sorted.end(), [](const auto& a, const auto& b) { return a.Key < b.Key; });
    return sorted;
  };
  for (const auto& rec : table("runs")) {
    auto v = json::ParseStrict(rec.Value, 64 << 20);
    // A record that does not parse or decode is passed over and stays in the store as it is; it
    // does not stop the bundle change.
    if (!v.ok()) continue;
    auto run = redteam::RunFromJSON(*v);
    if (!run.ok() || !OpenOrCompleted(run->Status) ||
        !Affected(material_sha256, legal_sha256, run->MaterialBundleSHA256, run->LegalBundleSHA256)) {
      continue;
    }
    // Kept before the status is overwritten, because the receipt names both the old and the new
    // status.
    const std::string from = run->Status;
    run->Status = "stale";
    run->ReasonCode = "bundle_changed";
    run->UpdatedAt = now;
    run->CompletedAt = now;
    auto receipt = RedTeamRunReceipt("run_stale", *run, from, "stale", now);
    // Both mutations are queued after the receipt exists, so a run is not marked stale without its
    // receipt.
    if (!receipt.ok()) continue;
    receipt->ReasonCode = "bundle_changed";
    runs.push_back(domainstore::Mutation::Put("runs", rec.Key, redteam::RunToJSON(*run)));
    runs.push_back(RedTeamAuditMutation(*receipt));
  }
  for (const auto& rec : table("cards")) {
    auto v = json::ParseStrict(rec.Value, 64 << 20);
    if (!v.ok()) continue;
    auto card = redteam::AttackCardFromJSON(*v);
    if (!card.ok() || card->LifecycleStatus != "current" ||
        !Affected(material_sha256, legal_sha256, card->MaterialBundleSHA256, card->LegalBundleSHA256)) {
      continue;
    }
    card->LifecycleStatus = "stale";
    // The raised revision also cuts the card off from its acceptance. A decision on revision 1
    // leaves the card at 2; going stale makes it 3, and the review's check that the decision's
    // revision plus one equals the card's no longer holds.
    ++card->CardRevision;
    cards.push_back(domainstore::Mutation::Put("cards", rec.Key, redteam::AttackCardToJSON(*card)));
  }
  runs.insert(runs.end(), cards.begin(), cards.end());
  return runs;
}

Result<ConfirmRedTeamMaterialsRequest> ConfirmMaterialsRequestFromJSON(const json::Value& v) {
  const Error bad = Error::New("材料准备已失效，请重新准备");
  if (!v.is_object()) return bad;
  ConfirmRedTeamMaterialsRequest r;
  // The first entry spells out the pair type, which fixes the element type for the two brace-only
  // entries after it. All three fields are required and must be strings.
  for (auto [key, out] : {std::pair<const char*, std::string*>{"workspaceRoot", &r.WorkspaceRoot},
                          {"preparationId", &r.PreparationID}, {"sha256", &r.SHA256}}) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return bad;
    *out = it->get<std::string>();
  }
  // Absent and null both mean that the lawyer did not confirm. A value of another type, such as
  // the string "true", refuses the whole request and is not read as either answer.
  if (auto it = v.find("confirmedUnredacted"); it != v.end() && !it->is_null()) {
    if (!it->is_boolean()) return bad;
    r.ConfirmedUnredacted = it->get<bool>();
  }
  return r;
}

RedTeamMaterialPreparations::RedTeamMaterialPreparations(RedTeamState& state, const AuthSession& session,
                                                         std::function<SystemTime()> clock, BundleChanged changed)
    : state_(state), session_(session), clock_(std::move(clock)), changed_(std::move(changed)) {
  // Called with the red-team lock free: a raised generation voids every held preparation.
  state_.OnInvalidated([this, alive = alive_](std::string_view) {
    // The listener holds its own share of the flag, which the destructor sets to false. A call
    // that comes after the object is gone therefore returns here, before it touches `this`.
    if (!alive->load()) return;
    std::lock_guard lock(state_.Mu());
    held_.clear();
  });
}

SystemTime RedTeamMaterialPreparations::Now() const {
  return clock_ ? clock_() : std::chrono::system_clock::now();
}

bool RedTeamMaterialPreparations::Pending(const std::string& id) const {
  // Tells whether the entry is still held, without looking at its expiry. Like the other methods
  // that take `Mu()`, it must not be called with that lock held, since the mutex is not recursive.
  std::lock_guard lock(state_.Mu());
  return held_.count(id) > 0;
}

void RedTeamMaterialPreparations::DropCase(std::string_view case_id) {
  std::lock_guard lock(state_.Mu());
  std::erase_if(held_, [&](const auto& e) { return e.second.Lease.Access.CaseID == case_id; });
}

Result<json::Value> RedTeamMaterialPreparations::Prepare(std::string_view workspace_root) {
  redTeamAccessLease lease = VUSK_TRY(state_.Capture(workspace_root));
  redteam::FrozenMaterialBundle bundle = VUSK_TRY(BuildRedTeamMaterialBundle(session_, lease.Access));
  // Building the bundle reads the case's materials without holding the locks, so the authority
  // captured before it is checked again before anything is made of the result.
  VUSK_TRY(state_.Revalidate(lease));
  const SystemTime now = Now();
  const std::string id = VUSK_TRY(NewRedTeamOpaqueID("prep"));
  const SystemTime expires = now + kRedTeamPreparationLife;
  // Built while `bundle` is still whole: it is moved into `held_` further down, and the page's
  // view must describe that same bundle.
  json::Value out = PreparedJSON(id, bundle, expires);
  // What she deleted from 原始材料 is named as left out, so she knows it does not go.
  out["removedMaterials"] = VUSK_TRY(RedTeamMaterialsRemovedFromRaw(lease.Access));
  // Named before she freezes it, as at the start: what of it the model will read in clear.
  if (bundle.RedactionEnabled) out.update(RedTeamLeftInClearJSON(bundle, lease.Access.Root));
  {
    std::lock_guard lock(state_.Mu());
    // The generation is compared under the lock that also guards the insertion. If the generation
    // was raised first, the listener may already have cleared `held_`, and an entry added now
    // would outlive the invalidation. If the insertion comes first, the listener clears it
    // afterwards.
    if (state_.ActiveGenerationLocked() != lease.ActiveGeneration) return Error::New("活动案件已变化，请重新准备材料");
    // One pending preparation per case: the newest.
    std::erase_if(held_, [&](const auto& e) {
      // Expired entries of other cases go too, so abandoned preparations do not pile up in memory.
      return e.second.ExpiresAt < now || e.second.Lease.Access.CaseID == lease.Access.CaseID;
    });
    // The lease is copied, not moved, because the check after this block still needs it.
    held_[id] = Held{lease, std::move(bundle), expires};
  }
  // Stands outside the block because the tab registry's lock comes before `Mu()` in the lock
  // order; a check that needs both may not begin with `Mu()` held.
  if (!state_.Revalidate(lease).ok()) return Error::New("案件授权已变化，请重新准备材料");
  return out;
}

// Takes the held bundle out under the lock, then works without it: proves the lease and the
// materials unchanged, prepares the mutations from one snapshot, and enters the fence just for the
// write. The hash in the request ties the confirmation to the bundle whose summary the lawyer
// read.
Result<json::Value> RedTeamMaterialPreparations::Confirm(const ConfirmRedTeamMaterialsRequest& req) {
  const std::string id(TrimSpace(req.PreparationID));
  const SystemTime now = Now();
  Held held;
  {
    std::lock_guard lock(state_.Mu());
    auto it = held_.find(id);
    // The comparison is strict, so a preparation made at 10:00:00 can still be confirmed at
    // exactly 10:10:00.
    const bool expired = it != held_.end() && now > it->second.ExpiresAt;
    if (it == held_.end() || expired || req.SHA256 != it->second.Bundle.SHA256 ||
        !sameMaterialPath(req.WorkspaceRoot, it->second.Lease.Access.Root)) {
      // A wrong hash or workspace leaves the entry held, so a mistaken request does not cost the
      // lawyer the preparation; an expired one is dropped.
      if (expired) held_.erase(it);
      return Error::New("材料准备已失效，请重新准备");
    }
    // Checked before the entry is taken out, so the same preparation can be confirmed once the
    // lawyer has agreed to send unredacted text.
    if (!it->second.Bundle.RedactionEnabled && !req.ConfirmedUnredacted) {
      return Error::New("未脱敏材料必须由律师当次明确确认");
    }
    held = std::move(it->second);
    held_.erase(it);  // used once, whatever follows
  }
  const redTeamAccessLease& lease = held.Lease;
  const redteam::FrozenMaterialBundle& bundle = held.Bundle;
  VUSK_TRY(state_.Revalidate(lease));
  // The materials or the redaction switch may have changed in the minutes since `Prepare`. The
  // bundle is built anew and compared by hash; a rebuild that fails is answered like a changed
  // one.
  auto rebuilt = BuildRedTeamMaterialBundle(session_, lease.Access);
  if (!rebuilt.ok() || rebuilt->SHA256 != bundle.SHA256) return Error::New("案件材料或脱敏状态已变化，请重新准备");

  domainstore::Store store = VUSK_TRY(OpenRedTeamStore(lease.Access.Root));
  domainstore::StoreSnapshot snap = VUSK_TRY(RedTeamSnapshot(store));
  // Read after the snapshot. A write that falls between the two reads moves the store past
  // `snap.Revision`, and `ApplyIfRevision` then refuses the mutations.
  RedTeamCurrent current = VUSK_TRY(LoadRedTeamCurrent(store));

  std::vector<domainstore::Mutation> muts;
  muts.push_back(
      domainstore::Mutation::Put("material_bundles", bundle.BundleID, redteam::MaterialBundleToJSON(bundle)));
  RedTeamAuditReceipt receipt = VUSK_TRY(NewRedTeamAuditReceipt(
      "material_confirmed", lease.Access.CaseID,
      json::Value{{"workspaceIdentity", bundle.WorkspaceIdentity},
                  {"activeTabId", lease.ActiveTabID},
                  {"activeGeneration", lease.ActiveGeneration}}));
  receipt.ToStatus = "prepared";
  receipt.MaterialSHA = bundle.SHA256;
  receipt.Count = static_cast<int64_t>(std::count_if(bundle.Sources.begin(), bundle.Sources.end(),
                                                     [](const auto& s) { return s.Included; }));
  receipt.CreatedAt = now;
  muts.push_back(RedTeamAuditMutation(receipt));
  // The flag counts just for an unredacted bundle; sent along with a redacted one, it records no
  // exception.
  const bool consent = !bundle.RedactionEnabled && req.ConfirmedUnredacted;
  const bool changed = current.MaterialBundleID != bundle.BundleID;
  // Reconfirming the current redacted bundle leaves this record alone. Reconfirming an unredacted
  // one writes it again, so that `UnredactedConfirmedAt` holds the time of the latest consent.
  if (changed || consent != current.UnredactedExceptionConfirmed || consent) {
    current.MaterialBundleID = bundle.BundleID;
    current.UnredactedExceptionConfirmed = consent;
    current.UnredactedConfirmedAt = consent ? now : kZeroTime;
    muts.push_back(domainstore::Mutation::Put("current", "current", RedTeamCurrentJSON(current)));
  }
  // Confirming the bundle that is already current must not turn its runs and cards stale.
  if (changed) {
    auto stale = StaleRedTeamMutations(snap, bundle.SHA256, "", now);
    muts.insert(muts.end(), stale.begin(), stale.end());
  }
  // The fence holds the tab registry's read lock and `Mu()`, so the rebuild and the reading of the
  // store are done before it.
  auto written = state_.WithFence(lease, [&]() -> Status {
    auto applied = store.ApplyIfRevision(snap.Revision, muts);
    if (applied.ok()) return Ok();
    if (applied.error().Has(domainstore::kRevisionConflictCode)) return Error::New("红队数据已在其他窗口更新，请重新加载");
    return applied.error();
  });
  VUSK_TRY(written);
  // Called after the write succeeded and the fence was left, so the callback hears just of stored
  // bundles and may take `Mu()` itself.
  if (changed_) changed_(lease.Access.CaseID, bundle.SHA256, "");
  auto view = ReadRedTeamWorkspace(store, lease.Access.Root, lease.Access.AccountKey, lease.Access.CaseID);
  // An error here does not undo the confirmation: the bundle is stored, and the page must load the
  // workspace again to see it.
  if (!view.ok() || !state_.Revalidate(lease).ok()) return Error::New("案件授权已变化，请重新加载");
  return std::move(*view);
}

Result<SaveRedTeamLegalAuthoritiesRequest> SaveLegalRequestFromJSON(const json::Value& v) {
  const Error bad = Error::New("法律来源字段、链接或核验信息无效");
  if (!v.is_object()) return bad;
  SaveRedTeamLegalAuthoritiesRequest r;
  auto root = v.find("workspaceRoot");
  auto revision = v.find("expectedRevision");
  auto list = v.find("authorities");
  // The revision must be an unsigned JSON integer, so -1 and 3.0 are refused and not converted.
  if (root == v.end() || !root->is_string() || revision == v.end() || !revision->is_number_unsigned()) return bad;
  r.WorkspaceRoot = root->get<std::string>();
  r.ExpectedRevision = revision->get<uint64_t>();
  // An absent or null list reads as an empty one; whether that makes a bundle is left to
  // `BuildLegalBundle`.
  if (list == v.end() || list->is_null()) return r;
  if (!list->is_array()) return bad;
  if (list->size() > kMaxRedTeamLegalAuthorities) return Error::New("法律来源超过安全上限");
  for (const auto& a : *list) {
    auto parsed = redteam::LegalAuthorityFromJSON(a);
    if (!parsed.ok()) return bad;
    r.Authorities.push_back(std::move(*parsed));
  }
  return r;
}

Result<json::Value> RedTeamMaterialPreparations::SaveLegalAuthorities(const SaveRedTeamLegalAuthoritiesRequest& req) {
  redTeamAccessLease lease = VUSK_TRY(state_.Capture(req.WorkspaceRoot));
  // Checked here as well, because a request can be filled in without passing through
  // `SaveLegalRequestFromJSON`.
  if (req.Authorities.size() > kMaxRedTeamLegalAuthorities) return Error::New("法律来源超过安全上限");
  const SystemTime now = Now();
  // The random identifier serves just until the bundle's hash is known.
  redteam::FrozenLegalBundle draft{.BundleID = VUSK_TRY(NewRedTeamOpaqueID("legal")),
                                   .CaseID = lease.Access.CaseID,
                                   .CreatedAt = now,
                                   .Authorities = req.Authorities};
  // The hash of the text is ours to compute, whatever the page sent.
  for (auto& a : draft.Authorities) a.ContentSHA256 = redteam::SHA256Text(a.Text);
  auto built = redteam::BuildLegalBundle(std::move(draft));
  if (!built.ok()) return Error::New("法律来源字段、链接或核验信息无效");
  redteam::FrozenLegalBundle bundle = std::move(*built);
  // "legal-" and 58 hex digits of the hash make 64 characters. Equal hashes give the same key, so
  // such a bundle is written over its own record.
  bundle.BundleID = "legal-" + bundle.SHA256.substr(0, 58);

  domainstore::Store store = VUSK_TRY(OpenRedTeamStore(lease.Access.Root));
  domainstore::StoreSnapshot snap = VUSK_TRY(RedTeamSnapshot(store));
  const Error elsewhere = Error::New("红队数据已在其他窗口更新，请重新加载");
  // Covers the time from the page's last read to this snapshot; `ApplyIfRevision` covers the time
  // from the snapshot to the write.
  if (snap.Revision != req.ExpectedRevision) return elsewhere;
  RedTeamCurrent current = VUSK_TRY(LoadRedTeamCurrent(store));
  current.LegalBundleID = bundle.BundleID;

  std::vector<domainstore::Mutation> muts = {
      domainstore::Mutation::Put("legal_bundles", bundle.BundleID, redteam::LegalBundleToJSON(bundle)),
      domainstore::Mutation::Put("current", "current", RedTeamCurrentJSON(current))};
  RedTeamAuditReceipt receipt = VUSK_TRY(NewRedTeamAuditReceipt(
      "legal_bundle_confirmed", lease.Access.CaseID,
      json::Value{{"activeTabId", lease.ActiveTabID}, {"activeGeneration", lease.ActiveGeneration}}));
  receipt.ToStatus = "prepared";
  receipt.LegalSHA = bundle.SHA256;
  receipt.Count = static_cast<int64_t>(bundle.Authorities.size());
  receipt.CreatedAt = now;
  muts.push_back(RedTeamAuditMutation(receipt));
  // Needs no test for a change: when the hash equals the one a run was made on, `Affected` is
  // false and the run stays.
  auto stale = StaleRedTeamMutations(snap, "", bundle.SHA256, now);
  muts.insert(muts.end(), stale.begin(), stale.end());
  auto written = state_.WithFence(lease, [&]() -> Status {
    auto applied = store.ApplyIfRevision(snap.Revision, muts);
    if (!applied.ok()) return applied.error();
    return Ok();
  });
  if (!written.ok()) return elsewhere;
  if (changed_) changed_(lease.Access.CaseID, "", bundle.SHA256);
  auto view = ReadRedTeamWorkspace(store, lease.Access.Root, lease.Access.AccountKey, lease.Access.CaseID);
  if (!view.ok() || !state_.Revalidate(lease).ok()) return Error::New("案件授权已变化，请重新加载");
  return std::move(*view);
}

// The handlers hold `preparations` by reference, so it must outlive `methods`. They check the
// shape of the arguments; the rest is left to the request readers and the methods.
void RegisterRedTeamMaterialMethods(BoundMethods& methods, RedTeamMaterialPreparations& preparations) {
  methods.Register("PrepareRedTeamMaterials", [&preparations](const json::Value& args) -> Result<json::Value> {
    if (!args.is_array() || args.empty() || !args[0].is_string()) return Error::New("请先激活当前案件标签页");
    return preparations.Prepare(args[0].get<std::string>());
  });
  methods.Register("ConfirmRedTeamMaterials", [&preparations](const json::Value& args) -> Result<json::Value> {
    if (!args.is_array() || args.empty()) return Error::New("材料准备已失效，请重新准备");
    return preparations.Confirm(VUSK_TRY(ConfirmMaterialsRequestFromJSON(args[0])));
  });
  methods.Register("SaveRedTeamLegalAuthorities", [&preparations](const json::Value& args) -> Result<json::Value> {
    if (!args.is_array() || args.empty()) return Error::New("法律来源字段、链接或核验信息无效");
    return preparations.SaveLegalAuthorities(VUSK_TRY(SaveLegalRequestFromJSON(args[0])));
  });
}

}  // namespace vusk::desktop
