// The queue of comment operations: a lawyer's comment or status change becomes an operation
// with its intent frozen, sent later one at a time. Every method is optimistic (the store's,
// the binding's access and, for status changes, the comment's revision the view showed) and
// writes the whole store once or not at all.
#include <functional>

#include "desktop/cases/case_redaction_settings.h"
#include "desktop/collaboration/collaboration_comments_frame.h"
#include "desktop/collaboration/collaboration_fields.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

Error Err(std::string_view text) { return Error::New(std::string(text)); }

std::string Id(std::string_view s) { return ToLowerASCII(TrimSpace(s)); }

// The states from which an operation may be recreated. `retry_wait` and `auth_required` are absent
// because the processing takes those up by itself. `discarded` is present, so a remark given up
// earlier can still be sent.
bool NeedsLawyer(std::string_view state) {
  return collaborationCommentStateIn(state, {"conflict", "permanent_error", "redaction_blocked", "access_ended", "discarded"});
}

// Clears the text but keeps `bodySha256`, which a later recreation needs to compare the local
// draft with what was first queued.
void DiscardOperation(CollaborationCommentOperation& op) {
  op.state = "discarded";
  op.nextAttemptAt.clear();
  op.lastErrorCode.clear();
  op.lastError.clear();
  if (op.kind == "comment_create") op.body.clear();
}

// The redaction switch must be off, read twice: before the operation is built and before it is
// written, with the same revision and policy.
Result<CaseRedactionSettings> PrivacyRead(const pinnedCaseMaterialRoot& pinned, std::string_view refused) {
  // Settings that cannot be read are treated like redaction switched on: both refuse the
  // operation.
  auto read = readCaseRedactionSettingsPinnedWithPresence(pinned);
  if (!read.ok() || read->settings.enabled) return Err(refused);
  return read->settings;
}
std::function<Status()> SecondPrivacyRead(const pinnedCaseMaterialRoot& pinned, CaseRedactionSettings first,
                                          std::string_view changed) {
  // `pinned` is held by reference and belongs to runCollaborationCommentChange, so the function
  // may only be called inside that run. The message is copied into a string because the view it
  // comes from may not live as long.
  return [&pinned, first, changed = std::string(changed)]() -> Status {
    auto again = readCaseRedactionSettingsPinnedWithPresence(pinned);
    if (!again.ok() || again->settings.enabled || again->settings.revision != first.revision ||
        again->settings.policy != first.policy) {
      return Err(changed);
    }
    return Ok();
  };
}

// Reads the fields of a request and remembers in `ok` whether one of them was bad. Callers read
// all they need and test `ok` once, before using any value.
struct requestFields {
  const json::Value& v;
  bool ok = true;
  std::string text(const char* key) {
    std::string out;
    // After the first failure later texts are no longer read and come back empty.
    ok = ok && collabfields::Str(v, key, &out);
    return out;
  }
  // A whole number from 0 up; a signed one counts when it is not negative.
  uint64_t number(const char* key) {
    auto it = v.find(key);
    // Absent and null both read as 0, so a caller that needs a number must itself refuse values
    // below 1.
    if (it == v.end() || it->is_null()) return 0;
    // 3 is accepted whether signed or unsigned; -1, 2.5 and "3" all clear `ok`.
    if (!it->is_number_integer() || (!it->is_number_unsigned() && it->get<int64_t>() < 0)) {
      ok = false;
      return 0;
    }
    return it->get<uint64_t>();
  }
};

// The operation id doubles as the idempotency key, so each new operation is a new request to the
// service and each resend of it a repeat. The caller adds the fields that belong to the kind: body
// and redaction data, or target status and comment revision.
CollaborationCommentOperation NewOperation(std::string id, const CollaborationComment& c, std::string kind,
                                           uint64_t task_revision, uint64_t access_revision, std::string now) {
  CollaborationCommentOperation op{.operationId = id,
                                   .idempotencyKey = id,
                                   .kind = std::move(kind),
                                   .commentId = c.id,
                                   .remoteTaskId = c.remoteTaskId,
                                   .expectedTaskRevision = task_revision,
                                   .expectedAccessRevision = access_revision,
                                   .state = "pending",
                                   .createdAt = std::move(now)};
  return op;
}

}  // namespace

