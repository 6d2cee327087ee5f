// Governance receipts: the actions a governance event writes into a case's activity timeline,
// the stable envelope hash of a notification, the receipt record that waits in the sync store,
// direct appends for a bound case and the projection of waiting receipts onto a binding.
#include "desktop/collaboration/collaboration_receipts.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <set>

#include "desktop/cases/case_activity_timeline.h"
#include "desktop/cases/case_domain.h"
#include "desktop/cases/case_profile.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

using Op = CollaborationControlOperation;

// Wraps literal text in the error type that the Result and Status functions here return.
Error Err(std::string_view text) { return Error::New(std::string(text)); }

// A missing key and a non-string value both come back as "", so callers cannot tell them apart and
// treat either as absent.
std::string Text(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}
// A non-negative integer member (signed or not, as a parser or a caller built it), else 0.
uint64_t Unsigned(const json::Value& v, const char* key) {
  // A float such as 3.0 counts as no integer and gives 0, as does -5. The unsigned test runs
  // first, so a value above the int64_t range is never read as signed and mistaken for a negative.
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_integer()) return 0;
  return it->is_number_unsigned() || it->get<int64_t>() >= 0 ? it->get<uint64_t>() : 0;
}

// Accepts exactly n characters of lowercase hex; "AB" fails with n = 2 while "ab" passes.
bool Hex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The closed vocabulary that the receipt validator checks against. An action added to either
// mapping below must be added here too, or a receipt carrying it is refused.
const std::vector<std::string_view>& Actions() {
  static const std::vector<std::string_view> k = {
      "invitation_created",       "invitation_accepted",     "invitation_rejected",      "invitation_expired",
      "invitation_revoked",       "member_added",            "member_role_changed",      "member_removed",
      "member_left",              "owner_transfer_requested", "owner_transfer_accepted", "owner_transfer_rejected",
      "owner_transfer_expired",   "owner_transfer_revoked",  "collaboration_access_ended", "handoff_requested",
      "handoff_accepted",         "handoff_rejected"};
  return k;
}

// The payload as the hash sees it: objects in byte order of keys, numbers as doubles.
json::Value CanonicalPayload(const json::Value& v) {
  // Sorting through std::map makes {"b":1,"a":2} and {"a":2,"b":1} feed the same members to the
  // hash in the same order. The map holds pointers into v, which outlives the recursion.
  if (v.is_object()) {
    std::map<std::string, const json::Value*> sorted;
    for (auto it = v.begin(); it != v.end(); ++it) sorted[it.key()] = &it.value();
    json::Value out = json::Value::object();
    for (const auto& [k, child] : sorted) out[k] = CanonicalPayload(*child);
    return out;
  }
  // Array order carries meaning, so elements are canonicalized in place and not sorted.
  if (v.is_array()) {
    json::Value out = json::Value::array();
    for (const auto& child : v) out.push_back(CanonicalPayload(child));
    return out;
  }
  // With each number turned into a double, 1 and 1.0 produce the same hash. Changing this would
  // change the hash of any payload that holds an integer.
  if (v.is_number()) return json::Value(v.get<double>());
  return v;
}

// Gathers receipts of all account scopes; the projection loop filters by scope and case itself. A
// store without the table gives an empty list.
Result<std::vector<collaborationGovernanceProjectionReceipt>> ScopeReceipts(const domainstore::StoreSnapshot& snap) {
  std::vector<collaborationGovernanceProjectionReceipt> out;
  auto t = snap.Tables.find("governance_receipts");
  if (t == snap.Tables.end()) return out;
  for (const domainstore::Record& r : t->second) {
    auto found = collaborationGovernanceProjectionRecord(snap, r.Key);
    if (found.ok() && found->has_value()) out.push_back(std::move(**found));
  }
  return out;
}

