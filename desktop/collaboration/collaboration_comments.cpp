/*
 * Holds the rules, the JSON form and the disk access of a bound case's comment store, with its
 * comments, queued operations and notice markers. Reading goes from strict decoding through
 * whole-file validation to a comparison with the binding's identity; writing validates first, so a
 * store that could not be read back is not written. One process-wide mutex covers the store:
 * callers hold it across read, change, revision step and write, and take it after the
 * collaboration state mutex when they need both. The receipt checks compare the service's answers
 * with an operation as it was queued or with a notice. GetCollaborationComments joins these parts
 * into the snapshot for the window.
 */
#include "desktop/collaboration/collaboration_comments.h"

#include <re2/re2.h>

#include <algorithm>
#include <initializer_list>

#include "desktop/cases/case_domain.h"
#include "desktop/cases/case_private_json.h"
#include "desktop/cases/case_profile.h"
#include "desktop/collaboration/collaboration_fields.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

Error Err(std::string_view text) { return Error::New(std::string(text)); }

bool Hex(std::string_view s, size_t n) {
  return s.size() == n &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}
bool Prefixed(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix && Hex(s.substr(prefix.size()), 32);
}
// Covers the C0 range, DEL and the C1 range, so tabs and line breaks count as well. The step is at
// least one byte, which keeps the loop moving if a decode reports length zero.
bool HasControl(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = DecodeRune(text, i);
    if ((r >= 0 && r <= 0x1f) || (r >= 0x7f && r <= 0x9f)) return true;
    i += n > 0 ? n : 1;
  }
  return false;
}
bool OneOf(std::string_view s, std::initializer_list<std::string_view> set) {
  return std::find(set.begin(), set.end(), s) != set.end();
}

// Ties a failure code to its one message and to the one operation state it may appear in.
struct failureRow {
  std::string_view code, message, state;
};
// The message is stored with the failed operation and compared with this table on each read.
// Rewording a row therefore makes a store that holds the old wording fail validation as a whole,
// and moving a code to another state does the same.
constexpr failureRow kFailures[] = {
    {"network_error", "批注同步网络不可用，将按计划重试", "retry_wait"},
    {"request_timeout", "批注同步请求超时，将按计划重试", "retry_wait"},
    {"server_unavailable", "批注协作服务暂时不可用，将按计划重试", "retry_wait"},
    {"rate_limited", "批注同步请求过于频繁，将按计划重试", "retry_wait"},
    {"auth_required", "批注同步需要重新验证当前账号", "auth_required"},
    {"access_revision_conflict", "本案访问版本已变化，需要人工确认", "conflict"},
    {"task_revision_conflict", "批注所属事项已变化，需要人工确认", "conflict"},
    {"comment_revision_conflict", "批注版本已变化，需要人工确认", "conflict"},
    {"comment_id_conflict", "批注标识已被占用，需要人工确认", "conflict"},
    {"conflict", "批注与服务器当前内容冲突，需要人工确认", "conflict"},
    {"permission_denied", "当前账号无权执行该批注操作", "permanent_error"},
    {"not_found", "批注或所属事项已不存在", "permanent_error"},
    {"invalid_request", "协作服务拒绝了该批注操作", "permanent_error"},
    {"server_contract_invalid", "批注服务器回执不符合安全合同", "permanent_error"},
    {"access_revalidation_required", "本案协作访问需要重新校验", "permanent_error"},
    {"access_ended", "本案远程访问已终止，批注保留在本机但不再发送", "access_ended"},
    {"privacy_revalidation_required", "脱敏状态或批注文本已变化，需显式重建新的发送操作", "redaction_blocked"},
};
// Null for a code that is not in the table, the empty one included; callers test for it before
// using the row.
const failureRow* FailureRow(std::string_view code) {
  for (const auto& row : kFailures) {
    if (row.code == code) return &row;
  }
  return nullptr;
}

bool KnownState(std::string_view s) {
  return OneOf(s, {
    "pending",  "in_flight",         "retry_wait",   "auth_required", "conflict",
    "permanent_error", "redaction_blocked", "access_ended", "succeeded",     "discarded"});
}

// Comment times may come in either of two notations, while the times of operations below must be
// RFC 3339.
bool CommentTime(std::string_view t) { return validRFC3339OrSQLite(t); }
bool OptionalCommentTime(std::string_view t) { return t.empty() || CommentTime(t); }
bool OperationTime(std::string_view t) { return validRFC3339(t); }

// ---- Strict decoding of the stored records

using collabfields::I64;
using collabfields::Str;
using collabfields::U64;

// A missing or null key counts as success and leaves the target at the value it already had; a
// value of another type is a failure.
bool Bool(const json::Value& v, const char* key, bool* out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}

// Also proves that the value is an object, so the decoders below put it first in their chain,
// ahead of any field lookup.
bool Keys(const json::Value& v, std::initializer_list<std::string_view> known) {
  return v.is_object() && json::CheckKnownKeys(v, known, "collaboration comments").ok();
}

// Missing and null both mean "no actor" and clear the target. An actor that is present but has a
// stray key or a mistyped field fails the record, so it is not taken for an absent one.
bool Actor(const json::Value& v, const char* key, std::optional<CollaborationCommentActor>* out) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) {
    out->reset();
    return true;
  }
  if (!Keys(*it, {"id", "publicId", "name"})) return false;
  CollaborationCommentActor a;
  if (!I64(*it, "id", &a.id) || !Str(*it, "publicId", &a.publicId) || !Str(*it, "name", &a.name)) return false;
  *out = std::move(a);
  return true;
}

