/*
 * Finds the sessions of a topic by keeping, per folder, a process-wide index from topic id to
 * sessions. A lookup tries the cheapest proof first: an unchanged folder stamp plus a quiet
 * inotify watch, then a signature of the session files, and only then a fresh read of the
 * metadata. CacheMu guards both the index cache and the watches, but it is not held while files
 * are read, so tokens tell whether a scan's watch state still holds when its result is stored. The
 * second half is a separate cache of session lists, which uses a generation counter to reject late
 * loads, and the merging of those lists into per-topic totals.
 */
#include "desktop/tabs/topic_sessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <set>

#include "desktop/account/projects_registry.h"
#include "desktop/sessions/sessions.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/sessionfile/listing.h"

namespace vusk::desktop {

namespace {

namespace fs = std::filesystem;

// One session or metadata file as the signature sees it. A file rewritten at the same size still
// differs by its modification time.
struct FileSignature {
  std::string name;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileSignature&) const = default;
};

// The folder itself: a new or removed entry, or another folder now at the path, changes it.
struct FolderStamp {
  dev_t dev = 0;
  ino_t ino = 0;
  int64_t mtime_ns = 0;
  // Kept beside the modification time because setting a folder's mtime back by hand still moves
  // its ctime.
  int64_t ctime_ns = 0;
  bool operator==(const FolderStamp&) const = default;
};

struct DirIndex {
  // Sorted by name, so two snapshots compare equal whatever order readdir gave.
  std::vector<FileSignature> signature;
  std::shared_ptr<const TopicSessionMap> byTopic;
  FolderStamp stamp;
  bool watched = false;  // the folder's watch was clean when the signature was taken
};

// Snapshot and Drain share this test, so a notice counts exactly for the names the signature
// covers: a.jsonl and a.jsonl.meta pass, notes.txt does not.
bool IsSessionFileName(std::string_view name) { return name.ends_with(".jsonl") || name.ends_with(".jsonl.meta"); }

// Change notices of the indexed folders, so that a warm lookup costs no file-information read
// per session file. Only folders on local file systems are watched: a network share does not
// report changes made by other machines. Folders without a watch are checked by signature.
// Every member is called with CacheMu held.
class FolderWatches {
 public:
  // Folders beyond this number get token 0 from Arm and go by signature.
  static constexpr size_t kMaxWatches = 256;

  // A failed init leaves fd_ negative: AddWatch then refuses every folder and lookups fall back to
  // signatures. IN_NONBLOCK matters because Drain reads until the queue is empty while CacheMu is
  // held; a blocking read would stall every lookup.
  FolderWatches() : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}
  ~FolderWatches() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Starts watching (when possible) and forgets earlier notices: changes from now on count.
  // The token (0: not watched) tells whether a later arm of the folder forgot notices since.
  uint64_t Arm(const std::string& key) {
    // Drained before the mark is erased, so that notices already queued are dropped too instead of
    // surfacing later and forcing a needless check.
    Drain();
    dirty_.erase(key);
    if (!by_key_.contains(key) && !AddWatch(key)) return 0;
    // Counts up before use, so the first token is 1 and 0 stays free for "not watched".
    return armed_[key] = ++arms_;
  }
  // Lookup A arms with token 5, then B arms the same folder with 6 and drops the notices in
  // between. A's scan may have missed those changes, so token 5 no longer holds and A must not
  // mark its result as watched.
  bool StillArmed(const std::string& key, uint64_t token) const {
    auto it = armed_.find(key);
    return token != 0 && it != armed_.end() && it->second == token && by_key_.contains(key);
  }

  // Whether nothing of the folder's session files changed since it was armed.
  bool Quiet(const std::string& key) {
    // The queue is read first, since a change may already be reported by the kernel but not yet be
    // in dirty_.
    Drain();
    return by_key_.contains(key) && !dirty_.contains(key);
  }

 private:
  bool AddWatch(const std::string& key) {
    if (fd_ < 0 || by_key_.size() >= kMaxWatches || !OnLocalFileSystem(key)) return false;
    // IN_ONLYDIR with IN_DONT_FOLLOW refuses a path that is itself a symbolic link, so such a
    // folder goes by signature.
    const int wd = ::inotify_add_watch(fd_, key.c_str(),
                                       IN_MODIFY | IN_ATTRIB | IN_CLOSE_WRITE | IN_CREATE | IN_DELETE | IN_MOVED_FROM |
                                           IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR | IN_DONT_FOLLOW);
    if (wd < 0) return false;
    by_key_[key] = wd;
    by_wd_[wd] = key;
    return true;
  }

