// Task sync conflicts: a remote task whose local status intent the server refused keeps both
// sides until the lawyer decides. Listing gathers them over the account's bound cases (a case
// whose tasks cannot be read is reported and skipped); a decision either adopts the server's
// fields or queues the local status intent again over the server's current task. Each decision
// is one write of the case's task store, through its own writer, conditional on the revision
// the listing showed.
#include <algorithm>

#include "desktop/cases/case_tasks_ops.h"
#include "desktop/cases/case_tasks_write.h"
#include "desktop/collaboration/collaboration_methods.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

Error Err(std::string_view text) { return Error::New(std::string(text)); }

// A missing key and a value that is not a string both read as empty, so the format checks on
// request fields reject either case the same way.
std::string Text(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}
// Missing, fractional and negative values all read as 0: 7 gives 7, while -3 and 7.5 give 0. A
// request without expectedRevision is therefore compared as revision 0.
uint64_t Unsigned(const json::Value& v, const char* key) {
  auto it = v.find(key);
  if (it == v.end() || !it->is_number_integer()) return 0;
  // The unsigned test has to come first. A value above INT64_MAX read as int64_t could come out
  // negative and would then be turned into 0.
  return it->is_number_unsigned() || it->get<int64_t>() >= 0 ? it->get<uint64_t>() : 0;
}

