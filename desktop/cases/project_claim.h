// Case folder grants: the only way a folder the lawyer names reaches the case operations. The
// page never passes a path; it asks for the native folder dialog and gets back an opaque grant
// identifier that stands for the picked folder. Behind it the folder is held open as a
// directory handle (O_DIRECTORY|O_NOFOLLOW) with its device and inode, the signed-in account and
// the sign-in generation; a grant serves one purpose, one operation at a time, within five
// minutes, and every step of that operation re-validates it, so a folder moved or swapped (for
// another folder or a link), or an account that changed, stops the operation.
//
// Ended grants stay a while as tombstones so that a late use is told the precise reason
// (expired, used, account changed, folder changed) rather than that the grant is unknown.
//
// Every error is "<code>: <message>"; the page reads the code from the front and asks the
// lawyer to pick the folder again for any of the six codes.
//
//   auto grant = VUSK_TRY(grants.caseFolderGrantByID(id, kCreateCaseParent));   // leased
//   ... VUSK_TRY(grants.revalidateCaseFolderGrant(grant)); irreversible step ...
//   grants.finishCaseFolderGrant(grant, kGrantUsed);
#pragma once

#include <sys/stat.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "desktop/account/auth_session.h"
#include "desktop/account/case_name.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::desktop {

inline constexpr std::string_view kCreateCaseParent = "create_case_parent";
inline constexpr std::string_view kClaimExistingCase = "claim_existing_case";

inline constexpr std::string_view kGrantInvalid = "case_folder_grant_invalid";
inline constexpr std::string_view kGrantExpired = "case_folder_grant_expired";
inline constexpr std::string_view kGrantUsed = "case_folder_grant_used";
inline constexpr std::string_view kGrantAccountChanged = "case_folder_grant_account_changed";
inline constexpr std::string_view kIdentityChanged = "case_folder_identity_changed";
inline constexpr std::string_view kOwnerConflict = "case_folder_owner_conflict";

inline constexpr std::chrono::seconds kCaseFolderGrantLifetime{300};
inline constexpr size_t kMaxCaseFolderGrants = 128;
inline constexpr size_t kMaxCaseFolderGrantIDBytes = 256;

// 64 lower-case hex digits, or the first `bytes` bytes of the digest as hex.
std::string caseSha256Hex(std::string_view text, size_t bytes = 32);
// "<code>: <message>", the code also on the error.
Error caseFolderGrantError(std::string_view code, std::string_view message);
// Textual, by whole path elements: a folder contains itself and what lies below it.
bool caseFolderPathContains(std::string_view outer, std::string_view inner);
// 64 hex digits of the SHA-256 of "drwxr-xr-x|Dev=<dev>|Ino=<ino>"; a permission change changes it.
Result<std::string> caseFolderFileIdentityKey(const struct stat& info);
// The last element, controls removed, at most 120 characters; "已有案件" when the name rule
// would refuse it.
std::string safeCaseFolderSuggestedName(std::string_view display_path);
// Where the folder dialog opens: the lawyer's documents folder as the desktop names it
// (XDG_DOCUMENTS_DIR from the environment, else from user-dirs.dirs as xdg-user-dirs writes it),
// else ~/Documents, else the home folder; a named folder that is not a directory is passed over.
std::string caseFolderDialogStartFolder();
// The case folder name rule: the case name rule (desktop/account/case_name.h), and besides it
// no reserved characters and no final full stop; the trimmed name, or the rule's message.
Result<std::string> validateCaseFolderName(std::string_view name);

struct caseFolderGrant {
  using Time = std::chrono::system_clock::time_point;
  std::string id;
  std::string purpose;
  std::string accountKey;
  uint64_t authGeneration = 0;
  std::string path;         // links resolved: every check and open uses this
  std::string displayPath;  // as picked, absolute and cleaned: shown to the lawyer
  Time createdAt;
  Time expiresAt;
  // Fields below change only under the table's lock.
  fileutil::UniqueFd root;
  std::vector<fileutil::UniqueFd> derivedRoots;
  struct stat identity {};
  bool inUse = false;
  bool operationLease = false;
  std::string terminal;
  std::optional<Time> terminalAt;
  std::string inspectionName, fingerprint, expectedCaseID;
};
using CaseFolderGrantPtr = std::shared_ptr<caseFolderGrant>;

