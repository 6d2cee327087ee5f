// Comment-notice receipts and the notice markers they become in a bound case's comment store
// `案件材料/领域数据/collaboration-comments.json`. A notice says only that comment X of task T
// reached revision R with status S; the marker tells the comment store which comment to fetch.
#include <algorithm>
#include <mutex>

#include "desktop/cases/case_private_json.h"
#include "desktop/cases/case_profile.h"
#include "desktop/cases/case_root.h"
#include "desktop/collaboration/collaboration_comments.h"
#include "desktop/collaboration/collaboration_receipts.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// 2^53 - 1, the largest value up to which a double holds each whole number exactly. The envelope's
// revision is read as a double, so a larger one might already have been rounded.
constexpr uint64_t kMaxCommentRevision = 9007199254740991ULL;

Error Err(std::string_view text) { return Error::New(std::string(text)); }

// A missing key and a value that is not a string both read as "", so callers cannot tell them
// apart. For a kind that means "not a comment notice"; for the ids the empty text is refused later
// by the receipt's validation.
std::string Text(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// Upper-case digits are refused, which gives one value one spelling and lets ids and hashes be
// compared as plain text.
bool Hex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
// The prefix is compared first on purpose: a string shorter than the prefix fails there, and the
// second substr, which throws when its start lies past the end, is not reached.
bool Prefixed(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix && Hex(s.substr(prefix.size()), 32);
}
// Accepts "notice-" plus 1 to 93 characters, the first a letter or digit, so an id is at most 100
// bytes long.
bool NoticeID(std::string_view s) {
  constexpr std::string_view p = "notice-";
  if (s.substr(0, p.size()) != p) return false;
  s.remove_prefix(p.size());
  // The cast keeps bytes above 0x7f out of isalnum as negative numbers, for which its behaviour is
  // undefined.
  if (s.empty() || s.size() > 93 || !std::isalnum(static_cast<unsigned char>(s[0]))) return false;
  return std::all_of(s.begin(), s.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

// Checks shape alone: nine known keys, all present and of the right type. Whether the values make
// sense is for validateCollaborationCommentNotificationReceipt, so a caller that trusts the
// content must run both.
Result<collaborationCommentNotificationReceipt> Decode(std::string_view raw) {
  const json::Value v = VUSK_TRY(json::Parse(raw));
  if (!v.is_object()) return Err("collaboration comment notification receipt is invalid");
  VUSK_TRY(json::CheckKnownKeys(v, {"id", "accountScope", "deliverySeq", "envelopeHash", "caseId", "taskId", "commentId",
                                    "commentRevision", "status"},
                                "collaboration comment notification receipt"));
  collaborationCommentNotificationReceipt r;
  for (const auto& [key, out] : {std::pair{"id", &r.id}, {"accountScope", &r.accountScope}, {"envelopeHash", &r.envelopeHash},
                                 {"caseId", &r.caseId}, {"taskId", &r.taskId}, {"commentId", &r.commentId},
                                 {"status", &r.status}}) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_string()) return Err("collaboration comment notification receipt is invalid");
    *out = it->get<std::string>();
  }
  // Negative and fractional numbers stop here. Zero gets through and is refused by the validation,
  // for the sequence and the revision alike.
  for (const auto& [key, out] : {std::pair{"deliverySeq", &r.deliverySeq}, {"commentRevision", &r.commentRevision}}) {
    auto it = v.find(key);
    if (it == v.end() || !it->is_number_unsigned()) return Err("collaboration comment notification receipt is invalid");
    *out = it->get<uint64_t>();
  }
  return r;
}

// The pause reason must be the word "none"; an empty one does not count as active here. Notices
// become markers only under a binding that passes this.
bool ActiveV2(const CollaborationCaseBinding& b) {
  return !b.paused && b.pauseReason == "none" && b.protocolVersion == 2 && b.membershipStatus == "active" &&
         b.accessRevision >= 1;
}

// Skips rows that do not decode instead of failing, which suits counting. The handover to the
// comment store reads the table itself and refuses a damaged row.
std::vector<collaborationCommentNotificationReceipt> Collected(const domainstore::StoreSnapshot& snap) {
  std::vector<collaborationCommentNotificationReceipt> out;
  auto t = snap.Tables.find("comment_notice_receipts");
  if (t == snap.Tables.end()) return out;
  for (const domainstore::Record& r : t->second) {
    auto d = Decode(r.Value);
    if (d.ok()) out.push_back(std::move(*d));
  }
  return out;
}

}  // namespace

