// Sending queued comment operations, one per call of ProcessNextCollaborationCommentOperation:
// pick the oldest operation still to send of the account's active bound cases (of one case when
// the page names it; an earlier one waiting for its retry holds the later ones), begin it (gates and
// `in_flight`), send it under the case's privacy lock with checks before and after the
// exchange, and record the outcome (resolve). The exchange runs without the store locks.
#include <optional>

#include "desktop/cases/case_redaction_settings.h"
#include "desktop/collaboration/collaboration_comments_frame.h"
#include "desktop/collaboration/collaboration_methods.h"
#include "desktop/organisations/organization_native_http.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

Error Err(std::string_view text) { return Error::New(std::string(text)); }
// Trims and lowercases, so " ABC-1 " and "abc-1" name the same case or operation in the exact
// comparisons below.
std::string Id(std::string_view s) { return ToLowerASCII(TrimSpace(s)); }

// Both a message and a marker. ForScope compares the error text with this constant to tell a
// privacy failure from the other failed checks, so RevalidateAfterNetwork must return it
// unaltered.
constexpr std::string_view kPrivacyRecheckFailed = "批注发送前脱敏状态无法通过复核";

// An empty or unreadable time counts as due, so a broken timestamp cannot hold an operation, and
// those queued behind it, for good. A time equal to `now` is due as well.
bool Due(const CollaborationCommentOperation& op, SystemTime now) {
  auto at = ParseRFC3339(op.nextAttemptAt);
  return !at.ok() || now >= *at;
}

// Sets a failure state with its table message; whether anything changed.
bool Mark(CollaborationCommentOperation& op, std::string_view state, std::string_view code) {
  const std::string message(collaborationCommentFailureMessage(code));
  // Compared before the fields are overwritten. The attempt count and the time of the last attempt
  // are neither compared nor reset, so they survive a failure.
  const bool changed = op.state != state || !op.nextAttemptAt.empty() || op.lastErrorCode != code ||
                       op.lastError != message || op.refusedReceipts != 0;
  op.state = state;
  op.nextAttemptAt.clear();
  op.lastErrorCode = code;
  op.lastError = message;
  op.refusedReceipts = 0;
  return changed;
}

// Four things must hold: the settings can be read, redaction is off, its revision and policy are
// those frozen when the operation was queued, and the body still matches its frozen hash. A failed
// read counts as no. Switching redaction on and off again therefore still blocks the operation if
// that moved the revision.
bool PrivacyHolds(const pinnedCaseMaterialRoot& pinned, const CollaborationCommentOperation& op) {
  auto read = readCaseRedactionSettingsPinnedWithPresence(pinned);
  return read.ok() && !read->settings.enabled && read->settings.revision == op.redactionRevision &&
         read->settings.policy == op.redactionPolicy && collaborationCommentBodyHash(op.body) == op.bodySha256;
}

// Compares the intent of the operation and leaves out what sending itself changes: state,
// attempts, times, errors and the receipt fields. A field that decides what goes to the service
// belongs in this list.
bool SameFrozen(const CollaborationCommentOperation& a, const CollaborationCommentOperation& b) {
  return a.operationId == b.operationId && a.idempotencyKey == b.idempotencyKey && a.kind == b.kind &&
         a.commentId == b.commentId && a.remoteTaskId == b.remoteTaskId && a.body == b.body &&
         a.bodySha256 == b.bodySha256 && a.targetStatus == b.targetStatus &&
         a.expectedCommentRevision == b.expectedCommentRevision && a.expectedTaskRevision == b.expectedTaskRevision &&
         a.expectedAccessRevision == b.expectedAccessRevision && a.redactionRevision == b.redactionRevision &&
         a.redactionPolicy == b.redactionPolicy;
}

// Both authors must be present, so two missing ones do not match. Only the two ids are compared,
// and a difference elsewhere in the actor does not count against a receipt.
bool SameAuthorIdentity(const std::optional<CollaborationCommentActor>& a,
                        const std::optional<CollaborationCommentActor>& b) {
  return a && b && a->id == b->id && a->publicId == b->publicId;
}

