/*
 * Decides whether a notice's JSON record can be used, builds the record that takes the place of
 * one that cannot, and lists the known kinds for others. One constant table, KindRules, stands
 * behind the check and both listings, so a kind is described in one place.
 * collaborationNoticeProblem goes from the record's outline to the payload of its kind and stops
 * at the first fault, which it returns as a reason and a field. collaborationSetAsideNotice takes
 * that fault and writes a record shaped for the check's branch for stored notices, the one reached
 * with `arriving` false. The tables are built on first use and not changed afterwards.
 */
#include "desktop/collaboration/collaboration_notices.h"

#include <algorithm>
#include <functional>
#include <set>
#include <vector>

#include "desktop/collaboration/collaboration_fields.h"
#include "desktop/collaboration/collaboration_sync.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

using collabfields::PositiveInteger;
using collabfields::PrefixedHex;
using collabfields::PrefixedSlug;

// One key that a kind's payload may hold. A field that is not required may be absent or null, but
// when it has a value the value is checked like any other. The key is a view, so it must point at
// text that lasts as long as the table, as the literals below do.
struct payloadField {
  std::string_view key;
  bool required;
};
// `titled` kinds read their payload's title after the kind's text.
struct kindRule {
  std::string_view kind;
  // True means the notice must name a task; false means it must not, and a taskId is then reported
  // as an extra field.
  bool task;
  // The full list for the kind: a payload key that is not in it makes the notice unusable.
  std::vector<payloadField> fields;
  std::string_view label;
  bool titled = false;
};

// A row added here reaches the check, the page's texts and the published rules at once. A payload
// key that is new also needs its own branch in PayloadValueValid, which refuses keys it does not
// know. The vector is static and constant, so pointers into it stay valid.
const std::vector<kindRule>& KindRules() {
  static const std::vector<kindRule> rules = {
      {"task_assigned", true, {{"title", true}}, "收到案件事项", true},
      {"review_requested", true, {{"title", true}, {"status", false}, {"revision", false}}, "收到复核请求", true},
      {"task_status_changed", true, {{"title", true}, {"status", true}, {"revision", true}}, "事项状态已更新", true},
      {"changes_requested", true, {{"title", true}, {"status", true}, {"revision", true}}, "复核意见：需要修改", true},
      {"review_approved", true, {{"title", true}, {"status", true}, {"revision", true}}, "复核已通过", true},
      {"task_completed", true, {{"title", true}, {"status", true}, {"revision", true}}, "事项已完成", true},
      {"task_reopened", true, {{"title", true}, {"status", true}, {"revision", true}}, "事项已重新打开", true},
      {"task_deleted", true, {{"title", true}}, "事项已从协作服务删除", true},
      {"handoff_requested", true, {{"handoffId", true}, {"title", true}, {"revision", true}}, "收到交接请求", true},
      {"handoff_accepted", true, {{"handoffId", true}}, "对方已确认接收交接"},
      {"handoff_rejected", true, {{"handoffId", true}}, "对方拒绝了交接"},
      {"comment_created", true, {{"commentId", true}, {"commentRevision", true}, {"status", true}}, "收到新批注"},
      {"comment_status_changed", true, {{"commentId", true}, {"commentRevision", true}, {"status", true}},
       "批注状态已更新"},
      {"case_activity", false, {}, "案件有新的协作动态"},
      {"case_member_added", false, {}, "协作成员已加入"},
      {"case_member_removed", false, {}, "协作成员已被移出"},
      {"case_member_left", false, {}, "协作成员已退出"},
      {"case_member_role_changed", false, {{"role", true}, {"revision", false}}, "协作成员的角色已变更"},
      {"case_sync_paused", false, {}, "协作成员已暂停本案协作同步"},
      {"case_sync_resumed", false, {}, "协作成员已恢复本案协作同步"},
      {"case_invitation_created", false, {{"invitationId", true}, {"role", true}}, "收到案件协作邀请"},
      {"case_invitation_expired", false, {{"invitationId", true}}, "案件协作邀请已过期"},
      {"case_invitation_revoked", false, {{"invitationId", true}, {"reason", false}}, "案件协作邀请已撤回"},
      {"case_invitation_accepted", false, {{"invitationId", true}}, "案件协作邀请已被接受"},
      {"case_invitation_rejected", false, {{"invitationId", true}}, "案件协作邀请已被拒绝"},
      {"owner_transfer_requested", false, {{"transferId", true}}, "收到案件负责人转移请求"},
      {"owner_transfer_accepted", false, {{"transferId", true}}, "案件负责人转移已被接受"},
      {"owner_transfer_rejected", false, {{"transferId", true}}, "案件负责人转移已被拒绝"},
      {"owner_transfer_expired", false, {{"transferId", true}}, "案件负责人转移请求已过期"},
      {"owner_transfer_revoked", false, {{"transferId", true}, {"reason", false}}, "案件负责人转移请求已撤回"},
  };
  return rules;
}