// Checks only shape: known keys and the right JSON type for each. Meaning, such as identity
// format, allowed actions and time, is left to validateCollaborationGovernanceProjectionReceipt,
// so a decoded receipt is not yet a valid one.
Result<collaborationGovernanceProjectionReceipt> Decode(std::string_view raw) {
  const json::Value v = VUSK_TRY(json::Parse(raw));
  if (!v.is_object()) return Err("collaboration governance projection receipt is invalid");
  VUSK_TRY(json::CheckKnownKeys(
      v, {"id", "accountScope", "deliverySeq", "envelopeHash", "caseId", "actions", "occurredAt", "projected"},
      "collaboration governance projection receipt"));
  collaborationGovernanceProjectionReceipt r;
  const auto str = [&](const char* key, std::string* out) {
    auto it = v.find(key);
    // Absent and null both keep the field's default, which lets the writer leave out empty
    // members. Only a present value of another type fails.
    if (it == v.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    *out = it->get<std::string>();
    return true;
  };
  bool ok = str("id", &r.id) && str("accountScope", &r.accountScope) && str("envelopeHash", &r.envelopeHash) &&
            str("caseId", &r.caseId) && str("occurredAt", &r.occurredAt);
  if (auto it = v.find("deliverySeq"); it != v.end() && !it->is_null()) {
    // The short circuit in ok matters: once a check has failed, get is not reached with a value of
    // the wrong type.
    ok = ok && it->is_number_unsigned();
    if (ok) r.deliverySeq = it->get<uint64_t>();
  }
  if (auto it = v.find("projected"); it != v.end() && !it->is_null()) {
    ok = ok && it->is_boolean();
    if (ok) r.projected = it->get<bool>();
  }
  if (auto it = v.find("actions"); it != v.end() && !it->is_null()) {
    ok = ok && it->is_array();
    if (ok) {
      for (const auto& a : *it) {
        if (!a.is_string()) return Err("collaboration governance projection receipt is invalid");
        r.actions.push_back(a.get<std::string>());
      }
    }
  }
  if (!ok) return Err("collaboration governance projection receipt is invalid");
  return r;
}

// Two forms pass: "governance-sync-op-" plus 32 hex digits, or "governance-account-" plus 32 hex
// digits, "-notice-" and a suffix of 1 to 93 characters. The suffix starts with a letter or digit
// and then also allows "_" and "-".
bool ValidIdentity(std::string_view id) {
  constexpr std::string_view op = "governance-sync-op-";
  if (id.substr(0, op.size()) == op) return Hex(id.substr(op.size()), 32);
  constexpr std::string_view acc = "governance-account-";
  // The length test must come before the substr that skips the prefix and digits, since substr
  // throws when its start lies past the end of the view.
  if (id.substr(0, acc.size()) != acc || id.size() < acc.size() + 32) return false;
  if (!Hex(id.substr(acc.size(), 32), 32)) return false;
  std::string_view rest = id.substr(acc.size() + 32);
  constexpr std::string_view notice = "-notice-";
  if (rest.substr(0, notice.size()) != notice) return false;
  rest.remove_prefix(notice.size());
  // The empty test guards rest[0], and the cast to unsigned char keeps isalnum defined for bytes
  // above 127.
  if (rest.empty() || rest.size() > 93 || !std::isalnum(static_cast<unsigned char>(rest[0]))) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-';
  });
}

// Returns a pointer into file.bindings, so file must outlive it and stay unmodified. It is null
// when count is 0. With several matches it points at the last one, so callers have to look at
// count before using it.
const CollaborationCaseBinding* SingleBinding(const collaborationBindingsFile& file, std::string_view scope,
                                              std::string_view remote, size_t* count) {
  const CollaborationCaseBinding* found = nullptr;
  *count = 0;
  for (const auto& b : file.bindings) {
    // Bindings marked unavailable do not count, so one of them beside a usable binding for the
    // same case is no duplicate.
    if (b.accountScope == scope && b.remoteCaseId == remote && !b.unavailable) {
      found = &b;
      ++*count;
    }
  }
  return found;
}

