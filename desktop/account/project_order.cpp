/*
 * Edits and reads the projects and topics shown in the sidebar. A reorder captures an access for
 * each visible project of the account, checks the requested order against them, then takes the
 * registry lock, reloads, re-checks the accesses, rearranges a copy and saves it. Edits of one
 * project hand a callback to mutateOwnedProject, while a blank root sends title and colour edits
 * to the global fields through updateProjectsFile. The topic functions are plain list operations
 * that never read the registry. The identity checks compare a captured case id and folder with the
 * present entry and disk.
 */
#include "desktop/account/project_order.h"

#include <algorithm>

#include "desktop/account/case_name.h"
#include "internal/base/strings.h"
#include "internal/fileutil/path.h"

namespace vusk::desktop {
namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The accesses of every visible project the snapshot's account owns, in registry order.
Result<std::vector<ownedProjectAccess>> AccessesOfAccount(const AccountStorageSnapshot& snapshot,
                                                          const desktopProjectFile& registry) {
  CaseRootResolver resolver;
  std::vector<ownedProjectAccess> out;
  for (const desktopProject& p : registry.projects) {
    if (p.hidden || p.ownerAccountKey != snapshot.key) continue;
    // One project that fails its check fails the whole list, so a single missing folder blocks a
    // reorder of the others too.
    out.push_back(VUSK_TRY(ownedProjectAccessIn(p.root, snapshot, registry, resolver)));
  }
  return out;
}

// Every access still holds against `registry` for the session as it is now.
Status RevalidateAll(const AuthSession& session, const AccountStorageSnapshot& captured,
                     const std::vector<ownedProjectAccess>& accesses, const desktopProjectFile& registry) {
  auto now = session.authenticatedAccountStorageSnapshot();
  // The generation is compared as well as the key, because signing out and back in to the same
  // account gives the same key.
  if (!now.ok() || now->key != captured.key || now->generation != captured.generation) {
    return errLocalCaseUnavailable();
  }
  CaseRootResolver resolver;
  for (const ownedProjectAccess& access : accesses) VUSK_TRY(revalidateOwnedProjectIn(access, *now, registry, resolver));
  return Ok();
}

// The requested project roots, normalised: each of the account's projects exactly once.
Result<std::vector<std::string>> RequestedOrder(const std::vector<std::string>& order,
                                                const std::vector<ownedProjectAccess>& accesses) {
  std::set<std::string> selected;
  for (const ownedProjectAccess& a : accesses) selected.insert(a.Root);
  std::vector<std::string> roots;
  std::set<std::string> seen;
  bool global = false;
  for (const std::string& raw : order) {
    const std::string entry = Trimmed(raw);
    if (entry == kGlobalSidebarMarker) {
      if (global) return errLocalCaseUnavailable();
      global = true;
      // The marker is accepted but not returned, so its position in the request has no effect;
      // Reorder leaves it where the stored sidebar has it.
      continue;
    }
    std::string root = normalizeProjectRoot(entry);
    if (root.empty() || !selected.contains(root) || !seen.insert(root).second) return errLocalCaseUnavailable();
    roots.push_back(std::move(root));
  }
  // The roots collected so far are distinct and all belong to the account, so equal counts mean
  // that none was left out. With /a and /b owned, the order " /b/", "__global__", "/a" gives /b,
  // /a, while "/b" alone is refused here.
  if (roots.size() != selected.size()) return errLocalCaseUnavailable();
  return roots;
}

// The account's projects take the requested order at their own positions; every other entry
// keeps its place.
Status Reorder(desktopProjectFile& registry, const std::string& key, const std::vector<std::string>& roots) {
  // Slots of the account's visible projects. For A, X, B with X owned by another account, they are
  // 0 and 2, so the order B, A gives B, X, A.
  std::vector<size_t> positions;
  std::map<std::string, desktopProject> by_root;
  for (size_t i = 0; i < registry.projects.size(); ++i) {
    const desktopProject& p = registry.projects[i];
    if (p.hidden || p.ownerAccountKey != key) continue;
    positions.push_back(i);
    // Entries are copied, because the loop below overwrites slots whose old contents it may still
    // need: once B is written to slot 0, A survives only in this map.
    by_root.emplace(p.root, p);
  }
  if (positions.size() != roots.size()) return errLocalCaseUnavailable();
  for (size_t j = 0; j < roots.size(); ++j) {
    auto it = by_root.find(roots[j]);
    // Returning here can leave `registry` partly rearranged, so the caller must pass a copy that
    // it drops on failure.
    if (it == by_root.end()) return errLocalCaseUnavailable();
    registry.projects[positions[j]] = it->second;
  }
  const std::set<std::string> requested(roots.begin(), roots.end());
  std::vector<std::string> sidebar;
  size_t next = 0;
  for (const std::string& entry : registry.sidebarOrder) {
    const std::string trimmed = Trimmed(entry);
    const bool project = trimmed != kGlobalSidebarMarker && requested.contains(normalizeProjectRoot(trimmed));
    // Each slot that held one of these projects takes the next requested root, whichever project
    // it held before. A, __global__, B with the order B, A becomes B, __global__, A. Other entries
    // are kept as written, as are surplus project entries once the roots run out.
    sidebar.push_back(project && next < roots.size() ? roots[next++] : entry);
  }
  // Projects that had no slot go to the end: a sidebar holding only A, with the order B, A,
  // becomes B, A.
  for (; next < roots.size(); ++next) sidebar.push_back(roots[next]);
  registry.sidebarOrder = std::move(sidebar);
  return Ok();
}

}  // namespace