// The operation as Begin left it, and the store revision after that step. The later checks and
// Resolve demand exactly this revision, which is how they notice another change in between.
struct begun {
  CollaborationCommentOperation operation;
  uint64_t storeRevision = 0;
};

// Moves one operation to `in_flight`, or records on it why it may not be sent. A recorded refusal
// is still an ok result, so the caller must look at `operation.state` before sending.
Result<begun> Begin(Account& account, const std::string& root, const std::string& remote_raw,
                    const std::string& op_raw, uint64_t expected_store, uint64_t expected_access) {
  const collaborationStorageAccess access = VUSK_TRY(collaborationAuthenticatedStorageAccess(account.session));
  const std::string remote = Id(remote_raw), op_id = Id(op_raw);
  if (!validCollaborationCaseID(remote) || !validCollaborationCommentOperationID(op_id)) {
    return Err("协作批注操作标识无效");
  }
  begun out;
  // The plain binding check is used because the step judges pause, membership and access revision
  // itself and writes the verdict on the operation, where the active check would only give the
  // caller an error.
  const commentScope scope{.root = root, .remote = remote, .expectedAccess = expected_access, .active = false};
  VUSK_TRY(runCollaborationCommentChange(
      account, access, scope,
      [&](commentFrame& fr) -> Result<commentChange> {
        if (fr.store.revision != expected_store) return Err("本案批注已被其他操作更新");
        CollaborationCommentOperation* op = findCollaborationCommentOperation(fr.store, op_id);
        if (op == nullptr) return Err("协作批注操作不存在");
        // A full copy, compared at the end of the step to decide whether the store needs a write
        // and an event.
        const CollaborationCommentOperation before = *op;
        const CollaborationCaseBinding& b = fr.bound.binding;
        const bool create = op->kind == "comment_create";
        // The order of the gates decides which state is recorded: ended access comes before a
        // stale access revision, and that before privacy. A paused case with an old revision thus
        // ends as `access_ended`, not `permanent_error`.
        if (b.paused || b.pauseReason != "none" || b.membershipStatus != "active") {
          Mark(*op, "access_ended", "access_ended");
        } else if (b.protocolVersion != 2 || b.accessRevision == 0 || b.accessRevision != op->expectedAccessRevision ||
                   b.accessRevision != expected_access) {
          Mark(*op, "permanent_error", "access_revalidation_required");
        } else if (create && !PrivacyHolds(*fr.pinned, *op)) {
          Mark(*op, "redaction_blocked", "privacy_revalidation_required");
        } else {
          // These states start a new attempt. An operation already `in_flight`, left by a call
          // that ended before its outcome was recorded, passes through unchanged: no new attempt
          // is counted, nothing is written, and it goes out again with the same idempotency key.
          const bool moves = op->state == "pending" || op->state == "auth_required" ||
                             (op->state == "retry_wait" && Due(*op, collaborationTime()));
          if (moves) {
            op->state = "in_flight";
            ++op->attempts;
            op->lastAttemptAt = collaborationNow();
            op->nextAttemptAt.clear();
            op->lastErrorCode.clear();
            op->lastError.clear();
          } else if (op->state != "in_flight") {
            return Err("协作批注操作需要人工处理或尚未到重试时间");
          }
          // Read again after the move to `in_flight` and before the write, so a privacy change
          // during this step is stored as `redaction_blocked` and the operation is not sent.
          if (create && !PrivacyHolds(*fr.pinned, *op)) Mark(*op, "redaction_blocked", "privacy_revalidation_required");
        }
        // Copied after the last change to the operation, so the caller sees the state that is
        // stored, refusals included.
        out.operation = *op;
        const bool changed = !(before == *op);
        if (changed) {
          const CollaborationComment* c = findCollaborationComment(fr.store, op->commentId);
          // The event needs the comment and its task. Without a matching comment the step fails
          // here, and the changes made to the store in memory are dropped unwritten.
          if (c == nullptr || c->remoteTaskId != op->remoteTaskId) {
            return Err("批注操作缺少可安全发布的本案失效标识");
          }
        }
        return commentChange{.commentId = op->commentId, .write = changed, .emit = changed};
      },
      [&](const collaborationCommentsFile& f) { out.storeRevision = f.revision; }));
  return out;
}

