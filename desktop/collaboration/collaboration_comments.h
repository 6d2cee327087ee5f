// The comment store of a bound case, `案件材料/领域数据/collaboration-comments.json`: the comments
// of the remote case's tasks as the collaboration service last confirmed them (or as local drafts),
// the queue of outgoing comment operations with their frozen intent, and notice markers of
// announced comments still to fetch. One codec and one validator for every reader and writer.
//
// Lock order: the lifecycle lease, `collaborationStateMu`, then `collaborationCommentsMu`, held
// from reading the store to writing it. A store that fails validation is never written, and a
// damaged one is never repaired: every step reads before it writes.
//
//   std::lock_guard state(collaborationStateMu());
//   auto bound = VUSK_TRY(requireActiveCollaborationCommentBinding(session, scope, root, remote, rev));
//   auto pinned = VUSK_TRY(openValidatedCaseMaterialRoot(bound.root));
//   std::lock_guard comments(collaborationCommentsMu());
//   auto store = VUSK_TRY(readCollaborationCommentsPinned(pinned, bound.binding));
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/account/account.h"
#include "desktop/cases/case_root.h"
#include "desktop/collaboration/collaboration_bindings.h"
#include "desktop/collaboration/collaboration_sync.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

inline constexpr std::string_view kCollaborationCommentsPath = "案件材料/领域数据/collaboration-comments.json";
inline constexpr int64_t kMaxCollaborationCommentsBytes = 4194304;
inline constexpr size_t kMaxCollaborationCommentList = 4000;
// A comment's body: at most this many characters (code points), after its surrounding blanks.
inline constexpr size_t kMaxCollaborationCommentRunes = 1000;
// The third receipt refused in a row moves its operation to permanent_error.
inline constexpr uint64_t kMaxRefusedReceipts = 3;

struct CollaborationCommentActor {
  int64_t id = 0;
  std::string publicId, name;
  bool operator==(const CollaborationCommentActor&) const = default;
};

struct CollaborationComment {
  std::string id, remoteTaskId, body, status;
  uint64_t revision = 0, sequence = 0;
  std::optional<CollaborationCommentActor> author;
  std::string createdAt, updatedAt;
  std::optional<CollaborationCommentActor> resolvedBy;
  std::string resolvedAt;
  bool pendingFetch = false;
  std::string lastNoticeId;
  uint64_t lastNoticeSeq = 0;
  std::string lastNoticeHash, fetchReceiptSha256;
  bool operator==(const CollaborationComment&) const = default;
};

struct CollaborationCommentOperation {
  std::string operationId, idempotencyKey, kind, commentId, remoteTaskId, body, bodySha256, targetStatus;
  uint64_t expectedCommentRevision = 0, expectedTaskRevision = 0, expectedAccessRevision = 0, redactionRevision = 0;
  std::string redactionPolicy, state;
  int64_t attempts = 0;
  std::string createdAt, lastAttemptAt, nextAttemptAt, lastErrorCode, lastError, completedReceiptSha256;
  // Receipts refused in a row while in flight; the third ends the operation (omitted when 0).
  uint64_t refusedReceipts = 0;
  bool operator==(const CollaborationCommentOperation&) const = default;
};

struct collaborationCommentNoticeMarker {
  std::string noticeId;
  uint64_t deliverySeq = 0;
  std::string envelopeSha256, commentId, remoteTaskId;
  uint64_t revision = 0;
  std::string status;
  // Why the service's answer for this notice was refused; a set-aside marker is passed over, so
  // the case's later comments are still fetched, until a newer revision of the comment settles it.
  std::string setAside;
  bool operator==(const collaborationCommentNoticeMarker&) const = default;
  // The notice itself, whatever became of its fetch.
  bool sameNotice(const collaborationCommentNoticeMarker& o) const {
    return noticeId == o.noticeId && deliverySeq == o.deliverySeq && envelopeSha256 == o.envelopeSha256 &&
           commentId == o.commentId && remoteTaskId == o.remoteTaskId && revision == o.revision && status == o.status;
  }
};