// Writes exactly the nine keys that Decode asks for. A field added here must be added there too,
// since Decode refuses both an unknown key and a missing one.
json::Value collaborationCommentReceiptToJSON(const collaborationCommentNotificationReceipt& r) {
  return {{"id", r.id},           {"accountScope", r.accountScope}, {"deliverySeq", r.deliverySeq},
          {"envelopeHash", r.envelopeHash}, {"caseId", r.caseId},   {"taskId", r.taskId},
          {"commentId", r.commentId}, {"commentRevision", r.commentRevision}, {"status", r.status}};
}

// Ties a row to its key and its account: the id must equal the key, and must begin with the prefix
// worked out from the receipt's own scope. A row copied under another key, or given another scope,
// fails even if each field looks right.
Status validateCollaborationCommentNotificationReceipt(const std::string& key, std::string_view raw) {
  const collaborationCommentNotificationReceipt r = VUSK_TRY(Decode(raw));
  const std::string prefix = "comment-" + collaborationScopeKey(r.accountScope) + "-";
  if (r.id != key || r.id.rfind(prefix, 0) != 0 || !validCollaborationBindingAccountScope(r.accountScope) ||
      r.deliverySeq == 0 || !Hex(r.envelopeHash, 64) || !validCollaborationCaseID(r.caseId) ||
      !Prefixed(r.taskId, "task-") || !Prefixed(r.commentId, "comment-") || r.commentRevision < 1 ||
      r.commentRevision > kMaxCommentRevision || (r.status != "open" && r.status != "resolved")) {
    return Err("collaboration comment notification receipt is invalid");
  }
  // The prefix was proved above, so this start lies within the string. With the id
  // "comment-K-notice-7a" and the scope key K, what is checked here is "notice-7a".
  if (!NoticeID(std::string_view(r.id).substr(prefix.size()))) {
    return Err("collaboration comment notification receipt identity is invalid");
  }
  return Ok();
}

// Three outcomes that callers must keep apart: no value for a notice of another kind, an error for
// a comment notice with bad metadata, and a receipt that has already passed the stored-row
// validation.
Result<std::optional<collaborationCommentNotificationReceipt>> collaborationCommentNotificationReceiptFromEnvelope(
    std::string_view scope, std::string_view envelope_hash, const json::Value& n) {
  const std::string kind = Text(n, "kind");
  if (kind != "comment_created" && kind != "comment_status_changed") {
    return std::optional<collaborationCommentNotificationReceipt>();
  }
  const Error invalid = Err("协作批注通知元数据无效");
  auto payload = n.find("payload");
  if (payload == n.end() || !payload->is_object()) return invalid;
  auto comment = payload->find("commentId");
  auto revision = payload->find("commentRevision");
  auto status = payload->find("status");
  // Types are settled here so that the get calls below cannot throw; the values themselves are
  // judged on the finished receipt.
  if (comment == payload->end() || !comment->is_string() || status == payload->end() || !status->is_string() ||
      revision == payload->end() || !revision->is_number() || !Hex(envelope_hash, 64)) {
    return invalid;
  }
  // Read as a double, as the service's numbers are: it must be a whole number in range.
  const double value = revision->get<double>();
  // The range is tested before the cast, because converting a double outside the range of uint64_t
  // is undefined. Written as a negated "in range", the test also refuses NaN. 3.5 passes the
  // range, becomes 3 in the cast, differs from 3.5 and is refused.
  if (!(value >= 1 && value <= static_cast<double>(kMaxCommentRevision)) || value != static_cast<double>(static_cast<uint64_t>(value))) {
    return invalid;
  }
  // A sequence that is missing, negative or not a whole number becomes 0, which the validation
  // below refuses, so there is no separate error for it.
  auto seq = n.find("deliverySeq");
  collaborationCommentNotificationReceipt r{
      .id = "comment-" + collaborationScopeKey(scope) + "-" + Text(n, "id"),
      .accountScope = std::string(scope),
      .deliverySeq = seq != n.end() && seq->is_number_integer() && (seq->is_number_unsigned() || seq->get<int64_t>() > 0)
                         ? seq->get<uint64_t>()
                         : 0,
      .envelopeHash = std::string(envelope_hash),
      .caseId = Text(n, "caseId"),
      .taskId = Text(n, "taskId"),
      .commentId = comment->get<std::string>(),
      .commentRevision = static_cast<uint64_t>(value),
      .status = status->get<std::string>()};
  // The receipt takes the same road as a stored row, written out and checked from its text, so one
  // accepted here is also accepted when read back. A notice without an id ends in a bare prefix
  // and fails here.
  auto raw = json::Write(collaborationCommentReceiptToJSON(r));
  if (!raw.ok() || !validateCollaborationCommentNotificationReceipt(r.id, *raw).ok()) return invalid;
  return std::optional(std::move(r));
}