// The key list must match what collaborationCommentJSON writes: an unknown key fails the comment,
// and with it the whole store. Only types are judged here; the ranges and the links between fields
// come in CommentRecordValid and CommentSourceValid.
bool DecodeComment(const json::Value& v, CollaborationComment& c) {
  return Keys(v, {"id", "remoteTaskId", "body", "status", "revision", "sequence", "author", "createdAt", "updatedAt",
                  "resolvedBy", "resolvedAt", "pendingFetch", "lastNoticeId", "lastNoticeSeq", "lastNoticeHash",
                  "fetchReceiptSha256"}) &&
         Str(v, "id", &c.id) && Str(v, "remoteTaskId", &c.remoteTaskId) && Str(v, "body", &c.body) &&
         Str(v, "status", &c.status) && U64(v, "revision", &c.revision) && U64(v, "sequence", &c.sequence) &&
         Actor(v, "author", &c.author) && Str(v, "createdAt", &c.createdAt) && Str(v, "updatedAt", &c.updatedAt) &&
         Actor(v, "resolvedBy", &c.resolvedBy) && Str(v, "resolvedAt", &c.resolvedAt) &&
         Bool(v, "pendingFetch", &c.pendingFetch) && Str(v, "lastNoticeId", &c.lastNoticeId) &&
         U64(v, "lastNoticeSeq", &c.lastNoticeSeq) && Str(v, "lastNoticeHash", &c.lastNoticeHash) &&
         Str(v, "fetchReceiptSha256", &c.fetchReceiptSha256);
}

// A new field has to go into three places: this key list, the chain of reads below and
// collaborationCommentOperationJSON. Left out of the list, it makes the store unreadable once
// written; left out of the reads, it is lost on the next save.
bool DecodeOperation(const json::Value& v, CollaborationCommentOperation& o) {
  return Keys(v, {"operationId", "idempotencyKey", "kind", "commentId", "remoteTaskId", "body", "bodySha256",
                  "targetStatus", "expectedCommentRevision", "expectedTaskRevision", "expectedAccessRevision",
                  "redactionRevision", "redactionPolicy", "state", "attempts", "createdAt", "lastAttemptAt",
                  "nextAttemptAt", "lastErrorCode", "lastError", "completedReceiptSha256", "refusedReceipts"}) &&
         Str(v, "operationId", &o.operationId) && Str(v, "idempotencyKey", &o.idempotencyKey) &&
         Str(v, "kind", &o.kind) && Str(v, "commentId", &o.commentId) && Str(v, "remoteTaskId", &o.remoteTaskId) &&
         Str(v, "body", &o.body) && Str(v, "bodySha256", &o.bodySha256) && Str(v, "targetStatus", &o.targetStatus) &&
         U64(v, "expectedCommentRevision", &o.expectedCommentRevision) &&
         U64(v, "expectedTaskRevision", &o.expectedTaskRevision) &&
         U64(v, "expectedAccessRevision", &o.expectedAccessRevision) &&
         U64(v, "redactionRevision", &o.redactionRevision) && Str(v, "redactionPolicy", &o.redactionPolicy) &&
         Str(v, "state", &o.state) && I64(v, "attempts", &o.attempts) && Str(v, "createdAt", &o.createdAt) &&
         Str(v, "lastAttemptAt", &o.lastAttemptAt) && Str(v, "nextAttemptAt", &o.nextAttemptAt) &&
         Str(v, "lastErrorCode", &o.lastErrorCode) && Str(v, "lastError", &o.lastError) &&
         Str(v, "completedReceiptSha256", &o.completedReceiptSha256) && U64(v, "refusedReceipts", &o.refusedReceipts);
}

// setAside is in the key list although the writer leaves it out when empty; it holds the reason
// why the announced comment's fetch was refused.
bool DecodeMarker(const json::Value& v, collaborationCommentNoticeMarker& m) {
  return Keys(v, {"noticeId", "deliverySeq", "envelopeSha256", "commentId", "remoteTaskId", "revision", "status",
                  "setAside"}) &&
         Str(v, "noticeId", &m.noticeId) && U64(v, "deliverySeq", &m.deliverySeq) &&
         Str(v, "envelopeSha256", &m.envelopeSha256) && Str(v, "commentId", &m.commentId) &&
         Str(v, "remoteTaskId", &m.remoteTaskId) && U64(v, "revision", &m.revision) && Str(v, "status", &m.status) &&
         Str(v, "setAside", &m.setAside);
}

// The size is checked before any element is decoded, so an oversized list costs nothing further.
// One bad element fails the list; nothing is skipped, since a skipped record would vanish for good
// at the next write.
template <typename T>
bool List(const json::Value& v, const char* key, std::vector<T>* out, bool (*decode)(const json::Value&, T&)) {
  auto it = v.find(key);
  if (it == v.end() || it->is_null()) return true;
  if (!it->is_array() || it->size() > kMaxCollaborationCommentList) return false;
  out->clear();
  for (const json::Value& e : *it) {
    T item;
    if (!decode(e, item)) return false;
    out->push_back(std::move(item));
  }
  return true;
}

// ---- Validation pieces

bool CommentRecordValid(const CollaborationComment& c) {
  // The four notice fields belong together: id, sequence, envelope hash and receipt hash are all
  // set or all empty. A comment with an id but no hash passes neither test and is refused.
  const bool notice_all = !c.lastNoticeId.empty() && c.lastNoticeSeq != 0 && !c.lastNoticeHash.empty() &&
                          !c.fetchReceiptSha256.empty();
  const bool notice_none =
      c.lastNoticeId.empty() && c.lastNoticeSeq == 0 && c.lastNoticeHash.empty() && c.fetchReceiptSha256.empty();
  return validCollaborationCommentID(c.id) && validCollaborationRemoteTaskID(c.remoteTaskId) &&
         validCollaborationCommentBody(c.body) && OneOf(c.status, {"open", "resolved"}) && CommentTime(c.createdAt) &&
         CommentTime(c.updatedAt) && validCollaborationCommentActor(c.author) &&
         validCollaborationCommentActor(c.resolvedBy) && OptionalCommentTime(c.resolvedAt) &&
         (c.lastNoticeId.empty() || validCollaborationCommentNoticeID(c.lastNoticeId)) &&
         (c.lastNoticeHash.empty() || validCollaborationCommentHash(c.lastNoticeHash)) &&
         (c.fetchReceiptSha256.empty() || validCollaborationCommentHash(c.fetchReceiptSha256)) &&
         (notice_all || notice_none);
}

