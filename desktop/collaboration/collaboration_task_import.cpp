// Remote tasks reaching a case: the import of the server's tasks as local mirrors, and the
// confirmation that turns a shared local task into the mirror of the server's task. Both refuse
// anything that does not match exactly, and neither overwrites local state still waiting to be
// sent: they record a conflict instead.
#include <algorithm>
#include <mutex>
#include <set>

#include "desktop/account/projects_registry.h"
#include "desktop/collaboration/collaboration_bindings.h"
#include "desktop/collaboration/collaboration_sync.h"
#include "desktop/collaboration/collaboration_tasks.h"
#include "desktop/cases/case_tasks_write.h"
#include "desktop/core/page_request.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

// Error code that sets a full case apart from other refusals: the list import counts these tasks
// in overLimit instead of naming them in refused.
constexpr std::string_view kCaseTasksFull = "case_tasks_full";
// Returned as an error although the conflict itself is stored, so a caller that sees it must not
// conclude that nothing was written.
constexpr std::string_view kConflictKept = "远程事项已有更高修订，本机待同步状态已保留为冲突，需律师确认后才能继续";

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The part of a remote task that conflicts store and compare. Description and outcomePath are not
// in it, and the timestamp is trimmed here so that stray spaces do not make two answers differ.
CaseTaskSyncValue SyncValueFromRemoteInput(const RemoteCaseTaskInput& in) {
  return CaseTaskSyncValue{.status = in.status,
                           .title = in.title,
                           .priority = in.priority,
                           .plannedAt = in.plannedAt,
                           .assigneeName = in.assigneeName,
                           .reviewerName = in.reviewerName,
                           .creatorId = in.creatorId,
                           .assigneeId = in.assigneeId,
                           .reviewerId = in.reviewerId,
                           .revision = in.revision,
                           .updatedAt = Trimmed(in.remoteUpdatedAt)};
}

// Field by field and exact, revision and timestamp included. A field added to the sync value must
// be added here too, or two answers that differ in it pass as the same.
bool SameSyncValue(const CaseTaskSyncValue& a, const CaseTaskSyncValue& b) {
  return a.status == b.status && a.title == b.title && a.priority == b.priority && a.plannedAt == b.plannedAt &&
         a.assigneeName == b.assigneeName && a.reviewerName == b.reviewerName && a.creatorId == b.creatorId &&
         a.assigneeId == b.assigneeId && a.reviewerId == b.reviewerId && a.revision == b.revision &&
         a.updatedAt == b.updatedAt;
}

// Marks a confirmation that does not fit the operation or the local task. Failures returned
// without this code, such as a paused binding, can be told apart by it.
Error Refused(std::string message) { return Error::New(std::move(message), std::string(kTaskSaveConfirmationRefusedCode)); }

