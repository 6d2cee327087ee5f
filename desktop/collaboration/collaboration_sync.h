// The collaboration sync store `collaboration-sync.json` in the desktop configuration folder: per
// signed-in account its notification cursor, health and poll leases, the inbox, the outbox of
// frozen control operations and the receipts of notification side effects. One domain store,
// every record validated on every load and every put, so one bad record makes the file
// unreadable; writers build records that pass first.
//
// Also here: the captured sign-in access every collaboration operation pins first, and the two
// leases under which it commits (the storage lease for the sync store alone, the lifecycle lease
// for case folders and the bindings file). Any mismatch is the one error "本机案件当前不可用".
//
//   auto access = VUSK_TRY(collaborationAuthenticatedStorageAccess(session));
//   auto store = VUSK_TRY(openCollaborationSync());
//   auto snap = VUSK_TRY(store.Snapshot());
//   VUSK_TRY(withCollaborationAuthenticatedStorageLease(session, access, {}, [&] { ... }));
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/account/auth_session.h"
#include "internal/base/error.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/domainstore/domainstore.h"

namespace vusk::desktop {

inline constexpr std::string_view kCollaborationSyncFileName = "collaboration-sync.json";
inline constexpr size_t kMaxCollaborationOperationsPerAccount = 1000;

// ---- The store

domainstore::Spec collaborationSyncSpec();
// The directory is made (0700) when missing.
Result<domainstore::Store> openCollaborationSync();
// "account-" and the first 16 bytes of the SHA-256 of the scope, hex.
std::string collaborationScopeKey(std::string_view scope);
std::string collaborationInboxKey(std::string_view scope, uint64_t delivery_seq);

Status validateCollaborationSyncAccount(const std::string& key, std::string_view raw);
Status validateCollaborationSyncNotification(const std::string& key, std::string_view raw);
bool validRFC3339OrSQLite(std::string_view text);
// The service's name for a lawyer's numbering of notices: up to 200 letters, digits, "_", "-", "."
// or ":" (empty: none given).
bool validCollaborationFeedID(std::string_view id);
bool collaborationNotificationSafeString(std::string_view text, size_t max_chars);
// Trimmed, cut to 500 characters, and replaced whole when it names local files.
std::string collaborationSafeError(std::string_view text);

// ---- Control operations

struct CollaborationControlOperation {
  std::string operationId, idempotencyKey, accountScope, kind, caseId, displayLabel;
  int64_t userId = 0;
  std::string role, notificationId, handoffId, invitationId, transferId, decision, expiresAt;
  uint64_t expectedRevision = 0, expectedCaseRevision = 0;
  int64_t protocolVersion = 0;
  uint64_t expectedAccessRevision = 0;
  std::string taskId, title, description, priority, taskStatus, plannedAt, outcomePath;
  int64_t assigneeId = 0, reviewerId = 0;
  std::string localTaskUpdatedAt;
  uint64_t confirmedRemoteRevision = 0;
  std::string confirmedRemoteUpdatedAt;
  int64_t toUserId = 0;
  std::string reason, note, state;
  int64_t attempts = 0;
  std::string createdAt, lastAttemptAt, nextAttemptAt, lastErrorCode, lastError;
};

json::Value collaborationControlOperationToJSON(const CollaborationControlOperation& op);
// Lenient: unknown keys ignored, wrong types an error.
Result<CollaborationControlOperation> collaborationControlOperationFromJSON(const json::Value& v);
Status validateCollaborationControlOperation(const std::string& key, std::string_view raw);
// The account's control operations in the sync store, those that read back whole.
std::vector<CollaborationControlOperation> collaborationScopeControlOperations(const domainstore::StoreSnapshot& snap,
                                                                               std::string_view scope);
bool isCollaborationGovernanceKind(std::string_view kind);
// The one operation a case paused by its lawyer still sends: the word to the other members that
// she paused it.
bool collaborationSentWhilePaused(std::string_view kind);
bool validLegacyInvitationUpgradeOperation(const CollaborationControlOperation& op);
Status validateCollaborationControlExpiresAt(std::string_view kind, std::string_view expires_at);
bool validCollaborationTaskText(std::string_view text, size_t max_chars, bool empty_allowed);
Status validateCollaborationOutcomePath(std::string_view path);
bool validCollaborationControlLabel(std::string_view label);
bool collaborationOperationReady(std::string_view state, std::string_view next_attempt_at, SystemTime now);

// ---- Captured sign-in access and leases

struct collaborationStorageAccess {
  std::string accountKey;
  uint64_t generation = 0;
  std::string accountScope;
  int64_t userId = 0;
};

Result<collaborationStorageAccess> collaborationAuthenticatedStorageAccess(const AuthSession& session);
Status revalidateCollaborationAuthenticatedStorageAccess(const AuthSession& session,
                                                         const collaborationStorageAccess& access);
using collaborationStep = std::function<Status()>;
// Under the read side of the session lock: no sign-in change completes while `change` runs.
Status withCollaborationAuthenticatedStorageLease(const AuthSession& session, const collaborationStorageAccess& access,
                                                  const collaborationStep& precheck, const collaborationStep& change);
// Under the read side of caseFolderGrantOpsMu: no sign-in change begins while `change` runs.
Status withCollaborationAuthenticatedStorageLifecycleLease(AuthSession& session,
                                                           const collaborationStorageAccess& access,
                                                           const collaborationStep& precheck,
                                                           const collaborationStep& change);

}  // namespace vusk::desktop