// A comment has one of two origins. A local draft has revision 0, sequence 0, no author and is
// open; one confirmed by the service has revision and sequence from 1 and an author. Revision 0
// with sequence 3 fits neither. A resolved comment needs both the person and the time, and an open
// one must have neither.
bool CommentSourceValid(const CollaborationComment& c) {
  const bool draft = c.revision == 0 && c.sequence == 0 && !c.author && c.status == "open" && !c.resolvedBy &&
                     c.resolvedAt.empty();
  const bool confirmed_shape = c.revision >= 1 && c.sequence >= 1 && c.author.has_value();
  const bool open = c.status == "open" && !c.resolvedBy && c.resolvedAt.empty();
  const bool resolved = c.status == "resolved" && c.resolvedBy.has_value() && !c.resolvedAt.empty();
  return draft || (confirmed_shape && (open || resolved));
}

// The idempotency key must be the operation id itself, so a stored operation cannot carry a key
// that differs from its id. Refused receipts may be counted only while the operation is in flight,
// and the count must stay below kMaxRefusedReceipts.
bool OperationRecordValid(const CollaborationCommentOperation& o) {
  return validCollaborationCommentOperationID(o.operationId) && o.idempotencyKey == o.operationId &&
         OneOf(o.kind, {"comment_create", "comment_status"}) && validCollaborationCommentID(o.commentId) &&
         validCollaborationRemoteTaskID(o.remoteTaskId) && o.expectedTaskRevision >= 1 &&
         o.expectedAccessRevision >= 1 && KnownState(o.state) && o.attempts >= 0 && OperationTime(o.createdAt) &&
         (o.lastAttemptAt.empty() || OperationTime(o.lastAttemptAt)) &&
         (o.nextAttemptAt.empty() || OperationTime(o.nextAttemptAt)) && RuneCount(o.lastError) <= 1000 &&
         o.lastErrorCode.size() <= 80 && (o.completedReceiptSha256.empty() || validCollaborationCommentHash(o.completedReceiptSha256)) &&
         (o.refusedReceipts == 0 || (o.state == "in_flight" && o.refusedReceipts < kMaxRefusedReceipts));
}

// A create and a status change use separate sets of fields, and each must leave the other's empty.
// A create expects no earlier comment revision; a status change needs one of at least 1 and
// carries no text.
bool OperationKindValid(const CollaborationCommentOperation& o) {
  if (o.kind == "comment_create") {
    if (o.redactionPolicy != "external_client" || !o.targetStatus.empty() || o.expectedCommentRevision != 0) {
      return false;
    }
    // While the text is kept, its hash must match. Once the operation has succeeded or been
    // discarded the text may be cleared, and the hash stays behind as the record of what was
    // meant. A pending create without its text is therefore damaged.
    const bool with_body = validCollaborationCommentBody(o.body) && o.bodySha256 == collaborationCommentBodyHash(o.body);
    const bool cleared = o.body.empty() && validCollaborationCommentHash(o.bodySha256) &&
                         OneOf(o.state, {"succeeded", "discarded"});
    return with_body || cleared;
  }
  return o.body.empty() && o.bodySha256.empty() && o.redactionPolicy.empty() && o.redactionRevision == 0 &&
         OneOf(o.targetStatus, {"open", "resolved"}) && o.expectedCommentRevision >= 1;
}

// An empty setAside means the fetch has not been refused. The reason is limited to 300 because it
// is passed on as it stands to the window's snapshot.
bool MarkerValid(const collaborationCommentNoticeMarker& m) {
  return validCollaborationCommentNoticeID(m.noticeId) && m.deliverySeq >= 1 &&
         validCollaborationCommentHash(m.envelopeSha256) && validCollaborationCommentID(m.commentId) &&
         validCollaborationRemoteTaskID(m.remoteTaskId) && m.revision >= 1 && OneOf(m.status, {"open", "resolved"}) &&
         (m.setAside.empty() || validCollaborationTaskText(m.setAside, 300, false));
}

// Compares one entry with those before it. Called for each index in turn, it meets each pair once:
// four entries make 0 + 1 + 2 + 3 = 6 comparisons. The list limit, checked earlier, bounds this
// quadratic cost.
template <typename T, typename F>
bool Unique(const std::vector<T>& list, F key, size_t index) {
  for (size_t i = 0; i < index; ++i) {
    if (key(list[i]) == key(list[index])) return false;
  }
  return true;
}

// ---- Receipt pieces

bool StatusShape(const RemoteCollaborationComment& c) {
  // Status and resolver must agree: an open comment with a leftover resolver is refused, and so is
  // a resolved one without a time.
  return (c.status == "open" && !c.resolvedBy && c.resolvedAt.empty()) ||
         (c.status == "resolved" && c.resolvedBy.has_value() && !c.resolvedAt.empty());
}

// Two absent actors are equal; an absent and a present one are not.
bool SameActor(const std::optional<CollaborationCommentActor>& a, const std::optional<CollaborationCommentActor>& b) {
  return (!a && !b) || (a && b && *a == *b);
}

}  // namespace

// ---- Value rules

bool validCollaborationCommentID(std::string_view id) { return Prefixed(id, "comment-"); }
// An operation id cannot pass as a comment id, although it begins the same way: after "comment-"
// it goes on with "op-", which is not hexadecimal.
bool validCollaborationCommentOperationID(std::string_view id) { return Prefixed(id, "comment-op-"); }
bool validCollaborationRemoteTaskID(std::string_view id) { return Prefixed(id, "task-"); }
bool validCollaborationCommentHash(std::string_view hash) { return Hex(hash, 64); }