// Returns a pointer into the static table, or nullptr for a kind without a row. That includes
// access_redacted and the set-aside kinds, which collaborationNoticeProblem handles apart.
const kindRule* KindRule(std::string_view kind) {
  const auto rule = std::find_if(KindRules().begin(), KindRules().end(), [&](const kindRule& r) { return r.kind == kind; });
  return rule == KindRules().end() ? nullptr : &*rule;
}

// A kind or field name kept in a set-aside record: a plain word of letters, digits and "_".
bool Word(std::string_view s) {
  // The casts matter: std::isalpha and std::isalnum are undefined for negative values, which a
  // plain char can hold for bytes above 0x7f. "task_id" passes; "2nd", "a-b" and the empty string
  // do not.
  return !s.empty() && s.size() <= 80 && std::isalpha(static_cast<unsigned char>(s[0])) &&
         std::all_of(s.begin(), s.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_'; });
}

// The reasons a stored record may give. The checks in this unit do not return duplicate_id
// themselves; it reaches collaborationSetAsideNotice only from its caller.
const std::set<std::string, std::less<>>& Reasons() {
  static const std::set<std::string, std::less<>> reasons = {"unknown_kind", "missing_field", "extra_field",
                                                            "invalid_field", "duplicate_id"};
  return reasons;
}

// Absent, null and wrongly typed values all read as "". A numeric id such as 5 is therefore
// reported as missing_field, not as invalid_field.
std::string Text(const json::Value& v, const char* key) {
  auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : "";
}

std::optional<CollaborationNoticeProblem> Problem(std::string_view reason, std::string_view field) {
  return CollaborationNoticeProblem{std::string(reason), std::string(field)};
}

// The tests run in order: type, then safe text within the limit, then the form. `form` is thus
// only called with a string that passed the first two.
bool SafeOf(const json::Value& v, size_t limit, const std::function<bool(const std::string&)>& form) {
  return v.is_string() && collaborationNotificationSafeString(v.get<std::string>(), limit) && form(v.get<std::string>());
}

// The same values that a task_save operation may carry in its taskStatus. A status added only
// there would make the notices that name it invalid here.
bool TaskStatus(const std::string& s) {
  static const std::set<std::string> kStatuses = {"pending", "in_progress", "pending_review",
                                                  "changes_requested", "ready_handoff", "completed"};
  return kStatuses.contains(s);
}

// The form each payload field must have, for the kind it comes with.
bool PayloadValueValid(std::string_view kind, std::string_view key, const json::Value& v) {
  const auto any = [](const std::string&) { return true; };
  const auto member_role = [](const std::string& s) { return s == "member" || s == "reviewer"; };
  // The key "status" has two meanings: open or resolved for a comment, a task status for other
  // kinds. The comment branch must stay ahead of the general one, or "open" would be refused as a
  // task status.
  const bool comment = kind == "comment_created" || kind == "comment_status_changed";
  if (key == "title") return SafeOf(v, 240, any);
  if (key == "handoffId") return SafeOf(v, 100, [](const std::string& s) { return PrefixedSlug(s, "handoff-"); });
  if (key == "commentId") return SafeOf(v, 40, [](const std::string& s) { return PrefixedHex(s, "comment-"); });
  if (key == "commentRevision" || key == "revision") return PositiveInteger(v);
  if (key == "status" && comment) return SafeOf(v, 20, [](const std::string& s) { return s == "open" || s == "resolved"; });
  if (key == "status") return SafeOf(v, 40, TaskStatus);
  if (key == "invitationId") return SafeOf(v, 100, [](const std::string& s) { return PrefixedHex(s, "invite-"); });
  if (key == "transferId") return SafeOf(v, 100, [](const std::string& s) { return PrefixedHex(s, "transfer-"); });
  if (key == "role") return SafeOf(v, 20, member_role);
  // "reason" depends on the kind too: a revoked invitation gives owner_changed. The next line
  // covers the other kind with this key, owner_transfer_revoked, which gives access_ended.
  if (key == "reason" && kind == "case_invitation_revoked") return SafeOf(v, 40, [](const std::string& s) { return s == "owner_changed"; });
  if (key == "reason") return SafeOf(v, 40, [](const std::string& s) { return s == "access_ended"; });
  // A key listed in KindRules without a branch above ends here, and each notice with a value for
  // it is reported as invalid_field.
  return false;
}

// Looks for extra keys first, then missing ones, then bad values, so the first class found names
// the fault. For task_assigned, {"title": 5, "x": 1} gives extra_field "x"; without "x" it gives
// invalid_field "title"; {} gives missing_field "title".
std::optional<CollaborationNoticeProblem> PayloadProblem(const kindRule& rule, const json::Value& payload) {
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (std::none_of(rule.fields.begin(), rule.fields.end(), [&](const payloadField& f) { return f.key == it.key(); })) {
      // The key is text from outside, so it is named only when it is a plain word; otherwise the
      // fault has an empty field.
      return Problem("extra_field", Word(it.key()) ? it.key() : "");
    }
  }
  // Null counts as absent: a required field set to null is missing, and an optional one is skipped
  // by the value check.
  const auto present = [&](std::string_view key) {
    auto it = payload.find(std::string(key));
    return it != payload.end() && !it->is_null();
  };
  for (const payloadField& f : rule.fields) {
    if (f.required && !present(f.key)) return Problem("missing_field", f.key);
  }
  for (const payloadField& f : rule.fields) {
    if (present(f.key) && !PayloadValueValid(rule.kind, f.key, payload[std::string(f.key)])) {
      return Problem("invalid_field", f.key);
    }
  }
  // Status and revision are optional for this kind but belong together, which the table cannot
  // express. A payload with a title and a status alone is reported as missing "revision".
  if (rule.kind == "review_requested" && present("status") != present("revision")) {
    return Problem("missing_field", present("status") ? "revision" : "status");
  }
  return std::nullopt;
}

