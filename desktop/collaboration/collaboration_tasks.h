// The case tasks shared with a remote collaboration case: the task-sync outbox of remote tasks'
// status changes, which the web interface works off (list, begin, resolve), the import of the
// server's tasks as local mirrors, the confirmation that turns a shared local task into its
// mirror, and the check of a remote task's change against its case's binding. Every write goes
// through the case-task store's one write path (desktop/cases/case_tasks_write.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "desktop/account/account.h"
#include "desktop/cases/case_tasks_ops.h"
#include "desktop/collaboration/collaboration_sync.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

Result<json::Value> ListCollaborationSyncOperations(Account& account);
Result<json::Value> BeginCollaborationSyncOperation(Account& account, const json::Value& request);
Result<json::Value> ResolveCollaborationSyncOperation(Account& account, const json::Value& request);
// A status change set aside (its access changed): sent again under the binding's present access,
// or given up.
Result<json::Value> ResendCollaborationSyncOperation(Account& account, const json::Value& request);
Result<json::Value> DiscardCollaborationSyncOperation(Account& account, const json::Value& request);
// A first share of a task given up: the moves she made of the task while it waited are given up
// with it, and the task is hers alone again, at the status she left it. Nothing when none wait.
Status releaseMovesBehindGivenUpShare(Account& account, const std::string& root, const std::string& scope,
                                      const std::string& remote_case_id, const std::string& task_id);
// After a sign-in: the account's operations waiting for one go back to "pending".
Status resumeCaseTaskAuthOperations(Account& account, const std::string& root, const std::string& scope);

Result<json::Value> ImportRemoteCaseTask(Account& account, const json::Value& request);
// The remote case's tasks as the service listed them, in one write: {workspaceRoot, remoteCaseId,
// tasks, complete}. With `complete` (every page read) a shared task the list lacks was deleted at
// the service and stays as the case's own task. Answers {changed, conflicts, overLimit (tasks past
// the case's limit), refused: [{taskId, reason}], detached: [{taskId, title}]}.
Result<json::Value> ImportRemoteCaseTasks(Account& account, const json::Value& request);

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

// The check of a remote task's change, for the case tasks.
const CaseTaskCollaboration& caseTaskCollaboration();

// ListCollaborationSyncOperations, BeginCollaborationSyncOperation,
// ResolveCollaborationSyncOperation and ImportRemoteCaseTask (RegisterCollaborationMethods calls it).
void RegisterCollaborationTaskMethods(BoundMethods& methods, Account& account);

}  // namespace vusk::desktop
