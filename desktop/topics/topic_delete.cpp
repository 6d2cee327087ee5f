// Deleting a topic (its registry entry and metadata; its sessions stay) and trashing one (its
// tabs closed, its children stopped, its sessions moved into the trash of their own folders,
// then the topic deleted or, for a global topic, archived).
//
// A project topic's deletion is journalled in `<root>/.vusk/desktop-topic-delete-cleanup.json`
// before the registry changes, so that a deletion cut short between the registry save and the
// metadata clean-up is finished by the next recovery instead of showing the topic again.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "desktop/account/pending_global_topics.h"
#include "desktop/account/project_access.h"
#include "desktop/serve/tab_serve_proc.h"
#include "desktop/sessions/sessions.h"
#include "desktop/tabs/topic_metadata.h"
#include "desktop/topics/topics.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/sessionfile/listing.h"

namespace vusk::desktop {
namespace fs = std::filesystem;
namespace {

// Removes topics from the registry and their metadata, with or without moving their sessions to
// the trash. For a project topic the order is journal entry, registry, metadata, then the entry's
// removal; recovery replays whatever entries remain, and one mutex keeps the two apart. Global
// topics use no journal: they are deleted or archived in a registry update. TrashTopic gathers the
// session files, detaches the tabs, moves the files and only then takes one of these two routes.
constexpr std::string_view kJournalName = "desktop-topic-delete-cleanup.json";
// A larger file is refused as a whole, not cut: the limit is 524288 bytes.
constexpr size_t kJournalCap = 512 * 1024;
constexpr size_t kJournalMaxEntries = 256;
// Applies to each removed tab in turn, so three tabs with stuck turns can hold removeTabsWhere for
// about 15 seconds.
constexpr auto kStopTurnWait = std::chrono::seconds(5);

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

std::string JournalPath(const std::string& root) { return root + "/.vusk/" + std::string(kJournalName); }

// Deletions and their recoveries never overlap.
std::mutex& TopicDeleteMu() {
  static std::mutex mu;
  return mu;
}

// Absent: false. A link or anything but the expected kind: refused.
Result<bool> PresentNoFollow(const std::string& path, bool dir) {
  // lstat looks at the link itself instead of its target. Only ENOENT means absent; another error,
  // such as a denied permission, is refused so that an unreadable folder is not taken for an empty
  // journal.
  struct stat st{};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return errLocalCaseUnavailable();
  }
  if (S_ISLNK(st.st_mode) || (dir ? !S_ISDIR(st.st_mode) : !S_ISREG(st.st_mode))) return errLocalCaseUnavailable();
  return true;
}

// An absent folder or file is an empty journal; anything unexpected refuses the whole file.
// Entries lead to metadata being deleted, so none is used from a journal that does not parse
// completely. Both writers load before they save, so content refused here is not overwritten
// either.
Result<std::vector<TopicDeleteCleanupEntry>> LoadJournal(const std::string& root) {
  std::vector<TopicDeleteCleanupEntry> entries;
  if (!VUSK_TRY(PresentNoFollow(root + "/.vusk", true))) return entries;
  if (!VUSK_TRY(PresentNoFollow(JournalPath(root), false))) return entries;
  auto bytes = readFileWithTimeout(JournalPath(root), std::chrono::milliseconds(0));
  if (!bytes.ok() || bytes->size() > kJournalCap) return errLocalCaseUnavailable();
  json::Value v = json::Value::parse(*bytes, nullptr, false);
  if (v.is_discarded() || !v.is_object()) return errLocalCaseUnavailable();
  for (auto it = v.begin(); it != v.end(); ++it) {
    if (it.key() != "version" && it.key() != "entries") return errLocalCaseUnavailable();
  }
  if (!v.contains("version") || !v["version"].is_number_integer() || v["version"].get<int64_t>() != 1) {
    return errLocalCaseUnavailable();
  }
  if (!v.contains("entries")) return entries;
  const json::Value& list = v["entries"];
  if (!list.is_array() || list.size() > kJournalMaxEntries) return errLocalCaseUnavailable();
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const json::Value& e : list) {
    // Exactly three members, and each of the three names is required below, so an entry with an
    // extra or misspelt field is refused.
    if (!e.is_object() || e.size() != 3) return errLocalCaseUnavailable();
    TopicDeleteCleanupEntry entry;
    for (auto [field, name] : {std::pair{&entry.accountKey, "accountKey"}, std::pair{&entry.caseId, "caseId"},
                               std::pair{&entry.topicId, "topicId"}}) {
      if (!e.contains(name) || !e[name].is_string()) return errLocalCaseUnavailable();
      *field = e[name].get<std::string>();
    }
    // A repeated account, case and topic refuses the file too; DeleteTopic keeps to this by
    // reusing an entry that is already there.
    if (!validDesktopGlobalAccountKey(entry.accountKey) || entry.caseId.size() > 256 ||
        !validDesktopTopicID(entry.topicId) ||
        !seen.emplace(entry.accountKey, entry.caseId, entry.topicId).second) {
      return errLocalCaseUnavailable();
    }
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Replaces the whole journal. An empty list leaves the file in place with no entries, which
// LoadJournal reads the same way as an absent file.
Status SaveJournal(const std::string& root, const std::vector<TopicDeleteCleanupEntry>& entries) {
  json::Value list = json::Value::array();
  for (const TopicDeleteCleanupEntry& e : entries) {
    list.push_back({{"accountKey", e.accountKey}, {"caseId", e.caseId}, {"topicId", e.topicId}});
  }
  json::Value v = {{"version", 1}, {"entries", list}};
  return writeTopicMetadataAtomic(JournalPath(root), v.dump(2), 0600);
}

}  // namespace

// Takes the mutex and calls the Locked form. The mutex is not recursive, so code that already
// holds it, as DeleteTopic does while deleting a project topic, must not come through here.
Result<bool> Topics::recoverTopicDeleteCleanups(const ownedProjectAccess& access, const std::string& target) {
  std::lock_guard serial(TopicDeleteMu());
  return recoverTopicDeleteCleanupsLocked(access, target);
}

// Needs the deletion mutex held. The result is true only if this run removed the metadata of
// `target`; ListProjectTree passes an empty target and looks only at the error.
Result<bool> Topics::recoverTopicDeleteCleanupsLocked(const ownedProjectAccess& access, const std::string& target) {
  const std::string& root = access.Root;
  std::vector<TopicDeleteCleanupEntry> entries = VUSK_TRY(LoadJournal(root));
  // The usual case ends here, before the ownership check and the registry load.
  if (entries.empty()) return false;
  AuthSession& session = tabs_.account().session;
  VUSK_TRY(revalidateOwnedProject(session, access));
  const desktopProjectFile registry = VUSK_TRY(loadProjectsFileStrict());
  const desktopProject* project = findOwnedProject(root, access.AccountKey, registry);
  if (!project || project->caseId != access.CaseID) return errLocalCaseUnavailable();
  bool found = false;
  for (size_t i = 0; i < entries.size(); ++i) {
    const TopicDeleteCleanupEntry& e = entries[i];
    // One entry of another account or case stops the recovery without rewriting the journal, since
    // acting on it would delete metadata on behalf of someone else.
    if (e.accountKey != access.AccountKey || e.caseId != access.CaseID) return errLocalCaseUnavailable();
    // The registry decides. For an entry t1, a project still listing t1 and t2 keeps t1 and its
    // metadata, and the entry is merely dropped; a project listing only t2 has the metadata of t1
    // removed.
    if (containsDesktopString(project->topics, e.topicId)) continue;  // the deletion never reached the registry
    // On failure the journal keeps this entry and those after it: if b fails in a, b, c, then b
    // and c stay for the next run.
    if (Status st = deleteTopicMetadata(root, e.topicId); !st.ok()) {
      (void)SaveJournal(root, std::vector<TopicDeleteCleanupEntry>(entries.begin() + i, entries.end()));
      return st.error();
    }
    if (e.topicId == target) found = true;
  }
  // Clears the skipped entries along with the finished ones.
  VUSK_TRY(SaveJournal(root, {}));
  return found;
}

// Returns the roots whose recovery failed. The list is also empty when the registry view cannot be
// had, so empty alone does not prove that every project was visited.
std::vector<std::string> Topics::recoverAllTopicDeleteCleanups() {
  std::vector<std::string> failed;
  auto view = ownedProjectRegistrySnapshot(tabs_.account().session);
  if (!view.ok()) return failed;
  for (const desktopProject& p : view->registry.projects) {
    auto access = requireOwnedProject(tabs_.account().session, p.root);
    Result<bool> done = access.ok() ? recoverTopicDeleteCleanups(*access, "") : Result<bool>(access.error());
    if (!done.ok()) {
      // One damaged or foreign case folder must not hide the others.
      log::Warn("desktop", "topic delete recovery", {{"root", p.root}, {"err", done.error().Text()}});
      failed.push_back(p.root);
    }
  }
  return failed;
}

// Tries three owners in turn: a project of the account that has the topic, an interrupted deletion
// that still names it, and last the account's global topics.
Status Topics::DeleteTopic(const std::string& topic_in) {
  const std::string topic = Trimmed(topic_in);
  if (!validDesktopTopicID(topic)) return Error::New("topicID is required");
  AuthSession& session = tabs_.account().session;
  auto owned = uniqueOwnedProjectTopicAccess(session, topic);
  if (!owned.ok()) return errLocalCaseUnavailable();
  if (owned->has_value()) {
    const ownedProjectAccess& access = **owned;
    std::lock_guard serial(TopicDeleteMu());
    // Ownership was established before the wait for the mutex, so it is confirmed again before
    // anything is written.
    VUSK_TRY(revalidateOwnedProject(session, access));
    std::vector<TopicDeleteCleanupEntry> journal = VUSK_TRY(LoadJournal(access.Root));
    const TopicDeleteCleanupEntry entry{access.AccountKey, access.CaseID, topic};
    // A repeated attempt reuses the entry left by the earlier one.
    if (std::find(journal.begin(), journal.end(), entry) == journal.end()) {
      // A 257th entry would make LoadJournal refuse the whole journal, so the deletion is refused
      // instead.
      if (journal.size() >= kJournalMaxEntries) return errLocalCaseUnavailable();
      journal.push_back(entry);
    }
    // The folder may not exist yet, and the journal inside it has to be on disk before the
    // registry changes.
    VUSK_TRY(ensureTopicMetadataDirectoryDurable(access.Root + "/.vusk", 0700));
    VUSK_TRY(SaveJournal(access.Root, journal));
    // If this save fails, the entry stays behind harmlessly: recovery finds the topic still listed
    // and drops the entry without touching the metadata.
    VUSK_TRY(mutateOwnedProject(session, access.Root, [&](desktopProject& p, desktopProjectFile&) -> Status {
      p.topics = removeString(p.topics, topic);
      p.pinnedTopics = removeString(p.pinnedTopics, topic);
      if (p.mainTopicId == topic) p.mainTopicId.clear();
      return Ok();
    }));
    // Once the registry is saved the topic counts as deleted, so a failed clean-up is logged and
    // the call still succeeds. The journal is rewritten without the entry only after the metadata
    // is gone.
    if (Status cleaned = deleteTopicMetadata(access.Root, topic); cleaned.ok()) {
      journal.erase(std::remove(journal.begin(), journal.end(), entry), journal.end());
      (void)SaveJournal(access.Root, journal);
    } else {
      // The entry stays; the next recovery (before the tree is built) finishes the clean-up.
      log::Warn("desktop", "topic metadata clean-up", {{"topic", topic}, {"err", cleaned.error().Text()}});
    }
    if (revalidateOwnedProject(session, access).ok()) tabs_.emitProjectTreeChanged();
    return Ok();
  }
  // An interrupted deletion of this topic in one of the account's projects is finished here.
  auto view = ownedProjectRegistrySnapshot(session);
  if (!view.ok()) return errLocalCaseUnavailable();
  bool finished = false;
  // Projects that cannot be accessed or recovered are passed over, so one bad folder does not keep
  // the topic from being found in another.
  for (const desktopProject& p : view->registry.projects) {
    auto access = requireOwnedProject(session, p.root);
    if (!access.ok()) continue;
    auto done = recoverTopicDeleteCleanups(*access, topic);
    if (!done.ok()) {
      log::Warn("desktop", "topic delete recovery", {{"root", p.root}, {"err", done.error().Text()}});
      continue;
    }
    finished = finished || *done;
  }
  if (finished) return Ok();
  return deleteGlobalTopic(topic, false);
}

// With `archive` the topic moves to the archived list and keeps its metadata, and
// restoreSessionTopicIndex can take it back from there. Without it, metadata and registry entry
// both go.
Status Topics::deleteGlobalTopic(const std::string& topic, bool archive) {
  auto snapshot = tabs_.account().session.authenticatedAccountStorageSnapshot();
  if (!snapshot.ok()) return errGlobalConversationUnavailable();
  if (!tabs_.requireGlobalTopicAccess(topic).ok()) return errGlobalConversationUnavailable();
  // A kept topic is in the registry's list before anything of it is removed.
  VUSK_TRY(writeBackPendingGlobalTopics());
  if (!archive) VUSK_TRY(deleteTopicMetadata("", topic));
  VUSK_TRY(updateProjectsFile([&](desktopProjectFile& registry) -> Status {
    auto it = registry.globalAccounts.find(snapshot->key);
    // Tested inside the update, against the registry being changed, because the access check above
    // ran on an earlier state.
    if (it == registry.globalAccounts.end() || !containsDesktopString(it->second.topics, topic)) {
      return errGlobalConversationUnavailable();
    }
    it->second.topics = removeString(it->second.topics, topic);
    it->second.pinnedTopics = removeString(it->second.pinnedTopics, topic);
    if (archive) it->second.archivedTopics = prependUniqueString(it->second.archivedTopics, topic);
    return Ok();
  }));
  tabs_.emitProjectTreeChanged();
  return Ok();
}

// Collects the topic's files from two sources: sessions whose listing records the topic, and open
// or detached tabs that belong to it. Nothing is moved here, so one target that fails validation
// stops the operation while all is still in place.
Result<std::vector<Topics::TrashTarget>> Topics::topicTrashTargets(const std::string& topic) {
  std::vector<TrashTarget> targets;
  std::set<std::string> added;
  auto add = [&](const std::string& dir, const std::string& path) -> Status {
    const ValidSessionPath valid = VUSK_TRY(validateSessionPath(dir, path));
    // A session that is both listed and open in a tab arrives twice; the validated path lets only
    // the first through.
    if (!added.insert(valid.path).second) return Ok();
    VUSK_TRY(validateSessionTrashTarget(dir, valid.path, valid.name));
    targets.push_back({dir, valid.path, valid.name});
    return Ok();
  };
  for (const std::string& dir : tabs_.knownSessionDirs()) {
    std::error_code ec;
    if (!fs::is_directory(dir, ec)) continue;
    const std::vector<sessionfile::SessionOrderInfo> sessions = VUSK_TRY(sessionfile::ListSessionOrder(dir));
    for (const sessionfile::SessionOrderInfo& info : sessions) {
      if (info.TopicID == topic) VUSK_TRY(add(dir, info.Path));
    }
  }
  const std::string key = tabs_.signedInKey();
  // Paths are copied under the lock and checked on disk after it is released, so slow file access
  // does not block the tabs.
  std::vector<std::pair<std::string, std::string>> open;
  {
    std::shared_lock lock(tabs_.mu);
    auto collect = [&](const TabPtr& tab) {
      if (key.empty() || tab->AccountKey != key || tab->TopicID != topic) return;
      const std::string path = canonicalTabSessionPath(currentSessionPath(tab.get()));
      if (path.empty() || !fs::path(path).is_absolute()) return;
      open.emplace_back(fs::path(path).parent_path().string(), path);
    };
    for (const auto& [_, tab] : tabs_.tabs) collect(tab);
    for (const auto& [_, tab] : tabs_.detachedSessions) collect(tab);
  }
  for (const auto& [dir, path] : open) {
    std::error_code ec;
    // A tab whose session has not been written yet has no file to move.
    if (fs::exists(path, ec)) VUSK_TRY(add(dir, path));
  }
  return targets;
}

// Detaches the signed-in account's matching tabs and detached sessions, then stops their work.
// With `close` false the runtimes stay open for the caller, as trashAfterJobsStop requires. Signed
// out, it removes nothing.
Topics::RemovedTabs Topics::removeTabsWhere(const std::function<bool(const WorkspaceTab&)>& matches, bool close) {
  RemovedTabs removed;
  const std::string key = tabs_.signedInKey();
  if (key.empty()) return removed;
  {
    // Taken before the tabs lock; code that needs both must keep this order or risk a deadlock.
    std::lock_guard runtime(tabs_.runtimeMutationMu);
    std::unique_lock lock(tabs_.mu);
    for (auto it = tabs_.tabs.begin(); it != tabs_.tabs.end();) {
      const TabPtr tab = it->second;
      if (tab->AccountKey != key || !matches(*tab)) {
        ++it;
        continue;
      }
      // Scope, root and topic describe the first removed tab only; detached sessions do not fill
      // them.
      if (removed.tabs.empty()) {
        removed.scope = tab->Scope;
        removed.root = tab->WorkspaceRoot;
        removed.topic = tab->TopicID;
      }
      tabs_.markTabRemovedLocked(*tab);
      removed.tabs.push_back(tab);
      tabs_.tabOrder.erase(std::remove(tabs_.tabOrder.begin(), tabs_.tabOrder.end(), tab->ID), tabs_.tabOrder.end());
      if (tabs_.activeTabID == tab->ID) tabs_.activeTabID.clear();
      it = tabs_.tabs.erase(it);
    }
    for (auto it = tabs_.detachedSessions.begin(); it != tabs_.detachedSessions.end();) {
      if (it->second->AccountKey == key && matches(*it->second)) {
        removed.tabs.push_back(it->second);
        it = tabs_.detachedSessions.erase(it);
      } else {
        ++it;
      }
    }
    if (!removed.tabs.empty()) {
      // Counts tabs only, and only this account's: removing one of two tabs gives false, removing
      // both gives true even if a detached session remains.
      removed.noneLeft = std::none_of(tabs_.tabs.begin(), tabs_.tabs.end(),
                                      [&](const auto& kv) { return kv.second->AccountKey == key; });
      // If the active tab was removed, the first remaining tab of the same account in tab order
      // takes its place.
      if (tabs_.activeTabID.empty()) {
        for (const std::string& id : tabs_.tabOrder) {
          if (tabs_.tabs.count(id) && tabs_.tabs.at(id)->AccountKey == key) {
            tabs_.setActiveTabLocked(id);
            break;
          }
        }
      }
      tabs_.saveTabsLocked();
    }
  }
  // Runs after both locks are released, since stopping a turn can take seconds.
  for (const TabPtr& tab : removed.tabs) {
    // The child must be gone before its session file moves: it would write it again.
    if (tabs_.hooks().stopTabServeProc) tabs_.hooks().stopTabServeProc(tab);
    std::shared_ptr<control::SessionAPI> ctrl;
    bool writable = false;
    {
      std::shared_lock lock(tabs_.mu);
      ctrl = tab->Ctrl;
      writable = !tab->ReadOnly && Trimmed(tab->ServeSessionPath).empty();
    }
    if (ctrl) {
      // The turn is polled every 20 ms, about 250 times at most; when the time is up the work goes
      // on even if it still runs.
      ctrl->Cancel();
      const auto deadline = std::chrono::steady_clock::now() + kStopTurnWait;
      while (ctrl->Running() && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
      // Saves what the stopped turn left before the caller moves the file. Read-only tabs and
      // those with a serve session path are left out, and a failed save does not stop the removal.
      if (writable) (void)ctrl->Snapshot();
    }
    if (close) tabs_.closeTabRuntime(tab);
  }
  return removed;
}

Status Topics::TrashTopic(const std::string& topic_in) {
  const std::string topic = Trimmed(topic_in);
  if (!validDesktopTopicID(topic)) return Error::New("topicID is required");
  bool project = false;
  if (auto view = ownedProjectRegistrySnapshot(tabs_.account().session); view.ok()) {
    for (const desktopProject& p : view->registry.projects) {
      // A topic known only from the titles counts as well, because the tree also shows titled
      // topics that the registry does not list.
      if (containsDesktopString(p.topics, topic) || loadTopicTitles(p.root).count(topic)) project = true;
    }
  }
  if (!project && openTabProjectRoot(topic)) project = true;
  if (!project) {
    VUSK_TRY(tabs_.requireGlobalTopicAccess(topic));
    // Nothing moves to the trash while the registry cannot take the topic's removal.
    VUSK_TRY(writeBackPendingGlobalTopics());
  }
  // Must come before the tabs are removed, because part of the paths is read from them; a refusal
  // here leaves every tab open.
  const std::vector<TrashTarget> targets = VUSK_TRY(topicTrashTargets(topic));
  const RemovedTabs removed =
      removeTabsWhere([&](const WorkspaceTab& tab) { return tab.TopicID == topic; }, /*close=*/false);
  // The status is held until each folder's index is invalidated, because a failure part way may
  // already have moved some files.
  Status moved = trashAfterJobsStop(removed.tabs, targets);
  for (const TrashTarget& t : targets) invalidateTopicSessionIndex(t.dir);
  VUSK_TRY(moved);
  if (project) {
    // Reached only when no move failed, so a failed one keeps the topic. Sessions left to a
    // background task do not delay this: the topic goes at once and their files follow.
    VUSK_TRY(DeleteTopic(topic));
  } else {
    VUSK_TRY(deleteGlobalTopic(topic, true));
  }
  // The account's last tab was removed, so a blank one opens in the same project, or globally if
  // the scope was anything else.
  if (removed.noneLeft) {
    VUSK_TRY(tabs_.ensureBlankTab(removed.scope == "project" ? "project" : "global",
                                  removed.scope == "project" ? removed.root : "", false));
  }
  tabs_.emitProjectTreeChanged();
  return Ok();
}

}  // namespace vusk::desktop
