// Queueing frozen control operations: each intent is checked against the local facts it depends
// on (the binding, its verified access snapshot, the local task and the case's sharing settings),
// a different intent for the same target is refused, the same intent queued again answers the
// stored operation unchanged, and a new one is one conditional put into the sync store.
#include <algorithm>
#include <chrono>
#include <set>
#include <thread>

#include "desktop/account/projects_registry.h"
#include "desktop/cases/case_profile.h"
#include "desktop/cases/case_tasks.h"
#include "desktop/collaboration/collaboration_methods.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// Turns a request into a pending control operation and stores it. Each try reads the fields of the
// request, replaces some of them with facts from the case binding and the local task, compares the
// result with the operations already stored, and writes it only if the store still has the
// revision of the snapshot. The exported queueing function repeats the whole try when another
// writer got in between. The two functions at the end look up a queued registration and take back
// an operation that was not yet attempted. Bindings are read here without taking a lock, so the
// caller has to hold it.
Error Err(std::string_view text) { return Error::New(std::string(text)); }

// A missing key and a value of another type both give an empty string, so callers cannot tell them
// apart from a field sent empty.
std::string Text(const json::Value& r, const char* key) {
  auto it = r.find(key);
  return it != r.end() && it->is_string() ? it->get<std::string>() : "";
}
template <typename T>
T Number(const json::Value& r, const char* key) {
  // A missing key, a string such as "5" and a fraction such as 1.5 all give 0, which the checks
  // further down treat as not given.
  auto it = r.find(key);
  if (it == r.end() || !it->is_number_integer()) return 0;
  if constexpr (std::is_unsigned_v<T>) {
    // A negative number becomes 0 instead of wrapping: -3 would otherwise turn into a huge
    // revision.
    return it->is_number_unsigned() || it->get<int64_t>() >= 0 ? it->get<uint64_t>() : 0;
  } else {
    // A value above INT64_MAX, such as 9223372036854775808, does not fit and becomes -1 instead of
    // an unrelated number.
    return it->is_number_unsigned() && it->get<uint64_t>() > static_cast<uint64_t>(INT64_MAX) ? -1 : it->get<int64_t>();
  }
}

// Lists the operations of the scope in the order of the store, whatever their state. Rows that
// cannot be decoded are skipped, so they neither block a new intent nor count toward the account's
// limit.
std::vector<CollaborationControlOperation> StoredOperations(const domainstore::StoreSnapshot& snap, std::string_view scope) {
  std::vector<CollaborationControlOperation> out;
  auto table = snap.Tables.find("operations");
  if (table == snap.Tables.end()) return out;
  for (const domainstore::Record& r : table->second) {
    auto v = json::Parse(r.Value, {.allow_duplicate_keys = true});
    if (!v.ok()) continue;
    auto op = collaborationControlOperationFromJSON(*v);
    if (op.ok() && op->accountScope == scope) out.push_back(std::move(*op));
  }
  return out;
}

// Operation ID, creation time and state are left out, because they differ between two queueings of
// one intent. The texts compared are those frozen from the local task, so editing the task in
// between makes the same request a different intent.
bool TaskSavePayloadEqual(const CollaborationControlOperation& a, const CollaborationControlOperation& b) {
  return a.caseId == b.caseId && a.taskId == b.taskId && a.title == b.title && a.description == b.description &&
         a.priority == b.priority && a.taskStatus == b.taskStatus && a.plannedAt == b.plannedAt &&
         a.outcomePath == b.outcomePath && a.assigneeId == b.assigneeId && a.reviewerId == b.reviewerId &&
         a.expectedRevision == b.expectedRevision && a.protocolVersion == b.protocolVersion &&
         a.expectedAccessRevision == b.expectedAccessRevision && a.localTaskUpdatedAt == b.localTaskUpdatedAt;
}