// Runs before the exchange as well as after it, and changes nothing. It takes the store locks only
// for its own duration, in the same order as runCollaborationCommentChange, so the exchange itself
// is not under them.
Status RevalidateAfterNetwork(Account& account, const CommentsHTTPSessionSnapshot& session, const std::string& root,
                              const std::string& remote, uint64_t expected_access, uint64_t expected_store,
                              const CollaborationCommentOperation& frozen) {
  // The session is read anew and compared with the one the call began with. After a sign-out or a
  // change of account during the exchange, the outcome must not be written into the storage of
  // another sign-in.
  auto now = account.session.authenticatedCommentsHTTPSessionSnapshot();
  auto access = collaborationAuthenticatedStorageAccess(account.session);
  if (!now.ok() || !sameOrganizationSession(*now, session) || !access.ok() ||
      access->generation != session.generation || access->accountKey != session.key) {
    return errLocalCaseUnavailable();
  }
  return withCollaborationAuthenticatedStorageLifecycleLease(account.session, *access, {}, [&]() -> Status {
    std::lock_guard state_lock(collaborationStateMu());
    // Here the active binding check applies, unlike in Begin: no verdict is to be recorded, so a
    // case that is no longer active simply ends the send with an error.
    const collaborationCommentBinding bound = VUSK_TRY(requireActiveCollaborationCommentBinding(
        account.session, access->accountScope, root, remote, expected_access));
    const pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(bound.root));
    std::lock_guard comments_lock(collaborationCommentsMu());
    auto store = readCollaborationCommentsPinned(pinned, bound.binding);
    // Any write to this store since Begin moves its revision and fails this check. The operation
    // then stays `in_flight`, and a later call sends it again under the same idempotency key.
    if (!store.ok() || store->revision != expected_store) return Err("批注网络请求期间本案状态已变化");
    const CollaborationCommentOperation* op = findCollaborationCommentOperation(*store, frozen.operationId);
    if (op == nullptr || op->state != "in_flight" || !SameFrozen(*op, frozen)) {
      return Err("批注网络请求对应的冻结操作已变化");
    }
    // Only a new comment carries text to the service. A status change has no body to protect and
    // skips the privacy check.
    if (op->kind == "comment_create" && !PrivacyHolds(pinned, *op)) return Err(kPrivacyRecheckFailed);
    return revalidateCollaborationOwnedProject(account.session, access->accountScope, bound.access);
  });
}

// What Resolve is to record. A success carries a receipt and neither code nor retry time; a
// failure carries its code, with a retry time or reason where there is one, and no receipt.
struct resolution {
  std::string root, remote, operationId;
  uint64_t expectedStore = 0, expectedAccess = 0;
  std::string result;
  std::optional<CollaborationCommentReceipt> receipt;
  std::string code, nextAttemptAt, reason;
  // The status change met a conflict, and the comment as the service holds it now already has the
  // status asked for (another lawyer did the same): the change is settled by that state.
  bool settledByOthers = false;
};

