// The control operation record of the collaboration outbox: its JSON form and the validator
// every stored record passes.
#include <algorithm>
#include <set>

#include "desktop/cases/case_domain.h"
#include "desktop/collaboration/collaboration_bindings.h"
#include "desktop/collaboration/collaboration_sync.h"
#include "desktop/collaboration/collaboration_fields.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

Error Err(std::string_view text) { return Error::New(std::string(text)); }

using collabfields::I64;
using collabfields::Str;
using collabfields::U64;

// The keys a stored record may have. The validator refuses any other, so a field added to the two
// JSON functions below must be added here too, or each record that carries it fails. The list is a
// namespace-scope object, which keeps its backing array alive for the whole program.
const std::initializer_list<std::string_view> kOperationKeys = {"operationId", "idempotencyKey", "accountScope", "kind", "caseId", "displayLabel", "userId", "role", "notificationId", "handoffId", "invitationId", "transferId", "decision", "expiresAt", "expectedRevision", "expectedCaseRevision", "protocolVersion", "expectedAccessRevision", "taskId", "title", "description", "priority", "taskStatus", "plannedAt", "outcomePath", "assigneeId", "reviewerId", "localTaskUpdatedAt", "confirmedRemoteRevision", "confirmedRemoteUpdatedAt", "toUserId", "reason", "note", "state", "attempts", "createdAt", "lastAttemptAt", "nextAttemptAt", "lastErrorCode", "lastError"};