// The server's version of the task as a new or replacing mirror.
Result<CaseTask> MirrorOf(const RemoteCaseTaskInput& in, const std::string& remote_case_id, const std::string& scope,
                          const std::optional<CaseTask>& stored, const std::string& now) {
  // Built from scratch, not from the stored task: queued operations and a recorded conflict do not
  // carry over. DecideImport therefore turns aside tasks with unsent state before it comes here.
  CaseTask t{.id = in.id,
             .title = in.title,
             .description = in.description,
             .status = in.status,
             .priority = in.priority,
             .plannedAt = in.plannedAt,
             .assigneeName = in.assigneeName,
             .reviewerName = in.reviewerName,
             .outcomePath = in.outcomePath,
             .source = "remote",
             .remoteCaseId = remote_case_id,
             .remoteTaskId = in.id,
             .remoteRevision = in.revision,
             .remoteCreatorId = in.creatorId,
             .remoteAssigneeId = in.assigneeId,
             .remoteReviewerId = in.reviewerId,
             .remoteUpdatedAt = Trimmed(in.remoteUpdatedAt),
             .syncState = "synced",
             .accountScope = scope};
  // Normalised first, so that the empty checks for status, priority and planned time below see the
  // cleaned values.
  t = normalizeCaseTaskInput(std::move(t));
  if (t.status.empty()) t.status = "pending";
  if (t.priority.empty()) t.priority = "normal";
  if (!t.plannedAt.empty()) {
    // Parsed and written out again, so that the mirror holds the planned time in the program's own
    // format whatever RFC 3339 spelling the service used.
    auto at = ParseRFC3339(t.plannedAt);
    if (!at.ok()) return Error::New("远程事项计划时间无效");
    t.plannedAt = FormatRFC3339Nano(*at);
  }
  if (!validateCaseTaskOutcomePath(t.outcomePath).ok()) return Error::New("远程成果位置不是本案安全相对路径");
  // A replaced mirror keeps the creation time it had on this machine; a new one gets the import
  // time.
  t.createdAt = stored ? stored->createdAt : now;
  t.updatedAt = now;
  // The remote input carries no completion time, so the import time stands in for it.
  if (t.status == "completed") t.completedAt = now;
  // The mirror is checked in its JSON form by the task validator before it is handed on, so a bad
  // remote task fails here by itself and does not reach the write shared with the others.
  auto encoded = json::Write(caseTaskToJSON(t));
  if (!encoded.ok() || !validateCaseTask(t.id, *encoded).ok()) return Error::New("远程事项内容不符合本机安全规则");
  return t;
}

}  // namespace

// Checks shape, not meaning: a missing or null key leaves the field at its default, an unknown key
// is ignored, and a wrong type fails the whole task. Ids, negative numbers and revision 0 are
// judged later by DecideImport.
Result<RemoteCaseTaskInput> remoteCaseTaskInputFromJSON(const json::Value& v) {
  if (!v.is_object()) return Error::New("远程事项格式无效");
  RemoteCaseTaskInput in;
  bool ok = true;
  // A wrong type just clears ok, and the one error is returned after the fields have been read.
  const auto str = [&](const char* key, std::string& out) {
    if (auto it = v.find(key); it != v.end() && !it->is_null()) it->is_string() ? void(out = *it) : void(ok = false);
  };
  // An unsigned number above INT64_MAX, such as 9223372036854775808, is refused because it would
  // turn into another value in the signed field. Negative numbers pass here and are refused by
  // DecideImport.
  const auto i64 = [&](const char* key, int64_t& out) {
    if (auto it = v.find(key); it != v.end() && !it->is_null()) {
      it->is_number_integer() && !(it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX) ? void(out = *it)
                                                                                                 : void(ok = false);
    }
  };
  for (auto [key, out] : {std::pair{"id", &in.id}, {"title", &in.title}, {"description", &in.description},
                          {"status", &in.status}, {"priority", &in.priority}, {"plannedAt", &in.plannedAt},
                          {"outcomePath", &in.outcomePath}, {"assigneeName", &in.assigneeName},
                          {"reviewerName", &in.reviewerName}, {"remoteUpdatedAt", &in.remoteUpdatedAt}}) {
    str(key, *out);
  }
  i64("creatorId", in.creatorId);
  i64("assigneeId", in.assigneeId);
  i64("reviewerId", in.reviewerId);
  // Read apart from the ids because the field is unsigned: -1 must be refused before the
  // conversion would make it a huge revision that outranks what is stored. 0 passes here.
  if (auto it = v.find("revision"); it != v.end() && !it->is_null()) {
    it->is_number_unsigned() || (it->is_number_integer() && it->get<int64_t>() >= 0) ? void(in.revision = *it)
                                                                                     : void(ok = false);
  }
  if (!ok) return Error::New("远程事项格式无效");
  return in;
}