// A stored record of a notice set aside (or of an unknown kind, as earlier builds kept it).
std::optional<CollaborationNoticeProblem> StoredSetAsideProblem(std::string_view kind, const json::Value& payload) {
  // The older "unknown" form may hold only the original kind; "set_aside" may also hold the reason
  // and the field. Each value must be a plain word, and any breach is reported against the payload
  // as a whole.
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    const bool allowed = it.key() == "kind" || (kind == kSetAsideCollaborationNotificationKind &&
                                                (it.key() == "reason" || it.key() == "field"));
    if (!allowed || !it->is_string() || !Word(it->get<std::string>())) return Problem("extra_field", "payload");
  }
  // Only the newer form needs a reason, and it must be a known one. An "unknown" record with an
  // empty payload passes.
  if (kind == kSetAsideCollaborationNotificationKind && !Reasons().contains(Text(payload, "reason"))) {
    return Problem("missing_field", "reason");
  }
  return std::nullopt;
}

}  // namespace

// The order of checks decides which fault is reported: unexpected fields, payload type, kind, id,
// times, actor, case and task ids, then the rules of the kind. A null result means that all of
// them passed.
std::optional<CollaborationNoticeProblem> collaborationNoticeProblem(const json::Value& n, bool arriving) {
  if (!n.is_object()) return Problem("invalid_field", "");
  // Only the first unexpected name is reported, and only if it is a plain word. An absent or empty
  // list means that nothing extra was sent.
  if (auto extra = n.find("unexpected"); extra != n.end() && extra->is_array() && !extra->empty()) {
    const json::Value& first = (*extra)[0];
    return Problem("extra_field", first.is_string() && Word(first.get<std::string>()) ? first.get<std::string>() : "");
  }
  const std::string kind = Text(n, "kind");
  const std::string case_id = Text(n, "caseId"), task_id = Text(n, "taskId");
  json::Value payload = json::Value::object();
  // An absent or null payload is taken as {}, so kinds without payload fields may leave it out,
  // while the others fail later with missing_field.
  if (auto it = n.find("payload"); it != n.end() && !it->is_null()) {
    if (!it->is_object()) return Problem("invalid_field", "payload");
    payload = *it;
  }
  const bool set_aside = kind == kSetAsideCollaborationNotificationKind || kind == kUnknownCollaborationNotificationKind;
  const kindRule* rule = KindRule(kind);
  if (kind.empty()) return Problem("missing_field", "kind");
  // The set-aside kinds are accepted only in stored records; one that arrives from the service
  // under such a name is an unknown kind. From here on `rule` may be null, but only for
  // access_redacted and the set-aside kinds, which both return before it is dereferenced.
  if (rule == nullptr && kind != "access_redacted" && !(set_aside && !arriving)) return Problem("unknown_kind", "");
  if (!PrefixedSlug(Text(n, "id"), "notice-")) return Problem(Text(n, "id").empty() ? "missing_field" : "invalid_field", "id");
  const std::string created = Text(n, "createdAt"), read = Text(n, "readAt");
  if (!validRFC3339OrSQLite(created)) return Problem(created.empty() ? "missing_field" : "invalid_field", "createdAt");
  if (!read.empty() && !validRFC3339OrSQLite(read)) return Problem("invalid_field", "readAt");
  const auto actor_id = n.find("actorId");
  // Absent, null and non-negative integers are accepted. The unsigned test comes first because a
  // large unsigned number need not fit into int64_t.
  const bool actor_ok = actor_id == n.end() || actor_id->is_null() ||
                        (actor_id->is_number_integer() && (actor_id->is_number_unsigned() || actor_id->get<int64_t>() >= 0));
  // An actorId of 0 means no actor, the same as an absent one.
  const bool has_actor = actor_ok && actor_id != n.end() && !actor_id->is_null() && actor_id->get<int64_t>() != 0;
  const std::string actor_name = Text(n, "actorName");
  // The limit counts characters, not bytes. A name without an actor is refused, so actorId 0 with
  // a name fails, while actorId 7 without a name passes.
  if (!actor_ok || RuneCount(actor_name) > 120 || (!actor_name.empty() && !has_actor)) return Problem("invalid_field", "actor");
  if (!case_id.empty() && !PrefixedHex(case_id, "case-")) return Problem("invalid_field", "caseId");
  if (!task_id.empty() && !PrefixedHex(task_id, "task-")) return Problem("invalid_field", "taskId");
  if (kind == "access_redacted") {
    // A notice she may no longer read: nothing of it but its place in the feed.
    if (!case_id.empty()) return Problem("extra_field", "caseId");
    if (!task_id.empty()) return Problem("extra_field", "taskId");
    if (has_actor || !actor_name.empty()) return Problem("extra_field", "actor");
    if (!payload.empty()) return Problem("extra_field", "payload");
    if (!read.empty()) return Problem("extra_field", "readAt");
    return std::nullopt;
  }
  // Must stay ahead of the lines below: `rule` is null here, and a set-aside record may have no
  // case.
  if (set_aside) return StoredSetAsideProblem(kind, payload);
  if (case_id.empty()) return Problem("missing_field", "caseId");
  if (rule->task && task_id.empty()) return Problem("missing_field", "taskId");
  if (!rule->task && !task_id.empty()) return Problem("extra_field", "taskId");
  return PayloadProblem(*rule, payload);
}