// Compares the frozen revisions as well, so an answer given under an older access or case revision
// counts as a different intent.
bool GovernancePayloadEqual(const CollaborationControlOperation& a, const CollaborationControlOperation& b) {
  return a.kind == b.kind && a.caseId == b.caseId && a.userId == b.userId && a.role == b.role &&
         a.invitationId == b.invitationId && a.transferId == b.transferId && a.decision == b.decision &&
         a.expiresAt == b.expiresAt && a.expectedRevision == b.expectedRevision &&
         a.expectedCaseRevision == b.expectedCaseRevision && a.protocolVersion == b.protocolVersion &&
         a.expectedAccessRevision == b.expectedAccessRevision && a.toUserId == b.toUserId && a.reason == b.reason;
}

// nullopt: another target; true: the same intent; false: a different intent for the target.
std::optional<bool> SameTarget(const CollaborationControlOperation& s, const CollaborationControlOperation& n) {
  // The caller has already made sure that both operations have the same kind, so looking at one of
  // them is enough.
  const std::string& k = n.kind;
  if (k == "task_save") {
    if (s.caseId != n.caseId || s.taskId != n.taskId) return std::nullopt;
    return TaskSavePayloadEqual(s, n);
  }
  if (k == "member_add") {
    if (s.caseId != n.caseId || s.userId != n.userId) return std::nullopt;
    return s.role == n.role && s.protocolVersion == n.protocolVersion && s.expectedAccessRevision == n.expectedAccessRevision;
  }
  if (k == "case_register") {
    // The case alone is the target here: a second registration under another label is a different
    // intent for it, not another operation.
    if (s.caseId != n.caseId) return std::nullopt;
    return s.displayLabel == n.displayLabel && s.protocolVersion == n.protocolVersion &&
           s.expectedAccessRevision == n.expectedAccessRevision;
  }
  if (k == "handoff_start") {
    if (s.caseId != n.caseId || s.taskId != n.taskId) return std::nullopt;
    return s.toUserId == n.toUserId && s.note == n.note && s.expectedRevision == n.expectedRevision &&
           s.protocolVersion == n.protocolVersion && s.expectedAccessRevision == n.expectedAccessRevision;
  }
  if (k == "handoff_response") {
    // A handoff is identified by its own ID, and the case ID is not compared.
    if (s.handoffId != n.handoffId) return std::nullopt;
    return s.decision == n.decision && s.expectedRevision == n.expectedRevision &&
           s.protocolVersion == n.protocolVersion && s.expectedAccessRevision == n.expectedAccessRevision;
  }
  if (k == "notification_read") {
    if (s.notificationId != n.notificationId) return std::nullopt;
    // Marking as read carries no content that could differ, so the same notification is the same
    // intent.
    return true;
  }
  if (k == "invitation_respond" || k == "invitation_revoke") {
    if (s.invitationId != n.invitationId) return std::nullopt;
    return GovernancePayloadEqual(s, n);
  }
  if (k == "owner_transfer_respond" || k == "owner_transfer_revoke") {
    if (s.transferId != n.transferId) return std::nullopt;
    return GovernancePayloadEqual(s, n);
  }
  // Kinds without a branch above, such as invitation_create or member_remove, have no target in
  // this comparison and are not held back by it.
  return std::nullopt;
}

// The last message serves the two owner transfer kinds. A notification_read never gets here, since
// its comparison does not yield false.
std::string_view DifferentIntentMessage(std::string_view kind) {
  if (kind == "task_save") return "该事项已有不同内容等待服务器确认；请等待当前保存完成或处理失败记录后再修改";
  if (kind == "member_add") return "该成员已有不同角色等待服务器确认；请等待当前添加完成后再修改";
  if (kind == "case_register") return "该案件已有不同协作别名等待服务器确认；请等待当前登记完成后再修改";
  if (kind == "handoff_start") return "该事项已有不同交接请求等待服务器确认；请等待当前操作完成或处理失败记录后再发起";
  if (kind == "handoff_response") return "同一交接已有不同的待同步响应；请等待当前操作完成后刷新";
  if (kind == "invitation_respond" || kind == "invitation_revoke") return "同一邀请已有不同治理意图等待确认";
  return "同一负责人转移已有不同治理意图等待确认";
}

