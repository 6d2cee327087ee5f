// The case activity store and the safe-text rules of everything the timeline shows.
#include <sys/stat.h>

#include <cerrno>
#include <set>

#include "desktop/cases/case_activity_timeline.h"
#include "desktop/cases/case_root.h"
#include "internal/base/format.h"
#include "internal/base/random.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"

namespace vusk::desktop {

// Appends events to a case folder's activity store and decides which text may be shown from it.
// Local report and redaction events get a random id, so each append is a new event, while
// governance events get an id hashed from scope and key, so a repeat is recognised. Both builders
// end in PutCaseActivityEventAuthorized, which validates, looks for the id, checks the size limit
// and writes. The same record validator runs before the write and inside the store's spec.
// Authorisation, when given, is asked again right before and after the write.
std::function<caseActivityTime()> caseActivityNow = [] { return std::chrono::system_clock::now(); };

decltype(appendCollaborationGovernanceActivityRef) appendCollaborationGovernanceActivityRef =
    appendCollaborationGovernanceActivity;

namespace {

constexpr std::string_view kEventPrefix = "activity-event-";
// The 15 characters of the prefix plus 32 hex digits, the length both id builders produce.
constexpr size_t kEventIdLength = 47;
constexpr std::string_view kStoreFile = "case-activity.json";
constexpr std::string_view kTable = "activity_events";

const std::set<std::string, std::less<>> kGovernanceActions = {
    "invitation_created",       "invitation_accepted",     "invitation_rejected",     "invitation_expired",
    "invitation_revoked",       "member_added",            "member_role_changed",     "member_removed",
    "member_left",              "owner_transfer_requested", "owner_transfer_accepted", "owner_transfer_rejected",
    "owner_transfer_expired",   "owner_transfer_revoked",  "collaboration_access_ended", "handoff_requested",
    "handoff_accepted",         "handoff_rejected"};

bool LocalKind(std::string_view kind) { return kind == "report" || kind == "redaction"; }
bool LocalAction(std::string_view a) { return a == "exported" || a == "enabled" || a == "disabled"; }
// The two local kinds share three actions, and a governance action has to be in the list above; a
// new action is refused by the record validator until it is added there.
bool AllowedPair(std::string_view kind, std::string_view action) {
  if (LocalKind(kind)) return LocalAction(action);
  return kind == "collaboration_governance" && kGovernanceActions.count(action) > 0;
}

struct storedEvent {
  std::string id, time, kind, action, entityId, title, detail;
  // Compares all seven fields, which is how a repeated append is told from an id reused for other
  // content.
  bool operator==(const storedEvent&) const = default;
};

json::Value EventJSON(const storedEvent& e) {
  json::Value v = {{"id", e.id}, {"time", e.time}, {"kind", e.kind}, {"action", e.action}};
  // An empty entityId or detail is left out, and DecodeEvent leaves a missing field empty, so an
  // event still equals itself after being stored and read back.
  if (!e.entityId.empty()) v["entityId"] = e.entityId;
  v["title"] = e.title;
  if (!e.detail.empty()) v["detail"] = e.detail;
  return v;
}

Result<storedEvent> DecodeEvent(std::string_view raw) {
  json::Value v = VUSK_TRY(json::Parse(raw));
  VUSK_TRY(json::CheckKnownKeys(v, {"id", "time", "kind", "action", "entityId", "title", "detail"}, "record"));
  storedEvent e;
  for (auto [key, into] : {std::pair{"id", &e.id}, {"time", &e.time}, {"kind", &e.kind}, {"action", &e.action},
                           {"entityId", &e.entityId}, {"title", &e.title}, {"detail", &e.detail}}) {
    // A missing key is no error here; validateCaseActivityEvent refuses an empty id, kind, action,
    // time or title afterwards.
    auto it = v.find(key);
    if (it == v.end()) continue;
    if (!it->is_string()) return Error::New(std::string("record: field \"") + key + "\" is not a string");
    *into = it->get<std::string>();
  }
  return e;
}

bool ParsesAsTime(std::string_view text) { return ParseTimestamp(TrimSpace(text)).ok(); }

// Refuses a store entry that is a link or not a regular file: the domain store would follow it.
Status CheckStoreEntry(const std::string& path) {
  struct stat st {};
  // lstat looks at the entry itself, so a link is seen as a link. A missing file passes, because
  // the first append has yet to create it.
  if (::lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? Ok() : Status(fileutil::OsError("lstat", path, errno));
  }
  if (!S_ISREG(st.st_mode)) return Error::New("案件记录源不是可安全读取的普通文件");
  return Ok();
}

// Writes one event, or succeeds without writing when the identical event is already stored. A null
// authorize counts as permission. The event is validated before any directory is created, and the
// entry check comes before Open, which would follow a link.
Status PutCaseActivityEventAuthorized(const std::string& root, const storedEvent& event,
                                      const caseActivityAuthorize& authorize) {
  auto allow = [&] { return authorize ? authorize() : Ok(); };
  VUSK_TRY(allow());
  const std::string validated = VUSK_TRY(validateCaseMaterialRoot(root));
  const json::Value value = EventJSON(event);
  // The table validator's own texts, before the store wraps them.
  VUSK_TRY(validateCaseActivityEvent(event.id, VUSK_TRY(json::Write(value))));
  const std::string dir = VUSK_TRY(ensureCaseMaterialDirectories(validated, {"案件材料", "领域数据"}));
  const std::string path = dir + "/" + std::string(kStoreFile);
  VUSK_TRY(CheckStoreEntry(path));
  domainstore::Store store = VUSK_TRY(domainstore::Open(path, caseActivityStoreSpec()));
  domainstore::StoreSnapshot snapshot = VUSK_TRY(store.Snapshot());
  const std::vector<domainstore::Record>& events = snapshot.Tables[std::string(kTable)];
  // This search precedes the limit check, so repeating a stored event still succeeds when the
  // store is full. A stored record that does not decode counts as different content.
  for (const domainstore::Record& r : events) {
    if (r.Key != event.id) continue;
    auto stored = DecodeEvent(r.Value);
    if (stored.ok() && *stored == event) return Ok();
    return Error::New("协作治理活动幂等标识已对应不同内容");
  }
  if (events.size() >= kMaxCaseActivityEvents) {
    return Error::New("案件本机活动记录已达到 " + std::to_string(kMaxCaseActivityEvents) + " 项安全上限");
  }
  // Permission may have been withdrawn since the first check, while the directories and the store
  // were being read.
  VUSK_TRY(allow());
  VUSK_TRY(store.Apply({domainstore::Mutation::Put(std::string(kTable), event.id, value)}));
  if (::chmod(store.Path().c_str(), 0600) != 0) return fileutil::OsError("chmod", store.Path(), errno);
  // The event is written; a failure here is still reported so the caller does not go on.
  return allow();
}

}  // namespace

// Accepts empty text and up to 400 characters of valid UTF-8 without control characters, a leading
// slash, a file URL or a recognisable local path.
bool validCaseActivityText(std::string_view text) {
  if (!IsValidUtf8(text)) return false;
  size_t runes = 0;
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = DecodeRune(text, i);
    if (r < 0 || r <= 0x1f || (r >= 0x7f && r <= 0x9f)) return false;
    if (++runes > 400) return false;
    i += n;
  }
  if (text.starts_with("/") || text.starts_with("\\\\")) return false;
  auto letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
  // A path counts where it starts the text or follows a separator, so the slash in "a/tmp/x" is
  // left alone while the one in "x=/home" is examined.
  auto boundary = [&](size_t i) {
    if (i == 0) return true;
    const char p = text[i - 1];
    return p == ' ' || p == '\t' || p == '\n' || p == '\r' || p == '\f' || p == '"' || p == '\'' || p == '(' ||
           p == ':' || p == '=';
  };
  if (ToLower(TrimSpace(text)).find("file://") != std::string::npos) return false;
  static const char* const kSystemFolders[] = {"Users", "private", "var",     "tmp",    "home",
                                               "Volumes", "System", "Library", "Applications"};
  for (size_t i = 0; i < text.size(); ++i) {
    if (letter(text[i]) && i + 2 < text.size() && text[i + 1] == ':' && (text[i + 2] == '\\' || text[i + 2] == '/') &&
        boundary(i)) {
      return false;  // a drive-letter path, at the start or after a separator
    }
    if (text[i] == '/' && boundary(i)) {
      const std::string_view rest = text.substr(i + 1);
      for (const char* folder : kSystemFolders) {
        const std::string_view f(folder);
        // The folder name must be a whole component: "see /tmp/x" is refused, "see /tmpfoo" is
        // not.
        if (rest.starts_with(f) && (rest.size() == f.size() || rest[f.size()] == '/')) return false;
      }
    }
  }
  return true;
}

