// The outbox worked off by the web interface: which frozen control operations may be sent now,
// claiming one for a send after checking its case binding, recording the send's outcome with its
// local effects (a confirmed task save becomes the synced mirror of the server's task), putting
// operations that waited for a sign-in back in the queue, and discarding a terminal one. Every
// change of one operation goes through one commit: one snapshot, one conditional write, one
// "collaboration-sync:changed".
#include <algorithm>

#include "desktop/collaboration/collaboration_tasks.h"
#include "desktop/collaboration/collaboration_methods.h"
#include "desktop/collaboration/collaboration_receipts.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

using Op = CollaborationControlOperation;

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// A missing key and a value that is not a string both read as "", so callers cannot tell an absent
// field from an empty one and treat the two alike.
std::string StrField(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

// An invitation answer can name a case without being tied to a local folder, so the owner and
// binding checks pass over it just as they do an operation with no case.
bool CaseBound(const Op& op) { return !op.caseId.empty() && op.kind != "invitation_respond"; }

// Records that do not parse, do not convert or belong to another account are left out without an
// error, so one bad record does not block the rest. A missing table gives an empty list, and the
// order is that of the table.
std::vector<Op> ScopeOperations(const domainstore::StoreSnapshot& snap, std::string_view scope) {
  std::vector<Op> out;
  auto t = snap.Tables.find("operations");
  if (t == snap.Tables.end()) return out;
  for (const domainstore::Record& r : t->second) {
    auto v = json::Parse(r.Value, {.allow_duplicate_keys = true});
    if (!v.ok()) continue;
    auto op = collaborationControlOperationFromJSON(*v);
    // The stored id must equal the record's key, because later Put and Delete calls address the
    // record by operationId; a mismatch would change some other record.
    if (op.ok() && op->accountScope == scope && op->operationId == r.Key) out.push_back(std::move(*op));
  }
  return out;
}

// The bindings of the operation's account and case (unavailable ones never count).
std::vector<size_t> OperationBindings(const collaborationBindingsFile& file, const Op& op, bool include_paused) {
  // The results are indices into this very file object, so they must not be used with bindings
  // that were read again later.
  std::vector<size_t> out;
  for (size_t i = 0; i < file.bindings.size(); ++i) {
    const auto& b = file.bindings[i];
    if (b.accountScope == op.accountScope && b.remoteCaseId == op.caseId && !b.unavailable &&
        (include_paused || !b.paused)) {
      out.push_back(i);
    }
  }
  return out;
}

// The owned case folder of a case-bound operation; nothing for any other operation.
Result<std::optional<ownedProjectAccess>> RequireOwner(const AuthSession& session, const Op& op) {
  // An empty optional means "nothing to own" and is a success; RevalidateOwner lets it through in
  // the same way.
  if (!CaseBound(op)) return std::optional<ownedProjectAccess>();
  const collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
  for (const auto& b : file.bindings) {
    // One unavailable binding of the case refuses the operation even if another binding of the
    // same case is usable, which is why this loop runs before the matches are counted.
    if (b.accountScope == op.accountScope && b.remoteCaseId == op.caseId && b.unavailable) {
      return errLocalCaseUnavailable();
    }
  }
  const std::vector<size_t> found = OperationBindings(file, op, true);
  // Exactly one binding must match. With none there is no folder to check, and with two it would
  // be unclear which one counts. Paused bindings are included, so a pause alone does not make the
  // case unowned.
  if (found.size() != 1) return errLocalCaseUnavailable();
  return std::optional(
      VUSK_TRY(requireCollaborationOwnedProject(session, op.accountScope, file.bindings[found[0]].workspaceRoot)));
}

Status RevalidateOwner(const AuthSession& session, const Op& op, const std::optional<ownedProjectAccess>& owned) {
  if (!owned) return Ok();
  return revalidateCollaborationOwnedProject(session, op.accountScope, *owned);
}

// The inbox notifications a removed operation answered, marked read at `now`.
void MarkAnsweredNotificationsRead(const domainstore::StoreSnapshot& snap, const Op& op, std::string_view scope,
                                   const std::string& now, std::vector<domainstore::Mutation>& out) {
  auto t = snap.Tables.find("inbox");
  if (t == snap.Tables.end()) return;
  // Without a notification id only a handoff answer that names its handoff can be matched to a
  // notice, so for any other operation the inbox is not scanned.
  if (op.notificationId.empty() && (op.kind != "handoff_response" || op.handoffId.empty())) return;
  for (const domainstore::Record& r : t->second) {
    auto v = json::Parse(r.Value, {.allow_duplicate_keys = true});
    if (!v.ok() || !v->is_object() || StrField(*v, "accountScope") != scope) continue;
    bool match = false;
    // The notification id decides alone when it is set. Otherwise a handoff request matches by its
    // handoff id, and by case only when the operation names one.
    if (!op.notificationId.empty()) {
      match = StrField(*v, "id") == op.notificationId;
    } else if (StrField(*v, "kind") == "handoff_requested" &&
               (op.caseId.empty() || StrField(*v, "caseId") == op.caseId)) {
      auto payload = v->find("payload");
      match = payload != v->end() && payload->is_object() && StrField(*payload, "handoffId") == op.handoffId;
    }
    if (!match) continue;
    (*v)["readAt"] = now;
    out.push_back(domainstore::Mutation::Put("inbox", r.Key, std::move(*v)));
    // A notification id stands for a single notice, so the scan ends at the first hit; the handoff
    // search goes on, since several notices may carry the same handoff id.
    if (!op.notificationId.empty()) return;
  }
}

// What one commit does beyond the common steps. The callbacks run in a fixed order: change on a
// copy before the lease is taken, then within the write preWrite, extra, the store write and
// afterCommit. An error from one of the first three leaves the operation's record as it was.
struct controlCommit {
  // Edits the operation in place; answers whether to remove it.
  std::function<Result<bool>(Op&, const std::string& now)> change;
  // Lifecycle lease (resolve) instead of the sign-in lease; the ownership check then runs inside.
  bool lifecycle = false;
  // A removal that replaces the operation by another (sent again): its notices stay unanswered.
  bool replaced = false;
  // Both receive the operation as edited by change. preWrite can still stop the store write by
  // failing; afterCommit runs once the write stands, so its error is reported but undoes nothing.
  std::function<Status(const Op&)> preWrite, afterCommit;
  // Further mutations of the same write, from the commit's snapshot.
  std::function<Result<std::vector<domainstore::Mutation>>(const domainstore::StoreSnapshot&, const Op&)> extra;
};

// Runs one edit of one operation from snapshot to event and returns the edited copy, also when the
// record was removed. In lifecycle mode it locks collaborationStateMu itself for the ownership
// check, so the resolving caller comes in without holding it.
Result<Op> mutateCollaborationControlOperationWithCommit(Account& account, const std::string& operation_id,
                                                         const controlCommit& commit) {
  AuthSession& session = account.session;
  auto access = collaborationAuthenticatedStorageAccess(session);
  if (!access.ok()) return errLocalCaseUnavailable();
  const domainstore::Store store = VUSK_TRY(openCollaborationSync());
  const domainstore::StoreSnapshot snap = VUSK_TRY(store.Snapshot());
  std::optional<Op> found;
  for (Op& op : ScopeOperations(snap, access->accountScope)) {
    if (op.operationId == operation_id) found = std::move(op);
  }
  if (!found) return Error::New("当前账号没有该协作控制操作");
  std::optional<ownedProjectAccess> owned;
  // In lifecycle mode owned stays empty here, so the later RevalidateOwner on it passes at once
  // and the real check is made under the lease.
  if (!commit.lifecycle) {
    owned = VUSK_TRY(RequireOwner(session, *found));
    VUSK_TRY(RevalidateOwner(session, *found, owned));
  }
  // The sign-in is checked again after the ownership work and before change runs, so an account
  // switch in between ends the commit with nothing edited.
  if (!revalidateCollaborationAuthenticatedStorageAccess(session, *access).ok()) return errLocalCaseUnavailable();
  const std::string now = collaborationNow();
  Op changed = *found;
  // An error from change ends the commit without a write. A refusal that must be remembered is
  // therefore not an error: change settles the operation and answers false, and the settled state
  // is stored.
  const bool remove = VUSK_TRY(commit.change(changed, now));
  std::vector<domainstore::Mutation> mutations;
  if (remove) {
    mutations.push_back(domainstore::Mutation::Delete("operations", operation_id));
    if (!commit.replaced) MarkAnsweredNotificationsRead(snap, changed, access->accountScope, now, mutations);
  } else {
    const std::string raw = VUSK_TRY(json::Write(collaborationControlOperationToJSON(changed)));
    // The check is made on the serialized text, and that same text is stored raw, so what was
    // validated is exactly what lands in the store.
    VUSK_TRY(validateCollaborationControlOperation(operation_id, raw));
    mutations.push_back(domainstore::Mutation::Put("operations", operation_id, json::Raw(raw)));
  }
  // change may have read files and taken time, so ownership and sign-in are both confirmed once
  // more before the lease is asked for.
  VUSK_TRY(RevalidateOwner(session, changed, owned));
  if (!revalidateCollaborationAuthenticatedStorageAccess(session, *access).ok()) return errLocalCaseUnavailable();
  const auto write = [&]() -> Status {
    if (commit.preWrite) VUSK_TRY(commit.preWrite(changed));
    std::vector<domainstore::Mutation> all = mutations;
    if (commit.extra) {
      for (auto& m : VUSK_TRY(commit.extra(snap, changed))) all.push_back(std::move(m));
    }
    // The write is tied to the revision of the snapshot that change and extra worked from. If the
    // store has moved on since, the decision rests on old records and must not be written over the
    // newer ones.
    VUSK_TRY(store.ApplyIfRevision(snap.Revision, all));
    if (commit.afterCommit) VUSK_TRY(commit.afterCommit(changed));
    account.emitAuthenticatedRuntimeEvent(access->accountKey, access->generation, "collaboration-sync:changed");
    return Ok();
  };
  if (commit.lifecycle) {
    VUSK_TRY(withCollaborationAuthenticatedStorageLifecycleLease(
        session, *access,
        [&]() -> Status {
          std::optional<ownedProjectAccess> now_owned;
          {
            // The mutex covers only the reading of the bindings and is released before the folder
            // is revalidated; preWrite may take the same mutex later in this commit.
            std::lock_guard lock(collaborationStateMu());
            now_owned = VUSK_TRY(RequireOwner(session, changed));
          }
          return RevalidateOwner(session, changed, now_owned);
        },
        write));
  } else {
    VUSK_TRY(withCollaborationAuthenticatedStorageLease(
        session, *access, [&] { return RevalidateOwner(session, changed, owned); }, write));
  }
  return changed;
}

// Why the binding no longer allows a governance operation, or nothing.
std::optional<std::string> GovernanceRoleProblem(const CollaborationCaseBinding& b, const Op& op) {
  // A legacy invitation upgrade is judged first, because it belongs to a binding at protocol 0 or
  // 1 that the protocol 2 test below would turn away. It needs no role, only a binding that is not
  // paused.
  if (validLegacyInvitationUpgradeOperation(op) && b.protocolVersion <= 1 && !b.paused && b.pauseReason == "none") {
    return std::nullopt;
  }
  if (b.protocolVersion != 2 || b.membershipStatus != "active" || b.pauseReason != "none" || b.paused) {
    return "治理操作的本机访问快照已不可用";
  }
  // Kinds that need the owner role. Leaving and answering an ownership transfer are the reverse
  // cases below: there the owner is the one refused.
  static constexpr std::string_view kOwnerOnly[] = {"invitation_create",      "invitation_revoke", "member_role_change",
                                                    "member_remove",          "owner_transfer_create",
                                                    "owner_transfer_revoke"};
  if (std::find(std::begin(kOwnerOnly), std::end(kOwnerOnly), op.kind) != std::end(kOwnerOnly) && b.role != "owner") {
    return "当前已验证角色不是本案负责人";
  }
  if (op.kind == "member_leave" && b.role == "owner") return "当前负责人不能直接离开本案";
  if (op.kind == "owner_transfer_respond" && b.role == "owner") return "当前负责人不是转移接收人";
  return std::nullopt;
}

// A first registration meets a binding that holds nothing from the service yet: all revisions 0,
// role and membership empty. Without this exception BeginChange would read protocol 0 as 1,
// compare it with the operation's 2 and settle the registration as access_revalidation_required.
bool FreshRegistration(const CollaborationCaseBinding& b, const Op& op) {
  return op.kind == "case_register" && op.protocolVersion == 2 && op.expectedAccessRevision == 0 &&
         b.protocolVersion == 0 && b.caseRevision == 0 && b.accessRevision == 0 && b.role.empty() &&
         b.membershipStatus.empty() && (b.pauseReason.empty() || b.pauseReason == "none");
}

// The word of a lawyer's pause leaves while her pause lasts; nothing else of a paused case does.
bool SendsWhilePaused(const CollaborationCaseBinding& b, const Op& op) {
  return collaborationSentWhilePaused(op.kind) && b.pauseReason == "user_paused";
}

// Ends an operation locally with a reason. The retry time is cleared so that none outlives the
// state it belonged to, while attempts stays untouched: an operation refused before its first send
// still shows 0.
void Settle(Op& op, const char* state, const char* code, std::string_view message) {
  op.state = state;
  op.lastErrorCode = code;
  op.lastError = collaborationSafeError(message);
  op.nextAttemptAt.clear();
}

// Claims the operation for a send (caller holds collaborationStateMu). An operation decided under
// another access than the binding's is settled by itself: only the service's answers change the
// binding.
Result<bool> BeginChange(Op& op, const std::string& now) {
  // Claiming an operation that is already in flight hands it out again unchanged, so a send that
  // was interrupted can be repeated under the same id; attempts does not grow.
  if (op.state == "in_flight") {
    if (CaseBound(op) && op.kind != "member_leave") {
      const collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
      const std::vector<size_t> all = OperationBindings(file, op, true);
      // A frozen case gives an error instead of a settled state, so the operation stays in_flight
      // and its outcome can still be recorded. A leave skips this test.
      if (all.size() == 1 && file.bindings[all[0]].paused && !SendsWhilePaused(file.bindings[all[0]], op)) {
        return Error::New("该案远程访问已冻结，不再重放发送中操作");
      }
    }
    return false;
  }
  // Being too early or in a waiting state is also an error rather than a settlement: the stored
  // operation keeps its state and its retry time.
  if (!collaborationOperationReady(op.state, op.nextAttemptAt, collaborationTime())) {
    return Error::New("该协作操作尚未到重试时间或需要重新登录/人工处理");
  }
  if (CaseBound(op)) {
    auto file = readCollaborationBindings();
    if (!file.ok()) {
      Settle(op, "permanent_error", "binding_store_unreadable", "本机协作绑定存储不可读，操作未开始");
      return false;
    }
    // Paused bindings are taken in only for kinds that may be sent during a pause, and the next
    // step drops those whose pause has another reason than user_paused.
    std::vector<size_t> active = OperationBindings(*file, op, collaborationSentWhilePaused(op.kind));
    std::erase_if(active, [&](size_t i) { return file->bindings[i].paused && !SendsWhilePaused(file->bindings[i], op); });
    if (active.size() != 1) {
      Settle(op, "permanent_error", "binding_unavailable", "该协作案件未关联或本机连接已暂停，操作未开始");
      return false;
    }
    const CollaborationCaseBinding& b = file->bindings[active[0]];
    if (!FreshRegistration(b, op)) {
      // Protocol 0 on a binding means none was recorded and counts as 1. An operation with
      // protocol 0 is not compared at all, while one with protocol 2 against such a binding is
      // refused.
      const int64_t version = b.protocolVersion == 0 ? 1 : b.protocolVersion;
      // From protocol 2 on, the access revision must match exactly and may not be 0. An operation
      // decided at access revision 5 is refused once the binding stands at 6, because the rights
      // it was decided under may have changed.
      if ((op.protocolVersion != 0 && op.protocolVersion != version) ||
          (version >= 2 && (op.expectedAccessRevision == 0 || op.expectedAccessRevision != b.accessRevision))) {
        Settle(op, "permanent_error", "access_revalidation_required", "协作访问版本已变化，操作未开始");
        return false;
      }
    }
    if (isCollaborationGovernanceKind(op.kind)) {
      if (auto problem = GovernanceRoleProblem(b, op)) {
        Settle(op, "permanent_error", "governance_role_changed", *problem);
        return false;
      }
      const bool legacy = validLegacyInvitationUpgradeOperation(op) && b.protocolVersion <= 1;
      // The two creating kinds keep the case revision they were decided at in expectedRevision,
      // the other governance kinds in expectedCaseRevision. Comparing the wrong field would refuse
      // valid operations.
      const bool creates = op.kind == "invitation_create" || op.kind == "owner_transfer_create";
      const uint64_t expected = creates ? op.expectedRevision : op.expectedCaseRevision;
      // An operation decided at case revision 6 while the binding stands at 7 becomes a conflict.
      // A value of 0 never passes, since it says that no revision was recorded.
      if (!legacy && (expected == 0 || expected != b.caseRevision)) {
        Settle(op, "conflict", "case_revision_conflict", "协作案件版本已变化，操作未开始");
        return false;
      }
    }
  }
  // The claim is stored before the caller gets the operation to send, so a stop during the send
  // leaves it in_flight and not pending. attempts rises from 0 to 1 on the first claim, and the
  // discard relies on 0 meaning that it was never sent.
  op.state = "in_flight";
  op.attempts += 1;
  op.lastAttemptAt = now;
  op.nextAttemptAt.clear();
  op.lastErrorCode.clear();
  op.lastError.clear();
  return false;
}

// Marks the first binding of the operation's account and case for revalidation.
Status MarkBindingForRevalidationLocked(const Op& op, bool required) {
  // The caller must hold collaborationStateMu, because the bindings are read here and the same
  // copy is then handed on to be marked.
  collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
  for (size_t i = 0; i < file.bindings.size(); ++i) {
    const auto& b = file.bindings[i];
    if (b.accountScope == op.accountScope && b.remoteCaseId == op.caseId && !b.unavailable) {
      return markCollaborationBindingRevalidationRequired(file, i);
    }
  }
  if (required) return Error::New("协作控制操作的本机案件绑定不存在");
  return Ok();
}

}  // namespace

