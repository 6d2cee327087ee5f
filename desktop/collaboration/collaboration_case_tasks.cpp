// What the case tasks, which lie below collaboration, ask of it: the check of a lawyer's change
// of a remote task against its case's binding and the server's identities on the task, and the
// share of a task saved on a bound case into the remote case (a queued task_save), behind which
// her moves of a task not yet shared wait.
#include "desktop/account/projects_registry.h"
#include "desktop/cases/case_profile.h"
#include "desktop/collaboration/collaboration_bindings.h"
#include "desktop/collaboration/collaboration_methods.h"
#include "desktop/collaboration/collaboration_sync.h"
#include "desktop/collaboration/collaboration_tasks.h"

namespace vusk::desktop {
namespace {

// Whether the signed-in lawyer may make this change on the remote task.
Status AuthorizeRemoteCaseTaskTransition(int64_t user, std::string_view target, const CaseTask& task,
                                         const CollaborationCaseBinding& binding) {
  if (user < 1 || task.remoteCreatorId < 1) return Error::New("远程事项缺少可验证的服务器数值身份，未修改本机状态");
  if (binding.paused || !(binding.pauseReason.empty() || binding.pauseReason == "none")) {
    return Error::New("该协作案件已暂停或访问已结束，未修改本机状态");
  }
  const int64_t version = binding.protocolVersion == 0 ? 1 : binding.protocolVersion;
  if (version >= 2) {
    if (binding.caseRevision == 0 || binding.accessRevision == 0 || binding.membershipStatus != "active" ||
        !(binding.role == "owner" || binding.role == "member" || binding.role == "reviewer")) {
      return Error::New("协作 v2 身份和权限快照未完成权威校验，未修改本机状态");
    }
  }
  if (target == "pending_review" && task.remoteReviewerId < 1) {
    return Error::New("提交复核前必须指定复核律师，未修改本机状态");
  }
  if (task.status == "pending_review" && task.remoteReviewerId < 1) {
    return Error::New("远程事项缺少指定复核律师，未修改本机状态");
  }
  // Who may make which move is the service's rule: the move goes out and a refusal comes back
  // to the lawyer in words (a 403 or a 409 of the service).
  return Ok();
}

class BindingTaskRights final : public CaseTaskCollaboration {
 public:
  Result<remoteStatusChange> authorizeRemoteStatusChange(Account& account, const std::string& scope,
                                                         const CaseTask& task, std::string_view target,
                                                         const std::string& root,
                                                         std::unique_lock<std::mutex>& held) const override {
    held = std::unique_lock(collaborationStateMu());
    const collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
    const CollaborationCaseBinding* binding = nullptr;
    int matches = 0;
    for (const auto& b : file.bindings) {
      if (b.accountScope == scope && b.remoteCaseId == task.remoteCaseId && !b.paused) {
        ++matches;
        binding = &b;
      }
    }
    if (matches != 1 || !sameCaseProfileRoot(binding->workspaceRoot, root)) {
      return Error::New("该远程事项的本机案件绑定不可用，未修改状态");
    }
    if (binding->unavailable) return errLocalCaseUnavailable();
    const int64_t user = VUSK_TRY(account.session.authenticatedSessionUserID());
    VUSK_TRY(AuthorizeRemoteCaseTaskTransition(user, target, task, *binding));
    const int64_t version = binding->protocolVersion == 0 ? 1 : binding->protocolVersion;
    if (version >= 2 && (binding->accessRevision == 0 || binding->pauseReason != "none")) {
      return Error::New("协作 v2 访问版本未校验或已冻结；请先重新校验");
    }
    return remoteStatusChange{.protocolVersion = version,
                              .expectedAccessRevision = version >= 2 ? binding->accessRevision : 0};
  }

