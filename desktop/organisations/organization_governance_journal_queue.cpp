// Queueing an organisation write, setting one aside, and requeueing one the service refused for a
// stale revision. The service reads that fix a write's target and expected revision run with
// neither lock held; the journal is read again afterwards and its tests repeated.
#include <re2/re2.h>

#include <algorithm>
#include <limits>

#include "desktop/core/patterns.h"
#include "desktop/organisations/organization_governance_journal.h"
#include "internal/base/random.h"

namespace vusk::desktop {

namespace {

bool Matches(std::string_view text, const RE2& re) { return RE2::FullMatch(text, re); }

// Two operations are the same intent when all eight fields of the request agree. Target user id,
// revision and state are not compared, so two invitations that differ just in expiry are separate
// intents.
bool SameIntent(const organizationGovernanceOperation& op, const QueueOrganizationGovernanceOperationRequest& r) {
  return op.kind == r.kind && op.organizationId == r.organizationId && op.invitationId == r.invitationId &&
         op.targetPublicId == r.targetPublicId && op.invitee == r.invitee && op.role == r.role &&
         op.expiresAt == r.expiresAt && op.decision == r.decision;
}

// Only an operation that has not finished stands for the intent: one that succeeded, failed or
// was set aside leaves room for the same request again (a role changed back, a member who
// re-joined and is removed again).
bool AlreadyQueued(const organizationGovernanceJournal& journal, const QueueOrganizationGovernanceOperationRequest& r) {
  return std::any_of(journal.operations.begin(), journal.operations.end(), [&](const auto& op) {
    return organizationGovernanceUnfinished(op.state) && SameIntent(op, r);
  });
}

// The values are matched by position, so they must follow the order in which the request struct
// declares its fields. All are strings, and a swapped pair would still compile.
QueueOrganizationGovernanceOperationRequest IntentOf(const organizationGovernanceOperation& op) {
  return {op.kind, op.organizationId, op.invitationId, op.targetPublicId, op.invitee, op.role, op.expiresAt, op.decision};
}

// Drops set-aside operations when the journal is full; fails when it stays full.
Status MakeRoom(organizationGovernanceJournal& journal) {
  // Discarded records stay in the journal until it holds 1000 operations, then all of them go at
  // once. Finished ones in other states are kept, so a journal full of succeeded operations still
  // refuses a new one. Erasing invalidates iterators that callers hold into the list.
  if (journal.operations.size() >= kOrgJournalMaxOperations) {
    std::erase_if(journal.operations, [](const auto& op) { return op.state == "discarded"; });
  }
  // A journal at the highest revision is refused too, since WriteAndView is about to add one.
  if (journal.operations.size() >= kOrgJournalMaxOperations ||
      journal.revision == std::numeric_limits<uint64_t>::max()) {
    return organizationNativeError(kOrgContractInvalid);
  }
  return Ok();
}

Result<json::Value> WriteAndView(organizationGovernanceJournal& journal) {
  // The revision goes up before saving, so the saved journal and the returned view show the same
  // number. The caller must hold the journal lock.
  ++journal.revision;
  VUSK_TRY(saveOrganizationGovernanceJournal(journal));
  return organizationGovernancePublicSnapshot(journal);
}

}  // namespace

bool OrganizationGovernance::validateOrganizationGovernanceQueueRequest(
    const QueueOrganizationGovernanceOperationRequest& r) {
  // The request as the operation it would become; the target's user id comes from the service.
  organizationGovernanceOperation probe;
  probe.kind = r.kind;
  probe.invitationId = r.invitationId;
  probe.targetPublicId = r.targetPublicId;
  probe.invitee = r.invitee;
  probe.role = r.role;
  probe.expiresAt = r.expiresAt;
  probe.decision = r.decision;
  // The request has no user id, but the member kinds set one, so a placeholder lets the shared
  // field test run on the probe. It is dropped with the probe, and prepareTarget finds the real
  // id.
  if (r.kind == "member_role_change" || r.kind == "member_remove" || r.kind == "member_leave") probe.targetUserId = 1;
  // The field test looks at the form of the expiry alone, so an invitation also needs the test
  // against the present time. A requeued invitation passes through here again.
  return Matches(r.organizationId, Patterns().orgIDPattern) && organizationGovernanceKindFieldsAgree(probe) &&
         (r.kind != "invitation_create" || validOrganizationGovernanceExpiry(r.expiresAt, true, Now()));
}

Result<organizationGovernanceOperation> OrganizationGovernance::prepareOrganizationGovernanceOperation(
    const CommentsHTTPSessionSnapshot& session, const QueueOrganizationGovernanceOperationRequest& request) {
  // The test is repeated here because the requeue path enters with an intent rebuilt from the
  // journal, and because an expiry may have passed since the first test.
  if (!validateOrganizationGovernanceQueueRequest(request)) return organizationNativeError(kOrgInvalidRequest);
  const int64_t actor = VUSK_TRY(http_.session().authenticatedSessionUserID());
  organizationGovernanceOperation op;
  // The two random names serve different ends: the page names an operation by its id when
  // discarding or requeueing, while the request key is what the service receives. A requeued
  // operation gets new ones, so the service does not take it for a repeat of the refused write.
  op.operationId = "org-gov-op-" + VUSK_TRY(RandomHex(16));
  op.requestKey = "org-gov-" + VUSK_TRY(RandomHex(16));
  op.kind = request.kind;
  op.organizationId = request.organizationId;
  op.actorUserId = actor;
  op.state = "pending";
  // Both stamps come from one reading, so the update cannot lie before the creation.
  op.createdAt = op.updatedAt = Stamp();
  op = VUSK_TRY(prepareTarget(session, request, std::move(op)));
  // The whole operation is tested once the target and revision are filled in, so a record that
  // breaks the rules is refused here and does not reach the journal.
  if (!validateOrganizationGovernanceOperation(op)) return organizationNativeError(kOrgInvalidRequest);
  return op;
}

// Fills in what the request cannot be trusted to know: the target's user id and the revision the
// write expects, both from a fresh read. Anything missing from the list that was read is reported
// as not found. Neither lock may be held by the caller, since the reads take the grants lock
// themselves.
Result<organizationGovernanceOperation> OrganizationGovernance::prepareTarget(
    const CommentsHTTPSessionSnapshot& session, const QueueOrganizationGovernanceOperationRequest& request,
    organizationGovernanceOperation op) {
  const Error not_found = organizationNativeError(kOrgNotFound);
  json::Value record;
  if (request.kind == "member_leave" || request.kind == "invitation_create") {
    VUSK_TRY(http_.nativeOrganizationReadWithSession(session, "list_organizations", "", "", 0, [&](std::string_view b) {
      return decodeOrganizationListSnapshot(b, record);
    }));
    const json::Value* org = nullptr;
    for (const json::Value& item : record["items"]) {
      if (item["id"] == request.organizationId) org = &item;
    }
    if (org == nullptr) return not_found;
    if (request.kind == "member_leave") {
      // Leaving targets the actor and expects the revision of their own membership, whereas an
      // invitation below expects the revision of the organisation. The same list entry holds both
      // numbers, and swapping them would send the wrong precondition.
      op.targetUserId = op.actorUserId;
      op.expectedRevision = (*org)["membershipRevision"].get<uint64_t>();
    } else {
      op.invitee = request.invitee;
      op.role = request.role;
      op.expiresAt = request.expiresAt;
      op.expectedRevision = (*org)["revision"].get<uint64_t>();
    }
    return op;
  }
  if (request.kind == "invitation_respond") {
    VUSK_TRY(http_.nativeOrganizationReadWithSession(session, "list_mine_invitations", "", "", 0,
                                                     [&](std::string_view b) {
                                                       return decodeOrganizationInvitationListSnapshot(b, record);
                                                     }));
    for (const json::Value& item : record["items"]) {
      // The invitation must belong to the named organisation and still be pending. One that has
      // already been answered is reported as not found and nothing is queued.
      if (item["id"] == request.invitationId && item["organizationId"] == request.organizationId &&
          item["status"] == "pending") {
        op.invitationId = request.invitationId;
        op.decision = request.decision;
        op.expectedRevision = item["revision"].get<uint64_t>();
        return op;
      }
    }
    return not_found;
  }
  // A member role change or removal.
  VUSK_TRY(http_.nativeOrganizationReadWithSession(session, "list_members", request.organizationId, "", 0,
                                                   [&](std::string_view b) {
                                                     return decodeOrganizationMembersSnapshot(b, request.organizationId,
                                                                                              record);
                                                   }));
  for (const json::Value& item : record["items"]) {
    const json::Value& user = item["user"];
    // The public id is what the page knows, and the matching entry supplies the numeric id for the
    // route. The revision is the membership's own, so an unrelated change to another member does
    // not make it stale.
    if (user["publicId"] != request.targetPublicId) continue;
    op.targetPublicId = user["publicId"].get<std::string>();
    op.targetUserId = user["id"].get<int64_t>();
    op.role = request.role;
    op.expectedRevision = item["revision"].get<uint64_t>();
    return op;
  }
  return not_found;
}

Result<json::Value> OrganizationGovernance::QueueOrganizationGovernanceOperation(
    const QueueOrganizationGovernanceOperationRequest& request) {
  // A malformed request is turned away before a session or lock is taken.
  if (!validateOrganizationGovernanceQueueRequest(request)) return organizationNativeError(kOrgInvalidRequest);
  Lease lease = VUSK_TRY(organizationGovernanceSessionLease());
  {
    std::lock_guard journal_lock(organizationGovernanceJournalMu_);
    const organizationGovernanceJournal journal = VUSK_TRY(loadOrganizationGovernanceJournal(lease.session.key));
    // Asking again for something unfinished returns the present view as a success and saves the
    // service reads.
    if (AlreadyQueued(journal, request)) return organizationGovernancePublicSnapshot(journal);
  }
  lease.grants.unlock();  // the service reads take it themselves

  organizationGovernanceOperation op = VUSK_TRY(prepareOrganizationGovernanceOperation(lease.session, request));

  // Fails when the session changed during the reads, so an operation prepared for one account is
  // not written under another. The grants lock is taken before the journal lock, the order used
  // throughout.
  auto grants = VUSK_TRY(Relock(lease.session));
  std::lock_guard journal_lock(organizationGovernanceJournalMu_);
  organizationGovernanceJournal journal = VUSK_TRY(loadOrganizationGovernanceJournal(lease.session.key));
  // Another call may have queued the same intent while no lock was held, so the first test is not
  // enough.
  if (AlreadyQueued(journal, request)) return organizationGovernancePublicSnapshot(journal);
  VUSK_TRY(MakeRoom(journal));
  // Appending keeps the journal in queueing order, which ProcessLocked relies on to send the
  // oldest first.
  journal.operations.push_back(std::move(op));
  return WriteAndView(journal);
}

Result<json::Value> OrganizationGovernance::DiscardOrganizationGovernanceOperation(const std::string& operation_id) {
  if (!Matches(operation_id, Patterns().orgGovOperationIDPattern)) return organizationNativeError(kOrgInvalidRequest);
  Lease lease = VUSK_TRY(organizationGovernanceSessionLease());
  std::lock_guard journal_lock(organizationGovernanceJournalMu_);
  organizationGovernanceJournal journal = VUSK_TRY(loadOrganizationGovernanceJournal(lease.session.key));
  auto it = std::find_if(journal.operations.begin(), journal.operations.end(),
                         [&](const auto& op) { return op.operationId == operation_id; });
  if (it == journal.operations.end()) return organizationNativeError(kOrgNotFound);
  // A record that a later one names as its predecessor is kept as it is, so the link between the
  // two still leads to a superseded operation.
  const bool replaced = std::any_of(journal.operations.begin(), journal.operations.end(),
                                    [&](const auto& op) { return op.supersedesOperationId == operation_id; });
  // The run that sent an operation expects to find it "in_flight" when it records the outcome.
  // Changing the state here would make that step fail and lose the answer.
  if (replaced || it->state == "in_flight") return organizationNativeError(kOrgStateConflict);
  it->state = "discarded";
  it->lastErrorCode.clear();
  it->nextAttemptAt.clear();
  it->receiptSha256.clear();
  it->updatedAt = StampAfter(it->updatedAt);
  return WriteAndView(journal);
}

Result<json::Value> OrganizationGovernance::RequeueOrganizationGovernanceOperationAfterRevalidation(
    const std::string& operation_id) {
  if (!Matches(operation_id, Patterns().orgGovOperationIDPattern)) return organizationNativeError(kOrgInvalidRequest);
  Lease lease = VUSK_TRY(organizationGovernanceSessionLease());
  std::optional<organizationGovernanceOperation> conflicted;
  {
    std::lock_guard journal_lock(organizationGovernanceJournalMu_);
    const organizationGovernanceJournal journal = VUSK_TRY(loadOrganizationGovernanceJournal(lease.session.key));
    for (const auto& op : journal.operations) {
      // A successor means that the requeue was already done, so a repeated call returns the view
      // and adds nothing.
      if (op.supersedesOperationId == operation_id) return organizationGovernancePublicSnapshot(journal);
      if (op.operationId == operation_id && op.state == "revision_conflict") {
        // A copy is taken because the journal it came from goes out of scope before the service
        // reads begin.
        conflicted = op;
        break;
      }
    }
  }
  lease.grants.unlock();
  if (!conflicted) return organizationNativeError(kOrgStateConflict);

  // Fresh reads give the current target and revision; an invitation that expired meanwhile fails.
  organizationGovernanceOperation fresh =
      VUSK_TRY(prepareOrganizationGovernanceOperation(lease.session, IntentOf(*conflicted)));
  fresh.supersedesOperationId = operation_id;

  auto grants = VUSK_TRY(Relock(lease.session));
  std::lock_guard journal_lock(organizationGovernanceJournalMu_);
  organizationGovernanceJournal journal = VUSK_TRY(loadOrganizationGovernanceJournal(lease.session.key));
  auto old = std::find_if(journal.operations.begin(), journal.operations.end(),
                          [&](const auto& op) { return op.operationId == operation_id; });
  // Successors are looked for before the state is tested. If another call requeued the operation
  // meanwhile, it is now "superseded", and testing that first would report a conflict for work
  // that is done.
  for (const auto& op : journal.operations) {
    if (op.supersedesOperationId == operation_id) return organizationGovernancePublicSnapshot(journal);
  }
  if (old == journal.operations.end() || old->state != "revision_conflict") {
    return organizationNativeError(kOrgStateConflict);
  }
  VUSK_TRY(MakeRoom(journal));
  // MakeRoom may have erased elements, which leaves the earlier iterator invalid, so the operation
  // is looked up again.
  old = std::find_if(journal.operations.begin(), journal.operations.end(),
                     [&](const auto& op) { return op.operationId == operation_id; });
  if (old == journal.operations.end()) return organizationNativeError(kOrgContractInvalid);
  // The successor must name the same target as the operation it replaces.
  if (old->targetUserId != fresh.targetUserId || old->actorUserId != fresh.actorUserId) {
    return organizationNativeError(kOrgStateConflict);
  }
  // The old record is changed before the append, because push_back may move the list and
  // invalidate the iterator. Both changes go into the same save, so the journal is not written
  // with the old operation superseded and no successor.
  old->state = "superseded";
  old->lastErrorCode.clear();
  old->updatedAt = StampAfter(old->updatedAt);
  journal.operations.push_back(std::move(fresh));
  return WriteAndView(journal);
}

}  // namespace vusk::desktop
