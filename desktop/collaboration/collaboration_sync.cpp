/*
 * Sets what the collaboration store may hold and ties its use to the signed-in account. The store
 * is opened with a spec that gives each table a validator; the account and inbox validators here
 * decode a record strictly, test its fields and check that its key follows from the account scope.
 * The text checks look for control characters and local paths. For a change, a caller first
 * obtains an access value for the current sign-in and then passes it to one of the lease
 * functions, which refuse to run the change if that sign-in has moved on.
 */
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
#include "desktop/collaboration/collaboration_notices.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/oserror.h"

namespace vusk::desktop {
namespace {

Error Err(std::string_view text) { return Error::New(std::string(text)); }

// A stored record: strict (duplicate and undeclared members refused, nothing after the value).
Result<json::Value> DecodeRecord(std::string_view raw, std::initializer_list<std::string_view> known) {
  // No lenient option is passed, while the readers in collaboration_snapshot.cpp allow duplicate
  // keys. A new stored member must also be added to the caller's list of known names, or records
  // holding it are refused.
  json::Value v = VUSK_TRY(json::Parse(raw));
  if (!v.is_object()) return Err("record is not an object");
  VUSK_TRY(json::CheckKnownKeys(v, known, "record"));
  return v;
}

using collabfields::I64;
using collabfields::Str;
using collabfields::U64;

using collabfields::Hex;
using collabfields::PrefixedHex;
using collabfields::PrefixedSlug;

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
      // The folder name must end the text or be followed by a slash. In /variable the name var
      // ends before index 4, where an i stands, so it is no match, while /var and /var/log are.
      // Capitals count.
      if (t.substr(i + 1).starts_with(f)) {
        const size_t end = i + 1 + f.size();
        if (end == t.size() || t[end] == '/') return true;
      }
    }
  }
  return false;
}

// DEL (0x7f) is refused in either mode. Bytes are read as unsigned, so the high bytes of UTF-8
// text do not turn negative and pass for control characters.
bool HasControlBelowSpace(std::string_view t, bool allow_whitespace) {
  for (unsigned char c : t) {
    if (c == 0x7f) return true;
    if (c < 0x20 && !(allow_whitespace && (c == '\t' || c == '\n' || c == '\r'))) return true;
  }
  return false;
}

}  // namespace

// Keeps 32 hex digits, or 128 bits, of the hash, so a scope leads to the same row each time
// without being spelled out in the key. Both validators below recompute it: after a change of this
// form, existing rows would no longer match their keys.
std::string collaborationScopeKey(std::string_view scope) { return "account-" + Sha256Hex(scope).substr(0, 32); }

// Pads the number to 20 digits, the length of the largest 64-bit value, so that keys of one
// account sort as text in delivery order: 9 ends in 09 and comes before 10. The buffer has room
// for the digits and the closing null.
std::string collaborationInboxKey(std::string_view scope, uint64_t delivery_seq) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%020llu", static_cast<unsigned long long>(delivery_seq));
  return collaborationScopeKey(scope) + "-" + digits;
}

// Tries RFC 3339 first, then the form with a blank between date and time. That second check looks
// at digits and separators by position, not at calendar ranges, and refuses blanks around the
// text.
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
  // The shortest accepted text, such as 2024-01-02 3:04:05, has 18 characters. The length test
  // stands before the first fixed index, and digits checks its own bounds.
  if (!digits(0, 4) || text.size() < 18 || text[4] != '-' || !digits(5, 2) || text[7] != '-' || !digits(8, 2) ||
      text[10] != ' ') {
    return false;
  }
  size_t i = 11;
  // Two digits are tried first, because a two-digit hour would also pass the one-digit test and
  // then fail at the colon.
  const size_t hour_len = digits(i, 2) ? 2 : (digits(i, 1) ? 1 : 0);
  if (hour_len == 0) return false;
  i += hour_len;
  // From the colon at i, minutes take i+1 and i+2, the next colon i+3 and seconds i+4 and i+5,
  // which is why i then moves by 6.
  if (i >= text.size() || text[i] != ':' || !digits(i + 1, 2) || i + 3 >= text.size() || text[i + 3] != ':' ||
      !digits(i + 4, 2)) {
    return false;
  }
  i += 6;
  if (i == text.size()) return true;
  // A point needs at least one digit after it, and digits must run to the end, so a trailing zone
  // letter is refused here.
  if (text[i] != '.' || i + 1 == text.size()) return false;
  return digits(i + 1, text.size() - i - 1);
}

