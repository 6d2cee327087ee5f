// The case profile `案件材料/领域数据/case-profile.json` and the stable case identity. A case's
// identifier is kept twice, in the profile (which travels with the folder when it is moved or
// copied) and in the folder's registry entry (which stays with the path); this layer keeps the
// two in step and refuses to invent a second identifier whenever anything is doubtful: a
// damaged profile, a folder registered under two identifiers, or an identifier that the
// registry already gives to another folder (a moved or copied case, resolved by the lawyer).
//
// The profile is always written before the registry, so no identifier reaches the registry
// before a profile holding it is on disk. `caseIdentityMu` serialises all of it; functions whose
// names end in `Locked` expect the caller to hold it.
//
//   std::lock_guard lock(caseIdentityMu());
//   CaseProfile profile = VUSK_TRY(ensureCaseProjectIdentityPinnedLocked(pinned, "张三诉李四"));
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "desktop/account/projects_registry.h"
#include "desktop/cases/case_root.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

class Account;
class BoundMethods;

inline constexpr std::string_view kCaseProfileRelative = "案件材料/领域数据/case-profile.json";
inline constexpr std::string_view kCaseDomainDataRelative = "案件材料/领域数据";
inline constexpr int64_t kCaseProfileLimit = 262144;

struct CaseCollaborationSettings {
  bool enabled = false;
  std::string alias;
  bool shareTaskDescription = false;
  bool shareOutcomePath = false;
  std::string enabledAt;  // omitted when empty
  std::string updatedAt;  // omitted when empty
  bool operator==(const CaseCollaborationSettings&) const = default;
};

// On a case created from a copied folder.
struct CaseIdentityResolutionAudit {
  std::string action;  // "copy"
  std::string sourceCaseId;
  std::string resolvedAt;
  bool operator==(const CaseIdentityResolutionAudit&) const = default;
};

struct CaseProfile {
  int64_t version = 1;
  std::string caseId;
  std::string displayLabel;
  std::string workspaceRoot;  // never stored; set on every profile handed out
  CaseCollaborationSettings collaboration;
  std::optional<CaseIdentityResolutionAudit> identityResolution;
  std::string createdAt;
  std::string updatedAt;
  bool operator==(const CaseProfile&) const = default;
};

json::Value caseProfileToJSON(const CaseProfile& profile);
// Strict: undeclared keys and wrong types are refused.
Result<CaseProfile> caseProfileFromJSON(const json::Value& value);
// Version 1, an identifier of the form below, a non-blank creation time.
bool validCaseProfile(const CaseProfile& profile);
// `case-` and 32 lower-case hex digits.
bool validStableCaseID(std::string_view id);
Result<std::string> newStableCaseID();
// UTC, RFC 3339 with up to nine fraction digits, trailing zeros dropped.
std::string caseProfileTimeNow();

// The identifier is already registered for another folder.
struct DuplicateCaseIdentityError : ErrorDetail {
  std::string caseId;
  std::string label;
  bool available = false;
};
Error duplicateCaseIdentityError(std::string case_id, std::string label, bool available);

std::mutex& caseIdentityMu();

std::string caseProfilePath(std::string_view folder);
Result<bool> readPinnedCaseProfile(std::string_view folder, CaseProfile* profile);
Status writePinnedCaseProfileJSON(std::string_view profile_path, const CaseProfile& profile);
// Creates nothing. Found and valid: the profile with `workspaceRoot` = `folder`.
Result<std::optional<CaseProfile>> readExistingCaseProfileNoWritePinned(std::string_view folder,
                                                                        const pinnedCaseMaterialRoot* pinned);

Result<desktopProjectFile> loadCaseIdentityProjectsFile();
std::string caseIdentityDisplayLabel(std::string_view folder, std::string_view label);
std::string caseProfileProjectLabel(std::string_view folder);
std::string safeCaseIdentityProjectLabel(const desktopProject& entry);
// Adds the folder's entry or completes it; refuses a folder registered under another
// identifier and an identifier registered for another folder. True when `registry` changed.
Result<bool> projectFileWithCaseIdentity(std::string_view folder, std::string_view case_id, std::string_view label,
                                         desktopProjectFile& registry);
Status rememberProjectCaseIdentityLocked(std::string_view folder, std::string_view case_id, std::string_view label);

Result<CaseProfile> ensureCaseProjectIdentity(std::string_view folder, std::string_view label);
Result<CaseProfile> ensureCaseProjectIdentityLocked(std::string_view folder, std::string_view label);
Result<CaseProfile> ensureCaseProjectIdentityPinnedLocked(const pinnedCaseMaterialRoot* pinned, std::string_view label);
Result<CaseProfile> ensureCaseProjectIdentityWithRootLocked(std::string_view folder, std::string_view label,
                                                            const pinnedCaseMaterialRoot* pinned);

// GetCaseProfile and SaveCaseCollaborationSettings, for the signed-in account's owned cases.
void RegisterCaseProfileMethods(BoundMethods& methods, Account& account);

}  // namespace vusk::desktop
