// Fetching announced comments: a notice marker says comment X of task T reached revision R with
// status S; FetchNextCollaborationComment takes the oldest marker of a case, reads the comment
// from the service and applies it. A receipt at the marker's revision or a later one settles the
// marker (and every older marker of the same comment), so one quick edit never stops a case's
// later comments; the applied comment keeps the notice and the receipt's digest, so a repeat is
// recognised and an altered one refused. A notice whose answer is refused for good is set aside
// with the reason, so that it never stops the case's later comments.
#include <algorithm>

#include "desktop/collaboration/collaboration_comments_frame.h"
#include "desktop/organisations/organization_native_http.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

Error Err(std::string_view text) { return Error::New(std::string(text)); }

// The service's answer for one notice was refused: it is set aside, not fetched again and again.
constexpr std::string_view kFetchRefusedCode = "collaboration_comment_fetch_refused";
// Keeps the text of the cause but gives it the code that FetchNextCollaborationComment looks for
// when it decides between setting a notice aside and returning the error to its caller.
Error Refused(const Error& why) { return Error::New(why.Text(), std::string(kFetchRefusedCode)); }

// What Prepare saw under its locks, copied out so that it outlives them. The two revisions are
// compared again before the request and when the receipt is applied, since no lock is held during
// the exchange.
struct fetchCandidate {
  std::string root, remote;
  collaborationCommentNoticeMarker marker;
  uint64_t storeRevision = 0, accessRevision = 0;
};

// Picks the notice to fetch without changing the store. An empty optional means that no notice is
// waiting, which is a success and not an error.
Result<std::optional<fetchCandidate>> Prepare(Account& account, const json::Value& request) {
  // Moved on before each step, so the warning logged by `fail` names the step that failed; the
  // texts of some errors alone would not tell.
  std::string stage = "auth";
  const auto fail = [&](const Error& e) -> Error {
    log::Warn("collaboration-comments", "collaboration-comments: fetch preparation unavailable",
              {{"stage", stage}, {"error", e.Text()}});
    return e;
  };
  auto access = collaborationAuthenticatedStorageAccess(account.session);
  if (!access.ok()) return fail(access.error());
  std::string root, remote;
  uint64_t expected = 0;
  if (request.is_object()) {
    if (auto it = request.find("workspaceRoot"); it != request.end() && it->is_string()) root = *it;
    if (auto it = request.find("remoteCaseId"); it != request.end() && it->is_string()) remote = *it;
    // A missing, fractional, textual or negative value leaves `expected` at 0, which the check
    // below refuses. For example, -1 is a signed integer that fails the `>= 0` test, so it is
    // never turned into a huge unsigned number.
    if (auto it = request.find("expectedAccessRevision");
        it != request.end() && it->is_number_integer() && (it->is_number_unsigned() || it->get<int64_t>() >= 0)) {
      expected = it->get<uint64_t>();
    }
  }
  remote = ToLowerASCII(TrimSpace(remote));
  if (!validCollaborationCaseID(remote) || expected < 1) {
    stage = "request";
    return fail(Err("协作批注拉取准备请求无效"));
  }
  std::optional<fetchCandidate> out;
  stage = "lifecycle";
  Status done = withCollaborationAuthenticatedStorageLifecycleLease(account.session, *access, {}, [&]() -> Status {
    stage = "binding";
    // The state mutex is taken before the comments mutex, here and in RevalidateBeforeNetwork.
    // Keep that order: two threads taking them in opposite orders could deadlock.
    std::lock_guard state_lock(collaborationStateMu());
    auto bound = requireActiveCollaborationCommentBinding(account.session, access->accountScope, root, remote, expected);
    if (!bound.ok()) return Err("本案协作批注访问版本不一致");
    stage = "root";
    const pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(bound->root));
    stage = "store";
    std::lock_guard comments_lock(collaborationCommentsMu());
    const collaborationCommentsFile store = VUSK_TRY(readCollaborationCommentsPinned(pinned, bound->binding));
    stage = "access";
    if (store.accessRevision != bound->binding.accessRevision) return Err("本案协作批注缓存需要重新校验");
    // The oldest notice still to fetch; one whose answer was refused is passed over.
    auto first = store.noticeMarkers.end();
    for (auto it = store.noticeMarkers.begin(); it != store.noticeMarkers.end(); ++it) {
      if (!it->setAside.empty()) continue;
      // The lowest delivery sequence wins, and a tie goes to the smaller notice id, so the choice
      // does not depend on the order in the store. Of (7, "a"), (5, "z") and (5, "c"), the last is
      // taken.
      if (first == store.noticeMarkers.end() || it->deliverySeq < first->deliverySeq ||
          (it->deliverySeq == first->deliverySeq && it->noticeId < first->noticeId)) {
        first = it;
      }
    }
    stage = "project";
    VUSK_TRY(revalidateCollaborationOwnedProject(account.session, access->accountScope, bound->access));
    stage = "reread";
    // The store is read a second time after the project check and must equal the first reading in
    // full. `first` still points into `store`, so the candidate is built from that copy.
    const collaborationCommentsFile again = VUSK_TRY(readCollaborationCommentsPinned(pinned, bound->binding));
    stage = "cas";
    if (!(again == store)) return Err("本案协作批注缓存在准备拉取时已变化");
    if (first != store.noticeMarkers.end()) {
      out = fetchCandidate{.root = bound->root,
                           .remote = remote,
                           .marker = *first,
                           .storeRevision = store.revision,
                           .accessRevision = bound->binding.accessRevision};
    }
    stage = "complete";
    return Ok();
  });
  if (!done.ok()) return fail(done.error());
  return out;
}

