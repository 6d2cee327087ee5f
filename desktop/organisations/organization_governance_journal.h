// Organisation writes (invite, answer an invitation, change a member's role, remove a member,
// leave) are never sent straight away: each is queued as an operation in the signed-in
// account's durable journal (an outbox), then sent one at a time. This file holds the journal,
// its operation record and consistency rules, queueing, discarding, requeueing after a revision
// conflict and processing.
//
// Invariant: every read-modify-write of a journal holds `caseFolderGrantOpsMu` shared, then the
// journal lock, and does no network I/O under the journal lock: a step that must ask the service
// releases it and reads the journal again afterwards. An "in_flight" operation is changed only
// by the run that sent it.
//
//   OrganizationGovernance gov({.http = &http});
//   json::Value view = VUSK_TRY(gov.QueueOrganizationGovernanceOperation(request));
//   while (VUSK_TRY(gov.ProcessNextOrganizationGovernanceOperation())) {}
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "desktop/organisations/organization_native_http.h"
#include "internal/base/format.h"
#include "internal/base/json.h"

namespace vusk::desktop {

inline constexpr size_t kOrgJournalMaxBytes = 2097152;
inline constexpr size_t kOrgJournalMaxOperations = 1000;
inline constexpr size_t kOrgMaxWriteBody = 131072;

struct organizationGovernanceOperation {
  std::string operationId;
  std::string requestKey;
  std::string kind;
  std::string organizationId;
  std::string invitationId;
  std::string targetPublicId;
  int64_t targetUserId = 0;
  int64_t actorUserId = 0;
  std::string invitee;
  std::string role;
  std::string expiresAt;
  std::string decision;
  uint64_t expectedRevision = 0;
  std::string state;
  uint64_t attempts = 0;
  std::string createdAt;
  std::string updatedAt;
  std::string nextAttemptAt;
  std::string lastErrorCode;
  std::string receiptSha256;
  std::string supersedesOperationId;
};

struct organizationGovernanceJournal {
  uint64_t version = 1;
  std::string accountKey;
  uint64_t revision = 1;
  std::vector<organizationGovernanceOperation> operations;
};

// What the page asks to queue; `targetUserId` is never part of it.
struct QueueOrganizationGovernanceOperationRequest {
  std::string kind;
  std::string organizationId;
  std::string invitationId;
  std::string targetPublicId;
  std::string invitee;
  std::string role;
  std::string expiresAt;
  std::string decision;
};

// ---- Formats and rules of the journal

// `<desktop config dir>/organization-governance/<account key>/journal.json`, or "invalid_request".
Result<std::string> organizationGovernanceJournalPath(const std::string& account_key);
bool validGovernanceTimestamp(std::string_view text);
// "KQ" and at least eight digits: public ids grow past eight digits with the user ids.
bool validGovernancePublicID(std::string_view id);
// The roles a write may give: every organisation role but the owner's.
bool organizationWritableRole(std::string_view role);
bool validOrganizationGovernanceInvitee(std::string_view invitee);
bool validOrganizationGovernanceExpiry(std::string_view text, bool in_future, SystemTime now);
bool validateOrganizationGovernanceOperation(const organizationGovernanceOperation& op);
// The fields a kind sets, and their forms (the expiry's form only).
bool organizationGovernanceKindFieldsAgree(const organizationGovernanceOperation& op);
// States whose operation has not finished: queueing the same intent again adds nothing.
bool organizationGovernanceUnfinished(std::string_view state);

json::Value encodeOrganizationGovernanceJournal(const organizationGovernanceJournal& journal);
// The page's view: every operation in journal order, without request key, user ids, expected
// revision or receipt digest.
json::Value organizationGovernancePublicSnapshot(const organizationGovernanceJournal& journal);
// A journal that is absent reads as revision 1 with no operations; one that fails any rule is
// "server_contract_invalid" and is never repaired.
Result<organizationGovernanceJournal> loadOrganizationGovernanceJournal(const std::string& account_key);
Status saveOrganizationGovernanceJournal(const organizationGovernanceJournal& journal);

// ---- Writes sent to the service

struct organizationGovernanceRoute {
  std::string method;
  std::string path;
  std::string body;
  int successStatus = 0;
};
Result<organizationGovernanceRoute> organizationGovernanceRouteAndBody(const organizationGovernanceOperation& op);
struct organizationGovernanceOutcome {
  std::string state;
  std::string code;
};
organizationGovernanceOutcome organizationGovernanceFailure(int status, std::string_view body,
                                                            std::string_view content_type);
Status validateOrganizationGovernanceReceipt(std::string_view body, const organizationGovernanceOperation& op);
std::string organizationInvitationTargetProof(std::string_view request_key, std::string_view invitee);

// ---- The actions

class OrganizationGovernance {
 public:
  struct Options {
    OrganizationNativeHTTP* http = nullptr;
    std::function<SystemTime()> now;  // unset: the system clock
  };
  explicit OrganizationGovernance(Options options);

  Result<json::Value> GetOrganizationGovernanceSnapshot();
  Result<json::Value> QueueOrganizationGovernanceOperation(const QueueOrganizationGovernanceOperationRequest& request);
  Result<json::Value> DiscardOrganizationGovernanceOperation(const std::string& operation_id);
  Result<json::Value> RequeueOrganizationGovernanceOperationAfterRevalidation(const std::string& operation_id);
  // Sends the oldest due operation; false when none was due or a run of this account is under way.
  Result<bool> ProcessNextOrganizationGovernanceOperation();

  // Tests move time on; the journal's time stamps and retry delays follow it.
  void setClock(std::function<SystemTime()> now);

  bool validateOrganizationGovernanceQueueRequest(const QueueOrganizationGovernanceOperationRequest& request);
  Result<organizationGovernanceOperation> prepareOrganizationGovernanceOperation(
      const CommentsHTTPSessionSnapshot& session, const QueueOrganizationGovernanceOperationRequest& request);
  Result<organizationGovernanceOperation> prepareTarget(const CommentsHTTPSessionSnapshot& session,
                                                        const QueueOrganizationGovernanceOperationRequest& request,
                                                        organizationGovernanceOperation op);

 private:
  // A session snapshot together with a shared hold of the grants lock.
  struct Lease {
    CommentsHTTPSessionSnapshot session;
    std::shared_lock<std::shared_mutex> grants;
  };
  Result<Lease> organizationGovernanceSessionLease();
  // Takes the grants lock shared again and checks that `session` is still the current one.
  Result<std::shared_lock<std::shared_mutex>> Relock(const CommentsHTTPSessionSnapshot& session);
  // The write of `op` under `session`: its answer, or why it could not be sent.
  Result<OrganizationNativeHTTP::Answer> performOrganizationGovernanceHTTP(const CommentsHTTPSessionSnapshot& session,
                                                                           const organizationGovernanceOperation& op);
  Result<bool> ProcessLocked(const CommentsHTTPSessionSnapshot& session, std::shared_lock<std::shared_mutex>& grants);
  SystemTime Now();
  std::string Stamp();
  // The present time stamp, or `previous` when the clock stands behind it (a clock set back must
  // not leave an update before its creation, which would make the journal unreadable).
  std::string StampAfter(const std::string& previous);

  OrganizationNativeHTTP& http_;
  std::mutex clock_mu_;  // guards now_
  std::function<SystemTime()> now_;
  std::mutex organizationGovernanceJournalMu_;  // around every read-modify-write of any journal
  std::mutex processing_mu_;                    // guards processing_
  std::set<std::string> processing_;            // accounts whose processing run is under way
};

}  // namespace vusk::desktop