// Checks the member's role and copies the revisions of the binding into the operation, so the
// access and case revisions sent are those this device last stored and not those named in the
// request.
Status FreezeGovernanceFromBinding(CollaborationControlOperation& op, const CollaborationCaseBinding& b) {
  // A revision of 0 means that no verified snapshot is stored, and a governance change must not be
  // frozen against an unknown state.
  if (b.protocolVersion != 2 || b.accessRevision == 0 || b.caseRevision == 0 || b.membershipStatus != "active" ||
      b.paused || b.pauseReason != "none") {
    return Err("治理写操作需要当前有效的协作 v2 访问快照");
  }
  static const std::set<std::string> kOwnerOnly = {"invitation_create",    "invitation_revoke",     "member_role_change",
                                                   "member_remove",        "owner_transfer_create", "owner_transfer_revoke"};
  if (kOwnerOnly.contains(op.kind) && b.role != "owner") return Err("只有已验证的本案负责人可以排队该治理操作");
  // The owner has to complete a transfer before leaving, so the case is not left without one.
  if (op.kind == "member_leave" && b.role == "owner") return Err("当前负责人必须先完成负责人转移，不能直接离开");
  if (op.kind == "owner_transfer_respond" && b.role == "owner") return Err("当前负责人不是负责人转移的接收人");
  if (b.role != "owner" && b.role != "member" && b.role != "reviewer") return Err("本机未保存可验证的案件成员角色");
  op.protocolVersion = 2;
  op.expectedAccessRevision = b.accessRevision;
  // For the two creating kinds the object does not exist yet, so expectedRevision carries the case
  // revision. The others keep the revision of their own object from the request. With a case
  // revision of 7, invitation_create gets 7 and 0, while invitation_revoke requested at revision 3
  // gets 3 and 7.
  if (op.kind == "invitation_create" || op.kind == "owner_transfer_create") {
    op.expectedRevision = b.caseRevision;
    op.expectedCaseRevision = 0;
  } else {
    op.expectedCaseRevision = b.caseRevision;
  }
  return Ok();
}

// A task saved while the lawyer paused the case waits in the outbox, under the access the pause
// kept, and leaves when she resumes (the outbox sends nothing of a paused case but the word of
// the pause itself, queued once the case is paused).
bool WaitsThroughPause(const CollaborationControlOperation& op, const CollaborationCaseBinding& b) {
  // Only a pause made by the user lets an operation wait. With another pause reason the binding
  // stays closed to it.
  return (op.kind == "task_save" || collaborationSentWhilePaused(op.kind)) && b.paused && b.pauseReason == "user_paused";
}

