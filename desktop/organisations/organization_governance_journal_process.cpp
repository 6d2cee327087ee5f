// Sending the governance outbox: one due operation per call, marked in flight in the journal
// before it is sent with its idempotency key and expected revision, its receipt checked against
// the operation, and the outcome recorded. An operation left in flight by a crash is sent again
// with the same request key, so the service recognises the repeat.
#include <algorithm>
#include <limits>

#include "desktop/organisations/organization_governance_journal.h"

namespace vusk::desktop {

namespace {

// This label opens the text that organizationInvitationTargetProof hashes, so one changed byte
// changes every proof and a matching receipt is refused. The assertion below stops the build when
// an edit alters its length.
constexpr std::string_view kInviteeProofLabel = "org-invitee-target-proof-v001\n";
static_assert(kInviteeProofLabel.size() == 30);

// The wait reaches this cap at the 150th attempt, because ProcessLocked adds two seconds per
// attempt.
constexpr std::chrono::seconds kMaxRetryDelay{300};

// An entity tag includes its double quotes, so revision 7 becomes "7" with the quotes in it. The
// same form goes out in If-Match and is compared with the answer's ETag.
std::string Quoted(uint64_t n) { return "\"" + std::to_string(n) + "\""; }

Status Breach() { return organizationNativeError(kOrgContractInvalid); }

// The id is read without a check of its own, so call this after the receipt's user or invitation
// has passed its validator.
int64_t UserID(const json::Value& user) { return user["id"].get<int64_t>(); }

Status ValidateInvitationReceipt(std::string_view body, const organizationGovernanceOperation& op) {
  const json::Value receipt = VUSK_TRY(decodeStrictOrganizationNativeJSON(body));
  // The fields are read first and f.ok() is tested once after them, so nothing read here may be
  // relied on before that test.
  StrictFields f(receipt, {"invitation", "inviteeProofSha256"});
  const json::Value* inv = f.Obj("invitation");
  const std::string proof = f.Str("inviteeProofSha256");
  if (!f.ok() || inv == nullptr || !validOrganizationInvitation(*inv)) return Breach();
  const json::Value& i = *inv;
  if (i["organizationId"] != op.organizationId) return Breach();
  const uint64_t revision = i["revision"].get<uint64_t>();
  const bool responded = !i["respondedAt"].is_null();
  if (op.kind == "invitation_create") {
    // A new invitation must repeat what was queued: inviter, role and expiry, pending at revision
    // 1 and not yet answered. The invitee is checked through the proof, which is computed again
    // here from the operation's own request key and invitee.
    const bool ok = UserID(i["invitedBy"]) == op.actorUserId &&
                    proof == organizationInvitationTargetProof(op.requestKey, op.invitee) && i["status"] == "pending" &&
                    revision == 1 && i["role"] == op.role && i["expiresAt"] == op.expiresAt && !responded;
    return ok ? Ok() : Breach();
  }
  // An answered invitation must belong to the actor and have moved exactly one revision: with
  // expected revision 3, the receipt must say 4. Its proof must be empty, since that digest
  // belongs to creation.
  const std::string want_status = op.decision == "accept" ? "accepted" : "rejected";
  const bool ok = proof.empty() && i["id"] == op.invitationId && UserID(i["invitee"]) == op.actorUserId &&
                  i["status"] == want_status && op.expectedRevision < std::numeric_limits<uint64_t>::max() &&
                  revision == op.expectedRevision + 1 && responded;
  return ok ? Ok() : Breach();
}

Status ValidateMemberReceipt(std::string_view body, const organizationGovernanceOperation& op) {
  const json::Value receipt = VUSK_TRY(decodeStrictOrganizationNativeJSON(body));
  StrictFields f(receipt, {"member"});
  const json::Value* member = f.Obj("member");
  if (!f.ok() || member == nullptr) return Breach();
  StrictFields m(*member, {"user", "role", "status", "revision", "membershipGeneration"});
  const json::Value* user = m.Obj("user");
  const std::string role = m.Str("role"), status = m.Str("status");
  const uint64_t revision = m.U64("revision"), generation = m.U64("membershipGeneration");
  if (!m.ok() || !validOrganizationMinimalUser(user) || !validOrganizationRole(role)) return Breach();
  // The maximum is ruled out first because adding one to it would wrap to 0, and a receipt with
  // revision 0 would then match.
  if (op.expectedRevision == std::numeric_limits<uint64_t>::max() || revision != op.expectedRevision + 1 ||
      generation == 0 || UserID(*user) != op.targetUserId) {
    return Breach();
  }
  // A leave is queued without a public id, as the target is the actor, so there the user id test
  // above has to be enough.
  if (op.kind != "member_leave" && (*user)["publicId"] != op.targetPublicId) return Breach();
  // A role change must leave the member active with the role asked for. Removal and leaving both
  // end in "left", and the role in those receipts is not compared.
  if (op.kind == "member_role_change") return status == "active" && role == op.role ? Ok() : Breach();
  return status == "left" ? Ok() : Breach();
}

// A 409 whose body says plainly what conflicted.
std::optional<std::string> ConformingConflictCode(std::string_view body, std::string_view content_type) {
  // Anything that departs from the expected form gives nullopt, which
  // organizationGovernanceFailure records as a broken contract and not as a state conflict.
  if (organizationMediaType(content_type) != "application/json") return std::nullopt;
  auto value = decodeStrictOrganizationNativeJSON(body);
  if (!value.ok()) return std::nullopt;
  StrictFields f(*value, {"error", "code"});
  const std::string error = f.Str("error"), code = f.Str("code");
  if (!f.ok() || error.empty() || !IsValidUtf8(error)) return std::nullopt;
  size_t chars = 0;
  // Code points are counted, not bytes, so "é" counts once although it takes two bytes. The UTF-8
  // test above must come first, because this loop advances by the decoded length. A control
  // character such as a newline rejects the message.
  for (size_t pos = 0; pos < error.size(); ++chars) {
    auto [rune, len] = DecodeRune(error, pos);
    if (rune < 0x20 || rune == 0x7f) return std::nullopt;
    pos += len;
  }
  if (chars > 500) return std::nullopt;
  return code;
}

}  // namespace

// Hashes label, request key, newline and invitee, in that order. The newline keeps pairs apart
// that would otherwise join to the same text, such as "ab" with "c" and "a" with "bc". The request
// key ties the proof to one operation, so a receipt for another invitation of the same person does
// not match.
std::string organizationInvitationTargetProof(std::string_view request_key, std::string_view invitee) {
  std::string text(kInviteeProofLabel);
  text.append(request_key).append("\n").append(invitee);
  return sha256Hex(text);
}

Result<organizationGovernanceRoute> organizationGovernanceRouteAndBody(const organizationGovernanceOperation& op) {
  const std::string org = "/api/organizations/" + op.organizationId;
  // Member routes use the numeric user id that prepareTarget found, for example
  // ".../members/42/role". Leaving uses the organisation's own path and does not send this id.
  const std::string member = org + "/members/" + std::to_string(op.targetUserId);
  json::Value body{{"requestKey", op.requestKey}};
  organizationGovernanceRoute route{"POST", "", "", 200};
  if (op.kind == "invitation_create") {
    // The body carries no expected revision here: the organisation's revision travels in the
    // If-Match header alone. Creation is also the one kind that must answer 201.
    route.path = org + "/invitations";
    body["invitee"] = op.invitee;
    body["role"] = op.role;
    body["expiresAt"] = op.expiresAt;
    route.successStatus = 201;
  } else if (op.kind == "invitation_respond") {
    route.path = org + "/invitations/" + op.invitationId + "/respond";
    body["expectedRevision"] = op.expectedRevision;
    body["decision"] = op.decision;
  } else if (op.kind == "member_role_change") {
    route.method = "PATCH";
    route.path = member + "/role";
    body["expectedRevision"] = op.expectedRevision;
    body["role"] = op.role;
  } else if (op.kind == "member_remove") {
    route.path = member + "/remove";
    body["expectedRevision"] = op.expectedRevision;
  } else if (op.kind == "member_leave") {
    route.path = org + "/leave";
    body["expectedRevision"] = op.expectedRevision;
  } else {
    return organizationNativeError(kOrgInvalidRequest);
  }
  auto text = json::Write(body);
  if (!text.ok()) return organizationNativeError(kOrgInvalidRequest);
  route.body = std::move(*text);
  return route;
}

// Turns a refusal into the state that decides what happens next. ProcessLocked picks up
// "retry_wait" and "auth_required" again, "revision_conflict" waits for a requeue, and
// "permanent_failure" is not sent again.
organizationGovernanceOutcome organizationGovernanceFailure(int status, std::string_view body,
                                                            std::string_view content_type) {
  switch (status) {
    case 401:
      return {"auth_required", "auth_required"};
    case 403:
      return {"permanent_failure", "permission_denied"};
    case 404:
      return {"permanent_failure", "not_found"};
    case 409: {
      const std::optional<std::string> code = ConformingConflictCode(body, content_type);
      // The four known codes are all recorded as "state_conflict", so the journal does not keep
      // which one it was. An unknown code, or a body that does not conform, counts as a broken
      // contract.
      const bool known = code && (*code == "state_conflict" || *code == "invitation_expired" ||
                                  *code == "sole_owner_required" || *code == "replay_authority_changed");
      return {"permanent_failure", known ? "state_conflict" : "server_contract_invalid"};
    }
    case 412:
      return {"revision_conflict", "revision_conflict"};
    case 429:
      return {"retry_wait", "rate_limited"};
    default:
      // A 503 is tried again later, while an unlisted status below 500, such as 400, ends the
      // operation.
      if (status >= 500) return {"retry_wait", "server_unavailable"};
      return {"permanent_failure", "server_contract_invalid"};
  }
}

Status validateOrganizationGovernanceReceipt(std::string_view body, const organizationGovernanceOperation& op) {
  if (op.kind == "invitation_create" || op.kind == "invitation_respond") return ValidateInvitationReceipt(body, op);
  if (op.kind == "member_role_change" || op.kind == "member_remove" || op.kind == "member_leave") {
    return ValidateMemberReceipt(body, op);
  }
  return Breach();
}

Result<OrganizationNativeHTTP::Answer> OrganizationGovernance::performOrganizationGovernanceHTTP(
    const CommentsHTTPSessionSnapshot& session, const organizationGovernanceOperation& op) {
  const organizationGovernanceRoute route = VUSK_TRY(organizationGovernanceRouteAndBody(op));
  const std::string url = VUSK_TRY(organizationNativeEndpoint(session.origin, route.path));
  // If-Match is sent for every kind. For a create it names the organisation's revision, for an
  // answer the invitation's, and for the member kinds the membership's.
  return http_.Exchange({.Method = route.method,
                         .URL = url,
                         .Headers = {{"Authorization", "Bearer " + session.token},
                                     {"Accept", "application/json"},
                                     {"Content-Type", "application/json"},
                                     {"If-Match", Quoted(op.expectedRevision)}},
                         .Body = route.body},
                        kOrgMaxWriteBody);
}

Result<bool> OrganizationGovernance::ProcessNextOrganizationGovernanceOperation() {
  Lease lease = VUSK_TRY(organizationGovernanceSessionLease());
  {
    std::lock_guard lock(processing_mu_);
    // The set keeps a second run of the same account from taking an "in_flight" operation for one
    // left by a crash. A refused insert returns without erasing, because the entry belongs to the
    // other run.
    if (!processing_.insert(lease.session.key).second) return false;
  }
  // The result is kept instead of being returned early on failure, so that the account is taken
  // out of the set after an error too. Otherwise its later calls would return false until this
  // object is gone.
  Result<bool> processed = ProcessLocked(lease.session, lease.grants);
  std::lock_guard lock(processing_mu_);
  processing_.erase(lease.session.key);
  return processed;
}

Result<bool> OrganizationGovernance::ProcessLocked(const CommentsHTTPSessionSnapshot& session,
                                                   std::shared_lock<std::shared_mutex>& grants) {
  organizationGovernanceOperation sent;
  {
    std::lock_guard journal_lock(organizationGovernanceJournalMu_);
    organizationGovernanceJournal journal = VUSK_TRY(loadOrganizationGovernanceJournal(session.key));
    const SystemTime now = Now();
    // Takes the first due operation in journal order, which is the order of queueing. One still
    // waiting for its retry time is passed over, so later operations can overtake it. An
    // unreadable retry time counts as not due.
    auto due = std::find_if(journal.operations.begin(), journal.operations.end(), [&](const auto& op) {
      if (op.state == "pending" || op.state == "in_flight" || op.state == "auth_required") return true;
      if (op.state != "retry_wait") return false;
      auto at = ParseRFC3339(op.nextAttemptAt);
      return at.ok() && *at <= now;
    });
    if (due == journal.operations.end()) return false;
    // Both counters are tested before either is raised, so neither can wrap to 0.
    if (journal.revision == std::numeric_limits<uint64_t>::max() ||
        due->attempts == std::numeric_limits<uint64_t>::max()) {
      return Breach();
    }
    due->state = "in_flight";
    ++due->attempts;
    due->updatedAt = StampAfter(due->updatedAt);
    due->nextAttemptAt.clear();
    due->lastErrorCode.clear();
    ++journal.revision;
    // The mark must be saved before anything is sent. If saving fails, the call ends here and the
    // service has seen nothing.
    VUSK_TRY(saveOrganizationGovernanceJournal(journal));
    sent = *due;
  }

  organizationGovernanceOutcome outcome;
  std::string receipt_digest;
  // The route is built a second time, apart from the one used for sending, to learn which status
  // means success.
  auto route = organizationGovernanceRouteAndBody(sent);  // ok whenever an answer came
  Result<OrganizationNativeHTTP::Answer> answer = performOrganizationGovernanceHTTP(session, sent);
  if (!answer.ok()) {
    const std::string code = organizationNativeErrorCode(answer.error());
    // After a timeout the service may have carried out the write already. Retrying is still
    // possible because the stored request key goes out again unchanged.
    if (code == kOrgRequestTimeout || code == kOrgNetworkError) {
      outcome = {"retry_wait", code};
    } else {
      // A write that cannot even be built never reaches the service; it cannot succeed later.
      outcome = {"permanent_failure", std::string(kOrgContractInvalid)};
    }
  } else if (answer->status == route->successStatus) {
    const bool create = sent.kind == "invitation_create";
    // A created invitation starts at revision 1. The other kinds must come back one above the
    // revision sent: expected 7 needs the tag "8".
    const bool etag = create ? answer->etag == "\"1\""
                             : sent.expectedRevision < std::numeric_limits<uint64_t>::max() &&
                                   answer->etag == Quoted(sent.expectedRevision + 1);
    if (organizationMediaType(answer->contentType) == "application/json" && etag &&
        validateOrganizationGovernanceReceipt(answer->body, sent).ok()) {
      outcome = {"succeeded", ""};
      receipt_digest = sha256Hex(answer->body);
    } else {
      // A success status with a receipt that does not match is final, even though the service may
      // have made the change.
      outcome = {"permanent_failure", std::string(kOrgContractInvalid)};
    }
  } else {
    outcome = organizationGovernanceFailure(answer->status, answer->body, answer->contentType);
  }

  auto current = http_.session().authenticatedCommentsHTTPSessionSnapshot();
  if (!current.ok() || !sameOrganizationSession(*current, session)) {
    return organizationNativeError(kOrgAuthRequired);  // left in flight: sent again with the same key
  }
  {
    std::lock_guard journal_lock(organizationGovernanceJournalMu_);
    organizationGovernanceJournal journal = VUSK_TRY(loadOrganizationGovernanceJournal(session.key));
    auto op = std::find_if(journal.operations.begin(), journal.operations.end(),
                           [&](const auto& o) { return o.operationId == sent.operationId; });
    // The journal was unlocked during the exchange, so the operation is looked up again by id. If
    // its key or state differs, the outcome is not written over it.
    if (op == journal.operations.end() || op->requestKey != sent.requestKey || op->state != "in_flight" ||
        journal.revision == std::numeric_limits<uint64_t>::max()) {
      return Breach();
    }
    op->state = outcome.state;
    op->lastErrorCode = outcome.code;
    op->updatedAt = StampAfter(op->updatedAt);
    op->nextAttemptAt.clear();
    if (outcome.state == "retry_wait") {
      // The attempt count is capped before it is multiplied, so a huge count cannot overflow. It
      // was raised before sending: the first failure waits 2 seconds, the tenth 20, and from the
      // 150th on it is 300.
      const auto delay = std::min<std::chrono::seconds>(std::chrono::seconds(2) * std::min<uint64_t>(op->attempts, 150),
                                                        kMaxRetryDelay);
      // Counting from the stored update time and not from a new clock reading keeps the next
      // attempt after the update, even when the clock was set back.
      op->nextAttemptAt = FormatRFC3339Nano(*ParseRFC3339(op->updatedAt) + delay);
    }
    if (outcome.state == "succeeded") op->receiptSha256 = receipt_digest;
    ++journal.revision;
    VUSK_TRY(saveOrganizationGovernanceJournal(journal));
  }
  grants.unlock();  // the sign-out takes it exclusively
  // The operation is already saved as "auth_required", which counts as due, so it goes out again
  // once the account has a session.
  if (outcome.state == "auth_required") {
    http_.session().clearAuthenticatedCommentsSessionOnUnauthorized(session.generation, session.token);
  }
  return true;
}

}  // namespace vusk::desktop