// No table and no such key both give an empty result. A row that is there but damaged is an error,
// so a caller does not take it for an unseen notice. Damage in other rows goes unnoticed here.
Result<std::optional<collaborationCommentNotificationReceipt>> collaborationCommentNotificationReceiptRecord(
    const domainstore::StoreSnapshot& snap, std::string_view key) {
  auto t = snap.Tables.find("comment_notice_receipts");
  if (t == snap.Tables.end()) return std::optional<collaborationCommentNotificationReceipt>();
  for (const domainstore::Record& r : t->second) {
    if (r.Key != key) continue;
    auto d = Decode(r.Value);
    if (!d.ok() || !validateCollaborationCommentNotificationReceipt(r.Key, r.Value).ok()) {
      return Err("协作批注通知回执损坏");
    }
    return std::optional(std::move(*d));
  }
  return std::optional<collaborationCommentNotificationReceipt>();
}

collaborationReceiptCount collaborationCommentNotificationReceiptCountForScope(const domainstore::StoreSnapshot& snap,
                                                                               std::string_view scope) {
  collaborationReceiptCount count;
  auto t = snap.Tables.find("comment_notice_receipts");
  if (t == snap.Tables.end()) return count;
  // Counts raw rows, including those that do not decode, while the scope count below covers
  // decoded ones. Damaged rows therefore still weigh on the total limit.
  count.total = t->second.size();
  for (const auto& r : Collected(snap)) count.scope += r.accountScope == scope ? 1 : 0;
  return count;
}

// Gives "" when the id does not carry the prefix of the receipt's own scope; otherwise it undoes
// the composition made from the envelope.
std::string collaborationCommentNoticeIDFromReceipt(const collaborationCommentNotificationReceipt& r) {
  const std::string prefix = "comment-" + collaborationScopeKey(r.accountScope) + "-";
  return r.id.rfind(prefix, 0) == 0 ? r.id.substr(prefix.size()) : "";
}

// Turns a notice straight into a marker, with no stored receipt between. False means that the
// notice is of another kind or that no active binding here matches its case; true means the marker
// stands, whether written now or found from an earlier delivery. It takes no lifecycle lease of
// its own.
Result<bool> persistCollaborationCommentNoticeMarkerWithinLifecycle(Account& account,
                                                                   const collaborationStorageAccess& access,
                                                                   const json::Value& n) {
  const std::string kind = Text(n, "kind");
  if (kind != "comment_created" && kind != "comment_status_changed") return false;
  // A notice that names no account is taken as the current one's; one that names another account
  // is refused.
  const std::string own = Text(n, "accountScope");
  if (!own.empty() && own != access.accountScope) return errLocalCaseUnavailable();
  if (!revalidateCollaborationAuthenticatedStorageAccess(account.session, access).ok()) return errLocalCaseUnavailable();
  auto hash = collaborationGovernanceNotificationEnvelopeHash(access.accountScope, n);
  if (!hash.ok()) return Err("协作批注通知无法建立稳定身份");
  const auto receipt = VUSK_TRY(collaborationCommentNotificationReceiptFromEnvelope(access.accountScope, *hash, n));
  if (!receipt) return false;
  std::optional<CollaborationCaseBinding> active;
  {
    // The lock must end with this block. The call below that writes the marker takes the same
    // mutex, which is not recursive, and would block for good if it were still held here.
    std::lock_guard lock(collaborationStateMu());
    const collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
    for (const auto& b : file.bindings) {
      if (b.accountScope != access.accountScope || b.remoteCaseId != receipt->caseId || b.unavailable || !ActiveV2(b)) {
        continue;
      }
      // With two active bindings for one case there is no telling whose store should get the
      // marker, so neither does.
      if (active) return Err("同一协作案件存在重复本机批注绑定");
      active = b;
    }
  }
  if (!active) return false;
  VUSK_TRY(persistCollaborationCommentReceiptMarkerWithinLifecycle(account, access, *active, *receipt));
  return true;
}