// Fills the content of a task_save from the local case and not from the request: it finds the
// binding, proves that the folder still holds the bound case, loads the task, then copies its
// fields. The assignee and the reviewer stay as requested.
Status FreezeTaskSave(Account& account, std::string_view scope, CollaborationControlOperation& op) {
  const collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
  const CollaborationCaseBinding* binding = nullptr;
  int count = 0;
  for (const auto& b : file.bindings) {
    // The matches are counted instead of stopping at the first, so two bindings of one remote case
    // are refused rather than one being picked by chance. The pointer refers into file, which must
    // outlive it.
    if (b.accountScope == scope && b.remoteCaseId == op.caseId && (!b.paused || WaitsThroughPause(op, b))) {
      binding = &b;
      ++count;
    }
  }
  if (count > 1) return Err("当前账号存在重复的本机案件绑定；为避免串案，未创建待同步操作");
  if (count == 0) return Err("当前账号没有可用的本机案件绑定");
  if (binding->unavailable) return errLocalCaseUnavailable();
  auto owned = requireCollaborationOwnedCaseRoot(account.session, scope, binding->workspaceRoot);
  if (!owned.ok() || !sameCaseProfileRoot(owned->root, binding->workspaceRoot)) {
    return Err("本机案件绑定路径无法安全验证，未创建待同步操作");
  }
  auto profile = readExistingCaseProfileNoWritePinned(owned->root, nullptr);
  if (!profile.ok() || !profile->has_value()) return Err("本机案件身份或协作披露设置不可读，未创建待同步操作");
  // The folder may by now hold another case than the one bound, so the identity stored in its
  // profile has to match before anything is read for sending.
  if ((*profile)->caseId != binding->localCaseId) return Err("本机案件身份与协作绑定不一致；为避免串案，未创建待同步操作");
  if (!(*profile)->collaboration.enabled) return Err("本机案件未启用协作披露，未创建待同步操作");
  auto opened = openCaseTasks(owned->root);
  if (!opened.ok()) return Err("本机案件事项不可读，未创建待同步操作");
  std::optional<CaseTask> task = caseTaskFromSnapshot(opened->snapshot, op.taskId);
  // The request names the version of the task the user saw. If the task changed since, content
  // nobody confirmed would be sent, so the user has to refresh first.
  if (!task || task->updatedAt != op.localTaskUpdatedAt) return Err("本机事项已变化，请刷新后重新确认指派内容");
  // A task that came from the service must agree in account, case and task ID. One mismatch is
  // enough to refuse it, or the content of one case could reach another.
  if (task->source == "remote" &&
      (task->accountScope != scope || task->remoteCaseId != op.caseId || task->remoteTaskId != op.taskId)) {
    return Err("本机事项属于其他账号或远程案件，未创建待同步操作");
  }
  // Revision 0 stands for a task that does not exist remotely yet. It can therefore neither be
  // linked already nor be past its pending state.
  if (op.expectedRevision == 0) {
    if (task->source == "remote") return Err("已关联远程事项不能作为新事项重新创建");
    if (task->status != "pending") return Err("首次远程指派只能从待办理事项开始；请先将本机事项恢复为待办理");
  }
  // The profile and the tasks were read after access was granted, so it is checked again before
  // their content is taken over.
  VUSK_TRY(revalidateCollaborationOwnedProject(account.session, scope, owned->access));
  op.title = std::string(TrimSpace(task->title));
  // When sharing is off, the description is emptied, which also discards one sent along in the
  // request.
  op.description = (*profile)->collaboration.shareTaskDescription ? std::string(TrimSpace(task->description)) : "";
  op.priority = std::string(TrimSpace(task->priority));
  op.taskStatus = std::string(TrimSpace(task->status));
  op.plannedAt = std::string(TrimSpace(task->plannedAt));
  // Cleared first, so a path from the request does not survive when sharing of the path is off.
  op.outcomePath.clear();
  if ((*profile)->collaboration.shareOutcomePath) {
    op.outcomePath = std::string(TrimSpace(task->outcomePath));
    // Backslashes are turned before validation, so "a\b.docx" is checked and stored as "a/b.docx".
    std::replace(op.outcomePath.begin(), op.outcomePath.end(), '\\', '/');
    VUSK_TRY(validateCollaborationOutcomePath(op.outcomePath));
  }
  return Ok();
}