// Requires exactly 32 lowercase hex digits after the prefix, so a "task-" id has 37 characters.
// Uppercase digits are refused. The length test comes before the scan, which would otherwise
// accept a bare prefix.
bool PrefixedHex(std::string_view s, std::string_view prefix) {
  if (!s.starts_with(prefix) || s.size() != prefix.size() + 32) return false;
  return std::all_of(s.begin() + prefix.size(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
// Tolerates white space around the time, unlike the expiry check, which demands a string already
// trimmed. Empty text does not parse, so optional times are tested for emptiness before this is
// called.
bool RFC3339Trimmed(std::string_view s) { return ParseRFC3339(TrimSpace(s)).ok(); }

// The first gate for a kind in the validator. A new kind needs an entry here and a branch in
// KindRule; with only one of the two, its records are refused.
const std::set<std::string>& Kinds() {
  static const std::set<std::string> k = {"case_register",        "member_add",         "notification_read",
                                          "handoff_response",     "task_save",          "handoff_start",
                                          "invitation_create",    "invitation_respond", "invitation_revoke",
                                          "member_role_change",   "member_remove",      "member_leave",
                                          "owner_transfer_create", "owner_transfer_respond", "owner_transfer_revoke",
                                          "case_sync_pause",      "case_sync_resume"};
  return k;
}

// Neither this nor MemberRole accepts an empty string, so a branch that calls one of them also
// makes the field mandatory.
bool Decision(const std::string& d) { return d == "accepted" || d == "rejected"; }
bool MemberRole(const std::string& r) { return r == "member" || r == "reviewer"; }

// Empty and zero fields that a governance record never carries.
bool GovernanceFieldsEmpty(const CollaborationControlOperation& op) {
  // Leaves out the fields that governance kinds use in different ways: user, role, invitation,
  // transfer, decision, reason, recipient, expiry and the revisions. Each branch of KindRule has
  // to settle those for itself.
  return op.displayLabel.empty() && op.notificationId.empty() && op.handoffId.empty() && op.taskId.empty() &&
         op.title.empty() && op.description.empty() && op.priority.empty() && op.taskStatus.empty() &&
         op.plannedAt.empty() && op.outcomePath.empty() && op.localTaskUpdatedAt.empty() &&
         op.confirmedRemoteUpdatedAt.empty() && op.note.empty() && op.assigneeId == 0 && op.reviewerId == 0 &&
         op.confirmedRemoteRevision == 0;
}

// The common frame of version 2 records: a case, a nonzero access revision and none of the task,
// label or notification fields. The pause and resume kinds use it as well, although
// isCollaborationGovernanceKind does not count them.
bool validGovernanceBase(const CollaborationControlOperation& op) {
  return op.protocolVersion == 2 && op.expectedAccessRevision != 0 && validCollaborationCaseID(op.caseId) &&
         GovernanceFieldsEmpty(op);
}

// Checks the shape of a whole record for its kind: which fields must be set and which must be
// empty. It is not complete alone. The branches for older kinds do not look at invitationId,
// transferId, reason or expectedCaseRevision, because the validator has refused those for
// non-governance kinds before it calls this.
bool KindRule(const CollaborationControlOperation& op) {
  const std::string& k = op.kind;
  const bool no_target = op.invitationId.empty() && op.transferId.empty() && op.reason.empty();
  // Registers a case that has no revision yet, so expectedRevision must be 0 and a valid label is
  // required.
  if (k == "case_register") {
    return validCollaborationCaseID(op.caseId) && validCollaborationControlLabel(op.displayLabel) && op.userId == 0 &&
           op.role.empty() && op.notificationId.empty() && op.handoffId.empty() && op.decision.empty() &&
           op.expectedRevision == 0;
  }
  // The target is userId with a role. The label belongs to registration and must be empty here.
  if (k == "member_add") {
    return validCollaborationCaseID(op.caseId) && op.userId >= 1 && MemberRole(op.role) && op.displayLabel.empty() &&
           op.notificationId.empty() && op.handoffId.empty() && op.decision.empty() && op.expectedRevision == 0;
  }
  // The one kind that must not name a case. The validator's demand for an access revision applies
  // to records with a case id, so it does not touch this kind.
  if (k == "notification_read") {
    return !op.notificationId.empty() && op.caseId.empty() && op.displayLabel.empty() && op.userId == 0 &&
           op.role.empty() && op.handoffId.empty() && op.decision.empty() && op.expectedRevision == 0;
  }
  // The case id is optional here, but must be valid if given. A version 2 record that does name
  // the case also needs an access revision, by the validator's rule.
  if (k == "handoff_response") {
    return !op.handoffId.empty() && Decision(op.decision) && op.expectedRevision != 0 &&
           (op.caseId.empty() || validCollaborationCaseID(op.caseId)) && op.displayLabel.empty() && op.userId == 0 &&
           op.role.empty();
  }
  // expectedRevision is not tested, so both 0 and a known revision pass. Assignee and reviewer may
  // be 0 for nobody, and plannedAt may be empty, but localTaskUpdatedAt must hold a time because
  // the empty string does not parse.
  if (k == "task_save") {
    static const std::set<std::string> kPriorities = {"normal", "high", "urgent"};
    static const std::set<std::string> kStatuses = {"pending", "in_progress", "pending_review",
                                                    "changes_requested", "ready_handoff", "completed"};
    return validCollaborationCaseID(op.caseId) && PrefixedHex(op.taskId, "task-") &&
           validCollaborationTaskText(op.title, 200, false) && validCollaborationTaskText(op.description, 4000, true) &&
           kPriorities.contains(op.priority) && kStatuses.contains(op.taskStatus) &&
           (op.plannedAt.empty() || RFC3339Trimmed(op.plannedAt)) && validateCollaborationOutcomePath(op.outcomePath).ok() &&
           op.assigneeId >= 0 && op.reviewerId >= 0 && RFC3339Trimmed(op.localTaskUpdatedAt) && op.displayLabel.empty() &&
           op.userId == 0 && op.role.empty() && op.notificationId.empty() && op.handoffId.empty() &&
           op.decision.empty() && op.toUserId == 0 && op.note.empty();
  }
  // Refers to an existing task by id and revision, so the fields that describe a task must be
  // empty; only the note and the recipient in toUserId travel with it.
  if (k == "handoff_start") {
    return validCollaborationCaseID(op.caseId) && PrefixedHex(op.taskId, "task-") && op.toUserId > 0 &&
           op.expectedRevision != 0 && validCollaborationTaskText(op.note, 2000, true) && op.displayLabel.empty() &&
           op.userId == 0 && op.role.empty() && op.notificationId.empty() && op.handoffId.empty() &&
           op.decision.empty() && op.title.empty() && op.description.empty() && op.priority.empty() &&
           op.taskStatus.empty() && op.plannedAt.empty() && op.outcomePath.empty() && op.assigneeId == 0 &&
           op.reviewerId == 0;
  }
  // Tested before `base` is computed because this kind has two valid frames: the version 2 one and
  // the version 1 upgrade form, which `base` would refuse. Its single revision goes into
  // expectedRevision, and expectedCaseRevision must be 0.
  if (k == "invitation_create") {
    return (validGovernanceBase(op) || validLegacyInvitationUpgradeOperation(op)) && op.userId > 0 &&
           MemberRole(op.role) && op.expectedRevision != 0 && no_target && op.decision.empty() &&
           op.expectedCaseRevision == 0 && op.toUserId == 0;
  }
  // Shared by the governance branches below. `revs` asks for two revisions, the target's and the
  // case's: expectedRevision 3 with expectedCaseRevision 0 fails each branch that uses it.
  const bool base = validGovernanceBase(op) && op.reason.empty();
  const bool revs = op.expectedRevision != 0 && op.expectedCaseRevision != 0;
  if (k == "invitation_respond") {
    return base && !op.invitationId.empty() && Decision(op.decision) && revs && op.userId == 0 && op.role.empty() &&
           op.transferId.empty() && op.toUserId == 0;
  }
  if (k == "invitation_revoke") {
    return base && !op.invitationId.empty() && revs && op.userId == 0 && op.role.empty() && op.transferId.empty() &&
           op.decision.empty() && op.toUserId == 0;
  }
  // The role is mandatory here, whereas member_remove below wants it empty; otherwise the two have
  // the same shape.
  if (k == "member_role_change") {
    return base && op.userId >= 1 && MemberRole(op.role) && revs && op.invitationId.empty() && op.transferId.empty() &&
           op.decision.empty() && op.toUserId == 0;
  }
  if (k == "member_remove") {
    return base && op.userId > 0 && revs && op.invitationId.empty() && op.transferId.empty() && op.role.empty() &&
           op.decision.empty() && op.toUserId == 0;
  }
  // Names no member: a userId other than 0 makes the record invalid, which keeps it distinct from
  // member_remove.
  if (k == "member_leave") {
    return base && revs && op.invitationId.empty() && op.transferId.empty() && op.userId == 0 && op.role.empty() &&
           op.decision.empty() && op.toUserId == 0;
  }
  // The new owner is given in toUserId, not userId. As with invitation_create nothing exists to be
  // revised yet, so there is one revision and expectedCaseRevision must be 0.
  if (k == "owner_transfer_create") {
    return base && op.toUserId > 0 && op.expectedRevision != 0 && op.invitationId.empty() && op.transferId.empty() &&
           op.userId == 0 && op.role.empty() && op.decision.empty() && op.expectedCaseRevision == 0;
  }
  if (k == "owner_transfer_respond") {
    return base && !op.transferId.empty() && Decision(op.decision) && revs && op.invitationId.empty() &&
           op.userId == 0 && op.role.empty() && op.toUserId == 0;
  }
  // Uses the governance frame but neither of the two revisions: only the access revision ties the
  // operation to a state of the case.
  if (k == "case_sync_pause" || k == "case_sync_resume") {
    return validGovernanceBase(op) && no_target && op.userId == 0 && op.role.empty() && op.decision.empty() &&
           op.expiresAt.empty() && op.expectedRevision == 0 && op.expectedCaseRevision == 0 && op.toUserId == 0;
  }
  if (k == "owner_transfer_revoke") {
    return base && !op.transferId.empty() && revs && op.invitationId.empty() && op.userId == 0 && op.role.empty() &&
           op.decision.empty() && op.toUserId == 0;
  }
  // Reached by a kind without a branch, so an entry in Kinds alone does not make its records
  // valid.
  return false;
}

// Turns the kind into words for the error text: "member_role_change" becomes "member role change
// metadata is invalid". The replacements below make the verb a noun, so "invitation_respond" reads
// "invitation response".
std::string KindMessage(std::string_view kind) {
  std::string words(kind);
  std::replace(words.begin(), words.end(), '_', ' ');
  if (kind == "handoff_response") words = "handoff response";
  if (kind == "invitation_respond") words = "invitation response";
  if (kind == "owner_transfer_respond") words = "owner transfer response";
  return words + " metadata is invalid";
}

}  // namespace

// Leaves out optional fields that are empty or 0, so a record shows only what its kind uses. As a
// result 0 and absent mean the same after storage, for example for protocolVersion. Each key
// written here must also be in kOperationKeys and be read by the function below.
json::Value collaborationControlOperationToJSON(const CollaborationControlOperation& op) {
  json::Value v = json::Value::object();
  v["operationId"] = op.operationId;
  v["idempotencyKey"] = op.idempotencyKey;
  v["accountScope"] = op.accountScope;
  v["kind"] = op.kind;
  if (!op.caseId.empty()) v["caseId"] = op.caseId;
  if (!op.displayLabel.empty()) v["displayLabel"] = op.displayLabel;
  if (op.userId != 0) v["userId"] = op.userId;
  if (!op.role.empty()) v["role"] = op.role;
  if (!op.notificationId.empty()) v["notificationId"] = op.notificationId;
  if (!op.handoffId.empty()) v["handoffId"] = op.handoffId;
  if (!op.invitationId.empty()) v["invitationId"] = op.invitationId;
  if (!op.transferId.empty()) v["transferId"] = op.transferId;
  if (!op.decision.empty()) v["decision"] = op.decision;
  if (!op.expiresAt.empty()) v["expiresAt"] = op.expiresAt;
  if (op.expectedRevision != 0) v["expectedRevision"] = op.expectedRevision;
  if (op.expectedCaseRevision != 0) v["expectedCaseRevision"] = op.expectedCaseRevision;
  if (op.protocolVersion != 0) v["protocolVersion"] = op.protocolVersion;
  if (op.expectedAccessRevision != 0) v["expectedAccessRevision"] = op.expectedAccessRevision;
  if (!op.taskId.empty()) v["taskId"] = op.taskId;
  if (!op.title.empty()) v["title"] = op.title;
  if (!op.description.empty()) v["description"] = op.description;
  if (!op.priority.empty()) v["priority"] = op.priority;
  if (!op.taskStatus.empty()) v["taskStatus"] = op.taskStatus;
  if (!op.plannedAt.empty()) v["plannedAt"] = op.plannedAt;
  if (!op.outcomePath.empty()) v["outcomePath"] = op.outcomePath;
  if (op.assigneeId != 0) v["assigneeId"] = op.assigneeId;
  if (op.reviewerId != 0) v["reviewerId"] = op.reviewerId;
  if (!op.localTaskUpdatedAt.empty()) v["localTaskUpdatedAt"] = op.localTaskUpdatedAt;
  if (op.confirmedRemoteRevision != 0) v["confirmedRemoteRevision"] = op.confirmedRemoteRevision;
  if (!op.confirmedRemoteUpdatedAt.empty()) v["confirmedRemoteUpdatedAt"] = op.confirmedRemoteUpdatedAt;
  if (op.toUserId != 0) v["toUserId"] = op.toUserId;
  if (!op.reason.empty()) v["reason"] = op.reason;
  if (!op.note.empty()) v["note"] = op.note;
  // State, attempts and creation time are written even at their initial values, so a new operation
  // shows attempts as 0 instead of lacking the key.
  v["state"] = op.state;
  v["attempts"] = op.attempts;
  v["createdAt"] = op.createdAt;
  if (!op.lastAttemptAt.empty()) v["lastAttemptAt"] = op.lastAttemptAt;
  if (!op.nextAttemptAt.empty()) v["nextAttemptAt"] = op.nextAttemptAt;
  if (!op.lastErrorCode.empty()) v["lastErrorCode"] = op.lastErrorCode;
  if (!op.lastError.empty()) v["lastError"] = op.lastError;
  return v;
}

// Converts types and nothing more: ids, kinds and combinations of fields are judged by
// validateCollaborationControlOperation, which also does the search for unknown keys. A caller
// that skips the validator gets a record whose content is untested.
Result<CollaborationControlOperation> collaborationControlOperationFromJSON(const json::Value& v) {
  if (!v.is_object()) return Err("collaboration control operation is invalid");
  CollaborationControlOperation op;
  // The chain stops at the first field that cannot be read. The half-filled `op` is then dropped,
  // and the error does not say which field it was.
  const bool ok =
      Str(v, "operationId", &op.operationId) &&
      Str(v, "idempotencyKey", &op.idempotencyKey) &&
      Str(v, "accountScope", &op.accountScope) &&
      Str(v, "kind", &op.kind) &&
      Str(v, "caseId", &op.caseId) &&
      Str(v, "displayLabel", &op.displayLabel) &&
      I64(v, "userId", &op.userId) &&
      Str(v, "role", &op.role) &&
      Str(v, "notificationId", &op.notificationId) &&
      Str(v, "handoffId", &op.handoffId) &&
      Str(v, "invitationId", &op.invitationId) &&
      Str(v, "transferId", &op.transferId) &&
      Str(v, "decision", &op.decision) &&
      Str(v, "expiresAt", &op.expiresAt) &&
      U64(v, "expectedRevision", &op.expectedRevision) &&
      U64(v, "expectedCaseRevision", &op.expectedCaseRevision) &&
      I64(v, "protocolVersion", &op.protocolVersion) &&
      U64(v, "expectedAccessRevision", &op.expectedAccessRevision) &&
      Str(v, "taskId", &op.taskId) &&
      Str(v, "title", &op.title) &&
      Str(v, "description", &op.description) &&
      Str(v, "priority", &op.priority) &&
      Str(v, "taskStatus", &op.taskStatus) &&
      Str(v, "plannedAt", &op.plannedAt) &&
      Str(v, "outcomePath", &op.outcomePath) &&
      I64(v, "assigneeId", &op.assigneeId) &&
      I64(v, "reviewerId", &op.reviewerId) &&
      Str(v, "localTaskUpdatedAt", &op.localTaskUpdatedAt) &&
      U64(v, "confirmedRemoteRevision", &op.confirmedRemoteRevision) &&
      Str(v, "confirmedRemoteUpdatedAt", &op.confirmedRemoteUpdatedAt) &&
      I64(v, "toUserId", &op.toUserId) &&
      Str(v, "reason", &op.reason) &&
      Str(v, "note", &op.note) &&
      Str(v, "state", &op.state) &&
      I64(v, "attempts", &op.attempts) &&
      Str(v, "createdAt", &op.createdAt) &&
      Str(v, "lastAttemptAt", &op.lastAttemptAt) &&
      Str(v, "nextAttemptAt", &op.nextAttemptAt) &&
      Str(v, "lastErrorCode", &op.lastErrorCode) &&
      Str(v, "lastError", &op.lastError);
  if (!ok) return Err("collaboration control operation is invalid");
  return op;
}


// These kinds alone may carry an invitation, a transfer, a reason or a case revision; the
// validator refuses those fields for the rest. A new kind that needs one of them must be added
// here as well as to Kinds. case_sync_pause and case_sync_resume are not among them.
bool isCollaborationGovernanceKind(std::string_view kind) {
  static const std::set<std::string_view> k = {"invitation_create",     "invitation_respond",     "invitation_revoke",
                                               "member_role_change",    "member_remove",          "member_leave",
                                               "owner_transfer_create", "owner_transfer_respond", "owner_transfer_revoke"};
  return k.contains(kind);
}

// True for the pause alone; case_sync_resume gives false like the other kinds.
bool collaborationSentWhilePaused(std::string_view kind) { return kind == "case_sync_pause"; }

// The same frame as validGovernanceBase but for protocol version 1. It is the only version 1
// record that may have an access revision. Only the frame is tested here: user, role and
// expectedRevision are left to the invitation_create branch of KindRule.
bool validLegacyInvitationUpgradeOperation(const CollaborationControlOperation& op) {
  return op.kind == "invitation_create" && op.protocolVersion == 1 && op.expectedAccessRevision != 0 &&
         validCollaborationCaseID(op.caseId) && GovernanceFieldsEmpty(op);
}

// An empty expiry is fine for any kind; a value is allowed only for the two kinds that create
// something that can expire. The time is not compared with the clock, so one that has already
// passed is still well formed.
Status validateCollaborationControlExpiresAt(std::string_view kind, std::string_view expires_at) {
  if (expires_at.empty()) return Ok();
  if (kind != "invitation_create" && kind != "owner_transfer_create") {
    return Err("only invitation or owner transfer creation can carry an expiry");
  }
  bool control = false;
  // The loop variable is unsigned so that bytes of 0x80 and above do not turn negative and count
  // as below 0x20. Such bytes are left to the UTF-8 test.
  for (unsigned char c : expires_at) control = control || c < 0x20 || c == 0x7f;
  if (TrimSpace(expires_at) != expires_at || expires_at.size() > 64 || !IsValidUtf8(expires_at) || control ||
      !ParseRFC3339(expires_at).ok()) {
    return Err("collaboration governance expiry is invalid");
  }
  return Ok();
}

// `key` is the name the record is stored under and `raw` its JSON text. The checks go from parsing
// and known keys through identity, targets and protocol version to the kind's shape and the retry
// data. The first failure is returned, so earlier checks decide the message, and later ones may
// rely on what they established.
Status validateCollaborationControlOperation(const std::string& key, std::string_view raw) {
  json::Value v = VUSK_TRY(json::Parse(raw));
  if (!v.is_object()) return Err("collaboration control operation is invalid");
  VUSK_TRY(json::CheckKnownKeys(v, kOperationKeys, "record"));
  const CollaborationControlOperation op = VUSK_TRY(collaborationControlOperationFromJSON(v));
  // Only the name of the state is checked. Whether it fits the attempt count, the times or the
  // error fields is not compared.
  static const std::set<std::string> kStates = {"pending", "in_flight", "retry_wait", "auth_required", "permanent_error", "conflict"};
  // Storage key, operationId and idempotencyKey must be one and the same value of 40 characters,
  // "sync-op-" and 32 hex digits. A record copied under another key is therefore refused, and
  // sending a record again uses the same idempotency key.
  if (key != op.operationId || !PrefixedHex(op.operationId, "sync-op-") || op.idempotencyKey != op.operationId ||
      op.accountScope.empty() || !Kinds().contains(op.kind) || !kStates.contains(op.state) || !RFC3339Trimmed(op.createdAt)) {
    return Err("collaboration control operation is invalid");
  }
  if (!op.notificationId.empty() &&
      (op.notificationId.size() < 7 || op.notificationId.size() > 100 || !op.notificationId.starts_with("notice-"))) {
    return Err("notification operation target is invalid");
  }
  // The length 4 is needed because the set starts with a NUL character: without it the string
  // would end there, be empty and match nothing.
  if (!op.handoffId.empty() && (op.handoffId.size() > 100 || op.handoffId.find_first_of(std::string("\0\r\n\t", 4)) != std::string::npos)) {
    return Err("handoff response target is invalid");
  }
  if (!op.invitationId.empty() && !PrefixedHex(op.invitationId, "invite-")) return Err("invitation operation target is invalid");
  if (!op.transferId.empty() && !PrefixedHex(op.transferId, "transfer-")) return Err("owner transfer operation target is invalid");
  if (!op.reason.empty() && op.reason != "owner_changed" && op.reason != "owner_revoked" && op.reason != "access_ended" &&
      op.reason != "expired") {
    return Err("governance reason is invalid");
  }
  VUSK_TRY(validateCollaborationControlExpiresAt(op.kind, op.expiresAt));
  // Closes the gap that KindRule leaves for the older kinds. A case_register with an invitationId
  // passes its branch there and is stopped only here, so this check has to stay as long as those
  // branches do not test the four fields.
  if (!isCollaborationGovernanceKind(op.kind) &&
      (!op.invitationId.empty() || !op.transferId.empty() || op.expectedCaseRevision != 0 || !op.reason.empty())) {
    return Err("non-governance operation carries governance metadata");
  }
  // Version 0 is a record without protocolVersion and is treated as version 1. Neither may carry
  // an access revision, except an invitation in the upgrade form.
  if (op.protocolVersion == 0 || op.protocolVersion == 1) {
    if (op.expectedAccessRevision != 0 && !validLegacyInvitationUpgradeOperation(op)) {
      return Err("v1 collaboration operation cannot carry an access revision");
    }
  } else if (op.protocolVersion == 2) {
    // Only records that name a case need the access revision, which exempts notification_read.
    // Registration is exempt too, although it has a case id.
    if (!op.caseId.empty() && op.expectedAccessRevision == 0 && op.kind != "case_register") {
      return Err("v2 collaboration operation requires an access revision");
    }
  } else {
    return Err("collaboration operation protocol version is invalid");
  }
  // Comes after the checks on targets and versions so that those can give their more exact
  // messages first.
  if (!KindRule(op)) return Error::New(KindMessage(op.kind));
  if (!op.lastAttemptAt.empty() && !RFC3339Trimmed(op.lastAttemptAt)) return Err("operation attempt time is invalid");
  if (!op.nextAttemptAt.empty() && !RFC3339Trimmed(op.nextAttemptAt)) return Err("operation retry time is invalid");
  // The error text is limited in characters and the code in bytes: 1000 Chinese characters pass,
  // although they take 3000 bytes in UTF-8.
  if (op.attempts < 0 || RuneCount(op.lastError) > 1000 || op.lastErrorCode.size() > 80) {
    return Err("operation retry metadata is invalid");
  }
  // The confirmed revision and its time come together or not at all. With revision 7 and no time
  // the first comparison is true != false, which is an error. With both set, the kind must be
  // task_save and the time readable; the branches in KindRule do not all look at these fields, so
  // other kinds are refused here.
  if ((op.confirmedRemoteRevision != 0) != !op.confirmedRemoteUpdatedAt.empty() ||
      (op.confirmedRemoteRevision != 0 && (op.kind != "task_save" || !validRFC3339OrSQLite(op.confirmedRemoteUpdatedAt)))) {
    return Err("operation remote confirmation metadata is invalid");
  }
  return Ok();
}

}  // namespace vusk::desktop
