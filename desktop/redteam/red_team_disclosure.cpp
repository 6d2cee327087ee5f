/*
 * Prepares the hashed manifest of what a run would send, and keeps the matching private record
 * until a start consumes it. Prepare checks the request, the frozen bundles, the route and the
 * policy, then writes an audit receipt and stores the record in one fenced step. Consume later
 * compares the caller's digest and folder with that record and marks it used. The records live in
 * memory and are shared by these methods and the invalidation callback, under the lock of
 * RedTeamState.
 */
#include "desktop/redteam/red_team_disclosure.h"

#include <chrono>
#include <set>

#include "desktop/cases/case_root.h"
#include "desktop/redteam/red_team_left_in_clear.h"
#include "desktop/redteam/red_team_store.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// One limit serves both the disclosure and the confirmation that unredacted material may go out,
// so changing it moves both.
constexpr auto kDisclosureLife = std::chrono::minutes(10);

// Counts UTF-8 code points by skipping continuation bytes, so the limits in Prepare are in
// characters: "原告" is six bytes and counts as two.
size_t Chars(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// A confirmation dated in the future is refused, which covers a clock set back after it was given.
// Both ends are included: one given at 10:00:00 still holds at exactly 10:10:00, whereas Expired
// treats its end instant as already past.
bool UnredactedConfirmationValid(const RedTeamCurrent& c, SystemTime now) {
  return c.UnredactedExceptionConfirmed && c.UnredactedConfirmedAt != kZeroTime && c.UnredactedConfirmedAt <= now &&
         now <= c.UnredactedConfirmedAt + kDisclosureLife;
}

// A time that does not parse counts as expired, so a malformed record cannot be used.
bool Expired(const std::string& text, SystemTime now) {
  auto t = ParseRFC3339(text);
  return !t.ok() || now >= *t;
}

// The NUL between entries keeps neighbouring sources apart in the hashed text. The digest depends
// on the order of the sources as well as their content.
std::string Aggregate(const redteam::FrozenMaterialBundle& b, bool output) {
  std::string joined;
  for (size_t i = 0; i < b.Sources.size(); ++i) {
    if (i) joined.push_back('\0');
    joined += b.Sources[i].SourceID + ":" + (output ? b.Sources[i].OutputSHA256 : b.Sources[i].SourceSHA256);
  }
  return redteam::SHA256Text(joined);
}

}  // namespace

Result<PrepareRedTeamDisclosureRequest> DisclosureRequestFromJSON(const json::Value& v) {
  const Error bad = Error::New("请填写有效的代理角色、模拟对手和一至三个争点");
  if (!v.is_object()) return bad;
  PrepareRedTeamDisclosureRequest r;
  // An absent or null key passes and leaves the field empty; a value of another type fails.
  // Whether an empty field is acceptable is decided in Prepare, so this function checks shape and
  // not content.
  auto text = [&](const char* key, std::string& out) {
    auto it = v.find(key);
    if (it != v.end() && it->is_string()) out = it->get<std::string>();
    return it == v.end() || it->is_null() || it->is_string();
  };
  if (!text("workspaceRoot", r.WorkspaceRoot) || !text("modelRef", r.ModelRef) ||
      !text("currentPartyRole", r.CurrentPartyRole) || !text("opponentRole", r.OpponentRole) ||
      !text("issueSummary", r.IssueSummary)) {
    return bad;
  }
  if (auto it = v.find("issueIds"); it != v.end() && !it->is_null()) {
    if (!it->is_array()) return bad;
    for (const auto& id : *it) {
      if (!id.is_string()) return Error::New("争点标识无效");
      r.IssueIDs.push_back(id.get<std::string>());
    }
  }
  return r;
}

// The manifest is taken by value, so blanking the field changes a copy. A manifest gives the same
// digest before and after its own `sha256` is filled in, which lets a finished one be checked
// again.
Result<std::string> RedTeamDisclosureHash(json::Value manifest) {
  manifest["sha256"] = "";
  return redteam::CanonicalSHA256(manifest);
}