// Writes one receipt into the case's comment store as a marker. Repeating the call with the same
// receipt is a success that changes nothing, and the handover of pending receipts relies on that
// when it runs again after a failure.
Status persistCollaborationCommentReceiptMarkerWithinLifecycle(Account& account,
                                                               const collaborationStorageAccess& access,
                                                               const CollaborationCaseBinding& binding,
                                                               const collaborationCommentNotificationReceipt& r) {
  auto raw = json::Write(collaborationCommentReceiptToJSON(r));
  if (!raw.ok() || !validateCollaborationCommentNotificationReceipt(r.id, *raw).ok() ||
      r.accountScope != access.accountScope) {
    return Err("协作批注通知回执无效");
  }
  const std::string notice_id = collaborationCommentNoticeIDFromReceipt(r);
  if (binding.accountScope != r.accountScope || binding.remoteCaseId != r.caseId || binding.accessRevision < 1) {
    return Err("协作批注通知与本机绑定不一致");
  }
  AuthSession& session = account.session;
  if (!revalidateCollaborationAuthenticatedStorageAccess(session, access).ok()) return errLocalCaseUnavailable();
  // Under both locks: the binding still active as the caller saw it, then the marker; the window
  // event goes out after they are released.
  const auto write = [&]() -> Result<bool> {
    // State lock first, comments lock second, the same order as in GetCollaborationComments.
    // Taking them the other way round could deadlock the two.
    std::lock_guard state_lock(collaborationStateMu());
    const Error changed = Err("协作批注通知的本机绑定已变化");
    auto owned = requireCollaborationOwnedCaseRoot(session, r.accountScope, binding.workspaceRoot);
    if (!owned.ok()) return changed;
    const collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
    const CollaborationCaseBinding* current = nullptr;
    for (const auto& b : file.bindings) {
      if (b.accountScope == r.accountScope && sameCaseProfileRoot(b.workspaceRoot, owned->root) &&
          b.remoteCaseId == r.caseId) {
        if (current) return changed;
        current = &b;
      }
    }
    // The caller's copy of the binding was read before this lock was taken. If access has since
    // moved, say from revision 4 to 5, or the binding now names another local case, the marker is
    // refused.
    if (!current || current->unavailable || !ActiveV2(*current) || current->accessRevision != binding.accessRevision ||
        current->localCaseId != binding.localCaseId) {
      return changed;
    }
    // The folder must still hold the case the binding names; a path that now leads to another case
    // would otherwise receive this one's markers.
    auto profile = readExistingCaseProfileNoWritePinned(owned->root, nullptr);
    if (!profile.ok() || !profile->has_value() || (*profile)->caseId != current->localCaseId) return changed;
    const pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(owned->root));
    std::lock_guard comments_lock(collaborationCommentsMu());
    collaborationCommentsFile store = VUSK_TRY(readCollaborationCommentsPinned(pinned, *current));
    const collaborationCommentNoticeMarker marker{.noticeId = notice_id,
                                                  .deliverySeq = r.deliverySeq,
                                                  .envelopeSha256 = r.envelopeHash,
                                                  .commentId = r.commentId,
                                                  .remoteTaskId = r.taskId,
                                                  .revision = r.commentRevision,
                                                  .status = r.status};
    // Keeps two rules: one notice id stands for one set of metadata, and one delivery sequence
    // belongs to one id. A breach of either is an error and leaves the store unchanged.
    for (const collaborationCommentNoticeMarker& m : store.noticeMarkers) {
      if (m.noticeId == notice_id) {
        if (!m.sameNotice(marker)) return Err("同一批注通知标识对应了不同元数据");
        // Ownership is checked even though nothing is written, because the caller may delete the
        // stored receipt on the strength of this success.
        VUSK_TRY(revalidateCollaborationOwnedProject(session, r.accountScope, owned->access));
        return false;
      }
      if (m.deliverySeq == r.deliverySeq) return Err("同一批注通知序号对应了不同标识");
    }
    // Tested after the search for a repeat, so a notice already recorded still succeeds when the
    // list is full.
    if (store.noticeMarkers.size() >= kMaxCollaborationCommentList) return Err("本案待拉取批注通知已达安全上限");
    store.noticeMarkers.push_back(marker);
    // Brings the store level with the binding; GetCollaborationComments refuses to show a store
    // whose access revision differs.
    store.accessRevision = current->accessRevision;
    VUSK_TRY(advanceCollaborationCommentsRevision(store));
    VUSK_TRY(revalidateCollaborationOwnedProject(session, r.accountScope, owned->access));
    VUSK_TRY(writeCollaborationCommentsPinned(pinned, store));
    return true;
  };
  // False means the marker was already there, so no event goes out and the window does not fetch
  // again for a repeated delivery.
  if (!VUSK_TRY(write())) return Ok();
  account.emitAuthenticatedRuntimeEvent(access.accountKey, access.generation, "collaboration-comments:dirty",
                                        json::Value{{"remoteCaseId", r.caseId},
                                                    {"taskId", r.taskId},
                                                    {"commentId", r.commentId},
                                                    {"revision", r.commentRevision},
                                                    {"status", r.status}});
  return Ok();
}

