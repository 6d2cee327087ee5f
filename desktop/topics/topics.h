// Topics of projects and of the global workspace: creating them, entering a topic a tab names
// into its project's list, automatic titles, and renaming. The titles live in the topic
// metadata files (topic_metadata.h); the lists in the projects registry, always changed through
// its strict read-modify-write so a concurrent change is never lost.
//
//   auto topics = std::make_shared<Topics>(registry);
//   topics->installHooks(registry.hooks());
//   json::Value meta = VUSK_TRY(topics->CreateTopic("project", root, ""));  // {id, title, createdAt}
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "desktop/account/project_access.h"
#include "desktop/tabs/tab_registry.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

// A project topic's deletion not yet finished in its metadata files.
struct TopicDeleteCleanupEntry {
  std::string accountKey, caseId, topicId;
  bool operator==(const TopicDeleteCleanupEntry&) const = default;
};

// "<scope>_session_" and 16 hex digits of the SHA-256 of the canonical session path.
std::string projectSessionNodeKey(const std::string& scope, const std::string& session_path);

class Topics : public std::enable_shared_from_this<Topics> {
 public:
  explicit Topics(TabRegistry& tabs) : tabs_(tabs) {}

  // The metadata first (title, source, creation time), then the registry lists the topic.
  Result<json::Value> CreateTopic(const std::string& scope, const std::string& root, const std::string& title);
  // A global topic a persisted launch intent promised (id, title, creation time), re-created for
  // the expected account and sign-in generation exactly so; {id, title, createdAt}. A stored
  // title, source or time that differs is refused, never overwritten.
  Result<json::Value> ensureGlobalTopicForExpectedAccount(const std::string& key, uint64_t generation,
                                                          const std::string& topic, const std::string& title,
                                                          int64_t created);
  // The title and source are written, and a project topic is put at the front of its list.
  Status ensureTopicIndexed(const std::string& scope, const std::string& root, const std::string& topic,
                            const std::string& title, const std::string& source);
  // The user's title: source `manual` first, then the title, the open tabs and every session's
  // branch metadata of the topic.
  // A blank title removes the stored title and source.
  Status RenameTopic(const std::string& topic, const std::string& title);
  // At the front of (or out of) the pinned list of the topic's project or global workspace.
  Status SetTopicPinned(const std::string& topic, bool pinned);
  // From a turn the tab's serve child accepted, while the topic still has the default title.
  bool maybeAutoTitleServeTopic(const TabPtr& tab, const std::string& text);
  // After a finished turn: from the first user message of the tab's session file.
  bool maybeAutoTitleTopic(const TabPtr& tab);

  // The open tabs of the topic show `title`; the topic's session files record it.
  void updateOpenTopicTitle(const std::string& scope, const std::string& root, const std::string& topic,
                            const std::string& title);
  void updateTopicSessionTitles(const std::string& scope, const std::string& root, const std::string& topic,
                                const std::string& title);

  // The sidebar's tree (a list of nodes); every failure gives [].
  json::Value ListProjectTree();

  // ---- deleting and trashing ----
  // The topic leaves its project's lists (journalled first) and its metadata files; its sessions
  // stay. A global topic leaves the account's lists.
  Status DeleteTopic(const std::string& topic);
  // Every tab of the topic closed (children stopped first), its sessions moved into the trash of
  // their own folders, then the project topic deleted or the global one archived.
  Status TrashTopic(const std::string& topic);
  // Finishes the journalled deletions of the project; true when `target` was among them.
  Result<bool> recoverTopicDeleteCleanups(const ownedProjectAccess& access, const std::string& target);
  // The same for every owned project; the roots whose recovery failed (logged, left out).
  std::vector<std::string> recoverAllTopicDeleteCleanups();

  // ---- single sessions ----
  // The session of a known folder: its tabs closed (children stopped first), its jobs torn
  // down, then its files (sidecars, checkpoints, jobs, subagents) moved into the folder's trash.
  Status DeleteSession(const std::string& path);
  // Moves a trashed session back and enters its topic into its project or the live global topics.
  Status RestoreSession(const std::string& trashed_path);

  // The untopiced sessions of an owned project's session folder become topics of the project
  // (the global folder is never migrated); the topics made, in order.
  std::vector<std::string> migrateLegacySessionsIntoOwnedTopics(const std::string& dir);
  std::vector<std::string> migrateLegacySessionsForTarget(const std::string& dir, const std::string& root);

  // Fills the registry's title hooks with these operations (they keep this object alive).
  void installHooks(TabRegistry::Hooks& hooks);

 private:
  // The tree when the registry cannot be read: the global folder, naming the file and the reason.
  json::Value unreadableRegistryTree(const AccountStorageSnapshot& snapshot, const Error& err);
  // Announces a new automatic title (open tabs, session metadata, the tree).
  void announceTitle(const std::string& scope, const std::string& root, const std::string& topic,
                     const std::string& title);
  // The root of an open project tab of the signed-in account showing the topic.
  std::optional<std::string> openTabProjectRoot(const std::string& topic);

  struct TrashTarget {
    std::string dir, path, name;
  };
  struct RemovedTabs {
    std::vector<TabPtr> tabs;
    bool noneLeft = false;
    std::string scope, root, topic;  // of the first removed tab
  };
  Result<std::vector<TrashTarget>> topicTrashTargets(const std::string& topic);
  // Tears down each target session's jobs in the removed tabs' controllers, closes those, then
  // moves each session into its folder's trash: at once, or (a job outliving the grace) marked
  // and moved by a task of its own once the job is gone. The first failure is returned.
  Status trashAfterJobsStop(const std::vector<TabPtr>& removed, const std::vector<TrashTarget>& targets);
  // Takes the signed-in account's matching tabs and detached runtimes out of the registry, then
  // stops each one's child (before any of its files move), ends its turn and saves it, and
  // closes it unless the caller still has to tear down its session's jobs.
  RemovedTabs removeTabsWhere(const std::function<bool(const WorkspaceTab&)>& matches, bool close = true);
  Status restoreSessionTopicIndex(const std::string& dir, const std::string& path);
  Status deleteGlobalTopic(const std::string& topic, bool archive);
  Result<bool> recoverTopicDeleteCleanupsLocked(const ownedProjectAccess& access, const std::string& target);

  TabRegistry& tabs_;
};

}  // namespace vusk::desktop