struct collaborationCommentsFile {
  int64_t version = 1;
  uint64_t revision = 1;
  std::string accountScope, remoteCaseId, localCaseId;
  uint64_t accessRevision = 0;
  std::vector<CollaborationComment> comments;
  std::vector<CollaborationCommentOperation> operations;
  std::vector<collaborationCommentNoticeMarker> noticeMarkers;
  bool operator==(const collaborationCommentsFile&) const = default;
};

// ---- Value rules

bool validCollaborationCommentID(std::string_view id);
bool validCollaborationCommentOperationID(std::string_view id);
bool validCollaborationCommentNoticeID(std::string_view id);
bool validCollaborationRemoteTaskID(std::string_view id);
bool validCollaborationCommentHash(std::string_view hash);
// Non-empty, at most 1000 code points, no control character and no local file path (trimmed).
bool validCollaborationCommentBody(std::string_view body);
bool validCollaborationCommentActor(const std::optional<CollaborationCommentActor>& actor);
bool validCollaborationCommentFailureForState(std::string_view state, std::string_view code, std::string_view message);
// The failure table's message of a code; empty for a code it does not hold.
std::string_view collaborationCommentFailureMessage(std::string_view code);
std::string collaborationCommentBodyHash(std::string_view body);
// `prefix` and 32 hex digits from the secure random source.
Result<std::string> newCollaborationCommentID(std::string_view prefix);

// ---- Codec

json::Value collaborationCommentActorJSON(const std::optional<CollaborationCommentActor>& actor);
json::Value collaborationCommentJSON(const CollaborationComment& c);
json::Value collaborationCommentOperationJSON(const CollaborationCommentOperation& op);
json::Value collaborationCommentsFileJSON(const collaborationCommentsFile& f);
// Strict: undeclared keys and values of another kind refused. Absent keys keep `into`'s values.
Status decodeCollaborationCommentsFile(const json::Value& v, collaborationCommentsFile& into);

// ---- The store

std::mutex& collaborationCommentsMu();
collaborationCommentsFile emptyCollaborationCommentsStore(const CollaborationCaseBinding& binding);
Status validateCollaborationCommentsFile(const collaborationCommentsFile& f);
// The caller holds collaborationCommentsMu. A missing file: the binding's empty store, not written.
struct collaborationCommentsRead {
  collaborationCommentsFile store;
  bool existed = false;
};
Result<collaborationCommentsRead> readCollaborationCommentsPinnedWithPresence(const pinnedCaseMaterialRoot& pinned,
                                                                             const CollaborationCaseBinding& binding);
Result<collaborationCommentsFile> readCollaborationCommentsPinned(const pinnedCaseMaterialRoot& pinned,
                                                                  const CollaborationCaseBinding& binding);
Status writeCollaborationCommentsPinned(const pinnedCaseMaterialRoot& pinned, const collaborationCommentsFile& f);
Status advanceCollaborationCommentsRevision(collaborationCommentsFile& f);

// ---- The binding check (caller holds collaborationStateMu)

struct collaborationCommentBinding {
  ownedProjectAccess access;
  CollaborationCaseBinding binding;
  std::string root;
};
Result<collaborationCommentBinding> requireCollaborationCommentBinding(const AuthSession& session, std::string_view scope,
                                                                       std::string_view root,
                                                                       std::string_view remote_case_id);
Result<collaborationCommentBinding> requireActiveCollaborationCommentBinding(const AuthSession& session,
                                                                             std::string_view scope,
                                                                             std::string_view root,
                                                                             std::string_view remote_case_id,
                                                                             uint64_t expected_access_revision);

// What the web interface receives: both lists sorted by creation time, no markers.
json::Value collaborationCommentSnapshot(std::string_view root, const collaborationCommentsFile& f);

// ---- Receipt checks of what the service answers

struct RemoteCollaborationComment {
  std::string id, caseId, taskId;
  uint64_t sequence = 0;
  std::optional<CollaborationCommentActor> author;
  std::string body, status;
  uint64_t revision = 0;
  std::string createdAt, updatedAt;
  std::optional<CollaborationCommentActor> resolvedBy;
  std::string resolvedAt;
};
struct CollaborationCommentReceipt {
  RemoteCollaborationComment comment;
  uint64_t caseRevision = 0, accessRevision = 0;
};