// Moves this case's stored receipts into its comment store: markers first, deletes second. If it
// stops between the two, the receipts remain, and the next run meets its own markers as repeats
// and goes on to the deletes.
Status projectPendingCommentNotificationReceiptsForBinding(Account& account, const collaborationStorageAccess& access,
                                                           const CollaborationCaseBinding& binding, bool within_lease) {
  // An inactive binding is no error: the receipts stay where they are for a later call.
  if (binding.accountScope != access.accountScope || !ActiveV2(binding)) return Ok();
  const auto handover = [&]() -> Status {
    if (within_lease && !revalidateCollaborationAuthenticatedStorageAccess(account.session, access).ok()) {
      return errLocalCaseUnavailable();
    }
    const domainstore::Store store = VUSK_TRY(openCollaborationSync());
    const domainstore::StoreSnapshot snap = VUSK_TRY(store.Snapshot());
    const collaborationReceiptCount count = collaborationCommentNotificationReceiptCountForScope(snap, access.accountScope);
    if (count.total > collaborationReceiptTotalCap() || count.scope > collaborationReceiptScopeCap()) {
      return Err("本机协作批注通知回执超过安全上限");
    }
    std::vector<collaborationCommentNotificationReceipt> mine;
    if (auto t = snap.Tables.find("comment_notice_receipts"); t != snap.Tables.end()) {
      // The whole table is checked before the first marker is written, so one damaged row, even of
      // another account or case, stops the handover with nothing changed.
      for (const domainstore::Record& rec : t->second) {
        auto r = Decode(rec.Value);
        if (!r.ok() || !validateCollaborationCommentNotificationReceipt(rec.Key, rec.Value).ok()) {
          return Err("协作批注通知回执损坏");
        }
        if (r->accountScope == access.accountScope && r->caseId == binding.remoteCaseId) mine.push_back(std::move(*r));
      }
    }
    // Delivery order, with the id breaking ties so that the result does not depend on the order of
    // the rows.
    std::sort(mine.begin(), mine.end(), [](const auto& a, const auto& b) {
      return a.deliverySeq != b.deliverySeq ? a.deliverySeq < b.deliverySeq : a.id < b.id;
    });
    // The first failure ends the run before any delete, so the receipts whose markers were already
    // written are kept as well and come round again.
    for (const auto& r : mine) VUSK_TRY(persistCollaborationCommentReceiptMarkerWithinLifecycle(account, access, binding, r));
    if (mine.empty()) return Ok();
    std::vector<domainstore::Mutation> deletes;
    for (const auto& r : mine) deletes.push_back(domainstore::Mutation::Delete("comment_notice_receipts", r.id));
    // The deletes are tied to the revision of the snapshot they were worked out from.
    VUSK_TRY(store.ApplyIfRevision(snap.Revision, deletes));
    if (!revalidateCollaborationAuthenticatedStorageAccess(account.session, access).ok()) return errLocalCaseUnavailable();
    return Ok();
  };
  // A caller that already holds the lease passes within_lease, and the handover then runs under
  // that lease instead of asking for another.
  if (within_lease) return handover();
  return withCollaborationAuthenticatedStorageLifecycleLease(account.session, access, {}, handover);
}

