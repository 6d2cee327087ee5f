// Ending this machine's binding of a case to its shared case, the lawyer's choice (after a join
// that failed, or a case she no longer works on here). Only this machine forgets: the shared case,
// her membership and everything in the case folder stay. What was queued for the case and not yet
// sent is given up with the binding, since nothing could send it any more and it would wait for
// ever; the tasks' own waiting status changes stay with the tasks, to be sent or given up if the
// case is bound again, except those of a task whose first share is given up here. An operation on its way out keeps the binding until its answer is in.
#include <algorithm>
#include <mutex>

#include "desktop/account/projects_registry.h"
#include "desktop/collaboration/collaboration_methods.h"
#include "desktop/collaboration/collaboration_tasks.h"
#include "internal/base/strings.h"

namespace vusk::desktop {

Result<json::Value> UnbindCollaborationCase(Account& account, const json::Value& request) {
  AuthSession& session = account.session;
  const collaborationStorageAccess access = VUSK_TRY(collaborationAuthenticatedStorageAccess(session));
  const std::string& scope = access.accountScope;
  const auto text = [&](const char* key) {
    auto it = request.find(key);
    return it != request.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  const std::string remote = ToLowerASCII(TrimSpace(text("remoteCaseId")));
  if (!validCollaborationCaseID(remote)) return Error::New("远程协作案件标识无效");
  const collaborationOwnedRoot owned = VUSK_TRY(requireCollaborationOwnedCaseRoot(session, scope, text("workspaceRoot")));
  const auto revalidate = [&] { return revalidateCollaborationOwnedProject(session, scope, owned.access); };

  std::lock_guard lock(collaborationStateMu());
  collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
  const auto it = std::find_if(file.bindings.begin(), file.bindings.end(), [&](const CollaborationCaseBinding& b) {
    return b.accountScope == scope && b.remoteCaseId == remote && sameCaseProfileRoot(b.workspaceRoot, owned.root);
  });
  if (it == file.bindings.end()) return Error::New("当前账号没有该本机案件绑定");
  if (it->unavailable) return errLocalCaseUnavailable();
  const CollaborationCaseBinding gone = *it;

  const domainstore::Store store = VUSK_TRY(openCollaborationSync());
  const domainstore::StoreSnapshot snap = VUSK_TRY(store.Snapshot());
  std::vector<domainstore::Mutation> deletes;
  std::vector<std::string> first_shares;
  if (auto t = snap.Tables.find("operations"); t != snap.Tables.end()) {
    for (const domainstore::Record& r : t->second) {
      auto v = json::Parse(r.Value, {.allow_duplicate_keys = true});
      if (!v.ok()) continue;
      auto op = collaborationControlOperationFromJSON(*v);
      if (!op.ok() || op->accountScope != scope || op->caseId != remote) continue;
      if (op->state == "in_flight") return Error::New("本案有协作操作正在发送，请等它完成后再解除关联");
      deletes.push_back(domainstore::Mutation::Delete("operations", r.Key));
      if (op->kind == "task_save" && op->expectedRevision == 0) first_shares.push_back(op->taskId);
    }
  }
  file.bindings.erase(it);
  VUSK_TRY(revalidate());
  VUSK_TRY(withCollaborationAuthenticatedStorageLease(session, access, revalidate, [&]() -> Status {
    // The queue first: a binding that stays after a failed write can be ended again, while queued
    // operations of a case no longer bound could never be reached from its page.
    if (!deletes.empty()) VUSK_TRY(store.ApplyIfRevision(snap.Revision, deletes));
    if (auto st = writeCollaborationBindings(file); !st.ok()) return Error::New("保存协作案件本机绑定: " + st.error().Text());
    return Ok();
  }));
  VUSK_TRY(revalidate());
  // A task never shared is hers alone again: the moves that waited for its share go with it. The
  // binding is gone already; a move left by a failure here never leaves (the task is not shared).
  for (const std::string& task_id : first_shares) {
    (void)releaseMovesBehindGivenUpShare(account, owned.root, scope, remote, task_id);
  }
  account.emitAuthenticatedRuntimeEvent(owned.access.AccountKey, owned.access.AuthGeneration, "collaboration-bindings:changed",
                                        json::Value{{"remoteCaseId", gone.remoteCaseId}, {"workspaceRoot", gone.workspaceRoot}});
  account.emitAuthenticatedRuntimeEvent(owned.access.AccountKey, owned.access.AuthGeneration, "collaboration-sync:changed");
  return json::Value{{"discardedOperationCount", deletes.size()}};
}

}  // namespace vusk::desktop