  // An allow-list: an unknown file system, or a failing statfs, counts as not local and costs only
  // the cheaper check.
  static bool OnLocalFileSystem(const std::string& dir) {
    struct statfs fs {};
    if (::statfs(dir.c_str(), &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
      case EXT4_SUPER_MAGIC:  // also ext2 and ext3
      case XFS_SUPER_MAGIC:
      case BTRFS_SUPER_MAGIC:
      case TMPFS_MAGIC:
      case OVERLAYFS_SUPER_MAGIC:
      case F2FS_SUPER_MAGIC:
        return true;
      default:
        return false;
    }
  }

  // Drops a watch the kernel has already removed. The folder is marked dirty, and with its key
  // gone from by_key_ the next Arm tries to add a new watch.
  void Forget(int wd) {
    auto it = by_wd_.find(wd);
    if (it == by_wd_.end()) return;
    dirty_.insert(it->second);
    by_key_.erase(it->second);
    by_wd_.erase(it);
  }

  void Drain() {
    if (fd_ < 0) return;
    // Aligned because the records are read in place through an inotify_event pointer.
    alignas(inotify_event) char buf[16384];
    for (;;) {
      const ssize_t n = ::read(fd_, buf, sizeof buf);
      if (n <= 0) return;  // EAGAIN: nothing more
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        // Records vary in length: ev->len counts the name with its padding and is 0 for a notice
        // about the folder itself. The offset moves on here so that each continue below goes to
        // the next record.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        if (ev->mask & IN_Q_OVERFLOW) {
          // Notices were lost: every folder is checked by signature again.
          for (const auto& [key, wd] : by_key_) dirty_.insert(key);
          continue;
        }
        if (ev->mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF | IN_UNMOUNT)) {
          if (ev->mask & IN_IGNORED) Forget(ev->wd);
          else if (auto it = by_wd_.find(ev->wd); it != by_wd_.end()) dirty_.insert(it->second);
          continue;
        }
        const std::string_view name = ev->len > 0 ? std::string_view(ev->name) : std::string_view();
        // Other files, and notices without a name, leave the folder clean.
        if (!IsSessionFileName(name)) continue;
        if (auto it = by_wd_.find(ev->wd); it != by_wd_.end()) dirty_.insert(it->second);
      }
    }
  }

  int fd_;
  std::map<std::string, int> by_key_;
  std::map<int, std::string> by_wd_;
  std::set<std::string> dirty_;
  // The token of each folder's latest Arm.
  std::map<std::string, uint64_t> armed_;
  uint64_t arms_ = 0;
};

FolderWatches& Watches() {
  static FolderWatches watches;
  return watches;
}

// Follows symbolic links, so a linked folder is stamped by its target. Times are joined into
// nanoseconds: 5 s and 20 ns give 5000000020.
Result<FolderStamp> StampOf(const std::string& dir) {
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return fileutil::OsError("stat", dir, errno);
  if (!S_ISDIR(st.st_mode)) return fileutil::OsError("open", dir, ENOTDIR);
  return FolderStamp{st.st_dev, st.st_ino, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec,
                     int64_t{st.st_ctim.tv_sec} * 1000000000 + st.st_ctim.tv_nsec};
}

std::mutex& CacheMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, DirIndex>& Cache() {
  static std::map<std::string, DirIndex> cache;
  return cache;
}

// The cache key is absolute and tidied by text alone: "/p/x/../s" becomes "/p/s", while symbolic
// links stay unresolved. Blank input gives an empty key, which callers treat as no folder.
std::string DirKey(const std::string& dir) {
  const std::string trimmed(TrimSpace(dir));
  if (trimmed.empty()) return "";
  std::error_code ec;
  fs::path abs = fs::absolute(trimmed, ec);
  return ec ? trimmed : abs.lexically_normal().string();
}

// The folder's session and metadata files; the session names come out sorted.
Result<std::vector<FileSignature>> Snapshot(const std::string& dir, std::vector<std::string>& sessions) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return fileutil::OsError("open", dir, errno);
  std::vector<FileSignature> signature;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    const bool session = name.ends_with(".jsonl");
    if (!IsSessionFileName(name)) continue;
    struct stat st;
    // A file that vanished since readdir is left out rather than failing the snapshot. A link is
    // described by itself, not by its target.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    signature.push_back({name, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec});
    if (session) sessions.push_back(name);
  }
  ::closedir(d);
  std::sort(signature.begin(), signature.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::sort(sessions.begin(), sessions.end());
  return signature;
}

}  // namespace

