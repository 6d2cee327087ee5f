// Existing case folders: registration through a claim grant, the inspection of a case identity
// conflict (a folder whose profile carries an identifier the registry gives to another folder:
// the case was moved or copied), and the journal of the lawyer's decisions. The program never
// decides moved-or-copied by itself; a decision is journaled before it is applied, and applied in
// steps that can be repeated, so an interrupted decision is found again and finished the same way.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

struct CaseIdentityConflict {
  std::string expectedCaseId;
  std::string fingerprint;  // case-identity-conflict- and 32 hex digits
  std::string existingProjectLabel;
  std::string existingRootStatus;  // available, unavailable
  bool canMove = false;
  bool canCopy = false;
  std::string copyBlockedReasonCode;
  std::string pendingAction;
};

struct CaseIdentityInspection {
  std::string status;  // ready, duplicate
  std::optional<CaseIdentityConflict> conflict;
};
json::Value caseIdentityInspectionJSON(const CaseIdentityInspection& inspection);

struct caseIdentityResolutionRecord {
  std::string fingerprint, action, expectedCaseId, newCaseId, name, existingLabel, sourceRoot, targetRoot;
  bool originalPaused = false;
  std::string originalPauseReason;
  bool hasBinding = false;
  std::string bindingAccount, bindingAccountKey, bindingRemoteCase, bindingDigest, bindingStagedDigest;
  std::string stage, ownerAccountKey, targetIdentity, authorityFingerprint, createdAt, completedAt;
};

std::mutex& caseIdentityResolutionMu();
std::string caseIdentityResolutionJournalPath();
Result<std::vector<caseIdentityResolutionRecord>> readCaseIdentityResolutionJournal();
Status writeCaseIdentityResolutionJournal(int64_t version, const std::vector<caseIdentityResolutionRecord>& records);

// A consistency check of the record's decisive fields: it catches a record edited by hand
// inconsistently, not an edit that also recomputes it (anyone who can edit the file can).
std::string caseIdentityResolutionAuthorityFingerprint(const caseIdentityResolutionRecord& record);
bool validCaseIdentityConflictFingerprint(std::string_view fingerprint);
// Writes `value` as indented JSON through a private temporary file beside `path` (mode 0600).
Status writePrivateMaterialJSON(const std::string& path, const json::Value& value);

}  // namespace vusk::desktop