// An empty id passes, which lets an account row hold no feed yet.
bool validCollaborationFeedID(std::string_view id) {
  return id.size() <= 200 && std::all_of(id.begin(), id.end(), [](char c) {
           return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == ':';
         });
}

// Looks for a path at the start of the text, not further in as NamesLocalPath does. The length is
// counted in characters, not bytes, and the refusal of empty text makes the later look at text[0]
// valid.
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

// Makes an error text fit for storing. If a path or control character is found, the whole message
// is replaced rather than the part alone, since the rest might still give details away.
std::string collaborationSafeError(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  static const std::string kReplaced = "同步请求失败（本机路径等详细信息未保存）";
  if (HasControlBelowSpace(t, false) || ToLowerASCII(t).find("file://") != std::string::npos ||
      t.find("\\\\\\\\") != std::string_view::npos || NamesLocalPath(t)) {
    return kReplaced;
  }
  // Cuts by whole characters so that no multi-byte character is split. The step is at least one
  // byte, so the loop moves on even if decoding reports length 0. The limit of 500 stays below the
  // 1000 that validateCollaborationSyncAccount allows.
  std::string cut;
  size_t count = 0;
  for (size_t i = 0; i < t.size() && count < 500; ++count) {
    const size_t n = std::max<size_t>(1, DecodeRune(t, i).second);
    cut.append(t.substr(i, n));
    i += n;
  }
  return cut;
}

// Judges the trimmed text, so blanks around it do not count towards the limit, and text made of
// blanks counts as empty. Tabs and line breaks are allowed inside. The caller's text itself is not
// trimmed.
bool validCollaborationTaskText(std::string_view text, size_t max_chars, bool empty_allowed) {
  const std::string_view t = TrimSpace(text);
  if (t.empty()) return empty_allowed;
  if (!IsValidUtf8(t) || RuneCount(t) > max_chars || HasControlBelowSpace(t, true)) return false;
  return ToLowerASCII(t).find("file://") == std::string::npos && !NamesLocalPath(t);
}

// Stricter than task text: a label may not be empty or contain tabs or line breaks, and a leading
// slash or double backslash is refused whatever follows it.
bool validCollaborationControlLabel(std::string_view label) {
  const std::string_view t = TrimSpace(label);
  if (t.empty() || !IsValidUtf8(t) || RuneCount(t) > 80 || HasControlBelowSpace(t, false)) return false;
  if (t[0] == '/' || t.starts_with("\\\\")) return false;
  return ToLowerASCII(t).find("file://") == std::string::npos && !NamesLocalPath(t);
}

// An empty path passes and means that no place is given. Anything else must be relative to the
// case and must not climb out of it.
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
  // Backslashes become slashes in this copy, so that a\..\b is split and refused just like a/../b.
  std::string slashed(t);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  size_t start = 0;
  for (;;) {
    const size_t end = slashed.find('/', start);
    const std::string_view seg = std::string_view(slashed).substr(start, end == std::string::npos ? std::string::npos : end - start);
    // A doubled or trailing slash gives an empty part: docs/ splits into docs and nothing, and is
    // refused.
    if (seg.empty() || seg == "." || seg == "..") return Err("成果位置不能包含空目录、. 或 ..");
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return Ok();
}

// The three states listed first are not ready whatever the time says. Otherwise an empty time
// means at once, and a time equal to now is already due. A time that cannot be parsed holds the
// operation back.
bool collaborationOperationReady(std::string_view state, std::string_view next_attempt_at, SystemTime now) {
  if (state == "auth_required" || state == "permanent_error" || state == "conflict") return false;
  if (next_attempt_at.empty()) return true;
  auto at = ParseRFC3339(next_attempt_at);
  return at.ok() && *at <= now;
}

