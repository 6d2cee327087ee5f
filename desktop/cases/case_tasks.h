// The case tasks (案件事项) of one case folder: `案件材料/领域数据/case-tasks.json`, a domain store
// (domain "case_tasks", version 1) with the current `tasks` and an append-only `task_events` log
// holding every change with the task before and after it.
//
// Invariants, checked on every open and read: the log replayed from its start reproduces the
// tasks table exactly; sequence numbers run 0, 1, 2 … and times never go backwards; every record
// passes its validator. Every writer keeps them by one conditional apply against the revision it
// read, with two puts: the task, then the event whose `before` is the task as read. A task is
// never deleted. A store that does not replay is damaged and is not used.
//
//   auto opened = VUSK_TRY(openCaseTasks(root));
//   auto event = VUSK_TRY(newCaseTaskEvent(opened.snapshot, "update", id, &stored, next));
//   VUSK_TRY(applyCaseTaskChange(opened, next, event));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/domainstore/domainstore.h"

namespace vusk::desktop {

inline constexpr size_t kMaxCaseTasks = 1000;
inline constexpr size_t kMaxCaseTaskEvents = 10000;
inline constexpr size_t kMaxCaseTaskSyncOperations = 64;

struct CaseTaskSyncOperation {
  std::string operationId, idempotencyKey, accountScope, kind, remoteCaseId, remoteTaskId;
  uint64_t expectedRevision = 0;
  int64_t protocolVersion = 0;
  uint64_t expectedAccessRevision = 0;
  // fromStatus: the task's status the change moves from (empty in operations stored before it
  // was kept); the revision it moves from is expectedRevision.
  std::string targetStatus, fromStatus, state;
  int64_t attempts = 0;
  std::string createdAt, lastAttemptAt, nextAttemptAt, lastErrorCode, lastError;
  bool operator==(const CaseTaskSyncOperation&) const = default;
};

// The collaboration fields of one side of a conflict.
struct CaseTaskSyncValue {
  std::string status, title, priority, plannedAt, assigneeName, reviewerName;
  int64_t creatorId = 0, assigneeId = 0, reviewerId = 0;
  uint64_t revision = 0;
  std::string updatedAt;
  bool operator==(const CaseTaskSyncValue&) const = default;
};

struct CaseTaskSyncConflict {
  std::string operationId, accountScope, detectedAt;
  CaseTaskSyncValue local, remote;
  bool operator==(const CaseTaskSyncConflict&) const = default;
};

struct CaseTask {
  std::string id, title, description, status, priority, plannedAt, legalDeadlineId, assigneeName, reviewerName,
      outcomePath, createdAt, updatedAt, completedAt, source, remoteCaseId, remoteTaskId;
  uint64_t remoteRevision = 0;
  int64_t remoteCreatorId = 0, remoteAssigneeId = 0, remoteReviewerId = 0;
  std::string remoteUpdatedAt, syncState, accountScope;
  std::vector<CaseTaskSyncOperation> syncOperations;
  std::optional<CaseTaskSyncConflict> syncConflict;
  // Decoded tasks are equal exactly when they would be stored alike (decoding drops nothing).
  bool operator==(const CaseTask&) const = default;
};

struct CaseTaskEvent {
  std::string id;
  uint64_t seq = 0;
  std::string time, action, taskId;
  std::optional<CaseTask> before, after;
};

struct CaseTaskSnapshot {
  int64_t version = 1;
  uint64_t revision = 0;
  std::string workspaceRoot, path;
  std::vector<CaseTask> tasks;
  std::vector<CaseTaskEvent> events;
  std::string generatedAt;
};

// ---- Encoding (fields in their stored order, empty optional fields left out)
json::Value caseTaskToJSON(const CaseTask& task);
json::Value caseTaskEventToJSON(const CaseTaskEvent& event);
json::Value caseTaskSyncOperationToJSON(const CaseTaskSyncOperation& op);
// `strict`: an undeclared field is refused too; types are always checked.
Result<CaseTask> caseTaskFromJSON(const json::Value& value, bool strict);
Result<CaseTaskEvent> caseTaskEventFromJSON(const json::Value& value, bool strict);
// The same decoding straight from a record's JSON text, without building a parsed value.
Result<CaseTask> caseTaskFromText(std::string_view text, bool strict);
Result<CaseTaskEvent> caseTaskEventFromText(std::string_view text, bool strict);
Result<CaseTask> cloneCaseTask(const CaseTask& task);

// ---- Value sets and the status workflow
bool validCaseTaskStatus(std::string_view status);
bool caseTaskTransitionAllowed(std::string_view from, std::string_view to);
// A status and a refused change in the lawyer's words (the page's names of the statuses).
std::string caseTaskStatusWords(std::string_view status);
std::string caseTaskTransitionRefusal(std::string_view from, std::string_view to);
bool validCaseTaskID(std::string_view id);
bool validRemoteCaseID(std::string_view id);
bool validLegalDeadlineID(std::string_view id);

// ---- Checks
// The checks of a decoded task under its record key (the table validator after decoding).
Status checkDecodedCaseTask(const std::string& key, const CaseTask& task);
Status validateCaseTask(const std::string& key, std::string_view raw);
Status validateCaseTaskEvent(const std::string& key, std::string_view raw);
Status validateCaseTaskState(const domainstore::StoreSnapshot& snapshot);
// The replay check, keeping what it decoded: each record is parsed once per read.
struct caseTaskReplay {
  uint64_t revision = 0;
  std::vector<CaseTask> tasks;            // in key order
  std::vector<std::string> taskRecords;   // the same tasks, their JSON as stored
  std::vector<std::string> eventRecords;  // the events' JSON as stored, in sequence order
};
Result<caseTaskReplay> replayCaseTaskState(const domainstore::StoreSnapshot& snapshot);
Status validateCaseTaskSyncValue(const CaseTaskSyncValue& value);
Status validateCaseTaskOutcomePath(std::string_view path);
// Empty is accepted; otherwise the deadline must exist in the case's legal schedule store.
Status validateCaseTaskDeadlineLink(const std::string& root, std::string_view deadline_id);
// Trims the texts, drops one leading "@" of the two names, cleans the outcome path.
CaseTask normalizeCaseTaskInput(CaseTask task);

// ---- The store
struct openedCaseTasks {
  domainstore::Store store;
  domainstore::StoreSnapshot snapshot;
  std::shared_ptr<const caseTaskReplay> replay;  // of `snapshot`, checked; shared with later reads
};
// `root` is a case folder the caller validated. A missing file is revision 0 and no records.
Result<openedCaseTasks> openCaseTasks(const std::string& root);
// A fresh snapshot of an open store, checked again.
Result<std::shared_ptr<const caseTaskReplay>> readCaseTaskReplay(const domainstore::Store& store);
// The web interface's view of a checked store; `path` is the store file. Tasks in display order.
Result<CaseTaskSnapshot> readCaseTaskSnapshot(const std::string& path, const caseTaskReplay& replay, SystemTime now);
// The same view as the page receives it: the records' JSON as stored, passed through.
json::Value caseTaskSnapshotJSON(const std::string& path, const caseTaskReplay& replay, SystemTime now);
// The task under `id` (plain decoding), if any.
std::optional<CaseTask> caseTaskFromSnapshot(const domainstore::StoreSnapshot& snapshot, std::string_view id);
size_t caseTaskCount(const domainstore::StoreSnapshot& snapshot);

Result<std::string> newCaseTaskID();
Result<std::string> newCaseTaskSyncOperationID();
Error caseTaskConflict(uint64_t expected, uint64_t current);
// The change time: now in UTC, or the last event's time when the clock went back behind it.
Result<std::string> caseTaskMutationTimestamp(const domainstore::StoreSnapshot& snapshot, SystemTime now);
Result<CaseTaskEvent> newCaseTaskEvent(const domainstore::StoreSnapshot& snapshot, std::string_view action,
                                       std::string_view task_id, const CaseTask* before, const CaseTask& after);
// The one conditional write of a change: the task, then its event, against the snapshot's
// revision. The store's errors come back unchanged (a lost race carries kRevisionConflictCode).
Result<uint64_t> applyCaseTaskChange(const domainstore::Store& store, uint64_t revision, const CaseTask& task,
                                     const CaseTaskEvent& event);

// Changes of several tasks (each at most once) in one conditional write against the snapshot's
// revision, their events numbered on from its log at one time: a remote case's tasks are taken
// in one write, not one write of the whole file per task.
struct caseTaskChange {
  std::string action;
  std::optional<CaseTask> before;
  CaseTask after;
};
Result<uint64_t> applyCaseTaskChanges(const domainstore::Store& store, const domainstore::StoreSnapshot& snapshot,
                                      const std::vector<caseTaskChange>& changes);

// The case-task clock (UTC); tests replace it. Empty: the system clock.
void setCaseTaskClock(std::function<SystemTime()> clock);
SystemTime caseTaskNow();

// The replayed events of a case's task log, in sequence order (the activity timeline reads them).
// `root` is a validated case folder; a case without a task file has none.
Result<std::vector<CaseTaskEvent>> listCaseTaskEvents(const std::string& root);

// Whether a copied case folder's tasks may be registered as a new case: "" when safe, else
// "case_tasks_unreadable", "case_tasks_invalid" or "collaboration_state_present".
std::string caseTasksCopyBlockedReason(const std::string& folder);

}  // namespace vusk::desktop