// The last check before the token is sent: the same sign-in, the same binding, the same store
// revision and an unchanged marker. Its locks are released on return, so the exchange blocks no
// other work on the comments, and Apply has to check the store again.
Status RevalidateBeforeNetwork(Account& account, const CommentsHTTPSessionSnapshot& session, const fetchCandidate& c) {
  auto now = account.session.authenticatedCommentsHTTPSessionSnapshot();
  auto access = collaborationAuthenticatedStorageAccess(account.session);
  if (!now.ok() || !sameOrganizationSession(*now, session) || !access.ok() ||
      access->generation != session.generation || access->accountKey != session.key) {
    return errLocalCaseUnavailable();
  }
  return withCollaborationAuthenticatedStorageLifecycleLease(account.session, *access, {}, [&]() -> Status {
    std::lock_guard state_lock(collaborationStateMu());
    const collaborationCommentBinding bound = VUSK_TRY(requireActiveCollaborationCommentBinding(
        account.session, access->accountScope, c.root, c.remote, c.accessRevision));
    const pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(bound.root));
    std::lock_guard comments_lock(collaborationCommentsMu());
    auto store = readCollaborationCommentsPinned(pinned, bound.binding);
    if (!store.ok() || store->revision != c.storeRevision) return Err("批注拉取前本案状态已变化");
    // Found by id, then compared as a whole, so a marker that kept its id but changed its content
    // also stops the fetch.
    const auto it = std::find_if(store->noticeMarkers.begin(), store->noticeMarkers.end(),
                                 [&](const auto& m) { return m.noticeId == c.marker.noticeId; });
    if (it == store->noticeMarkers.end() || !(*it == c.marker)) return Err("批注拉取前通知标记已变化");
    return revalidateCollaborationOwnedProject(account.session, access->accountScope, bound.access);
  });
}

// Compares what must stay the same from one revision of a comment to the next. Status, update
// time, resolution and the author's name are left out, as a later revision may change them. A
// missing author on either side counts as a mismatch.
bool StableIdentityMatches(const CollaborationComment& s, const RemoteCollaborationComment& r) {
  return s.revision >= 1 && s.id == r.id && s.remoteTaskId == r.taskId && s.body == r.body &&
         s.sequence == r.sequence && s.createdAt == r.createdAt && s.author && r.author && s.author->id == r.author->id &&
         s.author->publicId == r.author->publicId;
}