// Checks an account row before its meaning is relied on: first the field types, then the key,
// status and times, and last the poll leases. updatedAt is required, while the attempt and success
// times may be empty.
Status validateCollaborationSyncAccount(const std::string& key, std::string_view raw) {
  const json::Value v = VUSK_TRY(DecodeRecord(
      raw, {"accountScope", "cursor", "status", "lastAttemptAt", "lastSuccessAt", "lastError", "updatedAt", "pollLeases",
                                                    "droppedNotifications", "droppedReceipts", "feedId"}));
  std::string scope, status, attempt, success, error, updated;
  uint64_t cursor = 0;
  if (!Str(v, "accountScope", &scope) || !U64(v, "cursor", &cursor) || !Str(v, "status", &status) ||
      !Str(v, "lastAttemptAt", &attempt) || !Str(v, "lastSuccessAt", &success) || !Str(v, "lastError", &error) ||
      !Str(v, "updatedAt", &updated)) {
    return Err("collaboration sync account is invalid");
  }
  static const std::set<std::string> kStatuses = {"idle",          "syncing",         "pending",  "retry_wait",
                                                  "auth_required", "permanent_error", "conflict", "synced"};
  // The key is recomputed from the scope inside the record, so a row cannot sit under another
  // account's key.
  if (scope.empty() || key != collaborationScopeKey(scope) || !kStatuses.contains(status) || !validRFC3339(updated)) {
    return Err("collaboration sync account is invalid");
  }
  if ((!attempt.empty() && !validRFC3339(attempt)) || (!success.empty() && !validRFC3339(success))) {
    return Err("collaboration sync account timestamp is invalid");
  }
  if (RuneCount(error) > 1000) return Err("collaboration sync error exceeds safety limit");
  std::string feed;
  if (!Str(v, "feedId", &feed) || !validCollaborationFeedID(feed)) return Err("collaboration sync account feed is invalid");
  // The counters may be absent or null, but a value that is present must read as an unsigned
  // number.
  for (const char* counter : {"droppedNotifications", "droppedReceipts"}) {
    if (auto d = v.find(counter); d != v.end() && !d->is_null()) {
      uint64_t dropped = 0;
      if (!U64(v, counter, &dropped)) return Err("collaboration sync account is invalid");
    }
  }
  // Leases are optional too; if present, they must be an array of at most 8.
  auto leases = v.find("pollLeases");
  if (leases == v.end() || leases->is_null()) return Ok();
  if (!leases->is_array()) return Err("collaboration notification poll lease is invalid");
  if (leases->size() > 8) return Err("collaboration notification poll leases exceed safety limit");
  std::set<std::string> ids;
  for (const json::Value& l : *leases) {
    std::string id, account_key, lease_scope, process, expires;
    uint64_t generation = 0, after = 0;
    // The object test comes first, so the field readers are not run on another kind of value.
    const bool typed = l.is_object() &&
                       json::CheckKnownKeys(l, {"leaseId", "accountKey", "authGeneration", "accountScope", "processHash",
                                                "afterCursor", "expiresAt"},
                                            "lease")
                           .ok() &&
                       Str(l, "leaseId", &id) && Str(l, "accountKey", &account_key) &&
                       U64(l, "authGeneration", &generation) && Str(l, "accountScope", &lease_scope) &&
                       Str(l, "processHash", &process) && U64(l, "afterCursor", &after) && Str(l, "expiresAt", &expires);
    // A lease must belong to the same scope as its row. An empty process hash is allowed,
    // otherwise 64 hex digits are needed. The id is inserted last, and a repeated one makes the
    // whole row invalid. Expiry is checked for form, not for having passed.
    if (!typed || !PrefixedHex(id, "poll-") || !validDesktopGlobalAccountKey(account_key) || generation == 0 ||
        lease_scope != scope || !(process.empty() || Hex(process, 64)) || !validRFC3339(expires) ||
        !ids.insert(id).second) {
      return Err("collaboration notification poll lease is invalid");
    }
  }
  return Ok();
}

