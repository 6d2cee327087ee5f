#include "desktop/collaboration/collaboration_sync.h"

#include "desktop/collaboration/collaboration_receipts.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <set>
#include <shared_mutex>

#include "desktop/account/projects_registry.h"
#include "desktop/account/tabs.h"
#include "desktop/cases/case_domain.h"
#include "desktop/collaboration/collaboration_fields.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/oserror.h"

namespace vusk::desktop {
namespace {

Error Err(std::string_view text) { return Error::New(std::string(text)); }

// A stored record: strict (duplicate and undeclared members refused, nothing after the value).
Result<json::Value> DecodeRecord(std::string_view raw, std::initializer_list<std::string_view> known) {
  json::Value v = VUSK_TRY(json::Parse(raw));
  if (!v.is_object()) return Err("record is not an object");
  VUSK_TRY(json::CheckKnownKeys(v, known, "record"));
  return v;
}

using collabfields::I64;
using collabfields::Str;
using collabfields::U64;

bool Hex(std::string_view s, size_t n) {
  return s.size() == n && std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
bool PrefixedHex(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) && Hex(s.substr(prefix.size()), 32);
}
// prefix, one letter or digit, then up to 92 letters, digits, "_" or "-".
bool PrefixedSlug(std::string_view s, std::string_view prefix) {
  if (!s.starts_with(prefix)) return false;
  const std::string_view rest = s.substr(prefix.size());
  if (rest.empty() || rest.size() > 93 || !std::isalnum(static_cast<unsigned char>(rest[0]))) return false;
  return std::all_of(rest.begin(), rest.end(), [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

bool PositiveInteger(const json::Value& v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() >= 1 && v.get<uint64_t>() <= 9007199254740991ULL;
  if (v.is_number_integer()) return v.get<int64_t>() >= 1;
  if (v.is_number_float()) {
    const double d = v.get<double>();
    return d >= 1 && d <= 9007199254740991.0 && d == static_cast<double>(static_cast<int64_t>(d));
  }
  return false;
}

struct payloadField {
  std::string_view key;
  bool required;
};
// Every kind the program accepts, with its text for the lawyer; `titled` kinds read their
// payload's title after it.
struct kindRule {
  std::string_view kind;
  bool task;
  std::vector<payloadField> fields;
  std::string_view label;
  bool titled = false;
};

const std::vector<kindRule>& KindRules() {
  static const std::vector<kindRule> rules = {
      {"task_assigned", true, {{"title", true}}, "收到案件事项", true},
      {"review_requested", true, {{"title", true}, {"status", false}, {"revision", false}}, "收到复核请求", true},
      {"task_status_changed", true, {{"title", true}, {"status", true}, {"revision", true}}, "事项状态已更新", true},
      {"changes_requested", true, {{"title", true}, {"status", true}, {"revision", true}}, "复核意见：需要修改", true},
      {"review_approved", true, {{"title", true}, {"status", true}, {"revision", true}}, "复核已通过", true},
      {"task_completed", true, {{"title", true}, {"status", true}, {"revision", true}}, "事项已完成", true},
      {"task_reopened", true, {{"title", true}, {"status", true}, {"revision", true}}, "事项已重新打开", true},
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

const kindRule* KindRule(std::string_view kind) {
  const auto rule = std::find_if(KindRules().begin(), KindRules().end(), [&](const kindRule& r) { return r.kind == kind; });
  return rule == KindRules().end() ? nullptr : &*rule;
}

// The name a kind this build does not know keeps in the stored notice: a plain word, else none.
bool KindWord(std::string_view s) {
  return !s.empty() && s.size() <= 80 && s[0] >= 'a' && s[0] <= 'z' &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

bool TaskStatus(const json::Value& v) {
  if (!v.is_string()) return false;
  const std::string s = v.get<std::string>();
  static const std::set<std::string> kStatuses = {"pending", "in_progress", "pending_review",
                                                  "changes_requested", "ready_handoff", "completed"};
  return collaborationNotificationSafeString(s, 40) && kStatuses.contains(s);
}

bool SafeOf(const json::Value& v, size_t limit, const std::function<bool(const std::string&)>& form) {
  return v.is_string() && collaborationNotificationSafeString(v.get<std::string>(), limit) && form(v.get<std::string>());
}

Status ValidateEnvelope(const json::Value& n, const std::string& kind, const std::string& case_id,
                        const std::string& task_id, int64_t actor_id, const std::string& actor_name) {
  json::Value payload = json::Value::object();
  if (auto it = n.find("payload"); it != n.end() && !it->is_null()) {
    if (!it->is_object()) return Err("collaboration inbox payload is invalid");
    payload = *it;
  }
  if (kind == "access_redacted") {
    if (!case_id.empty() || !task_id.empty() || actor_id != 0 || !actor_name.empty() || !payload.empty()) {
      return Err("collaboration redacted notification carries data");
    }
    return Ok();
  }
  if (kind == kUnknownCollaborationNotificationKind) {
    // A notice of a kind this build does not know, as the page persisted it: its case and task
    // (when it named any), and at most the word of its kind.
    for (auto it = payload.begin(); it != payload.end(); ++it) {
      if (it.key() != "kind" || !it->is_string() || !KindWord(it->get<std::string>())) {
        return Err("collaboration inbox unknown notification carries data");
      }
    }
    return Ok();
  }
  if (case_id.empty()) return Err("collaboration inbox case identity is required");
  const kindRule* rule = KindRule(kind);
  if (rule == nullptr) {
    if (!task_id.empty()) return Err("collaboration governance notification cannot carry a task identity");
    return Err("collaboration inbox notification kind is unsupported");
  }
  if (rule->task && task_id.empty()) return Err("collaboration task notification requires a task identity");
  if (!rule->task && !task_id.empty()) return Err("collaboration governance notification cannot carry a task identity");
  for (auto it = payload.begin(); it != payload.end(); ++it) {
    if (std::none_of(rule->fields.begin(), rule->fields.end(), [&](const payloadField& f) { return f.key == it.key(); })) {
      return Error::New("collaboration inbox payload field " + it.key() + " is not allowed");
    }
  }
  const auto present = [&](std::string_view key) { return payload.contains(key) && !payload[std::string(key)].is_null(); };
  for (const payloadField& f : rule->fields) {
    if (f.required && !present(f.key)) return Error::New("collaboration inbox payload field " + std::string(f.key) + " is required");
  }
  const auto any = [](const std::string&) { return true; };
  if (present("title") && !SafeOf(payload["title"], 240, any)) return Err("collaboration inbox payload field title is invalid");
  if (present("handoffId") && !SafeOf(payload["handoffId"], 100, [](const std::string& s) { return PrefixedSlug(s, "handoff-"); })) {
    return Err("collaboration inbox handoff id is invalid");
  }
  if (present("commentId") && !SafeOf(payload["commentId"], 40, [](const std::string& s) { return PrefixedHex(s, "comment-"); })) {
    return Err("collaboration inbox comment id is invalid");
  }
  if (present("commentRevision") && !PositiveInteger(payload["commentRevision"])) {
    return Err("collaboration inbox comment revision is invalid");
  }
  const bool comment = kind == "comment_created" || kind == "comment_status_changed";
  if (comment && !SafeOf(payload["status"], 20, [](const std::string& s) { return s == "open" || s == "resolved"; })) {
    return Err("collaboration inbox comment status is invalid");
  }
  if (kind == "review_requested" && present("status") != present("revision")) {
    return Err("collaboration inbox review notification status and revision must be paired");
  }
  if (!comment && present("status") && !TaskStatus(payload["status"])) return Err("collaboration inbox task status is invalid");
  if (present("revision") && !PositiveInteger(payload["revision"])) return Err("collaboration inbox revision is invalid");
  if (present("invitationId") &&
      !SafeOf(payload["invitationId"], 100, [](const std::string& s) { return PrefixedHex(s, "invite-"); })) {
    return Err("collaboration inbox invitation id is invalid");
  }
  const auto member_role = [](const std::string& s) { return s == "member" || s == "reviewer"; };
  if (kind == "case_invitation_created" && !SafeOf(payload["role"], 20, member_role)) {
    return Err("collaboration inbox invitation role is invalid");
  }
  if (kind == "case_member_role_changed" && !SafeOf(payload["role"], 20, member_role)) {
    return Err("collaboration inbox member role is invalid");
  }
  if (kind == "case_invitation_revoked" && present("reason") &&
      !SafeOf(payload["reason"], 40, [](const std::string& s) { return s == "owner_changed"; })) {
    return Err("collaboration inbox invitation reason is invalid");
  }
  if (present("transferId") &&
      !SafeOf(payload["transferId"], 100, [](const std::string& s) { return PrefixedHex(s, "transfer-"); })) {
    return Err("collaboration inbox owner transfer id is invalid");
  }
  if (kind == "owner_transfer_revoked" && present("reason") &&
      !SafeOf(payload["reason"], 40, [](const std::string& s) { return s == "access_ended"; })) {
    return Err("collaboration inbox owner transfer reason is invalid");
  }
  return Ok();
}

// A drive path or a path under a system folder, at the start or after a blank, quote, opening
// parenthesis, colon or equals sign.
bool NamesLocalPath(std::string_view t) {
  static const std::vector<std::string_view> kFolders = {"Users", "private", "var", "tmp", "home",
                                                         "Volumes", "System", "Library", "Applications"};
  for (size_t i = 0; i < t.size(); ++i) {
    if (i > 0 && std::string_view(" \"'(:=").find(t[i - 1]) == std::string_view::npos) continue;
    if (i + 2 < t.size() && std::isalpha(static_cast<unsigned char>(t[i])) && t[i + 1] == ':' &&
        (t[i + 2] == '/' || t[i + 2] == '\\')) {
      return true;
    }
    if (t[i] != '/') continue;
    for (std::string_view f : kFolders) {
      if (t.substr(i + 1).starts_with(f)) {
        const size_t end = i + 1 + f.size();
        if (end == t.size() || t[end] == '/') return true;
      }
    }
  }
  return false;
}

bool HasControlBelowSpace(std::string_view t, bool allow_whitespace) {
  for (unsigned char c : t) {
    if (c == 0x7f) return true;
    if (c < 0x20 && !(allow_whitespace && (c == '\t' || c == '\n' || c == '\r'))) return true;
  }
  return false;
}

}  // namespace

std::string collaborationScopeKey(std::string_view scope) { return "account-" + Sha256Hex(scope).substr(0, 32); }

std::string collaborationInboxKey(std::string_view scope, uint64_t delivery_seq) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(delivery_seq));
  return collaborationScopeKey(scope) + "-" + digits;
}

bool validRFC3339OrSQLite(std::string_view text) {
  if (validRFC3339(text)) return true;
  if (TrimSpace(text) != text) return false;
  // yyyy-mm-dd h:mm:ss or hh:mm:ss, optional fraction, no zone.
  const auto digits = [&](size_t at, size_t n) {
    if (at + n > text.size()) return false;
    for (size_t i = at; i < at + n; ++i) {
      if (text[i] < '0' || text[i] > '9') return false;
    }
    return true;
  };
  if (!digits(0, 4) || text.size() < 18 || text[4] != '-' || !digits(5, 2) || text[7] != '-' || !digits(8, 2) ||
      text[10] != ' ') {
    return false;
  }
  size_t i = 11;
  const size_t hour_len = digits(i, 2) ? 2 : (digits(i, 1) ? 1 : 0);
  if (hour_len == 0) return false;
  i += hour_len;
  if (i >= text.size() || text[i] != ':' || !digits(i + 1, 2) || i + 3 >= text.size() || text[i + 3] != ':' ||
      !digits(i + 4, 2)) {
    return false;
  }
  i += 6;
  if (i == text.size()) return true;
  if (text[i] != '.' || i + 1 == text.size()) return false;
  return digits(i + 1, text.size() - i - 1);
}

bool collaborationNotificationSafeString(std::string_view text, size_t max_chars) {
  if (text.empty() || RuneCount(text) > max_chars) return false;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  if (text[0] == '/' || text.starts_with("\\\\")) return false;
  if (text.size() >= 3 && std::isalpha(static_cast<unsigned char>(text[0])) && text[1] == ':' &&
      (text[2] == '/' || text[2] == '\\')) {
    return false;
  }
  return !ToLowerASCII(text).starts_with("file://");
}

std::string collaborationSafeError(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  static const std::string kReplaced = "同步请求失败（本机路径等详细信息未保存）";
  if (HasControlBelowSpace(t, false) || ToLowerASCII(t).find("file://") != std::string::npos ||
      t.find("\\\\\\\\") != std::string_view::npos || NamesLocalPath(t)) {
    return kReplaced;
  }
  std::string cut;
  size_t count = 0;
  for (size_t i = 0; i < t.size() && count < 500; ++count) {
    const size_t n = std::max<size_t>(1, DecodeRune(t, i).second);
    cut.append(t.substr(i, n));
    i += n;
  }
  return cut;
}

bool validCollaborationTaskText(std::string_view text, size_t max_chars, bool empty_allowed) {
  const std::string_view t = TrimSpace(text);
  if (t.empty()) return empty_allowed;
  if (!IsValidUtf8(t) || RuneCount(t) > max_chars || HasControlBelowSpace(t, true)) return false;
  return ToLowerASCII(t).find("file://") == std::string::npos && !NamesLocalPath(t);
}

bool validCollaborationControlLabel(std::string_view label) {
  const std::string_view t = TrimSpace(label);
  if (t.empty() || !IsValidUtf8(t) || RuneCount(t) > 80 || HasControlBelowSpace(t, false)) return false;
  if (t[0] == '/' || t.starts_with("\\\\")) return false;
  return ToLowerASCII(t).find("file://") == std::string::npos && !NamesLocalPath(t);
}

Status validateCollaborationOutcomePath(std::string_view path) {
  const std::string_view t = TrimSpace(path);
  if (t.empty()) return Ok();
  if (RuneCount(t) > 1000 || !IsValidUtf8(t) || HasControlBelowSpace(t, false)) return Err("成果位置包含无效字符");
  const bool drive = t.size() >= 3 && std::isalpha(static_cast<unsigned char>(t[0])) && t[1] == ':' &&
                     (t[2] == '/' || t[2] == '\\');
  if (t[0] == '/' || drive || t.starts_with("\\\\") || t[0] == '~' || ToLowerASCII(t).find("file://") != std::string::npos ||
      t.find(':') != std::string_view::npos) {
    return Err("成果位置必须是本案相对路径");
  }
  std::string slashed(t);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  size_t start = 0;
  for (;;) {
    const size_t end = slashed.find('/', start);
    const std::string_view seg = std::string_view(slashed).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return Err("成果位置不能包含空目录、. 或 ..");
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Ok();
}

bool collaborationOperationReady(std::string_view state, std::string_view next_attempt_at, SystemTime now) {
  if (state == "auth_required" || state == "permanent_error" || state == "conflict") return false;
  if (next_attempt_at.empty()) return true;
  auto at = ParseRFC3339(next_attempt_at);
  return at.ok() && *at <= now;
}

Status validateCollaborationSyncAccount(const std::string& key, std::string_view raw) {
  const json::Value v = VUSK_TRY(DecodeRecord(
      raw, {"accountScope", "cursor", "status", "lastAttemptAt", "lastSuccessAt", "lastError", "updatedAt", "pollLeases",
                                                    "droppedNotifications", "droppedReceipts"}));
  std::string scope, status, attempt, success, error, updated;
  uint64_t cursor = 0;
  if (!Str(v, "accountScope", &scope) || !U64(v, "cursor", &cursor) || !Str(v, "status", &status) ||
      !Str(v, "lastAttemptAt", &attempt) || !Str(v, "lastSuccessAt", &success) || !Str(v, "lastError", &error) ||
      !Str(v, "updatedAt", &updated)) {
    return Err("collaboration sync account is invalid");
  }
  static const std::set<std::string> kStatuses = {"idle",          "syncing",         "pending",  "retry_wait",
                                                  "auth_required", "permanent_error", "conflict", "synced"};
  if (scope.empty() || key != collaborationScopeKey(scope) || !kStatuses.contains(status) || !validRFC3339(updated)) {
    return Err("collaboration sync account is invalid");
  }
  if ((!attempt.empty() && !validRFC3339(attempt)) || (!success.empty() && !validRFC3339(success))) {
    return Err("collaboration sync account timestamp is invalid");
  }
  if (RuneCount(error) > 1000) return Err("collaboration sync error exceeds safety limit");
  for (const char* counter : {"droppedNotifications", "droppedReceipts"}) {
    if (auto d = v.find(counter); d != v.end() && !d->is_null()) {
      uint64_t dropped = 0;
      if (!U64(v, counter, &dropped)) return Err("collaboration sync account is invalid");
    }
  }
  auto leases = v.find("pollLeases");
  if (leases == v.end() || leases->is_null()) return Ok();
  if (!leases->is_array()) return Err("collaboration notification poll lease is invalid");
  if (leases->size() > 8) return Err("collaboration notification poll leases exceed safety limit");
  std::set<std::string> ids;
  for (const json::Value& l : *leases) {
    std::string id, account_key, lease_scope, process, expires;
    uint64_t generation = 0, after = 0;
    const bool typed = l.is_object() &&
                       json::CheckKnownKeys(l, {"leaseId", "accountKey", "authGeneration", "accountScope", "processHash",
                                                "afterCursor", "expiresAt"},
                                            "lease")
                           .ok() &&
                       Str(l, "leaseId", &id) && Str(l, "accountKey", &account_key) &&
                       U64(l, "authGeneration", &generation) && Str(l, "accountScope", &lease_scope) &&
                       Str(l, "processHash", &process) && U64(l, "afterCursor", &after) && Str(l, "expiresAt", &expires);
    if (!typed || !PrefixedHex(id, "poll-") || !validDesktopGlobalAccountKey(account_key) || generation == 0 ||
        lease_scope != scope || !(process.empty() || Hex(process, 64)) || !validRFC3339(expires) ||
        !ids.insert(id).second) {
      return Err("collaboration notification poll lease is invalid");
    }
  }
  return Ok();
}

Status validateCollaborationSyncNotification(const std::string& key, std::string_view raw) {
  const json::Value v = VUSK_TRY(DecodeRecord(raw, {"id", "deliverySeq", "kind", "caseId", "taskId", "actorId", "actorName",
                                                    "payload", "createdAt", "readAt", "presentedAt", "accountScope"}));
  std::string id, kind, case_id, task_id, actor_name, created, read, presented, scope;
  uint64_t seq = 0;
  int64_t actor = 0;
  if (!Str(v, "id", &id) || !U64(v, "deliverySeq", &seq) || !Str(v, "kind", &kind) || !Str(v, "caseId", &case_id) ||
      !Str(v, "taskId", &task_id) || !I64(v, "actorId", &actor) || !Str(v, "actorName", &actor_name) ||
      !Str(v, "createdAt", &created) || !Str(v, "readAt", &read) || !Str(v, "presentedAt", &presented) ||
      !Str(v, "accountScope", &scope)) {
    return Err("collaboration inbox notification is invalid");
  }
  if (!PrefixedSlug(id, "notice-") || seq == 0 || kind.empty() || kind.size() > 80 || scope.empty() ||
      key != collaborationInboxKey(scope, seq)) {
    return Err("collaboration inbox notification is invalid");
  }
  if ((!case_id.empty() && !PrefixedHex(case_id, "case-")) || (!task_id.empty() && !PrefixedHex(task_id, "task-"))) {
    return Err("collaboration inbox notification identity is invalid");
  }
  if (actor < 0 || RuneCount(actor_name) > 120 || (!actor_name.empty() && actor == 0)) {
    return Err("collaboration inbox actor is invalid");
  }
  if (!validRFC3339OrSQLite(created) || (!read.empty() && !validRFC3339OrSQLite(read)) ||
      (!presented.empty() && !validRFC3339(presented))) {
    return Err("collaboration inbox notification time is invalid");
  }
  if (kind == "access_redacted" && (!read.empty() || !presented.empty())) {
    return Err("collaboration redacted notification carries data");
  }
  return ValidateEnvelope(v, kind, case_id, task_id, actor, actor_name);
}

domainstore::Spec collaborationSyncSpec() {
  domainstore::Spec spec;
  spec.Name = "collaboration_sync";
  spec.Version = 1;
  spec.Tables["accounts"] = validateCollaborationSyncAccount;
  spec.Tables["inbox"] = validateCollaborationSyncNotification;
  spec.Tables["operations"] = validateCollaborationControlOperation;
  spec.Tables["governance_receipts"] = validateCollaborationGovernanceProjectionReceipt;
  spec.Tables["comment_notice_receipts"] = validateCollaborationCommentNotificationReceipt;
  spec.SharedCheckKey = "collaboration_sync/1";
  return spec;
}

Result<domainstore::Store> openCollaborationSync() {
  const std::string dir = desktopConfigDir();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fileutil::OsError("mkdir", dir, errno);
  static const domainstore::Spec spec = collaborationSyncSpec();
  return domainstore::Open(dir + "/" + std::string(kCollaborationSyncFileName), spec);
}

Result<collaborationStorageAccess> collaborationAuthenticatedStorageAccess(const AuthSession& session) {
  auto snap = session.authenticatedAccountStorageSnapshot();
  if (!snap.ok()) return errLocalCaseUnavailable();
  auto scope = session.authenticatedAccountScope();
  if (!scope.ok()) return errLocalCaseUnavailable();
  collaborationStorageAccess access{.accountKey = snap->key, .generation = snap->generation, .accountScope = *scope};
  if (!revalidateCollaborationAuthenticatedStorageAccess(session, access).ok()) return errLocalCaseUnavailable();
  auto user = session.authenticatedSessionUserID();
  if (!user.ok() || *user <= 0 || !session.authenticatedSessionGenerationCurrent(access.generation)) {
    return errLocalCaseUnavailable();
  }
  access.userId = *user;
  return access;
}

Status revalidateCollaborationAuthenticatedStorageAccess(const AuthSession& session,
                                                         const collaborationStorageAccess& access) {
  auto snap = session.authenticatedAccountStorageSnapshot();
  if (!snap.ok() || snap->key != access.accountKey || snap->generation != access.generation) {
    return errLocalCaseUnavailable();
  }
  auto scope = session.authenticatedAccountScope();
  if (!scope.ok() || *scope != access.accountScope) return errLocalCaseUnavailable();
  return Ok();
}

Status withCollaborationAuthenticatedStorageLease(const AuthSession& session, const collaborationStorageAccess& access,
                                                  const collaborationStep& precheck, const collaborationStep& change) {
  if (access.userId <= 0) return errLocalCaseUnavailable();
  // The generation moves on every sign-in change, so an unchanged one proves the same user.
  std::optional<Error> inner;
  Status st = session.withOwnedProjectGeneration(access.generation, [&]() -> Status {
    if (precheck) {
      if (auto s = precheck(); !s.ok()) {
        inner = s.error();
        return s;
      }
    }
    auto s = change();
    if (!s.ok()) inner = s.error();
    return s;
  });
  if (inner) return *inner;
  if (!st.ok()) return errLocalCaseUnavailable();
  return Ok();
}

Status withCollaborationAuthenticatedStorageLifecycleLease(AuthSession& session,
                                                           const collaborationStorageAccess& access,
                                                           const collaborationStep& precheck,
                                                           const collaborationStep& change) {
  std::shared_lock lease(session.caseFolderGrantOpsMu());
  VUSK_TRY(revalidateCollaborationAuthenticatedStorageAccess(session, access));
  if (precheck) VUSK_TRY(precheck());
  return change();
}

bool knownCollaborationNotificationKind(std::string_view kind) {
  return kind == "access_redacted" || kind == kUnknownCollaborationNotificationKind || KindRule(kind) != nullptr;
}

json::Value collaborationUnknownNotice(const json::Value& notice) {
  json::Value out = notice;
  const std::string kind = notice.value("kind", "");
  out["kind"] = std::string(kUnknownCollaborationNotificationKind);
  out["payload"] = KindWord(kind) ? json::Value{{"kind", kind}} : json::Value::object();
  return out;
}

json::Value collaborationNotificationKindTexts() {
  json::Value kinds = json::Value::array();
  for (const kindRule& r : KindRules()) {
    kinds.push_back({{"kind", r.kind}, {"label", r.label}, {"titled", r.titled}});
  }
  // The display form after the account's access to the case ended, and a kind this build does
  // not know.
  kinds.push_back({{"kind", "access_ended"}, {"label", "该案件的协作授权已结束"}, {"titled", false}});
  kinds.push_back({{"kind", kUnknownCollaborationNotificationKind}, {"label", "收到本版本尚不能显示的协作通知"},
                   {"titled", false}});
  return json::Value{{"kinds", std::move(kinds)}, {"otherLabel", "收到案件协作通知"}};
}

}  // namespace vusk::desktop
