// Finding a topic's sessions again: every session's branch metadata names its topic, and a
// process-wide index per session folder maps topic ids to sessions. The index is checked
// against a cheap signature of the folder (names, sizes and times of the session and metadata
// files), so the metadata is read again only after something in the folder changed.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "internal/agent/branch_meta.h"
#include "internal/base/error.h"

namespace vusk::desktop {

struct topicSessionMatch {
  std::string path;
  agent::TimePoint updatedAt{};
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

}  // namespace vusk::desktop
