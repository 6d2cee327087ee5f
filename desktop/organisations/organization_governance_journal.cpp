/*
 * Keeps a journal file per account of organisation governance operations, such as invitations,
 * role changes and departures, and gives the page a reduced view of it. Loading runs from strict
 * JSON decoding through the rules for each operation to the rules between operations, and one
 * breach rejects the whole journal. Saving checks the header and the size, then replaces the file
 * atomically. The view is built under a session lease: the session is confirmed under a shared
 * lock, then the journal mutex is taken and the file read.
 */
#include "desktop/organisations/organization_governance_journal.h"

#include <re2/re2.h>
#include <sys/stat.h>
#include <utf8proc.h>

#include <cerrno>
#include <map>

#include "desktop/account/tabs.h"
#include "desktop/core/patterns.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {

namespace {

bool OneOf(std::string_view value, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (value == s) return true;
  }
  return false;
}

// The whole text has to match, not just a part of it.
bool Matches(std::string_view text, const RE2& re) { return RE2::FullMatch(text, re); }

}  // namespace

// Each kind has a fixed set of fields, and every other kind-specific field must be empty or zero.
// For example, member_leave carries targetUserId but no targetPublicId, while member_remove needs
// both. An unknown kind fails.
bool organizationGovernanceKindFieldsAgree(const organizationGovernanceOperation& op) {
  const bool no_invitation = op.invitationId.empty(), no_target = op.targetPublicId.empty(),
             no_invitee = op.invitee.empty(), no_role = op.role.empty(), no_expiry = op.expiresAt.empty(),
             no_decision = op.decision.empty();
  if (op.kind == "invitation_create") {
    // The expiry is checked for form only, so the time passed is unused. An operation in the
    // journal must stay valid after its invitation has expired, or the journal could no longer be
    // loaded.
    return no_invitation && no_target && op.targetUserId == 0 && validOrganizationGovernanceInvitee(op.invitee) &&
           organizationWritableRole(op.role) && validOrganizationGovernanceExpiry(op.expiresAt, false, {}) && no_decision;
  }
  if (op.kind == "invitation_respond") {
    return Matches(op.invitationId, Patterns().orgInvitationIDPattern) && OneOf(op.decision, {"accept", "reject"}) &&
           no_target && op.targetUserId == 0 && no_invitee && no_role && no_expiry;
  }
  if (op.kind == "member_role_change" || op.kind == "member_remove") {
    // A role change needs a writable role; a removal must not name one.
    const bool role = op.kind == "member_role_change" ? organizationWritableRole(op.role) : no_role;
    return validGovernancePublicID(op.targetPublicId) && op.targetUserId > 0 && role && no_invitation &&
           no_invitee && no_expiry && no_decision;
  }
  if (op.kind == "member_leave") {
    return op.targetUserId > 0 && no_invitation && no_target && no_invitee && no_role && no_expiry && no_decision;
  }
  return false;
}

