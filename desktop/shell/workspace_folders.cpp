/*
 * Turns the page's folder actions into changes of the account's projects, topics and tabs. Picking
 * a folder ends in the same ownership check and topic creation as switching to one. Listing reads
 * the account's project registry, while the separate JSON list of folders is rewritten only by a
 * removal. A removal checks ownership and running work, changes the tabs under the registry's
 * mutex, then stops children and closes runtimes outside it before it updates the list and hides
 * the project. Tab fields are read and changed under that mutex, tabs.mu.
 */
#include "desktop/shell/workspace_folders.h"

#include <filesystem>

#include "desktop/account/project_access.h"
#include "desktop/core/labels.h"
#include "desktop/account/project_order.h"
#include "desktop/core/dialogs.h"
#include "desktop/shell/app.h"
#include "desktop/tabs/global_workspace.h"
#include "desktop/tabs/topic_titles.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/config/paths.h"
#include "internal/config/save.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {
namespace fs = std::filesystem;
namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The error_code form keeps a deleted or unreadable working folder from throwing; the caller gets
// an empty string.
std::string WorkingFolder() {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  return ec ? std::string() : cwd.string();
}

// Both roots are normalized, so two spellings of one folder still match. A tab of any other scope
// never matches, whatever its root. Callers hold tabs.mu, as the tab's fields are read here.
bool InWorkspace(const WorkspaceTab& tab, const std::string& root) {
  return tab.Scope == "project" && normalizeProjectRoot(tab.WorkspaceRoot) == normalizeProjectRoot(root);
}

}  // namespace

// "/cases/a" gives "a". A trailing slash leaves no last element, so "/cases/" comes back whole.
std::string workspaceName(const std::string& path) {
  const std::string name = fs::path(path).filename().string();
  if (name.empty() || name == "." || name == "/") return path;
  return name;
}

bool singleSurfaceLayoutEnabled() {
  auto cfg = config::LoadForEditWithoutCredentials(config::userConfigPath());
  if (!cfg.ok()) return true;
  const std::string style = ToLowerASCII(TrimSpace(cfg->Desktop.LayoutStyle));
  return singleSurfaceLayoutStyle(style) || style == "workspace";
}

Result<std::string> PickWorkspace(App& app) {
  // The dialog layer exists only while the window does (it goes with the window).
  Dialogs* dialogs = app.dialogs();
  if (!dialogs) return std::string();
  std::string start;
  // The root is copied and the lock released before the dialog opens, so tab work is not held up
  // while the user chooses.
  if (TabPtr active = app.tabs().activeTab()) {
    std::shared_lock lock(app.tabs().mu);
    start = active->WorkspaceRoot;
  }
  if (Trimmed(start).empty()) start = WorkingFolder();
  const std::string chosen = VUSK_TRY(dialogs->ChooseFolder({.title = std::string(labels::kChooseWorkingFolder),
                                                             .defaultDirectory = dialogDefaultDirectory(start)}));
  // No choice is not an error: the empty string goes back and no topic is created.
  if (chosen.empty()) return std::string();
  return SwitchWorkspace(app, chosen);
}

Result<std::string> SwitchWorkspace(App& app, const std::string& path) {
  auto access = requireOwnedProject(app.account().session, path);
  // Whatever the reason for the refusal, the page gets this one code. After the check,
  // access->Root is used in place of the path the caller gave.
  if (!access.ok()) return Error::New("native_case_claim_required");
  const json::Value topic = VUSK_TRY(app.topics().CreateTopic("project", access->Root, ""));
  const std::string id = topic["id"].get<std::string>();
  json::Value meta = singleSurfaceLayoutEnabled() ? VUSK_TRY(app.tabs().ActivateTopic("project", access->Root, id, ""))
                                                  : VUSK_TRY(app.tabs().OpenProjectTab(access->Root, id));
  return meta.value("workspaceRoot", access->Root);
}