namespace {

// What the server's task does to the case's tasks: nothing, a write, or a conflict kept (a write
// that records what the server says beside the local state still waiting to be sent).
struct importDecision {
  // Empty when there is nothing to write. With conflict set as well, the conflict is already on
  // record; without it, the mirror is up to date.
  std::optional<CaseTask> next;
  // "create", "update" or "sync", used as the action of the change; empty when next is.
  std::string action;
  bool conflict = false;
};

// Decides from the snapshot and writes nothing, so the list import can run it again after a lost
// write. task_count comes from the caller because a batch also has to count tasks it has decided
// to create but not yet stored.
Result<importDecision> DecideImport(const domainstore::StoreSnapshot& snapshot, const RemoteCaseTaskInput& in,
                                    const std::string& remote_case_id, const std::string& scope, const std::string& now,
                                    size_t task_count) {
  // The id must arrive trimmed and in lower case, as both callers pass it. A task without a
  // revision reads as 0 and stops here.
  if (!validCaseTaskID(in.id) || in.revision == 0 || in.creatorId < 0 || in.assigneeId < 0 || in.reviewerId < 0) {
    return Error::New("远程事项标识或修订号无效");
  }
  const std::optional<CaseTask> stored = caseTaskFromSnapshot(snapshot, in.id);
  if (stored) {
    const CaseTask& m = *stored;
    // A mirror that names no account may be taken over by the signed-in one, provided no operation
    // is queued and no conflict recorded whose owner would be unknown.
    const bool claimable = m.accountScope.empty() && m.syncOperations.empty() && !m.syncConflict;
    // The same id on a purely local task, or on a mirror of another case or account, is a
    // collision. Going on would replace that task with the server's.
    if (m.source != "remote" || m.remoteCaseId != remote_case_id || m.remoteTaskId != in.id ||
        !(m.accountScope == scope || claimable)) {
      return Error::New("远程事项标识与本机事项冲突，未覆盖任何本机数据");
    }
    const bool claim = m.accountScope.empty();
    // For a mirror already owned by this account an older answer is simply ignored further down;
    // an unclaimed one is refused, since claiming would replace the newer content with the older.
    if (claim && m.remoteRevision > in.revision) {
      return Error::New("旧绑定中的本机事项修订高于服务器；为避免覆盖，已停止认领");
    }
    bool fill = false;
    // Within one revision the numeric ids must not change, and 0 means not known. Stored 0 with 7
    // arriving asks for a fill, stored 7 with 9 arriving is an error, and stored 7 with 0 arriving
    // changes nothing.
    if (in.revision == m.remoteRevision) {
      for (auto [s, i] : {std::pair{m.remoteCreatorId, in.creatorId}, {m.remoteAssigneeId, in.assigneeId},
                          {m.remoteReviewerId, in.reviewerId}}) {
        if (s > 0 && i > 0 && s != i) return Error::New("服务器事项在同一修订号下返回了不同的数值身份，已停止更新");
        if (s == 0 && i > 0) fill = true;
      }
    }
    // A claim skips these shortcuts: even at an equal revision it needs a write, to put the
    // account on the mirror.
    if (!claim) {
      if (fill) {
        // Touches just the missing ids, so it is allowed while local changes wait to be sent.
        // Afterwards the same answer finds nothing to fill and writes nothing.
        CaseTask next = m;
        if (next.remoteCreatorId == 0) next.remoteCreatorId = in.creatorId;
        if (next.remoteAssigneeId == 0) next.remoteAssigneeId = in.assigneeId;
        if (next.remoteReviewerId == 0) next.remoteReviewerId = in.reviewerId;
        next.updatedAt = now;
        return importDecision{.next = std::move(next), .action = "sync"};
      }
      // Equal or older revisions end here, which is why importing the same list twice reports no
      // change the second time.
      if (m.remoteRevision >= in.revision) return importDecision{};
      // With the mirror at revision 4 and a conflict recorded against 6, an answer of 5 or 6 adds
      // nothing, while 7 goes on and renews the recorded remote side. A 6 whose fields differ from
      // the recorded 6 is an error.
      if (m.syncConflict && m.syncConflict->remote.revision >= in.revision) {
        if (m.syncConflict->remote.revision == in.revision &&
            !SameSyncValue(m.syncConflict->remote, SyncValueFromRemoteInput(in))) {
          return Error::New("服务器事项在同一修订号下返回了不同协作字段，已停止更新本机冲突");
        }
        return importDecision{.conflict = true};
      }
    }
    // The state is checked as well as the queue, because a task can be marked as unsent or failed
    // while its queue is empty; replacing it would lose the local values.
    const bool pending = !m.syncOperations.empty() || m.syncConflict || m.syncState == "pending_upload" ||
                         m.syncState == "retry_wait" || m.syncState == "auth_required" || m.syncState == "conflict" ||
                         m.syncState == "error";
    if (pending) {
      // The local state waits to be sent: keep it and record what the server says. An unclaimed
      // mirror is claimed first, so that the conflict belongs to the signed-in account.
      CaseTask next = m;
      // remoteRevision stays as it was, so the server's version still counts as newer and is not
      // taken for applied. The queued operations stay in the copy too.
      next.accountScope = scope;
      next.syncState = "conflict";
      next.syncConflict = CaseTaskSyncConflict{
          .operationId = m.syncOperations.empty() ? "" : m.syncOperations.front().operationId,
          .accountScope = scope,
          .detectedAt = now,
          .local = caseTaskLocalSyncValue(m),
          .remote = SyncValueFromRemoteInput(in)};
      next.updatedAt = now;
      return importDecision{.next = std::move(next), .action = "sync", .conflict = true};
    }
  } else if (task_count >= kMaxCaseTasks) {
    // Applies to tasks not yet stored; a full case still takes updates of the mirrors it has.
    return Error::New("案件事项已达到 " + std::to_string(kMaxCaseTasks) + " 项上限", std::string(kCaseTasksFull));
  }
  // A stored task that gets here has nothing unsent, so replacing it whole loses no waiting
  // change.
  CaseTask next = VUSK_TRY(MirrorOf(in, remote_case_id, scope, stored, now));
  return importDecision{.next = std::move(next), .action = stored ? "update" : "create"};
}

// A mirror whose task the service no longer lists: it stays as the case's own task, shared no
// more, with what the lawyer did to it; what waited to be sent for it goes.
CaseTask Detached(const CaseTask& m, const std::string& now) {
  // Works on a copy, since the caller also needs the untouched task as the state before the
  // change.
  CaseTask t = m;
  clearCaseTaskCollaboration(t);
  t.updatedAt = now;
  return t;
}

struct importTarget {
  collaborationOwnedRoot owned;
  // Trimmed and in lower case, the form in which it is compared with the remoteCaseId of stored
  // mirrors.
  std::string remote;
};

// Shared entry check of both imports: the folder must belong to the signed-in account and be bound
// to the very remote case named in the request. Without the second check, tasks of one case could
// be mirrored into another's folder.
Result<importTarget> ImportTarget(Account& account, const json::Value& request) {
  const AuthSession& session = account.session;
  const std::string root = VUSK_TRY(pageRequestString(request, "workspaceRoot"));
  const std::string scope = VUSK_TRY(session.authenticatedAccountScope());
  collaborationOwnedRoot owned = VUSK_TRY(requireCollaborationOwnedCaseRoot(session, scope, root));
  const std::string remote = ToLowerASCII(TrimSpace(VUSK_TRY(pageRequestString(request, "remoteCaseId"))));
  if (!VUSK_TRY(collaborationCaseBindingMatchesRoot(session, remote, root, false))) {
    return Error::New("远程案件尚未关联到这个本机案卷");
  }
  return importTarget{std::move(owned), remote};
}

}  // namespace