// Letters are listed as ASCII ranges, so the result does not depend on the locale. With the
// prefix, an id has at most 100 bytes.
bool validCollaborationCommentNoticeID(std::string_view s) {
  constexpr std::string_view p = "notice-";
  if (s.substr(0, p.size()) != p) return false;
  s.remove_prefix(p.size());
  const auto alnum = [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (s.empty() || s.size() > 93 || !alnum(s[0])) return false;
  return std::all_of(s.begin(), s.end(), [&](char c) { return alnum(c) || c == '_' || c == '-'; });
}

// Refuses text that would carry a path of the lawyer's machine to the others. "see /tmp/x" and
// "(C:\x" are refused, while "and/or" and "/tmpfile" in mid-sentence pass, because the folder name
// must be followed by a slash or the end. The text is trimmed for the check alone; the caller's
// string keeps its outer spaces.
bool validCollaborationCommentBody(std::string_view raw) {
  static const RE2 drive_after(R"((?i)(^|[\s"'(:=])[a-z]:[\\/])");
  static const RE2 home_after(R"((^|[\s"'(:=])/(Users|private|var|tmp|home|Volumes|System|Library|Applications)(/|$))");
  const std::string_view body = TrimSpace(raw);
  // The emptiness test has to come first, since the lines below look at the first character.
  if (body.empty() || !IsValidUtf8(body) || RuneCount(body) > kMaxCollaborationCommentRunes || HasControl(body)) return false;
  // The length test guards the three characters read here; a shorter text cannot start with a
  // drive and its slash.
  const bool drive_start = body.size() >= 3 && std::isalpha(static_cast<unsigned char>(body[0])) && body[1] == ':' &&
                           (body[2] == '\\' || body[2] == '/');
  if (body[0] == '/' || drive_start || body.substr(0, 2) == "\\\\") return false;
  if (ToLowerASCII(body).find("file://") != std::string::npos) return false;
  const re2::StringPiece text(body.data(), body.size());
  return !RE2::PartialMatch(text, drive_after) && !RE2::PartialMatch(text, home_after);
}

// An absent actor is valid, because a comment may have no resolver. Where an author is required,
// the caller must ask for one separately, as the receipt checks do.
bool validCollaborationCommentActor(const std::optional<CollaborationCommentActor>& actor) {
  if (!actor) return true;
  static const RE2 public_id("KQ[0-9]{8}");
  return actor->id > 0 && RE2::FullMatch(actor->publicId, public_id) &&
         validCollaborationBindingText(actor->name, 120);
}

// The four states without a failure must have neither code nor message. In the others, the code's
// row must name that very state and that very message: "rate_limited" is valid under "retry_wait"
// and refused under "conflict".
bool validCollaborationCommentFailureForState(std::string_view state, std::string_view code, std::string_view message) {
  if (OneOf(state, {"pending", "in_flight", "succeeded", "discarded"})) return code.empty() && message.empty();
  const failureRow* row = FailureRow(code);
  return row != nullptr && row->state == state && row->message == message;
}

// The view points into the constant table and stays valid as long as the program runs; an unknown
// code gives an empty one.
std::string_view collaborationCommentFailureMessage(std::string_view code) {
  const failureRow* row = FailureRow(code);
  return row ? row->message : std::string_view();
}

// Hashes the bytes as given, without trimming, so a single trailing space gives another hash. The
// text that is hashed must be the text that is stored and sent.
std::string collaborationCommentBodyHash(std::string_view body) { return sha256Hex(body); }

// The prefix must bring its closing hyphen, as in "comment-op-"; nothing is put between it and the
// random part. A failure of the random source is passed on, with no fallback id.
Result<std::string> newCollaborationCommentID(std::string_view prefix) {
  return std::string(prefix) + VUSK_TRY(RandomHex(16));
}

// ---- Codec

json::Value collaborationCommentActorJSON(const std::optional<CollaborationCommentActor>& a) {
  // Written as null, which Actor reads back as absent.
  if (!a) return nullptr;
  return {{"id", a->id}, {"publicId", a->publicId}, {"name", a->name}};
}

// Serves both the file and the window's snapshot, so a key added here shows up in both. Revision
// is written even when it is 0, the mark of a draft, while fields that are empty or zero by nature
// are left out.
json::Value collaborationCommentJSON(const CollaborationComment& c) {
  json::Value v = {{"id", c.id}, {"remoteTaskId", c.remoteTaskId}, {"body", c.body}, {"status", c.status},
                   {"revision", c.revision}};
  if (c.sequence != 0) v["sequence"] = c.sequence;
  if (c.author) v["author"] = collaborationCommentActorJSON(c.author);
  v["createdAt"] = c.createdAt;
  v["updatedAt"] = c.updatedAt;
  if (c.resolvedBy) v["resolvedBy"] = collaborationCommentActorJSON(c.resolvedBy);
  if (!c.resolvedAt.empty()) v["resolvedAt"] = c.resolvedAt;
  if (c.pendingFetch) v["pendingFetch"] = true;
  if (!c.lastNoticeId.empty()) v["lastNoticeId"] = c.lastNoticeId;
  if (c.lastNoticeSeq != 0) v["lastNoticeSeq"] = c.lastNoticeSeq;
  if (!c.lastNoticeHash.empty()) v["lastNoticeHash"] = c.lastNoticeHash;
  if (!c.fetchReceiptSha256.empty()) v["fetchReceiptSha256"] = c.fetchReceiptSha256;
  return v;
}

// As with comments, one form serves file and snapshot. The redaction fields are written even for a
// status change, where they must be 0 and empty.
json::Value collaborationCommentOperationJSON(const CollaborationCommentOperation& o) {
  json::Value v = {{"operationId", o.operationId}, {"idempotencyKey", o.idempotencyKey}, {"kind", o.kind},
                   {"commentId", o.commentId},     {"remoteTaskId", o.remoteTaskId}};
  if (!o.body.empty()) v["body"] = o.body;
  if (!o.bodySha256.empty()) v["bodySha256"] = o.bodySha256;
  if (!o.targetStatus.empty()) v["targetStatus"] = o.targetStatus;
  if (o.expectedCommentRevision != 0) v["expectedCommentRevision"] = o.expectedCommentRevision;
  v["expectedTaskRevision"] = o.expectedTaskRevision;
  v["expectedAccessRevision"] = o.expectedAccessRevision;
  v["redactionRevision"] = o.redactionRevision;
  v["redactionPolicy"] = o.redactionPolicy;
  v["state"] = o.state;
  v["attempts"] = o.attempts;
  v["createdAt"] = o.createdAt;
  // Absent rather than empty in the output: no nextAttemptAt means no retry is planned, and the
  // validation holds that to the state "retry_wait".
  for (const auto& [key, value] : {std::pair{"lastAttemptAt", &o.lastAttemptAt}, {"nextAttemptAt", &o.nextAttemptAt},
                                   {"lastErrorCode", &o.lastErrorCode}, {"lastError", &o.lastError},
                                   {"completedReceiptSha256", &o.completedReceiptSha256}}) {
    if (!value->empty()) v[key] = *value;
  }
  if (o.refusedReceipts != 0) v["refusedReceipts"] = o.refusedReceipts;
  return v;
}

// The order of the lists is kept as stored; sorting by time is left to the snapshot.
json::Value collaborationCommentsFileJSON(const collaborationCommentsFile& f) {
  json::Value comments = json::Value::array(), operations = json::Value::array(), markers = json::Value::array();
  for (const auto& c : f.comments) comments.push_back(collaborationCommentJSON(c));
  for (const auto& o : f.operations) operations.push_back(collaborationCommentOperationJSON(o));
  for (const auto& m : f.noticeMarkers) {
    markers.push_back({{"noticeId", m.noticeId},         {"deliverySeq", m.deliverySeq}, {"envelopeSha256", m.envelopeSha256},
                       {"commentId", m.commentId},       {"remoteTaskId", m.remoteTaskId}, {"revision", m.revision},
                       {"status", m.status}});
    if (!m.setAside.empty()) markers.back()["setAside"] = m.setAside;
  }
  return {{"version", f.version},           {"revision", f.revision},        {"accountScope", f.accountScope},
          {"remoteCaseId", f.remoteCaseId}, {"localCaseId", f.localCaseId}, {"accessRevision", f.accessRevision},
          {"comments", std::move(comments)}, {"operations", std::move(operations)}, {"noticeMarkers", std::move(markers)}};
}

// Fields are filled one after another, so on an error the target may be half new and half old and
// must be thrown away, as the pinned read does by returning the error.
Status decodeCollaborationCommentsFile(const json::Value& v, collaborationCommentsFile& f) {
  const bool ok = Keys(v, {"version", "revision", "accountScope", "remoteCaseId", "localCaseId", "accessRevision",
                           "comments", "operations", "noticeMarkers"}) &&
                  I64(v, "version", &f.version) && U64(v, "revision", &f.revision) &&
                  Str(v, "accountScope", &f.accountScope) && Str(v, "remoteCaseId", &f.remoteCaseId) &&
                  Str(v, "localCaseId", &f.localCaseId) && U64(v, "accessRevision", &f.accessRevision) &&
                  List(v, "comments", &f.comments, &DecodeComment) &&
                  List(v, "operations", &f.operations, &DecodeOperation) &&
                  List(v, "noticeMarkers", &f.noticeMarkers, &DecodeMarker);
  return ok ? Ok() : Err("本机协作批注存储损坏");
}

// ---- The store

std::mutex& collaborationCommentsMu() {
  // Created on first use, which C++ makes free of races. It covers the stores of all cases within
  // this process, not other processes.
  static std::mutex mu;
  return mu;
}

// Builds the store in memory and writes nothing. It takes on the binding's access revision, so a
// case without a file passes the access comparison in GetCollaborationComments and shows empty
// lists.
collaborationCommentsFile emptyCollaborationCommentsStore(const CollaborationCaseBinding& b) {
  return {.accountScope = b.accountScope,
          .remoteCaseId = b.remoteCaseId,
          .localCaseId = b.localCaseId,
          .accessRevision = b.accessRevision};
}

// Judges the file as a whole: one bad record refuses all of it. Run on read and before each write
// here. The errors tell comments, operations and markers apart, though the pinned read replaces
// them with one general message.
Status validateCollaborationCommentsFile(const collaborationCommentsFile& f) {
  // Sizes are tested before the loops, which compare each entry with those before it.
  if (f.version != 1 || f.revision < 1 || !validCollaborationBindingAccountScope(f.accountScope) ||
      !validCollaborationCaseID(f.remoteCaseId) || !validCollaborationCaseID(f.localCaseId) || f.accessRevision < 1 ||
      f.comments.size() > kMaxCollaborationCommentList || f.operations.size() > kMaxCollaborationCommentList ||
      f.noticeMarkers.size() > kMaxCollaborationCommentList) {
    return Err("本机协作批注存储损坏");
  }
  for (size_t i = 0; i < f.comments.size(); ++i) {
    const CollaborationComment& c = f.comments[i];
    if (!CommentRecordValid(c) || !Unique(f.comments, [](const auto& x) { return x.id; }, i)) {
      return Err("本机协作批注记录损坏");
    }
    // Kept apart from the record check so that a comment with sound fields but an impossible
    // origin gets its own message.
    if (!CommentSourceValid(c)) return Err("本机协作批注来源状态损坏");
  }
  for (size_t i = 0; i < f.operations.size(); ++i) {
    const CollaborationCommentOperation& o = f.operations[i];
    if (!OperationRecordValid(o) || !Unique(f.operations, [](const auto& x) { return x.operationId; }, i) ||
        !validCollaborationCommentFailureForState(o.state, o.lastErrorCode, o.lastError)) {
      return Err("本机协作批注操作损坏");
    }
    // Each comparison of two yes/no values demands that both hold or neither. "retry_wait" without
    // a next attempt fails, and so does "pending" with one; in the same way a receipt hash goes
    // with "succeeded" and with no other state.
    if ((o.state == "retry_wait") != !o.nextAttemptAt.empty() ||
        (o.state == "succeeded") != !o.completedReceiptSha256.empty()) {
      return Err("本机协作批注操作状态损坏");
    }
    if (!OperationKindValid(o)) {
      return Err(o.kind == "comment_create" ? "本机协作批注创建操作损坏" : "本机协作批注状态操作损坏");
    }
  }
  // Markers are held unique by notice id here. That a delivery sequence belongs to one id is kept
  // where markers are added, not by this check.
  for (size_t i = 0; i < f.noticeMarkers.size(); ++i) {
    if (!MarkerValid(f.noticeMarkers[i]) || !Unique(f.noticeMarkers, [](const auto& x) { return x.noticeId; }, i)) {
      return Err("本机协作批注通知标记损坏");
    }
  }
  return Ok();
}

// A missing file is a success with existed false and an empty store. Scope, remote case and local
// case must match the binding. The access revision is not compared, since a rebase has to open a
// store that lags behind; callers that need it equal must check it themselves.
Result<collaborationCommentsRead> readCollaborationCommentsPinnedWithPresence(const pinnedCaseMaterialRoot& pinned,
                                                                             const CollaborationCaseBinding& b) {
  collaborationCommentsRead read{.store = emptyCollaborationCommentsStore(b)};
  read.existed = VUSK_TRY(readCasePrivateJSONPinned(pinned, kCollaborationCommentsPath, kMaxCollaborationCommentsBytes,
                                                    [&](const json::Value& v) {
                                                      return decodeCollaborationCommentsFile(v, read.store);
                                                    }));
  if (!read.existed) return read;
  const collaborationCommentsFile& f = read.store;
  // A damaged file and one that belongs to another case give the same error, so a caller cannot
  // tell the two apart by its text.
  if (!validateCollaborationCommentsFile(f).ok() || f.accountScope != b.accountScope ||
      f.remoteCaseId != b.remoteCaseId || f.localCaseId != b.localCaseId) {
    return Err("本案协作批注存储身份不一致或已损坏");
  }
  return read;
}

// For callers to whom a missing file and an empty store are the same thing.
Result<collaborationCommentsFile> readCollaborationCommentsPinned(const pinnedCaseMaterialRoot& pinned,
                                                                  const CollaborationCaseBinding& b) {
  return VUSK_TRY(readCollaborationCommentsPinnedWithPresence(pinned, b)).store;
}

// Validation runs before the folder or the file is touched, so a bad change in memory leaves the
// last good file in place. The caller holds the comments mutex and has already raised the
// revision.
Status writeCollaborationCommentsPinned(const pinnedCaseMaterialRoot& pinned, const collaborationCommentsFile& f) {
  VUSK_TRY(validateCollaborationCommentsFile(f));
  VUSK_TRY(ensureCasePrivateJSONDirectory(pinned, "案件材料/领域数据"));
  return writeCasePrivateJSONPinned(pinned, kCollaborationCommentsPath, kMaxCollaborationCommentsBytes,
                                    collaborationCommentsFileJSON(f));
}

// Call it once for each change, before the write. At the largest value it refuses, because a wrap
// to 0 would give a revision that the validation rejects.
Status advanceCollaborationCommentsRevision(collaborationCommentsFile& f) {
  if (f.revision == UINT64_MAX) return Err("本案协作批注版本已达安全上限");
  ++f.revision;
  return Ok();
}

// ---- The binding check

Result<collaborationCommentBinding> requireCollaborationCommentBinding(const AuthSession& session,
                                                                       std::string_view scope, std::string_view root,
                                                                       std::string_view remote_case_id) {
  // Takes no lock itself; GetCollaborationComments holds the collaboration state mutex around it.
  // Pause, membership and access revision are not looked at here, which is what lets a paused
  // case's threads still be read.
  auto owned = requireCollaborationOwnedCaseRoot(session, scope, root);
  if (!owned.ok()) return errLocalCaseUnavailable();
  const collaborationBindingsFile file = VUSK_TRY(readCollaborationBindings());
  const CollaborationCaseBinding* found = nullptr;
  for (const auto& b : file.bindings) {
    if (b.accountScope != scope || b.remoteCaseId != remote_case_id || !sameCaseProfileRoot(b.workspaceRoot, owned->root)) {
      continue;
    }
    // A second match is an error rather than a choice of the first, since the two could name
    // different local cases.
    if (found) return Err("本机批注绑定不唯一");
    found = &b;
  }
  if (!found) return Err("本案协作批注绑定不存在");
  if (found->unavailable) return errLocalCaseUnavailable();
  // Compares the case id in the folder's profile with the binding, so a folder that now holds
  // another case is not opened under the old binding.
  auto profile = readExistingCaseProfileNoWritePinned(owned->root, nullptr);
  if (!profile.ok() || !profile->has_value() || (*profile)->caseId != found->localCaseId) {
    return errLocalCaseUnavailable();
  }
  // The binding is copied because found points into the list read above, which is gone once this
  // returns.
  return collaborationCommentBinding{.access = owned->access, .binding = *found, .root = owned->root};
}

Result<collaborationCommentBinding> requireActiveCollaborationCommentBinding(const AuthSession& session,
                                                                             std::string_view scope,
                                                                             std::string_view root,
                                                                             std::string_view remote_case_id,
                                                                             uint64_t expected_access_revision) {
  // Adds to the plain binding check that access is active now and still at the revision the caller
  // worked from. If the caller saw 6 and the binding stands at 7, it is refused and has to start
  // again from fresh data.
  collaborationCommentBinding bound = VUSK_TRY(requireCollaborationCommentBinding(session, scope, root, remote_case_id));
  const CollaborationCaseBinding& b = bound.binding;
  if (b.paused || b.pauseReason != "none" || b.protocolVersion != 2 || b.membershipStatus != "active" ||
      b.accessRevision < 1 || b.accessRevision != expected_access_revision) {
    return Err("本案协作批注访问版本未经权威校验");
  }
  return bound;
}

// The sort moves pointers, so the store keeps its own order. It is stable and compares the times
// as text; records with equal times stay in stored order. The pointers are good for the length of
// this call, as the store is not changed meanwhile.
json::Value collaborationCommentSnapshot(std::string_view root, const collaborationCommentsFile& f) {
  std::vector<const CollaborationComment*> comments;
  std::vector<const CollaborationCommentOperation*> operations;
  for (const auto& c : f.comments) comments.push_back(&c);
  for (const auto& o : f.operations) operations.push_back(&o);
  std::stable_sort(comments.begin(), comments.end(), [](auto* a, auto* b) { return a->createdAt < b->createdAt; });
  std::stable_sort(operations.begin(), operations.end(), [](auto* a, auto* b) { return a->createdAt < b->createdAt; });
  json::Value cs = json::Value::array(), ops = json::Value::array();
  for (const auto* c : comments) cs.push_back(collaborationCommentJSON(*c));
  for (const auto* o : operations) ops.push_back(collaborationCommentOperationJSON(*o));
  // The announced comments whose fetch was refused, each with the reason, for their threads.
  json::Value set_aside = json::Value::array();
  // Markers still waiting for their fetch are left out; they hold no reason to show.
  for (const auto& m : f.noticeMarkers) {
    if (!m.setAside.empty()) {
      set_aside.push_back({{"commentId", m.commentId}, {"remoteTaskId", m.remoteTaskId}, {"reason", m.setAside}});
    }
  }
  return {{"version", f.version},       {"revision", f.revision},          {"workspaceRoot", std::string(root)},
          {"remoteCaseId", f.remoteCaseId}, {"accessRevision", f.accessRevision}, {"comments", std::move(cs)},
          {"operations", std::move(ops)},   {"setAsideNotices", std::move(set_aside)},
          {"generatedAt", collaborationNow()}};
}

// ---- Receipt checks

Status validateCollaborationCommentReceipt(std::string_view remote_case_id, const CollaborationCommentOperation& op,
                                           const CollaborationCommentReceipt& r) {
  // Checks the service's answer against the operation as it was queued. Access revision, comment,
  // case and task must be the very ones asked for, so an answer to another request, or one given
  // under other access, does not complete this operation.
  const RemoteCollaborationComment& c = r.comment;
  const bool general = r.caseRevision >= 1 && r.accessRevision == op.expectedAccessRevision && c.id == op.commentId &&
                       c.caseId == remote_case_id && c.taskId == op.remoteTaskId && c.sequence >= 1 && c.author &&
                       validCollaborationCommentActor(c.author) && validCollaborationCommentBody(c.body) &&
                       StatusShape(c) && c.revision >= 1 && CommentTime(c.createdAt) && CommentTime(c.updatedAt) &&
                       validCollaborationCommentActor(c.resolvedBy) && OptionalCommentTime(c.resolvedAt);
  if (!general) return Err("服务器批注回执不完整或身份不一致");
  // The hash is compared in every case, the text itself only while the operation still holds it. A
  // comment just created must be open and at revision 1.
  if (op.kind == "comment_create") {
    if (collaborationCommentBodyHash(c.body) != op.bodySha256 || (!op.body.empty() && op.body != c.body) ||
        c.revision != 1 || c.status != "open") {
      return Err("服务器批注创建回执与冻结意图不一致");
    }
    return Ok();
  }
  // One status change means one step: expected revision 4 must come back as 5, and 6 would mean
  // that another change came between. The largest value is ruled out first, since adding 1 would
  // wrap to 0.
  if (op.expectedCommentRevision == UINT64_MAX || c.revision != op.expectedCommentRevision + 1 ||
      c.status != op.targetStatus) {
    return Err("服务器批注状态回执与冻结意图不一致");
  }
  return Ok();
}

Status validateFetchedCollaborationComment(std::string_view comment_id, std::string_view task_id, uint64_t revision,
                                           std::string_view status, std::string_view remote_case_id,
                                           uint64_t access_revision, const CollaborationCommentReceipt& r) {
  // The fetched comment must stand exactly where the notice put it. If revision 3 was announced
  // and the service already returns 4, this notice's check fails even though the comment itself is
  // sound.
  const RemoteCollaborationComment& c = r.comment;
  // A body this program would not send is named for what it is, not as a mismatch.
  if (!validCollaborationCommentBody(c.body)) {
    // Too long is told apart from the other causes by counting the trimmed text the same way the
    // body check does.
    if (RuneCount(TrimSpace(c.body)) > kMaxCollaborationCommentRunes) return Err("批注超过 1000 字，协作服务不应接受；本机未保存");
    return Err("批注内容为空、含控制字符或本机文件路径，本机未保存");
  }
  const bool ok = r.caseRevision >= 1 && r.accessRevision == access_revision && c.id == comment_id &&
                  c.caseId == remote_case_id && c.taskId == task_id && c.revision == revision && c.status == status &&
                  c.sequence >= 1 && c.author && validCollaborationCommentActor(c.author) && StatusShape(c) &&
                  validCollaborationCommentActor(c.resolvedBy) && CommentTime(c.createdAt) &&
                  CommentTime(c.updatedAt) && OptionalCommentTime(c.resolvedAt);
  return ok ? Ok() : Err("服务器批注拉取回执与通知标记不一致");
}

// Compares what the service knows. The local fields, such as pendingFetch and the notice details,
// are left out, so they cannot make an unchanged comment look different.
bool collaborationCommentMatchesRemote(const CollaborationComment& s, const RemoteCollaborationComment& r) {
  return s.id == r.id && s.remoteTaskId == r.taskId && s.body == r.body && s.status == r.status &&
         s.revision == r.revision && s.sequence == r.sequence && s.createdAt == r.createdAt &&
         s.updatedAt == r.updatedAt && s.resolvedAt == r.resolvedAt && SameActor(s.author, r.author) &&
         SameActor(s.resolvedBy, r.resolvedBy);
}

// Accepts a reported failure only if code, state and next attempt fit together, so that the
// operation it is stored in passes the file's validation afterwards.
Result<collaborationCommentFailure> validateCollaborationCommentResolveFailure(std::string_view state,
                                                                               std::string_view raw_code,
                                                                               std::string_view raw_next) {
  const std::string code(TrimSpace(raw_code)), next(TrimSpace(raw_next));
  const failureRow* row = FailureRow(code);
  if (row == nullptr) return Err("批注同步错误码不在安全合同中");
  const bool retry = state == "retry_wait";
  // "retry_wait" needs an RFC 3339 time and the other states must have none. "redaction_blocked"
  // is missing from the list, so its code is refused here although the table knows it.
  const bool allowed = OneOf(state, {"retry_wait", "conflict", "auth_required", "access_ended", "permanent_error"}) &&
                       row->state == state && (retry ? validRFC3339(next) : next.empty());
  if (!allowed) return Err("批注同步结果与错误码不匹配");
  // The message comes from the table, not from the caller; the validation on the next read expects
  // that same wording.
  return collaborationCommentFailure{.code = code, .message = std::string(row->message)};
}

// ---- GetCollaborationComments

Result<json::Value> GetCollaborationComments(Account& account, const json::Value& request) {
  AuthSession& session = account.session;
  // Names the step now under way and is shared by reference with the lambdas, so the log can tell
  // where a request stopped even when several steps return the same message.
  std::string stage = "auth";
  const auto fail = [&](const Error& e) -> Error {
    log::Warn("collaboration-comments", "collaboration-comments: local snapshot unavailable",
              {{"stage", stage}, {"error", e.Text()}});
    return e;
  };
  auto access = collaborationAuthenticatedStorageAccess(session);
  if (!access.ok()) return fail(access.error());
  std::string root, remote;
  uint64_t expected = 0;
  auto rev = request.is_object() ? request.find("expectedAccessRevision") : request.end();
  // A missing, negative or fractional value leaves expected at 0. No separate error is needed, as
  // the binding check below refuses any access revision under 1 and so 0 cannot match.
  if (rev != request.end() && rev->is_number_integer() && (rev->is_number_unsigned() || rev->get<int64_t>() >= 0)) {
    expected = rev->get<uint64_t>();
  }
  if (!request.is_object() || !collabfields::Str(request, "workspaceRoot", &root) ||
      !collabfields::Str(request, "remoteCaseId", &remote)) {
    stage = "request";
    return fail(Err("本案协作批注访问版本不一致"));
  }
  // The id is compared as text with the binding's, so spaces and upper case from the caller are
  // evened out first.
  remote = ToLowerASCII(TrimSpace(remote));
  json::Value out;
  stage = "lifecycle";
  Status done = withCollaborationAuthenticatedStorageLifecycleLease(session, *access, {}, [&]() -> Status {
    stage = "binding";
    std::lock_guard state_lock(collaborationStateMu());
    // A case the lawyer paused keeps its threads readable: its access still holds, only the
    // exchanges with the service wait.
    auto bound = requireCollaborationCommentBinding(session, access->accountScope, root, remote);
    if (!bound.ok()) return Err("本案协作批注访问版本不一致");
    const CollaborationCaseBinding& b = bound->binding;
    // Readable if not paused with the reason "none", or paused with "user_paused". A pause with
    // "access_ended" closes the threads, since the access itself is gone.
    const bool held = !b.paused ? b.pauseReason == "none" : b.pauseReason == "user_paused";
    if (!held || b.protocolVersion != 2 || b.membershipStatus != "active" || b.accessRevision < 1 ||
        b.accessRevision != expected) {
      return Err("本案协作批注访问版本不一致");
    }
    stage = "root";
    const pinnedCaseMaterialRoot pinned = VUSK_TRY(openValidatedCaseMaterialRoot(bound->root));
    stage = "store";
    // Second of the two locks, after the state lock above; code that needs both must keep this
    // order.
    std::lock_guard comments_lock(collaborationCommentsMu());
    const collaborationCommentsFile store = VUSK_TRY(readCollaborationCommentsPinned(pinned, bound->binding));
    stage = "access";
    // A store left at an older access revision is not shown until something brings it level, as a
    // new marker or the rebase after an invitation does.
    if (store.accessRevision != bound->binding.accessRevision) return Err("本案协作批注缓存需要重新校验");
    stage = "project";
    // Ownership is confirmed after the file has been read and before the result is filled, so a
    // project that changed hands in between yields an error and no comments.
    VUSK_TRY(revalidateCollaborationOwnedProject(session, access->accountScope, bound->access));
    out = collaborationCommentSnapshot(bound->root, store);
    stage = "complete";
    return Ok();
  });
  // The result is handed out only when the whole block succeeded, the lease included.
  if (!done.ok()) return fail(done.error());
  return out;
}

}  // namespace vusk::desktop
