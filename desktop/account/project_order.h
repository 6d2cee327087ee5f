// The projects as the sidebar sees them: renaming, colouring, pinning and reordering (bound
// methods), the display reads, the ordering of topics and tree nodes, and the re-checks with
// which multi-step topic-file changes confirm that the project they captured is still the same
// project of the same signed-in account.
//
// Every change to an owned project goes through the owned-project check and the strict
// mutation; a blank root means the global workspace, whose title and colour are shared display
// data written through the lenient edit.
//
//   VUSK_TRY(desktop::ReorderProjects(session, {"/cases/b", "/cases/a"}));
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/account/auth_session.h"
#include "desktop/account/project_access.h"
#include "desktop/account/projects_pinned.h"
#include "desktop/account/projects_registry.h"

namespace vusk::desktop {

inline constexpr std::string_view kDefaultGlobalTitle = "Global";

Status RenameProject(const AuthSession& session, std::string_view root, std::string_view title);
Status SetProjectColor(const AuthSession& session, std::string_view root, std::string_view color);
Status SetProjectPinned(const AuthSession& session, std::string_view root, bool pinned);
// The account's visible projects take `order` (each named exactly once; "__global__" at most
// once, keeping its own place) in the registry and in the sidebar order.
Status ReorderProjects(const AuthSession& session, const std::vector<std::string>& order);

// Global workspace writers (blank root only; otherwise errLocalCaseUnavailable).
Status renameProject(std::string_view root, std::string_view title);
Status setProjectColor(std::string_view root, std::string_view color);

std::string projectDisplayName(const desktopProject& project);
std::string projectColor(std::string_view root);
std::string globalProjectColor();
std::string globalProjectTitle();

std::vector<std::string> orderedTopicIDs(const std::vector<std::string>& stored,
                                         const std::map<std::string, std::string>& titles);
std::vector<std::string> pinnedTopicIDs(const std::vector<std::string>& ids,
                                        const std::vector<std::string>& pinned);

// The nodes named by the order first (keyed by normalised root for "project" nodes and
// "__global__" for the "global_folder" node), then the others in their sequence. `Node` has
// `kind` and `root`.
template <typename Node>
std::vector<Node> applyProjectTreeOrder(const std::vector<Node>& nodes, const std::vector<std::string>& order);
template <typename Node>
std::vector<Node> applyPinnedProjectOrder(const std::vector<Node>& nodes, const std::vector<std::string>& pinned);

// The entry of `root` owned by `key` still has `case_id` and the folder identity `root_info`.
// The sign-in generation is not examined here.
Status revalidateOwnedProjectIdentity(std::string_view root, std::string_view key, uint64_t generation,
                                      std::string_view case_id, const std::optional<struct stat>& root_info);
Status revalidateOwnedProjectIdentityPinned(std::string_view root, std::string_view key, uint64_t generation,
                                            std::string_view case_id, const std::optional<struct stat>& root_info,
                                            const pinnedDesktopProjectRegistry& pinned);

// ---- templates ----

namespace project_order_internal {
template <typename Node>
std::string NodeKey(const Node& n) {
  if (n.kind == "project") return normalizeProjectRoot(n.root);
  if (n.kind == "global_folder") return std::string(kGlobalSidebarMarker);
  return "";
}
std::string OrderKey(std::string_view entry);
}  // namespace project_order_internal

template <typename Node>
std::vector<Node> applyProjectTreeOrder(const std::vector<Node>& nodes, const std::vector<std::string>& order) {
  if (order.empty()) return nodes;
  std::map<std::string, const Node*> index;
  for (const Node& n : nodes) {
    std::string key = project_order_internal::NodeKey(n);
    if (!key.empty()) index[key] = &n;
  }
  std::vector<Node> out;
  std::set<std::string> placed;
  for (const std::string& entry : order) {
    const std::string key = project_order_internal::OrderKey(entry);
    auto it = index.find(key);
    if (key.empty() || it == index.end() || !placed.insert(key).second) continue;
    out.push_back(*it->second);
  }
  for (const Node& n : nodes) {
    const std::string key = project_order_internal::NodeKey(n);
    if (key.empty() || placed.insert(key).second) out.push_back(n);
  }
  return out;
}

template <typename Node>
std::vector<Node> applyPinnedProjectOrder(const std::vector<Node>& nodes, const std::vector<std::string>& pinned) {
  const std::vector<std::string> roots = uniqueStrings(pinned);
  if (roots.empty()) return nodes;
  std::map<std::string, const Node*> index;
  for (const Node& n : nodes) {
    if (n.kind == "project" && !normalizeProjectRoot(n.root).empty()) index[normalizeProjectRoot(n.root)] = &n;
  }
  std::vector<Node> out;
  std::set<std::string> placed;
  for (const std::string& raw : roots) {
    const std::string root = normalizeProjectRoot(raw);
    auto it = index.find(root);
    if (it != index.end() && placed.insert(root).second) out.push_back(*it->second);
  }
  for (const Node& n : nodes) {
    if (n.kind == "project" && placed.contains(normalizeProjectRoot(n.root))) continue;
    out.push_back(n);
  }
  return out;
}

}  // namespace vusk::desktop
