// Building a tab's controller on a task of its own, restoring the saved tabs and scoping them
// to the signed-in account. A build that finds its tab closed, replaced or of another account
// discards what it made; only one build or tab switch runs at a time (runtimeMutationMu).
#include <algorithm>
#include <filesystem>


#include "desktop/sessions/sessions.h"
#include "desktop/tabs/global_migration.h"
#include "desktop/tabs/global_workspace.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/topic_metadata.h"
#include "internal/base/log.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "internal/boot/assembly.h"
#include "internal/boot/token_mode.h"
#include "internal/config/load.h"
#include "internal/config/paths.h"
#include "internal/hook/trust.h"
#include "internal/fileutil/oserror.h"
#include "internal/sessionfile/listing.h"
#include "internal/sessionfile/session.h"

namespace vusk::desktop {

namespace {

namespace fs = std::filesystem;

constexpr std::chrono::seconds kSharedServerStartWait{15};

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The session file of the folder that the tab pins: as given when it lies inside, else the same
// file name inside the folder (a session recorded under another folder is re-homed).
std::string PinnedTabSessionPath(const std::string& dir, const std::string& path_in) {
  const std::string path = Trimmed(path_in);
  if (path.empty() || Trimmed(dir).empty()) return "";
  if (auto valid = validateSessionPath(dir, path); valid.ok()) return valid->path;
  const std::string name = fs::path(path).filename().string();
  if (name.empty() || name == "." || name == "/" || !name.ends_with(".jsonl")) return "";
  auto rehomed = validateSessionPath(dir, (fs::path(dir) / name).string());
  return rehomed.ok() ? rehomed->path : "";
}

}  // namespace

void applyStoredTabSettings(control::SessionAPI& ctrl, const WorkspaceTab& tab) {
  ctrl.EnableInteractiveApproval();
  const std::string mode = currentTabMode(&tab);
  ctrl.SetMode(mode == "plan" || mode == "plan-yolo", mode == "yolo" || mode == "plan-yolo");
  ctrl.SetToolApprovalMode(normalizeToolApprovalMode(tab.toolApprovalMode));
  ctrl.SetGoalWithResearchMode(Trimmed(tab.goal), "");
}

bool TabRegistry::tabRemovedForBuild(const TabPtr& tab) const {
  if (!tab) return true;
  std::shared_lock lock(mu);
  auto it = tabs.find(tab->ID);
  return tab->removed || it == tabs.end() || it->second != tab;
}

void TabRegistry::startTabControllerBuild(const TabPtr& tab) {
  const std::string key = signedInKey();
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  uint64_t generation = 0;
  {
    std::unique_lock lock(mu);
    auto it = tabs.find(tab->ID);
    if (it == tabs.end() || it->second != tab || tab->removed || key.empty() || tab->AccountKey != key) {
      lock.unlock();
      cancel();
      return;
    }
    generation = ++tab->buildGeneration;
    tab->buildCancel = cancel;
  }
  std::lock_guard lock(builds_mu_);
  builds_.emplace_back([this, tab, ctx = ctx, generation, cancel = cancel] {
    buildTabController(tab, ctx, generation, cancel);
  });
}

void TabRegistry::waitForBuilds() {
  for (;;) {
    std::vector<std::jthread> running;
    {
      std::lock_guard lock(builds_mu_);
      running.swap(builds_);
    }
    if (running.empty()) return;
    running.clear();  // joins
  }
}

bool TabRegistry::waitForTabBuild(const TabPtr& tab, std::chrono::milliseconds limit) {
  if (!tab) return true;
  std::shared_lock lock(mu);
  return build_ended_.wait_for(lock, limit, [&] { return !tab->buildCancel; });
}

void TabRegistry::buildTabController(const TabPtr& tab, const Context& ctx, uint64_t generation,
                                     std::function<void()> cancel) {
  std::lock_guard runtime(runtimeMutationMu);
  bool installed = false;
  std::string host_key;
  std::shared_ptr<plugin::Host> host;
  auto release_host = [&] {
    if (!host_key.empty() && hooks_.releaseSharedHost) hooks_.releaseSharedHost(host_key);
    host.reset();
  };
  struct ClearCancel {
    std::function<void()> fn;
    ~ClearCancel() { fn(); }
  } clear_cancel{[&] {
    {
      std::unique_lock lock(mu);
      if (tab->buildGeneration == generation) tab->buildCancel = nullptr;
    }
    build_ended_.notify_all();
    // An installed controller keeps using its context.
    if (!installed && cancel) cancel();
  }};
  auto announce = [this] {
    if (hooks_.emitReady) hooks_.emitReady();
  };
  auto fail = [&](const std::string& text) {
    {
      std::unique_lock lock(mu);
      tab->SharedHostKey.clear();
      if (!tabRemovedLocked(tab)) {
        tab->StartupErr = text;
        tab->Ready = true;
      }
    }
    release_host();
    announce();
  };

  if (tabRemovedForBuild(tab)) return;
  const std::string key = signedInKey();
  if (key.empty() || key != tab->AccountKey) return;
  std::shared_ptr<TabEventSink> sink;
  {
    std::unique_lock lock(mu);
    if (!tab->sink) tab->sink = std::make_shared<TabEventSink>(tab->ID, this);
    sink = tab->sink;
  }
  reconcileTabWithPinnedSessionMeta(tab);

  std::string root, topic, pinned_path;
  {
    std::shared_lock lock(mu);
    root = tab->WorkspaceRoot;
    topic = Trimmed(tab->TopicID);
    pinned_path = tab->SessionPath;
  }
  if (root.empty()) {
    std::error_code ec;
    root = fs::current_path(ec).string();
  }
  auto cfg = config::LoadForRoot(root, hook::IsTrusted(root));
  if (!cfg.ok()) {
    fail(cfg.error().Text());
    return;
  }
  if (tabRemovedForBuild(tab)) return;
  // Set before the assembly: the controller reports from its first step on.
  sink->setContext(account_.WindowContext().value_or(Context::Background()));

  std::string session_dir = desktopSessionDir(root);
  migrateLegacySessions(tab, config::SessionDir(), topic);
  if (!topic.empty()) {
    if (auto found = findTopicSessionForTarget(tab->Scope, tab->WorkspaceRoot, topic); !found.path.empty()) {
      session_dir = found.dir;
    }
  }
  std::string model_session = PinnedTabSessionPath(session_dir, pinned_path);
  if (!model_session.empty() && sessionfile::IsCleanupPending(model_session)) model_session.clear();
  if (model_session.empty() && Trimmed(pinned_path).empty() && !topic.empty()) {
    model_session = findTopicSession(session_dir, topic);
  }
  const std::string model = chooseTabModel(tab, *cfg, model_session);
  {
    const std::string now_key = signedInKey();  // read before mu: the sign-in lock orders first
    std::unique_lock lock(mu);
    if (tabRemovedLocked(tab) || now_key != tab->AccountKey) return;
    tab->model = model;
    tab->Label = model;
    saveTabsLocked();
  }
  host_key = tab->WorkspaceRoot.empty() ? std::string(kGlobalSharedHostKey) : tab->WorkspaceRoot;
  {
    const std::string now_key = signedInKey();
    std::unique_lock lock(mu);
    if (tabRemovedLocked(tab) || now_key != tab->AccountKey) return;
    tab->SharedHostKey = host_key;
  }
  if (hooks_.acquireSharedHost) host = hooks_.acquireSharedHost(host_key);
  // A server an earlier tab's build began starting in the background is not on the host until
  // it answers; waiting for it lets this build take it as it runs instead of starting another.
  if (host) (void)host->WaitDeferredSpawns(kSharedServerStartWait);

  boot::Options options;
  options.Model = model;
  options.EffortOverride = tab->effort;
  options.WorkspaceRoot = root;
  options.TokenMode = boot::NormalizeTokenMode(tab->tokenMode);
  options.SessionDir = session_dir;
  options.SessionsOwnFolderOnly = true;
  options.SharedHost = host;
  options.Sink = sink;
  options.CleanupPendingReconciler = reconcileDesktopCleanupPending;
  applyAccountPlaces(placesOf(tab->AccountKey), &options);
  auto built = boot::Build(ctx, std::move(options));
  if (!built.ok()) {
    fail(built.error().Text());
    return;
  }
  std::shared_ptr<control::Controller> ctrl = *built;
  if (tabRemovedForBuild(tab)) {
    ctrl->Close();
    {
      std::unique_lock lock(mu);
      tab->SharedHostKey.clear();
    }
    release_host();
    return;
  }
  if (hooks_.bindControllerDisplayRecorder) hooks_.bindControllerDisplayRecorder(tab, ctrl);
  applyStoredTabSettings(*ctrl, *tab);

  std::string path;
  if (const std::string dir = ctrl->SessionDir(); !dir.empty()) {
    migrateLegacySessions(tab, dir, topic);
    const std::string pinned = PinnedTabSessionPath(dir, tab->SessionPath);
    // A closed tab's child may still be saving the session: taken once it is free, never
    // replaced by a new one because it was held a moment longer.
    if (hooks_.awaitSessionReleased && !pinned.empty()) hooks_.awaitSessionReleased(pinned);
    if (!pinned.empty() && !sessionfile::IsCleanupPending(pinned)) {
      auto loaded = sessionfile::LoadSession(pinned);
      if (loaded.ok() && ctrl->Resume(*loaded, pinned).ok()) {
        path = pinned;
      } else if (!loaded.ok() && fileutil::ErrnoOf(loaded.error()) == ENOENT) {
        ctrl->SetSessionPath(pinned);  // the session starts empty at the pinned path
        path = pinned;
      }
    }
    if (path.empty() && !topic.empty()) {
      if (std::string newest = findTopicSession(dir, topic); !newest.empty()) {
        if (hooks_.awaitSessionReleased) hooks_.awaitSessionReleased(newest);
        auto loaded = sessionfile::LoadResumableSession(newest);
        if (loaded.ok() && ctrl->Resume(*loaded, newest).ok()) path = newest;
      }
    }
    if (path.empty()) {
      path = sessionfile::NewSessionPath(dir, ctrl->Label());
      ctrl->SetSessionPath(path);
    }
    persistTabSessionPath(tab, path);
    indexTabTopic(tab);
    if (TabTelemetrySnapshot saved = loadTelemetry(path); !saved.readFiles.empty() || saved.usage.requestCount > 0) {
      tab->telemetry->restore(saved);
    }
    if (attachExistingSessionRuntime(tab, path)) {
      // The runtime still working on this session serves the tab; the new one is not needed.
      ctrl->Close();
      release_host();
      announce();
      return;
    }
  }

  {
    std::unique_lock lock(mu);
    if (tabRemovedLocked(tab)) {
      lock.unlock();
      ctrl->Close();
      {
        std::unique_lock again(mu);
        tab->SharedHostKey.clear();
      }
      release_host();
      return;
    }
    tab->Ctrl = ctrl;
    tab->Label = ctrl->Label();
    tab->Ready = true;
    tab->StartupErr.clear();
    installed = true;
    saveTabsLocked();
  }
  announce();
}

Status TabRegistry::indexTopic(const std::string& scope, const std::string& root, const std::string& topic,
                               const std::string& title) {
  if (!hooks_.ensureTopicIndexed) return Ok();
  auto untitled = [](std::string_view t) {
    t = TrimSpace(t);
    return t.empty() || t == kDefaultTopicTitle || t == kGlobalTopicTitle;
  };
  // The stored title wins over a tab's copy, which may be older than a rename made meanwhile.
  const std::string stored = topicTitleFor(scope, root, topic);
  const std::string use = !untitled(stored) ? stored : untitled(title) ? std::string() : title;
  std::string source = hooks_.topicTitleSource ? hooks_.topicTitleSource(root, topic) : "";
  // An untitled topic nobody named stays the program's to title.
  if (use.empty() && Trimmed(source).empty()) source = "auto";
  return hooks_.ensureTopicIndexed(scope, root, topic, use, source);
}

void TabRegistry::indexTabTopic(const TabPtr& tab) {
  std::string scope, root, topic, title;
  {
    std::shared_lock lock(mu);
    scope = tab->Scope;
    root = tab->Scope == "global" ? std::string() : tab->WorkspaceRoot;
    topic = Trimmed(tab->TopicID);
    title = tab->TopicTitle;
  }
  if (topic.empty() || !hooks_.ensureTopicIndexed) return;
  if (Status st = indexTopic(scope, root, topic, title); st.ok()) {
    emitProjectTreeChanged();
  } else {
    log::Warn("desktop", "topic index", {{"tab", tab->ID}, {"err", st.error().Text()}});
  }
}

void TabRegistry::migrateLegacySessions(const TabPtr& tab, const std::string& dir, std::string& topic) {
  if (!hooks_.migrateLegacySessionsIntoOwnedTopics) return;
  const std::vector<std::string> made = hooks_.migrateLegacySessionsIntoOwnedTopics(tab, dir);
  if (made.empty()) return;
  emitProjectTreeChanged();
  std::unique_lock lock(mu);
  if (tab->Scope != "global") return;
  if (!Trimmed(tab->TopicID).empty()) {
    topic = Trimmed(tab->TopicID);  // a topic given meanwhile stays
    return;
  }
  // A global tab without a topic takes up the first conversation the migration gave one.
  tab->TopicID = made.front();
  lock.unlock();
  const std::string title = topicTitleFor("global", "", made.front());
  lock.lock();
  if (tab->TopicID == made.front()) tab->TopicTitle = title;
  topic = Trimmed(tab->TopicID);
  if (!tabRemovedLocked(tab)) saveTabsLocked();
}

bool TabRegistry::tabRemovedLocked(const TabPtr& tab) const {
  auto it = tabs.find(tab->ID);
  return tab->removed || it == tabs.end() || it->second != tab;
}

bool TabRegistry::attachExistingSessionRuntime(const TabPtr& tab, const std::string& path_in) {
  const std::string path = canonicalTabSessionPath(path_in);
  if (!tab || path.empty()) return false;
  auto usable = [](const TabPtr& t) {
    return t && !t->removed && t->Ready && Trimmed(t->StartupErr).empty() && t->Ctrl;
  };
  TabPtr source;
  {
    std::unique_lock lock(mu);
    if (tabRemovedLocked(tab)) return false;
    if (auto it = detachedSessions.find(path); it != detachedSessions.end() && usable(it->second)) {
      source = it->second;
      detachedSessions.erase(it);
    } else {
      for (const auto& [id, other] : tabs) {
        if (other != tab && usable(other) && canonicalTabSessionPath(currentSessionPath(other.get())) == path) {
          source = other;
          break;
        }
      }
      if (!source) return false;
      tabs.erase(source->ID);
      tabOrder.erase(std::remove(tabOrder.begin(), tabOrder.end(), source->ID), tabOrder.end());
      if (activeTabID == source->ID) setActiveTabLocked(tab->ID);
    }
    // The runtime's sink now speaks for this tab, and its telemetry comes along.
    tab->telemetry->copyFrom(*source->telemetry);
    if (source->sink) source->sink->retarget(tab->ID, account_.WindowContext().value_or(Context::Background()));
    tab->sink = source->sink;
    tab->Ctrl = source->Ctrl;
    tab->SessionPath = path;
    tab->SharedHostKey = source->SharedHostKey;
    tab->Label = source->Label;
    tab->Ready = true;
    tab->StartupErr.clear();
    tab->ActivityStatus = source->ActivityStatus;
    tab->model = source->model;
    tab->effort = source->effort;
    tab->tokenMode = source->tokenMode;
    tab->mode = source->mode;
    tab->goal = source->goal;
    tab->toolApprovalMode = source->toolApprovalMode;
    tab->disabledMCP = source->disabledMCP;
    tab->mcpOrder = source->mcpOrder;
    saveTabsLocked();
  }
  // Questions and approvals still waiting are shown again in the new tab.
  tab->Ctrl->ReplayPendingPrompts();
  return true;
}

std::string detachedRuntimeTabID(const std::string& canonical_path) {
  return "detached_" + Sha256Hex(canonical_path).substr(0, 16);
}

TabPtr TabRegistry::cloneDetachedRuntimeTab(const TabPtr& tab, const std::string& canonical_path) {
  auto clone = std::make_shared<WorkspaceTab>();
  clone->ID = detachedRuntimeTabID(canonical_path);
  clone->SessionPath = canonical_path;
  std::shared_lock lock(mu);
  clone->Scope = tab->Scope;
  clone->WorkspaceRoot = tab->WorkspaceRoot;
  clone->SharedHostKey = tab->SharedHostKey;
  clone->TopicID = tab->TopicID;
  clone->TopicTitle = tab->TopicTitle;
  clone->Ctrl = tab->Ctrl;
  clone->Label = tab->Label;
  clone->Ready = tab->Ready;
  clone->StartupErr = tab->StartupErr;
  clone->sink = tab->sink;
  clone->ActivityStatus = tab->ActivityStatus;
  clone->model = tab->model;
  clone->effort = tab->effort;
  clone->tokenMode = tab->tokenMode;
  clone->mode = tab->mode;
  clone->goal = tab->goal;
  clone->toolApprovalMode = tab->toolApprovalMode;
  clone->disabledMCP = tab->disabledMCP;
  clone->mcpOrder = tab->mcpOrder;
  clone->telemetry->copyFrom(*tab->telemetry);
  return clone;
}

bool TabRegistry::detachRuntimeForReplacement(const TabPtr& tab) {
  if (!tab) return false;
  const std::string path = canonicalTabSessionPath(currentSessionPath(tab.get()));
  if (path.empty()) return false;
  TabPtr clone = cloneDetachedRuntimeTab(tab, path);
  // The working runtime's events now belong to the set-apart record, shown to nobody.
  if (clone->sink) clone->sink->retarget(clone->ID, std::nullopt);
  std::unique_lock lock(mu);
  detachedSessions[path] = clone;
  return true;
}

Status TabRegistry::rebindTabToSessionPath(const TabPtr& tab, const std::string& path) {
  return rebindTabToLoadedSessionPath(tab, path, nullptr);
}

Status TabRegistry::rebindTabToLoadedSessionPath(const TabPtr& tab, const std::string& path_in,
                                                 std::shared_ptr<sessionfile::Session> preloaded) {
  const std::string path = canonicalTabSessionPath(path_in);
  if (!tab || path.empty()) return Error::New("session path is empty");
  std::lock_guard runtime(runtimeMutationMu);
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::shared_lock lock(mu);
    if (tabRemovedLocked(tab)) return Error::New("tab " + tab->ID + " is closed");
    ctrl = tab->Ctrl;
  }
  if (ctrl && !hasActiveRuntimeWork(tab.get())) {
    std::shared_ptr<sessionfile::Session> session = preloaded;
    if (!session) session = VUSK_TRY(sessionfile::LoadResumableSession(path));
    if (!tab->ReadOnly) (void)ctrl->Snapshot();
    VUSK_TRY(ctrl->Resume(session, path));
    persistTabSessionPath(tab, path);
    tab->telemetry->reset();
    if (TabTelemetrySnapshot saved = loadTelemetry(path); !saved.readFiles.empty() || saved.usage.requestCount > 0) {
      tab->telemetry->restore(saved);
    }
    return Ok();
  }
  // A turn still runs: it goes on apart, and a new controller takes up the session.
  if (ctrl) detachRuntimeForReplacement(tab);
  tab->telemetry->reset();  // the set-apart runtime took a copy
  {
    std::unique_lock lock(mu);
    tab->Ctrl = nullptr;
    tab->sink = std::make_shared<TabEventSink>(tab->ID, this);
    tab->SessionPath = path;
    tab->Ready = false;
    saveTabsLocked();
  }
  startTabControllerBuild(tab);
  return Ok();
}