Result<json::Value> ImportRemoteCaseTask(Account& account, const json::Value& request) {
  const AuthSession& session = account.session;
  const importTarget target = VUSK_TRY(ImportTarget(account, request));
  const std::string scope = VUSK_TRY(session.authenticatedAccountScope());
  // A request without a task reads as an empty object, whose empty id DecideImport then refuses.
  RemoteCaseTaskInput in = VUSK_TRY(remoteCaseTaskInputFromJSON(request.value("task", json::Value::object())));
  in.id = ToLowerASCII(TrimSpace(in.id));
  const openedCaseTasks opened = VUSK_TRY(openCaseTasks(target.owned.root));
  const std::string now = VUSK_TRY(caseTaskMutationTimestamp(opened.snapshot, caseTaskNow()));
  const auto revalidate = [&] { return revalidateCollaborationOwnedProject(session, scope, target.owned.access); };
  const importDecision d =
      VUSK_TRY(DecideImport(opened.snapshot, in, target.remote, scope, now, caseTaskCount(opened.snapshot)));
  // Nothing to write: a conflict already on record is reported again, otherwise the current tasks
  // are returned as they stand.
  if (!d.next) {
    if (d.conflict) return Error::New(std::string(kConflictKept));
    json::Value snapshot =
        caseTaskSnapshotJSON(opened.store.Path(), *VUSK_TRY(readCaseTaskReplay(opened.store)), caseTaskNow());
    // Checked after the read, so that the tasks are not handed out if the sign-in or the case
    // access changed meanwhile.
    VUSK_TRY(revalidate());
    return snapshot;
  }
  const std::optional<CaseTask> stored = caseTaskFromSnapshot(opened.snapshot, in.id);
  const CaseTaskEvent event = VUSK_TRY(newCaseTaskEvent(opened.snapshot, d.action, d.next->id, stored ? &*stored : nullptr, *d.next));
  // The commit gets the snapshot the decision was made on together with the sign-in check. Reading
  // back is skipped for a conflict, because the answer is then the error below.
  json::Value written = VUSK_TRY(commitCaseTaskChange(
      account, {.opened = opened,
                .task = *d.next,
                .event = event,
                .access = target.owned.access,
                .root = target.owned.root,
                .conflictMessage = d.action == "update" ? "本机事项刚刚发生变化，请重新同步" : "",
                .revalidate = revalidate,
                .readBack = !d.conflict}));
  if (d.conflict) return Error::New(std::string(kConflictKept));
  return written;
}