// The pointer leads into the store's own list, so changes through it are changes to the store. Do
// not use it after adding a comment, which may move the entries.
CollaborationComment* findCollaborationComment(collaborationCommentsFile& f, std::string_view id) {
  for (auto& c : f.comments) {
    if (c.id == id) return &c;
  }
  return nullptr;
}

CollaborationCommentOperation* findCollaborationCommentOperation(collaborationCommentsFile& f, std::string_view id) {
  for (auto& o : f.operations) {
    if (o.operationId == id) return &o;
  }
  return nullptr;
}

// The step works on a copy of the store in memory. An error from it, or from any check before the
// write, leaves the stored file as it was and sends no event.
Result<json::Value> runCollaborationCommentChange(Account& account, const collaborationStorageAccess& access,
                                                  const commentScope& scope, const commentStep& step,
                                                  const std::function<void(const collaborationCommentsFile&)>& after) {
  AuthSession& session = account.session;
  // Filled under the locks and returned after they are released.
  json::Value snapshot;
  std::optional<Error> answer;
  VUSK_TRY(withCollaborationAuthenticatedStorageLifecycleLease(session, access, {}, [&]() -> Status {
    // The state lock comes before the comment lock, here as in RevalidateAfterNetwork. Taking them
    // in the opposite order in one place could deadlock.
    std::lock_guard state_lock(collaborationStateMu());
    commentFrame frame{.access = access,
                       .bound = scope.active ? VUSK_TRY(requireActiveCollaborationCommentBinding(
                                                   session, access.accountScope, scope.root, scope.remote,
                                                   scope.expectedAccess))
                                             : VUSK_TRY(requireCollaborationCommentBinding(
                                                   session, access.accountScope, scope.root, scope.remote))};
    const pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(frame.bound.root));
    // The pinned root is a local of this run, so a step must not keep the pointer beyond it.
    frame.pinned = &pinned;
    std::lock_guard comments_lock(collaborationCommentsMu());
    frame.store = VUSK_TRY(readCollaborationCommentsPinned(pinned, frame.bound.binding));
    const commentChange change = VUSK_TRY(step(frame));
    if (change.write) {
      // The revision moves in memory before the write, so the change and its new revision reach
      // the store together. Every view or request that still holds the old revision is then
      // refused.
      VUSK_TRY(advanceCollaborationCommentsRevision(frame.store));
      VUSK_TRY(revalidateCollaborationOwnedProject(session, access.accountScope, frame.bound.access));
      // The last check before the write, so that as little time as possible lies between the
      // second privacy read and the stored operation.
      if (change.beforeWrite) VUSK_TRY(change.beforeWrite());
      VUSK_TRY(writeCollaborationCommentsPinned(pinned, frame.store));
    }
    // Taken from the store in memory, which at this point is what was just written or, without a
    // write, what was read.
    snapshot = collaborationCommentSnapshot(frame.bound.root, frame.store);
    if (after) after(frame.store);
    answer = change.answer;
    // Looked up after the change, so the event carries the comment's new revision and status.
    const CollaborationComment* c = findCollaborationComment(frame.store, change.commentId);
    // Queued while the locks are held, bound to the captured account and sign-in.
    if (c != nullptr && change.emit) {
      account.emitAuthenticatedRuntimeEvent(access.accountKey, access.generation, "collaboration-comments:changed",
                                            json::Value{{"remoteCaseId", scope.remote},
                                                        {"taskId", c->remoteTaskId},
                                                        {"commentId", c->id},
                                                        {"revision", c->revision},
                                                        {"status", c->status}});
    }
    return Ok();
  }));
  // Reached only after the change is stored, so an error returned here does not mean that nothing
  // was written.
  if (answer) return *answer;
  return snapshot;
}

