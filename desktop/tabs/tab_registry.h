// The registry of workspace tabs: every tab of every account by id, the display order and the
// active tab, and the runtimes kept alive after their tab closed mid-turn. Lookups only ever
// return tabs of the signed-in account; a project tab also needs its folder to still be an
// owned project of that account.
//
// Lock order: runtimeMutationMu, then mu, then a tab's own locks. mu is never held across a
// controller build, an HTTP request or a wait for a child; the tabs file is written under it
// (its writer orders the writes).
//
//   TabRegistry tabs(account, {});
//   auto list = tabs.ListTabs();            // the page's records, in display order
//   VUSK_TRY(tabs.SetActiveTab(id));
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/account/account.h"
#include "desktop/tabs/account_places.h"
#include "desktop/tabs/tab_event_sink.h"
#include "desktop/account/project_access.h"
#include "desktop/tabs/topic_sessions.h"
#include "desktop/tabs/workspace_tab.h"
#include "internal/config/config.h"
#include "internal/plugin/host.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/sessionfile/session.h"

namespace vusk::desktop {

// A new controller takes the tab's stored settings: interactive approval, mode, tool approval
// mode and goal.
void applyStoredTabSettings(control::SessionAPI& ctrl, const WorkspaceTab& tab);

class TabRegistry {
 public:
  // What the registry calls of the features around it; each may be unset.
  struct Hooks {
    std::function<void(std::string_view reason)> invalidateRedTeamActiveTab;
    std::function<void(const TabPtr&)> stopTabServeProc;
    // A closed tab's child: asked to end, its grace waited out elsewhere.
    std::function<void(const TabPtr&)> retireTabServeProc;
    // Returns once no closed tab's child still holds the session file.
    std::function<void(const std::string& session_path)> awaitSessionReleased;
    // A tab left the registry (closed, its topic or session removed).
    std::function<void(const std::string& tab_id)> tabRemoved;
    std::function<void(const std::string& host_key)> releaseSharedHost;
    // The tool-server host shared by the controllers of one folder; none: each its own.
    std::function<std::shared_ptr<plugin::Host>(const std::string& host_key)> acquireSharedHost;
    // `agent:ready`, straight to the page rather than through the ordered queue.
    std::function<void()> emitReady;
    // The usage metrics, when they are on: every in-process event, written out after a turn.
    std::function<void(const event::Event&)> observeMetrics;
    // Names the topic after its first exchange; true when it did (and announced it).
    std::function<bool(const TabPtr&)> maybeAutoTitleTopic;
    // The topic titles of a scope root ("" for the global workspace): the title a tab shows,
    // the title's source ("auto" or "manual"), and setting both. Unset: every topic is untitled.
    std::function<std::string(const std::string& scope, const std::string& root, const std::string& topic)>
        topicTitleForTab;
    std::function<std::string(const std::string& root, const std::string& topic)> topicTitleSource;
    std::function<Status(const std::string& root, const std::string& topic, const std::string& title,
                         const std::string& source)>
        setTopicTitleWithSource;
    // Enters the topic a tab names into its project's list (or the global files) with the
    // title and source given.
    std::function<Status(const std::string& scope, const std::string& root, const std::string& topic,
                         const std::string& title, const std::string& source)>
        ensureTopicIndexed;
    // Sessions written before topics existed become topics of their project or of the global
    // workspace; the topics made, in order.
    std::function<std::vector<std::string>(const TabPtr& tab, const std::string& session_dir)>
        migrateLegacySessionsIntoOwnedTopics;
    // Attaches the recorder of the display texts of submitted messages to a new controller.
    std::function<void(const TabPtr& tab, const std::shared_ptr<control::SessionAPI>& ctrl)>
        bindControllerDisplayRecorder;
    // Runs `body` holding the session display leases' fence for writing.
    std::function<void(const std::function<void()>& body)> withSessionDisplayFence;
    // Runs a task's body so that a crash inside is kept as a pending crash report.
    std::function<void(std::string_view task, const std::function<void()>& body)> runGuarded;
  };
  struct Options {
    std::string deploymentDesktopDir;  // the global workspace's parent when a profile applies
    Hooks hooks;
  };
  TabRegistry(Account& account, Options options);
  ~TabRegistry();

