/*
 * Finds a topic's session files in a folder through a cached map from topic id to sessions. A
 * lookup lists the folder first, compares names, sizes and times with those kept in the cache,
 * then either hands out the shared map or loads the branch metadata anew and replaces the entry.
 * One mutex guards the cache and is not held during disk reads. Pending clean-up is asked at
 * lookup time, and the newest match is chosen from what is left.
 */
#include "desktop/topic_sessions.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>

#include "desktop/projects_registry.h"
#include "internal/agent/listing.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"

namespace vusk::desktop {

namespace {

namespace fs = std::filesystem;

struct FileSignature {
  std::string name;
  int64_t size = 0;
  int64_t mtime_ns = 0;
  bool operator==(const FileSignature&) const = default;
};

// The map is const and shared: a rebuild replaces the pointer, so a caller still holding the old
// map can finish reading it.
struct DirIndex {
  std::vector<FileSignature> signature;
  std::shared_ptr<const TopicSessionMap> byTopic;
};

std::mutex& CacheMu() {
  static std::mutex mu;
  return mu;
}
std::map<std::string, DirIndex>& Cache() {
  static std::map<std::string, DirIndex> cache;
  return cache;
}

// Makes one cache key from different spellings: `/a/x/../s` and ` /a/s ` both give `/a/s`. The
// path is normalised as text, so symbolic links are not resolved. Blank input gives an empty key,
// which callers treat as no folder.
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
    if (!session && !name.ends_with(".jsonl.meta")) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISDIR(st.st_mode)) continue;
    signature.push_back({name, st.st_size, int64_t{st.st_mtim.tv_sec} * 1000000000 + st.st_mtim.tv_nsec});
    if (session) sessions.push_back(name);
  }
  ::closedir(d);
  // readdir promises no order, while signatures are compared element by element; sorting keeps an
  // unchanged folder equal to its cached listing.
  std::sort(signature.begin(), signature.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  std::sort(sessions.begin(), sessions.end());
  return signature;
}

}  // namespace

Result<std::shared_ptr<const TopicSessionMap>> topicSessionIndexForDir(const std::string& dir) {
  static const auto kEmpty = std::make_shared<const TopicSessionMap>();
  const std::string key = DirKey(dir);
  if (key.empty()) return kEmpty;
  std::vector<std::string> sessions;
  // Taken before the metadata is read: a file whose size or time changes during the reading no
  // longer matches this signature, so the next lookup rebuilds.
  auto signature = Snapshot(key, sessions);
  if (!signature.ok()) {
    if (fileutil::ErrnoOf(signature.error()) == ENOENT) return kEmpty;
    return signature.error();
  }
  {
    std::lock_guard lock(CacheMu());
    auto it = Cache().find(key);
    if (it != Cache().end() && it->second.signature == *signature) return it->second.byTopic;
  }
  auto by_topic = std::make_shared<TopicSessionMap>();
  for (const std::string& name : sessions) {
    const std::string path = key + "/" + name;
    auto meta = agent::LoadBranchMeta(path);
    // A session without usable metadata is left out alone; the rest of the folder is still
    // indexed.
    if (!meta.ok() || !meta->second) continue;
    const std::string topic(TrimSpace(meta->first.TopicID));
    if (topic.empty()) continue;
    (*by_topic)[topic].push_back({path, meta->first.UpdatedAt.ToSystem(),
                                    meta->first.Scope == "project" ? "project" : "global",
                                    meta->first.WorkspaceRoot});
  }
  std::shared_ptr<const TopicSessionMap> index = std::move(by_topic);
  std::lock_guard lock(CacheMu());
  Cache()[key] = DirIndex{std::move(*signature), index};
  return index;
}

std::vector<topicSessionMatch> topicSessionMatches(const std::string& dir, const std::string& topic_id) {
  // A folder that cannot be read looks the same here as one without the topic;
  // topicSessionIndexForDir reports the error.
  auto index = topicSessionIndexForDir(dir);
  if (!index.ok()) return {};
  auto it = (*index)->find(std::string(TrimSpace(topic_id)));
  if (it == (*index)->end()) return {};
  std::vector<topicSessionMatch> live;
  for (const topicSessionMatch& m : it->second) {
    // Not part of the cached map, so a new mark counts even when the signature is unchanged.
    if (!agent::IsCleanupPending(m.path)) live.push_back(m);
  }
  return live;
}

bool topicSessionIndexHasTopic(const TopicSessionMap& index, const std::string& topic_id) {
  auto it = index.find(std::string(TrimSpace(topic_id)));
  if (it == index.end()) return false;
  return std::any_of(it->second.begin(), it->second.end(),
                     [](const topicSessionMatch& m) { return !agent::IsCleanupPending(m.path); });
}

std::string findTopicSession(const std::string& dir, const std::string& topic_id) {
  if (TrimSpace(dir).empty() || TrimSpace(topic_id).empty()) return "";
  const topicSessionMatch* best = nullptr;
  const auto matches = topicSessionMatches(dir, topic_id);
  for (const topicSessionMatch& m : matches) {
    if (m.updatedAt == agent::TimePoint{}) continue;  // never chosen without an update time
    // Strictly newer, so the first of equal times stays; the index is built in name order, which
    // puts `a.jsonl` before `b.jsonl`.
    if (!best || m.updatedAt > best->updatedAt) best = &m;
  }
  return best ? best->path : "";
}

bool topicSessionMatchMatchesTarget(const topicSessionMatch& match, const std::string& scope,
                                    const std::string& root) {
  if (scope == "project") {
    return match.scope == "project" && normalizeProjectRoot(match.workspaceRoot) == normalizeProjectRoot(root);
  }
  return match.scope.empty() || match.scope == "global";
}

void invalidateTopicSessionIndex(const std::string& dir) {
  const std::string key = DirKey(dir);
  if (key.empty()) return;
  std::lock_guard lock(CacheMu());
  Cache().erase(key);
}

// `/s/a.jsonl` drops the entry of `/s`; a bare file name has no parent and drops nothing.
void invalidateTopicSessionIndexForPath(const std::string& session_path) {
  const std::string trimmed(TrimSpace(session_path));
  if (!trimmed.empty()) invalidateTopicSessionIndex(fs::path(trimmed).parent_path().string());
}

TopicSessionFound findTopicSessionInDirs(const std::vector<std::string>& dirs, const std::string& scope,
                                         const std::string& root, const std::string& topic_id) {
  if (TrimSpace(topic_id).empty()) return {};
  TopicSessionFound found;
  agent::TimePoint best_time{};
  for (const std::string& dir : dirs) {
    for (const topicSessionMatch& m : topicSessionMatches(dir, topic_id)) {
      if (!topicSessionMatchMatchesTarget(m, scope, root)) continue;
      // The first match is taken whatever its time, even an unset one. On equal times the smaller
      // path wins, so `/a/x.jsonl` beats `/b/x.jsonl` in either folder order.
      if (found.path.empty() || m.updatedAt > best_time || (m.updatedAt == best_time && m.path < found.path)) {
        found = {m.path, dir};
        best_time = m.updatedAt;
      }
    }
  }
  return found;
}

}  // namespace vusk::desktop