Result<json::Value> ListCollaborationControlOperations(Account& account) {
  AuthSession& session = account.session;
  auto access = collaborationAuthenticatedStorageAccess(session);
  if (!access.ok()) return errLocalCaseUnavailable();
  const domainstore::Store store = VUSK_TRY(openCollaborationSync());
  const domainstore::StoreSnapshot snap = VUSK_TRY(store.Snapshot());
  // One time for the whole list, so two operations with the same retry time are judged alike.
  const SystemTime now = collaborationTime();
  std::vector<Op> ops;
  for (Op& op : ScopeOperations(snap, access->accountScope)) {
    if (collaborationOperationReady(op.state, op.nextAttemptAt, now)) ops.push_back(std::move(op));
  }
  const json::Value bindings = VUSK_TRY(ListCollaborationCaseBindings(account)).value("bindings", json::Value::array());
  std::vector<std::string> active;
  for (const auto& b : bindings) {
    if (b.is_object() && !b.value("paused", false) && !b.value("unavailable", false)) {
      active.push_back(StrField(b, "remoteCaseId"));
    }
  }
  std::erase_if(ops, [&](const Op& op) {
    if (op.caseId.empty() || op.kind == "invitation_respond" ||
        std::find(active.begin(), active.end(), op.caseId) != active.end()) {
      return false;
    }
    // A leave already in flight stays listed after its case has stopped being active, which agrees
    // with BeginChange repeating a leave without the pause test.
    return !(op.state == "in_flight" && op.kind == "member_leave");
  });
  // Oldest first, comparing createdAt as text; operations with equal times keep the order of the
  // table.
  std::stable_sort(ops.begin(), ops.end(), [](const Op& a, const Op& b) { return a.createdAt < b.createdAt; });
  // The last check before anything is handed out: a list gathered for one sign-in is not returned
  // under another.
  if (!revalidateCollaborationAuthenticatedStorageAccess(session, *access).ok()) return errLocalCaseUnavailable();
  json::Value out = json::Value::array();
  for (const Op& op : ops) out.push_back(collaborationControlOperationToJSON(op));
  return out;
}