  // ---- lookups ----
  // An id blank after trimming means the active tab; any other is looked up as given.
  TabPtr tabByID(std::string_view id) const;
  TabPtr activeTab() const;
  // For callers holding mu: the account-key check only, no file access.
  TabPtr tabByIDLocked(std::string_view id, const std::string& key) const;
  TabPtr activeTabLocked(const std::string& key) const;
  // The signed-in account's storage key; empty when nobody is signed in.
  std::string signedInKey() const;

  // ---- bound methods ----
  // The signed-in account's tab records in display order; every failure gives [].
  json::Value ListTabs();
  Status SetActiveTab(const std::string& id);
  Status ReorderTabs(const std::vector<std::string>& ids);
  Status CloseTab(const std::string& id);

  // ---- opening tabs ----
  Result<json::Value> OpenProjectTab(const std::string& root, const std::string& topic_id) {
    return openProjectTab(root, topic_id, true);
  }
  // An empty topic id makes a new global topic first.
  Result<json::Value> OpenGlobalTab(const std::string& topic_id) { return openGlobalTab(topic_id, true); }
  // The same, leaving the active tab as it is (a scheduled task runs in the topic's tab without
  // switching the user's view).
  Result<json::Value> openProjectTabInactive(const std::string& root, const std::string& topic_id) {
    return openProjectTab(root, topic_id, false);
  }
  Result<json::Value> openGlobalTabInactive(const std::string& topic_id) { return openGlobalTab(topic_id, false); }
  Result<json::Value> openProjectTab(const std::string& root, const std::string& topic_id, bool activate);
  Result<json::Value> openGlobalTab(const std::string& topic_id, bool activate);
  // A given session of a topic; the path must lie in one of the account's session folders.
  Result<json::Value> OpenTopicSession(const std::string& scope, const std::string& root,
                                       const std::string& topic_id, const std::string& session_path);
  // The single-surface opening: the session, else the project or global topic; then every
  // other tab of the account closes.
  Result<json::Value> ActivateTopic(const std::string& scope, const std::string& root, const std::string& topic_id,
                                    const std::string& session_path);
  // A blank surface: an untouched blank tab or an unused blank topic is reused when there is one.
  Result<json::Value> EnsureBlankTab(const std::string& scope, const std::string& root) {
    return ensureBlankTab(scope, root, true);
  }
  // Always a new topic in a new tab.
  Result<json::Value> CreateBlankTab(const std::string& scope, const std::string& root) {
    return ensureBlankTab(scope, root, false);
  }
  Result<json::Value> EnsureBlankSurface(const std::string& scope, const std::string& root);
  Result<json::Value> CreateBlankSurface(const std::string& scope, const std::string& root);
  Result<json::Value> ensureBlankTab(const std::string& scope, const std::string& root, bool reuse);
  // Makes the tab active and closes every other tab of the signed-in account (a working one
  // goes on as a detached runtime).
  Result<json::Value> keepOnlyVisibleTab(const std::string& id);
  // keepOnlyVisibleTab for the active tab, else the account's first.
  Status applySingleSurfaceTabPolicy();
  // The session file as validated inside one of the known session folders.
  Result<std::string> sessionDirForPath(const std::string& path) const;
  // Shows another session in the tab: resumed by its idle controller, else (a turn still running)
  // the working runtime is set apart and a new controller is built on the session.
  Status rebindTabToSessionPath(const TabPtr& tab, const std::string& path);
  // The same with a session the caller already loaded from `path` (a new controller built for a
  // still-working tab reads the file again).
  Status rebindTabToLoadedSessionPath(const TabPtr& tab, const std::string& path,
                                      std::shared_ptr<sessionfile::Session> preloaded);
  Result<json::Value> openTopicTabWithActivation(const std::string& scope, const std::string& root,
                                                 const std::string& topic_id, const std::string& session_path,
                                                 bool activate);
  // The signed-in account's key when the topic is one of its live global topics.
  Result<std::string> requireGlobalTopicAccess(const std::string& topic_id) const;
  // A new global topic of the signed-in account, at the front of its list.
  Result<std::string> createGlobalTopic();
  // The signed-in account's global workspace, made when missing.
  Result<std::string> globalWorkspaceFolder() const;
  // What keeps an account's conversations to its own (account_places.h).
  AccountPlaces placesOf(const std::string& account_key) const;
  // The session folders the signed-in account may see, absolute, without repeats.
  std::vector<std::string> knownSessionDirs() const;
  TopicSessionFound findTopicSessionForTarget(const std::string& scope, const std::string& root,
                                              const std::string& topic_id) const;