// Unsafe text becomes the fallback; empty text is safe and stays empty. The fallback itself is
// returned unchecked.
std::string safeActivityLabel(std::string_view text, std::string_view fallback) {
  const std::string_view trimmed = TrimSpace(text);
  if (!validCaseActivityText(trimmed)) return std::string(fallback);
  size_t runes = 0, cut = 0;
  for (size_t i = 0; i < trimmed.size();) {
    auto [r, n] = DecodeRune(trimmed, i);
    (void)r;
    // Remembers the byte where the 198th character starts. A text of 201 to 400 characters thus
    // keeps its first 197 plus the ellipsis and is never cut inside a character.
    if (++runes == 198) cut = i;
    i += n;
  }
  if (runes <= 200) return std::string(trimmed);
  return std::string(trimmed.substr(0, cut)) + "…";
}

domainstore::Spec caseActivityStoreSpec() {
  domainstore::Spec spec{.Name = "case_activity", .Version = 1};
  spec.Tables[std::string(kTable)] = validateCaseActivityEvent;
  return spec;
}

// The id inside the record must equal its table key, so a record cannot be filed under another
// event's id.
Status validateCaseActivityEvent(const std::string& key, std::string_view raw) {
  const storedEvent e = VUSK_TRY(DecodeEvent(raw));
  if (!AllowedPair(e.kind, e.action) || e.id != key || !e.id.starts_with(kEventPrefix) ||
      e.id.size() != kEventIdLength || !ParsesAsTime(e.time)) {
    return Error::New("案件活动记录身份、类型或时间无效");
  }
  if (!validCaseActivityText(e.entityId) || !validCaseActivityText(e.title) || !validCaseActivityText(e.detail)) {
    return Error::New("案件活动记录包含不安全文本");
  }
  if (e.title.empty()) return Error::New("案件活动记录标题不能为空");
  return Ok();
}