// Success does not mean that the operation may be sent. A refused one also comes back as a value,
// with state permanent_error or conflict, so the caller must look for in_flight.
Result<json::Value> BeginCollaborationControlOperation(Account& account, const std::string& operation_id) {
  if (!collaborationAuthenticatedStorageAccess(account.session).ok()) return errLocalCaseUnavailable();
  // Held across the whole commit, because BeginChange compares the operation with bindings that
  // must not change before the claim is stored.
  std::lock_guard lock(collaborationStateMu());
  const Op op = VUSK_TRY(mutateCollaborationControlOperationWithCommit(
      account, operation_id, {.change = [&](Op& o, const std::string& now) { return BeginChange(o, now); }}));
  return collaborationControlOperationToJSON(op);
}

Result<json::Value> ResolveCollaborationControlOperation(Account& account, const json::Value& request) {
  if (!collaborationAuthenticatedStorageAccess(account.session).ok()) return errLocalCaseUnavailable();
  if (!request.is_object()) return Error::New("协作控制操作结果无效");
  const std::string operation_id = StrField(request, "operationId");
  const std::string result = StrField(request, "result");
  std::optional<RemoteCaseTaskInput> remote_task;
  if (auto it = request.find("remoteTask"); it != request.end() && !it->is_null()) {
    // A malformed task snapshot fails here, before the operation or the local task is touched.
    remote_task = VUSK_TRY(remoteCaseTaskInputFromJSON(*it));
  }
  const bool has_receipt = request.contains("governanceReceipt") && !request["governanceReceipt"].is_null();
  controlCommit first{.lifecycle = true};
  first.change = [&](Op& op, const std::string&) -> Result<bool> {
    // An outcome is accepted only for an operation in flight. A second report finds the operation
    // either removed or in another state and fails, so no outcome is applied twice.
    if (op.state != "in_flight") return Error::New("协作控制操作不在发送中状态");
    if (result == "succeeded") return true;
    if (result == "access_revalidation_required") {
      // This outcome later marks the case's binding in preWrite, which is impossible without a
      // case.
      if (op.caseId.empty()) return Error::New("无案件的控制操作不能声明访问版本冲突");
      op.state = "permanent_error";
      op.lastErrorCode = "access_revalidation_required";
      op.lastError = collaborationSafeError(StrField(request, "errorMessage"));
      op.nextAttemptAt.clear();
      return false;
    }
    // For these four the result word itself becomes the new state, and the error and retry time
    // are taken from the request. The validation in the commit then decides whether the
    // combination may be stored.
    if (result == "retry_wait" || result == "auth_required" || result == "permanent_error" || result == "conflict") {
      op.state = result;
      op.lastErrorCode = Trimmed(StrField(request, "errorCode"));
      op.lastError = collaborationSafeError(StrField(request, "errorMessage"));
      op.nextAttemptAt = Trimmed(StrField(request, "nextAttemptAt"));
      return false;
    }
    return Error::New("协作控制操作结果无效");
  };
  // Whether the confirmed operation's case activities reached the timeline; when not, its
  // receipt waits in the same write that removes the operation.
  bool activities_written = false;
  // Local effects come before the store write that removes the operation. If one fails, the
  // operation remains in_flight and the same outcome can be reported again; the other way round it
  // would be gone with its effects missing.
  first.preWrite = [&](const Op& op) -> Status {
    if (result == "succeeded") {
      AuthSession& session = account.session;
      if (isCollaborationGovernanceKind(op.kind)) {
        if (!has_receipt) return Error::New("服务器治理确认缺少权威版本回执");
        const json::Value& receipt = request["governanceReceipt"];
        // The receipt is matched against the operation before it is applied, so a receipt for
        // something else does not reach the binding.
        VUSK_TRY(validateGovernanceControlReceipt(receipt, op));
        if (op.kind == "member_leave") {
          // Written while the access is still active; ending it comes after.
          activities_written = VUSK_TRY(appendGovernanceOperationActivities(session, op));
          return applyGovernanceControlReceipt(account, receipt, op);
        }
        VUSK_TRY(applyGovernanceControlReceipt(account, receipt, op));
        activities_written = VUSK_TRY(appendGovernanceOperationActivities(session, op));
        return Ok();
      }
      if (!governanceOperationActivityActions(op).empty()) {
        activities_written = VUSK_TRY(appendGovernanceOperationActivities(session, op));
      }
      if (op.kind == "task_save") {
        // This error does not lead to the conflict handling further down, which needs a remote
        // task; the operation stays in flight.
        if (!remote_task) return Error::New("服务器事项确认缺少远程快照");
        return confirmTaskSaveControlOperation(account, op, *remote_task);
      }
      return Ok();
    }
    // An invitation answer is left out because it is not bound to a local case, so a missing
    // binding would turn its outcome into an error.
    if (result == "access_revalidation_required" && op.kind != "invitation_respond") {
      std::lock_guard lock(collaborationStateMu());
      return MarkBindingForRevalidationLocked(op, true);
    }
    return Ok();
  };
  // Confirmed operations with a case whose receipts are projected after the commit. Governance
  // kinds count even without activities of their own.
  const auto projects = [&](const Op& op) {
    return result == "succeeded" && !op.caseId.empty() &&
           (isCollaborationGovernanceKind(op.kind) || !governanceOperationActivityActions(op).empty());
  };
  first.extra = [&](const domainstore::StoreSnapshot& snap, const Op& op) -> Result<std::vector<domainstore::Mutation>> {
    // No receipt is queued when the activities are already in the timeline, which would repeat
    // them, nor for a rejected invitation.
    if (result != "succeeded" || op.caseId.empty() || governanceOperationActivityActions(op).empty() ||
        activities_written || (op.kind == "invitation_respond" && op.decision == "rejected")) {
      return std::vector<domainstore::Mutation>{};
    }
    return pendingGovernanceOperationReceiptMutations(snap, op);
  };
  first.afterCommit = [&](const Op& op) -> Status {
    // This must follow the commit, since a receipt queued by extra can be found in the store only
    // after the write.
    if (!projects(op)) return Ok();
    return projectPendingGovernanceReceiptsForCurrentBinding(account.session, op.accountScope, op.caseId);
  };
  auto done = mutateCollaborationControlOperationWithCommit(account, operation_id, first);
  if (done.ok()) return json::Value();
  // Only a refused task confirmation goes on from here. Any other failure is returned as it is and
  // the operation keeps its in_flight state.
  if (result != "succeeded" || !remote_task || !done.error().Has(kTaskSaveConfirmationRefusedCode)) {
    return std::move(done).error();
  }
  // The server took the save but this machine cannot apply it: freeze the operation as a conflict.
  const std::string refused = done.error().Text();
  // A second commit with its own snapshot. The state is tested again because the operation may
  // have been changed by someone else between the two.
  VUSK_TRY(mutateCollaborationControlOperationWithCommit(
      account, operation_id,
      {.change = [&](Op& op, const std::string&) -> Result<bool> {
        if (op.state != "in_flight") return Error::New("协作控制操作不在发送中状态");
        Settle(op, "conflict", "local_confirmation_conflict", refused);
        // Revision 0 means that the server named none, so nothing is recorded. With revision 12,
        // for example, the conflict keeps 12 and its time as what the server has already
        // confirmed.
        if (remote_task->revision != 0) {
          op.confirmedRemoteRevision = remote_task->revision;
          op.confirmedRemoteUpdatedAt = Trimmed(remote_task->remoteUpdatedAt);
        }
        return false;
      }}));
  return json::Value();
}