// One bad task does not fail the call: refusals, conflicts and tasks over the limit are reported
// beside the count of changes, and what remains is written together.
Result<json::Value> ImportRemoteCaseTasks(Account& account, const json::Value& request) {
  const AuthSession& session = account.session;
  const importTarget target = VUSK_TRY(ImportTarget(account, request));
  const std::string scope = VUSK_TRY(session.authenticatedAccountScope());
  const auto tasks = request.find("tasks");
  // The margin of 100 lets a list slightly over the case limit through, so that the surplus is
  // counted in overLimit instead of the whole list being refused.
  if (tasks == request.end() || !tasks->is_array() || tasks->size() > kMaxCaseTasks + 100) {
    return Error::New("远程事项列表无效");
  }
  const auto complete = request.find("complete");
  // Anything but a true boolean counts as a partial list, and a partial list detaches nothing.
  const bool listed_whole = complete != request.end() && complete->is_boolean() && complete->get<bool>();
  const auto revalidate = [&] { return revalidateCollaborationOwnedProject(session, scope, target.owned.access); };
  // A write lost to another writer of the case's tasks is decided again on the fresh store.
  for (int attempt = 0;; ++attempt) {
    // Opened anew on each attempt, and the results below start empty again, so a retry carries
    // over no decision made on the outdated store.
    const openedCaseTasks opened = VUSK_TRY(openCaseTasks(target.owned.root));
    const std::string now = VUSK_TRY(caseTaskMutationTimestamp(opened.snapshot, caseTaskNow()));
    std::vector<caseTaskChange> changes;
    json::Value refused = json::Value::array(), detached = json::Value::array();
    uint64_t conflicts = 0, over_limit = 0;
    size_t count = caseTaskCount(opened.snapshot);
    std::set<std::string> listed;
    for (const json::Value& raw : *tasks) {
      auto in = remoteCaseTaskInputFromJSON(raw);
      if (in.ok()) in->id = ToLowerASCII(TrimSpace(in->id));
      // Noted before the decision, so a task that DecideImport refuses still counts as listed and
      // its mirror is not detached as deleted.
      if (in.ok()) listed.insert(in->id);
      auto d = in.ok() ? DecideImport(opened.snapshot, *in, target.remote, scope, now, count) : in.error();
      if (!d.ok()) {
        if (d.error().Has(kCaseTasksFull)) {
          ++over_limit;
        } else if (refused.size() < 50) {
          // At most 50 refusals are named, which bounds the answer; further ones are dropped from
          // it without a count.
          refused.push_back({{"taskId", in.ok() ? in->id : ""}, {"reason", d.error().Text()}});
        }
        continue;
      }
      // Counted even when the conflict was recorded earlier and needs no write, so conflicts can
      // be above 0 while changed is 0.
      if (d->conflict) ++conflicts;
      if (!d->next) continue;
      // The snapshot does not contain this batch's new tasks. With one place left, the first new
      // task takes it and the second must already see the case as full.
      if (d->action == "create") ++count;
      // The order matters: braced initialisers run left to right, so before looks up the id while
      // next still holds it, and after moves it away last.
      changes.push_back({.action = d->action, .before = caseTaskFromSnapshot(opened.snapshot, d->next->id),
                         .after = std::move(*d->next)});
    }
    // The service lists the case's tasks whole: a shared task it no longer lists was deleted there.
    if (listed_whole) {
      for (const CaseTask& t : opened.replay->tasks) {
        // Mirrors of other cases or accounts are left alone, since this list says nothing about
        // them. An unclaimed mirror of this case is detached like the account's own.
        if (t.source != "remote" || t.remoteCaseId != target.remote || listed.contains(t.remoteTaskId) ||
            !(t.accountScope == scope || t.accountScope.empty())) {
          continue;
        }
        changes.push_back({.action = "sync", .before = t, .after = Detached(t, now)});
        detached.push_back({{"taskId", t.id}, {"title", t.title}});
      }
    }
    // changed counts written tasks of every sort: new, updated, filled, put in conflict and
    // detached.
    json::Value out{{"changed", changes.size()}, {"conflicts", conflicts}, {"overLimit", over_limit},
                    {"refused", std::move(refused)}, {"detached", std::move(detached)}};
    // Without a change there is neither a write nor an event, so a sync cycle that brings nothing
    // new causes no refresh.
    if (changes.empty()) {
      VUSK_TRY(revalidate());
      return out;
    }
    // Deciding a long list takes time, so the sign-in is checked once more right before the write.
    VUSK_TRY(revalidate());
    auto applied = applyCaseTaskChanges(opened.store, opened.snapshot, changes);
    // Attempts 0 to 4 may go round again, six tries in all; a conflict on the sixth, or another
    // error on an earlier one, is returned.
    if (!applied.ok() && applied.error().Has(domainstore::kRevisionConflictCode) && attempt < 5) continue;
    VUSK_TRY(applied);
    // The tasks are already stored here; a failure now holds back the event and the result, not
    // the write.
    VUSK_TRY(revalidate());
    // One event for the whole batch, tied to the account and sign-in generation captured at the
    // start.
    account.emitAuthenticatedRuntimeEvent(target.owned.access.AccountKey, target.owned.access.AuthGeneration,
                                          "case-tasks:changed", json::Value{{"workspaceRoot", target.owned.root}});
    return out;
  }
}