  Result<std::optional<changeBehindShare>> statusChangeBehindFirstShare(
      Account& account, const CaseTask& task, std::string_view target, const std::string& root,
      std::unique_lock<std::mutex>& held) const override {
    auto scope = account.session.authenticatedAccountScope();
    if (!scope.ok()) return std::optional<changeBehindShare>();
    held = std::unique_lock(collaborationStateMu());
    const collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
    // The binding the share waits under: active, or paused by her (the share waits through it).
    const CollaborationCaseBinding* binding = nullptr;
    for (const auto& b : file.bindings) {
      if (b.accountScope == *scope && sameCaseProfileRoot(b.workspaceRoot, root) &&
          (!b.paused || b.pauseReason == "user_paused")) {
        binding = &b;
      }
    }
    if (!binding) return std::optional<changeBehindShare>();
    const domainstore::Store store = VUSK_TRY(openCollaborationSync());
    const domainstore::StoreSnapshot snap = VUSK_TRY(store.Snapshot());
    const CollaborationControlOperation* share = nullptr;
    const std::vector<CollaborationControlOperation> ops = collaborationScopeControlOperations(snap, *scope);
    for (const CollaborationControlOperation& op : ops) {
      if (op.kind == "task_save" && op.expectedRevision == 0 && op.caseId == binding->remoteCaseId &&
          op.taskId == task.id) {
        share = &op;
      }
    }
    if (!share) return std::optional<changeBehindShare>();
    if (binding->unavailable) return errLocalCaseUnavailable();
    const int64_t version = binding->protocolVersion == 0 ? 1 : binding->protocolVersion;
    if (version >= 2 && binding->accessRevision == 0) {
      return Error::New("协作 v2 访问版本未校验或已冻结；请先重新校验");
    }
    if (target == "pending_review" && share->reviewerId < 1) {
      return Error::New("提交复核前必须指定复核律师，未修改本机状态");
    }
    return std::optional<changeBehindShare>(changeBehindShare{
        .accountScope = *scope,
        .remoteCaseId = binding->remoteCaseId,
        .frozen = {.protocolVersion = version, .expectedAccessRevision = version >= 2 ? binding->accessRevision : 0}});
  }

  // A case not bound, paused or not sharing its tasks keeps the task on this machine: no share.
  std::string shareSavedTask(Account& account, const std::string& root, const CaseTask& task,
                             const sharedTaskPeople& people) const override {
    auto scope = account.session.authenticatedAccountScope();
    if (!scope.ok()) return std::string();
    std::string remote;
    bool paused = false;
    {
      std::lock_guard lock(collaborationStateMu());
      auto file = readCollaborationBindings();
      if (!file.ok()) return "本机事项已保存，但协作绑定不可读，未加入协作同步";
      for (const auto& b : file->bindings) {
        if (b.accountScope != *scope || !sameCaseProfileRoot(b.workspaceRoot, root)) continue;
        if (!b.paused || b.pauseReason == "user_paused") remote = b.remoteCaseId;
        paused = b.paused;
      }
    }
    // A pause of the lawyer's keeps the share in the outbox until she resumes.
    if (remote.empty()) return std::string();
    auto profile = readExistingCaseProfileNoWritePinned(root, nullptr);
    if (!profile.ok() || !profile->has_value() || !(*profile)->collaboration.enabled) return std::string();
    const json::Value request = {{"kind", "task_save"},
                                 {"caseId", remote},
                                 {"taskId", task.id},
                                 {"expectedRevision", task.source == "remote" ? task.remoteRevision : 0},
                                 {"assigneeId", people.assigneeId.value_or(task.remoteAssigneeId)},
                                 {"reviewerId", people.reviewerId.value_or(task.remoteReviewerId)},
                                 {"localTaskUpdatedAt", task.updatedAt}};
    auto queued = QueueCollaborationControlOperation(account, request);
    if (!queued.ok()) return "本机事项已保存，但未加入协作同步：" + queued.error().Text();
    return paused ? "本案已暂停同步：事项已保存在本机，恢复同步后将共享给协作成员" : std::string();
  }
};

}  // namespace

const CaseTaskCollaboration& caseTaskCollaboration() {
  static const BindingTaskRights rights;
  return rights;
}

}  // namespace vusk::desktop