// The returned map is never changed after it is built; a rebuild puts a new one in the cache, so a
// caller may go on reading the old one without a lock.
Result<std::shared_ptr<const TopicSessionMap>> topicSessionIndexForDir(const std::string& dir) {
  static const auto kEmpty = std::make_shared<const TopicSessionMap>();
  const std::string key = DirKey(dir);
  if (key.empty()) return kEmpty;
  // Stamped before the watch is armed and the files are read: an entry added in between leaves an
  // older stamp in the cache, which the next lookup finds different.
  auto stamp = StampOf(key);
  if (!stamp.ok()) {
    if (fileutil::ErrnoOf(stamp.error()) == ENOENT) return kEmpty;
    return stamp.error();
  }
  uint64_t armed = 0;
  {
    std::lock_guard lock(CacheMu());
    auto it = Cache().find(key);
    // Warm: the folder is the same and no session file in it changed since it was indexed.
    if (it != Cache().end() && it->second.watched && it->second.stamp == *stamp && Watches().Quiet(key)) {
      return it->second.byTopic;
    }
    // Armed before the signature is read: a change during the read shows at the next lookup.
    armed = Watches().Arm(key);
  }
  std::vector<std::string> sessions;
  auto signature = Snapshot(key, sessions);
  if (!signature.ok()) {
    if (fileutil::ErrnoOf(signature.error()) == ENOENT) return kEmpty;
    return signature.error();
  }
  {
    std::lock_guard lock(CacheMu());
    auto it = Cache().find(key);
    // The stamp or the watch gave no proof, yet the session files are the same, as after adding
    // notes.txt. The index is kept and only its stamp and watch state are renewed.
    if (it != Cache().end() && it->second.signature == *signature) {
      it->second.stamp = *stamp;
      it->second.watched = Watches().StillArmed(key, armed);
      return it->second.byTopic;
    }
  }
  auto by_topic = std::make_shared<TopicSessionMap>();
  for (const std::string& name : sessions) {
    const std::string path = key + "/" + name;
    auto meta = sessionfile::LoadBranchMeta(path);
    // A session without usable metadata is left out of the index; it does not fail the lookup for
    // the others.
    if (!meta.ok() || !meta->second) continue;
    const std::string topic(TrimSpace(meta->first.TopicID));
    if (topic.empty()) continue;
    (*by_topic)[topic].push_back({path, meta->first.UpdatedAt.ToSystem(),
                                    meta->first.Scope == "project" ? "project" : "global",
                                    meta->first.WorkspaceRoot});
  }
  std::shared_ptr<const TopicSessionMap> index = std::move(by_topic);
  std::lock_guard lock(CacheMu());
  // Another lookup that armed the folder after this one may have dropped notices this scan
  // did not see: then the next lookup checks the signature again.
  Cache()[key] = DirIndex{std::move(*signature), index, *stamp, Watches().StillArmed(key, armed)};
  return index;
}

// An index error reads as no sessions. Pending clean-up is asked for at each call because the
// index does not record it.
std::vector<topicSessionMatch> topicSessionMatches(const std::string& dir, const std::string& topic_id) {
  auto index = topicSessionIndexForDir(dir);
  if (!index.ok()) return {};
  auto it = (*index)->find(std::string(TrimSpace(topic_id)));
  if (it == (*index)->end()) return {};
  std::vector<topicSessionMatch> live;
  for (const topicSessionMatch& m : it->second) {
    if (!sessionfile::IsCleanupPending(m.path)) live.push_back(m);
  }
  return live;
}

// Works on an index the caller already holds, so asking about many topics needs no further folder
// lookups.
bool topicSessionIndexHasTopic(const TopicSessionMap& index, const std::string& topic_id) {
  auto it = index.find(std::string(TrimSpace(topic_id)));
  if (it == index.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [](const topicSessionMatch& m) { return !sessionfile::IsCleanupPending(m.path); });
}

std::string findTopicSession(const std::string& dir, const std::string& topic_id) {
  if (TrimSpace(dir).empty() || TrimSpace(topic_id).empty()) return "";
  const topicSessionMatch* best = nullptr;
  const auto matches = topicSessionMatches(dir, topic_id);
  for (const topicSessionMatch& m : matches) {
    if (m.updatedAt == sessionfile::TimePoint{}) continue;  // never chosen without an update time
    // Sessions are indexed in name order and only a later time replaces the best, so equal times
    // go to the first name. The pointer stays valid because matches outlives the loop.
    if (!best || m.updatedAt > best->updatedAt) best = &m;
  }
  return best ? best->path : "";
}