Status WriteActions(const AuthSession& session, std::string_view scope, const ownedProjectAccess& access,
                    const std::string& root, std::string_view identity, std::string_view occurred_at,
                    const std::vector<std::string>& actions) {
  // The callback lets the timeline append recheck project ownership through the current session.
  // It captures by reference and is valid only during this call.
  const caseActivityAuthorize authorize = [&] { return revalidateCollaborationOwnedProject(session, scope, access); };
  for (const std::string& action : actions) {
    // The reference is identity plus ":" plus action, so an event with invitation_accepted and
    // member_added gets two distinct references, and a repeat of the event yields the same two. A
    // failure midway returns at once and leaves the earlier actions written.
    VUSK_TRY(appendCollaborationGovernanceActivityRef(root, scope, std::string(identity) + ":" + action, occurred_at,
                                                      action, authorize));
  }
  return Ok();
}

// The limits are atomics so they can be read without a lock. They are separate, so a reader may
// see one changed before the other.
std::atomic<size_t> scope_cap{4000}, total_cap{16000};

}  // namespace

size_t collaborationReceiptScopeCap() { return scope_cap.load(); }
size_t collaborationReceiptTotalCap() { return total_cap.load(); }
// Passing 0 for either argument restores its default, 4000 per scope or 16000 in total.
void setCollaborationReceiptCapsForTests(size_t per_scope, size_t total) {
  scope_cap = per_scope == 0 ? 4000 : per_scope;
  total_cap = total == 0 ? 16000 : total;
}

// Active and ended are not opposites. A paused binding whose membership is still active is
// neither, and callers must handle that third state.
bool collaborationBindingActive(const CollaborationCaseBinding& b) {
  return !b.paused && b.pauseReason == "none" && b.membershipStatus == "active";
}
// Needs both the pause reason and a finished membership; "access_ended" with a membership still
// "active" does not count as ended.
bool collaborationBindingEnded(const CollaborationCaseBinding& b) {
  return b.pauseReason == "access_ended" && (b.membershipStatus == "removed" || b.membershipStatus == "left");
}

// Leaves out a zero deliverySeq and an empty envelopeHash, which is how an operation receipt is
// built. Decode restores the same defaults, so the round trip keeps the receipt equal for the
// later comparison.
json::Value collaborationGovernanceReceiptToJSON(const collaborationGovernanceProjectionReceipt& r) {
  json::Value v = {{"id", r.id}, {"accountScope", r.accountScope}};
  if (r.deliverySeq != 0) v["deliverySeq"] = r.deliverySeq;
  if (!r.envelopeHash.empty()) v["envelopeHash"] = r.envelopeHash;
  v["caseId"] = r.caseId;
  v["actions"] = r.actions;
  v["occurredAt"] = r.occurredAt;
  v["projected"] = r.projected;
  return v;
}

// The store key must equal the id inside the record. A receipt may carry one or two actions, and
// projected must be false because a finished receipt is deleted from the store and not flagged.
Status validateCollaborationGovernanceProjectionReceipt(const std::string& key, std::string_view raw) {
  const collaborationGovernanceProjectionReceipt r = VUSK_TRY(Decode(raw));
  const bool notice = r.id.rfind("governance-account-", 0) == 0;
  // A notification receipt needs a nonzero deliverySeq and a 64-digit hash. Its id prefix is also
  // rebuilt from accountScope, so a receipt filed under one account's key cannot name another
  // account as its scope.
  const bool ok = r.id == key && ValidIdentity(r.id) &&
                  (notice ? r.deliverySeq != 0 && Hex(r.envelopeHash, 64) : r.deliverySeq == 0 && !Hex(r.envelopeHash, 64)) &&
                  validCollaborationBindingAccountScope(r.accountScope) &&
                  (!notice || r.id.rfind("governance-" + collaborationScopeKey(r.accountScope) + "-notice-", 0) == 0) &&
                  validCollaborationCaseID(r.caseId) && validRFC3339(r.occurredAt) && !r.actions.empty() &&
                  r.actions.size() <= 2 && !r.projected;
  if (!ok) return Err("collaboration governance projection receipt is invalid");
  // The set catches repeats: {"member_added", "member_added"} passes the size limit but fails on
  // the second insert.
  std::set<std::string> seen;
  for (const std::string& a : r.actions) {
    if (std::find(Actions().begin(), Actions().end(), a) == Actions().end() || !seen.insert(a).second) {
      return Err("collaboration governance projection action is invalid");
    }
  }
  return Ok();
}

