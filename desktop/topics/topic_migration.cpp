/*
 * Gives every eligible untopiced session of an owned project a topic id derived from its session
 * id, stores it in the session's meta, then records the title and enters the topic in the
 * project's list. The public entry maps a folder to its project, and the per-target method does
 * the work under one process-wide mutex. A failure along the way withholds the folder's marker, so
 * a later run repeats the work and arrives at the same ids. Whether a folder is done is judged by
 * comparing file times with the marker's, with a cache of folder and marker times under a mutex of
 * its own.
 */
#include "desktop/topics/topic_migration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <map>
#include <mutex>

#include "desktop/account/auth_session.h"
#include "desktop/account/project_access.h"
#include "desktop/sessions/sessions.h"
#include "desktop/tabs/topic_metadata.h"
#include "desktop/tabs/topic_sessions.h"
#include "desktop/tabs/topic_titles.h"
#include "desktop/topics/topics.h"
#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/sessionfile/listing.h"

namespace vusk::desktop {
namespace fs = std::filesystem;
namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }


// ASCII digits are taken directly, letters by ICU, and other scripts' digits only when they are
// decimal ones. So "é" and the Arabic digit three stay, while a dot, a space or a superscript two
// does not.
bool KeptRune(int32_t r) {
  if (r == '-' || r == '_' || (r >= '0' && r <= '9')) return true;
  if (r < 0) return false;
  return u_isalpha(r) || (r > 0xff && u_charType(r) == U_DECIMAL_DIGIT_NUMBER);
}

std::mutex& TopicMigrationMu() {
  static std::mutex mu;
  return mu;
}

// The day in the machine's local time zone. Ten characters and the terminator fit the buffer, and
// localtime_r keeps the result out of shared static storage.
std::string LocalDate(sessionfile::TimePoint t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm local{};
  localtime_r(&secs, &local);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &local);
  return buf;
}

// The title a migrated session's topic gets: its entry in the folder's session titles, else its
// preview, else "历史会话" with the day it was last used.
std::string LegacyTitle(const std::map<std::string, std::string>& titles, const std::string& path,
                        const std::string& preview, const sessionfile::SessionOrderInfo& info) {
  // The titles are keyed by bare file name, so the folder part of the path is dropped before the
  // lookup. An entry that is blank after trimming falls through to the preview.
  if (auto it = titles.find(fs::path(path).filename().string()); it != titles.end()) {
    const std::string entry = Trimmed(it->second);
    if (!entry.empty()) {
      const std::string cleaned = topicTitleFromText(entry);
      // An entry that topicTitleFromText reduces to nothing is still used as it was written.
      return cleaned.empty() ? entry : cleaned;
    }
  }
  if (std::string cleaned = topicTitleFromText(preview); !cleaned.empty()) return cleaned;
  // A default time point means unknown. The file's own time stands in for a missing last activity,
  // and with neither known the title carries no day.
  const sessionfile::TimePoint when = info.LastActivityAt != sessionfile::TimePoint{} ? info.LastActivityAt : info.ModTime;
  if (when == sessionfile::TimePoint{}) return "历史会话";
  return "历史会话 " + LocalDate(when);
}

// Folders found migrated, with the folder's and the marker's times then. While neither changed,
// no file was added, removed or replaced by a rename (which every metadata write is), so only
// appends to sessions that already had their topics can have happened: the folder is still
// migrated, and the tree, built after every turn, does not re-read every file's time.
struct DoneStamp {
  struct timespec dir, marker;
};
// Separate from the migration mutex because topicMigrationDone runs both with and without that one
// held. When both are taken, the migration mutex comes first.
std::mutex done_mu;
std::map<std::string, DoneStamp> done_stamps;

bool SameTime(const struct timespec& a, const struct timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

}  // namespace

// The id "a b." becomes "legacy_a_b_", then "legacy_a_b", then gains the hash part. The result
// depends on the session id alone, which lets a later run recognise a topic made by an earlier
// one.
std::string legacySessionTopicID(const std::string& session_path) {
  const std::string id = Trimmed(sessionfile::BranchID(session_path));
  if (id.empty()) return "";
  std::string out = "legacy_";
  for (size_t i = 0; i < id.size();) {
    auto [r, n] = DecodeRune(id, i);
    // A decode result below 1 still advances by one byte, so the loop ends on malformed text too.
    const size_t width = n < 1 ? 1 : static_cast<size_t>(n);
    if (KeptRune(r)) out.append(id, i, width);
    else out.push_back('_');
    i += width;
  }
  while (!out.empty() && out.back() == '_') out.pop_back();
  // An id such as "..." leaves only underscores, and stripping them takes the prefix's own
  // underscore as well.
  if (out == "legacy") out = "legacy_session";
  // The hash covers the id before replacement, so "a.b" and "a b", both "legacy_a_b" by now, still
  // get different topics.
  return out + "_" + sha256Hex(id).substr(0, 12);
}