json::Value ListWorkspaces(App& app) {
  json::Value out = json::Value::array();
  AuthSession& session = app.account().session;
  auto snapshot = session.authenticatedAccountStorageSnapshot();
  auto view = ownedProjectRegistrySnapshot(session);
  if (!snapshot.ok() || !view.ok()) return out;
  std::string current;
  if (TabPtr active = app.tabs().activeTab()) {
    std::shared_lock lock(app.tabs().mu);
    current = active->WorkspaceRoot;
  }
  // Only this side is normalized, so the comparison below relies on registry roots being stored in
  // normalized form. If no current folder can be found, no entry is marked.
  current = normalizeProjectRoot(Trimmed(current).empty() ? WorkingFolder() : current);
  for (const desktopProject& p : view->registry.projects) {
    out.push_back({{"path", p.root}, {"name", projectDisplayName(p)}, {"current", !current.empty() && current == p.root}});
  }
  auto now = session.authenticatedAccountStorageSnapshot();
  // The registry was read between the two snapshots. If the account key or the generation moved
  // meanwhile, the list may belong to another session and is dropped.
  if (!now.ok() || now->key != snapshot->key || now->generation != snapshot->generation) return json::Value::array();
  return out;
}

namespace {

// The list names a few dozen folders; anything larger is not ours.
constexpr size_t kWorkspaceListMaxBytes = 1 << 20;

// Purely lexical, so the folder need not exist and links are not followed: "/cases/a/../b" becomes
// "/cases/b". Relative paths are taken from the process's working folder.
std::string absoluteOrAsIs(const std::string& path) {
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(path, ec);
  return ec ? path : abs.lexically_normal().string();
}

}  // namespace

std::string workspaceListPath() {
  const std::string dir = config::userSupportDir();
  return dir.empty() ? "" : (std::filesystem::path(dir) / "desktop-workspaces.json").string();
}

std::vector<std::string> loadWorkspaces() {
  std::vector<std::string> out;
  const std::string path = workspaceListPath();
  if (path.empty()) return out;
  auto text = fileutil::ReadRegularFile(path, {.max_bytes = kWorkspaceListMaxBytes});
  if (!text.ok()) return out;
  auto value = json::Parse(*text);
  if (!value.ok() || !value->is_array()) return out;
  // One entry that is not a string voids the whole list: ["/a", 5] loads as nothing, while [" /a
  // ", "/a", ""] loads as "/a" alone.
  for (const json::Value& v : *value) {
    if (!v.is_string()) return {};
  }
  for (const json::Value& v : *value) {
    const std::string entry = Trimmed(v.get<std::string>());
    if (!entry.empty() && std::find(out.begin(), out.end(), entry) == out.end()) out.push_back(entry);
  }
  return out;
}

void forgetWorkspace(const std::string& path_in) {
  const std::string trimmed = Trimmed(path_in);
  if (trimmed.empty()) return;
  const std::string removed = absoluteOrAsIs(trimmed);
  json::Value kept = json::Value::array();
  for (const std::string& entry : loadWorkspaces()) {
    const std::string abs = absoluteOrAsIs(entry);
    if (abs != removed) kept.push_back(abs);
  }
  const std::string list = workspaceListPath();
  if (list.empty()) return;
  if (auto st = fileutil::AtomicWriteFile(list, kept.dump(2), 0644); !st.ok()) {
    log::Warn("desktop", "known workspaces not rewritten", {{"err", st.error().Text()}});
  }
}

