/*
 * Decides whether a folder is a visible project of the signed-in account, and edits registry
 * entries under that rule. The session-based checks take a fresh account snapshot, load the
 * registry strictly and leave the comparing to the variants ending in In. The first check captures
 * the account, its generation, the case id and the folder's identity; the second looks everything
 * up again and compares. Edits run as callbacks inside mutateProjectsFileStrict, where the session
 * is compared once more because it may have changed before the lock was obtained.
 */
#include "desktop/account/project_access.h"

#include <fcntl.h>

#include "internal/base/strings.h"

namespace vusk::desktop {
namespace {

bool SameFile(const struct stat& a, const struct stat& b) {
  // Inode numbers are unique only within one device, so both values must match.
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The root as seen without following a link: an existing folder that is not a link.
std::optional<struct stat> RealFolder(const std::string& root) {
  struct stat st {};
  // lstat describes the link itself, so a link put in place of the folder is refused even when it
  // points to a folder.
  if (::lstat(root.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode)) return std::nullopt;
  return st;
}

// Birth time without following a link, when the file system keeps one.
std::optional<std::pair<int64_t, uint32_t>> BirthTime(const std::string& root) {
  struct statx sx {};
  // statx can succeed without supplying a birth time; the mask tells whether the field was filled
  // in.
  if (::statx(AT_FDCWD, root.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 || !(sx.stx_mask & STATX_BTIME)) {
    return std::nullopt;
  }
  return std::pair<int64_t, uint32_t>{sx.stx_btime.tv_sec, sx.stx_btime.tv_nsec};
}

}  // namespace

// The result points into registry.projects, so it is valid only while that registry lives and its
// project list is not changed.
const desktopProject* findOwnedProject(std::string_view root_in, std::string_view key,
                                       const desktopProjectFile& registry, CaseRootResolver* resolver) {
  const std::string root = normalizeProjectRoot(root_in);
  // An empty key would otherwise equal the empty owner of an unclaimed entry and hand it out as
  // owned.
  if (root.empty() || key.empty()) return nullptr;
  CaseRootResolver own;
  CaseRootResolver& r = resolver != nullptr ? *resolver : own;
  for (const desktopProject& p : registry.projects) {
    if (p.hidden || p.ownerAccountKey != key) continue;
    // The text comparison comes first, so the case profiles are compared only when the paths
    // differ.
    if (p.root == root || sameCaseProfileRoot(p.root, root, r)) return &p;
  }
  return nullptr;
}

Result<ownedProjectAccess> ownedProjectAccessIn(std::string_view root, const AccountStorageSnapshot& snapshot,
                                                const desktopProjectFile& registry, CaseRootResolver& resolver) {
  const desktopProject* entry = findOwnedProject(root, snapshot.key, registry, &resolver);
  if (entry == nullptr) return errLocalCaseUnavailable();
  std::optional<struct stat> entry_info = RealFolder(entry->root);
  if (!entry_info) return errLocalCaseUnavailable();
  // The given path may reach the entry's folder through a link; another folder that only
  // shares the case profile may not.
  struct stat given {};
  // stat follows links where RealFolder does not. If /link points to /cases/a and the entry is
  // /cases/a, both give the same device and inode and the check passes. A copy at /cases/b with
  // the same profile can be found above but fails here.
  if (::stat(normalizeProjectRoot(root).c_str(), &given) != 0 || !SameFile(given, *entry_info)) {
    return errLocalCaseUnavailable();
  }
  return ownedProjectAccess{entry->root, snapshot.key, snapshot.generation, entry->caseId, entry_info,
                            BirthTime(entry->root)};
}

Status revalidateOwnedProjectIn(const ownedProjectAccess& access, const AccountStorageSnapshot& snapshot,
                                const desktopProjectFile& registry, CaseRootResolver& resolver) {
  // Both must match: the same account key under another generation is refused too.
  if (snapshot.key != access.AccountKey || snapshot.generation != access.AuthGeneration) {
    return errLocalCaseUnavailable();
  }
  // Looks up the entry root captured by the first check, so a link the caller originally came
  // through plays no part here.
  const desktopProject* entry = findOwnedProject(access.Root, snapshot.key, registry, &resolver);
  if (entry == nullptr || entry->caseId != access.CaseID) return errLocalCaseUnavailable();
  std::optional<struct stat> now = RealFolder(entry->root);
  // An access without captured folder data never passes, so a default-constructed one is refused.
  if (!now || !access.rootInfo || !SameFile(*now, *access.rootInfo)) return errLocalCaseUnavailable();
  // Compared only if the first check got a birth time; if it can no longer be read, the empty
  // value differs and the check fails. A folder re-created with the same inode passes SameFile but
  // is caught here by its later birth time.
  if (access.rootBirth && BirthTime(entry->root) != access.rootBirth) return errLocalCaseUnavailable();
  return Ok();
}

Result<ownedProjectAccess> requireOwnedProject(const AuthSession& session, std::string_view root) {
  auto snapshot = session.authenticatedAccountStorageSnapshot();
  if (!snapshot.ok()) return errLocalCaseUnavailable();
  CaseRootResolver resolver;
  auto registry = loadProjectsFileStrict(&resolver);
  if (!registry.ok()) return errLocalCaseUnavailable();
  return ownedProjectAccessIn(root, *snapshot, *registry, resolver);
}

// Reads the session and registry anew instead of reusing earlier copies, since a change between
// the two checks is what it has to notice.
Status revalidateOwnedProject(const AuthSession& session, const ownedProjectAccess& access) {
  auto snapshot = session.authenticatedAccountStorageSnapshot();
  if (!snapshot.ok()) return errLocalCaseUnavailable();
  CaseRootResolver resolver;
  auto registry = loadProjectsFileStrict(&resolver);
  if (!registry.ok()) return errLocalCaseUnavailable();
  return revalidateOwnedProjectIn(access, *snapshot, *registry, resolver);
}

Result<OwnedRegistryView> ownedProjectRegistrySnapshot(const AuthSession& session) {
  auto snapshot = session.authenticatedAccountStorageSnapshot();
  if (!snapshot.ok()) return errLocalCaseUnavailable();
  auto loaded = loadProjectsFileStrict();
  if (!loaded.ok()) return errLocalCaseUnavailable();
  OwnedRegistryView view{*loaded, snapshot->key};
  std::vector<desktopProject> kept;
  for (const desktopProject& p : loaded->projects) {
    if (!p.hidden && p.ownerAccountKey == snapshot->key) kept.push_back(p);
  }
  std::vector<std::string> pinned;
  // Keeps the pins in their loaded order and drops those without a kept project: pins /b, /x, /a
  // with projects /a and /b become /b, /a. The break stops a pin from being added twice.
  for (const std::string& root : loaded->pinnedProjects) {
    for (const desktopProject& p : kept) {
      if (p.root == root) {
        pinned.push_back(root);
        break;
      }
    }
  }
  // The pins had to be filtered first, as this empties kept; the sidebar order below is then
  // normalized against the reduced project list.
  view.registry.projects = std::move(kept);
  view.registry.pinnedProjects = std::move(pinned);
  view.registry.sidebarOrder = normalizeSidebarOrder(loaded->sidebarOrder, view.registry.projects);
  return view;
}

Status mutateProjectsFileStrict(const ProjectsFileChange& change) {
  // One lock spans load, change and save, so two writers using it cannot overwrite each other's
  // edits.
  return withProjectsFileLock([&]() -> Status {
    auto loaded = loadProjectsFileStrict();
    if (!loaded.ok()) return errLocalCaseUnavailable();
    desktopProjectFile registry = std::move(*loaded);
    // Works on the copy in memory. An error here or in the checks below returns before the save,
    // leaving the file untouched.
    VUSK_TRY(change(registry));
    if (!validateDesktopProjectOwnership(registry).ok()) return errLocalCaseUnavailable();
    if (!validateDesktopProjectIdentityAmbiguity(registry).ok()) return errLocalCaseUnavailable();
    return saveProjectsFileLocked(registry);
  });
}

Status mutateOwnedProject(const AuthSession& session, std::string_view root, const OwnedProjectChange& change) {
  // Runs before the lock is taken and supplies the account, generation and entry root that the
  // edit compares against.
  const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(session, root));
  return mutateProjectsFileStrict([&](desktopProjectFile& registry) -> Status {
    auto snapshot = session.authenticatedAccountStorageSnapshot();
    if (!snapshot.ok() || snapshot->key != access.AccountKey || snapshot->generation != access.AuthGeneration) {
      return errLocalCaseUnavailable();
    }
    CaseRootResolver resolver;
    // Repeats the matching of findOwnedProject, which gives only a const entry, because change
    // needs one it can write to.
    for (desktopProject& p : registry.projects) {
      if (p.hidden || p.ownerAccountKey != access.AccountKey) continue;
      if (p.root == access.Root || sameCaseProfileRoot(p.root, access.Root, resolver)) return change(p, registry);
    }
    return errLocalCaseUnavailable();
  });
}

Status claimFreshProjectOwnership(const AuthSession& session, std::string_view root_in,
                                  std::string_view case_id, std::string_view title,
                                  std::string_view key, uint64_t generation) {
  const std::string root = normalizeProjectRoot(root_in);
  return mutateProjectsFileStrict([&](desktopProjectFile& registry) -> Status {
    // The key and generation come from the caller, so the session must still carry both when the
    // claim is written.
    auto snapshot = session.authenticatedAccountStorageSnapshot();
    if (!snapshot.ok() || snapshot->key != key || snapshot->generation != generation) {
      return errLocalCaseUnavailable();
    }
    CaseRootResolver resolver;
    for (desktopProject& p : registry.projects) {
      if (p.root != root && !sameCaseProfileRoot(p.root, root, resolver)) continue;
      // The first entry that matches the folder settles the claim: another account's ownership
      // ends it with an error, and no later entry is tried.
      if (!p.ownerAccountKey.empty() && p.ownerAccountKey != key) return errLocalCaseUnavailable();
      p.ownerAccountKey = std::string(key);
      p.hidden = false;
      // A blank case id or title keeps the entry's present value; otherwise the trimmed text
      // replaces it, so " c1 " is stored as "c1".
      if (!TrimSpace(case_id).empty()) p.caseId = std::string(TrimSpace(case_id));
      if (!TrimSpace(title).empty()) p.title = std::string(TrimSpace(title));
      registry.projectOwnershipVersion = 1;
      return Ok();
    }
    // A claim never creates an entry, so the folder must already be in the registry; nothing is
    // saved here.
    return errLocalCaseUnavailable();
  });
}

bool tabAccessibleInProjectRegistry(const TabAccessView* tab, std::string_view key,
                                    const desktopProjectFile& registry) {
  // Without the empty-key test, a tab that carries no account key would match a caller that has
  // none.
  if (tab == nullptr || key.empty()) return false;
  // A project tab is judged by the registry alone; its own accountKey is not consulted.
  if (tab->scope == "project") return findOwnedProject(tab->workspaceRoot, key, registry) != nullptr;
  return tab->accountKey == key;
}

}  // namespace vusk::desktop