// ---- restore and account scoping ----

void TabRegistry::restoreSavedTabs() {
  const desktopTabsFile file = loadTabsFile();
  // The titles are read before the lock: a display read may wait up to its time-out.
  std::vector<std::string> titles;
  for (const desktopTabEntry& e : file.tabs) {
    const bool project = e.scope == "project";
    titles.push_back(topicTitleFor(project ? "project" : "global", project ? e.workspaceRoot : "", e.topicId));
  }
  std::unique_lock lock(mu);
  for (size_t i = 0; i < file.tabs.size(); ++i) {
    const desktopTabEntry& e = file.tabs[i];
    auto tab = std::make_shared<WorkspaceTab>();
    const std::string saved = Trimmed(e.id);
    tab->ID = !saved.empty() && !tabs.contains(saved) ? saved : freshTabIDLocked();
    tab->Scope = e.scope == "project" ? "project" : "global";
    tab->AccountKey = validDesktopGlobalAccountKey(e.accountKey) ? e.accountKey : "";
    // A global tab works in its account's global workspace, whatever root its entry names.
    tab->WorkspaceRoot =
        tab->Scope == "global" ? globalWorkspaceRoot(options_.deploymentDesktopDir, tab->AccountKey) : e.workspaceRoot;
    tab->TopicTitle = titles[i];
    tab->TopicID = e.topicId;
    tab->SessionPath = e.sessionPath;
    tab->ServeSessionPath = e.serveSessionPath;
    tab->ReadOnly = e.readOnly;
    tab->model = e.model;
    tab->effort = e.effort;
    tab->tokenMode = e.tokenMode.empty() ? "full" : e.tokenMode;
    tab->mode = restoredTabMode(e.mode);
    tab->goal = e.goal;
    tab->toolApprovalMode = restoredToolApprovalMode(tab->mode, e.toolApprovalMode);
    tab->removed = true;  // suspended until its account signs in
    tabs[tab->ID] = tab;
    tabOrder.push_back(tab->ID);
  }
  restoredActiveTabID_ = file.activeTab;
  // An older spelling ("yolo-plan", an approval the mode overrides) or a repaired entry (a taken
  // id, untrimmed paths) is written back once, so the file says what the tabs are; the saved
  // active tab stays for the sign-in that comes.
  desktopTabsFile restored{.activeTab = file.activeTab};
  for (const std::string& id : orderedTabIDsSnapshotLocked().ids) restored.tabs.push_back(tabEntryOf(*tabs.at(id)));
  if (encodeDesktopTabsFile(restored).value_or("") != encodeDesktopTabsFile(file).value_or("")) {
    writeTabsLocked(file.activeTab);
  }
}

