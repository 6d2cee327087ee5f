// The task-sync outbox: the page's sync worker lists the due head operations of remote tasks,
// begins one (marked in flight and handed back), sends it itself, and reports the outcome here.
// Only the head of a task's queue is ever changed, and each change is a "sync" event.
#include <algorithm>
#include <mutex>
#include <set>

#include "desktop/account/projects_registry.h"
#include "desktop/collaboration/collaboration_bindings.h"
#include "desktop/collaboration/collaboration_sync.h"
#include "desktop/collaboration/collaboration_tasks.h"
#include "desktop/cases/case_tasks_write.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// Text put under `collaborationWarning` in the task list when a discard drops the queue without
// being able to restore the earlier status. The discard itself has succeeded by then, so this is a
// notice and not an error.
constexpr std::string_view kDiscardKeptLocalStatus =
    "该变更已放弃；本机记录不含变更前的状态，事项暂按本机状态显示，协作服务下次更新该事项时以服务器为准";

using operationChange = std::function<Status(CaseTask& task, const std::string& now)>;

// The one write path of the outbox: account, case, the operation at the head of its task's
// queue, the change, then the conditional write.
// `held`, when given, is the bindings lock of the caller, released once the change is written.
Result<CaseTask> MutateCollaborationSyncOperation(Account& account, const std::string& root, std::string_view task_id,
                                                  std::string_view operation_id, const operationChange& change,
                                                  std::unique_lock<std::mutex>* held = nullptr) {
  const AuthSession& session = account.session;
  const std::string scope = VUSK_TRY(session.authenticatedAccountScope());
  const collaborationOwnedRoot owned = VUSK_TRY(requireCollaborationOwnedCaseRoot(session, scope, root));
  const openedCaseTasks opened = VUSK_TRY(openCaseTasks(owned.root));
  std::optional<CaseTask> stored = caseTaskFromSnapshot(opened.snapshot, TrimSpace(task_id));
  // A missing task, a local one and one held by another account all get the same refusal.
  if (!stored || stored->source != "remote" || stored->accountScope != scope) {
    return Error::New("当前账号没有该本机远程事项");
  }
  // The operation id must name the head of the queue. With [A, B] queued, a report for B is
  // refused until A has left, and a report for A is refused once A is gone or has been given a new
  // id.
  if (stored->syncOperations.empty() || stored->syncOperations.front().operationId != TrimSpace(operation_id)) {
    return Error::New("同步操作顺序已变化，请刷新后重试");
  }
  // Kept as the "before" side of the event. The change works on a separate copy below, so the
  // event can compare the two states.
  const CaseTask before = VUSK_TRY(cloneCaseTask(*stored));
  const std::string now = VUSK_TRY(caseTaskMutationTimestamp(opened.snapshot, caseTaskNow()));
  const auto revalidate = [&] { return revalidateCollaborationOwnedProject(session, scope, owned.access); };
  VUSK_TRY(revalidate());
  CaseTask task = *stored;
  // A change that returns an error ends the call here, with neither the task nor an event written.
  // A change that wants its result kept, even a set-aside, must therefore return Ok.
  VUSK_TRY(change(task, now));
  task.updatedAt = now;
  const CaseTaskEvent event = VUSK_TRY(newCaseTaskEvent(opened.snapshot, "sync", task.id, &before, task));
  // Ownership was checked before the change, and the same check is handed to the commit. With
  // `readBack` false, the task returned below is the copy built in memory.
  VUSK_TRY(commitCaseTaskChange(account, {.opened = opened,
                                          .task = task,
                                          .event = event,
                                          .access = owned.access,
                                          .root = owned.root,
                                          .revalidate = revalidate,
                                          .events = {"case-tasks:changed", "collaboration-sync:changed"},
                                          .releaseAfterWrite = held,
                                          .readBack = false}));
  return task;
}