// Checks an inbox row from its types to its identity, actor and times, and leaves the rules for
// its kind and payload to collaborationNoticeProblem at the end.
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
  // Sequence 0 is refused, and the key must follow from scope and sequence, so one account cannot
  // hold two rows for the same delivery number.
  if (!PrefixedSlug(id, "notice-") || seq == 0 || kind.empty() || kind.size() > 80 || scope.empty() ||
      key != collaborationInboxKey(scope, seq)) {
    return Err("collaboration inbox notification is invalid");
  }
  if ((!case_id.empty() && !PrefixedHex(case_id, "case-")) || (!task_id.empty() && !PrefixedHex(task_id, "task-"))) {
    return Err("collaboration inbox notification identity is invalid");
  }
  // An actor id of 0 stands for no actor, so a name needs an id above 0; an id without a name is
  // accepted.
  if (actor < 0 || RuneCount(actor_name) > 120 || (!actor_name.empty() && actor == 0)) {
    return Err("collaboration inbox actor is invalid");
  }
  // The created and read times may have either form, but presentedAt must be RFC 3339.
  // MarkCollaborationNotificationsPresented sets it from collaborationNow, so that function's
  // format has to stay valid here.
  if (!validRFC3339OrSQLite(created) || (!read.empty() && !validRFC3339OrSQLite(read)) ||
      (!presented.empty() && !validRFC3339(presented))) {
    return Err("collaboration inbox notification time is invalid");
  }
  // Code that redacts a notice already read or presented has to clear both times, or the row is
  // refused.
  if (kind == "access_redacted" && (!read.empty() || !presented.empty())) {
    return Err("collaboration redacted notification carries data");
  }
  if (auto why = collaborationNoticeProblem(v, false)) {
    return Error::New("collaboration inbox notification " + why->reason + (why->field.empty() ? "" : " " + why->field));
  }
  return Ok();
}

// A table added to the store needs its validator named here.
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

// Creates the last folder of the path with access for its owner alone; one that already exists is
// fine, and a missing parent is an error. The spec is built once and reused by later calls.
Result<domainstore::Store> openCollaborationSync() {
  const std::string dir = desktopConfigDir();
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fileutil::OsError("mkdir", dir, errno);
  static const domainstore::Spec spec = collaborationSyncSpec();
  return domainstore::Open(dir + "/" + std::string(kCollaborationSyncFileName), spec);
}

// Gathers key, generation, scope and user id, which come from separate calls during which the
// sign-in may change. A failure at any step gives the same unavailable error.
Result<collaborationStorageAccess> collaborationAuthenticatedStorageAccess(const AuthSession& session) {
  auto snap = session.authenticatedAccountStorageSnapshot();
  if (!snap.ok()) return errLocalCaseUnavailable();
  auto scope = session.authenticatedAccountScope();
  if (!scope.ok()) return errLocalCaseUnavailable();
  collaborationStorageAccess access{.accountKey = snap->key, .generation = snap->generation, .accountScope = *scope};
  // Confirms that the scope just read belongs to the key and generation read before it.
  if (!revalidateCollaborationAuthenticatedStorageAccess(session, access).ok()) return errLocalCaseUnavailable();
  auto user = session.authenticatedSessionUserID();
  // The user id was read after that check, so the generation is tested once more before the id is
  // added to the access value.
  if (!user.ok() || *user <= 0 || !session.authenticatedSessionGenerationCurrent(access.generation)) {
    return errLocalCaseUnavailable();
  }
  access.userId = *user;
  return access;
}

// Compares key, generation and scope with the session as it is now. It holds nothing afterwards,
// so a change still needs one of the lease functions below.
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

// Runs precheck, if there is one, and then change under the captured generation. A failed precheck
// stops the change from running.
Status withCollaborationAuthenticatedStorageLease(const AuthSession& session, const collaborationStorageAccess& access,
                                                  const collaborationStep& precheck, const collaborationStep& change) {
  if (access.userId <= 0) return errLocalCaseUnavailable();
  // The generation moves on every sign-in change, so an unchanged one proves the same user.
  std::optional<Error> inner;
  // The steps' own errors are kept in inner, so the caller sees why a write failed. If the session
  // refuses the generation, inner stays empty and the general unavailable error is returned
  // instead.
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

// Holds a shared lock on the session's case folder mutex for the whole call, rather than going
// through withOwnedProjectGeneration. Errors from the steps are returned unchanged.
Status withCollaborationAuthenticatedStorageLifecycleLease(AuthSession& session,
                                                           const collaborationStorageAccess& access,
                                                           const collaborationStep& precheck,
                                                           const collaborationStep& change) {
  // The lock is taken before the access is checked, so that work needing the mutex exclusively
  // cannot slip in between check and change.
  std::shared_lock lease(session.caseFolderGrantOpsMu());
  VUSK_TRY(revalidateCollaborationAuthenticatedStorageAccess(session, access));
  if (precheck) VUSK_TRY(precheck());
  return change();
}

}  // namespace vusk::desktop
