// The case folder creation journal `case-folder-creations.json` in the desktop configuration
// folder: every case creation is recorded as a transaction before its first irreversible step,
// with every stage it reaches, so that after a crash, a failure or a refused step the next
// attempt for the same parent, name and account can tell a folder this transaction made from
// one that existed before, continue with the same case identifier, and never adopt a foreign
// folder. Pending records also keep other accounts away from the path.
//
// One program-wide lock serialises every read-modify-write; the file is never repaired or
// replaced automatically when it cannot be read.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/cases/project_claim.h"
#include "internal/base/error.h"

namespace vusk::desktop {

inline constexpr std::string_view kCaseFolderCreationsFile = "case-folder-creations.json";
inline constexpr size_t kMaxCaseFolderCreationsBytes = 262144;

struct caseFolderCreationRecord {
  std::string transactionId;
  std::string accountKey;
  std::string parentPath;
  std::string parentIdentity;
  std::string childPath;
  std::string childIdentity;  // empty only while "prepared"
  std::string name;
  std::string caseId;
  std::string stage;  // prepared, created, layout_ready, profile_ready, owner_ready, complete
  std::string createdAt;
  std::string updatedAt;
  bool operator==(const caseFolderCreationRecord&) const = default;
};

std::mutex& caseFolderCreationJournalMu();
std::string caseFolderCreationJournalPath();
// Under the journal lock. A missing file is version 1 without records.
Result<std::vector<caseFolderCreationRecord>> readCaseFolderCreationJournal();
Status validateCaseFolderCreationJournal(int64_t version, const std::vector<caseFolderCreationRecord>& records);
Status writeCaseFolderCreationJournal(const std::vector<caseFolderCreationRecord>& records);

struct caseFolderCreationBegin {
  caseFolderCreationRecord record;
  bool resume = false;  // an earlier attempt already made the folder
};
// `grant` is leased by the caller.
Result<caseFolderCreationBegin> beginCaseFolderCreation(const CaseFolderGrantPtr& grant, std::string_view name);
Result<caseFolderCreationRecord> advanceCaseFolderCreation(const CaseFolderGrantPtr& grant, std::string_view stage,
                                                           const caseFolderCreationRecord& record);
Status confirmCompletedCaseFolderCreation(const caseFolderCreationRecord& record);
// For claim grants: no unfinished creation of another account overlaps the folder.
Status authorizeCaseFolderGrantCreationJournal(const caseFolderGrant& grant);

}  // namespace vusk::desktop