// The first binding of the scope and remote case whose folder is this case, paused or not.
std::optional<size_t> BindingOfCase(const collaborationBindingsFile& file, std::string_view scope,
                                    std::string_view remote_case_id, std::string_view root) {
  // Gives an index rather than a copy, because one caller passes the position on together with the
  // file to mark that binding.
  for (size_t i = 0; i < file.bindings.size(); ++i) {
    const auto& b = file.bindings[i];
    if (b.accountScope == scope && b.remoteCaseId == remote_case_id && sameCaseProfileRoot(b.workspaceRoot, root)) {
      return i;
    }
  }
  return std::nullopt;
}

// The shared tasks ("case/task") whose edit waits in the account's outbox: their status changes,
// queued from the edit's revision, leave once the service has answered it (which gives them
// the revision they go out at), so her own edit and move never meet as a conflict.
Result<std::set<std::string>> TasksWithWaitingEdit(std::string_view scope) {
  const domainstore::Store store = VUSK_TRY(openCollaborationSync());
  const domainstore::StoreSnapshot snap = VUSK_TRY(store.Snapshot());
  std::set<std::string> out;
  for (const CollaborationControlOperation& op : collaborationScopeControlOperations(snap, scope)) {
    // Control operations of other kinds do not hold a status change back. Several waiting saves of
    // one task collapse into one entry of the set.
    if (op.kind == "task_save") out.insert(op.caseId + "/" + op.taskId);
  }
  return out;
}
// The key must be built exactly as in TasksWithWaitingEdit: remote case "12" and remote task "7"
// give "12/7" in both places.
bool EditWaits(const std::set<std::string>& waiting, const CaseTask& t) {
  return waiting.contains(t.remoteCaseId + "/" + t.remoteTaskId);
}

// The head operation set aside for the lawyer because the case's access changed under it.
void SetAside(CaseTask& t, std::string message) {
  // Needs a non-empty queue, which MutateCollaborationSyncOperation has checked before any change
  // runs. The error code written here is the one ResendCollaborationSyncOperation looks for; a
  // permanent error with another code cannot be resent.
  CaseTaskSyncOperation& op = t.syncOperations.front();
  op.state = "permanent_error";
  op.lastErrorCode = "access_revalidation_required";
  op.lastError = std::move(message);
  op.nextAttemptAt.clear();
  t.syncState = "permanent_error";
}

// The head operation on its way again (being sent, or due to be), its last failure forgotten.
void Restart(CaseTask& t, const char* state) {
  // `attempts` and `lastAttemptAt` are left as they are, so the count carries over a resend. The
  // task shows "pending_upload" whether its head is "pending" or "in_flight".
  CaseTaskSyncOperation& op = t.syncOperations.front();
  op.state = state;
  op.nextAttemptAt.clear();
  op.lastErrorCode.clear();
  op.lastError.clear();
  t.syncState = "pending_upload";
}

// A missing key and a value that is not a string both read as "", so callers check for empty or
// compare with the value they expect.
std::string Field(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}
template <typename T>
T Number(const json::Value& v, const char* key) {
  // Missing, fractional and non-numeric values read as 0, which callers treat as "not given"; a
  // revision of 0 is refused as a conflict snapshot.
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_integer()) return 0;
  if constexpr (std::is_unsigned_v<T>) {
    // A negative number would turn into a huge unsigned one, so -3 reads as 0 here, while 3 is
    // kept however the parser stored it.
    return it->is_number_unsigned() || it->get<int64_t>() >= 0 ? it->get<T>() : 0;
  } else {
    // An unsigned value above INT64_MAX does not fit the signed result and becomes -1 instead of
    // wrapping to some other id.
    return it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX ? -1 : it->get<T>();
  }
}

// The service's side of a conflict, read from the worker's report. Fields absent from the report
// stay empty or 0; the caller insists on just the revision and the status.
CaseTaskSyncValue SyncValueFromResolve(const json::Value& r) {
  return CaseTaskSyncValue{.status = Field(r, "remoteStatus"),
                           .title = Field(r, "remoteTitle"),
                           .priority = Field(r, "remotePriority"),
                           .plannedAt = Field(r, "remotePlannedAt"),
                           .assigneeName = Field(r, "remoteAssigneeName"),
                           .reviewerName = Field(r, "remoteReviewerName"),
                           .creatorId = Number<int64_t>(r, "remoteCreatorId"),
                           .assigneeId = Number<int64_t>(r, "remoteAssigneeId"),
                           .reviewerId = Number<int64_t>(r, "remoteReviewerId"),
                           .revision = Number<uint64_t>(r, "remoteRevision"),
                           .updatedAt = std::string(TrimSpace(Field(r, "remoteUpdatedAt")))};
}

}  // namespace

