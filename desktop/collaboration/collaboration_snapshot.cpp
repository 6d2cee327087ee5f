// The account's collaboration view for the web interface: the inbox (notifications of a case
// whose access ended shown without their content), the outbox and task sync counts, and the
// health the interface reports after each sync cycle.
#include <algorithm>
#include <map>
#include <set>

#include "desktop/account/projects_registry.h"
#include "desktop/cases/case_tasks_ops.h"
#include "desktop/cases/case_tasks_write.h"
#include "desktop/collaboration/collaboration_methods.h"
#include "desktop/collaboration/collaboration_notices.h"

namespace vusk::desktop {
namespace {

Error Err(std::string_view text) { return Error::New(std::string(text)); }

// Finds the row whose key collaborationScopeKey derives from the scope. A missing row, or one that
// does not parse to an object, gives an idle record with cursor 0. UpdateCollaborationSyncHealth
// writes back what it gets here, so an account's first health report creates its row from that
// default.
json::Value AccountOf(const domainstore::StoreSnapshot& snap, const std::string& scope) {
  const std::string key = collaborationScopeKey(scope);
  if (auto t = snap.Tables.find("accounts"); t != snap.Tables.end()) {
    for (const domainstore::Record& r : t->second) {
      if (r.Key != key) continue;
      auto v = json::Parse(r.Value, {.allow_duplicate_keys = true});
      if (v.ok() && v->is_object()) return *v;
    }
  }
  return json::Value{{"accountScope", scope}, {"cursor", 0}, {"status", "idle"}, {"lastAttemptAt", ""},
                     {"lastSuccessAt", ""},   {"lastError", ""}, {"updatedAt", collaborationNow()}};
}

// Builds the notice anew instead of erasing fields, so the task, the actor and any member added
// later are left behind. Id, sequence and times stay, so the notice can still be ordered and
// marked presented.
json::Value EndedForm(const json::Value& n) {
  json::Value out{{"id", n.value("id", "")},         {"deliverySeq", n.value("deliverySeq", uint64_t{0})},
                  {"kind", "access_ended"},          {"caseId", n.value("caseId", "")},
                  {"payload", {{"reason", "access_ended"}}}, {"createdAt", n.value("createdAt", "")},
                  {"readAt", n.value("readAt", "")}, {"presentedAt", n.value("presentedAt", "")}};
  return out;
}

// An invitation to a case whose access ended stays an invitation; all else is shown ended.
json::Value AfterAccessEnded(const json::Value& n) {
  json::Value out = EndedForm(n);
  if (n.value("kind", "") != "case_invitation_created") return out;
  // A payload that is not an object gives two empty strings, which fail the checks below, so the
  // notice stays in its ended form.
  const json::Value payload = n.value("payload", json::Value::object());
  const std::string invitation = payload.is_object() ? payload.value("invitationId", "") : "";
  const std::string role = payload.is_object() ? payload.value("role", "") : "";
  if (!invitation.starts_with("invite-") || invitation.size() > 100 || (role != "reviewer" && role != "member")) {
    return out;
  }
  // Just the two checked values are put back; other members of the stored payload stay behind.
  out["kind"] = "case_invitation_created";
  out["payload"] = json::Value{{"invitationId", invitation}, {"role", role}};
  return out;
}

// Rows of another account scope, and rows that do not parse to an object, are passed over. The
// result runs from the lowest deliverySeq to the highest, and rows with equal numbers keep their
// table order. GetCollaborationSyncSnapshot relies on this when it reverses its list.
std::vector<json::Value> InboxOf(const domainstore::StoreSnapshot& snap, const std::string& scope) {
  std::vector<json::Value> out;
  if (auto t = snap.Tables.find("inbox"); t != snap.Tables.end()) {
    for (const domainstore::Record& r : t->second) {
      auto v = json::Parse(r.Value, {.allow_duplicate_keys = true});
      if (v.ok() && v->is_object() && v->value("accountScope", "") == scope) out.push_back(std::move(*v));
    }
  }
  std::stable_sort(out.begin(), out.end(), [](const json::Value& a, const json::Value& b) {
    return a.value("deliverySeq", uint64_t{0}) < b.value("deliverySeq", uint64_t{0});
  });
  return out;
}

}  // namespace

// Reads the account row, the notices and the control operations from one store snapshot, and the
// tasks from each available case's workspace. The bindings must be read before notices and
// operations are gone through, since the active and ended sets decide how both are treated.
Result<json::Value> GetCollaborationSyncSnapshot(Account& account) {
  AuthSession& session = account.session;
  const collaborationStorageAccess access = VUSK_TRY(collaborationAuthenticatedStorageAccess(session));
  const std::string& scope = access.accountScope;
  auto store = VUSK_TRY(openCollaborationSync());
  const domainstore::StoreSnapshot snap = VUSK_TRY(store.Snapshot());
  const json::Value record = AccountOf(snap, scope);
  json::Value out{{"accountScope", scope},
                  {"cursor", record.value("cursor", uint64_t{0})},
                  {"status", record.value("status", "idle")}};
  // Empty values are left out of the result, so a reader must take a missing member as not set.
  for (const char* key : {"lastAttemptAt", "lastSuccessAt", "lastError"}) {
    if (!record.value(key, "").empty()) out[key] = record.value(key, "");
  }

  // Without the bindings every case would look inactive and its work would be counted as paused,
  // so a failed read ends the call.
  auto listed = ListCollaborationCaseBindings(account);
  if (!listed.ok()) return Err("本机协作案件绑定数据不可读，无法确认同步状态");
  // A case paused for a reason other than access_ended is in neither set: its task operations
  // count as paused, but the pause does not strip its notices. An unavailable binding that is not
  // paused still makes its case active, so control operations for it count as pending.
  std::set<std::string> active, ended;
  std::vector<json::Value> bindings;
  json::Value unavailable = json::Value::array();
  for (const json::Value& b : (*listed)["bindings"]) {
    const std::string remote = b.value("remoteCaseId", "");
    const bool paused = b.value("paused", false);
    if (!paused) active.insert(remote);
    if (paused && b.value("pauseReason", "") == "access_ended") ended.insert(remote);
    bindings.push_back(b);
  }

  const std::vector<json::Value> inbox = InboxOf(snap, scope);
  // Holds the highest deliverySeq among a case's removal notices; a new entry starts at 0. With
  // removals at 5 and 12 the entry is 12, so notices 8 and 12 are shown ended below, while notice
  // 13 is not covered by the removal.
  std::map<std::string, uint64_t> removed;
  for (const json::Value& n : inbox) {
    if (n.value("kind", "") == "case_member_removed" && !n.value("caseId", "").empty()) {
      uint64_t& seq = removed[n.value("caseId", "")];
      seq = std::max(seq, n.value("deliverySeq", uint64_t{0}));
    }
  }
  json::Value notifications = json::Value::array(), unpresented = json::Value::array();
  uint64_t set_aside_notices = 0;
  for (const json::Value& n : inbox) {
    // Such a row goes into neither list, so the interface gets no id from here to mark it
    // presented. validateCollaborationSyncNotification refuses a redacted row that has a
    // presentedAt.
    if (n.value("kind", "") == "access_redacted") continue;
    const std::string case_id = n.value("caseId", "");
    json::Value shown = n;
    // A notice up to and including the latest removal takes the ended form even if it is an
    // invitation. A later one can reach the second branch, where a well-formed invitation stays
    // readable. With the branches swapped, an invitation from before the removal would come back
    // once the binding is marked ended.
    if (auto r = removed.find(case_id); r != removed.end() && r->second >= n.value("deliverySeq", uint64_t{0})) {
      shown = EndedForm(n);
      // The removal itself still says who ended her access.
      if (n.value("kind", "") == "case_member_removed" && n.value("actorId", int64_t{0}) > 0) {
        shown["actorId"] = n.value("actorId", int64_t{0});
        shown["actorName"] = n.value("actorName", "");
      }
    } else if (ended.contains(case_id)) {
      shown = AfterAccessEnded(n);
    }
    if (shown.value("presentedAt", "").empty()) {
      // The kind is read from the shown form, so a notice that was turned into access_ended is not
      // counted as set aside.
      const std::string kind = shown.value("kind", "");
      if (kind == kSetAsideCollaborationNotificationKind || kind == kUnknownCollaborationNotificationKind) ++set_aside_notices;
      // This copy has to be made before shown is moved from below.
      unpresented.push_back(shown);
    }
    notifications.push_back(std::move(shown));
  }
  // Turns this list to newest first; unpresented stays in delivery order, oldest first.
  std::reverse(notifications.begin(), notifications.end());

  // An operation goes into either pending or paused_ops, and the state counters overlap with
  // pending. One control operation in retry_wait for an active case adds 1 to pending, waiting and
  // retry.
  uint64_t pending = 0, conflicts = 0, retry = 0, auth = 0, permanent = 0, paused_ops = 0, paused_conflicts = 0;
  // Of these: what will still go by itself, what the service refused for good, and what was set
  // aside when the case's access changed (sent again or given up by the lawyer).
  uint64_t waiting = 0, refused = 0, set_aside = 0;
  const auto count_state = [&](const std::string& state, const std::string& code) {
    if (state == "conflict") ++conflicts;
    if (state == "retry_wait") ++retry;
    if (state == "auth_required") ++auth;
    if (state == "permanent_error") {
      ++permanent;
      // The condition picks the counter itself, not a copy of its value, so permanent equals
      // refused plus set_aside at the end.
      ++(code == "access_revalidation_required" ? set_aside : refused);
    }
  };
  // retry_wait and auth_required pass this test, so such operations are counted in waiting as well
  // as in their own counters.
  const auto goes_by_itself = [](const std::string& state) { return state != "permanent_error" && state != "conflict"; };
  if (auto t = snap.Tables.find("operations"); t != snap.Tables.end()) {
    for (const domainstore::Record& r : t->second) {
      auto v = json::Parse(r.Value, {.allow_duplicate_keys = true});
      if (!v.ok() || !v->is_object() || v->value("accountScope", "") != scope) continue;
      const std::string case_id = v->value("caseId", ""), state = v->value("state", "");
      // The word of a pause is sent while the pause lasts: it waits for no resume.
      const std::string kind = v->value("kind", "");
      // An operation is paused when it names a case with no active binding. An answer to an
      // invitation is exempt and counts as pending even if its case is not among the active ones.
      if (!case_id.empty() && kind != "invitation_respond" && !collaborationSentWhilePaused(kind) &&
          !active.contains(case_id)) {
        // Paused work skips count_state, so its retries and errors do not show in the totals for
        // active work.
        ++paused_ops;
        if (state == "conflict") ++paused_conflicts;
        continue;
      }
      ++pending;
      if (goes_by_itself(state)) ++waiting;
      count_state(state, v->value("lastErrorCode", ""));
    }
  }
  for (const json::Value& b : bindings) {
    // A case that left this account's projects is reported and skipped; the others go on.
    if (b.value("unavailable", false)) {
      unavailable.push_back(json::Value{{"remoteCaseId", b.value("remoteCaseId", "")}});
      continue;
    }
    // The decoded tasks (the page's snapshot carries each task as its stored text).
    auto tasks = readOwnedCaseTasks(account, b.value("workspaceRoot", ""));
    // Unlike an unavailable binding, a case whose tasks cannot be read fails the whole call,
    // because leaving its operations out would make the totals too low.
    if (!tasks.ok()) return Err("已启用案件的本机协作事项数据不可读，无法确认同步状态");
    const bool is_active = active.contains(b.value("remoteCaseId", ""));
    for (const CaseTask& task : tasks->replay->tasks) {
      if (task.accountScope != scope) continue;
      const bool conflict = task.syncConflict.has_value();
      const uint64_t n = task.syncOperations.size();
      if (!is_active) {
        paused_ops += n;
        if (conflict) ++paused_conflicts;
        continue;
      }
      pending += n;
      if (conflict) ++conflicts;
      // A task's queue is judged by its first operation. Three queued operations with a head in
      // retry_wait and no conflict give pending +3, retry +1 and waiting +3. With a head in
      // permanent_error, permanent goes up by 1 and waiting does not move.
      const CaseTaskSyncOperation* head = n > 0 ? &task.syncOperations.front() : nullptr;
      // The task's conflict was already counted through syncConflict, so a head in that state is
      // not passed on and counted twice.
      if (head && head->state != "conflict") count_state(head->state, head->lastErrorCode);
      // Behind a refused head or a conflict a task's moves wait for the lawyer, not the network.
      if (head && !conflict && goes_by_itself(head->state)) waiting += n;
    }
  }
  out["notifications"] = std::move(notifications);
  out["unpresented"] = std::move(unpresented);
  out["legacyUnclaimedBindingCount"] = (*listed).value("legacyUnclaimedCount", uint64_t{0});
  out["pendingOperationCount"] = pending;
  out["conflictCount"] = conflicts;
  out["retryWaitCount"] = retry;
  out["authRequiredCount"] = auth;
  out["permanentErrorCount"] = permanent;
  out["pausedOperationCount"] = paused_ops;
  out["pausedConflictCount"] = paused_conflicts;
  out["waitingOperationCount"] = waiting;
  out["refusedOperationCount"] = refused;
  out["setAsideOperationCount"] = set_aside;
  out["setAsideNotificationCount"] = set_aside_notices;
  out["droppedNotificationCount"] = record.value("droppedNotifications", uint64_t{0});
  out["droppedReceiptCount"] = record.value("droppedReceipts", uint64_t{0});
  out["unavailableBindings"] = std::move(unavailable);
  out["generatedAt"] = collaborationNow();
  // The reads above take several steps. If the account changed meanwhile, the finished view is
  // given up rather than handed to the next sign-in.
  VUSK_TRY(revalidateCollaborationAuthenticatedStorageAccess(session, access));
  return out;
}

// Stamps presentedAt on the account's rows named in ids. Entries that are not strings starting
// with notice- are ignored without an error, and anything but an array counts as an empty list.
Result<json::Value> MarkCollaborationNotificationsPresented(Account& account, const json::Value& ids) {
  AuthSession& session = account.session;
  const collaborationStorageAccess access = VUSK_TRY(collaborationAuthenticatedStorageAccess(session));
  auto store = VUSK_TRY(openCollaborationSync());
  const domainstore::StoreSnapshot snap = VUSK_TRY(store.Snapshot());
  std::set<std::string> kept;
  if (ids.is_array()) {
    for (const json::Value& id : ids) {
      if (id.is_string() && id.get<std::string>().starts_with("notice-")) kept.insert(id.get<std::string>());
    }
  }
  std::vector<domainstore::Mutation> puts;
  const std::string now = collaborationNow();
  if (auto t = snap.Tables.find("inbox"); t != snap.Tables.end() && !kept.empty()) {
    for (const domainstore::Record& r : t->second) {
      auto v = json::Parse(r.Value, {.allow_duplicate_keys = true});
      if (!v.ok() || !v->is_object() || v->value("accountScope", "") != access.accountScope) continue;
      // A row that already has a time keeps it, so repeating a call does not move the first
      // presentation.
      if (!kept.contains(v->value("id", "")) || !v->value("presentedAt", "").empty()) continue;
      (*v)["presentedAt"] = now;
      puts.push_back(domainstore::Mutation::Put("inbox", r.Key, *v));
    }
  }
  // Even with nothing to write, an empty step runs under the lease, so a changed sign-in is still
  // reported as an error.
  if (puts.empty()) {
    VUSK_TRY(withCollaborationAuthenticatedStorageLease(session, access, {}, [] { return Ok(); }));
    return json::Value(nullptr);
  }
  VUSK_TRY(revalidateCollaborationAuthenticatedStorageAccess(session, access));
  VUSK_TRY(withCollaborationAuthenticatedStorageLease(session, access, {}, [&]() -> Status {
    // Each put is a whole row built from the snapshot. The snapshot's revision goes with them so
    // that a change made in between is not overwritten with old fields.
    VUSK_TRY(store.ApplyIfRevision(snap.Revision, puts));
    return Ok();
  }));
  return json::Value(nullptr);
}

// Stores the outcome of a sync cycle in the account row. An unknown status is refused before the
// store is opened.
Result<json::Value> UpdateCollaborationSyncHealth(Account& account, const json::Value& request) {
  AuthSession& session = account.session;
  const collaborationStorageAccess access = VUSK_TRY(collaborationAuthenticatedStorageAccess(session));
  // validateCollaborationSyncAccount accepts the same eight names; a status added in one place
  // must be added in the other.
  static const std::set<std::string> kStatuses = {"idle",          "syncing",         "pending",  "retry_wait",
                                                  "auth_required", "permanent_error", "conflict", "synced"};
  const auto status_it = request.find("status");
  if (status_it == request.end() || !status_it->is_string() || !kStatuses.contains(status_it->get<std::string>())) {
    return Err("同步状态无效");
  }
  auto store = VUSK_TRY(openCollaborationSync());
  const domainstore::StoreSnapshot snap = VUSK_TRY(store.Snapshot());
  // The update starts from the stored row, so members not set below, such as the cursor and poll
  // leases, survive it.
  json::Value record = AccountOf(snap, access.accountScope);
  const std::string now = collaborationNow();
  const auto error_it = request.find("lastError");
  const std::string error = error_it != request.end() && error_it->is_string() ? error_it->get<std::string>() : "";
  record["status"] = status_it->get<std::string>();
  record["lastAttemptAt"] = now;
  record["updatedAt"] = now;
  record["lastError"] = collaborationSafeError(error);
  // This must follow the assignment of lastError, since a success clears it. Without a true
  // succeeded, lastSuccessAt keeps its earlier value.
  if (auto ok = request.find("succeeded"); ok != request.end() && ok->is_boolean() && ok->get<bool>()) {
    record["lastSuccessAt"] = now;
    record["lastError"] = "";
  }
  VUSK_TRY(revalidateCollaborationAuthenticatedStorageAccess(session, access));
  VUSK_TRY(withCollaborationAuthenticatedStorageLease(session, access, {}, [&]() -> Status {
    VUSK_TRY(store.ApplyIfRevision(snap.Revision, {domainstore::Mutation::Put(
                                                      "accounts", collaborationScopeKey(access.accountScope), record)}));
    // Sent after the write has gone through; a failed write returns before it, so listeners are
    // not told of a change that did not happen.
    account.emitAuthenticatedRuntimeEvent(access.accountKey, access.generation, "collaboration-sync:changed");
    return Ok();
  }));
  return json::Value(nullptr);
}

}  // namespace vusk::desktop