// Unlike the single commits, this gathers the edits of all waiting operations and writes them
// against one snapshot revision, then resumes the task store of each available binding and sends
// one event.
Result<json::Value> ResumeCollaborationSyncAfterLogin(Account& account) {
  AuthSession& session = account.session;
  auto access = collaborationAuthenticatedStorageAccess(session);
  if (!access.ok()) return errLocalCaseUnavailable();
  const domainstore::Store store = VUSK_TRY(openCollaborationSync());
  const domainstore::StoreSnapshot snap = VUSK_TRY(store.Snapshot());
  std::vector<domainstore::Mutation> puts;
  for (Op& op : ScopeOperations(snap, access->accountScope)) {
    if (op.state != "auth_required") continue;
    Result<std::optional<ownedProjectAccess>> owned = [&] {
      // Held only while the bindings are read for this operation, so the lock is free again during
      // the folder check.
      std::lock_guard lock(collaborationStateMu());
      return RequireOwner(session, op);
    }();
    // An operation whose folder cannot be confirmed stays in auth_required and does not hold up
    // the others.
    if (!owned.ok() || !RevalidateOwner(session, op, *owned).ok()) continue;
    // Pending with no retry time makes it due at once. attempts is kept: an operation sent once
    // before still shows 1, so the discard does not take it for one never sent.
    op.state = "pending";
    op.nextAttemptAt.clear();
    const std::string raw = VUSK_TRY(json::Write(collaborationControlOperationToJSON(op)));
    VUSK_TRY(validateCollaborationControlOperation(op.operationId, raw));
    puts.push_back(domainstore::Mutation::Put("operations", op.operationId, json::Raw(raw)));
  }
  if (!puts.empty()) {
    if (!revalidateCollaborationAuthenticatedStorageAccess(session, *access).ok()) return errLocalCaseUnavailable();
    // The lease gets no check of its own, because ownership was confirmed for each operation while
    // the edits were gathered.
    VUSK_TRY(withCollaborationAuthenticatedStorageLease(session, *access, {}, [&]() -> Status {
      VUSK_TRY(store.ApplyIfRevision(snap.Revision, puts));
      return Ok();
    }));
    if (!revalidateCollaborationAuthenticatedStorageAccess(session, *access).ok()) return errLocalCaseUnavailable();
  }
  const json::Value bindings = VUSK_TRY(ListCollaborationCaseBindings(account)).value("bindings", json::Value::array());
  for (const auto& b : bindings) {
    // A binding whose folder is gone has no task store to resume; the others go on.
    if (!b.is_object() || b.value("unavailable", false)) continue;
    // Checked before each folder, so a switch of account ends the loop before the next folder is
    // touched; those already resumed stay resumed.
    if (!revalidateCollaborationAuthenticatedStorageAccess(session, *access).ok()) return errLocalCaseUnavailable();
    VUSK_TRY(resumeCaseTaskAuthOperations(account, StrField(b, "workspaceRoot"), access->accountScope));
  }
  if (!revalidateCollaborationAuthenticatedStorageAccess(session, *access).ok()) return errLocalCaseUnavailable();
  // Sent even when no operation was waiting, since the task stores may have been resumed all the
  // same.
  account.emitAuthenticatedRuntimeEvent(access->accountKey, access->generation, "collaboration-sync:changed");
  if (!revalidateCollaborationAuthenticatedStorageAccess(session, *access).ok()) return errLocalCaseUnavailable();
  return json::Value();
}