void TabRegistry::suspendTab(const TabPtr& tab) {
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string host;
  {
    std::unique_lock lock(mu);
    markTabRemovedLocked(*tab);
    ctrl = std::exchange(tab->Ctrl, nullptr);
    host = std::exchange(tab->SharedHostKey, "");
    tab->Ready = false;
  }
  if (hooks_.stopTabServeProc) hooks_.stopTabServeProc(tab);
  if (auto sink = sinkOf(tab)) sink->clearContext();
  quiesceTabAutosave(tab);
  {
    // Suspension is not a close: the tab saves again once its account is back.
    std::unique_lock lock(mu);
    tab->autosave = std::make_shared<TabAutosave>();
  }
  if (ctrl) {
    if (!tab->ReadOnly) (void)ctrl->Snapshot();
    ctrl->Cancel();
    ctrl->Close();
  }
  if (!host.empty() && hooks_.releaseSharedHost) hooks_.releaseSharedHost(host);
}

void TabRegistry::applyAuthenticatedGlobalTabScope(const std::string& key) {
  // The global topics' files are the account's own from now on; its global conversations an
  // earlier version kept with every account's move to it before its tabs are built.
  setGlobalTopicsAccount(key);
  const MovedSessions moved =
      key.empty() ? MovedSessions{} : migrateSharedGlobalConversations(options_.deploymentDesktopDir, key);
  // The account's global tabs were restored before anyone signed in, so without their titles:
  // read now from its own file (outside the lock: a display read may wait).
  std::map<std::string, std::string> titles;
  if (!key.empty()) {
    std::vector<std::string> topics;
    {
      std::shared_lock lock(mu);
      for (const auto& [_, tab] : tabs) {
        if (tab->AccountKey == key && tab->Scope == "global" && !Trimmed(tab->TopicID).empty()) topics.push_back(tab->TopicID);
      }
    }
    for (const std::string& topic : topics) titles[topic] = topicTitleFor("global", "", topic);
  }
  std::vector<TabPtr> suspend, build;
  {
    std::lock_guard runtime(runtimeMutationMu);
    std::unique_lock lock(mu);
    for (const std::string& id : orderedTabIDsSnapshotLocked().ids) {
      const TabPtr& tab = tabs.at(id);
      if (!key.empty() && tab->AccountKey == key) {
        for (std::string* path : {&tab->SessionPath, &tab->ServeSessionPath}) {
          if (auto it = moved.find(Trimmed(*path)); it != moved.end()) *path = it->second;
        }
        if (auto it = titles.find(tab->TopicID); it != titles.end() && tab->Scope == "global") tab->TopicTitle = it->second;
        if (tab->removed || !tab->Ctrl) {
          tab->removed = false;  // kept in scope: builds may run again
          build.push_back(tab);
        }
      } else if (!tab->removed || tab->Ctrl) {
        suspend.push_back(tab);
      }
    }
    // The account's active tab: the saved one when it is the account's, else its first.
    TabPtr active = activeTabLocked(key);
    if (!active) {
      auto it = tabs.find(restoredActiveTabID_);
      if (it != tabs.end() && !key.empty() && it->second->AccountKey == key) active = it->second;
    }
    if (!active && !build.empty()) active = build.front();
    if (active) setActiveTabLocked(active->ID);
    else if (!activeTabID.empty() && !activeTabLocked(key)) setActiveTabLocked("");
    if (!build.empty() || !suspend.empty()) saveTabsLocked();
  }
  for (const TabPtr& tab : suspend) suspendTab(tab);
  if (key.empty()) return;
  if (build.empty()) {
    bool has_tab = false;
    {
      std::shared_lock lock(mu);
      for (const auto& [_, tab] : tabs) has_tab = has_tab || tab->AccountKey == key;
    }
    if (!has_tab) {
      if (auto opened = OpenGlobalTab(""); !opened.ok()) {
        log::Warn("desktop", "blank global tab for the account", {{"err", opened.error().Text()}});
      }
    }
    return;
  }
  for (const TabPtr& tab : build) startTabControllerBuild(tab);
}

void TabRegistry::snapshotAndCloseAllTabs() {
  waitForBuilds();
  std::vector<TabPtr> all;
  {
    std::shared_lock lock(mu);
    for (const auto& [_, tab] : tabs) all.push_back(tab);
    for (const auto& [_, tab] : detachedSessions) all.push_back(tab);
  }
  for (const TabPtr& tab : all) {
    if (auto sink = sinkOf(tab)) sink->clearContext();
    quiesceTabAutosave(tab);
    std::shared_ptr<control::SessionAPI> ctrl;
    std::string host;
    {
      std::unique_lock lock(mu);
      ctrl = std::exchange(tab->Ctrl, nullptr);
      host = std::exchange(tab->SharedHostKey, "");
    }
    if (!ctrl) continue;
    if (!tab->ReadOnly && Trimmed(tab->ServeSessionPath).empty()) (void)ctrl->Snapshot();
    ctrl->Close();
    if (!host.empty() && hooks_.releaseSharedHost) hooks_.releaseSharedHost(host);
  }
  waitForAutosaves();
}

}  // namespace vusk::desktop