// Copies a value only after testing its form and puts a neutral one in its place otherwise, so
// that a faulty notice cannot carry its fault into storage. Title and other payload values are
// dropped.
json::Value collaborationSetAsideNotice(const json::Value& n, uint64_t seq, const CollaborationNoticeProblem& why,
                                        std::string_view now) {
  const std::string id = Text(n, "id");
  const std::string kind = Text(n, "kind"), case_id = Text(n, "caseId"), task_id = Text(n, "taskId");
  const std::string created = Text(n, "createdAt");
  // A reason outside the known set becomes invalid_field, because StoredSetAsideProblem would
  // refuse the record when it is read again.
  json::Value payload{{"reason", Reasons().contains(why.reason) ? why.reason : "invalid_field"}};
  if (Word(kind)) payload["kind"] = kind;
  if (Word(why.field)) payload["field"] = why.field;
  // For duplicate_id the notice's own id is already in use, so it is replaced even if well formed.
  // With sequence 42 the new id is "notice-set-aside-42", which is distinct as long as the
  // sequence is.
  json::Value out{{"id", why.reason != "duplicate_id" && PrefixedSlug(id, "notice-") ? id : "notice-set-aside-" + std::to_string(seq)},
                  {"deliverySeq", seq},
                  {"kind", std::string(kSetAsideCollaborationNotificationKind)},
                  {"caseId", PrefixedHex(case_id, "case-") ? case_id : ""},
                  {"taskId", PrefixedHex(task_id, "task-") ? task_id : ""},
                  {"actorId", 0},
                  {"actorName", ""},
                  {"payload", std::move(payload)},
                  {"createdAt", validRFC3339OrSQLite(created) ? created : std::string(now)},
                  {"readAt", ""}};
  const std::string actor_name = Text(n, "actorName");
  // Id and name are kept together or not at all: if the name is unfit, both stay at 0 and "". A
  // name stored without its actor would fail the actor check.
  if (auto a = n.find("actorId"); a != n.end() && a->is_number_integer() && a->get<int64_t>() > 0 &&
                                  collaborationNotificationSafeString(actor_name, 120)) {
    out["actorId"] = a->get<int64_t>();
    out["actorName"] = actor_name;
  }
  return out;
}