Status validateCollaborationCommentReceipt(std::string_view remote_case_id, const CollaborationCommentOperation& op,
                                           const CollaborationCommentReceipt& receipt);
Status validateFetchedCollaborationComment(std::string_view comment_id, std::string_view task_id, uint64_t revision,
                                           std::string_view status, std::string_view remote_case_id,
                                           uint64_t access_revision, const CollaborationCommentReceipt& receipt);
bool collaborationCommentMatchesRemote(const CollaborationComment& stored, const RemoteCollaborationComment& remote);
struct collaborationCommentFailure {
  std::string code, message;
};
Result<collaborationCommentFailure> validateCollaborationCommentResolveFailure(std::string_view state,
                                                                               std::string_view code,
                                                                               std::string_view next_attempt_at);

// ---- Bound methods

Result<json::Value> GetCollaborationComments(Account& account, const json::Value& request);
// The queue: each answers the store's snapshot and sends "collaboration-comments:changed".
Result<json::Value> QueueCollaborationComment(Account& account, const json::Value& request);
Result<json::Value> QueueCollaborationCommentStatus(Account& account, const json::Value& request);
Result<json::Value> DiscardCollaborationCommentOperation(Account& account, const json::Value& request);
Result<json::Value> RecreateCollaborationCommentOperation(Account& account, const json::Value& request);
// Fetches and applies the oldest announced comment of one case: false when none was pending.
Result<json::Value> FetchNextCollaborationComment(Account& account, const json::Value& request);
// Sends at most one queued operation of the account's active bound cases (of one, when `request`
// names its `remoteCaseId`), oldest first; whether one was begun. An operation waiting for its
// retry holds back its case's later ones.
Result<json::Value> ProcessNextCollaborationCommentOperation(Account& account, const json::Value& request);

}  // namespace vusk::desktop

namespace vusk::desktop {

// ---- The comment service client: one authenticated JSON exchange per call

// The limits of every answer of the collaboration service (README, and collab_routes.js).
inline constexpr size_t kMaxCollaborationCommentAnswer = 256 * 1024;
inline constexpr std::chrono::seconds kCollaborationCommentExchangeTimeout{15};
inline constexpr std::chrono::seconds kCollaborationCommentRetryDelay{30};

// A receipt, or a failure: state, failure-table code, next attempt (retry_wait only) and whether
// the caller must sign out (401 only).
struct collaborationCommentExchange {
  std::optional<CollaborationCommentReceipt> receipt;
  std::string state, code, nextAttemptAt;
  bool signOut = false;
};

// The origin must be a bare https origin, or http for a loopback host: the bearer token never
// travels in the clear. The path lies under /api/collaboration/. Else "Halvane协作服务地址无效".
Result<std::string> nativeCollaborationCommentEndpoint(std::string_view origin, std::string_view path);
// An error answer as the outbox records it: 408, 429 and 5xx are tried again after 30 s, or after
// the service's longer Retry-After (seconds or an HTTP date); 426, 428 and the revalidation codes
// ask for the access to be read again; `access_ended` ends it; a 409 is a conflict.
collaborationCommentExchange collaborationCommentHTTPFailure(int status, std::string_view body,
                                                             std::string_view retry_after = "");
// "批注服务器回执不符合安全合同" on duplicate or undeclared keys, wrong kinds, trailing data or
// nesting deeper than 64.
Result<CollaborationCommentReceipt> decodeStrictCollaborationCommentReceipt(std::string_view body);
Status rejectDuplicateCollaborationCommentJSONKeys(std::string_view text);
json::Value collaborationCommentReceiptJSON(const CollaborationCommentReceipt& r);
std::string collaborationCommentReceiptHash(const CollaborationCommentReceipt& r);
// Errors only when no request could be built (nothing was sent); every answer is an outcome.
// The caller holds no comment lock; on `signOut` it calls clearAuthenticatedCommentsSessionOnUnauthorized.
Result<collaborationCommentExchange> nativeCollaborationCommentRequest(Account& account,
                                                                       const CommentsHTTPSessionSnapshot& session,
                                                                       std::string_view method, std::string_view path,
                                                                       const std::optional<json::Value>& body);

}  // namespace vusk::desktop