// Keeps three outcomes apart: an empty optional when the table or key is missing, an error when
// the record exists but does not decode, and otherwise the receipt.
Result<std::optional<collaborationGovernanceProjectionReceipt>> collaborationGovernanceProjectionRecord(
    const domainstore::StoreSnapshot& snap, std::string_view key) {
  auto t = snap.Tables.find("governance_receipts");
  if (t == snap.Tables.end()) return std::optional<collaborationGovernanceProjectionReceipt>();
  for (const domainstore::Record& r : t->second) {
    if (r.Key != key) continue;
    auto decoded = Decode(r.Value);
    if (!decoded.ok()) return Err("协作治理回执损坏");
    return std::optional(std::move(*decoded));
  }
  return std::optional<collaborationGovernanceProjectionReceipt>();
}

collaborationReceiptCount collaborationGovernanceProjectionCountForScope(const domainstore::StoreSnapshot& snap,
                                                                         std::string_view scope) {
  collaborationReceiptCount count;
  auto t = snap.Tables.find("governance_receipts");
  if (t == snap.Tables.end()) return count;
  // The total covers every record in the table, readable or not, while the scope count needs a
  // decoded accountScope to compare.
  count.total = t->second.size();
  for (const domainstore::Record& r : t->second) {
    auto decoded = Decode(r.Value);
    if (decoded.ok() && decoded->accountScope == scope) ++count.scope;
  }
  return count;
}

// The hash covers a fixed set of fields plus the account scope, so the same notification hashes
// differently for two accounts. Adding, dropping or renormalizing a field changes the result for
// notifications already recorded.
Result<std::string> collaborationGovernanceNotificationEnvelopeHash(std::string_view scope,
                                                                    const json::Value& n) {
  if (!n.is_object()) return Err("协作通知无效");
  json::Value payload = json::Value::object();
  // A missing payload, a null one and {} all hash as the empty object.
  if (auto it = n.find("payload"); it != n.end() && !it->is_null()) payload = CanonicalPayload(*it);
  int64_t actor = 0;
  if (auto it = n.find("actorId"); it != n.end() && it->is_number_integer()) actor = it->get<int64_t>();
  // The time is normalized first so that equivalent spellings can agree; one that cannot be
  // normalized goes in as "".
  auto created = normalizeCollaborationGovernanceActivityTime(Text(n, "createdAt"));
  const json::Value envelope = {{"id", Text(n, "id")},
                                {"deliverySeq", Unsigned(n, "deliverySeq")},
                                {"kind", Text(n, "kind")},
                                {"caseId", Text(n, "caseId")},
                                {"taskId", Text(n, "taskId")},
                                {"actorId", actor},
                                {"payload", std::move(payload)},
                                {"createdAt", created.ok() ? *created : ""},
                                {"accountScope", std::string(scope)}};
  return Sha256Hex(VUSK_TRY(json::Write(envelope)));
}