// The local side of a conflict, shaped like the service's side so the two can be compared field by
// field. `revision` is the last service revision this task knew, while `updatedAt` is the time of
// the local record.
CaseTaskSyncValue caseTaskLocalSyncValue(const CaseTask& t) {
  return CaseTaskSyncValue{.status = t.status,
                           .title = t.title,
                           .priority = t.priority,
                           .plannedAt = t.plannedAt,
                           .assigneeName = t.assigneeName,
                           .reviewerName = t.reviewerName,
                           .creatorId = t.remoteCreatorId,
                           .assigneeId = t.remoteAssigneeId,
                           .reviewerId = t.remoteReviewerId,
                           .revision = t.remoteRevision,
                           .updatedAt = t.updatedAt};
}

// Reads without marking anything: an operation listed here stays as it is until
// BeginCollaborationSyncOperation takes it. The account snapshot taken first is compared again at
// the end, since the cases are read one after another in between.
Result<json::Value> ListCollaborationSyncOperations(Account& account) {
  const AuthSession& session = account.session;
  const AccountStorageSnapshot start = VUSK_TRY(session.authenticatedAccountStorageSnapshot());
  const std::string scope = VUSK_TRY(session.authenticatedAccountScope());
  std::vector<CollaborationCaseBinding> bindings;
  {
    // The lock covers just the reading of the bindings; the slower reading of the cases below
    // works on this private list.
    std::lock_guard lock(collaborationStateMu());
    for (auto& b : VUSK_TRY(readCollaborationBindings()).bindings) {
      if (b.accountScope == scope) bindings.push_back(std::move(b));
    }
  }
  // Fixes the order of the cases, which later decides between operations with the same creation
  // time.
  std::stable_sort(bindings.begin(), bindings.end(), [](const auto& a, const auto& b) {
    return a.remoteCaseId != b.remoteCaseId ? a.remoteCaseId < b.remoteCaseId : a.workspaceRoot < b.workspaceRoot;
  });
  const std::string generated = FormatRFC3339Nano(caseTaskNow());
  // One moment for the whole pass, so operations in different cases are judged due against the
  // same clock reading.
  const SystemTime ready_at = caseTaskNow();
  const std::set<std::string> edited = VUSK_TRY(TasksWithWaitingEdit(scope));
  json::Value envelopes = json::Value::array();
  std::vector<std::pair<std::string, json::Value>> listed;
  for (const CollaborationCaseBinding& b : bindings) {
    if (b.paused || b.unavailable) continue;
    // A case that left the account's visible projects is reported by the bindings list as
    // unavailable; it does not stop the other cases' operations.
    if (!requireCollaborationOwnedProject(session, scope, b.workspaceRoot).ok()) continue;
    // A partial queue must never look complete to the worker.
    auto read = readOwnedCaseTasks(account, b.workspaceRoot);
    // One unreadable case fails the whole list, unlike a case that is paused, unavailable or no
    // longer owned, which is just passed over.
    if (!read.ok()) return Error::New("已绑定案件的本机事项不可安全读取，未返回似乎完整的待同步队列");
    for (const CaseTask& task : read->replay->tasks) {
      // A task not yet shared holds its moves until the service has taken the share.
      if (task.accountScope != scope || task.source != "remote" || task.syncConflict || task.syncOperations.empty() ||
          EditWaits(edited, task)) {
        continue;
      }
      // A task adds at most one entry, its head. If three moves are queued and the first is
      // waiting for its retry time, the other two wait behind it, so moves leave in the order they
      // were queued.
      const CaseTaskSyncOperation& head = task.syncOperations.front();
      if (head.accountScope != scope || !collaborationOperationReady(head.state, head.nextAttemptAt, ready_at)) continue;
      listed.emplace_back(head.createdAt, json::Value{{"workspaceRoot", b.workspaceRoot},
                                                      {"projectLabel", b.projectLabel},
                                                      {"taskTitle", task.title},
                                                      {"operation", caseTaskSyncOperationToJSON(head)}});
    }
  }
  // Orders by the creation time compared as text, across all cases. The sort is stable, so equal
  // times keep the case order set above.
  std::stable_sort(listed.begin(), listed.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& [created, envelope] : listed) envelopes.push_back(std::move(envelope));
  auto end = session.authenticatedAccountStorageSnapshot();
  // If the signed-in account changed while the cases were read, the list belongs to the earlier
  // one and is dropped whole.
  if (!end.ok() || end->key != start.key || end->generation != start.generation) return errLocalCaseUnavailable();
  return json::Value{{"operations", std::move(envelopes)}, {"generatedAt", generated}};
}

