#include "desktop/tabs/tab_registry.h"

#include <algorithm>
#include <set>

#include "desktop/sessions/sessions.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/boot/token_mode.h"

namespace vusk::desktop {

namespace {

Error TabNotFound(std::string_view id) { return Error::New("tab " + Quote(id) + " not found"); }

bool OwnedBy(const TabPtr& tab, const std::string& key) { return tab && !key.empty() && tab->AccountKey == key; }

}  // namespace

TabRegistry::TabRegistry(Account& account, Options options) : account_(account), options_(std::move(options)) {}

TabRegistry::~TabRegistry() {
  sink_gate_->close();
  waitForBuilds();
  waitForAutosaves();
}

std::string TabRegistry::signedInKey() const {
  auto key = account_.session.authenticatedAccountStorageKey();
  return key.ok() ? *key : "";
}

TabPtr TabRegistry::tabByIDLocked(std::string_view id, const std::string& key) const {
  if (TrimSpace(id).empty()) return activeTabLocked(key);
  auto it = tabs.find(std::string(id));
  if (it == tabs.end() || !OwnedBy(it->second, key)) return nullptr;
  return it->second;
}

TabPtr TabRegistry::activeTabLocked(const std::string& key) const {
  if (activeTabID.empty()) return nullptr;
  auto it = tabs.find(activeTabID);
  if (it == tabs.end() || !OwnedBy(it->second, key)) return nullptr;
  return it->second;
}

TabPtr TabRegistry::tabByID(std::string_view id) const {
  const std::string key = signedInKey();
  TabPtr tab;
  {
    std::shared_lock lock(mu);
    const std::string resolved = TrimSpace(id).empty() ? activeTabID : std::string(id);
    auto it = tabs.find(resolved);
    if (it != tabs.end()) tab = it->second;
  }
  if (!OwnedBy(tab, key)) return nullptr;
  if (tab->Scope == "project") {
    // Read outside the lock: the check reads the projects file.
    auto access = requireOwnedProject(account_.session, tab->WorkspaceRoot);
    if (!access.ok() || access->AccountKey != key) return nullptr;
  }
  return tab;
}

TabPtr TabRegistry::activeTab() const {
  std::string id;
  {
    std::shared_lock lock(mu);
    id = activeTabID;
  }
  if (id.empty()) return nullptr;
  return tabByID(id);
}

OrderedTabIDs TabRegistry::orderedTabIDsSnapshotLocked() const {
  std::vector<std::string> live;
  live.reserve(tabs.size());
  for (const auto& [id, _] : tabs) live.push_back(id);
  return orderedTabIDsSnapshot(tabOrder, live);
}

void TabRegistry::setActiveTabLocked(const std::string& id) {
  if (id == activeTabID) return;
  if (hooks_.invalidateRedTeamActiveTab) hooks_.invalidateRedTeamActiveTab("active_tab_changed");
  activeTabID = id;
}

void TabRegistry::markTabRemovedLocked(WorkspaceTab& tab) {
  ++tab.sessionDisplayGeneration;
  tab.removed = true;
  if (tab.buildCancel) {
    auto cancel = std::move(tab.buildCancel);
    tab.buildCancel = nullptr;
    cancel();
    build_ended_.notify_all();
  }
}

std::string TabRegistry::freshTabIDLocked() const {
  for (;;) {
    std::string id = newTabID();
    if (!tabs.contains(id)) return id;
  }
}

desktopTabEntry tabEntryOf(const WorkspaceTab& tab) {
  desktopTabEntry e;
  e.id = tab.ID;
  e.scope = tab.Scope;
  e.workspaceRoot = tab.WorkspaceRoot;
  e.accountKey = tab.AccountKey;
  e.topicId = tab.TopicID;
  e.sessionPath = std::string(TrimSpace(tab.SessionPath));
  if (tab.Ctrl) {
    if (std::string own(TrimSpace(tab.Ctrl->SessionPath())); !own.empty()) e.sessionPath = own;
  }
  e.serveSessionPath = std::string(TrimSpace(tab.ServeSessionPath));
  e.readOnly = tab.ReadOnly;
  e.model = tab.model;
  e.effort = tab.effort;
  if (boot::NormalizeTokenMode(tab.tokenMode) == "economy") e.tokenMode = "economy";
  if (std::string mode = currentTabMode(&tab); mode != "normal") e.mode = mode;
  e.goal = currentTabGoal(&tab);
  e.toolApprovalMode = persistedToolApprovalMode(currentTabToolApprovalMode(&tab));
  return e;
}

void TabRegistry::saveTabsLocked() { writeTabsLocked(activeTabID); }

void TabRegistry::writeTabsLocked(const std::string& active) {
  std::vector<desktopTabEntry> entries;
  for (const std::string& id : orderedTabIDsSnapshotLocked().ids) entries.push_back(tabEntryOf(*tabs.at(id)));
  const uint64_t version = account_.tabsFile.NextVersion();
  account_.tabsFile.Write(desktopConfigDir(), entries, active, version);
}

// ---- listing ----

// One strict load of the registry for the whole capture, and one for each revalidation: the
// owned-project checks of every project run against it.
Result<TabRegistry::ReadAccess> TabRegistry::captureReadAccess() const {
  ReadAccess access;
  access.snapshot = VUSK_TRY(account_.session.authenticatedAccountStorageSnapshot());
  CaseRootResolver resolver;
  auto loaded = loadProjectsFileStrict(&resolver);
  if (!loaded.ok()) return errLocalCaseUnavailable();
  std::vector<desktopProject> kept;
  for (const desktopProject& p : loaded->projects) {
    if (p.hidden || access.snapshot.key.empty() || p.ownerAccountKey != access.snapshot.key) continue;
    auto owned = ownedProjectAccessIn(p.root, access.snapshot, *loaded, resolver);
    if (!owned.ok()) continue;  // that project alone is left out
    if (owned->AccountKey != access.snapshot.key || owned->AuthGeneration != access.snapshot.generation ||
        owned->CaseID != p.caseId) {
      return errLocalCaseUnavailable();
    }
    access.accesses.push_back(*owned);
    kept.push_back(p);
  }
  access.registry = std::move(*loaded);
  std::vector<std::string> pinned;
  for (const std::string& root : access.registry.pinnedProjects) {
    if (std::any_of(kept.begin(), kept.end(), [&](const desktopProject& p) { return p.root == root; })) {
      pinned.push_back(root);
    }
  }
  access.registry.projects = std::move(kept);
  access.registry.pinnedProjects = std::move(pinned);
  access.registry.sidebarOrder = normalizeSidebarOrder(access.registry.sidebarOrder, access.registry.projects);
  if (!revalidateReadAccess(access)) return errLocalCaseUnavailable();
  return access;
}

bool TabRegistry::revalidateReadAccess(const ReadAccess& access) const {
  auto now = account_.session.authenticatedAccountStorageSnapshot();
  if (!now.ok() || now->key != access.snapshot.key || now->generation != access.snapshot.generation) return false;
  CaseRootResolver resolver;
  auto registry = loadProjectsFileStrict(&resolver);
  if (!registry.ok()) return false;
  for (const ownedProjectAccess& a : access.accesses) {
    if (!revalidateOwnedProjectIn(a, *now, *registry, resolver).ok()) return false;
  }
  return true;
}

json::Value TabRegistry::listLocked(const ReadAccess& access, const std::vector<std::string>& order) const {
  json::Value list = json::Value::array();
  for (const std::string& id : order) {
    const TabPtr& tab = tabs.at(id);
    TabAccessView view{tab->Scope, tab->WorkspaceRoot, tab->AccountKey};
    if (!tabAccessibleInProjectRegistry(&view, access.snapshot.key, access.registry)) continue;
    list.push_back(tabMeta(*tab, id == activeTabID));
  }
  return list;
}

json::Value TabRegistry::globalTabsWithoutRegistry() const {
  auto snapshot = account_.session.authenticatedAccountStorageSnapshot();
  if (!snapshot.ok() || snapshot->key.empty() || loadProjectsFileStrict().ok()) return json::Value::array();
  ReadAccess access;  // an empty registry: no case tab passes
  access.snapshot = *snapshot;
  std::shared_lock lock(mu);
  return listLocked(access, orderedTabIDsSnapshotLocked().ids);
}

json::Value TabRegistry::ListTabs() {
  auto access = captureReadAccess();
  if (!access.ok()) return globalTabsWithoutRegistry();
  json::Value list;
  bool repair = false;
  {
    std::shared_lock lock(mu);
    OrderedTabIDs order = orderedTabIDsSnapshotLocked();
    repair = order.changed;
    list = listLocked(*access, order.ids);
  }
  if (repair) {
    if (!revalidateReadAccess(*access)) return json::Value::array();
    std::unique_lock lock(mu);
    OrderedTabIDs order = orderedTabIDsSnapshotLocked();
    if (order.changed) tabOrder = order.ids;
    list = listLocked(*access, order.ids);
  }
  for (json::Value& meta : list) {
    if (meta["active"].get<bool>()) addGitBranch(meta);
  }
  if (!revalidateReadAccess(*access)) return json::Value::array();
  return list;
}

// ---- activation, order, closing ----

Status TabRegistry::SetActiveTab(const std::string& id) {
  const std::string key = signedInKey();
  std::lock_guard runtime(runtimeMutationMu);
  std::unique_lock lock(mu);
  auto it = tabs.find(id);
  if (it == tabs.end() || !OwnedBy(it->second, key)) return TabNotFound(id);
  if (activeTabID == id) return Ok();  // nothing to save; the serve proxy is the children's
  setActiveTabLocked(id);
  saveTabsLocked();
  return Ok();
}

Status TabRegistry::ReorderTabs(const std::vector<std::string>& ids) {
  const std::string key = signedInKey();
  std::unique_lock lock(mu);
  size_t owned = 0;
  for (const auto& [_, tab] : tabs) owned += OwnedBy(tab, key) ? 1 : 0;
  if (ids.size() != owned) return Error::New("tab order length mismatch");
  std::set<std::string> seen;
  for (const std::string& id : ids) {
    auto it = tabs.find(id);
    if (it == tabs.end() || !OwnedBy(it->second, key)) return TabNotFound(id);
    if (!seen.insert(id).second) return Error::New("duplicate tab " + Quote(id));
  }
  std::vector<std::string> order = ids;
  for (const std::string& id : orderedTabIDsSnapshotLocked().ids) {
    if (!seen.contains(id)) order.push_back(id);  // other accounts' tabs keep their order
  }
  tabOrder = std::move(order);
  saveTabsLocked();
  return Ok();
}

Status TabRegistry::CloseTab(const std::string& id) {
  const std::string key = signedInKey();
  std::unique_lock runtime(runtimeMutationMu);
  TabPtr tab;
  bool working = false;
  std::shared_ptr<control::SessionAPI> save;
  {
    std::unique_lock lock(mu);
    auto it = tabs.find(id);
    if (it == tabs.end() || !OwnedBy(it->second, key)) return TabNotFound(id);
    tab = it->second;
    OrderedTabIDs order = orderedTabIDsSnapshotLocked();
    if (order.changed) tabOrder = order.ids;
    std::vector<std::string> visible;
    for (const std::string& v : order.ids) {
      if (OwnedBy(tabs.at(v), key)) visible.push_back(v);
    }
    if (visible.size() < 2) return Error::New("cannot close the last tab");
    if (tab->Ctrl && !tab->ReadOnly && TrimSpace(tab->ServeSessionPath).empty()) save = tab->Ctrl;
    working = hasActiveRuntimeWork(tab.get());
    if (!working) markTabRemovedLocked(*tab);
    const auto pos_it = std::find(visible.begin(), visible.end(), id);
    int64_t p = pos_it == visible.end() ? 0 : pos_it - visible.begin();
    tabs.erase(it);
    tabOrder.erase(std::remove(tabOrder.begin(), tabOrder.end(), id), tabOrder.end());
    if (activeTabID == id) {
      // The right neighbour takes over, the left one when the rightmost closed.
      const int64_t n = static_cast<int64_t>(visible.size());
      if (p >= n - 1) p = n - 2;
      std::string next = visible[p];
      if (next == id) next = visible[p + 1];
      setActiveTabLocked(next);
    }
    saveTabsLocked();
  }
  runtime.unlock();
  // Written with no lock of the registry held: a long session would stall every listing and
  // every bridged event meanwhile. The child's grace is waited out in the background: the page
  // is answered at once.
  if (save) (void)save->Snapshot();
  if (hooks_.retireTabServeProc) {
    hooks_.retireTabServeProc(tab);
  } else if (hooks_.stopTabServeProc) {
    hooks_.stopTabServeProc(tab);
  }
  runtime.lock();
  if (hooks_.tabRemoved) hooks_.tabRemoved(tab->ID);
  if (tab->Ctrl && working && detachSessionRuntime(tab)) return Ok();
  closeTabRuntime(tab);
  return Ok();
}

void TabRegistry::closeTabRuntime(const TabPtr& tab) {
  if (!tab) return;
  if (hooks_.tabRemoved) hooks_.tabRemoved(tab->ID);
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::shared_lock lock(mu);
    ctrl = tab->Ctrl;
  }
  if (ctrl) {
    ctrl->SetSessionPath("");
    quiesceTabAutosave(tab);
    ctrl->Cancel();
    ctrl->Close();
    std::string host;
    {
      std::unique_lock lock(mu);
      host = std::exchange(tab->SharedHostKey, "");
    }
    if (!host.empty() && hooks_.releaseSharedHost) hooks_.releaseSharedHost(host);
  }
  if (auto sink = sinkOf(tab)) sink->clearContext();
}

void TabRegistry::RunShellForTab(const std::string& id, const std::string& command) {
  TabPtr tab = tabByID(id);
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::shared_lock lock(mu);
    if (!tab || tab->ReadOnly) return;
    ctrl = tab->Ctrl;
  }
  if (ctrl) (void)ctrl->RunShell(command);
}

bool TabRegistry::detachSessionRuntime(const TabPtr& tab) {
  if (!tab) return false;
  const std::string path = canonicalTabSessionPath(currentSessionPath(tab.get()));
  if (path.empty()) return false;
  // Set apart, its events reach nobody until a tab adopts it.
  if (auto sink = sinkOf(tab)) sink->clearContext();
  std::unique_lock lock(mu);
  tab->SessionPath = path;
  detachedSessions[path] = tab;
  return true;
}

}  // namespace vusk::desktop