// An unknown kind, or a response with a decision other than accepted or rejected, yields an empty
// list, which the direct append treats as nothing to write.
std::vector<std::string> governanceOperationActivityActions(const Op& op) {
  const std::string& k = op.kind;
  const auto by_decision = [&](const char* accepted, const char* rejected) -> std::vector<std::string> {
    if (op.decision == "accepted") return {accepted};
    if (op.decision == "rejected") return {rejected};
    return {};
  };
  if (k == "member_add") return {"member_added"};
  // Leaving also ends the member's own access, so it gives two actions; removing a member gives
  // just one.
  if (k == "member_leave") return {"member_left", "collaboration_access_ended"};
  if (k == "member_remove") return {"member_removed"};
  if (k == "member_role_change") return {"member_role_changed"};
  if (k == "handoff_start") return {"handoff_requested"};
  if (k == "handoff_response") return by_decision("handoff_accepted", "handoff_rejected");
  if (k == "invitation_create") return {"invitation_created"};
  if (k == "invitation_revoke") return {"invitation_revoked"};
  if (k == "invitation_respond") {
    if (op.decision == "accepted") return {"invitation_accepted", "member_added"};
    if (op.decision == "rejected") return {"invitation_rejected"};
    return {};
  }
  if (k == "owner_transfer_create") return {"owner_transfer_requested"};
  // Expiry arrives as a revoke operation and is told apart only by its reason: "expired" gives
  // owner_transfer_expired, any other reason owner_transfer_revoked.
  if (k == "owner_transfer_revoke") return {op.reason == "expired" ? "owner_transfer_expired" : "owner_transfer_revoked"};
  if (k == "owner_transfer_respond") return by_decision("owner_transfer_accepted", "owner_transfer_rejected");
  return {};
}

// Maps the notification's kind to the same vocabulary as operations. A missing or unlisted kind
// yields an empty list, so a new kind is ignored until it has an entry here.
std::vector<std::string> governanceNotificationActivityActions(const json::Value& n) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> k = {
      {"case_invitation_created", {"invitation_created"}},
      {"case_invitation_accepted", {"invitation_accepted", "member_added"}},
      {"case_invitation_rejected", {"invitation_rejected"}},
      {"case_invitation_expired", {"invitation_expired"}},
      {"case_invitation_revoked", {"invitation_revoked"}},
      {"case_member_added", {"member_added"}},
      {"case_member_role_changed", {"member_role_changed"}},
      {"case_member_removed", {"member_removed"}},
      {"case_member_left", {"member_left"}},
      {"owner_transfer_requested", {"owner_transfer_requested"}},
      {"owner_transfer_accepted", {"owner_transfer_accepted"}},
      {"owner_transfer_rejected", {"owner_transfer_rejected"}},
      {"owner_transfer_expired", {"owner_transfer_expired"}},
      {"owner_transfer_revoked", {"owner_transfer_revoked"}},
      {"handoff_requested", {"handoff_requested"}},
      {"handoff_accepted", {"handoff_accepted"}},
      {"handoff_rejected", {"handoff_rejected"}}};
  auto it = k.find(Text(n, "kind"));
  return it == k.end() ? std::vector<std::string>{} : it->second;
}

// Only assembles the record and checks nothing: missing members become "" or 0, and an unreadable
// createdAt leaves occurredAt empty.
collaborationGovernanceProjectionReceipt governanceNotificationReceipt(std::string_view scope, const json::Value& n,
                                                                       std::string_view envelope_hash) {
  auto occurred = normalizeCollaborationGovernanceActivityTime(Text(n, "createdAt"));
  // For an id of "notice-7" this gives "governance-", the scope key, then "-notice-7", the form
  // ValidIdentity expects. The direct append builds the same string, so both routes share activity
  // references.
  return {.id = "governance-" + collaborationScopeKey(scope) + "-" + Text(n, "id"),
          .accountScope = std::string(scope),
          .deliverySeq = Unsigned(n, "deliverySeq"),
          .envelopeHash = std::string(envelope_hash),
          .caseId = Text(n, "caseId"),
          .actions = governanceNotificationActivityActions(n),
          .occurredAt = occurred.ok() ? *occurred : ""};
}

// Depends on nothing but the operation, so building it twice gives equal receipts.
// pendingGovernanceOperationReceiptMutations relies on that to recognize one already stored.
collaborationGovernanceProjectionReceipt governanceOperationReceipt(const Op& op) {
  return {.id = "governance-" + op.operationId,
          .accountScope = op.accountScope,
          .caseId = op.caseId,
          .actions = governanceOperationActivityActions(op),
          .occurredAt = op.createdAt};
}