Result<json::Value> BeginCollaborationSyncOperation(Account& account, const json::Value& request) {
  const std::string root = Field(request, "workspaceRoot");
  // Held from before the bindings are read until the task is written, so that the access checked
  // in the change is still the binding's access when "in_flight" is stored.
  std::unique_lock lock(collaborationStateMu());
  const CaseTask task = VUSK_TRY(MutateCollaborationSyncOperation(
      account, root, Field(request, "taskId"), Field(request, "operationId"),
      [&](CaseTask& t, const std::string& now) -> Status {
        CaseTaskSyncOperation& op = t.syncOperations.front();
        collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
        const CollaborationCaseBinding* binding = nullptr;
        int matches = 0;
        // Two active bindings for one remote case make the target folder ambiguous, so both 0 and
        // 2 matches are refused. `binding` points into `file` and is set when `matches` is 1; the
        // test below checks the count first, so a null pointer is not followed.
        for (const auto& b : file.bindings) {
          if (b.accountScope == op.accountScope && b.remoteCaseId == op.remoteCaseId && !b.paused) {
            ++matches;
            binding = &b;
          }
        }
        if (matches != 1 || !sameCaseProfileRoot(binding->workspaceRoot, root)) {
          return Error::New("该协作案件未关联或本机连接已暂停，事项同步未开始");
        }
        if (binding->unavailable) return errLocalCaseUnavailable();
        // A binding without a protocol version counts as version 1, so a change stored with
        // version 1 still matches it.
        const int64_t version = binding->protocolVersion == 0 ? 1 : binding->protocolVersion;
        // Checked again although the list already did so: time has passed, and another call may
        // have begun this operation or changed its state since.
        if (!collaborationOperationReady(op.state, op.nextAttemptAt, caseTaskNow())) {
          return Error::New("该同步操作尚未到重试时间或需要重新登录/人工处理");
        }
        if (EditWaits(VUSK_TRY(TasksWithWaitingEdit(op.accountScope)), t)) {
          return Error::New("该事项的编辑仍在等待协作服务确认，状态变更将在其后发送");
        }
        // A write decided under another access than the binding holds now is set aside for the
        // lawyer; the binding, which the service's answers keep current, is left as it is.
        if ((op.protocolVersion != 0 && op.protocolVersion != version) ||
            (version >= 2 && (op.expectedAccessRevision == 0 || op.expectedAccessRevision != binding->accessRevision))) {
          SetAside(t, "本案协作权限已变化，该状态变更未发送；请重新确认后再改");
          // Ok makes the set-aside state get written. The caller then receives an operation in
          // "permanent_error" rather than "in_flight", so it must look at the state before
          // sending.
          return Ok();
        }
        Restart(t, "in_flight");
        // Counted when the send begins, not when it is answered, so an attempt whose outcome is
        // never reported still counts.
        op.attempts += 1;
        op.lastAttemptAt = now;
        return Ok();
      },
      &lock));
  return caseTaskSyncOperationToJSON(task.syncOperations.front());
}