RedTeamDisclosures::RedTeamDisclosures(RedTeamState& state, const AuthSession& session,
                                       RedTeamControlSettings settings)
    : state_(state), session_(session), settings_(std::move(settings)) {
  // Every tab switch, sign-in change and shutdown drops the pending disclosures.
  state_.OnInvalidated([this](std::string_view) {
    std::lock_guard lock(state_.Mu());
    records_.clear();
  });
}

// Returns a copy, which stays usable after the lock is released, and does not use the record up.
// Expiry is judged by the system clock, not by a time from the caller as in Consume.
std::optional<RedTeamDisclosureRecord> RedTeamDisclosures::Pending(const std::string& id) const {
  std::lock_guard lock(state_.Mu());
  auto it = records_.find(id);
  if (it == records_.end() || it->second.Consumed || Expired(it->second.ExpiresAt, std::chrono::system_clock::now())) {
    return std::nullopt;
  }
  return it->second;
}

Result<RedTeamDisclosureRecord> RedTeamDisclosures::Consume(const std::string& disclosure_id,
                                                            const std::string& workspace_root,
                                                            const std::string& digest, bool civil_commercial,
                                                            bool external_send, bool unknown_risk, SystemTime now) {
  // The lookup, the checks and the marking happen under one lock, so two starts with the same id
  // cannot both succeed.
  std::lock_guard lock(state_.Mu());
  auto it = records_.find(std::string(TrimSpace(disclosure_id)));
  if (it == records_.end()) return Error::New("外发披露凭据已失效，请重新确认");
  RedTeamDisclosureRecord& r = it->second;
  if (r.Consumed) return Error::New("外发披露凭据已被使用");
  const auto risk = r.Manifest.find("requiresUnknownRiskAcceptance");
  // A flag that is missing or not a boolean asks for no extra acceptance. When it is true,
  // unknown_risk must be given too.
  const bool needs_risk = risk != r.Manifest.end() && risk->is_boolean() && risk->get<bool>();
  const auto sha = r.Manifest.find("sha256");
  if (!civil_commercial || !external_send || (needs_risk && !unknown_risk) || sha == r.Manifest.end() ||
      !sha->is_string() || sha->get<std::string>() != digest || !sameMaterialPath(workspace_root, r.Lease.Access.Root)) {
    return Error::New("外发披露确认不完整或不匹配");
  }
  if (Expired(r.ExpiresAt, now)) return Error::New("外发披露已过期，请重新确认");
  // Set after the last check and before the copy, so a refusal leaves the record unchanged and the
  // returned copy already reads as consumed.
  r.Consumed = true;
  return r;
}