bool topicMigrationDone(const std::string& dir_in) {
  const std::string dir = Trimmed(dir_in);
  if (dir.empty()) return false;
  struct stat marker{};
  if (::lstat((dir + "/" + std::string(kTopicMigrationMarker)).c_str(), &marker) != 0) return false;
  struct stat folder{};
  // The folder's time is read before the walk. A file added during the walk gives the folder a
  // newer time than the one remembered, so the next call misses the cache and looks again.
  const bool folder_known = ::stat(dir.c_str(), &folder) == 0;
  if (folder_known) {
    std::lock_guard lock(done_mu);
    auto it = done_stamps.find(dir);
    if (it != done_stamps.end() && SameTime(it->second.dir, folder.st_mtim) && SameTime(it->second.marker, marker.st_mtim)) {
      return true;
    }
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  // A marked folder that cannot be listed counts as done, but no stamp is stored, so the next call
  // tries to list it again.
  if (ec) return true;
  for (const fs::directory_entry& e : it) {
    const std::string name = e.path().filename().string();
    if (!name.ends_with(".jsonl") && !name.ends_with(".jsonl.meta")) continue;
    struct stat st{};
    // A file that vanished since it was listed makes the answer "not done".
    if (::lstat(e.path().c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) continue;
    // Equal times count as unchanged. With the marker at 100 s and 500 ns, a file at 500 ns is
    // covered and one at 501 ns is not.
    if (st.st_mtim.tv_sec > marker.st_mtim.tv_sec ||
        (st.st_mtim.tv_sec == marker.st_mtim.tv_sec && st.st_mtim.tv_nsec > marker.st_mtim.tv_nsec)) {
      return false;
    }
  }
  if (folder_known) {
    std::lock_guard lock(done_mu);
    done_stamps[dir] = {folder.st_mtim, marker.st_mtim};
  }
  return true;
}

// The temporary file is renamed over the marker, so the marker appears in one step. Failures are
// silent: without a new marker the folder is merely examined again. The rename also changes the
// folder's own time, so the next check walks the files once before it can use a stamp.
void markTopicMigrationDone(const std::string& dir_in) {
  const std::string dir = Trimmed(dir_in);
  if (dir.empty()) return;
  std::error_code ec;
  fs::create_directories(dir, ec);
  const std::string path = dir + "/" + std::string(kTopicMigrationMarker);
  // A fresh file each time: its time is the time of this run.
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  // O_NOFOLLOW refuses a symbolic link at the temporary name, and the process id in that name
  // keeps two processes from sharing the file.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)::fchmod(fd, 0644);
  ::close(fd);
  if (::rename(temp.c_str(), path.c_str()) != 0) ::unlink(temp.c_str());
}

bool legacySessionMetaMatchesMigrationTarget(const std::string& scope, const std::string& root,
                                             const sessionfile::BranchMeta& meta) {
  if (!Trimmed(meta.TopicID).empty()) return false;
  const std::string meta_scope = Trimmed(meta.Scope);
  // An empty recorded scope or root matches every target, since such a session names no place of
  // its own. A recorded "global" does not match "project".
  if (!meta_scope.empty() && meta_scope != scope) return false;
  const std::string meta_root = normalizeProjectRoot(meta.WorkspaceRoot);
  return meta_root.empty() || meta_root == normalizeProjectRoot(root);
}

std::vector<std::string> Topics::migrateLegacySessionsIntoOwnedTopics(const std::string& dir_in) {
  const std::string dir = normalizeProjectRoot(dir_in);
  if (dir.empty()) return {};
  auto view = ownedProjectRegistrySnapshot(tabs_.account().session);
  if (!view.ok()) return {};
  for (const desktopProject& p : view->registry.projects) {
    // Both sides are normalized before comparing, but the root is handed on as the registry holds
    // it, because the target method looks the project up by that spelling.
    if (normalizeProjectRoot(desktopSessionDir(p.root)) == dir) return migrateLegacySessionsForTarget(dir, p.root);
  }
  return {};  // the global session folder, or another account's, is never migrated
}

std::vector<std::string> Topics::migrateLegacySessionsForTarget(const std::string& dir, const std::string& root) {
  if (topicMigrationDone(dir)) return {};
  std::lock_guard serial(TopicMigrationMu());
  // Asked again under the mutex: another thread may have finished this folder while this one
  // waited. The first check spares finished folders the wait.
  if (topicMigrationDone(dir)) return {};
  auto listed = sessionfile::ListSessionOrder(dir);
  if (!listed.ok()) return {};
  // Set when something failed or was not ready that a later run could still complete. It alone
  // decides whether the marker is written.
  bool incomplete = false;
  std::vector<std::string> made;
  std::map<std::string, std::string> chosen;  // topic -> title
  std::optional<std::map<std::string, std::string>> session_titles;
  // The project's list as it is: a session migrated by a run whose registry save failed is
  // listed by this one.
  std::vector<std::string> listed_now;
  for (const desktopProject& p : loadProjectsFile().projects) {
    if (p.root == root) listed_now = p.topics;
  }
  for (const sessionfile::SessionOrderInfo& info : *listed) {
    if (const std::string had = Trimmed(info.TopicID); !had.empty()) {
      // Only a topic this migration would itself have derived, recorded for this project and
      // absent from its list, is picked up again. Sessions with another topic are left as they
      // are.
      if (had == legacySessionTopicID(info.Path) && normalizeProjectRoot(info.WorkspaceRoot) == normalizeProjectRoot(root) &&
          !containsDesktopString(listed_now, had) && !chosen.count(had)) {
        chosen.emplace(had, Trimmed(info.TopicTitle));
        made.push_back(had);
      }
      continue;
    }
    auto meta = sessionfile::LoadBranchMeta(info.Path);
    if (!meta.ok()) {
      incomplete = true;
      continue;
    }
    // A session belonging elsewhere is skipped without setting incomplete, otherwise it would keep
    // the marker away for good.
    if (meta->second && !legacySessionMetaMatchesMigrationTarget("project", root, meta->first)) continue;
    const std::string topic = legacySessionTopicID(info.Path);
    if (topic.empty()) continue;
    const auto [preview, user_turns] = sessionfile::SessionPreview(info.Path);
    // A session without a user turn gets no topic yet. The withheld marker keeps the folder open
    // for a later run.
    if (user_turns == 0) {
      incomplete = true;
      continue;
    }
    // Loaded at most once, and only when some session needs a title.
    if (!session_titles) session_titles = loadSessionTitles(dir);
    const std::string title = LegacyTitle(*session_titles, info.Path, preview, info);
    tabs_.invalidateSessionDisplayAuthoritiesForMutation();
    auto migrated = sessionfile::UpdateBranchMetaIf(
        info.Path,
        [&](sessionfile::BranchMeta& meta) {
          // Tested again inside the update, since the meta may have gained a topic after it was
          // loaded above.
          if (!legacySessionMetaMatchesMigrationTarget("project", root, meta)) return false;
          meta.Scope = "project";
          meta.WorkspaceRoot = root;
          meta.TopicID = topic;
          meta.TopicTitle = title;
          return true;
        },
        false);
    if (!migrated.ok()) {
      incomplete = true;
      continue;
    }
    if (!migrated->second) continue;
    chosen.emplace(topic, title);
    made.push_back(topic);
  }
  if (!made.empty()) {
    // The titles first: a topic the project lists always has one.
    Status titled = withTopicMetadataLock(root, [&]() -> Status {
      TopicStringMap titles = VUSK_TRY(loadStringMapForUpdate(topicTitlesPath(root)));
      TopicStringMap sources = VUSK_TRY(loadStringMapForUpdate(topicTitleSourcesPath(root)));
      bool changed = false;
      for (const auto& [topic, title] : chosen) {
        // A title already stored wins, so listing a topic again does not undo a rename made in the
        // meantime.
        if (!Trimmed(titles[topic]).empty() || Trimmed(title).empty()) continue;
        titles[topic] = title;
        sources[topic] = std::string(kTopicSourceManual);
        changed = true;
      }
      if (!changed) return Ok();
      // The source goes first, so a failure between the two writes cannot leave a new title
      // without its manual mark.
      VUSK_TRY(writeTopicMetadataAtomic(topicTitleSourcesPath(root), encodeTopicStringMap(sources), 0644));
      return writeTopicMetadataAtomic(topicTitlesPath(root), encodeTopicStringMap(titles), 0644);
    });
    Status listed_topics = updateProjectsFile([&](desktopProjectFile& registry) -> Status {
      CaseRootResolver resolver;
      for (desktopProject& p : registry.projects) {
        // The exact comparison comes first and spares the resolver, which is shared by all the
        // projects of this loop.
        if (p.root != root && !sameCaseProfileRoot(p.root, root, resolver)) continue;
        // New topics go in front. With made [a, b] and a list of [b, c], the joined list is [a, b,
        // b, c] before uniqueStrings drops the repeat.
        std::vector<std::string> topics = made;
        topics.insert(topics.end(), p.topics.begin(), p.topics.end());
        p.topics = uniqueStrings(topics);
        return Ok();
      }
      // No matching project is an error, not success, so the marker is withheld.
      return errLocalCaseUnavailable();
    });
    for (const Status* st : {&titled, &listed_topics}) {
      if (!st->ok()) {
        log::Warn("desktop", "legacy topic migration", {{"dir", dir}, {"err", st->error().Text()}});
        incomplete = true;  // tried again next time; the marker would hide these topics for good
      }
    }
    // Dropped even when a save above failed, because the session metas already carry their new
    // topics.
    invalidateTopicSessionIndex(dir);
    desktopSessionListCache().invalidate();
  }
  // Written after the sidecars, whose times would otherwise be later than the marker's and make
  // the folder look changed.
  if (!incomplete) markTopicMigrationDone(dir);
  return made;
}

}  // namespace vusk::desktop