// False means nothing was written, for instance because the case has no binding here or the
// binding is paused. True does not prove a write, since an ended binding also returns true for
// actions it drops.
Result<bool> appendBoundGovernanceActivities(const AuthSession& session, std::string_view scope,
                                             std::string_view remote_case_id, std::string_view identity,
                                             std::string_view occurred_at, std::vector<std::string> actions) {
  // Held from reading the bindings to the last append, so other code taking this lock cannot
  // change the binding in between.
  std::lock_guard lock(collaborationStateMu());
  const collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
  size_t count = 0;
  const CollaborationCaseBinding* b = SingleBinding(file, scope, remote_case_id, &count);
  // Both count checks come before b is used: duplicates leave the target ambiguous, and with no
  // match b is null.
  if (count > 1) return Err("当前账号存在重复的本机案件绑定，未写入治理活动");
  if (count == 0) return false;
  if (collaborationBindingEnded(*b)) {
    // A lone removal or departure on an ended binding gains the closing entry, so
    // {"member_removed"} is written as member_removed and then collaboration_access_ended.
    if (actions.size() == 1 && (actions[0] == "member_removed" || actions[0] == "member_left")) {
      actions.push_back("collaboration_access_ended");
    } else if (actions.size() == 1 && actions[0] == "invitation_created") {
      return false;
    } else {
      return true;
    }
  } else if (!collaborationBindingActive(*b)) {
    return false;
  }
  // Ownership is settled before the case folder is read, and the access obtained here is what
  // WriteActions rechecks for each append.
  const collaborationOwnedRoot owned = VUSK_TRY(requireCollaborationOwnedCaseRoot(session, scope, b->workspaceRoot));
  auto profile = readExistingCaseProfileNoWritePinned(owned.root, nullptr);
  // The folder's profile must still carry the local case id from the binding; otherwise the
  // entries could land in the timeline of a different case that now occupies that folder.
  if (!profile.ok() || !profile->has_value() || (*profile)->caseId != b->localCaseId) {
    return Err("本机案件身份不可安全校验，未写入治理活动");
  }
  VUSK_TRY(WriteActions(session, scope, owned.access, owned.root, identity, occurred_at, actions));
  return true;
}

Result<bool> appendGovernanceOperationActivities(const AuthSession& session, const Op& op) {
  std::vector<std::string> actions = governanceOperationActivityActions(op);
  // An operation without a case id or without a mapped action has no timeline to go to, so it ends
  // here before the lock is taken.
  if (actions.empty() || op.caseId.empty()) return false;
  return appendBoundGovernanceActivities(session, op.accountScope, op.caseId, "governance-" + op.operationId,
                                         op.createdAt, std::move(actions));
}

Result<bool> appendGovernanceNotificationActivities(const AuthSession& session, std::string_view scope,
                                                    const json::Value& n) {
  std::vector<std::string> actions = governanceNotificationActivityActions(n);
  const std::string case_id = Text(n, "caseId");
  if (actions.empty() || case_id.empty()) return false;
  return appendBoundGovernanceActivities(session, scope, case_id,
                                         "governance-" + collaborationScopeKey(scope) + "-" + Text(n, "id"),
                                         Text(n, "createdAt"), std::move(actions));
}

// Returns the mutations and applies nothing; storing the receipt is up to the caller. An empty
// list means the same receipt is already waiting, which makes a repeated call harmless.
Result<std::vector<domainstore::Mutation>> pendingGovernanceOperationReceiptMutations(
    const domainstore::StoreSnapshot& snap, const Op& op) {
  const collaborationGovernanceProjectionReceipt receipt = governanceOperationReceipt(op);
  auto stored = collaborationGovernanceProjectionRecord(snap, receipt.id);
  // A stored receipt that is damaged or differs in any compared field stops the operation, so it
  // is never overwritten under the same id.
  if (!stored.ok() || (stored->has_value() && **stored != receipt)) {
    return Err("同一操作的协作治理回执内容不一致，成功回执未消费");
  }
  if (stored->has_value()) return std::vector<domainstore::Mutation>{};
  const collaborationReceiptCount count = collaborationGovernanceProjectionCountForScope(snap, op.accountScope);
  // At 3999 receipts in the scope one more fits; at 4000 the next is refused. Projection fails
  // only above the cap, so a store filled exactly to it can still be drained.
  if (count.scope >= collaborationReceiptScopeCap() || count.total >= collaborationReceiptTotalCap()) {
    return Err("本机协作治理回执已达安全上限，成功回执未消费");
  }
  return std::vector<domainstore::Mutation>{
      domainstore::Mutation::Put("governance_receipts", receipt.id, collaborationGovernanceReceiptToJSON(receipt))};
}