// Records the outcome of one exchange in a single store change. A failure only updates the
// operation; a success also replaces the local comment with the one in the receipt.
Result<json::Value> Resolve(Account& account, const resolution& in) {
  const collaborationStorageAccess access = VUSK_TRY(collaborationAuthenticatedStorageAccess(account.session));
  const std::string remote = Id(in.remote), op_id = Id(in.operationId);
  if (!validCollaborationCaseID(remote) || !validCollaborationCommentOperationID(op_id) ||
      !collaborationCommentStateIn(in.result, {"succeeded", "retry_wait", "auth_required", "conflict",
                                               "permanent_error", "access_ended"})) {
    return Err("协作批注回执请求无效");
  }
  const bool success = in.result == "succeeded";
  // The comparison with `has_value` catches both mismatches: a success without a receipt and a
  // failure that brings one.
  if (in.expectedAccess < 1 || success != in.receipt.has_value() ||
      (success && (!in.code.empty() || !in.nextAttemptAt.empty()))) {
    return Err("协作批注回执字段不符合合同");
  }
  const commentScope scope{.root = in.root, .remote = remote, .expectedAccess = in.expectedAccess, .active = false};
  return runCollaborationCommentChange(account, access, scope, [&](commentFrame& fr) -> Result<commentChange> {
    if (fr.store.revision != in.expectedStore) return Err("本案批注已被其他操作更新");
    CollaborationCommentOperation* op = findCollaborationCommentOperation(fr.store, op_id);
    if (op == nullptr) return Err("协作批注操作不存在");
    if (op->expectedAccessRevision != in.expectedAccess) return Err("协作批注回执访问版本与冻结操作不一致");
    const std::string comment_id = op->commentId;
    if (!success) {
      if (op->state != "in_flight") return Err("协作批注操作不在发送中");
      const collaborationCommentFailure failure =
          VUSK_TRY(validateCollaborationCommentResolveFailure(in.result, in.code, in.nextAttemptAt));
      // The accepted results are themselves operation states, so the result becomes the new state
      // directly.
      op->state = in.result;
      op->lastErrorCode = failure.code;
      op->lastError = collaborationCommentFailureText(failure.message, in.result, in.reason);
      op->nextAttemptAt = std::string(TrimSpace(in.nextAttemptAt));
      op->refusedReceipts = 0;
    } else {
      const CollaborationCaseBinding& b = fr.bound.binding;
      // Checked here because this change runs under the plain binding check. A receipt for access
      // that has since ended or changed is not applied.
      if (b.paused || b.membershipStatus != "active" || b.accessRevision != in.expectedAccess) {
        return Err("批注成功回执缺失或当前访问已失效");
      }
      const CollaborationCommentReceipt& r = *in.receipt;
      // A receipt that breaks the contract leaves the operation in flight to be sent again; the
      // third in a row ends it, so it no longer blocks the case's later operations.
      const auto refuse = [&](const Error& e) -> Result<commentChange> {
        // An operation that is not being sent keeps its state and count: the error goes back and
        // nothing is written.
        if (op->state != "in_flight") return e;
        if (++op->refusedReceipts >= kMaxRefusedReceipts) Mark(*op, "permanent_error", "server_contract_invalid");
        // Returned as a change with an answer, not as an error, so that the raised count is
        // written. A plain error would skip the write, and the limit would never be reached.
        return commentChange{.commentId = comment_id, .answer = e};
      };
      CollaborationCommentOperation expected = *op;
      if (in.settledByOthers) {
        // The service's revision must be above the frozen one. This also keeps the subtraction
        // below from wrapping under zero.
        if (op->kind != "comment_status" || r.comment.revision <= op->expectedCommentRevision) {
          return Err("批注状态回执与本机冻结版本不一致");
        }
        // Others may have moved the comment several revisions on. With 4 frozen and 7 at the
        // service, the copy expects 6, so the receipt is checked as the step from 6 to 7. The
        // stored operation keeps its 4.
        expected.expectedCommentRevision = r.comment.revision - 1;
      }
      if (Status checked = validateCollaborationCommentReceipt(remote, expected, r); !checked.ok()) {
        return refuse(checked.error());
      }
      const std::string digest = collaborationCommentReceiptHash(r);
      // The same receipt arriving twice is answered with the store as it is, without write or
      // event. A different receipt for a finished operation is an error.
      if (op->state == "succeeded") {
        if (op->completedReceiptSha256 == digest) return commentChange{.commentId = comment_id, .write = false, .emit = false};
        return Err("同一批注操作出现不同成功回执");
      }
      if (op->state != "in_flight") return Err("协作批注操作不在发送中");
      CollaborationComment* c = findCollaborationComment(fr.store, r.comment.id);
      if (c == nullptr) return Err("成功回执对应的本机批注不存在");
      // The local comment must still be the one the change was frozen against, with the same text,
      // author and creation time. A mismatch counts towards the refusal limit like any other bad
      // receipt.
      if (op->kind == "comment_status" &&
          (c->revision != op->expectedCommentRevision || c->remoteTaskId != op->remoteTaskId ||
           c->body != r.comment.body || !SameAuthorIdentity(c->author, r.comment.author) ||
           c->createdAt != r.comment.createdAt)) {
        return refuse(Err("批注状态回执与本机冻结版本不一致"));
      }
      *c = CollaborationComment{.id = r.comment.id,
                                .remoteTaskId = r.comment.taskId,
                                .body = r.comment.body,
                                .status = r.comment.status,
                                .revision = r.comment.revision,
                                .sequence = r.comment.sequence,
                                .author = r.comment.author,
                                .createdAt = r.comment.createdAt,
                                .updatedAt = r.comment.updatedAt,
                                .resolvedBy = r.comment.resolvedBy,
                                .resolvedAt = r.comment.resolvedAt};
      op->state = "succeeded";
      op->completedReceiptSha256 = digest;
      op->nextAttemptAt.clear();
      op->lastErrorCode.clear();
      op->lastError.clear();
      op->refusedReceipts = 0;
      // The text now lives in the comment itself. The operation keeps only its hash.
      if (op->kind == "comment_create") op->body.clear();
      fr.store.accessRevision = r.accessRevision;
    }
    // Looked up again by the operation's own comment id, because the entry may just have been
    // replaced by the receipt's. If the comment or its task no longer fits, the error prevents the
    // whole write.
    const CollaborationComment* c = findCollaborationComment(fr.store, comment_id);
    if (c == nullptr || c->remoteTaskId != op->remoteTaskId) return Err("批注操作缺少可安全发布的本案失效标识");
    return commentChange{.commentId = comment_id};
  });
}

