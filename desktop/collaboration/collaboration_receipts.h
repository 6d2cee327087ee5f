// Receipts of collaboration side effects that a case may not be able to take yet, kept in the
// sync store until it can: governance receipts (activities for the case timeline) and
// comment-notice receipts (markers for the case's comment store). Also the stable identity of a
// notification, its envelope hash, which receipts and comment markers keep.
//
// A governance event of a bound, active case is written to its timeline at once; otherwise its
// receipt waits and is projected when a binding appears or its access is updated. Every activity
// is keyed by receipt identity and action, so a repeated projection writes nothing twice.
//
//   const std::string hash = VUSK_TRY(collaborationGovernanceNotificationEnvelopeHash(scope, n));
//   const bool written = VUSK_TRY(appendGovernanceNotificationActivities(session, scope, n));
//   VUSK_TRY(projectPendingGovernanceReceiptsForCurrentBinding(session, scope, remote_case_id));
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/account/account.h"
#include "desktop/collaboration/collaboration_bindings.h"
#include "desktop/collaboration/collaboration_comments.h"
#include "desktop/collaboration/collaboration_sync.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/domainstore/domainstore.h"

namespace vusk::desktop {

// At most 4000 receipts of each kind per account and 16000 in a collection; tests lower them
// (0 restores the defaults).
size_t collaborationReceiptScopeCap();
size_t collaborationReceiptTotalCap();
void setCollaborationReceiptCapsForTests(size_t per_scope, size_t total);
// Receipts that wait for a case the account never bound are dropped after this long.
inline constexpr auto kUnboundReceiptLifetime = std::chrono::hours(24 * 30);

// The binding states receipts are projected against.
bool collaborationBindingActive(const CollaborationCaseBinding& b);
bool collaborationBindingEnded(const CollaborationCaseBinding& b);

// ---- Governance projection receipts (`governance_receipts`)

struct collaborationGovernanceProjectionReceipt {
  std::string id, accountScope;
  uint64_t deliverySeq = 0;
  std::string envelopeHash, caseId;
  std::vector<std::string> actions;
  std::string occurredAt;
  bool projected = false;
  bool operator==(const collaborationGovernanceProjectionReceipt&) const = default;
};

json::Value collaborationGovernanceReceiptToJSON(const collaborationGovernanceProjectionReceipt& r);
Status validateCollaborationGovernanceProjectionReceipt(const std::string& key, std::string_view raw);
// Not found: nothing. A record that does not parse: "协作治理回执损坏".
Result<std::optional<collaborationGovernanceProjectionReceipt>> collaborationGovernanceProjectionRecord(
    const domainstore::StoreSnapshot& snap, std::string_view key);
struct collaborationReceiptCount {
  size_t scope = 0, total = 0;
};
collaborationReceiptCount collaborationGovernanceProjectionCountForScope(const domainstore::StoreSnapshot& snap,
                                                                         std::string_view scope);

// SHA-256 of the notification's canonical JSON (hex); readAt, presentedAt and actorName excluded.
Result<std::string> collaborationGovernanceNotificationEnvelopeHash(std::string_view scope,
                                                                    const json::Value& notification);
std::vector<std::string> governanceOperationActivityActions(const CollaborationControlOperation& op);
std::vector<std::string> governanceNotificationActivityActions(const json::Value& notification);
// The receipt of a notification with actions: "governance-" + scope key + "-" + notification id.
collaborationGovernanceProjectionReceipt governanceNotificationReceipt(std::string_view scope,
                                                                       const json::Value& notification,
                                                                       std::string_view envelope_hash);
collaborationGovernanceProjectionReceipt governanceOperationReceipt(const CollaborationControlOperation& op);

// Whether the activities count as written (an ended binding may take them as done unwritten).
// Takes collaborationStateMu: never call while holding it.
Result<bool> appendBoundGovernanceActivities(const AuthSession& session, std::string_view scope,
                                             std::string_view remote_case_id, std::string_view identity,
                                             std::string_view occurred_at, std::vector<std::string> actions);
Result<bool> appendGovernanceOperationActivities(const AuthSession& session, const CollaborationControlOperation& op);
Result<bool> appendGovernanceNotificationActivities(const AuthSession& session, std::string_view scope,
                                                    const json::Value& notification);

// The pending receipt of a resolved operation, checked against a stored one and the limits.
Result<std::vector<domainstore::Mutation>> pendingGovernanceOperationReceiptMutations(
    const domainstore::StoreSnapshot& snap, const CollaborationControlOperation& op);

// Takes collaborationStateMu.
Status projectPendingGovernanceReceiptsForCurrentBinding(const AuthSession& session, std::string_view scope,
                                                         std::string_view remote_case_id);
// The caller holds collaborationStateMu.
Status projectPendingGovernanceReceiptsForBindingLocked(const AuthSession& session, std::string_view scope,
                                                        const ownedProjectAccess& access,
                                                        const CollaborationCaseBinding& binding);

// ---- Comment-notice receipts (`comment_notice_receipts`)

struct collaborationCommentNotificationReceipt {
  std::string id, accountScope;
  uint64_t deliverySeq = 0;
  std::string envelopeHash, caseId, taskId, commentId;
  uint64_t commentRevision = 0;
  std::string status;
  bool operator==(const collaborationCommentNotificationReceipt&) const = default;
};

json::Value collaborationCommentReceiptToJSON(const collaborationCommentNotificationReceipt& r);
Status validateCollaborationCommentNotificationReceipt(const std::string& key, std::string_view raw);
// Not a comment notice: nothing and no error. A bad notice: "协作批注通知元数据无效".
Result<std::optional<collaborationCommentNotificationReceipt>> collaborationCommentNotificationReceiptFromEnvelope(
    std::string_view scope, std::string_view envelope_hash, const json::Value& notification);
// Parsed and validated; "协作批注通知回执损坏" when either fails.
Result<std::optional<collaborationCommentNotificationReceipt>> collaborationCommentNotificationReceiptRecord(
    const domainstore::StoreSnapshot& snap, std::string_view key);
collaborationReceiptCount collaborationCommentNotificationReceiptCountForScope(const domainstore::StoreSnapshot& snap,
                                                                               std::string_view scope);
// The notice identifier inside a receipt identity.
std::string collaborationCommentNoticeIDFromReceipt(const collaborationCommentNotificationReceipt& r);

// ---- The comment store's notice markers (collaboration-comments.json of a bound case)

// Inside the lifecycle lease. Whether a marker was written (or already held); false when the
// notice is no comment notice or its case has no active binding of the account.
Result<bool> persistCollaborationCommentNoticeMarkerWithinLifecycle(Account& account,
                                                                   const collaborationStorageAccess& access,
                                                                   const json::Value& notification);
Status persistCollaborationCommentReceiptMarkerWithinLifecycle(Account& account,
                                                               const collaborationStorageAccess& access,
                                                               const CollaborationCaseBinding& binding,
                                                               const collaborationCommentNotificationReceipt& receipt);
// Hands the account's waiting comment receipts of the binding's case to its comment store; acts
// only for an active version-2 binding. `within_lease`: the caller holds the lifecycle lease.
Status projectPendingCommentNotificationReceiptsForBinding(Account& account, const collaborationStorageAccess& access,
                                                           const CollaborationCaseBinding& binding, bool within_lease);

// After a fresh invitation: the case's comment store follows the binding to its new access
// revision. The rollback restores the store when the binding cannot be written.
struct collaborationCommentsRebase {
  std::string root;
  std::optional<collaborationCommentsFile> before, after;
};
Result<collaborationCommentsRebase> rebaseCollaborationCommentsAccessAfterFreshInvitation(
    const AuthSession& session, const collaborationStorageAccess& access, const ownedProjectAccess& owned,
    const CollaborationCaseBinding& before, const CollaborationCaseBinding& after);
Status rollbackCollaborationCommentsAccessRebase(const AuthSession& session, const collaborationStorageAccess& access,
                                                 const collaborationCommentsRebase& rebase);

// ---- A notification page's receipts (the page commit of PersistCollaborationNotificationPage)

struct collaborationPageNotice {
  json::Value notification;  // as stored in the inbox
  std::string envelopeHash;
  std::optional<collaborationGovernanceProjectionReceipt> governance;  // only with actions
  std::optional<collaborationCommentNotificationReceipt> comment;
};
// The hash ("通知页无法建立稳定身份") and both receipt candidates of one stored notification.
Result<collaborationPageNotice> prepareCollaborationPageNotice(std::string_view scope, json::Value notification);
// Inside the lifecycle lease: stores the page's new receipts (dropping expired or, at the cap, the
// oldest receipts of never-bound cases first), writes comment markers and timeline activities,
// then applies `update` (inbox and account) with the receipts they settled. `record` is the
// account record `update` puts last; `stored_record` the account record as the snapshot has it.
Status commitCollaborationNotificationPage(Account& account, const collaborationStorageAccess& access,
                                           const domainstore::Store& store, const domainstore::StoreSnapshot& snap,
                                           const std::vector<collaborationPageNotice>& page,
                                           std::vector<domainstore::Mutation> update, json::Value record,
                                           json::Value stored_record);

}  // namespace vusk::desktop