namespace project_order_internal {
std::string OrderKey(std::string_view entry) {
  const std::string e = Trimmed(entry);
  // The marker skips path normalisation so that it equals the key NodeKey gives a global_folder
  // node.
  return e == kGlobalSidebarMarker ? e : normalizeProjectRoot(e);
}
}  // namespace project_order_internal

Status ReorderProjects(const AuthSession& session, const std::vector<std::string>& order) {
  auto snapshot = session.authenticatedAccountStorageSnapshot();
  if (!snapshot.ok()) return errLocalCaseUnavailable();
  auto loaded = loadProjectsFileStrict();
  if (!loaded.ok()) return errLocalCaseUnavailable();
  const std::vector<ownedProjectAccess> accesses = VUSK_TRY(AccessesOfAccount(*snapshot, *loaded));
  const std::vector<std::string> roots = VUSK_TRY(RequestedOrder(order, accesses));
  return withProjectsFileLock([&]() -> Status {
    // The first load served only to capture the accesses. Saving a copy of it would undo changes
    // written before the lock was taken, so the edit starts from this fresh load.
    auto current = loadProjectsFileStrict();
    if (!current.ok()) return errLocalCaseUnavailable();
    VUSK_TRY(RevalidateAll(session, *snapshot, accesses, *current));
    // The edit goes into a copy, so that `*current` still holds the loaded state for the second
    // check below.
    desktopProjectFile registry = *current;
    VUSK_TRY(Reorder(registry, snapshot->key, roots));
    if (!validateDesktopProjectOwnership(registry).ok() || !validateDesktopProjectIdentityAmbiguity(registry).ok()) {
      return errLocalCaseUnavailable();
    }
    // The registry lock does not stop a folder from being replaced on disk, so accesses and
    // sign-in are checked once more right before the save.
    VUSK_TRY(RevalidateAll(session, *snapshot, accesses, *current));
    return saveProjectsFileLocked(registry);
  });
}

namespace {

// A title of its own under the case name rule; a blank one gives the name back to the default
// (the folder's name, or the global workspace's).
Result<std::string> ownTitle(std::string_view title) {
  // A title made only of zero-width characters is not blank here; it goes on to validateCaseName,
  // which refuses it.
  if (TrimSpace(title).empty()) return std::string();
  return validateCaseName(title);
}

}  // namespace

Status renameProject(std::string_view root, std::string_view title) {
  // This writer has no session and checks no owner, so it accepts nothing but the global
  // workspace.
  if (!TrimSpace(root).empty()) return errLocalCaseUnavailable();
  // The title is validated before the edit begins, so a refused one leaves the file alone.
  const std::string name = VUSK_TRY(ownTitle(title));
  return updateProjectsFile([&](desktopProjectFile& f) -> Status {
    f.globalTitle = name;
    return Ok();
  });
}

Status setProjectColor(std::string_view root, std::string_view color) {
  if (!normalizeProjectRoot(root).empty()) return errLocalCaseUnavailable();
  return updateProjectsFile([&](desktopProjectFile& f) -> Status {
    // An unknown colour is no error: setting "beige" succeeds and reads back as empty, while
    // "Amber" reads back as "amber".
    f.globalColor = normalizeProjectColor(color);
    return Ok();
  });
}

Status RenameProject(const AuthSession& session, std::string_view root, std::string_view title) {
  if (TrimSpace(root).empty()) return renameProject(root, title);
  const std::string name = VUSK_TRY(ownTitle(title));
  return mutateOwnedProject(session, root, [&](desktopProject& entry, desktopProjectFile&) -> Status {
    entry.title = name;
    return Ok();
  });
}

Status SetProjectColor(const AuthSession& session, std::string_view root, std::string_view color) {
  if (normalizeProjectRoot(root).empty()) return setProjectColor(root, color);
  return mutateOwnedProject(session, root, [&](desktopProject& entry, desktopProjectFile&) -> Status {
    entry.color = normalizeProjectColor(color);
    return Ok();
  });
}

