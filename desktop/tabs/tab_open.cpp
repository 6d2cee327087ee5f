// Opening topic tabs: the tab already showing the topic or session is made active, else a new
// tab is registered and its controller build started.
#include <algorithm>
#include <filesystem>

#include "desktop/account/pending_global_topics.h"
#include "desktop/sessions/sessions.h"
#include "desktop/tabs/account_places.h"
#include "desktop/tabs/global_workspace.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/topic_sessions.h"
#include "internal/base/strings.h"
#include "internal/config/paths.h"

namespace vusk::desktop {

namespace {

namespace fs = std::filesystem;


bool TabMatchesTopicTarget(const WorkspaceTab& tab, const std::string& scope, const std::string& root,
                           const std::string& topic, const std::string& key) {
  if (tab.Scope != scope || tab.TopicID != topic || key.empty() || tab.AccountKey != key) return false;
  return scope != "project" || normalizeProjectRoot(tab.WorkspaceRoot) == normalizeProjectRoot(root);
}

}  // namespace

Result<std::string> TabRegistry::globalWorkspaceFolder() const {
  return ensureGlobalWorkspaceRoot(options_.deploymentDesktopDir, signedInKey());
}

AccountPlaces TabRegistry::placesOf(const std::string& account_key) const {
  return accountPlaces(options_.deploymentDesktopDir, account_key);
}

Result<std::string> TabRegistry::requireGlobalTopicAccess(const std::string& topic_id) const {
  auto snapshot = account_.session.authenticatedAccountStorageSnapshot();
  if (!snapshot.ok() || TrimSpace(topic_id).empty()) return errGlobalConversationUnavailable();
  auto registry = loadProjectsFileStrict();
  // A topic made while the registry could not be read is the account's until it is written.
  const bool kept = pendingGlobalTopics().contains(desktopProjectsFilePath(), snapshot->key, topic_id);
  const desktopGlobalTopicAccount* account = nullptr;
  if (registry.ok()) {
    auto it = registry->globalAccounts.find(snapshot->key);
    if (it != registry->globalAccounts.end()) account = &it->second;
  }
  const bool listed = account && containsDesktopString(account->topics, topic_id);
  const bool archived = account && containsDesktopString(account->archivedTopics, topic_id);
  if (!(listed || kept) || archived) return errGlobalConversationUnavailable();
  return snapshot->key;
}

Result<std::string> TabRegistry::createGlobalTopic() {
  auto snapshot = account_.session.authenticatedAccountStorageSnapshot();
  if (!snapshot.ok()) return errGlobalConversationUnavailable();
  const std::string topic = newTopicID();
  // The strict read-modify-write: a concurrent change of the registry is never lost, and a
  // damaged registry is never overwritten (the topic is kept for the run instead).
  VUSK_TRY(enterNewGlobalTopic(snapshot->key, topic, [&] {
    return account_.session.authenticatedSessionGenerationCurrent(snapshot->generation);
  }));
  return topic;
}

std::vector<std::string> TabRegistry::knownSessionDirs() const {
  std::vector<std::string> dirs;
  auto add = [&dirs](const std::string& candidate) {
    const std::string trimmed(TrimSpace(candidate));
    if (trimmed.empty()) return;
    std::error_code ec;
    fs::path abs = fs::absolute(trimmed, ec);
    const std::string dir = ec ? trimmed : abs.lexically_normal().string();
    if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
  };
  auto exists = [](const std::string& dir) {
    std::error_code ec;
    return fs::is_directory(dir, ec);
  };
  add(config::SessionDir());
  // The signed-in account's global conversations; an earlier version's shared folders are no
  // account's (their conversations moved to the accounts that made them at sign-in).
  const std::string key = signedInKey();
  if (const std::string global = globalWorkspaceRoot(options_.deploymentDesktopDir, key); !global.empty()) {
    add(desktopSessionDir(global));
  }
  // The chat bots' conversations, shown read-only as before.
  if (const std::string bots = botWorkspaceRoot(options_.deploymentDesktopDir); !bots.empty()) {
    if (const std::string dir = desktopSessionDir(bots); exists(dir)) add(dir);
  }
  if (auto view = ownedProjectRegistrySnapshot(account_.session); view.ok()) {
    for (const desktopProject& p : view->registry.projects) {
      if (const std::string dir = desktopSessionDir(p.root); exists(dir)) add(dir);
    }
  }
  if (key.empty()) return dirs;
  std::shared_lock lock(mu);
  auto add_tab = [&](const WorkspaceTab& tab) {
    add(desktopSessionDir(tab.WorkspaceRoot));
    const std::string current = currentSessionPath(&tab);
    if (!fs::path(current).is_absolute()) return;
    const std::string folder = fs::path(current).parent_path().string();
    auto valid = validateSessionPath(folder, current);
    if (valid.ok() && canonicalTabSessionPath(valid->path) == canonicalTabSessionPath(current)) add(folder);
  };
  for (const auto& [_, tab] : tabs) {
    if (tab->AccountKey == key) add_tab(*tab);
  }
  for (const auto& [_, tab] : detachedSessions) add_tab(*tab);
  return dirs;
}

TopicSessionFound TabRegistry::findTopicSessionForTarget(const std::string& scope, const std::string& root,
                                                         const std::string& topic_id) const {
  TopicSessionFound found = findTopicSessionInDirs(knownSessionDirs(), scope, root, topic_id);
  if (!found.path.empty()) return found;
  // A runtime kept working after its tab closed may hold a session not yet on disk.
  const std::string key = signedInKey();
  std::shared_lock lock(mu);
  for (const auto& [path, tab] : detachedSessions) {
    if (TabMatchesTopicTarget(*tab, scope, root, topic_id, key)) {
      return {path, std::filesystem::path(path).parent_path().string()};
    }
  }
  return found;
}

Result<json::Value> TabRegistry::openProjectTab(const std::string& root, const std::string& topic_id, bool activate) {
  ownedProjectAccess access = VUSK_TRY(requireOwnedProject(account_.session, root));
  // The project lists the topic from its first opening on, so its session can pass to a child.
  if (auto view = ownedProjectRegistrySnapshot(account_.session); view.ok()) {
    const desktopProject* p = findOwnedProject(access.Root, view->key, view->registry);
    if (p && !containsDesktopString(p->topics, topic_id)) {
      VUSK_TRY(indexTopic("project", access.Root, topic_id, topicTitleFor("project", access.Root, topic_id)));
    }
  }
  const std::string session = findTopicSessionForTarget("project", access.Root, topic_id).path;
  return openTopicTabWithActivation("project", access.Root, topic_id, session, activate);
}

Result<json::Value> TabRegistry::openGlobalTab(const std::string& topic_in, bool activate) {
  std::string topic = topic_in;
  if (TrimSpace(topic).empty()) topic = VUSK_TRY(createGlobalTopic());
  VUSK_TRY(requireGlobalTopicAccess(topic));
  if (auto folder = globalWorkspaceFolder(); !folder.ok()) {
    return Error::New("create global workspace: " + folder.error().Text());
  }
  const std::string session = findTopicSessionForTarget("global", "", topic).path;
  return openTopicTabWithActivation("global", "", topic, session, activate);
}

bool tabInWorkspace(const WorkspaceTab* tab, const std::string& root) {
  return tab && tab->Scope == "project" && normalizeProjectRoot(tab->WorkspaceRoot) == normalizeProjectRoot(root);
}

Result<json::Value> TabRegistry::openTopicTabWithActivation(const std::string& scope, const std::string& root,
                                                            const std::string& topic_id,
                                                            const std::string& session_path, bool activate) {
  std::string key, workspace;
  if (scope == "global") {
    key = VUSK_TRY(requireGlobalTopicAccess(topic_id));
    workspace = VUSK_TRY(globalWorkspaceFolder());
  } else {
    ownedProjectAccess access = VUSK_TRY(requireOwnedProject(account_.session, root));
    key = access.AccountKey;
    workspace = access.Root;
  }
  const std::string canonical = canonicalTabSessionPath(session_path);
  TabPtr created, existing;
  bool holds_session = true;
  json::Value meta;
  {
    std::unique_lock lock(mu);
    TabPtr found;
    if (!canonical.empty()) {
      for (const auto& [id, tab] : tabs) {
        if (tab->AccountKey == key && canonicalTabSessionPath(currentSessionPath(tab.get())) == canonical) {
          found = tab;
          break;
        }
      }
    }
    if (!found) {
      for (const auto& [id, tab] : tabs) {
        if (TabMatchesTopicTarget(*tab, scope, workspace, topic_id, key)) {
          found = tab;
          break;
        }
      }
    }
    if (found) {
      if (activate) setActiveTabLocked(found->ID);
      holds_session = canonical.empty() || canonicalTabSessionPath(currentSessionPath(found.get())) == canonical;
      saveTabsLocked();
      meta = tabMeta(*found, found->ID == activeTabID);
      existing = found;
    } else {
      created = std::make_shared<WorkspaceTab>();
      created->ID = freshTabIDLocked();
      created->Scope = scope;
      created->WorkspaceRoot = workspace;
      created->AccountKey = key;
      created->TopicID = topic_id;
      created->TopicTitle = scope == "global" && topic_id.empty() ? std::string(kGlobalTopicTitle)
                                                                  : topicTitleFor(scope, scope == "project" ? workspace : "", topic_id);
      created->SessionPath = session_path;
      tabs[created->ID] = created;
      tabOrder.push_back(created->ID);
      if (activate) setActiveTabLocked(created->ID);
      saveTabsLocked();
      meta = tabMeta(*created, created->ID == activeTabID);
    }
  }
  if (existing && !holds_session) {
    // The topic's tab shows another of its sessions: the requested one is loaded into it. With
    // serve children the resume goes to the tab's serve process instead (its own feature).
    VUSK_TRY(rebindTabToSessionPath(existing, session_path));
    std::shared_lock lock(mu);
    meta = tabMeta(*existing, existing->ID == activeTabID);
  }
  if (created) {
    startTabControllerBuild(created);
    if (scope == "project") emitProjectTreeChanged();
  }
  if (meta["active"].get<bool>()) addGitBranch(meta);
  return meta;
}

}  // namespace vusk::desktop
