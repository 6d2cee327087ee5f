// The contract checks of the organisation records the service answers with.
#include <re2/re2.h>
#include <utf8proc.h>

#include <set>

#include "desktop/core/patterns.h"
#include "desktop/organisations/organization_native.h"
#include "internal/base/format.h"

namespace vusk::desktop {

namespace {

// Bounds the lists of organisations, workload rows, cases, members and invitations. A notification
// page is held to the limit it was asked for instead.
constexpr size_t kMaxListItems = 10000;

// A closed set: one unknown status among the byStatus keys refuses the whole dashboard, so a new
// status has to be added here before the service may send it.
const std::set<std::string, std::less<>> kTaskStatuses = {"pending", "in_progress", "pending_review",
                                                          "changes_requested", "ready_handoff", "completed"};
const std::set<std::string, std::less<>> kInvitationStatuses = {"pending", "accepted", "rejected", "revoked",
                                                                "expired"};
// A new kind has to be added here, and if it is an expiry also to the test for expiry in
// decodeOrganizationNotificationPage; otherwise its records would be required to name an actor.
const std::set<std::string, std::less<>> kNotificationKinds = {
    "invitation_created",       "invitation_accepted",      "invitation_rejected",     "invitation_revoked",
    "invitation_expired",       "membership_role_changed",  "membership_ended",        "owner_transfer_requested",
    "owner_transfer_completed", "owner_transfer_rejected",  "owner_transfer_revoked",  "owner_transfer_expired",
    "case_grant_created",       "case_grant_revoked"};

// The code points Unicode counts as white space, including the no-break space U+00A0 and the
// ideographic space U+3000. The zero-width space U+200B is not one of them and is caught by its
// category in validOrganizationSafeText.
bool UnicodeSpace(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ': case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Tests before adding, since an unsigned sum wraps silently: UINT64_MAX plus 1 would become 0 and
// could match a stated total of 0. On false the sum is left as it was.
bool AddWithoutOverflow(uint64_t& sum, uint64_t n) {
  if (sum > UINT64_MAX - n) return false;
  sum += n;
  return true;
}

// Each broken rule gives this same error, which does not say which rule it was.
Status Breach() { return organizationNativeError(kOrgContractInvalid); }

// The whole text has to match, so a valid id with something before or after it is refused.
bool Matches(std::string_view text, const RE2& re) { return RE2::FullMatch(text, re); }

}  // namespace

// The length is counted in code points, not bytes: 120 Chinese characters take 360 bytes in UTF-8
// and still fit a limit of 120.
bool validOrganizationSafeText(std::string_view text, size_t max_chars) {
  if (text.empty()) return false;
  size_t chars = 0;
  int32_t first = -1, last = -1;
  for (size_t pos = 0; pos < text.size();) {
    auto [rune, len] = DecodeRune(text, pos);
    // Leaves before len is used, so a failed decode cannot move the position.
    if (rune < 0) return false;
    // The control characters below the space, DEL, and the second control block up to U+009F. Line
    // breaks and tabs fall under this too, so the text stays on one line.
    if (rune <= 0x1F || (rune >= 0x7F && rune <= 0x9F)) return false;
    // Format characters are invisible or change the direction of text, which would let two
    // different names look alike.
    if (utf8proc_category(rune) == UTF8PROC_CATEGORY_CF) return false;
    if (first < 0) first = rune;
    last = rune;
    ++chars;
    pos += len;
  }
  // The text is not empty, so first and last have been set by now. White space is refused only at
  // the ends.
  return chars <= max_chars && !UnicodeSpace(first) && !UnicodeSpace(last);
}

bool validOrganizationAsOf(std::string_view text) {
  if (text.size() != 20 || text.back() != 'Z') return false;
  auto t = ParseRFC3339(text);
  // Writing the parsed time back must give the same text. Should the parser accept a looser
  // spelling, or carry an impossible day over into the next month, the two would differ.
  return t.ok() && FormatRFC3339Fixed(*t, 0) == text;
}

// Takes the strict form or the same time with a space and no zone, read as UTC: "2026-11-30
// 09:00:00" is checked as "2026-11-30T09:00:00Z". The length is tested first, which keeps the
// access to text[10] in range.
bool validOrganizationEventTime(std::string_view text) {
  if (validOrganizationAsOf(text)) return true;
  if (text.size() != 19 || text[10] != ' ') return false;
  std::string as_of(text);
  as_of[10] = 'T';
  return validOrganizationAsOf(as_of + "Z");
}

bool validOrganizationRole(std::string_view role) {
  return role == "org_owner" || role == "org_admin" || role == "org_manager" || role == "lawyer";
}

// Pads to at least eight digits: 42 gives KQ00000042 and 123456789 gives KQ123456789. The caller
// must rule out ids below 1, as a minus sign would be counted as a digit.
std::string organizationPublicID(int64_t id) {
  std::string digits = std::to_string(id);
  if (digits.size() < 8) digits.insert(0, 8 - digits.size(), '0');
  return "KQ" + digits;
}

// Takes a pointer so that the result of StrictFields::Obj can be passed straight in, and treats
// null as invalid. The public id is recomputed from the id, so the two cannot disagree.
bool validOrganizationMinimalUser(const json::Value* user) {
  if (user == nullptr) return false;
  StrictFields f(*user, {"id", "publicId", "name"});
  const int64_t id = f.I64("id");
  const std::string public_id = f.Str("publicId");
  const std::string name = f.Str("name");
  return f.ok() && id > 0 && public_id == organizationPublicID(id) && validOrganizationSafeText(name, 120);
}

bool validOrganizationView(const json::Value& view) {
  StrictFields f(view, {"id", "safeAlias", "status", "role", "revision", "membershipRevision"});
  const bool fields = Matches(f.Str("id"), Patterns().orgIDPattern) && validOrganizationSafeText(f.Str("safeAlias"), 80) &&
                      f.Str("status") == "active" && validOrganizationRole(f.Str("role")) && f.U64("revision") > 0 &&
                      f.U64("membershipRevision") > 0;
  // The fields are read before f.ok() is asked, because a failed read shows up there. If a check
  // above stops early, the fields after it go unread, but the result is false by then anyway.
  return f.ok() && fields;
}

bool validOrganizationInvitation(const json::Value& invitation) {
  StrictFields f(invitation, {"id", "organizationId", "invitee", "invitedBy", "role", "status", "revision",
                              "expiresAt", "createdAt", "respondedAt", "organizationSafeAlias"});
  const std::string role = f.Str("role");
  const std::string status = f.Str("status");
  const std::optional<std::string> responded = f.NullableStr("respondedAt");
  // The answer time is tied to the status: a pending invitation must have none, and one in any
  // other status must have a valid one. The role is a known one other than owner, so an invitation
  // cannot hand over ownership.
  const bool fields =
      Matches(f.Str("id"), Patterns().orgInvitationIDPattern) &&
      Matches(f.Str("organizationId"), Patterns().orgIDPattern) && validOrganizationMinimalUser(f.Obj("invitee")) &&
      validOrganizationMinimalUser(f.Obj("invitedBy")) && validOrganizationRole(role) && role != "org_owner" &&
      kInvitationStatuses.contains(status) && f.U64("revision") > 0 && validOrganizationAsOf(f.Str("expiresAt")) &&
      validOrganizationEventTime(f.Str("createdAt")) &&
      validOrganizationSafeText(f.Str("organizationSafeAlias"), 80) &&
      (status == "pending" ? !responded.has_value() : responded.has_value() && validOrganizationEventTime(*responded));
  return f.ok() && fields;
}

Status decodeOrganizationListSnapshot(std::string_view body, json::Value& out) {
  // The output is filled before the records are checked, so after a refusal it can hold the
  // refused data. Callers must go by the returned status.
  out = VUSK_TRY(decodeStrictOrganizationNativeJSON(body));
  StrictFields f(out, {"items", "asOf"});
  const json::Value& items = f.List("items");
  if (!f.ok() || !validOrganizationAsOf(f.Str("asOf")) || items.size() > kMaxListItems) return Breach();
  std::set<std::string> ids;
  for (const json::Value& item : items) {
    // The id is read only after the view has passed, when it is known to be present and a string.
    // A repeated id refuses the list.
    if (!validOrganizationView(item) || !ids.insert(item["id"].get<std::string>()).second) return Breach();
  }
  return Ok();
}

namespace {

// A member may have one row only, and the counts by status must add up to the row's taskCount. An
// empty byStatus therefore goes with a taskCount of 0.
bool validOrganizationWorkload(const json::Value& rows) {
  if (rows.size() > kMaxListItems) return false;
  std::set<int64_t> members;
  for (const json::Value& row : rows) {
    StrictFields f(row, {"member", "taskCount", "byStatus"});
    const json::Value* member = f.Obj("member");
    const json::Value* by_status = f.Obj("byStatus");
    const uint64_t tasks = f.U64("taskCount");
    if (!f.ok() || !validOrganizationMinimalUser(member) || by_status == nullptr) return false;
    // The pointer may be followed here because the check above has already refused a null or
    // malformed member.
    if (!members.insert((*member)["id"].get<int64_t>()).second) return false;
    uint64_t sum = 0;
    for (const auto& [status, count] : by_status->items()) {
      // A count that is not an unsigned number comes back empty and refuses the row.
      const std::optional<uint64_t> n = organizationUnsigned(count);
      if (!kTaskStatuses.contains(status) || !n || !AddWithoutOverflow(sum, *n)) return false;
    }
    if (sum != tasks) return false;
  }
  return true;
}

// Reads the summary's fields itself, so the caller has to ask summary.ok() after this call; asked
// before, it would miss a failed read.
bool validOrganizationManagementCases(const json::Value& cases, StrictFields& summary) {
  const uint64_t authorized = summary.U64("authorizedCaseCount");
  const uint64_t want_tasks = summary.U64("taskCount");
  const uint64_t want_attention = summary.U64("attentionCount");
  const uint64_t want_review = summary.U64("reviewCount");
  if (cases.size() > kMaxListItems || cases.size() != authorized) return false;
  std::set<std::string> refs;
  uint64_t tasks = 0, attention = 0, review = 0;
  for (const json::Value& c : cases) {
    StrictFields f(c, {"caseRef", "safeAlias", "lead", "taskCount", "completedTaskCount", "attentionCount",
                       "reviewCount", "nextPlannedAt", "lastActivityAt"});
    const std::string ref = f.Str("caseRef");
    const uint64_t t = f.U64("taskCount"), done = f.U64("completedTaskCount"), att = f.U64("attentionCount"),
                   rev = f.U64("reviewCount");
    const std::optional<std::string> planned = f.NullableStr("nextPlannedAt");
    // The attention and review counts are each held to the case's taskCount, but their sum is not.
    // A case without a planned date passes, while the last activity must be given.
    const bool fields = Matches(ref, Patterns().orgManagementCaseIDPattern) && refs.insert(ref).second &&
                        validOrganizationSafeText(f.Str("safeAlias"), 80) &&
                        validOrganizationMinimalUser(f.Obj("lead")) && t >= done && t >= att && t >= rev &&
                        validOrganizationEventTime(f.Str("lastActivityAt")) &&
                        (!planned || validOrganizationAsOf(*planned));
    if (!f.ok() || !fields) return false;
    if (!AddWithoutOverflow(tasks, t) || !AddWithoutOverflow(attention, att) || !AddWithoutOverflow(review, rev)) {
      return false;
    }
  }
  // The summary has no figure for completed tasks, so those are checked within each case but not
  // added up.
  return tasks == want_tasks && attention == want_attention && review == want_review;
}

// The last line serves lawyers, but it would also take an unknown role. The role must have passed
// validOrganizationView first.
std::string_view VisibilityScopeOf(std::string_view role) {
  if (role == "org_owner" || role == "org_manager") return "organization_management";
  if (role == "org_admin") return "organization_governance_only";
  return "explicit_case_authorization";
}

}  // namespace

Status decodeOrganizationDashboardSnapshot(std::string_view body, std::string_view organization_id,
                                           json::Value& out) {
  out = VUSK_TRY(decodeStrictOrganizationNativeJSON(body));
  StrictFields f(out, {"organization", "summary", "workload", "visibilityScope", "cases", "plannedAtPolicy", "asOf"});
  const json::Value* organization = f.Obj("organization");
  const json::Value* summary_record = f.Obj("summary");
  const json::Value& workload = f.List("workload");
  const json::Value& cases = f.List("cases");
  const std::string scope = f.Str("visibilityScope");
  // The id is compared with the organisation asked for, so a sound dashboard of another
  // organisation is refused and not shown under the wrong name.
  if (!f.ok() || organization == nullptr || !validOrganizationView(*organization) ||
      (*organization)["id"].get<std::string>() != organization_id) {
    return Breach();
  }
  if (f.Str("plannedAtPolicy") != "lawyer_entered_not_statutory_deadline" || !validOrganizationAsOf(f.Str("asOf"))) {
    return Breach();
  }
  // Used in place of a null summary so that no null pointer is followed. It has none of the
  // required fields.
  static const json::Value kNoSummary = json::Value::object();
  StrictFields summary(summary_record ? *summary_record : kNoSummary,
                       {"authorizedCaseCount", "taskCount", "attentionCount", "reviewCount"});
  // The order matters: validOrganizationManagementCases does the reads that summary.ok() then
  // reports on.
  if (!validOrganizationWorkload(workload) || !validOrganizationManagementCases(cases, summary) || !summary.ok()) {
    return Breach();
  }
  if (scope != VisibilityScopeOf((*organization)["role"].get<std::string>())) return Breach();
  // With no cases allowed here, the checks above have already forced the summary's counts to 0, so
  // a governance view cannot give away case figures either.
  if (scope == "organization_governance_only" && (!cases.empty() || !workload.empty())) return Breach();
  return Ok();
}

Status decodeOrganizationMembersSnapshot(std::string_view body, std::string_view organization_id,
                                         json::Value& out) {
  out = VUSK_TRY(decodeStrictOrganizationNativeJSON(body));
  StrictFields f(out, {"organization", "items", "asOf"});
  const json::Value* organization = f.Obj("organization");
  const json::Value& items = f.List("items");
  if (!f.ok() || organization == nullptr || !validOrganizationView(*organization) ||
      (*organization)["id"].get<std::string>() != organization_id || !validOrganizationAsOf(f.Str("asOf")) ||
      items.size() > kMaxListItems) {
    return Breach();
  }
  std::set<int64_t> users;
  for (const json::Value& item : items) {
    StrictFields m(item, {"user", "role", "status", "revision"});
    const json::Value* user = m.Obj("user");
    const bool fields = validOrganizationMinimalUser(user) && validOrganizationRole(m.Str("role")) &&
                        m.Str("status") == "active" && m.U64("revision") > 0;
    // The insert comes last because it follows the user pointer, which is known to be good only
    // once fields is true.
    if (!m.ok() || !fields || !users.insert((*user)["id"].get<int64_t>()).second) return Breach();
  }
  return Ok();
}

Status decodeOrganizationInvitationListSnapshot(std::string_view body, json::Value& out) {
  out = VUSK_TRY(decodeStrictOrganizationNativeJSON(body));
  StrictFields f(out, {"items"});
  const json::Value& items = f.List("items");
  if (!f.ok() || items.size() > kMaxListItems) return Breach();
  std::set<std::string> ids;
  for (const json::Value& item : items) {
    if (!validOrganizationInvitation(item) || !ids.insert(item["id"].get<std::string>()).second) return Breach();
  }
  return Ok();
}

// Walks the page with seq as the last sequence seen. With cursor "5" and items 6 and 7 it goes
// from 5 to 6 to 7, and nextCursor must then be "7" or null. Gaps are allowed, steps back and
// repeats are not.
Status decodeOrganizationNotificationPage(std::string_view body, std::string_view cursor, uint64_t limit,
                                          json::Value& out) {
  out = VUSK_TRY(decodeStrictOrganizationNativeJSON(body));
  StrictFields f(out, {"items", "nextCursor"});
  const json::Value& items = f.List("items");
  const std::optional<std::string> next = f.NullableStr("nextCursor");
  if (!f.ok() || items.size() > limit) return Breach();
  // std::stoull throws on text that is not a number or is too large, so the cursor has to be
  // checked before this call. An empty cursor starts at 0, which makes 1 the lowest sequence
  // accepted.
  uint64_t seq = cursor.empty() ? 0 : std::stoull(std::string(cursor));  // the route checked its form
  std::set<std::string> ids;
  for (const json::Value& item : items) {
    StrictFields n(item, {"id", "deliverySeq", "kind", "organizationId", "member", "createdAt", "readAt", "actor",
                          "detectedBy"});
    const std::string id = n.Str("id");
    const uint64_t delivery = n.U64("deliverySeq");
    const std::string kind = n.Str("kind");
    const std::optional<std::string> read_at = n.NullableStr("readAt");
    // These kinds have no actor and must name the user who detected the expiry. For the other
    // kinds it is the reverse, and naming both refuses the record.
    const bool expiry = kind == "invitation_expired" || kind == "owner_transfer_expired";
    const bool fields =
        Matches(id, Patterns().orgNotificationIDPattern) && ids.insert(id).second && delivery > seq &&
        kNotificationKinds.contains(kind) && Matches(n.Str("organizationId"), Patterns().orgIDPattern) &&
        validOrganizationEventTime(n.Str("createdAt")) &&
        (n.IsNullOrAbsent("member") || validOrganizationMinimalUser(n.Obj("member"))) &&
        (!read_at || validOrganizationEventTime(*read_at)) &&
        (expiry ? n.IsNullOrAbsent("actor") && validOrganizationMinimalUser(n.Obj("detectedBy"))
                : n.IsNullOrAbsent("detectedBy") && validOrganizationMinimalUser(n.Obj("actor")));
    if (!n.ok() || !fields) return Breach();
    seq = delivery;
  }
  if (next) {
    const bool digits = !next->empty() && next->size() <= 20 &&
                        next->find_first_not_of("0123456789") == std::string::npos;
    // An empty page may not carry a cursor: seq would still be the one asked with, and a caller
    // following it would fetch the same page again and again. Comparing with the number written
    // out also refuses leading zeros such as "07".
    if (!digits || items.empty() || *next != std::to_string(seq)) return Breach();
  }
  return Ok();
}

}  // namespace vusk::desktop