// Adds a local draft comment and the operation that will send it, in one write. Redaction must be
// off, because the text is going to be shared.
Result<json::Value> QueueCollaborationComment(Account& account, const json::Value& request) {
  const collaborationStorageAccess access = VUSK_TRY(collaborationAuthenticatedStorageAccess(account.session));
  const Error invalid = Err("协作批注请求无效或包含不允许的本机内容");
  if (!request.is_object()) return invalid;
  requestFields f{request};
  const commentScope scope{f.text("workspaceRoot"), Id(f.text("remoteCaseId")), f.number("expectedAccessRevision")};
  const std::string task = Id(f.text("remoteTaskId"));
  // Trimmed before it is checked and hashed, so the text stored, hashed and sent is the same.
  const std::string body(TrimSpace(f.text("body")));
  const uint64_t expected_store = f.number("expectedStoreRevision");
  const uint64_t task_revision = f.number("expectedTaskRevision");
  // A store revision of 0 is allowed, as a case without comments has none to show yet. The task
  // and access revisions must be at least 1.
  if (!f.ok || !validCollaborationCaseID(scope.remote) || !validCollaborationRemoteTaskID(task) ||
      !validCollaborationCommentBody(body) || task_revision < 1 || scope.expectedAccess < 1) {
    return invalid;
  }
  return runCollaborationCommentChange(account, access, scope, [&](commentFrame& fr) -> Result<commentChange> {
    const CaseRedactionSettings privacy =
        VUSK_TRY(PrivacyRead(*fr.pinned, "脱敏开启或状态不可验证，不得创建共享批注"));
    collaborationCommentsFile& store = fr.store;
    // A view that knows of no store sends 0, which is accepted while the store is empty whatever
    // revision it reads as. With one comment in it at revision 5, a 0 is refused like any other
    // old revision.
    const bool fresh = expected_store == 0 && store.comments.empty() && store.operations.empty();
    if (store.revision != expected_store && !fresh) return Err("本案批注已被其他操作更新");
    const std::string comment_id = VUSK_TRY(newCollaborationCommentID("comment-"));
    const std::string op_id = VUSK_TRY(newCollaborationCommentID("comment-op-"));
    const std::string now = collaborationNow();
    // The draft gets no revision. Recreation takes revision 0 as the sign that the service has not
    // confirmed the comment, and the receipt later replaces the whole entry.
    CollaborationComment draft{.id = comment_id, .remoteTaskId = task, .body = body, .status = "open",
                               .createdAt = now, .updatedAt = now};
    // Built from the draft before the draft is moved into the store below; the order matters, as
    // its ids would be gone afterwards.
    CollaborationCommentOperation op =
        NewOperation(op_id, draft, "comment_create", task_revision, fr.bound.binding.accessRevision, now);
    op.body = body;
    op.bodySha256 = collaborationCommentBodyHash(body);
    op.redactionRevision = privacy.revision;
    op.redactionPolicy = privacy.policy;
    store.comments.push_back(std::move(draft));
    store.operations.push_back(std::move(op));
    store.accessRevision = fr.bound.binding.accessRevision;
    return commentChange{.commentId = comment_id,
                         .beforeWrite = SecondPrivacyRead(*fr.pinned, privacy, "脱敏状态在批注创建期间变化，未入队")};
  });
}