// The binding checks of an operation on a case; the owned-project access they captured.
Result<std::optional<ownedProjectAccess>> CheckBinding(Account& account, std::string_view scope, bool registration,
                                                       CollaborationControlOperation& op, const json::Value& request) {
  const collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
  // Registration may go through on a paused binding, because it is the step that has to come
  // before the case can be used at all.
  const bool paused_ok = registration && op.kind == "case_register";
  for (const auto& b : file.bindings) {
    // Runs before the search for a usable binding, so an unavailable case gets its own error
    // instead of being reported as not linked. One unavailable binding is enough to refuse, even
    // beside a usable one.
    if (b.unavailable && b.accountScope == scope && b.remoteCaseId == op.caseId) return errLocalCaseUnavailable();
  }
  const auto usable = [&](const CollaborationCaseBinding& b) {
    return !b.unavailable && b.accountScope == scope && b.remoteCaseId == op.caseId &&
           (paused_ok || !b.paused || WaitsThroughPause(op, b));
  };
  if (std::none_of(file.bindings.begin(), file.bindings.end(), usable)) {
    return Err("该协作案件未关联或本机连接已暂停，不能创建待同步操作");
  }
  const CollaborationCaseBinding* binding = nullptr;
  int count = 0;
  for (const auto& b : file.bindings) {
    if (usable(b)) {
      binding = &b;
      ++count;
    }
  }
  if (count > 1) return Err("当前账号存在重复的本机案件绑定；为避免串案，未创建待同步操作");
  if (count == 0) return Err("当前账号没有可用的本机案件绑定");
  ownedProjectAccess access = VUSK_TRY(requireCollaborationOwnedProject(account.session, scope, binding->workspaceRoot));
  const CollaborationCaseBinding& b = *binding;
  if (op.kind == "member_add" && b.protocolVersion >= 2) return Err("协作 v2 不允许通过旧的成员添加队列；请使用治理邀请流程");
  // A binding without a version counts as version 1. Version 1 operations carry access revision 0,
  // and only the block for version 2 sets another value.
  op.protocolVersion = b.protocolVersion == 0 ? 1 : b.protocolVersion;
  op.expectedAccessRevision = 0;
  const bool waits = WaitsThroughPause(op, b);
  if (op.protocolVersion >= 2) {
    if (b.paused && !paused_ok && !waits) return Err("协作 v2 访问版本未校验或已冻结；请先重新校验");
    // Outside registration, version 2 needs a verified access revision. A pause reason is
    // tolerated only when the operation is one that waits through the user's own pause.
    if (!paused_ok && ((b.pauseReason != "none" && !waits) || b.accessRevision == 0)) {
      return Err("协作 v2 访问版本未校验或已冻结；请先重新校验");
    }
    op.expectedAccessRevision = b.accessRevision;
  }
  // A binding with no facts from the service yet registers under version 2. Its version 0 was
  // first read as 1 above and is raised here, with access revision 0 because none has been
  // granted.
  if (paused_ok && b.protocolVersion == 0 && b.caseRevision == 0 && b.accessRevision == 0 && b.role.empty() &&
      b.membershipStatus.empty()) {
    op.protocolVersion = 2;
    op.expectedAccessRevision = 0;
  }
  // Read from the request again, because the field in op was overwritten above with the value of
  // the binding.
  const uint64_t requested_access = Number<uint64_t>(request, "expectedAccessRevision");
  const bool legacy_upgrade = op.kind == "invitation_create" && b.protocolVersion <= 1 && op.expectedRevision != 0 &&
                              requested_access != 0;
  // This branch has to come before the governance check, which accepts version 2 only and would
  // refuse every invitation that upgrades an older case. The revisions named in the request are
  // kept here, since they must both be non-zero.
  if (legacy_upgrade) {
    if (b.paused || b.pauseReason != "none") return Err("旧版协作案件当前不可用，不能创建升级邀请");
    op.protocolVersion = 1;
    op.expectedAccessRevision = requested_access;
    op.expectedCaseRevision = 0;
  } else if (isCollaborationGovernanceKind(op.kind)) {
    if (b.protocolVersion != 2 || b.membershipStatus != "active") return Err("治理写操作需要已验证的协作 v2 成员权限");
    VUSK_TRY(FreezeGovernanceFromBinding(op, b));
  }
  // The caller checks this access again right before writing, since the project may change hands
  // in the meantime.
  return std::optional<ownedProjectAccess>(std::move(access));
}