// Accepts exactly the prefix followed by 32 lower-case hex digits, so a "task-" id is 37
// characters long. Upper-case digits fail, which matters for identifiers the caller has not
// lower-cased first.
bool Hex32(std::string_view s, std::string_view prefix) {
  if (s.substr(0, prefix.size()) != prefix || s.size() != prefix.size() + 32) return false;
  s.remove_prefix(prefix.size());
  return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Status and revision are written in every case; the other fields are left out when empty or 0.
// SyncValueFromJSON accepts such gaps, so an omitted field and an empty one mean the same thing on
// the way back.
json::Value SyncValueJSON(const CaseTaskSyncValue& v) {
  json::Value out = {{"status", v.status}};
  if (!v.title.empty()) out["title"] = v.title;
  if (!v.priority.empty()) out["priority"] = v.priority;
  if (!v.plannedAt.empty()) out["plannedAt"] = v.plannedAt;
  if (!v.assigneeName.empty()) out["assigneeName"] = v.assigneeName;
  if (!v.reviewerName.empty()) out["reviewerName"] = v.reviewerName;
  if (v.creatorId != 0) out["creatorId"] = v.creatorId;
  if (v.assigneeId != 0) out["assigneeId"] = v.assigneeId;
  if (v.reviewerId != 0) out["reviewerId"] = v.reviewerId;
  out["revision"] = v.revision;
  if (!v.updatedAt.empty()) out["updatedAt"] = v.updatedAt;
  return out;
}

json::Value ConflictJSON(const CaseTaskSyncConflict& c) {
  return {{"operationId", c.operationId},
          {"accountScope", c.accountScope},
          {"detectedAt", c.detectedAt},
          {"local", SyncValueJSON(c.local)},
          {"remote", SyncValueJSON(c.remote)}};
}

// Reads the shape written by SyncValueJSON. An absent or null field keeps its default, but a
// single field of the wrong type rejects the whole value. This checks types only: completeness and
// the allowed ranges are left to the caller.
Result<CaseTaskSyncValue> SyncValueFromJSON(const json::Value& v) {
  const Error invalid = Err("当前服务器事项快照无效，未修改本机冲突");
  if (!v.is_object()) return invalid;
  CaseTaskSyncValue out;
  for (const auto& [key, field] : {std::pair{"status", &out.status}, {"title", &out.title}, {"priority", &out.priority},
                                   {"plannedAt", &out.plannedAt}, {"assigneeName", &out.assigneeName},
                                   {"reviewerName", &out.reviewerName}, {"updatedAt", &out.updatedAt}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    if (!it->is_string()) return invalid;
    *field = it->get<std::string>();
  }
  for (const auto& [key, field] : {std::pair{"creatorId", &out.creatorId}, {"assigneeId", &out.assigneeId},
                                   {"reviewerId", &out.reviewerId}}) {
    auto it = v.find(key);
    if (it == v.end() || it->is_null()) continue;
    // The ids are signed, so an unsigned number above INT64_MAX is refused before the conversion
    // could change its value. Negative ids pass here; the requeue path rejects a creatorId of 0 or
    // less afterwards.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) return invalid;
    *field = it->get<int64_t>();
  }
  if (auto it = v.find("revision"); it != v.end() && !it->is_null()) {
    // Only a number held as unsigned counts as a revision, so -1 and 3.0 are both invalid.
    if (!it->is_number_unsigned()) return invalid;
    out.revision = it->get<uint64_t>();
  }
  return out;
}

// operationId stays empty unless the decision queued a write, and the reply then omits it.
struct conflictDecisionResult {
  std::string state, operationId;
};
// `binding` is the case's active binding when the decision queues a write, else null.
using conflictDecision = std::function<Result<conflictDecisionResult>(
    CaseTask&, CaseTaskSyncConflict&, const std::string& now, const CollaborationCaseBinding* binding)>;

// Shared path of both decisions: check the account, case folder, task and conflict, let `decide`
// edit in-memory copies, then validate and commit the outcome once. An error at any step before
// the commit, including one returned by `decide`, leaves the task store as it was. With
// require_active the case must also have a binding that is neither paused nor unavailable, and
// `decide` receives it.
Result<json::Value> mutateCollaborationConflict(Account& account, const json::Value& request, bool require_active,
                                                const conflictDecision& decide) {
  AuthSession& session = account.session;
  if (!request.is_object()) return Err("冲突目标或操作标识无效");
  auto scope_result = session.authenticatedAccountScope();
  if (!scope_result.ok()) return Err("请重新登录Halvane后再同步案件协作");
  const std::string scope = *scope_result;
  auto owned_result = requireCollaborationOwnedCaseRoot(session, scope, Text(request, "workspaceRoot"));
  if (!owned_result.ok()) return errLocalCaseUnavailable();
  const collaborationOwnedRoot owned = std::move(*owned_result);
  const std::string remote = ToLowerASCII(TrimSpace(Text(request, "remoteCaseId")));
  const std::string task_id = ToLowerASCII(TrimSpace(Text(request, "taskId")));
  // Unlike the case and task ids, the operation id is trimmed but not lower-cased, so it has to
  // arrive in lower case to pass Hex32.
  const std::string operation_id(TrimSpace(Text(request, "operationId")));
  if (!validCollaborationCaseID(remote) || !Hex32(task_id, "task-") || !Hex32(operation_id, "sync-op-")) {
    return Err("冲突目标或操作标识无效");
  }
  if (!VUSK_TRY(collaborationCaseBindingMatchesRoot(session, remote, owned.root, true))) {
    return Err("当前账号未将该协作案件绑定到这个本机案卷");
  }
  std::optional<CollaborationCaseBinding> active;
  if (require_active) {
    // The lock covers only reading and searching the bindings. It is released at the end of this
    // block, before the task store is opened.
    std::lock_guard lock(collaborationStateMu());
    const collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
    for (const CollaborationCaseBinding& b : file.bindings) {
      if (b.accountScope == scope && b.remoteCaseId == remote && !b.unavailable && !b.paused &&
          sameCaseProfileRoot(b.workspaceRoot, owned.root)) {
        // A copy is kept because the file it came from goes out of scope with the block. The loop
        // does not stop at a match, so the last matching binding would win.
        active = b;
      }
    }
    if (!active) return Err("该协作案件已暂停或访问结束，不能重新排队远程写入");
  }
  const openedCaseTasks opened = VUSK_TRY(openCaseTasks(owned.root));
  const uint64_t expected = Unsigned(request, "expectedRevision");
  // The caller must have seen the store as it is now. If the listing showed revision 12 and
  // another change has since made it 13, the decision is refused, even if that change touched a
  // different task.
  if (expected != opened.snapshot.Revision) return caseTaskConflict(expected, opened.snapshot.Revision);
  std::optional<CaseTask> found = caseTaskFromSnapshot(opened.snapshot, task_id);
  // A task qualifies only if it is remote, belongs to this account and case, and carries the same
  // id locally and remotely. The listing applies the same id, account and case conditions.
  if (!found || found->source != "remote" || found->accountScope != scope || found->remoteCaseId != remote ||
      found->remoteTaskId != task_id) {
    return Err("当前账号没有该本机远程事项");
  }
  // The operation id ties the decision to the very conflict that was shown; a task whose conflict
  // was settled, or replaced under another operation, is refused.
  if (!found->syncConflict || found->syncConflict->accountScope != scope ||
      found->syncConflict->operationId != operation_id) {
    return Err("冲突已变化或已处理，请刷新后重试");
  }
  // Taken before `decide` runs, because the event below is built from the task's state before and
  // after the decision.
  const CaseTask before = VUSK_TRY(cloneCaseTask(*found));
  const std::string now = VUSK_TRY(caseTaskMutationTimestamp(opened.snapshot, caseTaskNow()));
  CaseTask task = *found;
  // This is a separate copy, not a view into `task`. A decision that changes the conflict must
  // assign it back to the task's syncConflict, or the change is not stored. In return, references
  // into it stay valid after the task's own conflict is reset.
  CaseTaskSyncConflict conflict = *found->syncConflict;
  const conflictDecisionResult decided = VUSK_TRY(decide(task, conflict, now, active ? &*active : nullptr));
  // The edited task is checked in its serialized form, so a decision that yields an invalid task
  // fails before an event is built.
  const std::string raw = VUSK_TRY(json::Write(caseTaskToJSON(task)));
  if (auto st = validateCaseTask(task.id, raw); !st.ok()) return Error::New("冲突处理结果无效: " + st.error().Text());
  const CaseTaskEvent event = VUSK_TRY(newCaseTaskEvent(opened.snapshot, "sync", task.id, &before, task));
  // Captures locals by reference, so it must not be called after this function returns.
  const auto revalidate = [&] { return revalidateCollaborationOwnedProject(session, scope, owned.access); };
  VUSK_TRY(commitCaseTaskChange(account, {.opened = opened,
                                          .task = task,
                                          .event = event,
                                          .access = owned.access,
                                          .root = owned.root,
                                          .conflictMessage = "冲突事项已在其他窗口更新，请刷新后重试",
                                          .revalidate = revalidate,
                                          .readBack = false}));
  // The new revision is computed, not read back: a decision on revision 12 answers 13. This relies
  // on the commit advancing the store by exactly one.
  json::Value out = {{"state", decided.state}, {"task", caseTaskToJSON(task)}, {"revision", expected + 1}};
  if (!decided.operationId.empty()) out["operationId"] = decided.operationId;
  // Present only when the decision left a conflict open, as when the server's task has changed
  // again.
  if (task.syncConflict) out["conflict"] = ConflictJSON(*task.syncConflict);
  return out;
}

}  // namespace

Result<json::Value> ListCollaborationSyncConflicts(Account& account) {
  AuthSession& session = account.session;
  // Kept for comparison at the end, since reading the cases takes several steps during which the
  // signed-in account may change.
  auto start = session.authenticatedAccountStorageSnapshot();
  if (!start.ok()) return errLocalCaseUnavailable();
  auto scope_result = session.authenticatedAccountScope();
  if (!scope_result.ok()) return errLocalCaseUnavailable();
  const std::string scope = *scope_result;
  const json::Value bindings = VUSK_TRY(ListCollaborationCaseBindings(account)).value("bindings", json::Value::array());
  // Taken before the task stores are read, so the reported time is not later than the data.
  const std::string generated = FormatRFC3339Nano(collaborationTime());
  struct item {
    std::string detectedAt, label, taskId;
    json::Value value;
  };
  std::vector<item> items;
  json::Value unavailable = json::Value::array();
  for (const json::Value& b : bindings) {
    const std::string root = Text(b, "workspaceRoot"), label = Text(b, "projectLabel");
    // A case that left the account's visible projects is reported; the others go on.
    if (b.value("unavailable", false)) {
      unavailable.push_back({{"projectLabel", label}, {"message", "本机案件当前不可用"}});
      continue;
    }
    auto tasks = readOwnedCaseTasks(account, root);
    if (!tasks.ok()) {
      unavailable.push_back({{"projectLabel", label}, {"message", "本机事项记录不可读取，请在本机案件中检查后重试"}});
      continue;
    }
    const std::string remote = Text(b, "remoteCaseId");
    for (const CaseTask& task : tasks->replay->tasks) {
      const CaseTask* t = &task;
      // Skips tasks without a conflict and those of another account or case. The id comparison
      // keeps out tasks that the decision path would refuse anyway.
      if (t->accountScope != scope || !t->syncConflict || t->syncConflict->accountScope != scope ||
          t->remoteCaseId != remote || t->id != t->remoteTaskId) {
        continue;
      }
      const CaseTaskSyncConflict& c = *t->syncConflict;
      // domainRevision and operationId are what a decision request sends back as expectedRevision
      // and operationId, so each entry carries the state it was read at.
      items.push_back({c.detectedAt, label, t->id,
                       json::Value{{"workspaceRoot", root},
                                   {"projectLabel", label},
                                   {"remoteAlias", Text(b, "remoteAlias")},
                                   {"remoteCaseId", remote},
                                   {"taskId", t->id},
                                   {"taskTitle", t->title},
                                   {"domainRevision", tasks->replay->revision},
                                   {"operationId", c.operationId},
                                   {"detectedAt", c.detectedAt},
                                   {"local", SyncValueJSON(c.local)},
                                   {"remote", SyncValueJSON(c.remote)}}});
    }
  }
  // Latest detection first, then label and task id, which gives ties a fixed order. Timestamps are
  // compared as text.
  std::stable_sort(items.begin(), items.end(), [](const item& a, const item& b) {
    if (a.detectedAt != b.detectedAt) return a.detectedAt > b.detectedAt;
    if (a.label != b.label) return a.label < b.label;
    return a.taskId < b.taskId;
  });
  auto again = session.authenticatedAccountStorageSnapshot();
  // A different key or generation means the storage changed hands or state midway, so the whole
  // list is dropped instead of being returned under the wrong session.
  if (!again.ok() || again->key != start->key || again->generation != start->generation) {
    return errLocalCaseUnavailable();
  }
  json::Value conflicts = json::Value::array();
  for (auto& i : items) conflicts.push_back(std::move(i.value));
  const size_t count = unavailable.size();
  return json::Value{{"conflicts", std::move(conflicts)},
                     {"unavailableCaseCount", count},
                     {"unavailableCases", std::move(unavailable)},
                     {"generatedAt", generated}};
}

// Works on the stored remote snapshot alone and queues nothing for the server. It therefore does
// not require an active binding, and a conflict in a paused case can still be settled this way.
Result<json::Value> AdoptRemoteCollaborationFields(Account& account, const json::Value& request) {
  return mutateCollaborationConflict(
      account, request, false,
      [](CaseTask& t, CaseTaskSyncConflict& c, const std::string& now,
         const CollaborationCaseBinding*) -> Result<conflictDecisionResult> {
        const CaseTaskSyncValue& r = c.remote;
        // These fields are about to overwrite local ones, so a partial snapshot would erase good
        // data. Assignee, reviewer and planned date may be empty, and adopting them then clears
        // the local values.
        if (TrimSpace(r.title).empty() || TrimSpace(r.priority).empty() || r.creatorId <= 0 || r.revision == 0 ||
            TrimSpace(r.updatedAt).empty()) {
          return Err("服务器协作字段快照不完整，不能覆盖本机字段；请重新读取后确认");
        }
        // Must be read before the next line replaces the status. If the task was already completed
        // with a time, that time survives; if only the server's status makes it completed, the
        // time becomes `now`; any other status clears it.
        const bool was_completed = t.status == "completed" && !t.completedAt.empty();
        t.status = r.status;
        t.priority = r.priority;
        t.plannedAt = r.plannedAt;
        t.title = std::string(TrimSpace(r.title));
        t.assigneeName = std::string(TrimSpace(r.assigneeName));
        t.reviewerName = std::string(TrimSpace(r.reviewerName));
        t.remoteCreatorId = r.creatorId;
        t.remoteAssigneeId = r.assigneeId;
        t.remoteReviewerId = r.reviewerId;
        t.remoteRevision = r.revision;
        t.remoteUpdatedAt = std::string(TrimSpace(r.updatedAt));
        // Drops the queued operations along with the conflict, so the abandoned local status is
        // not left waiting for upload.
        t.syncOperations.clear();
        t.syncConflict.reset();
        t.syncState = "synced";
        t.updatedAt = now;
        // A task the lawyer had already completed keeps the day it was completed.
        if (t.status != "completed") t.completedAt.clear();
        else if (!was_completed) t.completedAt = now;
        return conflictDecisionResult{.state = "adopted_remote_fields"};
      });
}

// The caller supplies the server's current task as currentRemote. It is parsed and checked before
// any account or case is touched, and a missing one fails as an invalid snapshot.
Result<json::Value> RequeueLocalCollaborationStatusIntent(Account& account, const json::Value& request) {
  const json::Value current_raw = request.is_object() ? request.value("currentRemote", json::Value()) : json::Value();
  const CaseTaskSyncValue current = VUSK_TRY(SyncValueFromJSON(current_raw));
  VUSK_TRY(validateCaseTaskSyncValue(current));
  // The parser lets missing fields through, so the ones the queued write depends on are required
  // here.
  if (current.creatorId <= 0 || current.revision == 0 || !validCaseTaskStatus(current.status) ||
      TrimSpace(current.updatedAt).empty()) {
    return Err("当前服务器事项快照无效，未修改本机冲突");
  }
  // The active binding is required, so `binding` is not null inside the decision.
  return mutateCollaborationConflict(
      account, request, true,
      [&](CaseTask& t, CaseTaskSyncConflict& c, const std::string& now,
          const CollaborationCaseBinding* binding) -> Result<conflictDecisionResult> {
        // The lawyer decided against an older server state, so nothing is queued. If the conflict
        // showed server revision 4 and the current one is 5, the conflict is saved again with 5
        // under the same operation id. This counts as a successful write: the reply has state
        // "remote_changed", and the next attempt needs the new store revision.
        if (current != c.remote) {
          c.remote = current;
          c.detectedAt = now;
          t.syncConflict = c;
          t.syncState = "conflict";
          t.updatedAt = now;
          return conflictDecisionResult{.state = "remote_changed"};
        }
        const std::string& local = c.local.status;
        // There is no status change left to send. The conflict stays open, because other fields
        // may still differ and only adoption settles those.
        if (current.status == local) {
          return Err("服务器已是同一状态，请采用服务器协作字段；本机其他协作字段不会被自动标记为已同步");
        }
        // The transition is judged from the server's present status, not from the one the local
        // change started at.
        if (!caseTaskTransitionAllowed(current.status, local)) {
          return Error::New("服务器上该事项已是“" + caseTaskStatusWords(current.status) + "”，不能直接改为本机的“" +
                            caseTaskStatusWords(local) + "”；请采用服务器字段后重新推进");
        }
        if (local == "pending_review" && TrimSpace(current.reviewerName).empty()) {
          return Err("服务器事项尚未指定复核人，不能排队进入待复核；请先由案件主办律师指定复核人");
        }
        // The requeued write carries the access it was decided under, as every local write does,
        // so the service (not this machine) judges whether that access still holds.
        const int64_t version = binding->protocolVersion == 0 ? 1 : binding->protocolVersion;
        if (version >= 2 && (binding->accessRevision == 0 || binding->pauseReason != "none")) {
          return Err("本案协作权限尚未重新确认，请稍后再选择保留本机");
        }
        const std::string id = VUSK_TRY(newCaseTaskSyncOperationID());
        // Only the remote bookkeeping moves to the server's current state. The task's own status,
        // title and priority are left alone, since the local side is the one being kept.
        t.remoteRevision = current.revision;
        t.remoteCreatorId = current.creatorId;
        t.remoteAssigneeId = current.assigneeId;
        t.remoteReviewerId = current.reviewerId;
        t.remoteUpdatedAt = std::string(TrimSpace(current.updatedAt));
        // The assignment replaces whatever was queued, leaving one operation. With the server at
        // pending_review, revision 7, and the local status completed, it asks for pending_review
        // to completed with expectedRevision 7. The fresh id doubles as the idempotency key.
        t.syncOperations = {CaseTaskSyncOperation{.operationId = id,
                                                  .idempotencyKey = id,
                                                  .accountScope = c.accountScope,
                                                  .kind = "task_status",
                                                  .remoteCaseId = t.remoteCaseId,
                                                  .remoteTaskId = t.remoteTaskId,
                                                  .expectedRevision = current.revision,
                                                  .protocolVersion = version,
                                                  .expectedAccessRevision = version >= 2 ? binding->accessRevision : 0,
                                                  .targetStatus = local,
                                                  .fromStatus = current.status,
                                                  .state = "pending",
                                                  .createdAt = now}};
        // The conflict is closed as soon as the write is queued, before the server has answered.
        t.syncConflict.reset();
        t.syncState = "pending_upload";
        t.updatedAt = now;
        return conflictDecisionResult{.state = "queued_local_intent", .operationId = id};
      });
}

}  // namespace vusk::desktop
