// The operations of the case tasks that the web interface calls (as bound methods of App): read
// a case's tasks, create or edit one, move one along the workflow, the open tasks of all the
// lawyer's cases, the task-sync outbox of remote tasks, and the import of remote tasks. Every
// one runs the owned-project check first and again before each write, event and result; every
// change is one conditional write against the revision the caller read.
#pragma once

#include <string>

#include "desktop/account/account.h"
#include "desktop/cases/case_tasks.h"
#include "desktop/cases/collaboration_sync.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

Result<json::Value> GetCaseTasks(Account& account, const std::string& root);
Result<json::Value> SaveCaseTask(Account& account, const json::Value& request);
Result<json::Value> UpdateCaseTaskStatus(Account& account, const json::Value& request);
Result<json::Value> ListLocalPendingCaseTasks(Account& account);

Result<json::Value> ListCollaborationSyncOperations(Account& account);
Result<json::Value> BeginCollaborationSyncOperation(Account& account, const json::Value& request);
Result<json::Value> ResolveCollaborationSyncOperation(Account& account, const json::Value& request);
// After a sign-in: the account's operations waiting for one go back to "pending".
Status resumeCaseTaskAuthOperations(Account& account, const std::string& root, const std::string& scope);

Result<json::Value> ImportRemoteCaseTask(Account& account, const json::Value& request);

// The confirmation of a shared task never applies: the caller freezes its control operation.
inline constexpr std::string_view kTaskSaveConfirmationRefusedCode = "collaboration_task_save_confirmation";

// The server's task as the web interface passes it.
struct RemoteCaseTaskInput {
  std::string id, title, description, status, priority, plannedAt, outcomePath, assigneeName, reviewerName;
  int64_t creatorId = 0, assigneeId = 0, reviewerId = 0;
  uint64_t revision = 0;
  std::string remoteUpdatedAt;
};
Result<RemoteCaseTaskInput> remoteCaseTaskInputFromJSON(const json::Value& value);
// Nothing; an error with kTaskSaveConfirmationRefusedCode (never applicable); or another error.
Status confirmTaskSaveControlOperation(Account& account, const CollaborationControlOperation& op,
                                       const RemoteCaseTaskInput& server);

// GetCaseTasks, SaveCaseTask, UpdateCaseTaskStatus, ListLocalPendingCaseTasks, the task sync
// outbox (List/Begin/ResolveCollaborationSyncOperation) and ImportRemoteCaseTask.
void RegisterCaseTaskMethods(BoundMethods& methods, Account& account);

}  // namespace vusk::desktop