Result<json::Value> ResolveCollaborationSyncOperation(Account& account, const json::Value& request) {
  const std::string root = Field(request, "workspaceRoot");
  const std::string result = Field(request, "result");
  std::unique_lock<std::mutex> lock;
  // Only this result touches the bindings file, so the others run with an empty lock.
  if (result == "access_revalidation_required") lock = std::unique_lock(collaborationStateMu());
  const operationChange change = [&](CaseTask& t, const std::string& now) -> Status {
    CaseTaskSyncOperation& op = t.syncOperations.front();
    // An outcome is accepted once: after a first report the head has another state or has left the
    // queue, and a repeated report is refused.
    if (op.state != "in_flight") return Error::New("同步操作不在发送中状态");
    const std::string code(TrimSpace(Field(request, "errorCode")));
    const std::string message = collaborationSafeError(Field(request, "errorMessage"));
    const uint64_t revision = Number<uint64_t>(request, "remoteRevision");
    const std::string status = Field(request, "remoteStatus");
    if (result == "succeeded") {
      // The service must have moved exactly one step to the status asked for. A change expecting
      // revision 4 needs the answer 5 with its own target status; anything else is an error and
      // leaves the stored operation in flight.
      if (revision != op.expectedRevision + 1 || status != op.targetStatus) {
        return Error::New("服务器成功响应与待同步操作不一致");
      }
      // `op` refers to the element removed here and must not be used after this line.
      t.syncOperations.erase(t.syncOperations.begin());
      t.remoteRevision = revision;
      t.remoteUpdatedAt = std::string(TrimSpace(Field(request, "remoteUpdatedAt")));
      t.syncConflict.reset();
      // With more moves queued the task stays "pending_upload", and the next one becomes the head
      // that the list can offer.
      t.syncState = t.syncOperations.empty() ? "synced" : "pending_upload";
    } else if (result == "conflict") {
      if (revision == 0 || !validCaseTaskStatus(status)) return Error::New("同步冲突缺少服务器快照");
      // Both sides are captured while the operation stays at the head. The stored `syncConflict`
      // makes the list pass this task over, so the moves behind it wait too.
      CaseTaskSyncConflict conflict{.operationId = op.operationId,
                                    .accountScope = op.accountScope,
                                    .detectedAt = now,
                                    .local = caseTaskLocalSyncValue(t),
                                    .remote = SyncValueFromResolve(request)};
      op.state = "conflict";
      op.lastErrorCode = code;
      op.lastError = message;
      t.syncState = "conflict";
      t.syncConflict = std::move(conflict);
    } else if (result == "retry_wait" || result == "auth_required" || result == "permanent_error") {
      const std::string next(TrimSpace(Field(request, "nextAttemptAt")));
      // An empty time is accepted, but text that does not parse is refused here, before it could
      // be stored and compared with the clock later.
      if (!next.empty() && !ParseRFC3339(next).ok()) return Error::New("下次重试时间无效");
      // The three result names double as state names, for the operation and for the task alike.
      op.state = result;
      op.lastErrorCode = code;
      op.lastError = message;
      op.nextAttemptAt = next;
      t.syncState = result;
    } else if (result == "access_revalidation_required") {
      collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
      auto index = BindingOfCase(file, op.accountScope, op.remoteCaseId, root);
      if (!index) return Error::New("事项同步的本机案件绑定不存在");
      // The binding is marked before the task is written, and a failure to mark it ends the change
      // with the operation still in flight.
      VUSK_TRY(markCollaborationBindingRevalidationRequired(file, *index));
      SetAside(t, message);
      t.syncConflict.reset();
    } else {
      return Error::New("同步操作结果无效");
    }
    return Ok();
  };
  VUSK_TRY(MutateCollaborationSyncOperation(account, root, Field(request, "taskId"), Field(request, "operationId"),
                                            change, &lock));
  return GetCaseTasks(account, root);
}