// Builds path and body from the frozen operation alone, so a repeated send asks for exactly the
// same thing under the same idempotency key.
std::pair<std::string, json::Value> RequestOf(std::string_view remote, const CollaborationCommentOperation& op) {
  if (op.kind == "comment_create") {
    return {"/api/collaboration/cases/" + std::string(remote) + "/tasks/" + op.remoteTaskId + "/comments",
            json::Value{{"id", op.commentId},
                        {"body", op.body},
                        {"expectedTaskRevision", op.expectedTaskRevision},
                        {"expectedAccessRevision", op.expectedAccessRevision},
                        {"idempotencyKey", op.idempotencyKey}}};
  }
  return {"/api/collaboration/comments/" + op.commentId + "/status",
          json::Value{{"status", op.targetStatus},
                      {"expectedRevision", op.expectedCommentRevision},
                      {"expectedTaskRevision", op.expectedTaskRevision},
                      {"expectedAccessRevision", op.expectedAccessRevision},
                      {"idempotencyKey", op.idempotencyKey}}};
}

// After a status change's conflict: the comment as the service holds it now, when it already has
// the status the lawyer asked for.
std::optional<CollaborationCommentReceipt> SettledByOthers(Account& account, const CommentsHTTPSessionSnapshot& session,
                                                           const CollaborationCommentOperation& op,
                                                           const collaborationCommentExchange& outcome) {
  if (op.kind != "comment_status" || outcome.state != "conflict" || outcome.code != "comment_revision_conflict") {
    return std::nullopt;
  }
  auto current = nativeCollaborationCommentRequest(account, session, "GET", "/api/collaboration/comments/" + op.commentId,
                                                   std::nullopt);
  // With revision 4 frozen and "resolved" asked for, a comment now at 5 and "resolved" settles the
  // change. At 5 and "open" it does not, and the conflict is recorded for the lawyer. A failed
  // read also leaves it a conflict.
  if (!current.ok() || !current->receipt || current->receipt->comment.status != op.targetStatus ||
      current->receipt->comment.revision <= op.expectedCommentRevision) {
    return std::nullopt;
  }
  return current->receipt;
}