// Checks that need just the request come first, then the stored bundles, the rebuilt materials,
// the route and the policy. Nothing is written until the fenced step near the end, so an earlier
// return leaves no receipt and no record from this call.
Result<json::Value> RedTeamDisclosures::Prepare(const PrepareRedTeamDisclosureRequest& req) {
  redTeamAccessLease lease = VUSK_TRY(state_.Capture(req.WorkspaceRoot));
  const std::string current_role(TrimSpace(req.CurrentPartyRole)), opponent_role(TrimSpace(req.OpponentRole)),
      summary(TrimSpace(req.IssueSummary));
  // The two roles must differ after trimming, and one to three issues are required. The summary
  // may be empty; only its length is limited.
  if (current_role.empty() || opponent_role.empty() || current_role == opponent_role || Chars(current_role) > 128 ||
      Chars(opponent_role) > 128 || req.IssueIDs.empty() || req.IssueIDs.size() > 3 || Chars(summary) > 4000) {
    return Error::New("请填写有效的代理角色、模拟对手和一至三个争点");
  }
  std::set<std::string> seen;
  for (const auto& id : req.IssueIDs) {
    // insert reports a repeated id, so naming one issue twice is refused and not quietly merged.
    if (!redteam::ValidateID(id) || !seen.insert(id).second) return Error::New("争点标识无效");
  }
  // The nonce goes into the credential binding of the record further down; without it the work in
  // between would be wasted.
  if (state_.ProcessNonce().empty()) return Error::New("无法生成外发披露凭据");

  domainstore::Store store = VUSK_TRY(OpenRedTeamStore(lease.Access.Root));
  auto [material, legal] = VUSK_TRY(LoadCurrentRedTeamBundles(store, lease.Access.CaseID));
  auto current = LoadRedTeamCurrent(store);
  if (!current.ok()) return Error::New("无法读取材料确认状态");
  // A legal bundle must have been confirmed even where no source applies, as the message tells the
  // lawyer.
  if (current->LegalBundleID.empty()) return Error::New("请先确认法律来源包；没有适用来源时也需明确选择继续");
  const SystemTime started = std::chrono::system_clock::now();
  if (!material.RedactionEnabled && !UnredactedConfirmationValid(*current, started)) {
    return Error::New("未脱敏材料尚未完成本次例外确认，请重新确认冻结材料包");
  }
  // The bundle is built again from the case and compared by digest with the frozen one, so a
  // change in the material since it was confirmed stops the disclosure here.
  auto fresh = BuildRedTeamMaterialBundle(session_, lease.Access);
  if (!fresh.ok() || fresh->SHA256 != material.SHA256) return Error::New("案件材料已变化，请重新确认冻结材料包");

  RedTeamRoute route = VUSK_TRY(ResolveRedTeamRouteForRoot(lease.Access.Root, req.ModelRef));
  redteam::ControlBinding control =
      VUSK_TRY(ResolveRedTeamControl(settings_, lease, route.Endpoint, route.Route, material.RedactionEnabled,
                                   std::chrono::system_clock::now()));

  // The clock is read again after the rebuild and the policy checks, so the time these take does
  // not shorten the disclosure's ten minutes.
  const SystemTime now = std::chrono::system_clock::now();
  const std::string disclosure_id = VUSK_TRY(NewRedTeamOpaqueID("disclosure"));
  // The trimmed roles and summary are hashed together with the ids, which ties the manifest and
  // the audit receipt to this wording of the question without repeating it in either.
  json::Value role_issue{{"Current", current_role}, {"Opponent", opponent_role}, {"Summary", summary},
                         {"IDs", req.IssueIDs}};
  const std::string role_issue_text = VUSK_TRY(json::Write(role_issue));
  int64_t detected = 0, applied = 0, bytes = 0;
  // For unredacted material this starts false and stays false. For redacted material one source
  // that does not add up is enough to clear it.
  bool audit_complete = material.RedactionEnabled;
  for (const auto& s : material.Sources) {
    detected += s.DetectedCount;
    applied += s.AppliedCount;
    bytes += s.Bytes;
    // The same coverage rule as the bundle's: findings the lawyer left unselected count as covered.
    if (material.RedactionEnabled && (!s.Redacted || s.DetectedCount != s.AppliedCount + s.UnselectedCount)) {
      audit_complete = false;
    }
  }
  SystemTime expires = now + kDisclosureLife;
  std::string unredacted_expires;
  if (!material.RedactionEnabled) {
    const SystemTime exception_end = current->UnredactedConfirmedAt + kDisclosureLife;
    unredacted_expires = FormatRFC3339Nano(exception_end);
    // The disclosure cannot outlast the exception it rests on: confirmed at 10:00 and prepared at
    // 10:06, it ends at 10:10 and not at 10:16.
    if (exception_end < expires) expires = exception_end;
  }
  const std::string expires_text = FormatRFC3339Nano(expires);
  // `sha256` stays empty while the fields are gathered. A field added to the manifest has to be
  // set before the hash is taken below, or the digest would not cover it.
  json::Value manifest{{"schemaVersion", "halvane-red-team-v1"},
                       {"disclosureId", disclosure_id},
                       {"sha256", ""},
                       {"expiresAt", expires_text},
                       {"providerKind", route.Endpoint.Kind},
                       {"providerName", route.Endpoint.Name},
                       {"model", route.Endpoint.Model},
                       // What the lawyer reads for the two above (the provider by its shown name);
                       // they stay what the run records.
                       {"modelLabel", route.ModelLabel},
                       {"endpointOrigin", route.Endpoint.Origin},
                       {"endpointPath", route.Endpoint.Path},
                       {"endpointFingerprint", route.Endpoint.Fingerprint},
                       {"vuskGateway", route.Endpoint.VUSKGateway},
                       {"vuskGatewayStatus", route.Endpoint.VUSKGatewayStatus},
                       {"gatewayPolicyVersion", route.Endpoint.GatewayPolicyVersion},
                       {"route", RouteDisclosureJSON(route.Route)},
                       {"policy",
                        {{"region", control.Policy.Region},
                         {"crossBorder", control.Policy.CrossBorder},
                         {"retention", control.Policy.Retention},
                         {"training", control.Policy.Training},
                         {"deletion", control.Policy.Deletion}}},
                       {"materialBundleSha256", material.SHA256},
                       {"legalBundleSha256", legal.SHA256},
                       {"redactionEnabled", material.RedactionEnabled},
                       {"redactionAuditComplete", audit_complete},
                       {"redactionDetectedCount", detected},
                       {"redactionAppliedCount", applied},
                       {"unredactedExceptionConfirmed", current->UnredactedExceptionConfirmed}};
  if (!unredacted_expires.empty()) manifest["unredactedExceptionExpiresAt"] = unredacted_expires;
  // Named before it goes, as every panel that sends a redacted bundle names it.
  if (material.RedactionEnabled) manifest.update(RedTeamLeftInClearJSON(material, lease.Access.Root));
  manifest["sourceCount"] = material.Sources.size();
  manifest["exclusionCount"] = material.Exclusions.size();
  manifest["legalAuthorityCount"] = legal.Authorities.size();
  manifest["materialBytes"] = bytes;
  manifest["sourceAggregateSha256"] = Aggregate(material, false);
  manifest["outputAggregateSha256"] = Aggregate(material, true);
  manifest["roleIssueSha256"] = redteam::SHA256Text(role_issue_text);
  // Written as false, so Consume does not ask for the unknown-risk answer for a manifest made
  // here.
  manifest["requiresUnknownRiskAcceptance"] = false;
  manifest["policyVersion"] = control.Policy.Version;
  manifest["controlManifestSha256"] = control.ManifestSHA256;
  manifest["runtimeProfileSha256"] = control.RuntimeProfileSHA256;
  manifest["authorizationId"] = control.Manifest.AuthorizationID;
  manifest["currency"] = control.Manifest.Currency;
  manifest["maxRunCostMinor"] = control.Manifest.MaxRunCostMinor;
  auto hash = RedTeamDisclosureHash(manifest);
  if (!hash.ok()) return Error::New("无法生成外发披露凭据");
  manifest["sha256"] = *hash;

  // The proxy URL and the credential binding are kept in this record and are not among the
  // manifest keys set above; the caller gets the manifest alone.
  RedTeamDisclosureRecord record{.Lease = lease,
                                 .Manifest = manifest,
                                 .DisclosureID = disclosure_id,
                                 .ExpiresAt = expires_text,
                                 .PrivateProxyURL = route.PrivateProxyURL,
                                 .ModelRef = route.ModelRef,
                                 .CurrentPartyRole = current_role,
                                 .OpponentRole = opponent_role,
                                 .IssueIDs = req.IssueIDs,
                                 .IssueSummary = summary,
                                 .CredentialBinding =
                                     RedTeamCredentialBinding(state_.ProcessNonce(), route.Entry, route.PrivateProxyURL),
                                 .Consumed = false,
                                 .Control = control};
  VUSK_TRY(state_.Revalidate(lease));
  // The snapshot's revision is taken before the bundles are read again. A change made before the
  // snapshot shows up as a different digest, and one made after it makes the conditional write
  // below fail, so no gap is left between check and write.
  auto snap = store.Snapshot();
  if (!snap.ok()) return Error::New("无法记录外发披露审计");
  auto again = LoadCurrentRedTeamBundles(store, lease.Access.CaseID);
  if (!again.ok() || again->first.SHA256 != material.SHA256 || again->second.SHA256 != legal.SHA256) {
    return Error::New("冻结来源已变化，请重新准备外发披露");
  }
  // The receipt is bound to the tab, its generation, the route and the digests, so it can be
  // matched to this manifest without holding the material.
  json::Value binding{{"workspaceIdentity", material.WorkspaceIdentity},
                      {"activeTabId", lease.ActiveTabID},
                      {"activeGeneration", lease.ActiveGeneration},
                      {"disclosureSha256", *hash},
                      {"roleIssueSha256", manifest["roleIssueSha256"]},
                      {"routeFingerprint", route.Route.Fingerprint}};
  auto receipt = NewRedTeamAuditReceipt("disclosure_prepared", lease.Access.CaseID, binding);
  if (!receipt.ok()) return Error::New("无法记录外发披露审计");
  receipt->MaterialSHA = material.SHA256;
  receipt->LegalSHA = legal.SHA256;
  // Sources and authorities are counted together: five sources and two authorities are recorded as
  // 7.
  receipt->Count = static_cast<int64_t>(material.Sources.size() + legal.Authorities.size());
  receipt->ToStatus = "disclosed";
  const uint64_t revision = snap->Revision;
  auto written = state_.WithFence(lease, [&]() -> Status {
    // A stale revision returns from the lambda here, before records_ is touched. The receipt is
    // therefore written before the record can be consumed, and a failed write leaves the earlier
    // disclosure of the case in place.
    VUSK_TRY(store.ApplyIfRevision(revision, {RedTeamAuditMutation(*receipt)}));
    // Under the red-team lock (held by the fence): one usable disclosure per case.
    for (auto it = records_.begin(); it != records_.end();) {
      const bool drop = it->second.Consumed || Expired(it->second.ExpiresAt, now) ||
                        it->second.Lease.Access.CaseID == lease.Access.CaseID;
      it = drop ? records_.erase(it) : std::next(it);
    }
    records_[disclosure_id] = record;
    return Ok();
  });
  if (!written.ok()) return Error::New("红队数据已在其他窗口更新，请重新准备外发披露");
  // The lease is checked once more after the write, so the manifest is not handed out if access to
  // the case changed in the meantime.
  if (!state_.Revalidate(lease).ok()) return Error::New("案件授权已变化，请重新准备外发披露");
  return manifest;
}

// Takes no lock itself; the caller must already hold it. Case id and folder must both match, which
// is narrower than the clean-up in Prepare, where the case id is enough. Consumed records are
// dropped as well.
void RedTeamDisclosures::DropCaseLocked(const ownedProjectAccess& access) {
  for (auto it = records_.begin(); it != records_.end();) {
    const ownedProjectAccess& held = it->second.Lease.Access;
    const bool same = held.CaseID == access.CaseID && sameMaterialPath(held.Root, access.Root);
    it = same ? records_.erase(it) : std::next(it);
  }
}

// The handler keeps a reference, so `disclosures` must outlive the registered method. It reads the
// first argument and ignores further ones; an empty list gets the same message as an unusable
// request.
void RegisterRedTeamMethods(BoundMethods& methods, RedTeamDisclosures& disclosures) {
  methods.Register("PrepareRedTeamDisclosure", [&disclosures](const json::Value& args) -> Result<json::Value> {
    if (!args.is_array() || args.empty()) return Error::New("请填写有效的代理角色、模拟对手和一至三个争点");
    return disclosures.Prepare(VUSK_TRY(DisclosureRequestFromJSON(args[0])));
  });
}

}  // namespace vusk::desktop