Status appendCaseActivityEventAuthorized(const std::string& root, std::string_view kind, std::string_view action,
                                         std::string_view entity_id, std::string_view title,
                                         std::string_view detail, const caseActivityAuthorize& authorize) {
  if (authorize) VUSK_TRY(authorize());
  VUSK_TRY(validateCaseMaterialRoot(root));
  // Governance kinds are refused here and can enter only through their own appender, with its
  // derived id.
  if (!LocalKind(kind) || !LocalAction(action)) return Error::New("案件活动记录类型无效");
  const std::string random = VUSK_TRY(RandomHex(16));
  storedEvent event{.id = std::string(kEventPrefix) + random,
                    .time = FormatRFC3339Nano(caseActivityNow()),
                    .kind = std::string(kind),
                    .action = std::string(action),
                    .entityId = safeActivityLabel(entity_id, ""),
                    .title = safeActivityLabel(title, "案件活动"),
                    .detail = safeActivityLabel(detail, "")};
  return PutCaseActivityEventAuthorized(root, event, authorize);
}

// Ownership is revalidated each time the append asks for permission, so an access taken earlier
// does not outlive a change of account.
Status appendOwnedCaseActivityEvent(const AuthSession& session, const ownedProjectAccess& access,
                                    std::string_view kind, std::string_view action, std::string_view entity_id,
                                    std::string_view title, std::string_view detail) {
  return appendCaseActivityEventAuthorized(access.Root, kind, action, entity_id, title, detail,
                                           [&] { return revalidateOwnedProject(session, access); });
}

Result<std::string> normalizeCollaborationGovernanceActivityTime(std::string_view text) {
  const std::string_view trimmed = TrimSpace(text);
  auto parsed = ParseTimestamp(trimmed);
  // A time without a zone is read as UTC: "2026-12-06 10:00:00" becomes "2026-12-06T10:00:00Z".
  if (!parsed.ok() && trimmed.size() == 19 && trimmed[10] == ' ') {
    std::string rfc(trimmed);
    rfc[10] = 'T';
    parsed = ParseTimestamp(rfc + "Z");
  }
  if (!parsed.ok()) return Error::New("协作治理活动时间无效");
  Timestamp utc = *parsed;
  // Writes the instant in UTC, so 18:00+08:00 and 10:00Z give the same text and compare equal as a
  // repeat.
  utc.offset_minutes = 0;
  return FormatTimestamp(utc);
}

Status appendCollaborationGovernanceActivity(const std::string& root, std::string_view scope,
                                             std::string_view event_key, std::string_view event_time,
                                             std::string_view action, const caseActivityAuthorize& authorize) {
  if (TrimSpace(action).empty() || TrimSpace(scope).empty() || TrimSpace(event_key).empty()) {
    return Error::New("协作治理活动身份或类型无效");
  }
  const std::string time = VUSK_TRY(normalizeCollaborationGovernanceActivityTime(event_time));
  std::string input = "collaboration-governance";
  // The zero byte separates the parts; without it, scope "a" with key "bc" would hash like "ab"
  // with "c".
  input.push_back('\0');
  input.append(scope);
  input.push_back('\0');
  input.append(event_key);
  const std::string digest = Sha256Hex(input);
  // Time and action are not part of the hash, so reusing a key with either changed meets the
  // stored id and is refused. The first 32 hex digits form the id and the next 16 the entityId.
  storedEvent event{.id = std::string(kEventPrefix) + digest.substr(0, 32),
                    .time = time,
                    .kind = "collaboration_governance",
                    .action = std::string(action),
                    .entityId = digest.substr(32, 16),
                    .title = "collaboration." + std::string(action)};
  return PutCaseActivityEventAuthorized(root, event, authorize);
}

}  // namespace vusk::desktop