Result<json::Value> DiscardCollaborationControlOperation(Account& account, const json::Value& request) {
  if (!collaborationAuthenticatedStorageAccess(account.session).ok()) return errLocalCaseUnavailable();
  const std::string operation_id = Trimmed(request.is_object() ? StrField(request, "operationId") : "");
  Op given_up;
  VUSK_TRY(mutateCollaborationControlOperationWithCommit(
      account, operation_id, {.change = [&](Op& op, const std::string&) -> Result<bool> {
        // The record is deleted by the commit, so a copy is kept for the follow-up below.
        given_up = op;
        if (op.state == "permanent_error" || op.state == "conflict") return true;
        // Never sent, so the service knows nothing of it (an answer withdrawn when its bind failed).
        if (op.state == "pending" && op.attempts == 0) return true;
        // Refused are, for example, in_flight, retry_wait and a pending operation that has been
        // tried: for these a send has been started or may still follow.
        return Error::New("只能放弃权限失败或冲突冻结的本机待同步操作");
      }}));
  // Only a task save that expected no earlier revision can have moves waiting behind it. They are
  // released after the commit, so a failed discard leaves them waiting.
  if (given_up.kind == "task_save" && given_up.expectedRevision == 0) {
    std::string root;
    {
      std::lock_guard lock(collaborationStateMu());
      for (const auto& b : VUSK_TRY(readCollaborationBindings()).bindings) {
        if (b.accountScope == given_up.accountScope && b.remoteCaseId == given_up.caseId && !b.unavailable) {
          root = b.workspaceRoot;
        }
      }
    }
    // With no available binding the root stays empty and there is no folder in which to release
    // anything. The mutex is no longer held during the release.
    if (!root.empty()) {
      VUSK_TRY(releaseMovesBehindGivenUpShare(account, root, given_up.accountScope, given_up.caseId, given_up.taskId));
    }
  }
  return json::Value();
}