  // ---- what the page holds for a tab's turn to end (tab_followups.cpp) ----
  // The page's follow-ups kept for a page loaded again (its web process died): opaque records of
  // its own, for the signed-in account's tab and this sign-in only. A list past its caps is
  // refused and the one kept stays.
  Status KeepFollowUps(std::string_view tab_id, json::Value records);
  // The list kept for the tab in this sign-in; [] for any other.
  json::Value FollowUps(std::string_view tab_id) const;

  // ---- controller builds ----
  // Starts the build of the tab's controller on a task of its own; returns at once.
  void startTabControllerBuild(const TabPtr& tab);
  bool tabRemovedForBuild(const TabPtr& tab) const;
  // Waits for every build started so far (tests, shutdown).
  void waitForBuilds();
  // Waits, up to `limit`, until the tab has no controller build in flight; false when one still
  // runs. Who starts the tab's child waits: the child takes the file the build is binding.
  bool waitForTabBuild(const TabPtr& tab, std::chrono::milliseconds limit);
  // The saved tabs of desktop-tabs.json, registered without controllers, none active; the file
  // is written back once when what was read differs from what this program would write.
  void restoreSavedTabs();
  // At sign-in: the account's tabs built (a blank global tab when it has none), others
  // suspended; empty key: every tab suspended.
  void applyAuthenticatedGlobalTabScope(const std::string& key);
  // Shutdown: snapshots and closes every controller.
  void snapshotAndCloseAllTabs();

