// The operations of the case tasks that the web interface calls (as bound methods of App): read
// a case's tasks, create or edit one, move one along the workflow, and the open tasks of all the
// lawyer's cases. Every one runs the owned-project check first and again before each write,
// event and result; every change is one conditional write against the revision the caller read.
// What a remote task's change needs of collaboration (a package above this one) is asked through
// CaseTaskCollaboration, which the shell passes in.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/account/account.h"
#include "desktop/cases/case_tasks.h"
#include "desktop/core/bridge.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

// What the case tasks ask of collaboration.
class CaseTaskCollaboration {
 public:
  virtual ~CaseTaskCollaboration() = default;
  // The values a remote task's status change is frozen with.
  struct remoteStatusChange {
    int64_t protocolVersion = 1;
    uint64_t expectedAccessRevision = 0;
  };
  // Checks the signed-in lawyer's change of a remote task against its case's binding, which
  // stays locked (in `held`) until the caller has written the change.
  virtual Result<remoteStatusChange> authorizeRemoteStatusChange(Account& account, const std::string& scope,
                                                                 const CaseTask& task, std::string_view target,
                                                                 const std::string& root,
                                                                 std::unique_lock<std::mutex>& held) const = 0;
  // A task of hers the service does not hold yet, whose first share waits in the outbox: her
  // status change of it waits behind the share, frozen with these, and leaves once the service
  // has taken the share. Checked under the binding's lock, kept in `held` until the write.
  struct changeBehindShare {
    std::string accountScope, remoteCaseId;
    remoteStatusChange frozen;
  };
  // nullopt: no share of the task waits, the change stays on this machine.
  virtual Result<std::optional<changeBehindShare>> statusChangeBehindFirstShare(
      Account& account, const CaseTask& task, std::string_view target, const std::string& root,
      std::unique_lock<std::mutex>& held) const = 0;
  // The service's users the lawyer named for a task she shares: an id, 0 for none (an edit
  // clears the one the task had), or nullopt when she was not asked (the task keeps its own).
  struct sharedTaskPeople {
    std::optional<int64_t> assigneeId, reviewerId;
  };
  // After the lawyer saved a task on a case bound to a remote case (and sharing its tasks): the
  // task's share into the remote case is queued. Empty, or why it was not queued (the save stands).
  virtual std::string shareSavedTask(Account& account, const std::string& root, const CaseTask& task,
                                     const sharedTaskPeople& people) const = 0;
};

Result<json::Value> GetCaseTasks(Account& account, const std::string& root);
// The task as the case's own, shared with no remote case: its collaboration fields cleared.
void clearCaseTaskCollaboration(CaseTask& task);
// The answer is the case's tasks, with `collaborationWarning` when a share could not be queued.
Result<json::Value> SaveCaseTask(Account& account, const CaseTaskCollaboration& collaboration,
                                 const json::Value& request);
Result<json::Value> UpdateCaseTaskStatus(Account& account, const CaseTaskCollaboration& collaboration,
                                         const json::Value& request);
Result<json::Value> ListLocalPendingCaseTasks(Account& account);

// GetCaseTasks, SaveCaseTask, UpdateCaseTaskStatus and ListLocalPendingCaseTasks.
void RegisterCaseTaskMethods(BoundMethods& methods, Account& account, const CaseTaskCollaboration& collaboration);

}  // namespace vusk::desktop
