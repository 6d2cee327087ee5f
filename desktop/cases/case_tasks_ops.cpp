// Reading, saving and moving case tasks, and the open tasks across the lawyer's cases.
#include "desktop/cases/case_tasks_ops.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "desktop/account/project_access.h"
#include "desktop/account/projects_registry.h"
#include "desktop/cases/case_root.h"
#include "desktop/cases/case_tasks_write.h"
#include "desktop/core/page_request.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"

namespace vusk::desktop {
namespace {

// Reads and changes the tasks of one case, and gathers the open tasks of the signed-in account's
// cases. A change passes the ownership check, opens the store with its replay, builds the new task
// and an event holding its before and after, and ends in commitCaseTaskChange. The revision sent
// by the page is compared with the opened snapshot, and that snapshot's own revision then
// conditions the write, so a change made in between is refused and not overwritten. Ownership is
// tested again around the write because the session can change while the files are read.
Result<std::string> UTCPlannedAt(std::string_view planned, std::string_view message) {
  if (planned.empty()) return std::string();
  auto at = ParseRFC3339(planned);
  if (!at.ok()) return Error::New(std::string(message));
  return FormatRFC3339Nano(*at);
}

// A missing, non-integer or negative value reads as 0, so such a request passes the revision check
// against a store at revision 0 and no other. 7 gives 7 and -3 gives 0. The unsigned test comes
// first so that a value above INT64_MAX is not read through int64_t.
uint64_t ExpectedRevision(const json::Value& request) {
  auto it = request.find("expectedRevision");
  if (it == request.end() || !it->is_number_integer()) return 0;
  return it->is_number_unsigned() || it->get<int64_t>() >= 0 ? it->get<uint64_t>() : 0;
}

}  // namespace

// The collaboration fields only the status change, the outbox and the import may set.
void clearCaseTaskCollaboration(CaseTask& t) {
  // The code that asks whether a task is shared compares this with "remote".
  t.source = "local";
  // Left set on a local task, the case and task ids, the scope, the operations or the conflict
  // would each make caseTasksCopyBlockedReason report collaboration state.
  t.remoteCaseId.clear();
  t.remoteTaskId.clear();
  t.remoteRevision = 0;
  t.remoteCreatorId = t.remoteAssigneeId = t.remoteReviewerId = 0;
  t.remoteUpdatedAt.clear();
  t.syncState.clear();
  t.accountScope.clear();
  t.syncOperations.clear();
  t.syncConflict.reset();
}

namespace {

// An edited task is decoded from the page's request, so these fields are overwritten from the
// stored task whatever the request held. A new collaboration field of CaseTask belongs here and in
// clearCaseTaskCollaboration, or an edit would take it from the request.
void KeepCollaboration(CaseTask& t, const CaseTask& stored) {
  t.source = stored.source;
  t.remoteCaseId = stored.remoteCaseId;
  t.remoteTaskId = stored.remoteTaskId;
  t.remoteRevision = stored.remoteRevision;
  t.remoteCreatorId = stored.remoteCreatorId;
  t.remoteAssigneeId = stored.remoteAssigneeId;
  t.remoteReviewerId = stored.remoteReviewerId;
  t.remoteUpdatedAt = stored.remoteUpdatedAt;
  t.syncState = stored.syncState;
  t.accountScope = stored.accountScope;
  t.syncOperations = stored.syncOperations;
  t.syncConflict = stored.syncConflict;
}

}  // namespace

// Keeps both halves: `access` is what later ownership checks are run against, `root` is the
// validated folder the store is opened in.
Result<ownedCaseTaskRoot> requireOwnedCaseTaskRoot(const AuthSession& session, std::string_view root) {
  ownedProjectAccess access = VUSK_TRY(requireOwnedProject(session, root));
  auto validated = validateCaseMaterialRoot(access.Root);
  // The validated folder must still be the one the ownership check returned. Both failures give
  // the same general error, without saying which test refused.
  if (!validated.ok() || !sameCaseProfileRoot(*validated, access.Root)) return errLocalCaseUnavailable();
  return ownedCaseTaskRoot{.access = std::move(access), .root = *validated};
}

// The shared end of a save and a status change. The order is ownership, conditional write,
// ownership, unlock, events, read-back, ownership.
Result<json::Value> commitCaseTaskChange(Account& account, const caseTaskWrite& w) {
  VUSK_TRY(w.revalidate());
  auto applied = applyCaseTaskChange(w.opened.store, w.opened.snapshot.Revision, w.task, w.event);
  if (!applied.ok()) {
    // Just the revision conflict is reworded, and just when the caller gave a message; other
    // errors pass through as they came.
    if (!w.conflictMessage.empty() && applied.error().Has(domainstore::kRevisionConflictCode)) {
      return Error::New(w.conflictMessage);
    }
    return std::move(applied).error();
  }
  // The change is stored by this point, so an error from here on does not mean the task is
  // unchanged. The check keeps the events and the answer from a session that no longer matches.
  VUSK_TRY(w.revalidate());
  // The binding's lock has to cover the write but not the events and the read-back after it. A
  // purely local change may leave the lock unowned, and unlocking it then would throw.
  if (w.releaseAfterWrite && w.releaseAfterWrite->owns_lock()) w.releaseAfterWrite->unlock();
  for (const std::string& name : w.events) {
    account.emitAuthenticatedRuntimeEvent(w.access.AccountKey, w.access.AuthGeneration, name,
                                          name == "case-tasks:changed" ? json::Value{{"workspaceRoot", w.root}}
                                                                       : json::Value::array());
  }
  if (!w.readBack) return json::Value();
  // The opened snapshot predates the write, so the store is read again to get the new revision,
  // task and event. A change another window made just after this one shows up as well.
  json::Value snapshot =
      caseTaskSnapshotJSON(w.opened.store.Path(), *VUSK_TRY(readCaseTaskReplay(w.opened.store)), caseTaskNow());
  VUSK_TRY(w.revalidate());
  return snapshot;
}

// Ownership is tested again after the files are read and before their content is handed out.
Result<ownedCaseTasks> readOwnedCaseTasks(Account& account, const std::string& root) {
  const ownedCaseTaskRoot owned = VUSK_TRY(requireOwnedCaseTaskRoot(account.session, root));
  openedCaseTasks opened = VUSK_TRY(openCaseTasks(owned.root));
  VUSK_TRY(revalidateOwnedProject(account.session, owned.access));
  return ownedCaseTasks{.path = opened.store.Path(), .replay = std::move(opened.replay)};
}

// A case whose event log disagrees with its tasks gives an error here, since opening it already
// requires a good replay.
Result<json::Value> GetCaseTasks(Account& account, const std::string& root) {
  ownedCaseTasks read = VUSK_TRY(readOwnedCaseTasks(account, root));
  return caseTaskSnapshotJSON(read.path, *read.replay, caseTaskNow());
}

// An empty task id means create, any other id means edit. Both ways meet again for the shared
// checks, the event and the commit.
Result<json::Value> SaveCaseTask(Account& account, const CaseTaskCollaboration& collaboration,
                                 const json::Value& request) {
  const std::string root = VUSK_TRY(pageRequestString(request, "workspaceRoot"));
  const ownedCaseTaskRoot owned = VUSK_TRY(requireOwnedCaseTaskRoot(account.session, root));
  openedCaseTasks opened = VUSK_TRY(openCaseTasks(owned.root));
  const uint64_t expected = ExpectedRevision(request);
  // Compared before the task is decoded, so a stale page is told to refresh and does not get a
  // complaint about its fields.
  if (opened.snapshot.Revision != expected) return caseTaskConflict(expected, opened.snapshot.Revision);
  CaseTask task = normalizeCaseTaskInput(
      VUSK_TRY(caseTaskFromJSON(VUSK_TRY(pageRequestObject(request, "task")), false)));
  // Not earlier than the last event, even if the clock was set back. The event takes its own
  // reading later, so its time can differ slightly from updatedAt.
  const std::string now = VUSK_TRY(caseTaskMutationTimestamp(opened.snapshot, caseTaskNow()));
  std::optional<CaseTask> stored;
  if (!task.id.empty()) {
    stored = caseTaskFromSnapshot(opened.snapshot, task.id);
    if (!stored) return Error::New("要更新的案件事项不存在，请刷新后重试");
    // Status and its times come from the store, so an edit cannot move a task. That is left to
    // UpdateCaseTaskStatus, which checks the transition.
    task.status = stored->status;
    task.createdAt = stored->createdAt;
    task.completedAt = stored->completedAt;
    // A shared task's edit goes to the service as its next revision (the share below); one that
    // still waits to be sent or settled is edited once that is done.
    if (stored->source == "remote" && (!stored->syncOperations.empty() || stored->syncConflict)) {
      return Error::New("远程事项仍有待同步或冲突；请先完成同步确认再编辑");
    }
    KeepCollaboration(task, *stored);
  } else {
    // Tested on creation alone, so a full case can still be edited. The replay refuses a store
    // above this count, so one task too many would keep the case from opening.
    if (caseTaskCount(opened.snapshot) >= kMaxCaseTasks) {
      return Error::New("案件事项已达到 " + std::to_string(kMaxCaseTasks) + " 项上限");
    }
    task.id = VUSK_TRY(newCaseTaskID());
    task.status = "pending";
    task.createdAt = now;
    task.completedAt.clear();
    clearCaseTaskCollaboration(task);
  }
  if (task.priority.empty()) task.priority = "normal";
  // The task lists compare planned times as text, so the time is rewritten by one formatter. Empty
  // stays empty and means unplanned.
  task.plannedAt = VUSK_TRY(UTCPlannedAt(task.plannedAt, "计划办理时间无效"));
  // A link must name a deadline found in this case's own legal store; no link is accepted.
  VUSK_TRY(validateCaseTaskDeadlineLink(owned.root, task.legalDeadlineId));
  VUSK_TRY(validateCaseTaskOutcomePath(task.outcomePath));
  task.updatedAt = now;
  // The text goes through the same check the store's table uses, so a bad task is refused with
  // this message before any event is built.
  const std::string encoded = VUSK_TRY(json::Write(caseTaskToJSON(task)));
  if (Status s = validateCaseTask(task.id, encoded); !s.ok()) return Error::Wrap("案件事项内容无效", std::move(s).error());
  // The event's before is the stored task, not what the page believed it to be: the replay
  // compares it with the state the log had reached.
  const CaseTaskEvent event = VUSK_TRY(newCaseTaskEvent(opened.snapshot, stored ? "update" : "create", task.id,
                                                        stored ? &*stored : nullptr, task));
  json::Value saved = VUSK_TRY(commitCaseTaskChange(
      account, {.opened = opened,
                .task = task,
                .event = event,
                .access = owned.access,
                .root = owned.root,
                .conflictMessage = "案件事项已在其他窗口更新，请刷新后重试",
                .revalidate = [&] { return revalidateOwnedProject(account.session, owned.access); }}));
  // The assignee and reviewer are the service's users: they go with the share, and the task
  // takes them from the service's answer. Not named: the task keeps its own; null or 0: none.
  const auto person = [&](const char* key) -> std::optional<int64_t> {
    auto it = request.find(key);
    if (it == request.end()) return std::nullopt;
    if (!it->is_number_integer()) return 0;
    // An id above INT64_MAX would turn negative in the cast, so it reads as 0. 12 stays 12, while
    // -4 and the text "12" both give 0.
    if (it->is_number_unsigned()) return it->get<uint64_t>() <= INT64_MAX ? static_cast<int64_t>(it->get<uint64_t>()) : 0;
    return std::max<int64_t>(it->get<int64_t>(), 0);
  };
  const CaseTaskCollaboration::sharedTaskPeople people{.assigneeId = person("assigneeId"),
                                                       .reviewerId = person("reviewerId")};
  // Runs after the commit, so what is shared is already stored, and a failure becomes a warning
  // beside the saved result. `saved` was read before this call, so its tasks do not show what the
  // share itself changes.
  if (std::string warning = collaboration.shareSavedTask(account, owned.root, task, people); !warning.empty()) {
    saved["collaborationWarning"] = std::move(warning);
  }
  return saved;
}

// A move takes one of three courses: a remote task gets a queued operation, a task whose first
// share still waits gets one behind that share, and any other task changes on this machine alone.
// In the first two the operation is stored inside the task, so the move and its queue entry land
// in one write.
Result<json::Value> UpdateCaseTaskStatus(Account& account, const CaseTaskCollaboration& collaboration,
                                         const json::Value& request) {
  const AuthSession& session = account.session;
  const std::string root = VUSK_TRY(pageRequestString(request, "workspaceRoot"));
  const ownedCaseTaskRoot owned = VUSK_TRY(requireOwnedCaseTaskRoot(session, root));
  openedCaseTasks opened = VUSK_TRY(openCaseTasks(owned.root));
  const uint64_t expected = ExpectedRevision(request);
  if (opened.snapshot.Revision != expected) return caseTaskConflict(expected, opened.snapshot.Revision);
  const std::string task_id(TrimSpace(VUSK_TRY(pageRequestString(request, "taskId"))));
  const std::string status(TrimSpace(VUSK_TRY(pageRequestString(request, "status"))));
  std::optional<CaseTask> stored = caseTaskFromSnapshot(opened.snapshot, task_id);
  if (!stored) return Error::New("要推进的案件事项不存在，请刷新后重试");
  if (!caseTaskTransitionAllowed(stored->status, status)) {
    return Error::New(caseTaskTransitionRefusal(stored->status, status));
  }
  // Taken before `task` is altered, because the event needs the old state intact.
  const CaseTask before = VUSK_TRY(cloneCaseTask(*stored));
  CaseTask task = *stored;
  const std::string now = VUSK_TRY(caseTaskMutationTimestamp(opened.snapshot, caseTaskNow()));
  // Filled by the collaboration calls below and held through the write, so the binding they
  // checked cannot change before the move is stored. An early return releases it through the
  // destructor.
  std::unique_lock<std::mutex> bindings_lock;
  const auto queue = [&](const std::string& scope, const CaseTaskCollaboration::remoteStatusChange& frozen) -> Status {
    // Tested before anything is added, so a refused move leaves the queue as it was.
    if (task.syncOperations.size() >= kMaxCaseTaskSyncOperations) {
      return Error::New("该事项待同步操作已达到 " + std::to_string(kMaxCaseTaskSyncOperations) +
                        " 条上限，请联网完成同步后再继续");
    }
    const std::string op_id = VUSK_TRY(newCaseTaskSyncOperationID());
    // The size is read before the new entry goes in, so expectedRevision counts the operations
    // already waiting, each taken to raise the revision by one. With remoteRevision 5 and two
    // waiting, the new one expects 7.
    task.syncOperations.push_back(CaseTaskSyncOperation{
        .operationId = op_id,
        .idempotencyKey = op_id,
        .accountScope = scope,
        .kind = "task_status",
        .remoteCaseId = task.remoteCaseId,
        .remoteTaskId = task.remoteTaskId,
        .expectedRevision = task.remoteRevision + task.syncOperations.size(),
        .protocolVersion = frozen.protocolVersion,
        .expectedAccessRevision = frozen.expectedAccessRevision,
        .targetStatus = status,
        .fromStatus = stored->status,
        .state = "pending",
        .attempts = 0,
        .createdAt = now});
    task.syncState = "pending_upload";
    return Ok();
  };
  if (task.source == "remote") {
    const std::string scope = VUSK_TRY(session.authenticatedAccountScope());
    // A remote task without a scope is refused like one of another account, as nothing ties it to
    // this sign-in.
    if (task.accountScope.empty() || task.accountScope != scope) {
      return Error::New("该远程事项不属于当前登录账号，未修改本机状态");
    }
    if (task.syncConflict) return Error::New("该事项存在同步冲突，须显式确认后才能继续推进");
    // Must come before the queueing: it supplies the values the operation is frozen with and takes
    // the lock.
    const CaseTaskCollaboration::remoteStatusChange frozen =
        VUSK_TRY(collaboration.authorizeRemoteStatusChange(account, scope, task, status, owned.root, bindings_lock));
    VUSK_TRY(queue(scope, frozen));
  } else if (auto behind = VUSK_TRY(
                 collaboration.statusChangeBehindFirstShare(account, task, status, owned.root, bindings_lock))) {
    // Queued from revision 0: the share's answer gives the moves the revisions they leave at.
    if (!task.accountScope.empty() && task.accountScope != behind->accountScope) {
      return Error::New("该事项的待同步变更不属于当前登录账号，未修改本机状态");
    }
    // Set before queue() runs, which copies the remote ids into the operation. The source stays
    // "local" although scope, ids and operations are now present, so the source alone does not
    // show whether a task has anything waiting.
    task.accountScope = behind->accountScope;
    task.remoteCaseId = behind->remoteCaseId;
    task.remoteTaskId = task.id;
    VUSK_TRY(queue(behind->accountScope, behind->frozen));
  }
  task.status = status;
  task.updatedAt = now;
  // Moving a task out of "completed" clears the time again.
  task.completedAt = status == "completed" ? now : "";
  const CaseTaskEvent event = VUSK_TRY(newCaseTaskEvent(opened.snapshot, "status", task.id, &before, task));
  return commitCaseTaskChange(account, {.opened = opened,
                                        .task = task,
                                        .event = event,
                                        .access = owned.access,
                                        .root = owned.root,
                                        .conflictMessage = "案件事项已在其他窗口更新，请刷新后重试",
                                        .revalidate = [&] { return revalidateOwnedProject(session, owned.access); },
                                        .releaseAfterWrite = &bindings_lock});
}

// One pass over the registry for a single sign-in. A case that cannot be read adds to the
// unavailable count, while a change of account during the pass discards the whole result.
Result<json::Value> ListLocalPendingCaseTasks(Account& account) {
  const AuthSession& session = account.session;
  const std::string generated = FormatRFC3339Nano(caseTaskNow());
  // This key and generation are the yardstick for each case and for the final check; the scope
  // decides which remote tasks belong to the list.
  const AccountStorageSnapshot start = VUSK_TRY(session.authenticatedAccountStorageSnapshot());
  const std::string scope = VUSK_TRY(session.authenticatedAccountScope());
  auto registry = loadProjectsFileStrict();
  if (!registry.ok()) return errLocalCaseUnavailable();
  struct summary {
    std::string root, label;
    CaseTask task;
  };
  std::vector<summary> found;
  int64_t unavailable = 0;
  for (const desktopProject& p : registry->projects) {
    if (p.hidden || p.ownerAccountKey != start.key) continue;
    // One unreadable case is counted, not allowed to blank the whole list.
    auto access = requireOwnedProject(session, p.root);
    // Matching the key is not enough: a changed generation also makes the case count as
    // unavailable.
    if (!access.ok() || access->AccountKey != start.key || access->AuthGeneration != start.generation) {
      ++unavailable;
      continue;
    }
    auto root = validateCaseMaterialRoot(access->Root);
    if (!root.ok()) {
      ++unavailable;
      continue;
    }
    struct stat st {};
    // Looked for first because openCaseTasks ensures the data folders exist, and listing should
    // leave a case without tasks untouched. Any failure but a missing file goes on to the open,
    // which then counts the case.
    if (::lstat((*root + "/案件材料/领域数据/case-tasks.json").c_str(), &st) != 0 && errno == ENOENT) continue;
    auto opened = openCaseTasks(*root);
    if (!opened.ok() || !revalidateOwnedProject(session, *access).ok()) {
      ++unavailable;
      continue;
    }
    std::string label(TrimSpace(p.title));
    if (label.empty()) label = fileutil::Base(*root);
    for (const CaseTask& t : opened->replay->tasks) {
      if (t.status == "completed") continue;
      // Remote tasks of another account stay out even though they lie in the same folder; local
      // tasks have no such test.
      if (t.source == "remote" && (t.accountScope.empty() || t.accountScope != scope)) continue;
      found.push_back({*root, label, t});
    }
  }
  const auto rank = [](const std::string& p) { return p == "urgent" ? 0 : p == "high" ? 1 : 2; };
  std::stable_sort(found.begin(), found.end(), [&](const summary& a, const summary& b) {
    if (rank(a.task.priority) != rank(b.task.priority)) return rank(a.task.priority) < rank(b.task.priority);
    // Planned tasks come before unplanned ones, the earlier first. Label and id settle ties, so
    // the order does not depend on the registry's.
    if (a.task.plannedAt != b.task.plannedAt) {
      if (a.task.plannedAt.empty() != b.task.plannedAt.empty()) return !a.task.plannedAt.empty();
      return a.task.plannedAt < b.task.plannedAt;
    }
    if (a.label != b.label) return a.label < b.label;
    return a.task.id < b.task.id;
  });
  // The list was gathered for one sign-in, so it is dropped whole if that has changed since the
  // start.
  auto end = session.authenticatedAccountStorageSnapshot();
  if (!end.ok() || end->key != start.key || end->generation != start.generation) return errLocalCaseUnavailable();
  json::Value tasks = json::Value::array();
  for (const summary& s : found) {
    tasks.push_back({{"workspaceRoot", s.root}, {"projectLabel", s.label}, {"task", caseTaskToJSON(s.task)}});
  }
  return json::Value{{"tasks", std::move(tasks)}, {"unavailableCaseCount", unavailable}, {"generatedAt", generated}};
}

}  // namespace vusk::desktop