// The set-aside operation is replaced by a copy under a new key (the service may have answered
// the old one) carrying the binding's present protocol and access revision; it then goes out as
// any queued operation, with the checks of its send.
Result<json::Value> ResendCollaborationControlOperation(Account& account, const json::Value& request) {
  if (!collaborationAuthenticatedStorageAccess(account.session).ok()) return errLocalCaseUnavailable();
  const std::string operation_id = Trimmed(request.is_object() ? StrField(request, "operationId") : "");
  // Held for the whole commit, so the access revision copied from the binding is still the current
  // one when the new operation is stored.
  std::lock_guard lock(collaborationStateMu());
  // Filled by change and read by extra, which works only because the commit runs change first.
  Op fresh;
  VUSK_TRY(mutateCollaborationControlOperationWithCommit(
      account, operation_id,
      {.change = [&](Op& op, const std::string& now) -> Result<bool> {
         if (op.state != "permanent_error" || op.lastErrorCode != "access_revalidation_required") {
           return Error::New("只有因协作权限变化而搁置的操作可以重新发送");
         }
         // Without a bound case there is no binding from which to take a present access revision.
         if (!CaseBound(op)) return Error::New("这项操作不能重新发送；请放弃后重新操作");
         const collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
         const std::vector<size_t> active = OperationBindings(file, op, false);
         if (active.size() != 1) return Error::New("本案协作已暂停或已解除关联，请恢复同步后再重新发送");
         const CollaborationCaseBinding& b = file.bindings[active[0]];
         const int64_t version = b.protocolVersion == 0 ? 1 : b.protocolVersion;
         // The send would only settle the copy again while the access is unconfirmed, so it is
         // refused here and the set-aside operation remains as it was.
         if (version >= 2 && (b.accessRevision == 0 || b.pauseReason != "none")) {
           return Error::New("本案协作权限尚未重新确认，请稍后再重新发送");
         }
         // Everything not reset below is carried over, including the case revision it was decided
         // at. A governance operation whose case has moved on will therefore still end as a
         // conflict when it is sent.
         fresh = op;
         fresh.operationId = fresh.idempotencyKey = VUSK_TRY(newCaseTaskSyncOperationID());
         fresh.protocolVersion = version;
         // A binding at protocol 2 with access revision 6 gives 6; at protocol 1 the field is 0,
         // as access revisions are compared only from protocol 2 on.
         fresh.expectedAccessRevision = version >= 2 ? b.accessRevision : 0;
         fresh.state = "pending";
         // The copy counts as never sent, so it can be discarded while pending. Its new createdAt
         // places it behind older operations in the list.
         fresh.attempts = 0;
         fresh.createdAt = now;
         fresh.lastAttemptAt.clear();
         fresh.nextAttemptAt.clear();
         fresh.lastErrorCode.clear();
         fresh.lastError.clear();
         // The old record is deleted, and extra adds the new one to the same write, so the store
         // does not hold both or neither.
         return true;
       },
       .replaced = true,
       .extra = [&](const domainstore::StoreSnapshot&, const Op&) -> Result<std::vector<domainstore::Mutation>> {
         const std::string raw = VUSK_TRY(json::Write(collaborationControlOperationToJSON(fresh)));
         VUSK_TRY(validateCollaborationControlOperation(fresh.operationId, raw));
         return std::vector<domainstore::Mutation>{domainstore::Mutation::Put("operations", fresh.operationId, json::Raw(raw))};
       }}));
  // The copy is returned as pending, not claimed; it must still pass through the begin step before
  // it may be sent.
  return collaborationControlOperationToJSON(fresh);
}

std::vector<CollaborationControlOperation> collaborationScopeControlOperations(const domainstore::StoreSnapshot& snap,
                                                                               std::string_view scope) {
  // Works on the caller's snapshot and does not read the store again, so the result agrees with
  // other tables taken from that snapshot.
  return ScopeOperations(snap, scope);
}

}  // namespace vusk::desktop