  // ---- helpers for the operations that open, build and scope tabs (caller holds mu) ----
  OrderedTabIDs orderedTabIDsSnapshotLocked() const;
  void setActiveTabLocked(const std::string& id);
  void markTabRemovedLocked(WorkspaceTab& tab);
  // Writes desktop-tabs.json with every registered tab, of every account.
  void saveTabsLocked();
  // The same with `active` as the file's active tab.
  void writeTabsLocked(const std::string& active);
  // A fresh id not yet registered.
  std::string freshTabIDLocked() const;
  // Ends a closed tab's controller: no session file any more, cancelled, closed, host released.
  void closeTabRuntime(const TabPtr& tab);
  // Keeps a closed tab's still-working runtime apart from the registry under its session path.
  bool detachSessionRuntime(const TabPtr& tab);
  // The branch metadata of a pinned session file that lies in a session folder of the account,
  // or (outside them) in the folder its own record names.
  struct PinnedMeta {
    std::string path;  // validated
    sessionfile::BranchMeta meta;
  };
  std::optional<PinnedMeta> pinnedSessionMeta(const std::string& path) const;
  // Re-points the tab at the scope, project and topic its pinned session records, when the
  // signed-in account may use them; else leaves it as it is.
  void reconcileTabWithPinnedSessionMeta(const TabPtr& tab);
  // The session's own model when it is configured, else the tab's, else the default; a model no
  // longer configured falls back, with a notice to the tab.
  std::string chooseTabModel(const TabPtr& tab, config::Config& cfg, const std::string& session);
  // A warning notice in the tab's conversation, through its sink.
  void noticeForTab(const std::string& id, const std::string& text);
  // ---- session paths (tab_session_paths.cpp) ----
  // The in-process session path, canonical, on the tab; the tabs file saved while it is open.
  void rememberTabSessionPath(const TabPtr& tab, const std::string& path);
  // The path the tab's serve process reports (as given): every tab's display leases go stale,
  // the tab's once more when the path changed; the metadata is written after (a failure logged).
  void rememberTabServeSessionPath(const TabPtr& tab, const std::string& path);
  // Every tab's display generation advances (the caller holds the display fence). Takes no
  // lock: the sign-in change calls it under the sign-in lock.
  void invalidateSessionDisplayAuthorities();
  // The generation a display lease of the tab records and checks (caller holds mu).
  uint64_t sessionDisplayGenerationLocked(const WorkspaceTab& tab) const;
  // The same, taking the display fence first.
  void invalidateSessionDisplayAuthoritiesForMutation();
  // Sets a copy of the tab's still-working runtime apart under its session path; the tab keeps
  // its record for the session it is given next.
  bool detachRuntimeForReplacement(const TabPtr& tab);
  TabPtr cloneDetachedRuntimeTab(const TabPtr& tab, const std::string& canonical_path);
  // Hands the runtime still working on the session (detached, or another open tab's) to `tab`.
  bool attachExistingSessionRuntime(const TabPtr& tab, const std::string& session_path);
  // The tab's controller runs the user's shell command; a read-only tab runs nothing.
  void RunShellForTab(const std::string& id, const std::string& command);

  // ---- events, telemetry and autosave (tab_event_sink.cpp) ----
  struct TelemetryTarget {
    TabPtr tab;  // an open tab, else a detached runtime, by id
    std::shared_ptr<control::SessionAPI> ctrl;
    std::string sessionPath;  // the controller's; empty when none
  };
  TelemetryTarget telemetryTab(const std::string& id) const;
  void observeMetrics(const event::Event& ev);
  const std::shared_ptr<TabSinkGate>& sinkGate() const { return sink_gate_; }
  // Shutdown, first: a runtime still working afterwards (a controller need not stop at once)
  // reports to nobody; returns once the events being handled are through.
  void closeEventSinks() { sink_gate_->close(); }
  // The tab's sink, read under mu (a rebind replaces it).
  std::shared_ptr<TabEventSink> sinkOf(const TabPtr& tab) const;
  // `project-tree:changed`, after the cached session lists were dropped.
  void emitProjectTreeChanged();
  // An account-bound event about the tab, for the page: nothing without the window or when the
  // tab is not the signed-in account's; dropped at delivery once the sign-in changed.
  void emitAuthenticatedTabRuntimeEvent(const std::string& id, const std::string& name, json::Value args);
  // Whether the stored status changed.
  bool setTabActivityStatus(const std::string& id, const std::string& status);
  // The status the project tree shows for the tab.
  std::string tabActivityStatus(const TabPtr& tab) const;
  // Saves the in-process session: nothing for a read-only tab or one its serve process owns.
  Status snapshotTab(const TabPtr& tab);
  // After a finished turn: one save task per tab, requests during a run merged into one more.
  void scheduleTabSnapshot(const std::string& id);
  // No autosave of the tab starts again; waits for the one running.
  void quiesceTabAutosave(const TabPtr& tab);
  void waitForAutosaves();

  Account& account() { return account_; }
  // For the features that fill their hooks once the registry exists; set before any tab runs.
  Hooks& hooks() { return hooks_; }

