// Finding a topic's sessions again: every session's branch metadata names its topic, and a
// process-wide index per session folder maps topic ids to sessions. The index is checked
// against a cheap signature of the folder (names, sizes and times of the session and metadata
// files), so the metadata is read again only after something in the folder changed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/sessionfile/listing.h"

namespace vusk::desktop {

struct topicSessionMatch {
  std::string path;
  sessionfile::TimePoint updatedAt{};
  std::string scope;  // "project" or "global"
  std::string workspaceRoot;
};
using TopicSessionMap = std::map<std::string, std::vector<topicSessionMatch>>;

// The folder's index (a missing folder: empty), shared with the cache: never copied per lookup.
Result<std::shared_ptr<const TopicSessionMap>> topicSessionIndexForDir(const std::string& dir);
// The topic's sessions of the folder without a pending clean-up.
std::vector<topicSessionMatch> topicSessionMatches(const std::string& dir, const std::string& topic_id);
bool topicSessionIndexHasTopic(const TopicSessionMap& index, const std::string& topic_id);
// The newest live session of the topic in the folder; empty when none.
std::string findTopicSession(const std::string& dir, const std::string& topic_id);
// A project target: a project session of the same normalised root; else a global session.
bool topicSessionMatchMatchesTarget(const topicSessionMatch& match, const std::string& scope,
                                    const std::string& root);
void invalidateTopicSessionIndex(const std::string& dir);
void invalidateTopicSessionIndexForPath(const std::string& session_path);

struct TopicSessionFound {
  std::string path;
  std::string dir;
};
// The newest session of the topic for the target over the given folders, in order.
TopicSessionFound findTopicSessionInDirs(const std::vector<std::string>& dirs, const std::string& scope,
                                         const std::string& root, const std::string& topic_id);

// The project tree's per-folder session lists and title maps, kept until the tree changes. A
// load that began before an invalidation never stores its result: the caller reads
// `generation()` before loading and hands it to `put`.
class SessionListCache {
 public:
  struct Entry {
    std::vector<sessionfile::SessionInfo> infos;
    std::map<std::string, std::string> titles;  // session file name -> title
  };
  // Shared, never copied: a tree build reads every folder's list.
  std::shared_ptr<const Entry> get(const std::string& dir) const;
  void put(const std::string& dir, Entry entry, uint64_t generation_seen);
  void invalidate();
  uint64_t generation() const { return generation_.load(); }

 private:
  mutable std::mutex mu_;  // guards lists_
  std::map<std::string, std::shared_ptr<const Entry>> lists_;
  std::atomic<uint64_t> generation_{0};
};
// The one cache of the process; emptied whenever the project tree changes.
SessionListCache& desktopSessionListCache();

struct TopicSummary {
  int64_t turns = 0;
  int64_t lastActivityAt = 0;  // Unix milliseconds
};
// Adds one folder's sessions to the project tree's maps: infos and titles by canonical path,
// and per topic ("global::<id>" or "project:<root>:<id>") the turns and the latest activity.
void mergeSessionInfos(const std::vector<sessionfile::SessionInfo>& infos, const std::map<std::string, std::string>& titles,
                       std::map<std::string, sessionfile::SessionInfo>& by_path, std::map<std::string, std::string>& titles_by_path,
                       std::map<std::string, TopicSummary>& summaries);

}  // namespace vusk::desktop