// Takes the lock and resolves the binding, then hands over to the Locked variant. No binding is a
// success, and the receipts simply stay in the store for a later call.
Status projectPendingGovernanceReceiptsForCurrentBinding(const AuthSession& session, std::string_view scope,
                                                         std::string_view remote_case_id) {
  std::lock_guard lock(collaborationStateMu());
  const collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
  size_t count = 0;
  const CollaborationCaseBinding* b = SingleBinding(file, scope, remote_case_id, &count);
  if (count > 1) return Err("当前账号存在重复的本机案件绑定，未投影待处理治理回执");
  if (count == 0) return Ok();
  const collaborationOwnedRoot owned = VUSK_TRY(requireCollaborationOwnedCaseRoot(session, scope, b->workspaceRoot));
  return projectPendingGovernanceReceiptsForBindingLocked(session, scope, owned.access, *b);
}

// Does not lock by itself: the caller must hold collaborationStateMu and pass an access that
// belongs to this binding's project.
Status projectPendingGovernanceReceiptsForBindingLocked(const AuthSession& session, std::string_view scope,
                                                        const ownedProjectAccess& access,
                                                        const CollaborationCaseBinding& binding) {
  const domainstore::Store store = VUSK_TRY(openCollaborationSync());
  const domainstore::StoreSnapshot snap = VUSK_TRY(store.Snapshot());
  const collaborationReceiptCount count = collaborationGovernanceProjectionCountForScope(snap, scope);
  if (count.total > collaborationReceiptTotalCap() || count.scope > collaborationReceiptScopeCap()) {
    return Err("本机协作治理回执超过安全上限");
  }
  const bool ended = collaborationBindingEnded(binding);
  const bool active = collaborationBindingActive(binding);
  // Deletions are collected and applied together after the loop. If an append fails partway, the
  // early return leaves all receipts stored, and the next run repeats them under the same
  // references.
  std::vector<domainstore::Mutation> deletes;
  for (const collaborationGovernanceProjectionReceipt& r : VUSK_TRY(ScopeReceipts(snap))) {
    if (r.accountScope != scope || r.caseId != binding.remoteCaseId || r.actions.empty()) continue;
    std::vector<std::string> actions = r.actions;
    if (ended) {
      // Once access has ended, only a removal or departure is still worth recording; other
      // receipts are deleted without being written.
      if (actions[0] != "member_removed" && actions[0] != "member_left") {
        deletes.push_back(domainstore::Mutation::Delete("governance_receipts", r.id));
        continue;
      }
      // Rebuilding the list gives the same pair whether the receipt held {"member_left"} or
      // already {"member_left", "collaboration_access_ended"}.
      actions = {actions[0], "collaboration_access_ended"};
    } else if (!active && actions != std::vector<std::string>{"invitation_accepted", "member_added"}) {
      continue;
    }
    VUSK_TRY(WriteActions(session, scope, access, binding.workspaceRoot, r.id, r.occurredAt, actions));
    deletes.push_back(domainstore::Mutation::Delete("governance_receipts", r.id));
  }
  if (deletes.empty()) return Ok();
  // Ownership is checked once more because the appends took time, and deleting a receipt cannot be
  // undone.
  VUSK_TRY(revalidateCollaborationOwnedProject(session, scope, access));
  // The deletions are tied to the revision of the snapshot that the receipts were read from, so
  // they rest on the same state the loop worked through.
  VUSK_TRY(store.ApplyIfRevision(snap.Revision, deletes));
  return Ok();
}

}  // namespace vusk::desktop