class CaseFolderGrants {
 public:
  struct Options {
    std::function<Result<AccountStorageSnapshot>()> accountSnapshot;
    // Replaces the system clock.
    std::function<caseFolderGrant::Time()> now;
    // Replaces the native dialog (`caseFolderGrantPicker`): the purpose in, a path or "" out.
    std::function<Result<std::string>(std::string_view purpose)> picker;
    // The native folder dialog (title, starting folder); unset: no window, nothing is picked.
    std::function<Result<std::string>(const std::string& title, const std::string& start)> dialog;
    // Asked before a claim grant's ownership check: unfinished creations of other accounts.
    std::function<Status(const caseFolderGrant&)> creationJournalCheck;
    // The sign-in session's caseFolderGrantOpsMu, so that a sign-in change waits for every
    // leased operation; unset: a lock of this table.
    std::shared_mutex* opsMu = nullptr;
    // Tests: runs between resolving the picked folder and opening it.
    std::function<void(const std::string& path)> beforeOpenForTesting;
    // Ends an unused grant when it expires, on a thread of the table, so that its folder handle
    // is closed then and not only at the next issue or use. `now` is then called from that
    // thread too.
    bool expireByTimer = false;
  };
  explicit CaseFolderGrants(Options options) : options_(std::move(options)) {}
  ~CaseFolderGrants() { closeCaseFolderGrants(); }

  // The page's records (JSON null when the lawyer cancelled).
  Result<json::Value> PickCaseParentFolderGrant();
  Result<json::Value> PickExistingCaseFolderGrant();
  Status CancelCaseFolderGrant(std::string_view id);

  // Leased: validated and held for exclusive use until finishCaseFolderGrant.
  Result<CaseFolderGrantPtr> caseFolderGrantByID(std::string_view id, std::string_view purpose);
  // A non-empty code ends the grant; empty leaves it live for a later operation.
  void finishCaseFolderGrant(const CaseFolderGrantPtr& grant, std::string_view code);
  Status revalidateCaseFolderGrant(const CaseFolderGrantPtr& grant);
  // The handle is closed on any error.
  Status attachCaseFolderGrantRoot(const CaseFolderGrantPtr& grant, fileutil::UniqueFd handle);
  // `expected_case_id`: of a remembered identity inspection, when there is one.
  Status authorizeCaseFolderGrantOwnership(const CaseFolderGrantPtr& grant,
                                           std::optional<std::string> expected_case_id = std::nullopt);
  Status authorizeCaseFolderGrantCreateTarget(const CaseFolderGrantPtr& grant, std::string_view target);
  Status rememberCaseFolderGrantInspection(const CaseFolderGrantPtr& grant, std::string_view name,
                                           std::string_view status, std::string_view fingerprint,
                                           std::string_view expected_case_id);
  Status validateCaseFolderGrantResolution(const CaseFolderGrantPtr& grant, std::string_view name,
                                           std::string_view fingerprint, std::string_view expected_case_id);
  // A sign-in change, with kGrantAccountChanged; waits for every leased operation.
  void invalidateCaseFolderGrants(std::string_view code);
  // Also stops the expiry thread for good.
  void closeCaseFolderGrants();

  Result<CaseFolderGrantPtr> issueCaseFolderGrant(std::string_view purpose);
  size_t sizeForTesting();
  // The grant's handle: only between caseFolderGrantByID and finishCaseFolderGrant.
  static int rootOf(const CaseFolderGrantPtr& grant) { return grant->root.get(); }

 private:
  caseFolderGrant::Time Now() const;
  Result<AccountStorageSnapshot> Snapshot() const;
  Result<std::string> Pick(std::string_view purpose);
  Status validateLocked(caseFolderGrant& grant, std::string_view purpose, caseFolderGrant::Time now);
  void terminateLocked(caseFolderGrant& grant, std::string_view code, caseFolderGrant::Time at);
  void cleanupLocked(caseFolderGrant::Time now);
  bool evictOldestTombstoneLocked();
  void expiryLoop();

  Options options_;
  std::shared_mutex ownOps_;
  std::shared_mutex& opsMu_ = options_.opsMu != nullptr ? *options_.opsMu : ownOps_;  // read side: issues, leases
  std::mutex mu_;            // caseFolderGrantMu: the table and every grant's fields
  std::map<std::string, CaseFolderGrantPtr> grants_;
  std::condition_variable expiryWake_;  // with mu_: a grant issued or released, or stop
  bool expiryStopped_ = false;          // under mu_
  std::thread expiryThread_;
};

// The terminal error of a code.
Error caseFolderGrantTerminalError(std::string_view code);
// RFC 3339 in UTC with up to nine fraction digits.
std::string formatCaseFolderGrantTime(caseFolderGrant::Time t);

}  // namespace vusk::desktop
