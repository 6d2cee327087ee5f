// The shared steps of the case-task operations: the owned case folder and the one write path.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "desktop/account/account.h"
#include "desktop/account/project_access.h"
#include "desktop/cases/case_tasks.h"

namespace vusk::desktop {

struct ownedCaseTaskRoot {
  ownedProjectAccess access;
  std::string root;  // the validated case folder
};
// The owned-project check, then the registered case folder naming the same case.
Result<ownedCaseTaskRoot> requireOwnedCaseTaskRoot(const AuthSession& session, std::string_view root);

struct caseTaskWrite {
  const openedCaseTasks& opened;
  const CaseTask& task;
  const CaseTaskEvent& event;
  const ownedProjectAccess& access;
  std::string root;
  // Replaces the store's revision-conflict error when set.
  std::string conflictMessage;
  std::function<Status()> revalidate;
  std::vector<std::string> events = {"case-tasks:changed"};
  // A lock that only had to cover the write, released before the window events go out.
  std::unique_lock<std::mutex>* releaseAfterWrite = nullptr;
  bool readBack = true;  // return the fresh snapshot
};
// GetCaseTasks before its answer is built: the owned case's checked store and the file's path.
struct ownedCaseTasks {
  std::string path;
  std::shared_ptr<const caseTaskReplay> replay;
};
Result<ownedCaseTasks> readOwnedCaseTasks(Account& account, const std::string& root);

// The local side of a conflict, from a stored task.
CaseTaskSyncValue caseTaskLocalSyncValue(const CaseTask& task);

// Re-check, write, re-check, window events, and (when asked) the fresh snapshot, checked again.
Result<json::Value> commitCaseTaskChange(Account& account, const caseTaskWrite& write);

}  // namespace vusk::desktop