// Queues the change only. The comment keeps its old status until a receipt confirms the new one,
// so the event sent for this write still carries the old status.
Result<json::Value> QueueCollaborationCommentStatus(Account& account, const json::Value& request) {
  const collaborationStorageAccess access = VUSK_TRY(collaborationAuthenticatedStorageAccess(account.session));
  const Error invalid = Err("协作批注状态请求无效");
  if (!request.is_object()) return invalid;
  requestFields f{request};
  const commentScope scope{f.text("workspaceRoot"), Id(f.text("remoteCaseId")), f.number("expectedAccessRevision")};
  const std::string comment_id = Id(f.text("commentId"));
  const std::string status(TrimSpace(f.text("status")));
  const uint64_t expected_store = f.number("expectedStoreRevision");
  const uint64_t comment_revision = f.number("expectedCommentRevision");
  const uint64_t task_revision = f.number("expectedTaskRevision");
  if (!f.ok || !validCollaborationCaseID(scope.remote) || !validCollaborationCommentID(comment_id) ||
      (status != "open" && status != "resolved") || comment_revision < 1 || task_revision < 1 ||
      scope.expectedAccess < 1) {
    return invalid;
  }
  return runCollaborationCommentChange(account, access, scope, [&](commentFrame& fr) -> Result<commentChange> {
    collaborationCommentsFile& store = fr.store;
    if (store.revision != expected_store) return Err("本案批注已被其他操作更新");
    const CollaborationComment* c = findCollaborationComment(store, comment_id);
    // A comment still waiting to be created has revision 0 and can never match, since the request
    // needs at least 1. Asking for the status the comment already has is refused too.
    if (c == nullptr || c->revision != comment_revision || c->status == status) return Err("批注修订版本或状态已变化");
    // One open operation per comment. A conflict counts as open here, so the lawyer must discard
    // or recreate that operation before asking for another change.
    for (const auto& other : store.operations) {
      if (other.commentId == comment_id &&
          collaborationCommentStateIn(other.state, {"pending", "in_flight", "retry_wait", "auth_required", "conflict"})) {
        return Err("该批注已有待确认操作");
      }
    }
    const std::string op_id = VUSK_TRY(newCollaborationCommentID("comment-op-"));
    CollaborationCommentOperation op = NewOperation(op_id, *c, "comment_status", task_revision,
                                                    fr.bound.binding.accessRevision, collaborationNow());
    op.targetStatus = status;
    op.expectedCommentRevision = c->revision;
    store.operations.push_back(std::move(op));
    return commentChange{.commentId = comment_id};
  });
}

Result<json::Value> DiscardCollaborationCommentOperation(Account& account, const json::Value& request) {
  const collaborationStorageAccess access = VUSK_TRY(collaborationAuthenticatedStorageAccess(account.session));
  const Error invalid = Err("协作批注放弃请求无效");
  if (!request.is_object()) return invalid;
  requestFields f{request};
  const commentScope scope{f.text("workspaceRoot"), Id(f.text("remoteCaseId")), f.number("expectedAccessRevision")};
  const std::string op_id = Id(f.text("operationId"));
  const uint64_t expected_store = f.number("expectedStoreRevision");
  if (!f.ok || !validCollaborationCaseID(scope.remote) || !validCollaborationCommentOperationID(op_id) ||
      scope.expectedAccess < 1) {
    return invalid;
  }
  return runCollaborationCommentChange(account, access, scope, [&](commentFrame& fr) -> Result<commentChange> {
    collaborationCommentsFile& store = fr.store;
    if (store.revision != expected_store) return Err("本案批注已被其他操作更新");
    CollaborationCommentOperation* op = findCollaborationCommentOperation(store, op_id);
    if (op == nullptr) return Err("协作批注操作不存在");
    // An operation in flight may already have reached the service, and a succeeded one is
    // confirmed there. Discarding either would make the local record say something else than the
    // service.
    if (op->expectedAccessRevision != scope.expectedAccess || op->state == "in_flight" || op->state == "succeeded") {
      return Err("发送中或已确认的批注操作不能放弃");
    }
    const CollaborationComment* c = findCollaborationComment(store, op->commentId);
    if (c == nullptr || c->remoteTaskId != op->remoteTaskId) return Err("批注操作缺少可安全发布的本案失效标识");
    // Discarding twice is harmless: the store and its revision stay as they are, though the event
    // still goes out.
    if (op->state == "discarded") return commentChange{.commentId = c->id, .write = false};
    // Only the operation changes. The comment, including a draft that was never sent, stays in the
    // store and can be queued again by recreation.
    DiscardOperation(*op);
    return commentChange{.commentId = c->id};
  });
}

