// The collaboration bound methods of App and the steps other collaboration code shares: the
// binding lifecycle, the registration preparation, and queueing frozen control operations into
// the sync store's outbox. Nothing here opens a network connection: the web interface calls the
// collaboration service and reports here what it may store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/account/account.h"
#include "desktop/collaboration/collaboration_bindings.h"
#include "desktop/collaboration/collaboration_sync.h"
#include "desktop/core/bridge.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

// ---- Queueing (callers hold collaborationStateMu)

Result<CollaborationControlOperation> queueCollaborationControlOperationLocked(Account& account, std::string_view scope,
                                                                               bool registration,
                                                                               const json::Value& request);
Result<std::optional<CollaborationControlOperation>> collaborationRegisterOperationLocked(std::string_view scope,
                                                                                          std::string_view remote_case_id);
Status removeUnattemptedCollaborationControlOperationLocked(std::string_view scope, std::string_view operation_id);

// ---- Bound methods

Result<json::Value> ListCollaborationCaseBindings(Account& account);
Result<json::Value> ResolveCollaborationCaseBindingForWorkspace(Account& account, const json::Value& request);
Result<json::Value> BindCollaborationCase(Account& account, const json::Value& request);
Result<json::Value> PauseCollaborationCaseBinding(Account& account, const json::Value& request);
// This machine forgets the case's binding (the shared case and the folder stay); the case's
// queued control operations are given up with it, and none may be on its way out.
Result<json::Value> UnbindCollaborationCase(Account& account, const json::Value& request);
Result<json::Value> UpdateCollaborationCaseAccess(Account& account, const json::Value& request, bool fresh_invitation);
// The same update for a caller that holds the lifecycle lease; `project_receipts` off for an
// update that a governance receipt causes (its resolve projects afterwards).
Result<json::Value> updateCollaborationCaseAccessWithinLifecycle(Account& account, const collaborationStorageAccess& access,
                                                                 const json::Value& request, bool fresh_invitation,
                                                                 bool project_receipts);
Result<json::Value> EndCollaborationCaseAccess(Account& account, const json::Value& request);
Result<json::Value> PrepareCollaborationCaseRegistration(Account& account, const json::Value& request);
Result<json::Value> QueueCollaborationControlOperation(Account& account, const json::Value& request);

// Notification polling (the web interface fetches pages between Begin and Persist).
Result<json::Value> BeginCollaborationNotificationPoll(Account& account);
Result<json::Value> PersistCollaborationNotificationPage(Account& account, const json::Value& request);
Result<json::Value> DiscardCollaborationNotificationPoll(Account& account, const std::string& lease_id);
// The service's numbering of the lawyer's notices started again (another `feedId`, or an answer
// whose `nextCursor` lies before the lease's cursor): the old inbox goes and the cursor is 0.
Result<json::Value> RestartCollaborationNotificationFeed(Account& account, const json::Value& request);
// The account's view: inbox, outbox and task sync counts; presented marks; the cycle's health.
Result<json::Value> GetCollaborationSyncSnapshot(Account& account);
Result<json::Value> MarkCollaborationNotificationsPresented(Account& account, const json::Value& ids);
Result<json::Value> UpdateCollaborationSyncHealth(Account& account, const json::Value& request);
// The outbox: the account's terminal operations, and every operation of one remote case.
Result<json::Value> ListCollaborationTerminalControlOperations(Account& account);
Result<json::Value> ListCollaborationCaseControlOperations(Account& account, const json::Value& request);
// The outbox worked off by the web interface: list what may be sent now, begin (claim) one, resolve
// its send's outcome; after a sign-in put operations that waited for it back; discard a terminal one.
Result<json::Value> ListCollaborationControlOperations(Account& account);
Result<json::Value> BeginCollaborationControlOperation(Account& account, const std::string& operation_id);
Result<json::Value> ResolveCollaborationControlOperation(Account& account, const json::Value& request);
Result<json::Value> ResumeCollaborationSyncAfterLogin(Account& account);
Result<json::Value> DiscardCollaborationControlOperation(Account& account, const json::Value& request);
// An operation set aside because the case's access changed goes out again under the binding's
// present protocol and access revision.
Result<json::Value> ResendCollaborationControlOperation(Account& account, const json::Value& request);
// Task sync conflicts of the account's bound cases: list them, adopt the server's fields, or
// queue the local status intent again over the server's current task.
Result<json::Value> ListCollaborationSyncConflicts(Account& account);
Result<json::Value> AdoptRemoteCollaborationFields(Account& account, const json::Value& request);
Result<json::Value> RequeueLocalCollaborationStatusIntent(Account& account, const json::Value& request);
// The server's access snapshot that comes with a confirmed governance operation: checked against
// the frozen operation, then applied to the account's binding of the case (resolve, inside its
// lifecycle lease).
Status validateGovernanceControlReceipt(const json::Value& receipt, const CollaborationControlOperation& op);
Status applyGovernanceControlReceipt(Account& account, const json::Value& receipt, const CollaborationControlOperation& op);
// The number of notifications the inbox keeps per account (0 restores the default of 2000).
void setCollaborationInboxCapForTests(size_t cap);

void RegisterCollaborationMethods(BoundMethods& methods, Account& account);

}  // namespace vusk::desktop