Status RemoveWorkspace(App& app, const std::string& path) {
  AuthSession& session = app.account().session;
  const ownedProjectAccess access = VUSK_TRY(requireOwnedProject(session, path));
  TabRegistry& tabs = app.tabs();
  const std::string key = tabs.signedInKey();
  static const std::string kBusy = "workspace has running sessions; stop them before removing";
  // The children are asked outside mu: a turn in a child is invisible to the controller.
  std::vector<TabPtr> candidates;
  {
    std::shared_lock lock(tabs.mu);
    for (const auto& [_, tab] : tabs.tabs) {
      if (tab->AccountKey == key && InWorkspace(*tab, access.Root)) candidates.push_back(tab);
    }
  }
  for (const TabPtr& tab : candidates) {
    auto busy = app.turns().tabBusy(tab);
    // A failed check counts as busy, so a tab in an unknown state is not closed.
    if (!busy.ok() || *busy) return Error::New(kBusy);
  }
  tabs.invalidateSessionDisplayAuthoritiesForMutation();
  std::vector<TabPtr> removed;
  TabPtr fresh;
  {
    // The second check and the erasing share one hold of the lock. Every refusal comes before the
    // first erase, so a refused removal leaves the tabs and their order as they were.
    std::unique_lock lock(tabs.mu);
    // Again under the lock: a turn may have started in a child since it was asked.
    for (const auto& [_, tab] : tabs.tabs) {
      if (tab->AccountKey == key && InWorkspace(*tab, access.Root) &&
          (hasActiveRuntimeWork(tab.get()) || tab->serveTurnRunning)) {
        return Error::New(kBusy);
      }
    }
    for (const auto& [_, tab] : tabs.detachedSessions) {
      if (InWorkspace(*tab, access.Root) && hasActiveRuntimeWork(tab.get())) return Error::New(kBusy);
    }
    const std::string active = tabs.activeTabID;
    bool active_removed = false;
    for (auto it = tabs.tabs.begin(); it != tabs.tabs.end();) {
      // A copy of the pointer, since the erase below destroys the map's own; removed then keeps
      // the tab alive until its runtime is closed.
      const TabPtr tab = it->second;
      if (tab->AccountKey != key || !InWorkspace(*tab, access.Root)) {
        ++it;
        continue;
      }
      if (tab->Ctrl && !tab->ReadOnly && Trimmed(tab->ServeSessionPath).empty()) (void)tab->Ctrl->Snapshot();
      tabs.markTabRemovedLocked(*tab);
      tabs.tabOrder.erase(std::remove(tabs.tabOrder.begin(), tabs.tabOrder.end(), tab->ID), tabs.tabOrder.end());
      active_removed = active_removed || tab->ID == active;
      removed.push_back(tab);
      it = tabs.tabs.erase(it);
    }
    for (auto it = tabs.detachedSessions.begin(); it != tabs.detachedSessions.end();) {
      if (InWorkspace(*it->second, access.Root)) {
        removed.push_back(it->second);
        it = tabs.detachedSessions.erase(it);
      } else {
        ++it;
      }
    }
    const bool any_left = std::any_of(tabs.tabs.begin(), tabs.tabs.end(), [&](const auto& kv) { return kv.second->AccountKey == key; });
    // With tabs A, B, C in order, A and B removed and B active, C becomes active. If the active
    // tab survives, nothing changes. Tabs of other accounts count neither as left nor as
    // candidates.
    if (any_left && active_removed) {
      OrderedTabIDs order = tabs.orderedTabIDsSnapshotLocked();
      if (order.changed) tabs.tabOrder = order.ids;
      for (const std::string& id : tabs.tabOrder) {
        if (tabs.tabs.count(id) && tabs.tabs.at(id)->AccountKey == key) {
          tabs.setActiveTabLocked(id);
          break;
        }
      }
    } else if (!any_left) {
      // The account's last tab is gone, so a global one takes its place under the same lock. Its
      // controller build is started only after the lock is released.
      fresh = std::make_shared<WorkspaceTab>();
      fresh->ID = tabs.freshTabIDLocked();
      fresh->Scope = "global";
      fresh->WorkspaceRoot = globalWorkspaceRoot(app.options().deploymentDesktopDir, key);
      fresh->AccountKey = key;
      fresh->TopicTitle = std::string(kGlobalTopicTitle);
      tabs.tabs[fresh->ID] = fresh;
      tabs.tabOrder.push_back(fresh->ID);
      tabs.setActiveTabLocked(fresh->ID);
    }
    tabs.saveTabsLocked();
  }
  // Runs without the lock, on tabs no longer in the registry. Each child is stopped before its
  // tab's runtime is closed.
  for (const TabPtr& tab : removed) {
    if (tabs.hooks().stopTabServeProc) tabs.hooks().stopTabServeProc(tab);
    tabs.closeTabRuntime(tab);
  }
  if (fresh) tabs.startTabControllerBuild(fresh);
  forgetWorkspace(access.Root);
  VUSK_TRY(mutateOwnedProject(session, access.Root, [&](desktopProject& p, desktopProjectFile& registry) -> Status {
    p.hidden = true;
    registry.pinnedProjects = removeString(registry.pinnedProjects, p.root);
    registry.sidebarOrder = removeString(registry.sidebarOrder, p.root);
    return Ok();
  }));
  // Sent last, so a page that reloads the tree on it finds the project already hidden.
  tabs.emitProjectTreeChanged();
  return Ok();
}

}  // namespace vusk::desktop