bool topicSessionMatchMatchesTarget(const topicSessionMatch& match, const std::string& scope,
                                    const std::string& root) {
  // Both roots are normalised, so two spellings of one folder can match. Every other scope value
  // is treated as global, and root is then ignored.
  if (scope == "project") {
    return match.scope == "project" && normalizeProjectRoot(match.workspaceRoot) == normalizeProjectRoot(root);
  }
  return match.scope.empty() || match.scope == "global";
}

void invalidateTopicSessionIndex(const std::string& dir) {
  const std::string key = DirKey(dir);
  if (key.empty()) return;
  std::lock_guard lock(CacheMu());
  // Only the index goes, the watch stays. Without an entry the next lookup reads all metadata
  // again, even if the signature would have matched.
  Cache().erase(key);
}

void invalidateTopicSessionIndexForPath(const std::string& session_path) {
  const std::string trimmed(TrimSpace(session_path));
  // "/p/s/a.jsonl" drops the index of "/p/s". A bare file name has an empty parent and does
  // nothing.
  if (!trimmed.empty()) invalidateTopicSessionIndex(fs::path(trimmed).parent_path().string());
}

TopicSessionFound findTopicSessionInDirs(const std::vector<std::string>& dirs, const std::string& scope,
                                         const std::string& root, const std::string& topic_id) {
  if (TrimSpace(topic_id).empty()) return {};
  TopicSessionFound found;
  sessionfile::TimePoint best_time{};
  for (const std::string& dir : dirs) {
    for (const topicSessionMatch& m : topicSessionMatches(dir, topic_id)) {
      if (!topicSessionMatchMatchesTarget(m, scope, root)) continue;
      // Equal times go to the smaller path, so the result does not depend on the order of the
      // folders. The first match is taken whatever its time.
      if (found.path.empty() || m.updatedAt > best_time || (m.updatedAt == best_time && m.path < found.path)) {
        found = {m.path, dir};
        best_time = m.updatedAt;
      }
    }
  }
  return found;
}

// The shared pointer keeps an entry alive for its reader even if invalidate clears the map
// meanwhile. Folder names are compared as given.
std::shared_ptr<const SessionListCache::Entry> SessionListCache::get(const std::string& dir) const {
  std::lock_guard lock(mu_);
  auto it = lists_.find(dir);
  return it == lists_.end() ? nullptr : it->second;
}

void SessionListCache::put(const std::string& dir, Entry entry, uint64_t generation_seen) {
  // A load that saw generation 4 is dropped once an invalidation has made it 5. This first check
  // only saves the wait for the lock.
  if (generation_seen != generation_.load()) return;
  std::lock_guard lock(mu_);
  // Checked again under the lock: an invalidation between the two checks clears after us.
  if (generation_seen != generation_.load()) return;
  lists_[dir] = std::make_shared<const Entry>(std::move(entry));
}

void SessionListCache::invalidate() {
  // Raised before the lock is taken: a put that still sees the old number under the lock is
  // cleared afterwards, and a later one is refused.
  generation_.fetch_add(1);
  std::lock_guard lock(mu_);
  lists_.clear();
}

SessionListCache& desktopSessionListCache() {
  static SessionListCache cache;
  return cache;
}

void mergeSessionInfos(const std::vector<sessionfile::SessionInfo>& infos, const std::map<std::string, std::string>& titles,
                       std::map<std::string, sessionfile::SessionInfo>& by_path, std::map<std::string, std::string>& titles_by_path,
                       std::map<std::string, TopicSummary>& summaries) {
  for (const sessionfile::SessionInfo& info : infos) {
    // A session without a canonical path is missing from the path maps but still counts towards
    // its topic below.
    if (const std::string key = canonicalTabSessionPath(info.Path); !key.empty()) {
      by_path[key] = info;
      auto title = titles.find(fs::path(info.Path).filename().string());
      titles_by_path[key] = title == titles.end() ? "" : title->second;
    }
    const std::string topic(TrimSpace(info.TopicID));
    if (topic.empty()) continue;
    const std::string summary_key = info.Scope == "global" ? "global::" + info.TopicID
                                                           : "project:" + info.WorkspaceRoot + ":" + info.TopicID;
    TopicSummary& summary = summaries[summary_key];
    summary.turns += info.Turns;
    const int64_t at =
        std::chrono::duration_cast<std::chrono::milliseconds>(info.LastActivityAt.time_since_epoch()).count();
    // The maximum makes the result independent of the order in which folders are merged.
    summary.lastActivityAt = std::max(summary.lastActivityAt, at);
  }
}

}  // namespace vusk::desktop