  mutable std::shared_mutex mu;
  std::map<std::string, TabPtr> tabs;
  std::vector<std::string> tabOrder;
  std::string activeTabID;
  std::map<std::string, TabPtr> detachedSessions;  // canonical session path -> runtime
  std::mutex runtimeMutationMu;

 private:
  struct ReadAccess {
    AccountStorageSnapshot snapshot;
    std::vector<ownedProjectAccess> accesses;
    desktopProjectFile registry;
  };
  Result<ReadAccess> captureReadAccess() const;
  bool revalidateReadAccess(const ReadAccess& access) const;
  json::Value listLocked(const ReadAccess& access, const std::vector<std::string>& order) const;
  // With a registry that cannot be read no case can be vouched for: the account's global tabs
  // alone, so their conversations go on.
  json::Value globalTabsWithoutRegistry() const;

  void buildTabController(const TabPtr& tab, const Context& ctx, uint64_t generation,
                          std::function<void()> cancel);
  void suspendTab(const TabPtr& tab);
  bool tabRemovedLocked(const TabPtr& tab) const;
  // Writes scope, root and topic into the session's branch metadata.
  Status saveTabSessionMeta(const WorkspaceTab& tab, const std::string& path);
  // The metadata written (a failure ignored), then the path remembered.
  void persistTabSessionPath(const TabPtr& tab, const std::string& path);
  WorkspaceTab sessionMetaOf(const TabPtr& tab) const;
  Result<json::Value> blankGlobalTabFor(const std::string& key);
  std::string topicTitleFor(const std::string& scope, const std::string& root, const std::string& topic) const;
  bool blankTabMatchesTargetLocked(const WorkspaceTab& tab, const std::string& scope, const std::string& root,
                                   const std::string& key) const;
  Status resetReusableBlankTabTitle(WorkspaceTab& tab, const std::string& scope, const std::string& root);
  std::string indexedBlankTopicIDLocked(const std::string& scope, const std::string& root,
                                        const std::string& key) const;
  void removeVisibleTabRuntime(const TabPtr& tab);
  // The legacy migration of one session folder; a global tab without a topic takes the first
  // topic made. `topic` follows the tab's.
  // The topic entered into its project's list and title files (ensureTopicIndexed); a title
  // nobody named keeps the source `auto`. indexTabTopic: the tab's, once its session is bound.
  Status indexTopic(const std::string& scope, const std::string& root, const std::string& topic,
                    const std::string& title);
  void indexTabTopic(const TabPtr& tab);
  void migrateLegacySessions(const TabPtr& tab, const std::string& dir, std::string& topic);
  bool autosaveAuthorityCurrent(const TabPtr& tab, const std::string& key, uint64_t generation,
                                const std::optional<ownedProjectAccess>& access) const;
  void tabSnapshotLoop(const TabPtr& tab, TabAutosave& save, const std::string& key, uint64_t generation,
                       const std::optional<ownedProjectAccess>& access);

  Account& account_;
  Options options_;
  Hooks& hooks_ = options_.hooks;
  std::shared_ptr<TabSinkGate> sink_gate_ = std::make_shared<TabSinkGate>();
  std::atomic<uint64_t> displayEpoch_{0};  // added to every tab's own display generation
  std::string restoredActiveTabID_;  // under mu: the saved active tab, until its account signs in
  std::condition_variable_any build_ended_;  // with mu: a tab's buildCancel was cleared
  std::mutex builds_mu_;  // guards builds_ and autosaves_
  std::vector<std::jthread> builds_;
  struct AutosaveTask {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<AutosaveTask> autosaves_;
};

// A project tab of the folder (roots compared normalised).
bool tabInWorkspace(const WorkspaceTab* tab, const std::string& root);

// "detached_" and 16 hex digits of the SHA-256 of the canonical session path.
std::string detachedRuntimeTabID(const std::string& canonical_path);

// The tabs-file record of a tab.
desktopTabEntry tabEntryOf(const WorkspaceTab& tab);

}  // namespace vusk::desktop