// One try at queueing: checks the request against a snapshot of the store and writes it there
// if nothing was written since.
Result<CollaborationControlOperation> queueOperationOnce(Account& account, std::string_view scope, bool registration,
                                                         const json::Value& request) {
  AuthSession& session = account.session;
  auto captured = collaborationAuthenticatedStorageAccess(session);
  // The session may have moved to another account since the caller determined the scope. Nothing
  // is queued under a scope that is not the current one.
  if (!captured.ok() || captured->accountScope != scope) return errLocalCaseUnavailable();
  const collaborationStorageAccess access = *captured;
  // Control characters are looked for in the raw text, because trimming could remove one at either
  // end and let the value pass.
  for (unsigned char c : Text(request, "expiresAt")) {
    if (c < 0x20 || c == 0x7f) return Err("collaboration governance expiry is invalid");
  }
  // Each try makes a new ID. That creates no duplicates, because a try that lost the race stored
  // nothing.
  const std::string id = VUSK_TRY(newCaseTaskSyncOperationID());
  const auto trimmed = [&](const char* key) { return std::string(TrimSpace(Text(request, key))); };
  const auto lowered = [&](const char* key) { return ToLowerASCII(TrimSpace(Text(request, key))); };
  CollaborationControlOperation op;
  op.kind = trimmed("kind");
  // Case, task, invitation and transfer IDs are lowered so that equal IDs compare equal with
  // stored ones. Notification and handoff IDs are only trimmed and keep their letter case.
  op.caseId = lowered("caseId");
  op.displayLabel = trimmed("displayLabel");
  op.userId = Number<int64_t>(request, "userId");
  op.role = trimmed("role");
  op.notificationId = trimmed("notificationId");
  op.handoffId = trimmed("handoffId");
  op.invitationId = lowered("invitationId");
  op.transferId = lowered("transferId");
  op.decision = trimmed("decision");
  op.expiresAt = trimmed("expiresAt");
  op.expectedRevision = Number<uint64_t>(request, "expectedRevision");
  op.expectedCaseRevision = Number<uint64_t>(request, "expectedCaseRevision");
  op.expectedAccessRevision = Number<uint64_t>(request, "expectedAccessRevision");
  op.taskId = lowered("taskId");
  op.title = trimmed("title");
  op.description = trimmed("description");
  op.priority = trimmed("priority");
  op.taskStatus = trimmed("taskStatus");
  op.plannedAt = trimmed("plannedAt");
  op.outcomePath = trimmed("outcomePath");
  std::replace(op.outcomePath.begin(), op.outcomePath.end(), '\\', '/');
  op.assigneeId = Number<int64_t>(request, "assigneeId");
  op.reviewerId = Number<int64_t>(request, "reviewerId");
  op.localTaskUpdatedAt = trimmed("localTaskUpdatedAt");
  op.toUserId = Number<int64_t>(request, "toUserId");
  op.reason = trimmed("reason");
  op.note = trimmed("note");
  op.operationId = op.idempotencyKey = id;
  op.accountScope = access.accountScope;
  op.state = "pending";
  op.createdAt = collaborationNow();
  VUSK_TRY(validateCollaborationControlExpiresAt(op.kind, op.expiresAt));
  // Replaces the title, texts, status and path just read from the request with those of the local
  // task. The protocol version and access revision follow later in CheckBinding.
  if (op.kind == "task_save") VUSK_TRY(FreezeTaskSave(account, scope, op));
  // An invitation is answered without a binding check, so there is no local source for its
  // revisions. They must come with the request, and 0 is refused.
  if (op.kind == "invitation_respond") {
    op.protocolVersion = 2;
    if (op.caseId.empty() || op.expectedCaseRevision == 0 || op.expectedAccessRevision == 0) {
      return Err("这份邀请缺少协作服务的案件或访问版本，无法接受；请邀请人重新发出邀请");
    }
  }
  const domainstore::Store store = VUSK_TRY(openCollaborationSync());
  // The revision of this snapshot guards the write at the end, so all comparisons with stored
  // operations must use this snapshot and not a later one.
  const domainstore::StoreSnapshot snap = VUSK_TRY(store.Snapshot());
  std::optional<ownedProjectAccess> owned;
  if (!op.caseId.empty() && op.kind != "invitation_respond") {
    owned = VUSK_TRY(CheckBinding(account, scope, registration, op, request));
  }
  const std::vector<CollaborationControlOperation> stored = StoredOperations(snap, scope);
  // Answers with the stored operation, but only after the same access checks a new one would pass.
  // The lease runs with nothing to write, so a session that has lost its access gets an error here
  // too.
  const auto requeue = [&](const CollaborationControlOperation& existing) -> Result<CollaborationControlOperation> {
    if (owned) VUSK_TRY(revalidateCollaborationOwnedProject(session, scope, *owned));
    if (!revalidateCollaborationAuthenticatedStorageAccess(session, access).ok()) return errLocalCaseUnavailable();
    VUSK_TRY(withCollaborationAuthenticatedStorageLease(session, access, {}, [] { return Ok(); }));
    return existing;
  };
  // What the service refused for good holds nothing back: it stays listed, with its reason, until
  // the lawyer gives it up, and the same intent queued again is a new operation.
  const auto settled = [](const CollaborationControlOperation& s) {
    return s.state == "permanent_error" || s.state == "conflict";
  };
  // A case holds one unsettled governance operation at a time, whatever its kind, since each is
  // frozen against a case revision that the one before it may change.
  if (isCollaborationGovernanceKind(op.kind)) {
    for (const auto& s : stored) {
      if (!isCollaborationGovernanceKind(s.kind) || s.caseId != op.caseId || settled(s)) continue;
      // For the creating kinds expectedRevision is left out, as it is only the case revision at
      // the time of queueing. An invitation queued at revision 7 and requested again at revision 8
      // is still the same intent.
      const bool same = s.kind == op.kind && s.caseId == op.caseId && s.invitationId == op.invitationId &&
                        s.transferId == op.transferId && s.userId == op.userId && s.toUserId == op.toUserId &&
                        s.role == op.role && s.decision == op.decision && s.reason == op.reason &&
                        s.expiresAt == op.expiresAt &&
                        (op.kind == "invitation_create" || op.kind == "owner_transfer_create" ||
                         s.expectedRevision == op.expectedRevision);
      if (same) return requeue(s);
      return Err("本案已有治理操作等待服务器确认或人工处理；请先完成或处理该操作");
    }
  }
  // Validation runs on the exact text that is stored below, so op must not change afterwards
  // without raw being written anew.
  std::string raw = VUSK_TRY(json::Write(collaborationControlOperationToJSON(op)));
  VUSK_TRY(validateCollaborationControlOperation(op.operationId, raw));
  // A response that names no notification is linked to the one in the inbox that announced the
  // handoff. No match leaves the field empty, and several are refused because the right one cannot
  // be told.
  if (op.kind == "handoff_response" && op.notificationId.empty()) {
    std::vector<std::string> found;
    if (auto inbox = snap.Tables.find("inbox"); inbox != snap.Tables.end()) {
      for (const domainstore::Record& r : inbox->second) {
        auto v = json::Parse(r.Value, {.allow_duplicate_keys = true});
        if (!v.ok() || !v->is_object() || v->value("accountScope", "") != scope ||
            v->value("kind", "") != "handoff_requested") {
          continue;
        }
        if (!op.caseId.empty() && v->value("caseId", "") != op.caseId) continue;
        const json::Value payload = v->value("payload", json::Value::object());
        if (payload.is_object() && payload.contains("handoffId") && payload["handoffId"].is_string() &&
            payload["handoffId"].get<std::string>() == op.handoffId) {
          found.push_back(v->value("id", ""));
        }
      }
    }
    if (found.size() > 1) return Err("本机存在多条相同交接通知，无法安全确定服务器已读回执");
    if (found.size() == 1) {
      op.notificationId = found[0];
      // The ID was added after raw was built, so the text is written and validated a second time.
      // Otherwise the stored row would lack the notification.
      raw = VUSK_TRY(json::Write(collaborationControlOperationToJSON(op)));
      VUSK_TRY(validateCollaborationControlOperation(op.operationId, raw));
    }
  }
  for (const auto& s : stored) {
    if (s.kind != op.kind || (isCollaborationGovernanceKind(s.kind) && settled(s))) continue;
    auto same = SameTarget(s, op);
    if (!same) continue;
    if (*same) return requeue(s);
    return Err(DifferentIntentMessage(op.kind));
  }
  // The limit comes after the search for the same intent, so repeating a queued request still gets
  // its answer when the outbox is full. Operations that failed for good count as well.
  if (stored.size() >= kMaxCollaborationOperationsPerAccount) {
    return Err("账号待同步协作操作已达到 1000 条上限，请联网同步后再继续");
  }
  if (owned) VUSK_TRY(revalidateCollaborationOwnedProject(session, scope, *owned));
  if (!revalidateCollaborationAuthenticatedStorageAccess(session, access).ok()) return errLocalCaseUnavailable();
  VUSK_TRY(withCollaborationAuthenticatedStorageLease(
      session, access,
      [&]() -> Status {
        // Repeats the project check as part of the lease, because access could be lost between the
        // check above and the write.
        if (owned) return revalidateCollaborationOwnedProject(session, scope, *owned);
        return Ok();
      },
      [&]() -> Status {
        // Fails with a revision conflict if anything was written since the snapshot, which makes
        // the caller start a new try. The event follows the write, so whoever reads the store on
        // hearing it finds the operation there.
        VUSK_TRY(store.ApplyIfRevision(snap.Revision, {domainstore::Mutation::Put("operations", op.operationId, json::Raw(raw))}));
        account.emitAuthenticatedRuntimeEvent(access.accountKey, access.generation, "collaboration-sync:changed");
        return Ok();
      }));
  return op;
}

}  // namespace

