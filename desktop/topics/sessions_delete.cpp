// Deleting one session into its folder's trash, and bringing it back with its topic.
#include <chrono>
#include <filesystem>
#include <thread>

#include "desktop/sessions/sessions.h"
#include "desktop/tabs/sessions_list.h"
#include "desktop/tabs/topic_metadata.h"
#include "desktop/tabs/topic_sessions.h"
#include "desktop/tabs/topic_titles.h"
#include "desktop/topics/topics.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/sessionfile/listing.h"
#include "internal/sessionfile/session.h"

namespace vusk::desktop {
namespace fs = std::filesystem;
namespace {

// Moves one session's files into the trash of their own folder and puts a trashed session back
// under the topic its branch metadata records. DeleteSession validates the path, detaches the
// matching tabs, then hands them to trashAfterJobsStop, which ends their jobs before it touches
// the files; TrashTopic uses the same step for a whole topic. RestoreSession runs the other way:
// the file comes back first, then the title, the registry and the branch metadata are brought into
// agreement.
constexpr auto kJobStopGrace = std::chrono::seconds(5);

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The first of: the recorded topic title, the folder's title of the session, the first user
// message that makes a title.
std::string RestoredTitle(const std::string& dir, const std::string& path, const sessionfile::BranchMeta& meta) {
  // A candidate counts only if the title helper leaves something of it, so a blank recorded title
  // falls through to the next source. The conversation is loaded last, when neither stored title
  // serves. An empty result leaves the default title to the caller.
  if (std::string t = topicTitleFromText(meta.TopicTitle); !t.empty()) return t;
  const auto titles = loadSessionTitles(dir);
  if (auto it = titles.find(fs::path(path).filename().string()); it != titles.end()) {
    if (std::string t = topicTitleFromText(it->second); !t.empty()) return t;
  }
  if (auto session = sessionfile::LoadSession(path); session.ok()) {
    for (const provider::Message& m : (*session)->Snapshot()) {
      if (m.Role != "user") continue;
      if (std::string t = topicTitleFromUserInput(m.Content); !t.empty()) return t;
    }
  }
  return "";
}

}  // namespace

// handles[i] belongs to targets[i] and holds one handle per removed tab that has a controller. The
// result is the first failure; a session left to the background task counts as success although
// its files have not moved yet.
Status Topics::trashAfterJobsStop(const std::vector<TabPtr>& removed, const std::vector<TrashTarget>& targets) {
  // The jobs of each session end before its files move; a job that outlives the grace keeps the
  // session marked and a background task moves it once the job is gone.
  std::vector<std::vector<control::SessionDestroyHandle>> handles(targets.size());
  std::vector<bool> lingering(targets.size(), false);
  // Destruction begins for every target on every controller before any wait, so the jobs of all
  // sessions wind down side by side.
  for (size_t i = 0; i < targets.size(); ++i) {
    for (const TabPtr& tab : removed) {
      if (tab->Ctrl) handles[i].push_back(tab->Ctrl->BeginDestroySession(targets[i].path));
    }
  }
  // The grace applies to each handle, not to the whole call: two sessions and three controllers
  // give six handles, so the waits can add up to 30 seconds.
  for (size_t i = 0; i < targets.size(); ++i) {
    for (auto& h : handles[i]) {
      if (h.WaitAllFor && !h.WaitAllFor(std::chrono::duration_cast<std::chrono::milliseconds>(kJobStopGrace))) {
        lingering[i] = true;
      }
    }
  }
  // The runtimes close only here because BeginDestroySession above needs their controllers;
  // callers therefore detach tabs with close=false.
  for (const TabPtr& tab : removed) tabs_.closeTabRuntime(tab);
  auto finish = [](const std::vector<control::SessionDestroyHandle>& hs) {
    for (const auto& h : hs) {
      if (h.Finish) h.Finish();
    }
  };
  Status first = Ok();
  for (size_t i = 0; i < targets.size(); ++i) {
    const TrashTarget& t = targets[i];
    // After a failure the remaining targets stay where they are, but their handles are still
    // finished. With three targets and a failure on the second, the first is already in the trash
    // and the third is not moved.
    if (!first.ok()) {
      finish(handles[i]);
      continue;
    }
    if (!lingering[i]) {
      first = trashSessionArtifactsBeforeMove(t.dir, t.path, t.name);
      finish(handles[i]);
      continue;
    }
    // The mark is written before the background task starts; if it cannot be written, no delayed
    // move is scheduled and the failure is returned.
    if (Status marked = sessionfile::MarkCleanupPending(t.path, "delete"); !marked.ok()) {
      first = marked;
      finish(handles[i]);
      continue;
    }
    // The thread is detached and outlives this call, so it holds its own copies of the handles and
    // the target. It waits without a limit, and a failed move can only be logged because the
    // caller has its answer by then.
    std::thread([hs = handles[i], t] {
      for (const auto& h : hs) {
        if (h.WaitAll) h.WaitAll();
      }
      if (Status st = trashSessionArtifactsBeforeMove(t.dir, t.path, t.name); !st.ok()) {
        log::Error("desktop", "desktop: delayed session trash failed", {{"path", t.path}, {"err", st.error().Text()}});
      }
      for (const auto& h : hs) {
        if (h.Finish) h.Finish();
      }
    }).detach();
  }
  return first;
}

Status Topics::DeleteSession(const std::string& path_in) {
  const auto [dir, path] = VUSK_TRY(sessionDirForPath(tabs_, path_in));
  const std::string name = fs::path(path).filename().string();
  // Checked before any tab is removed, so a refused path leaves the open tabs as they were.
  VUSK_TRY(validateSessionTrashTarget(dir, path, name));
  const std::string canonical = canonicalTabSessionPath(path);
  const RemovedTabs removed = removeTabsWhere(
      [&](const WorkspaceTab& tab) { return canonicalTabSessionPath(currentSessionPath(&tab)) == canonical; },
      /*close=*/false);
  VUSK_TRY(trashAfterJobsStop(removed.tabs, {{dir, path, name}}));
  invalidateTopicSessionIndex(dir);
  // Set only when tabs were removed and the account has none left, so deleting a session that no
  // tab shows opens nothing. The topic outlives its session, so it is opened again; a blank topic
  // gets a new one in the same scope.
  if (removed.noneLeft) {
    const bool project = removed.scope == "project";
    std::string topic = Trimmed(removed.topic);
    if (topic.empty()) {
      topic = VUSK_TRY(CreateTopic(project ? "project" : "global", project ? removed.root : "", ""))["id"].get<std::string>();
    }
    if (project) {
      VUSK_TRY(tabs_.OpenProjectTab(removed.root, topic));
    } else {
      VUSK_TRY(tabs_.OpenGlobalTab(topic));
    }
  }
  tabs_.emitProjectTreeChanged();
  return Ok();
}

Status Topics::RestoreSession(const std::string& trashed_path) {
  std::string dir;
  std::optional<ValidTrashedSessionPath> valid;
  // The folder is found by trying each known session folder; the first that accepts the path as
  // its own trash entry wins.
  for (const std::string& known : tabs_.knownSessionDirs()) {
    if (auto v = validateTrashedSessionPath(known, trashed_path); v.ok()) {
      dir = known;
      valid = *v;
      break;
    }
  }
  if (!valid) return Error::New("trashed session outside known session dirs: " + trashed_path);
  const std::string restored = (fs::path(dir) / valid->name).string();
  {
    std::shared_lock lock(tabs_.mu);
    for (const auto& [_, tab] : tabs_.tabs) {
      // Asked before the file moves back, so a restore does not run against a destruction that a
      // tab's controller still has in progress.
      if (tab->Ctrl && tab->Ctrl->IsDestroyingSession(restored)) {
        return Error::New("session cleanup is still in progress: " + valid->name);
      }
    }
  }
  // The file must be back first: restoreSessionTopicIndex reads the metadata and, if need be, the
  // messages at the restored path.
  VUSK_TRY(restoreTrashedSessionFile(dir, valid->path));
  VUSK_TRY(restoreSessionTopicIndex(dir, restored));
  tabs_.emitProjectTreeChanged();
  return Ok();
}

Status Topics::restoreSessionTopicIndex(const std::string& dir, const std::string& path_in) {
  const std::string path = Trimmed(path_in);
  if (path.empty()) return Ok();
  auto [meta, exists] = VUSK_TRY(sessionfile::LoadBranchMeta(path));
  const std::string topic = exists ? Trimmed(meta.TopicID) : "";
  if (topic.empty()) return errGlobalConversationUnavailable();
  std::string scope = Trimmed(meta.Scope);
  std::string root = Trimmed(meta.WorkspaceRoot);
  // An unknown scope is derived from the root. A blank scope with root /cases/a becomes "project",
  // while "project" with a blank root becomes "global". After these lines the root is empty
  // exactly when the scope is global, which the title store and the registry branches below rely
  // on.
  if (scope != "global" && scope != "project") scope = root.empty() ? "global" : "project";
  if (scope == "project") root = normalizeProjectRoot(root);
  if (scope == "project" && root.empty()) scope = "global";
  if (scope == "global") root.clear();
  std::string title = RestoredTitle(dir, path, meta);
  if (title.empty()) title = kDefaultTopicTitle;
  VUSK_TRY(setTopicTitleWithSource(root, topic, title, std::string(kTopicSourceManual)));
  if (scope == "global") {
    auto snapshot = tabs_.account().session.authenticatedAccountStorageSnapshot();
    if (!snapshot.ok()) return errGlobalConversationUnavailable();
    VUSK_TRY(updateProjectsFile([&](desktopProjectFile& registry) -> Status {
      auto it = registry.globalAccounts.find(snapshot->key);
      // A live topic (one session of it deleted, the topic kept) takes its session back as well.
      if (it == registry.globalAccounts.end() || (!containsDesktopString(it->second.archivedTopics, topic) &&
                                                  !containsDesktopString(it->second.topics, topic))) {
        return errGlobalConversationUnavailable();
      }
      // Both lists change in one registry save, so the topic leaves the archive and heads the live
      // list together. For a topic that is already live the first removal changes nothing.
      it->second.archivedTopics = removeString(it->second.archivedTopics, topic);
      it->second.topics = prependUniqueString(it->second.topics, topic);
      return Ok();
    }));
  } else {
    VUSK_TRY(updateProjectsFile([&](desktopProjectFile& registry) -> Status {
      for (desktopProject& p : registry.projects) {
        if (p.root == root) {
          p.topics = prependUniqueString(p.topics, topic);
          return Ok();
        }
      }
      desktopProject entry;
      entry.root = root;
      entry.topics = {topic};
      registry.projects.push_back(entry);
      return Ok();
    }));
  }
  tabs_.invalidateSessionDisplayAuthoritiesForMutation();
  // Written after the registry has accepted the topic, with the settled scope, root and title, so
  // the session file and the registry name the same place.
  VUSK_TRY(sessionfile::UpdateBranchMeta(
      path,
      [&](sessionfile::BranchMeta& meta) {
        meta.Scope = scope;
        meta.WorkspaceRoot = root;
        meta.TopicID = topic;
        meta.TopicTitle = title;
      },
      false));
  invalidateTopicSessionIndexForPath(path);
  return Ok();
}

}  // namespace vusk::desktop