// Raises the comment store to the access revision of a new invitation after the lawyer had left or
// been removed. With before at 4 and after at 7, a store at 3 or 4 moves to 7, one at 7 is left
// alone, and one at 0 or 5 is refused because neither binding accounts for it. The result carries
// what a rollback needs.
Result<collaborationCommentsRebase> rebaseCollaborationCommentsAccessAfterFreshInvitation(
    const AuthSession& session, const collaborationStorageAccess& access, const ownedProjectAccess& owned,
    const CollaborationCaseBinding& before, const CollaborationCaseBinding& after) {
  const bool consistent =
      before.accountScope == after.accountScope && before.remoteCaseId == after.remoteCaseId &&
      before.localCaseId == after.localCaseId && sameCaseProfileRoot(before.workspaceRoot, after.workspaceRoot) &&
      before.paused && before.pauseReason == "access_ended" &&
      (before.membershipStatus == "removed" || before.membershipStatus == "left") && ActiveV2(after) &&
      after.accessRevision > before.accessRevision;
  if (!consistent) return Err("fresh invitation comment authority is inconsistent");
  if (!revalidateCollaborationAuthenticatedStorageAccess(session, access).ok() ||
      !revalidateCollaborationOwnedProject(session, access.accountScope, owned).ok()) {
    return errLocalCaseUnavailable();
  }
  collaborationCommentsRebase rebase{.root = after.workspaceRoot};
  const pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(after.workspaceRoot));
  std::lock_guard lock(collaborationCommentsMu());
  auto read = VUSK_TRY(readCollaborationCommentsPinnedWithPresence(pinned, before));
  // With no store there is nothing to raise; before and after stay empty, which the rollback reads
  // as nothing to undo.
  if (!read.existed) return rebase;
  collaborationCommentsFile& store = read.store;
  const uint64_t current = store.accessRevision;
  if (current == after.accessRevision) return rebase;
  if (current == 0 || current > before.accessRevision || current > after.accessRevision) {
    return Err("本案协作批注访问版本无法从当前邀请安全推进");
  }
  // The copy must be taken ahead of the two changes below, since it is what the rollback writes
  // back.
  rebase.before = store;
  store.accessRevision = after.accessRevision;
  VUSK_TRY(advanceCollaborationCommentsRevision(store));
  // Session and ownership are checked a second time directly before the write; a failure here
  // leaves the file as it was.
  if (!revalidateCollaborationAuthenticatedStorageAccess(session, access).ok() ||
      !revalidateCollaborationOwnedProject(session, access.accountScope, owned).ok()) {
    return errLocalCaseUnavailable();
  }
  VUSK_TRY(writeCollaborationCommentsPinned(pinned, store));
  rebase.after = store;
  return rebase;
}

// Puts back the earlier store, on condition that the file still equals what the rebase wrote. A
// marker or comment added since makes the comparison fail, and the rollback gives up instead of
// dropping it.
Status rollbackCollaborationCommentsAccessRebase(const AuthSession& session, const collaborationStorageAccess& access,
                                                 const collaborationCommentsRebase& rebase) {
  if (!rebase.before || !rebase.after) return Ok();
  if (!revalidateCollaborationAuthenticatedStorageAccess(session, access).ok()) return errLocalCaseUnavailable();
  const pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(rebase.root));
  std::lock_guard lock(collaborationCommentsMu());
  // These three fields are what the read compares with the file, so a partial binding is enough to
  // open the store.
  const CollaborationCaseBinding identity{.accountScope = rebase.after->accountScope,
                                          .remoteCaseId = rebase.after->remoteCaseId,
                                          .localCaseId = rebase.after->localCaseId};
  auto now = readCollaborationCommentsPinnedWithPresence(pinned, identity);
  if (!now.ok() || !now->existed || now->store != *rebase.after) return Err("fresh invitation comment rollback CAS failed");
  // Restores the old revision number too: a store raised from 12 to 13 by the rebase is at 12
  // again.
  return writeCollaborationCommentsPinned(pinned, *rebase.before);
}

}  // namespace vusk::desktop
