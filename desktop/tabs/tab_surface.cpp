// Opening a given session of a topic, the blank surfaces (a fresh untitled topic, reusing an
// untouched blank tab or an unused blank topic), and the single-surface layouts that keep one
// tab of the account open.
#include <algorithm>
#include <set>

#include "desktop/account/pending_global_topics.h"
#include "desktop/account/project_order.h"
#include "desktop/sessions/sessions.h"
#include "desktop/tabs/tab_registry.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/boot/token_mode.h"
#include "internal/config/paths.h"

namespace vusk::desktop {

namespace {

constexpr std::string_view kAutoTitleSource = "auto";

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::string ScopeOf(const std::string& scope) { return Trimmed(scope) == "project" ? "project" : "global"; }

bool OnlySystemMessages(const std::vector<provider::Message>& history) {
  return std::all_of(history.begin(), history.end(), [](const provider::Message& m) { return m.Role == "system"; });
}

}  // namespace

std::string TabRegistry::topicTitleFor(const std::string& scope, const std::string& root,
                                       const std::string& topic) const {
  if (hooks_.topicTitleForTab) return hooks_.topicTitleForTab(scope, root, topic);
  return std::string(kDefaultTopicTitle);
}

Result<std::string> TabRegistry::sessionDirForPath(const std::string& path) const {
  for (const std::string& dir : knownSessionDirs()) {
    if (auto valid = validateSessionPath(dir, path); valid.ok()) return valid->path;
  }
  return Error::New("session path outside known session dirs: " + path);
}

Result<json::Value> TabRegistry::OpenTopicSession(const std::string& scope_in, const std::string& root_in,
                                                  const std::string& topic_id, const std::string& session_path) {
  const std::string scope = ScopeOf(scope_in);
  std::string root;
  if (scope == "project") {
    root = VUSK_TRY(requireOwnedProject(account_.session, root_in)).Root;
  } else {
    VUSK_TRY(requireGlobalTopicAccess(topic_id));
  }
  const std::string resolved = VUSK_TRY(sessionDirForPath(session_path));
  return openTopicTabWithActivation(scope, root, topic_id, resolved, true);
}

Result<json::Value> TabRegistry::ActivateTopic(const std::string& scope, const std::string& root,
                                               const std::string& topic_id, const std::string& session_path) {
  json::Value meta;
  if (!Trimmed(session_path).empty()) {
    meta = VUSK_TRY(OpenTopicSession(scope, root, topic_id, session_path));
  } else if (Trimmed(scope) == "project") {
    meta = VUSK_TRY(OpenProjectTab(root, topic_id));
  } else {
    meta = VUSK_TRY(OpenGlobalTab(topic_id));
  }
  return keepOnlyVisibleTab(meta["id"].get<std::string>());
}

Result<json::Value> TabRegistry::EnsureBlankSurface(const std::string& scope, const std::string& root) {
  json::Value meta = VUSK_TRY(ensureBlankTab(scope, root, true));
  return keepOnlyVisibleTab(meta["id"].get<std::string>());
}

Result<json::Value> TabRegistry::CreateBlankSurface(const std::string& scope, const std::string& root) {
  json::Value meta = VUSK_TRY(ensureBlankTab(scope, root, false));
  return keepOnlyVisibleTab(meta["id"].get<std::string>());
}

bool TabRegistry::blankTabMatchesTargetLocked(const WorkspaceTab& tab, const std::string& scope,
                                              const std::string& root, const std::string& key) const {
  if (tab.Scope != scope || key.empty() || tab.AccountKey != key) return false;
  if (scope == "project" && tab.WorkspaceRoot != root) return false;
  if (!Trimmed(tab.ServeSessionPath).empty()) return false;
  if (!tab.Ctrl) return Trimmed(tab.SessionPath).empty();
  return !hasActiveRuntimeWork(&tab) && OnlySystemMessages(tab.Ctrl->History());
}

Status TabRegistry::resetReusableBlankTabTitle(WorkspaceTab& tab, const std::string& scope, const std::string& root) {
  const std::string topic = Trimmed(tab.TopicID);
  if (topic.empty()) return Ok();
  const std::string topic_root = scope == "project" ? root : "";
  const std::string source = hooks_.topicTitleSource ? hooks_.topicTitleSource(topic_root, topic) : "";
  if (source != kAutoTitleSource) return Ok();  // a title the user gave stays
  if (hooks_.setTopicTitleWithSource) {
    VUSK_TRY(hooks_.setTopicTitleWithSource(topic_root, topic, std::string(kDefaultTopicTitle),
                                            std::string(kAutoTitleSource)));
  }
  tab.TopicTitle = kDefaultTopicTitle;
  return Ok();
}

std::string TabRegistry::indexedBlankTopicIDLocked(const std::string& scope, const std::string& root,
                                                   const std::string& key) const {
  std::vector<std::string> stored;
  if (scope == "project") {
    const desktopProjectFile registry = loadProjectsFile();
    for (const desktopProject& p : registry.projects) {
      if (p.root == root) {
        stored = p.topics;
        break;
      }
    }
  } else {
    auto registry = loadProjectsFileStrict();
    if (!registry.ok()) return "";
    if (auto it = registry->globalAccounts.find(key); it != registry->globalAccounts.end()) stored = it->second.topics;
  }
  std::set<std::string> open;
  for (const auto& [_, tab] : tabs) {
    if (tab->Scope != scope || Trimmed(tab->TopicID).empty()) continue;
    if (scope == "project" ? tab->WorkspaceRoot == root : tab->AccountKey == key) open.insert(tab->TopicID);
  }
  auto index = topicSessionIndexForDir(config::SessionDir());
  for (const std::string& topic : orderedTopicIDs(stored, {})) {
    if (open.contains(topic)) continue;
    if (topicTitleFor(scope, scope == "project" ? root : "", topic) != kDefaultTopicTitle) continue;
    if (index.ok() && topicSessionIndexHasTopic(**index, topic)) continue;
    // A topic whose session lives in the project's own folder is not blank either.
    if (scope == "project" && !findTopicSession(desktopSessionDir(root), topic).empty()) continue;
    return topic;
  }
  return "";
}

Result<json::Value> TabRegistry::ensureBlankTab(const std::string& scope_in, const std::string& root_in, bool reuse) {
  const std::string scope = ScopeOf(scope_in);
  std::string key, topic_root, workspace;
  uint64_t generation = 0;
  if (scope == "project") {
    ownedProjectAccess access = VUSK_TRY(requireOwnedProject(account_.session, root_in));
    key = access.AccountKey;
    generation = access.AuthGeneration;
    topic_root = workspace = access.Root;
  } else {
    auto snap = account_.session.authenticatedAccountStorageSnapshot();
    if (!snap.ok() || snap->key.empty()) return errGlobalConversationUnavailable();
    key = snap->key;
    generation = snap->generation;
    auto folder = globalWorkspaceFolder();
    if (!folder.ok()) return Error::New("create global workspace: " + folder.error().Text());
    workspace = *folder;
  }

  TabPtr created;
  json::Value meta;
  {
    std::unique_lock lock(mu);
    if (reuse) {
      OrderedTabIDs order = orderedTabIDsSnapshotLocked();
      if (order.changed) tabOrder = order.ids;
      for (const std::string& id : order.ids) {
        const TabPtr& tab = tabs.at(id);
        if (!blankTabMatchesTargetLocked(*tab, scope, workspace, key)) continue;
        VUSK_TRY(resetReusableBlankTabTitle(*tab, scope, topic_root));
        setActiveTabLocked(tab->ID);
        meta = tabMeta(*tab, true);
        saveTabsLocked();
        lock.unlock();
        addGitBranch(meta);
        return meta;
      }
    }
    created = std::make_shared<WorkspaceTab>();
    if (TabPtr active = activeTabLocked(key)) {
      // A new surface carries on with the settings the user works with; the goal stays behind.
      created->model = active->model;
      created->effort = active->effort;
      created->tokenMode = boot::NormalizeTokenMode(active->tokenMode);
      created->mode = currentTabMode(active.get());
      created->toolApprovalMode = currentTabToolApprovalMode(active.get());
      created->disabledMCP = active->disabledMCP;
      created->mcpOrder = active->mcpOrder;
    }
    std::string topic = reuse ? indexedBlankTopicIDLocked(scope, topic_root, key) : "";
    if (topic.empty()) {
      topic = newTopicID();
      if (hooks_.setTopicTitleWithSource) {
        VUSK_TRY(hooks_.setTopicTitleWithSource(topic_root, topic, std::string(kDefaultTopicTitle),
                                                std::string(kAutoTitleSource)));
      }
      if (scope == "project") {
        // A project's topic list only orders the sidebar: a failed save loses no conversation.
        // The edit goes through the strict read-modify-write: a lenient read of a damaged
        // registry is never saved over it.
        (void)updateProjectsFile([&](desktopProjectFile& registry) -> Status {
          for (desktopProject& p : registry.projects) {
            if (p.root == topic_root || sameCaseProfileRoot(p.root, topic_root)) {
              p.topics = prependUniqueString(p.topics, topic);
              break;
            }
          }
          return Ok();
        });
      } else {
        // The strict read-modify-write: the account's topics are never lost to a race, and a
        // damaged registry keeps the topic for the run instead.
        VUSK_TRY(enterNewGlobalTopic(key, topic, [&] {
          return account_.session.authenticatedSessionGenerationCurrent(generation);
        }));
      }
    }
    created->ID = freshTabIDLocked();
    created->Scope = scope;
    created->WorkspaceRoot = workspace;
    created->AccountKey = key;
    created->TopicID = topic;
    created->TopicTitle = topicTitleFor(scope, topic_root, topic);
    tabs[created->ID] = created;
    tabOrder.push_back(created->ID);
    setActiveTabLocked(created->ID);
    saveTabsLocked();
    meta = tabMeta(*created, true);
  }
  startTabControllerBuild(created);
  emitProjectTreeChanged();
  addGitBranch(meta);
  return meta;
}

Result<json::Value> TabRegistry::keepOnlyVisibleTab(const std::string& id) {
  const std::string key = signedInKey();
  std::vector<TabPtr> removed;
  json::Value meta;
  {
    std::unique_lock lock(mu);
    auto it = tabs.find(id);
    if (it == tabs.end() || key.empty() || it->second->AccountKey != key) {
      return Error::New("tab " + Quote(id) + " not found");
    }
    setActiveTabLocked(id);
    for (auto other = tabs.begin(); other != tabs.end();) {
      const TabPtr& tab = other->second;
      if (tab->ID == id || tab->AccountKey != key) {
        ++other;
        continue;
      }
      if (tab->Ctrl && !tab->ReadOnly && Trimmed(tab->ServeSessionPath).empty()) (void)tab->Ctrl->Snapshot();
      if (!tab->Ctrl || !hasActiveRuntimeWork(tab.get())) markTabRemovedLocked(*tab);
      removed.push_back(tab);
      other = tabs.erase(other);
    }
    std::vector<std::string> order{id};
    for (const std::string& other : tabOrder) {
      if (other != id && tabs.contains(other)) order.push_back(other);
    }
    tabOrder = std::move(order);
    saveTabsLocked();
    meta = tabMeta(*tabs.at(id), true);
  }
  for (const TabPtr& tab : removed) removeVisibleTabRuntime(tab);
  emitProjectTreeChanged();
  addGitBranch(meta);
  return meta;
}

void TabRegistry::removeVisibleTabRuntime(const TabPtr& tab) {
  if (!tab) return;
  if (hooks_.tabRemoved) hooks_.tabRemoved(tab->ID);
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::shared_lock lock(mu);
    ctrl = tab->Ctrl;
  }
  if (ctrl && !tab->ReadOnly && Trimmed(tab->ServeSessionPath).empty()) (void)ctrl->Snapshot();
  if (ctrl && hasActiveRuntimeWork(tab.get()) && detachSessionRuntime(tab)) return;
  if (hooks_.stopTabServeProc) hooks_.stopTabServeProc(tab);
  {
    std::unique_lock lock(mu);
    markTabRemovedLocked(*tab);
  }
  closeTabRuntime(tab);
}

Status TabRegistry::applySingleSurfaceTabPolicy() {
  const std::string key = signedInKey();
  std::string keep;
  {
    std::shared_lock lock(mu);
    if (TabPtr active = activeTabLocked(key)) keep = active->ID;
    for (const std::string& id : tabOrder) {
      auto it = tabs.find(id);
      if (keep.empty() && it != tabs.end() && !key.empty() && it->second->AccountKey == key) keep = id;
    }
    if (keep.empty() && activeTabID.empty()) {
      for (const auto& [id, tab] : tabs) {
        if (keep.empty() && !key.empty() && tab->AccountKey == key) keep = id;
      }
    }
  }
  if (keep.empty()) return Ok();
  auto kept = keepOnlyVisibleTab(keep);
  return kept.ok() ? Ok() : Status(kept.error());
}

}  // namespace vusk::desktop