namespace {

// Ties the state to the attempt count, error code, retry time and receipt. The order of the checks
// matters, as later lines rely on the states already handled.
bool StateFieldsAgree(const organizationGovernanceOperation& op) {
  const std::string& s = op.state;
  const std::string& code = op.lastErrorCode;
  // True on both sides means retry_wait without a time; false on both sides means a time in
  // another state. Both are refused, so nextAttemptAt is set exactly in retry_wait. The next line
  // ties receiptSha256 to succeeded in the same way.
  if (op.nextAttemptAt.empty() == (s == "retry_wait")) return false;
  if (op.receiptSha256.empty() == (s == "succeeded")) return false;
  // Stands before the check on attempts because an operation may be discarded before or after it
  // was tried.
  if (s == "discarded") return code.empty();
  if (s == "pending") return op.attempts == 0 && code.empty();
  // The states below are reached only by trying, so zero attempts contradicts them.
  if (op.attempts == 0) return false;
  if (s == "in_flight" || s == "succeeded" || s == "superseded") return code.empty();
  if (s == "retry_wait") return OneOf(code, {"rate_limited", "server_unavailable", "request_timeout", "network_error"});
  if (s == "auth_required") return code == "auth_required";
  if (s == "permanent_failure") {
    return OneOf(code, {"permission_denied", "not_found", "state_conflict", "server_contract_invalid"});
  }
  if (s == "revision_conflict") return code == "revision_conflict";
  return false;
}

// Upper-case digits are refused, which leaves one spelling for each digest.
bool LowerHex64(std::string_view text) {
  return text.size() == 64 && text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Serves both the file and the page. The public view leaves out requestKey, both user ids,
// expectedRevision and receiptSha256. Empty optional fields are omitted rather than written as "".
// A new field must also be added to DecodeOperation's list and values.
json::Value EncodeOperation(const organizationGovernanceOperation& op, bool public_view) {
  json::Value v = json::Value::object();
  auto optional = [&](const char* key, const std::string& value) {
    if (!value.empty()) v[key] = value;
  };
  v["operationId"] = op.operationId;
  if (!public_view) v["requestKey"] = op.requestKey;
  v["kind"] = op.kind;
  v["organizationId"] = op.organizationId;
  optional("invitationId", op.invitationId);
  optional("targetPublicId", op.targetPublicId);
  if (!public_view) {
    if (op.targetUserId != 0) v["targetUserId"] = op.targetUserId;
    v["actorUserId"] = op.actorUserId;
  }
  optional("invitee", op.invitee);
  optional("role", op.role);
  optional("expiresAt", op.expiresAt);
  optional("decision", op.decision);
  if (!public_view) v["expectedRevision"] = op.expectedRevision;
  v["state"] = op.state;
  v["attempts"] = op.attempts;
  v["createdAt"] = op.createdAt;
  v["updatedAt"] = op.updatedAt;
  optional("nextAttemptAt", op.nextAttemptAt);
  optional("lastErrorCode", op.lastErrorCode);
  if (!public_view) optional("receiptSha256", op.receiptSha256);
  optional("supersedesOperationId", op.supersedesOperationId);
  return v;
}

std::optional<organizationGovernanceOperation> DecodeOperation(const json::Value& v) {
  StrictFields f(v, {"operationId", "requestKey", "kind", "organizationId", "invitationId", "targetPublicId",
                     "targetUserId", "actorUserId", "invitee", "role", "expiresAt", "decision", "expectedRevision",
                     "state", "attempts", "createdAt", "updatedAt", "nextAttemptAt", "lastErrorCode",
                     "receiptSha256", "supersedesOperationId"});
  // The values are matched to the struct by position, so they must follow its member order.
  // Swapping two neighbouring strings would still compile.
  organizationGovernanceOperation op{
      f.Str("operationId"), f.Str("requestKey"),    f.Str("kind"),          f.Str("organizationId"),
      f.Str("invitationId"), f.Str("targetPublicId"), f.I64("targetUserId"), f.I64("actorUserId"),
      f.Str("invitee"),     f.Str("role"),          f.Str("expiresAt"),     f.Str("decision"),
      f.U64("expectedRevision"), f.Str("state"),    f.U64("attempts"),      f.Str("createdAt"),
      f.Str("updatedAt"),   f.Str("nextAttemptAt"), f.Str("lastErrorCode"), f.Str("receiptSha256"),
      f.Str("supersedesOperationId")};
  // Problems from all the reads above are collected in f and checked once; op must not be used
  // before this.
  if (!f.ok()) return std::nullopt;
  return op;
}

// Compares what is asked, of whom and by whom. The ids, request key, expected revision, state,
// attempts and times are left out, since a replacement may differ in them.
bool SameIntentAndTarget(const organizationGovernanceOperation& a, const organizationGovernanceOperation& b) {
  return a.kind == b.kind && a.organizationId == b.organizationId && a.invitationId == b.invitationId &&
         a.targetPublicId == b.targetPublicId && a.targetUserId == b.targetUserId && a.actorUserId == b.actorUserId &&
         a.invitee == b.invitee && a.role == b.role && a.expiresAt == b.expiresAt && a.decision == b.decision;
}

// Checks the journal as a whole in two passes: first each operation and the uniqueness of its ids,
// then the links between operations. The second pass needs the complete index, because a
// replacement may stand before the operation it replaces.
Status JournalRulesHold(const organizationGovernanceJournal& j, const std::string& account_key) {
  const Error breach = organizationNativeError(kOrgContractInvalid);
  if (j.version != 1 || j.accountKey != account_key || j.revision == 0 ||
      j.operations.size() > kOrgJournalMaxOperations) {
    return breach;
  }
  std::set<std::string> ids, keys, superseded;
  std::map<std::string, const organizationGovernanceOperation*> by_id;
  for (const auto& op : j.operations) {
    if (!validateOrganizationGovernanceOperation(op) || !ids.insert(op.operationId).second ||
        !keys.insert(op.requestKey).second) {
      return breach;
    }
    // An operation can be replaced only once: if B names A as superseded, a further C naming A
    // breaks the journal, while C naming B is allowed.
    if (!op.supersedesOperationId.empty() && !superseded.insert(op.supersedesOperationId).second) return breach;
    // The pointers refer to elements of j.operations, which does not change while they are in use.
    by_id[op.operationId] = &op;
  }
  for (const auto& op : j.operations) {
    if (op.supersedesOperationId.empty()) continue;
    auto old = by_id.find(op.supersedesOperationId);
    // The replaced operation must be in the journal, be marked superseded and ask for the same
    // thing.
    if (old == by_id.end() || old->second->state != "superseded" || !SameIntentAndTarget(*old->second, op)) {
      return breach;
    }
  }
  return Ok();
}

}  // namespace

Result<std::string> organizationGovernanceJournalPath(const std::string& account_key) {
  // The key becomes a folder name, so it must match its pattern before it is put into the path.
  if (!Matches(account_key, Patterns().accountKeyPattern)) return organizationNativeError(kOrgInvalidRequest);
  return desktopConfigDir() + "/organization-governance/" + account_key + "/journal.json";
}

// "KQ" and at least eight digits: "KQ12345678" passes, "KQ1234567" is too short.
bool validGovernancePublicID(std::string_view id) {
  return id.size() >= 10 && id.substr(0, 2) == "KQ" &&
         id.find_first_not_of("0123456789", 2) == std::string_view::npos;
}

bool organizationWritableRole(std::string_view role) { return OneOf(role, {"org_admin", "org_manager", "lawyer"}); }

// Accepts only the spelling that FormatRFC3339Nano itself would produce, so an instant has a
// single text form. A time ending in "+00:00" is refused even though it means the same as "Z".
bool validGovernanceTimestamp(std::string_view text) {
  if (text.empty() || text.back() != 'Z') return false;
  auto t = ParseRFC3339(text);
  return t.ok() && FormatRFC3339Nano(*t) == text;
}

// Accepts a public id, or an address of at most 254 bytes that is already in lower case. The text
// is refused, not converted.
bool validOrganizationGovernanceInvitee(std::string_view invitee) {
  if (validGovernancePublicID(invitee)) return true;
  if (invitee.size() >= 255 || !IsValidUtf8(invitee) || !Matches(invitee, Patterns().inviteeAddressPattern)) {
    return false;
  }
  // Already in lower case: no upper-case letter, in ASCII or beyond.
  for (size_t pos = 0; pos < invitee.size();) {
    auto [rune, len] = DecodeRune(invitee, pos);
    // A letter that lower-casing would change is upper case: "É" (U+00C9) maps to "é" (U+00E9) and
    // is refused.
    if ((rune >= 'A' && rune <= 'Z') || (rune > 0x7f && utf8proc_tolower(rune) != rune)) {
      return false;
    }
    pos += len;
  }
  return true;
}

// The time now counts only when in_future is set, and an expiry equal to it is too late. The form
// check must come first, because the second line uses the parsed value without testing it.
bool validOrganizationGovernanceExpiry(std::string_view text, bool in_future, SystemTime now) {
  if (!validOrganizationAsOf(text)) return false;
  return !in_future || *ParseRFC3339(text) > now;
}

// The other five states (succeeded, permanent_failure, revision_conflict, superseded, discarded)
// count as finished.
bool organizationGovernanceUnfinished(std::string_view state) {
  return OneOf(state, {"pending", "in_flight", "retry_wait", "auth_required"});
}

// Checks one operation on its own, from the form of its fields to how they fit together. Links to
// other operations are left to JournalRulesHold.
bool validateOrganizationGovernanceOperation(const organizationGovernanceOperation& op) {
  const bool ids = Matches(op.operationId, Patterns().orgGovOperationIDPattern) &&
                   Matches(op.requestKey, Patterns().orgGovIDPattern) &&
                   Matches(op.organizationId, Patterns().orgIDPattern) && op.actorUserId > 0 && op.expectedRevision > 0;
  const bool state = OneOf(op.state, {"pending", "in_flight", "succeeded", "retry_wait", "auth_required",
                                      "permanent_failure", "revision_conflict", "superseded", "discarded"}) &&
                     (op.lastErrorCode.empty() ||
                      OneOf(op.lastErrorCode, {"not_found", "rate_limited", "auth_required", "network_error",
                                               "state_conflict", "request_timeout", "permission_denied",
                                               "revision_conflict", "server_unavailable", "server_contract_invalid"}));
  if (!ids || !state) return false;
  if (!validGovernanceTimestamp(op.createdAt) || !validGovernanceTimestamp(op.updatedAt)) return false;
  if (!op.nextAttemptAt.empty() && !validGovernanceTimestamp(op.nextAttemptAt)) return false;
  // Both texts passed the timestamp check above, so the results can be used directly. The times
  // must satisfy created <= updated <= next attempt, with equality allowed.
  const SystemTime created = *ParseRFC3339(op.createdAt), updated = *ParseRFC3339(op.updatedAt);
  if (created > updated) return false;
  if (!op.nextAttemptAt.empty() && updated > *ParseRFC3339(op.nextAttemptAt)) return false;
  if (!op.receiptSha256.empty() && !LowerHex64(op.receiptSha256)) return false;
  if (!StateFieldsAgree(op)) return false;
  if (!op.supersedesOperationId.empty() &&
      (!Matches(op.supersedesOperationId, Patterns().orgGovOperationIDPattern) ||
       op.supersedesOperationId == op.operationId)) {
    return false;
  }
  return organizationGovernanceKindFieldsAgree(op);
}

json::Value encodeOrganizationGovernanceJournal(const organizationGovernanceJournal& journal) {
  json::Value ops = json::Value::array();
  for (const auto& op : journal.operations) ops.push_back(EncodeOperation(op, false));
  return json::Value{{"version", journal.version},
                     {"accountKey", journal.accountKey},
                     {"revision", journal.revision},
                     {"operations", std::move(ops)}};
}

// The account key goes out as accountScope and the format version is left out.
json::Value organizationGovernancePublicSnapshot(const organizationGovernanceJournal& journal) {
  json::Value ops = json::Value::array();
  for (const auto& op : journal.operations) ops.push_back(EncodeOperation(op, true));
  return json::Value{{"accountScope", journal.accountKey}, {"revision", journal.revision}, {"operations", std::move(ops)}};
}

Result<organizationGovernanceJournal> loadOrganizationGovernanceJournal(const std::string& account_key) {
  const std::string path = VUSK_TRY(organizationGovernanceJournalPath(account_key));
  const Error breach = organizationNativeError(kOrgContractInvalid);
  // No link below the configuration folder is followed; the folder itself may lie behind one.
  auto text = fileutil::ReadRegularFile(
      path, {.max_bytes = kOrgJournalMaxBytes, .follow_links = false, .beneath = desktopConfigDir()});
  if (!text.ok()) {
    // Only a missing file means a new journal, which starts at revision 1 because 0 is invalid.
    // Any other failure is an error; treating it as empty would let a later save overwrite
    // recorded operations.
    if (fileutil::ErrnoOf(text.error()) == ENOENT) {
      return organizationGovernanceJournal{.version = 1, .accountKey = account_key, .revision = 1};
    }
    return breach;
  }
  // Repeated keys are looked for in the raw text, before parsing can reduce them to one value.
  if (text->empty() || !rejectDuplicateOrganizationNativeJSONKeys(*text).ok()) return breach;
  auto value = json::Parse(*text);
  if (!value.ok()) return breach;
  StrictFields f(*value, {"version", "accountKey", "revision", "operations"});
  organizationGovernanceJournal journal{f.U64("version"), f.Str("accountKey"), f.U64("revision"), {}};
  const json::Value& ops = f.List("operations");
  if (!f.ok() || ops.size() > kOrgJournalMaxOperations) return breach;
  for (const json::Value& v : ops) {
    auto op = DecodeOperation(v);
    if (!op) return breach;
    journal.operations.push_back(std::move(*op));
  }
  // Also compares the key stored in the file with the one asked for, so a journal copied from
  // another account's folder is refused.
  VUSK_TRY(JournalRulesHold(journal, account_key));
  return journal;
}

// Checks the header, the number of operations and the size, but not the single operations. Callers
// must pass valid ones, since the next load rejects the whole journal for one that is not.
Status saveOrganizationGovernanceJournal(const organizationGovernanceJournal& journal) {
  const Error breach = organizationNativeError(kOrgContractInvalid);
  if (!Matches(journal.accountKey, Patterns().accountKeyPattern) || journal.version != 1 || journal.revision == 0 ||
      journal.operations.size() > kOrgJournalMaxOperations) {
    return breach;
  }
  auto text = json::Write(encodeOrganizationGovernanceJournal(journal));
  // The same limit as in loading, so that a saved file can be read back.
  if (!text.ok() || text->size() > kOrgJournalMaxBytes) return breach;
  const std::string path = VUSK_TRY(organizationGovernanceJournalPath(journal.accountKey));
  VUSK_TRY(fileutil::AtomicWriteFile(path, *text, 0600));
  // The journal is the only record of writes the service has not confirmed: make the rename last.
  return fileutil::SyncDirectory(path.substr(0, path.rfind('/')));
}

// ---- Session lease and the view ---------------------------------------------------------------

OrganizationGovernance::OrganizationGovernance(Options options)
    : http_(*options.http), now_(std::move(options.now)) {}

void OrganizationGovernance::setClock(std::function<SystemTime()> now) {
  std::lock_guard lock(clock_mu_);
  now_ = std::move(now);
}

SystemTime OrganizationGovernance::Now() {
  std::lock_guard lock(clock_mu_);
  // The clock function runs with clock_mu_ held, so it must not call setClock or Now. Without one,
  // the system clock is used.
  return now_ ? now_() : std::chrono::system_clock::now();
}

std::string OrganizationGovernance::Stamp() { return FormatRFC3339Nano(Now()); }

// Keeps times from running backwards when the clock is set back: with 12:00:05 as the previous
// time and 12:00:03 now, the result is 12:00:05. This preserves created <= updated, which loading
// insists on. An unreadable previous time gives the current one.
std::string OrganizationGovernance::StampAfter(const std::string& previous) {
  const SystemTime now = Now();
  auto before = ParseRFC3339(previous);
  return before.ok() && *before > now ? previous : FormatRFC3339Nano(now);
}

// Takes a snapshot of the session and lets Relock confirm it under the lock. The lease holds that
// shared lock for as long as it lives, so callers keep it until their work is done.
Result<OrganizationGovernance::Lease> OrganizationGovernance::organizationGovernanceSessionLease() {
  auto first = http_.session().authenticatedCommentsHTTPSessionSnapshot();
  if (!first.ok()) return organizationNativeError(kOrgAuthRequired);
  Lease lease{*first, VUSK_TRY(Relock(*first))};
  return lease;
}

// The lock comes first and the second snapshot after it: the session may have changed while
// waiting for the lock, and checking earlier would miss that. On a mismatch the lock is released
// on return.
Result<std::shared_lock<std::shared_mutex>> OrganizationGovernance::Relock(const CommentsHTTPSessionSnapshot& session) {
  std::shared_lock grants(http_.session().caseFolderGrantOpsMu());
  auto now = http_.session().authenticatedCommentsHTTPSessionSnapshot();
  if (!now.ok() || !sameOrganizationSession(*now, session)) return organizationNativeError(kOrgAuthRequired);
  return grants;
}

Result<json::Value> OrganizationGovernance::GetOrganizationGovernanceSnapshot() {
  Lease lease = VUSK_TRY(organizationGovernanceSessionLease());
  // The lease is taken before the journal mutex. Code that needs both should keep this order, as
  // the reverse could deadlock.
  std::lock_guard journal_lock(organizationGovernanceJournalMu_);
  // Read from the file on each call, so the page sees what was last saved for the account of this
  // session.
  const organizationGovernanceJournal journal = VUSK_TRY(loadOrganizationGovernanceJournal(lease.session.key));
  return organizationGovernancePublicSnapshot(journal);
}

}  // namespace vusk::desktop
