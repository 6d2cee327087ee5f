// The collaboration bound methods of App and the steps other collaboration code shares: the
// binding lifecycle, the registration preparation, and queueing frozen control operations into
// the sync store's outbox. Nothing here opens a network connection: the web interface calls the
// collaboration service and reports here what it may store.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "desktop/account/account.h"
#include "desktop/cases/collaboration_bindings.h"
#include "desktop/cases/collaboration_sync.h"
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
Result<json::Value> UpdateCollaborationCaseAccess(Account& account, const json::Value& request, bool fresh_invitation);
Result<json::Value> EndCollaborationCaseAccess(Account& account, const json::Value& request);
Result<json::Value> PrepareCollaborationCaseRegistration(Account& account, const json::Value& request);
Result<json::Value> QueueCollaborationControlOperation(Account& account, const json::Value& request);

void RegisterCollaborationMethods(BoundMethods& methods, Account& account);

}  // namespace vusk::desktop