// The sync cycle writes the same store (operations' states, the inbox) on its own clock, without
// the collaboration lock: a request that lost the race to it is checked and written again on a
// fresh snapshot, never dropped while the lawyer's local change is already saved.
Result<CollaborationControlOperation> queueCollaborationControlOperationLocked(Account& account, std::string_view scope,
                                                                               bool registration,
                                                                               const json::Value& request) {
  // The deadline is looked at only after a failed try, so at least one try is made. With 20 ms
  // between them, 10 seconds allow at most about 500. The steady clock keeps a change of the
  // system time from stretching or cutting the wait.
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  for (;;) {
    auto op = queueOperationOnce(account, scope, registration, request);
    // Only a revision conflict is worth another try. A refused check would give the same answer
    // again and goes straight to the caller.
    if (op.ok() || !op.error().Has(domainstore::kRevisionConflictCode)) return op;
    if (std::chrono::steady_clock::now() >= give_up) return Err("协作待同步队列正被后台同步占用，请稍后重试");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

Result<std::optional<CollaborationControlOperation>> collaborationRegisterOperationLocked(std::string_view scope,
                                                                                          std::string_view remote_case_id) {
  const domainstore::Store store = VUSK_TRY(openCollaborationSync());
  const domainstore::StoreSnapshot snap = VUSK_TRY(store.Snapshot());
  for (auto& op : StoredOperations(snap, scope)) {
    // Returns the first registration in store order whatever its state, so the caller has to look
    // at the state itself. The case ID is compared as given and must already be in lower case.
    if (op.kind == "case_register" && op.caseId == remote_case_id) return std::optional(std::move(op));
  }
  return std::optional<CollaborationControlOperation>();
}

// Takes back an operation that the sync cycle has not touched. One that is no longer in the store
// counts as removed, so calling this twice does no harm.
Status removeUnattemptedCollaborationControlOperationLocked(std::string_view scope, std::string_view operation_id) {
  const domainstore::Store store = VUSK_TRY(openCollaborationSync());
  const domainstore::StoreSnapshot snap = VUSK_TRY(store.Snapshot());
  auto table = snap.Tables.find("operations");
  if (table == snap.Tables.end()) return Ok();
  for (const domainstore::Record& r : table->second) {
    if (r.Key != operation_id) continue;
    auto v = json::Parse(r.Value, {.allow_duplicate_keys = true});
    if (!v.ok()) continue;
    auto op = collaborationControlOperationFromJSON(*v);
    if (!op.ok()) continue;
    // After a first attempt the service may already have the operation, and deleting the local row
    // would not undo it there.
    if (op->accountScope != scope || op->attempts != 0 || op->state != "pending") {
      return Err("待同步操作已经开始，不能安全撤销");
    }
    // The delete depends on the snapshot too: if the sync cycle changed the row after the check,
    // the revision no longer fits and the row stays. There is no retry here, so the conflict
    // reaches the caller.
    VUSK_TRY(store.ApplyIfRevision(snap.Revision, {domainstore::Mutation::Delete("operations", r.Key)}));
    return Ok();
  }
  return Ok();
}

}  // namespace vusk::desktop