// A status change set aside because the case's access changed (or saved before changes carried
// one) goes out again under the binding's present protocol and access revision, with a new key:
// the service may have answered the old one.
Result<json::Value> ResendCollaborationSyncOperation(Account& account, const json::Value& request) {
  const std::string root = Field(request, "workspaceRoot");
  std::unique_lock lock(collaborationStateMu());
  VUSK_TRY(MutateCollaborationSyncOperation(
      account, root, Field(request, "taskId"), Field(request, "operationId"),
      [&](CaseTask& t, const std::string&) -> Status {
        CaseTaskSyncOperation& op = t.syncOperations.front();
        if (op.state != "permanent_error" || op.lastErrorCode != "access_revalidation_required") {
          return Error::New("只有因协作权限变化而搁置的变更可以重新发送");
        }
        const collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
        // Paused bindings are found as well, so a paused case gets its own message below instead
        // of being reported as unlinked.
        auto index = BindingOfCase(file, op.accountScope, op.remoteCaseId, root);
        if (!index) return Error::New("本案已解除协作关联，不能重新发送");
        const CollaborationCaseBinding& b = file.bindings[*index];
        if (b.unavailable) return errLocalCaseUnavailable();
        const int64_t version = b.protocolVersion == 0 ? 1 : b.protocolVersion;
        // Version 2 and later also need a known access revision and no pause reason. A version 2
        // binding with access revision 0 is refused, as Begin would set the change aside again at
        // once.
        if (b.paused || (version >= 2 && (b.accessRevision == 0 || b.pauseReason != "none"))) {
          return Error::New("本案协作已暂停或权限尚未重新确认，请恢复同步后再重新发送");
        }
        op.protocolVersion = version;
        // Stamps the values that Begin compares: version 2 with revision 7 passes there until the
        // binding moves to another revision. Version 1 carries 0, as it has no access revision to
        // compare.
        op.expectedAccessRevision = version >= 2 ? b.accessRevision : 0;
        // One new value serves as id and key, so a late report under the old id no longer matches
        // the head.
        op.operationId = op.idempotencyKey = VUSK_TRY(newCaseTaskSyncOperationID());
        // "pending" and not "in_flight": nothing is sent here, and the worker picks the change up
        // through the list and Begin.
        Restart(t, "pending");
        return Ok();
      },
      &lock));
  return GetCaseTasks(account, root);
}

// A set-aside or refused status change the lawyer gives up never leaves, nor do the changes
// queued after it (they move on from its status). The task goes back to the status the service
// holds: the status the change moved from, whose revision the task still carries (the head's
// expectedRevision is always the task's). A change stored before it recorded its starting status
// leaves the task's status as it is until the service's next change of the task, and the answer
// says so.
Result<json::Value> DiscardCollaborationSyncOperation(Account& account, const json::Value& request) {
  // No bindings lock is taken, since giving up a change depends on the task alone and also works
  // for a case that is no longer linked by a binding.
  const std::string root = Field(request, "workspaceRoot");
  bool restored = true;
  VUSK_TRY(MutateCollaborationSyncOperation(account, root, Field(request, "taskId"), Field(request, "operationId"),
                                            [&](CaseTask& t, const std::string& now) -> Status {
                                              const CaseTaskSyncOperation& op = t.syncOperations.front();
                                              if (op.state != "permanent_error") {
                                                return Error::New("只能放弃已搁置的事项变更");
                                              }
                                              // If the change moved the task from "completed" at
                                              // revision 4 and the task is still at 4, "completed"
                                              // comes back. If the revisions differ or no starting
                                              // status is stored, the present status stays and the
                                              // warning is given.
                                              if (!op.fromStatus.empty() && op.expectedRevision == t.remoteRevision) {
                                                t.status = op.fromStatus;
                                                // Keeps the completion time in step with the status:
                                                // cleared for an open task, and filled with the time
                                                // of the discard when a completed one has none.
                                                if (t.status != "completed") t.completedAt.clear();
                                                else if (t.completedAt.empty()) t.completedAt = now;
                                              } else {
                                                restored = false;
                                              }
                                              // Must come after the last use of `op`, which refers
                                              // into this queue.
                                              t.syncOperations.clear();
                                              t.syncState = "";
                                              return Ok();
                                            }));
  json::Value tasks = VUSK_TRY(GetCaseTasks(account, root));
  if (!restored) tasks["collaborationWarning"] = std::string(kDiscardKeptLocalStatus);
  return tasks;
}