// Ends in one of three ways once the server's answer matches the operation: the task becomes a
// synced mirror, keeps later status changes queued on the new revision, or is marked as a
// conflict. Repeating a confirmation that is already applied returns Ok without a write.
Status confirmTaskSaveControlOperation(Account& account, const CollaborationControlOperation& op,
                                       const RemoteCaseTaskInput& given) {
  const AuthSession& session = account.session;
  if (op.kind != "task_save" || op.state != "in_flight") return Refused("事项确认对应的待同步操作无效");
  RemoteCaseTaskInput server = given;
  server.id = ToLowerASCII(TrimSpace(server.id));
  // Trimmed before the comparison below, where a stray space would otherwise refuse the
  // confirmation.
  for (std::string* s : {&server.title, &server.status, &server.priority, &server.plannedAt, &server.assigneeName,
                         &server.reviewerName, &server.remoteUpdatedAt}) {
    *s = Trimmed(*s);
  }
  // The answer must be the direct result of this operation: an edit sent from revision 3 is
  // confirmed by revision 4 and no other, with the title, priority, status and planned time that
  // were sent.
  if (server.id != op.taskId || server.revision != op.expectedRevision + 1 || server.title != op.title ||
      server.priority != op.priority || server.status != op.taskStatus || server.plannedAt != op.plannedAt ||
      server.remoteUpdatedAt.empty() || !validateCaseTaskSyncValue(SyncValueFromRemoteInput(server)).ok()) {
    return Refused("服务器事项确认与本机待同步快照不一致");
  }
  std::string root;
  {
    // Held just while the bindings are read and released before the case's tasks are opened.
    std::lock_guard lock(collaborationStateMu());
    const collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
    for (const auto& b : file.bindings) {
      // A paused binding is passed over and ends as if there were none; an unavailable one stops
      // with its own error.
      if (b.accountScope == op.accountScope && b.remoteCaseId == op.caseId && !b.paused) {
        if (b.unavailable) return errLocalCaseUnavailable();
        root = b.workspaceRoot;
        break;
      }
    }
  }
  // A plain error without the refusal code: the server's answer itself was fine, there is just no
  // active binding to write it through.
  if (root.empty()) return Error::New("该协作案件未关联或本机连接已暂停，服务器确认尚未写入本机");
  const collaborationOwnedRoot owned = VUSK_TRY(requireCollaborationOwnedCaseRoot(session, op.accountScope, root));
  const openedCaseTasks opened = VUSK_TRY(openCaseTasks(owned.root));
  const std::optional<CaseTask> local = caseTaskFromSnapshot(opened.snapshot, op.taskId);
  if (!local) return Refused("服务器已确认事项，但对应本机事项不存在；待同步记录已冻结");
  if (local->source == "remote") {
    if (local->accountScope != op.accountScope || local->remoteCaseId != op.caseId || local->remoteTaskId != op.taskId) {
      return Refused("同一事项标识已关联到其他账号或案件，未覆盖本机数据");
    }
    // The mirror already has this revision or a later one, for instance because an import brought
    // it first, so there is nothing left to apply.
    if (local->remoteRevision >= server.revision) return Ok();
    // The conflict branch below stores this operation id, and it is recognised here when the same
    // confirmation comes again.
    if (local->syncConflict && local->syncConflict->operationId == op.operationId) return Ok();
    // The lawyer's edit of the shared task, taken by the service as its next revision: applied
    // below as a first share is.
    if (local->remoteRevision != op.expectedRevision) return Refused("本机远程事项映射已变化，待同步记录已冻结");
  }
  const std::string now = VUSK_TRY(caseTaskMutationTimestamp(opened.snapshot, caseTaskNow()));
  // Starts from the local task, so fields that are not set below, such as the description, keep
  // their local values.
  CaseTask next = VUSK_TRY(cloneCaseTask(*local));
  next.source = "remote";
  next.accountScope = op.accountScope;
  next.remoteCaseId = op.caseId;
  next.remoteTaskId = op.taskId;
  // Set in all three outcomes, a conflict included: the service did accept the operation, so the
  // mirror stands at its new revision.
  next.remoteRevision = server.revision;
  next.remoteCreatorId = server.creatorId;
  next.remoteAssigneeId = server.assigneeId;
  next.remoteReviewerId = server.reviewerId;
  next.remoteUpdatedAt = server.remoteUpdatedAt;
  // Emptied for the synced and conflict outcomes; the branch for later status changes puts the
  // queue back with new revisions.
  next.syncOperations.clear();
  next.updatedAt = now;
  // Compared with the values frozen in the operation. The timestamp also catches edits to fields
  // that are not compared here.
  const bool unchanged = local->updatedAt == op.localTaskUpdatedAt && local->title == op.title &&
                         local->priority == op.priority && local->plannedAt == op.plannedAt &&
                         local->status == op.taskStatus;
  // Status changes she made after the edit or first share waited behind it (they never left),
  // queued from its revision: they now go out from the revision the service gave it.
  const std::vector<CaseTaskSyncOperation>& queued = local->syncOperations;
  const bool behind_share = local->source == "remote" || (local->accountScope == op.accountScope &&
                                                          local->remoteCaseId == op.caseId &&
                                                          local->remoteTaskId == op.taskId);
  // Status and timestamp are left out on purpose, as the queued status change altered both. The
  // queue must start from the operation's own revision and status, and an entry that has been
  // attempted rules this path out, because the service may already have seen it.
  const bool moved_since =
      behind_share && !queued.empty() && queued.front().expectedRevision == op.expectedRevision &&
      (queued.front().fromStatus.empty() || queued.front().fromStatus == op.taskStatus) &&
      std::all_of(queued.begin(), queued.end(), [](const CaseTaskSyncOperation& q) { return q.attempts == 0; }) &&
      local->title == op.title && local->priority == op.priority && local->plannedAt == op.plannedAt;
  if (moved_since) {
    next.title = server.title;
    next.priority = server.priority;
    next.plannedAt = server.plannedAt;
    next.assigneeName = server.assigneeName;
    next.reviewerName = server.reviewerName;
    next.syncOperations = queued;
    // Each status change is expected to raise the revision by one. If the server answered 4, two
    // queued changes are sent from 4 and 5.
    for (size_t k = 0; k < next.syncOperations.size(); ++k) {
      next.syncOperations[k].expectedRevision = server.revision + k;
    }
    // The local status is not overwritten here: it already shows the later change, which now
    // starts from the status the service confirmed.
    next.syncOperations.front().fromStatus = server.status;
    next.syncState = "pending_upload";
    next.syncConflict.reset();
  } else if (unchanged) {
    next.status = server.status;
    next.title = server.title;
    next.priority = server.priority;
    next.plannedAt = server.plannedAt;
    next.assigneeName = server.assigneeName;
    next.reviewerName = server.reviewerName;
    next.syncState = "synced";
    next.syncConflict.reset();
  } else {
    // The local side is dated to the revision the operation was sent from, so the record shows it
    // as older than the server's side.
    CaseTaskSyncValue mine = caseTaskLocalSyncValue(*local);
    mine.revision = op.expectedRevision;
    next.syncState = "conflict";
    next.syncConflict = CaseTaskSyncConflict{.operationId = op.operationId,
                                             .accountScope = op.accountScope,
                                             .detectedAt = now,
                                             .local = mine,
                                             .remote = SyncValueFromRemoteInput(server)};
  }
  // Checked before the commit, because an invalid record would make the store unreadable as a
  // whole.
  auto encoded = json::Write(caseTaskToJSON(next));
  if (!encoded.ok()) return Error::Wrap("服务器事项确认无法安全写入本机", std::move(encoded).error());
  if (Status s = validateCaseTask(next.id, *encoded); !s.ok()) {
    return Error::Wrap("服务器事项确认无法安全写入本机", std::move(s).error());
  }
  const CaseTaskEvent event = VUSK_TRY(newCaseTaskEvent(opened.snapshot, "sync", next.id, &*local, next));
  // Decided on the snapshot opened above; a task changed since then gives the message below
  // instead of being overwritten. The result is not used, so nothing is read back.
  VUSK_TRY(commitCaseTaskChange(account, {.opened = opened,
                                          .task = next,
                                          .event = event,
                                          .access = owned.access,
                                          .root = owned.root,
                                          .conflictMessage = "本机事项在服务器确认时再次变化，待同步记录已保留",
                                          .revalidate = [&] {
                                            // Checks against the operation's account, which need
                                            // not be the one signed in by the time of the write.
                                            return revalidateCollaborationOwnedProject(session, op.accountScope,
                                                                                       owned.access);
                                          },
                                          .readBack = false}));
  return Ok();
}

}  // namespace vusk::desktop
