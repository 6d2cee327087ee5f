// The owned-project check that guards every case operation: is this folder a visible project
// of the signed-in account? Asked once at the start (`requireOwnedProject`) and again, with what
// the first check captured, right before every write, event or returned result
// (`revalidateOwnedProject`). Between the two the lawyer may have signed out, switched account,
// hidden the project or replaced the folder; the second check catches each of these. Every
// failure is the one error "本机案件当前不可用", so nothing about other accounts' projects leaks.
//
// The registry's owned entries change only through `mutateProjectsFileStrict`.
//
//   auto access = VUSK_TRY(desktop::requireOwnedProject(session, root));
//   ... slow work ...
//   VUSK_TRY(desktop::revalidateOwnedProject(session, access));
//   ... write ...
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <string>
#include <string_view>

#include "desktop/account/auth_session.h"
#include "desktop/account/projects_registry.h"
#include "internal/base/error.h"

namespace vusk::desktop {

// The first check's result, passed by value to the second. Never stored on disk.
struct ownedProjectAccess {
  std::string Root;  // the registry entry's root, not the path the caller passed
  std::string AccountKey;
  uint64_t AuthGeneration = 0;
  std::string CaseID;
  std::optional<struct stat> rootInfo;  // the entry root as seen without following a link
  // The folder's birth time where the file system records one: a folder deleted and re-created
  // at the same path may be given the freed inode number again.
  std::optional<std::pair<int64_t, uint32_t>> rootBirth;
};

// The first visible entry owned by `key` whose root is `root` or the same case folder.
const desktopProject* findOwnedProject(std::string_view root, std::string_view key,
                                       const desktopProjectFile& registry,
                                       CaseRootResolver* resolver = nullptr);

Result<ownedProjectAccess> requireOwnedProject(const AuthSession& session, std::string_view root);
Status revalidateOwnedProject(const AuthSession& session, const ownedProjectAccess& access);

// The two checks against a registry the caller already loaded strictly, for a key and
// generation it took from the session (operations that check many projects at once).
Result<ownedProjectAccess> ownedProjectAccessIn(std::string_view root, const AccountStorageSnapshot& snapshot,
                                                const desktopProjectFile& registry, CaseRootResolver& resolver);
Status revalidateOwnedProjectIn(const ownedProjectAccess& access, const AccountStorageSnapshot& snapshot,
                                const desktopProjectFile& registry, CaseRootResolver& resolver);

// The registry reduced to the account's visible projects, and the storage key.
struct OwnedRegistryView {
  desktopProjectFile registry;
  std::string key;
};
Result<OwnedRegistryView> ownedProjectRegistrySnapshot(const AuthSession& session);

// The only way ownership changes: under the lock, load strictly, apply `change`, check
// ownership and ambiguity (errLocalCaseUnavailable, nothing saved), save. The change's own
// error and the save's error are returned unchanged.
Status mutateProjectsFileStrict(const ProjectsFileChange& change);

// Edits the entry the account owns at `root` (after the owned-project check), with the session
// re-checked inside the lock.
using OwnedProjectChange = std::function<Status(desktopProject& entry, desktopProjectFile& registry)>;
Status mutateOwnedProject(const AuthSession& session, std::string_view root, const OwnedProjectChange& change);

// Claims the entry at `root` (hidden or not, unowned or already the key's) for `key`.
Status claimFreshProjectOwnership(const AuthSession& session, std::string_view root,
                                  std::string_view case_id, std::string_view title,
                                  std::string_view key, uint64_t generation);

// What a tab needs to be listed: a project tab's root is an owned project of the key; any other
// tab carries the key.
struct TabAccessView {
  std::string scope;
  std::string workspaceRoot;
  std::string accountKey;
};
bool tabAccessibleInProjectRegistry(const TabAccessView* tab, std::string_view key,
                                    const desktopProjectFile& registry);

}  // namespace vusk::desktop