// Follows the table's order and then adds two kinds that have no row there. access_redacted gets
// no entry of its own.
json::Value collaborationNotificationKindTexts() {
  json::Value kinds = json::Value::array();
  for (const kindRule& r : KindRules()) {
    kinds.push_back({{"kind", r.kind}, {"label", r.label}, {"titled", r.titled}});
  }
  // The display form after the account's access to the case ended, and a notice set aside.
  kinds.push_back({{"kind", "access_ended"}, {"label", "该案件的协作授权已结束"}, {"titled", false}});
  kinds.push_back({{"kind", kSetAsideCollaborationNotificationKind}, {"label", "协作服务发来一条无法使用的通知，已单独搁置"},
                   {"titled", false}});
  return json::Value{{"kinds", std::move(kinds)}, {"otherLabel", "收到案件协作通知"}};
}

// Lists the table's rows only. The kinds that exist just in display or storage, access_ended and
// set_aside, are left out because the service does not send them.
json::Value collaborationNotificationKindRules() {
  json::Value out = json::Value::array();
  for (const kindRule& r : KindRules()) {
    json::Value fields = json::Value::array();
    for (const payloadField& f : r.fields) fields.push_back({{"key", f.key}, {"required", f.required}});
    out.push_back({{"kind", r.kind}, {"task", r.task}, {"fields", std::move(fields)}});
  }
  return out;
}

}  // namespace vusk::desktop