// Turns a receipt into a change of the local store. Errors wrapped by Refused lead to the notice
// being set aside; the others leave it in place for a later call.
Result<json::Value> Apply(Account& account, const fetchCandidate& c, const CollaborationCommentReceipt& receipt) {
  const collaborationStorageAccess access = VUSK_TRY(collaborationAuthenticatedStorageAccess(account.session));
  const RemoteCollaborationComment& r = receipt.comment;
  const collaborationCommentNoticeMarker& m = c.marker;
  const commentScope scope{.root = c.root, .remote = c.remote, .expectedAccess = c.accessRevision};
  return runCollaborationCommentChange(account, access, scope, [&](commentFrame& fr) -> Result<commentChange> {
    // The marker's revision, or a later one: then the service's newest state is applied.
    const bool newer = r.revision > m.revision;
    // With a marker at revision 3, a receipt at 5 is checked against 5 and its own status, while a
    // receipt at 2 is still checked against 3 and the marker's status.
    if (Status valid = validateFetchedCollaborationComment(m.commentId, m.remoteTaskId, newer ? r.revision : m.revision,
                                                           newer ? r.status : m.status, c.remote,
                                                           fr.bound.binding.accessRevision, receipt);
        !valid.ok()) {
      return Refused(valid.error());
    }
    const std::string digest = collaborationCommentReceiptHash(receipt);
    collaborationCommentsFile& store = fr.store;
    CollaborationComment* s = findCollaborationComment(store, r.id);
    // Id, sequence and envelope hash together show that this very notice was already applied. The
    // test comes before the store revision check, so a repeat is recognised even if the store has
    // moved on since Prepare.
    if (s != nullptr && s->lastNoticeId == m.noticeId && s->lastNoticeSeq == m.deliverySeq &&
        s->lastNoticeHash == m.envelopeSha256) {
      if (s->fetchReceiptSha256 != digest || !collaborationCommentMatchesRemote(*s, r)) {
        return Refused(Err("同一批注通知的拉取回执已被篡改"));
      }
      VUSK_TRY(revalidateCollaborationOwnedProject(account.session, access.accountScope, fr.bound.access));
      return commentChange{.commentId = r.id, .write = false, .emit = false};
    }
    // A plain error and not a refusal: the receipt may be good, but the store it was fetched for
    // has changed, so the marker stays and a later call starts from fresh state.
    if (store.revision != c.storeRevision || store.accessRevision != fr.bound.binding.accessRevision) {
      return Err("本案批注或访问版本已被其他操作更新");
    }
    const auto marker = std::find(store.noticeMarkers.begin(), store.noticeMarkers.end(), m);
    if (marker == store.noticeMarkers.end()) return Err("批注拉取回执没有匹配的本案通知标记");
    // The record is built whole and replaces the old one on an update, so a field not named here
    // goes back to its default.
    CollaborationComment n{.id = r.id,
                           .remoteTaskId = r.taskId,
                           .body = r.body,
                           .status = r.status,
                           .revision = r.revision,
                           .sequence = r.sequence,
                           .author = r.author,
                           .createdAt = r.createdAt,
                           .updatedAt = r.updatedAt,
                           .resolvedBy = r.resolvedBy,
                           .resolvedAt = r.resolvedAt,
                           .lastNoticeId = m.noticeId,
                           .lastNoticeSeq = m.deliverySeq,
                           .lastNoticeHash = m.envelopeSha256,
                           .fetchReceiptSha256 = digest};
    if (s == nullptr) {
      // The limit applies to additions; a comment already in the store can still be updated when
      // the list is full.
      if (store.comments.size() >= kMaxCollaborationCommentList) return Err("本案协作批注已达安全上限");
      store.comments.push_back(std::move(n));
    } else {
      // With revision 4 stored, a receipt at 4 must match the stored comment, one at 6 needs just
      // the same stable identity, and one at 3 is refused, so a comment never goes back to an
      // older revision.
      const bool fits = r.revision == s->revision ? collaborationCommentMatchesRemote(*s, r)
                                                  : r.revision > s->revision && StableIdentityMatches(*s, r);
      if (!fits) return Refused(Err("远程批注与本案已有稳定身份冲突"));
      *s = std::move(n);
    }
    // Settled: this notice and every older notice of the same comment.
    std::erase_if(store.noticeMarkers, [&](const collaborationCommentNoticeMarker& x) {
      // If the receipt is at revision 3, this comment's markers at 2 and 3 go and one at 5 stays
      // to be fetched. Markers set aside earlier are removed by the same rule, so a later success
      // also clears an old refusal.
      return x.noticeId == m.noticeId || (x.commentId == m.commentId && x.revision <= r.revision);
    });
    return commentChange{.commentId = r.id};
  });
}