// True means an operation was dealt with, whether sent or stopped by a gate; false means nothing
// is ready. `unreadable` is set only when the snapshot fails, so the caller can skip that case
// without hiding other errors.
Result<bool> ForScope(Account& account, const std::string& root, const std::string& remote, uint64_t access_revision,
                      const CommentsHTTPSessionSnapshot& session, bool* unreadable) {
  auto snapshot = GetCollaborationComments(
      account, {{"workspaceRoot", root}, {"remoteCaseId", remote}, {"expectedAccessRevision", access_revision}});
  if (!snapshot.ok()) {
    *unreadable = true;
    return snapshot.error();
  }
  // The oldest operation still to send. One that waits for its retry holds the later ones back,
  // so that the lawyer's remarks reach the service in the order they were written; one that
  // ended (sent, given up, refused) is passed over.
  const SystemTime now = collaborationTime();
  std::optional<std::string> pick;
  for (const json::Value& v : (*snapshot)["operations"]) {
    const std::string state = v.value("state", "");
    CollaborationCommentOperation op{.state = state, .nextAttemptAt = v.value("nextAttemptAt", "")};
    // With operations sent, waiting until 10:05 and pending, a call at 10:00 stops at the second
    // one and sends nothing, though the third is ready. From 10:05 on the second is picked.
    if (state == "retry_wait" && !Due(op, now)) break;
    // `in_flight` is included so that an interrupted send is taken up again. A `retry_wait` that
    // gets this far is due.
    if (collaborationCommentStateIn(state, {"pending", "in_flight", "auth_required", "retry_wait"})) {
      pick = v.value("operationId", "");
      break;
    }
  }
  if (!pick) return false;
  // Begin gets the revision of the snapshot the pick was made from, so a store changed since then
  // is refused and the choice is not applied to other data.
  const begun b = VUSK_TRY(Begin(account, root, remote, *pick, (*snapshot)["revision"].get<uint64_t>(), access_revision));
  const CollaborationCommentOperation& op = b.operation;
  // A gate stopped the operation and its new state is stored. That counts as this call's work; the
  // next call passes over it.
  if (op.state != "in_flight") return true;
  const auto [path, body] = RequestOf(remote, op);
  auto owned = requireCollaborationOwnedCaseRoot(account.session, VUSK_TRY(account.session.authenticatedAccountScope()), root);
  if (!owned.ok()) return owned.error();
  // Held until the call returns: the case's redaction settings cannot change during the send.
  std::function<void()> unlock = lockCaseRedactionPrivacyGate(owned->root);
  // Releases the gate on every way out, including the early returns hidden in VUSK_TRY. It is
  // declared after `unlock`, so it is destroyed first, while the function it refers to still
  // exists.
  struct unlocker {
    std::function<void()>& f;
    ~unlocker() { f(); }
  } release{unlock};
  const auto check = [&] { return RevalidateAfterNetwork(account, session, root, remote, op.expectedAccessRevision, b.storeRevision, op); };
  if (Status before = check(); !before.ok()) {
    // Privacy changed after Begin and before the gate was taken. A second Begin, now under the
    // gate, stores `redaction_blocked`; without it the operation would stay `in_flight` and be
    // tried again on each call.
    if (op.kind == "comment_create" && before.error().Text() == kPrivacyRecheckFailed) {
      const begun again = VUSK_TRY(Begin(account, root, remote, op.operationId, b.storeRevision, op.expectedAccessRevision));
      if (again.operation.state == "redaction_blocked") return true;
    }
    return before.error();
  }
  // An exchange that returns an error leaves the operation `in_flight`, as it is unknown whether
  // the service received it.
  const collaborationCommentExchange outcome =
      VUSK_TRY(nativeCollaborationCommentRequest(account, session, "POST", path, body));
  resolution res{.root = root, .remote = remote, .operationId = op.operationId, .expectedStore = b.storeRevision,
                 .expectedAccess = op.expectedAccessRevision};
  if (outcome.signOut) {
    // The outcome is recorded before the session is cleared, because Resolve needs the signed-in
    // storage. If recording fails, the operation stays `in_flight`, which is also picked up again
    // after the next sign-in.
    if (check().ok()) {
      res.result = "auth_required";
      res.code = "auth_required";
      (void)Resolve(account, res);
    }
    account.session.clearAuthenticatedCommentsSessionOnUnauthorized(session.generation, session.token);
    return Err("批注同步需要重新登录");
  }
  // Nothing is recorded unless session, binding, store and operation are still those the request
  // was sent for.
  VUSK_TRY(check());
  if (outcome.receipt) {
    res.result = "succeeded";
    res.receipt = outcome.receipt;
  } else if (std::optional<CollaborationCommentReceipt> now = SettledByOthers(account, session, op, outcome)) {
    // Asking for the current comment was another exchange without the store locks, so everything
    // is checked once more.
    VUSK_TRY(check());
    res.result = "succeeded";
    res.receipt = std::move(now);
    res.settledByOthers = true;
  } else {
    res.result = outcome.state;
    res.code = outcome.code;
    res.nextAttemptAt = outcome.nextAttemptAt;
    res.reason = outcome.reason;
  }
  VUSK_TRY(Resolve(account, res));
  return true;
}

}  // namespace