Status SetProjectPinned(const AuthSession& session, std::string_view root, bool pinned) {
  // A blank root fails the owned-project check: the global workspace cannot be pinned.
  return mutateOwnedProject(session, root, [&](desktopProject& entry, desktopProjectFile& registry) -> Status {
    // The stored root is used, not the argument, which may be another spelling of the path.
    // Pinning a project again moves it to the front, and unpinning one that is not pinned
    // succeeds.
    registry.pinnedProjects = pinned ? prependUniqueString(registry.pinnedProjects, entry.root)
                                     : removeString(registry.pinnedProjects, entry.root);
    return Ok();
  });
}

std::string projectDisplayName(const desktopProject& project) {
  const std::string title = Trimmed(project.title);
  if (!title.empty()) return title;
  const std::string base = fileutil::Base(project.root);
  // A root with no folder name, such as "/", is shown whole so that the name is not empty.
  if (base.empty() || base == "." || base == "/") return project.root;
  return base;
}

std::string projectColor(std::string_view root) {
  const std::string normal = normalizeProjectRoot(root);
  if (normal.empty()) return globalProjectColor();
  for (const desktopProject& p : loadProjectsFile().projects) {
    if (p.root == normal) return normalizeProjectColor(p.color);
  }
  // A root absent from the registry gets no colour; it does not fall back to the global one.
  return "";
}

std::string globalProjectColor() { return normalizeProjectColor(loadProjectsFile().globalColor); }

std::string globalProjectTitle() {
  const std::string title = Trimmed(loadProjectsFile().globalTitle);
  return title.empty() ? std::string(kDefaultGlobalTitle) : title;
}

std::vector<std::string> orderedTopicIDs(const std::vector<std::string>& stored,
                                         const std::map<std::string, std::string>& titles) {
  // Stored ids come first, trimmed and without repeats, then the titled ones they lack, in the
  // map's key order. Stored " t2 ", "t1", "t2" with titles for t0, t1 and t3 gives t2, t1, t0, t3.
  std::vector<std::string> out = uniqueStrings(stored);
  const std::set<std::string> known(out.begin(), out.end());
  for (const auto& [id, _] : titles) {
    if (!known.contains(id)) out.push_back(id);
  }
  return out;
}

std::vector<std::string> pinnedTopicIDs(const std::vector<std::string>& ids, const std::vector<std::string>& pinned) {
  if (ids.empty() || pinned.empty()) return ids;
  const std::set<std::string> present(ids.begin(), ids.end());
  std::vector<std::string> out;
  std::set<std::string> placed;
  for (const std::string& id : uniqueStrings(pinned)) {
    // A pin whose topic is not in `ids` is skipped, so a stale pin cannot bring a topic back: ids
    // a, b, c with pins c, x, c give c, a, b.
    if (present.contains(id) && placed.insert(id).second) out.push_back(id);
  }
  for (const std::string& id : ids) {
    if (!placed.contains(id)) out.push_back(id);
  }
  return out;
}

namespace {

Status IdentityHolds(const desktopProjectFile& registry, std::string_view root, std::string_view key,
                     std::string_view case_id, const std::optional<struct stat>& root_info) {
  const desktopProject* entry = findOwnedProject(root, key, registry);
  // Without a captured folder identity there is nothing to compare with, so the check fails.
  if (entry == nullptr || entry->caseId != case_id || !root_info) return errLocalCaseUnavailable();
  struct stat st {};
  // lstat examines the path itself, so a link put in place of the root is refused even if it leads
  // to the original folder. Device and inode are compared together because an inode number is
  // unique only within its device.
  if (::lstat(entry->root.c_str(), &st) != 0 || S_ISLNK(st.st_mode) || !S_ISDIR(st.st_mode) ||
      st.st_dev != root_info->st_dev || st.st_ino != root_info->st_ino) {
    return errLocalCaseUnavailable();
  }
  return Ok();
}

}  // namespace

Status revalidateOwnedProjectIdentity(std::string_view root, std::string_view key, uint64_t,
                                      std::string_view case_id, const std::optional<struct stat>& root_info) {
  // The registry is read again on each call, so a change of owner or case id since the capture is
  // noticed; a registry that cannot be read counts as a refusal.
  auto registry = loadProjectsFileStrict();
  if (!registry.ok()) return errLocalCaseUnavailable();
  return IdentityHolds(*registry, root, key, case_id, root_info);
}

Status revalidateOwnedProjectIdentityPinned(std::string_view root, std::string_view key, uint64_t,
                                            std::string_view case_id, const std::optional<struct stat>& root_info,
                                            const pinnedDesktopProjectRegistry& pinned) {
  // Differs from the check above only in reading the registry through `pinned`.
  auto registry = loadPinnedDesktopProjectsFile(pinned);
  if (!registry.ok()) return errLocalCaseUnavailable();
  return IdentityHolds(*registry, root, key, case_id, root_info);
}

}  // namespace vusk::desktop