// Records why the notice's answer was refused; the notice stays, counted and shown on its thread.
Status SetAside(Account& account, const fetchCandidate& c, std::string_view reason) {
  const collaborationStorageAccess access = VUSK_TRY(collaborationAuthenticatedStorageAccess(account.session));
  const commentScope scope{.root = c.root, .remote = c.remote, .expectedAccess = c.accessRevision};
  auto done = runCollaborationCommentChange(account, access, scope, [&](commentFrame& fr) -> Result<commentChange> {
    const auto marker = std::find(fr.store.noticeMarkers.begin(), fr.store.noticeMarkers.end(), c.marker);
    if (marker == fr.store.noticeMarkers.end()) return Err("批注拉取回执没有匹配的本案通知标记");
    marker->setAside = collaborationSafeError(reason);
    // Prepare passes over a marker because `setAside` is not empty. Without this fallback, a
    // reason that came out empty would leave the notice to be picked again on the next call.
    if (marker->setAside.empty()) marker->setAside = "批注服务器回执不符合安全合同";
    return commentChange{.commentId = c.marker.commentId};
  });
  if (!done.ok()) return done.error();
  return Ok();
}

}  // namespace

// Handles at most one notice per call. False means none was waiting; true means one was dealt
// with, whether applied or set aside, so true does not prove that a comment was stored.
Result<json::Value> FetchNextCollaborationComment(Account& account, const json::Value& request) {
  const std::optional<fetchCandidate> candidate = VUSK_TRY(Prepare(account, request));
  if (!candidate) return json::Value(false);
  const CommentsHTTPSessionSnapshot session = VUSK_TRY(account.session.authenticatedCommentsHTTPSessionSnapshot());
  VUSK_TRY(RevalidateBeforeNetwork(account, session, *candidate));
  // An error here means that the request could not be built or its address was refused. Network
  // and HTTP failures arrive inside the outcome and are sorted below.
  const collaborationCommentExchange outcome = VUSK_TRY(nativeCollaborationCommentRequest(
      account, session, "GET", "/api/collaboration/comments/" + candidate->marker.commentId, std::nullopt));
  if (outcome.signOut) {
    // The generation and token are those the request was sent with, so the 401 is tied to that
    // sign-in. The marker is untouched and can be fetched after the next one.
    account.session.clearAuthenticatedCommentsSessionOnUnauthorized(session.generation, session.token);
    return Err("批注同步需要重新登录");
  }
  // The sign-in may have changed while the exchange ran. An answer obtained under the earlier one
  // is then dropped before anything is written.
  auto again = account.session.authenticatedCommentsHTTPSessionSnapshot();
  if (!again.ok() || !sameOrganizationSession(*again, session)) return errLocalCaseUnavailable();
  if (!outcome.receipt) {
    // A failure that may pass (the network, a busy service) keeps the notice for the next try;
    // a refusal for good sets it aside, and the case's later comments are fetched.
    if (outcome.state == "retry_wait") return Err("批注拉取暂不可用");
    // For example, a 404 ends here as `not_found` and the notice is set aside, while a 503 is
    // `retry_wait` and has already returned above with the notice kept.
    VUSK_TRY(SetAside(account, *candidate, collaborationCommentFailureMessage(outcome.code)));
    return json::Value(true);
  }
  auto applied = Apply(account, *candidate, *outcome.receipt);
  if (!applied.ok() && applied.error().Has(kFetchRefusedCode)) {
    VUSK_TRY(SetAside(account, *candidate, applied.error().Text()));
    return json::Value(true);
  }
  // Reached with success or with an error that is not a refusal, such as a store changed during
  // the exchange; the error goes to the caller and the notice is not set aside.
  VUSK_TRY(applied);
  return json::Value(true);
}

}  // namespace vusk::desktop