// Turns a local task whose sharing was given up back into a purely local one: the account, the
// remote ids and the queued moves go, while its status and content stay. It writes by itself
// because MutateCollaborationSyncOperation accepts just tasks whose source is "remote".
Status releaseMovesBehindGivenUpShare(Account& account, const std::string& root, const std::string& scope,
                                      const std::string& remote_case_id, const std::string& task_id) {
  const AuthSession& session = account.session;
  const collaborationOwnedRoot owned = VUSK_TRY(requireCollaborationOwnedCaseRoot(session, scope, root));
  const openedCaseTasks opened = VUSK_TRY(openCaseTasks(owned.root));
  const std::optional<CaseTask> stored = caseTaskFromSnapshot(opened.snapshot, task_id);
  // Nothing to release counts as success without a write: the task is gone, has become remote, or
  // is tied to another account or case.
  if (!stored || stored->source == "remote" || stored->accountScope != scope || stored->remoteCaseId != remote_case_id) {
    return Ok();
  }
  const std::string now = VUSK_TRY(caseTaskMutationTimestamp(opened.snapshot, caseTaskNow()));
  CaseTask task = *stored;
  task.accountScope.clear();
  task.remoteCaseId.clear();
  task.remoteTaskId.clear();
  task.syncOperations.clear();
  task.syncState.clear();
  task.updatedAt = now;
  const CaseTaskEvent event = VUSK_TRY(newCaseTaskEvent(opened.snapshot, "sync", task.id, &*stored, task));
  const auto revalidate = [&] { return revalidateCollaborationOwnedProject(session, scope, owned.access); };
  VUSK_TRY(commitCaseTaskChange(account, {.opened = opened,
                                          .task = task,
                                          .event = event,
                                          .access = owned.access,
                                          .root = owned.root,
                                          .revalidate = revalidate,
                                          .events = {"case-tasks:changed", "collaboration-sync:changed"},
                                          .readBack = false}));
  return Ok();
}

// Puts operations that stopped for a missing sign-in back in the queue. The ids are collected
// first and each task is then changed by its own write, which opens the case afresh.
Status resumeCaseTaskAuthOperations(Account& account, const std::string& root, const std::string& scope) {
  const AuthSession& session = account.session;
  const collaborationOwnedRoot owned = VUSK_TRY(requireCollaborationOwnedCaseRoot(session, scope, root));
  const openedCaseTasks opened = VUSK_TRY(openCaseTasks(owned.root));
  std::vector<std::pair<std::string, std::string>> waiting;
  for (const CaseTask& t : opened.replay->tasks) {
    if (t.accountScope == scope && !t.syncOperations.empty() && t.syncOperations.front().state == "auth_required") {
      waiting.emplace_back(t.id, t.syncOperations.front().operationId);
    }
  }
  VUSK_TRY(revalidateCollaborationOwnedProject(session, scope, owned.access));
  for (const auto& [task_id, operation_id] : waiting) {
    // An error stops the loop, but tasks already changed stay changed; a second call finds just
    // the heads still in "auth_required".
    VUSK_TRY(MutateCollaborationSyncOperation(account, root, task_id, operation_id,
                                              [](CaseTask& t, const std::string&) -> Status {
                                                CaseTaskSyncOperation& op = t.syncOperations.front();
                                                // The state is looked at again on the freshly read
                                                // task, since it may have changed after the ids were
                                                // collected.
                                                if (op.state != "auth_required") return Ok();
                                                // Unlike Restart, this keeps the last error on the
                                                // operation; Begin clears it when the change is next
                                                // sent.
                                                op.state = "pending";
                                                op.nextAttemptAt.clear();
                                                t.syncState = "pending_upload";
                                                return Ok();
                                              }));
  }
  return revalidateCollaborationOwnedProject(session, scope, owned.access);
}

}  // namespace vusk::desktop