// Replaces an operation that ended without success by a new one with the same intent but current
// revisions. The old one is kept as discarded, and both changes go into one write.
Result<json::Value> RecreateCollaborationCommentOperation(Account& account, const json::Value& request) {
  const collaborationStorageAccess access = VUSK_TRY(collaborationAuthenticatedStorageAccess(account.session));
  const Error invalid = Err("协作批注重建请求无效");
  if (!request.is_object()) return invalid;
  requestFields f{request};
  const commentScope scope{f.text("workspaceRoot"), Id(f.text("remoteCaseId")), f.number("expectedAccessRevision")};
  const std::string op_id = Id(f.text("operationId"));
  const uint64_t expected_store = f.number("expectedStoreRevision");
  const uint64_t task_revision = f.number("expectedTaskRevision");
  const uint64_t comment_revision = f.number("expectedCommentRevision");
  if (!f.ok || !validCollaborationCaseID(scope.remote) || !validCollaborationCommentOperationID(op_id) ||
      task_revision < 1 || scope.expectedAccess < 1) {
    return invalid;
  }
  return runCollaborationCommentChange(account, access, scope, [&](commentFrame& fr) -> Result<commentChange> {
    collaborationCommentsFile& store = fr.store;
    if (store.revision != expected_store) return Err("本案批注已被其他操作更新");
    CollaborationCommentOperation* old = findCollaborationCommentOperation(store, op_id);
    if (old == nullptr || !NeedsLawyer(old->state)) return Err("只能显式重建需要人工处理的旧批注操作");
    const CollaborationComment* c = findCollaborationComment(store, old->commentId);
    if (c == nullptr) return Err("旧批注操作对应的本机记录不存在");
    // The operation being replaced is left out of the search. Unlike when a status change is
    // queued, another operation in conflict does not stand in the way.
    for (const auto& other : store.operations) {
      if (&other != old && other.commentId == c->id &&
          collaborationCommentStateIn(other.state, {"pending", "in_flight", "retry_wait", "auth_required"})) {
        return Err("该批注已有新的待确认操作");
      }
    }
    const std::string new_id = VUSK_TRY(newCollaborationCommentID("comment-op-"));
    // The new id brings a new idempotency key, so the service does not take the request for a
    // repeat of the old one. Task and access revisions are today's, not those frozen before.
    CollaborationCommentOperation op = NewOperation(new_id, *c, old->kind, task_revision,
                                                    fr.bound.binding.accessRevision, collaborationNow());
    commentChange change{.commentId = c->id};
    if (old->kind == "comment_create") {
      // Only a comment the service never confirmed may be created again, so both revisions must be
      // 0. The draft must also hash to the old operation's value, which proves that its text is
      // still the one first queued.
      if (comment_revision != 0 || c->revision != 0 || collaborationCommentBodyHash(c->body) != old->bodySha256) {
        return Err("本机批注草稿与旧冻结意图不一致");
      }
      const CaseRedactionSettings privacy =
          VUSK_TRY(PrivacyRead(*fr.pinned, "脱敏开启或状态不可验证，不得重建共享批注"));
      // Taken from the comment, because the old operation may have lost its body when it was
      // discarded.
      op.body = c->body;
      op.bodySha256 = collaborationCommentBodyHash(c->body);
      // Today's settings are frozen anew, which is what lets an operation blocked by an earlier
      // redaction change be sent once redaction is off.
      op.redactionRevision = privacy.revision;
      op.redactionPolicy = privacy.policy;
      change.beforeWrite = SecondPrivacyRead(*fr.pinned, privacy, "脱敏状态在批注重建期间变化，未创建新操作");
    } else {
      // The view must show the comment's present revision, and the change must still have an
      // effect. If someone has meanwhile set the wanted status, there is nothing to recreate.
      if (comment_revision < 1 || comment_revision != c->revision || c->status == old->targetStatus) {
        return Err("批注状态或修订版本已变化");
      }
      op.targetStatus = old->targetStatus;
      op.expectedCommentRevision = c->revision;
    }
    // Must come before the push below: adding to the list may move its entries, and `old` would
    // then point to memory no longer in use.
    DiscardOperation(*old);
    store.operations.push_back(std::move(op));
    store.accessRevision = fr.bound.binding.accessRevision;
    return change;
  });
}

}  // namespace vusk::desktop