// Walks the bound cases in listed order and stops at the first one that had an operation to deal
// with. True tells the caller that there may be more to do; false that no visited case had one
// ready.
Result<json::Value> ProcessNextCollaborationCommentOperation(Account& account, const json::Value& request) {
  const CommentsHTTPSessionSnapshot session = VUSK_TRY(account.session.authenticatedCommentsHTTPSessionSnapshot());
  // A request naming a remote case sends only that case's next operation.
  std::string only;
  if (request.is_object()) {
    // A missing, non-string or blank id leaves `only` empty, and the call then covers all the
    // cases.
    if (auto it = request.find("remoteCaseId"); it != request.end() && it->is_string()) only = Id(it->get<std::string>());
  }
  const json::Value listed = VUSK_TRY(ListCollaborationCaseBindings(account));
  for (const json::Value& b : listed.value("bindings", json::Value::array())) {
    const uint64_t access = b.value("accessRevision", uint64_t{0});
    // Cases that Begin would refuse for protocol, membership, pause or access are skipped, so
    // their operations are not marked as failed just because the queue ran.
    if (b.value("protocolVersion", 0) != 2 || b.value("membershipStatus", "") != "active" || b.value("paused", false) ||
        b.value("unavailable", false) || access < 1) {
      continue;
    }
    const std::string root = b.value("workspaceRoot", ""), remote = b.value("remoteCaseId", "");
    if (!only.empty() && remote != only) continue;
    bool unreadable = false;
    auto processed = ForScope(account, root, remote, access, session, &unreadable);
    if (!processed.ok() && unreadable) {
      // One damaged store (never repaired by itself) must not stop the other cases' comments.
      log::Warn("collaboration-comments", "comment store of a bound case skipped",
                {{"remoteCaseId", remote}, {"workspaceRoot", root}, {"error", processed.error().Text()}});
      continue;
    }
    // Any other failure ends the call, and the cases after this one wait for the next call.
    if (!processed.ok()) return processed.error();
    if (*processed) return json::Value(true);
  }
  return json::Value(false);
}

}  // namespace vusk::desktop
