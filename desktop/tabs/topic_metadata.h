// The small files beside a project that hold its topics' titles, title sources and creation
// times, one JSON object per kind keyed by topic id: `<root>/.vusk/desktop-topic-*.json`, and for
// the global workspace (the empty root) the signed-in account's `accounts/<key>/global/` in the
// desktop configuration folder (0600 files there).
//
// Invariants:
// - Every change of one scope root's three maps runs under that root's lock, from the load for
//   update to the save (`withTopicMetadataLock`), so two changes never lose each other's entries
//   and an automatic title never lands after a lawyer's rename (`setAutoTopicTitle` re-reads the
//   source under the lock).
// - Writes replace the file durably (temporary file, flush, rename, folder flush) through a
//   folder handle opened without following links; the folder is created 0700.
// - Display readers never fail and never wait more than 200 ms; at most 16 such reads are out.
// - Every stored title is plain (`cleanTopicTitle`), and no map is written that its own reader
//   would refuse (over 4 MiB): a hostile rename can neither reorder the sidebar nor lock a case
//   out of its topic files.
//
//   VUSK_TRY(setTopicTitleWithSource(root, topic, "借款纠纷", kTopicSourceManual));
//   std::string shown = topicTitleForTab("project", root, topic);
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "desktop/tabs/workspace_tab.h"
#include "internal/base/error.h"

namespace vusk::desktop {

inline constexpr std::string_view kTopicSourceAuto = "auto";
inline constexpr std::string_view kTopicSourceManual = "manual";
inline constexpr std::chrono::milliseconds kTopicDisplayReadTimeout{200};

using TopicStringMap = std::map<std::string, std::string>;
using TopicInt64Map = std::map<std::string, int64_t>;

// ---- paths ----
// The account whose global topics the empty root names from now on (the one signed in; empty:
// nobody, and the global files have no path).
void setGlobalTopicsAccount(const std::string& account_key);
// `accounts/<key>/global` in the desktop configuration folder; empty for an invalid key.
std::string globalTopicMetadataDir(const std::string& account_key);
// `global` in the desktop configuration folder: every account's global topics before, kept.
std::string sharedGlobalTopicMetadataDir();
std::string topicMetadataDir(const std::string& root);
std::string topicTitlesPath(const std::string& root);
std::string topicTitleSourcesPath(const std::string& root);
std::string topicCreatedAtsPath(const std::string& root);

// ---- reading ----
// The whole file, within `timeout` (zero or less: untimed); "too many pending file reads" when
// 16 timed reads are still out. Only a regular file is read, at most 4 MiB.
Result<std::string> readFileWithTimeout(const std::string& path, std::chrono::milliseconds timeout);

// For display: never an error; a slow, missing or damaged file reads as empty.
TopicStringMap loadTopicTitles(const std::string& root);
TopicStringMap loadTopicTitleSources(const std::string& root);
TopicInt64Map loadTopicCreatedAts(const std::string& root);

// For read-modify-write: a missing file is empty, damaged content is empty (the next save
// replaces it), a read error is returned.
Result<TopicStringMap> loadStringMapForUpdate(const std::string& path);
Result<TopicInt64Map> loadInt64MapForUpdate(const std::string& path);
// The same, but damaged content is "decode <name>: <cause>" and `null` "decode <name>: expected
// an object".
Result<TopicStringMap> loadStringMapStrictForUpdate(const std::string& path);
Result<TopicInt64Map> loadInt64MapStrictForUpdate(const std::string& path);

// ---- writing ----
// A failed stage of the durable replace; `published`: the new content is in place, `durable`:
// the folder was flushed after it.
struct TopicMetadataWriteFailure : ErrorDetail {
  std::string name, stage;
  bool published = false, durable = false;
};
// Tests watch (and may fail) the stages "temp_synced", "renamed" and "directory_synced".
using TopicMetadataStageObserver = std::function<Status(const std::string& name, const std::string& stage)>;
void SetTopicMetadataStageObserverForTesting(TopicMetadataStageObserver observer);

Status ensureTopicMetadataDirectoryDurable(const std::string& dir, unsigned mode);
Status syncTopicMetadataDirectory(const std::string& dir);
Status writeTopicMetadataAtomic(const std::string& path, std::string_view bytes, unsigned mode);
// Two-space indentation, sorted keys, no trailing newline.
std::string encodeTopicStringMap(const TopicStringMap& map);
std::string encodeTopicInt64Map(const TopicInt64Map& map);

// Runs `fn` holding the lock of the scope root's metadata (one per cleaned root; "" the global).
Status withTopicMetadataLock(const std::string& root, const std::function<Status()>& fn);

// ---- title operations ----
inline constexpr size_t kTopicTitleMaxRunes = 200;
inline constexpr std::string_view kTopicMapTooLarge = "会话标题文件将超过 4 MiB 安全上限，未保存";
// The title as it is stored and shown: controls and line separators a space, bidirectional
// controls dropped, invalid UTF-8 replaced, trimmed, at most 200 code points ("…" last when cut).
std::string cleanTopicTitle(std::string_view title);
// The stored title trimmed; else "Global" for scope `global`, else "新的会话".
std::string topicTitleForTab(const std::string& scope, const std::string& root, const std::string& topic);
std::string topicTitleSource(const std::string& root, const std::string& topic);
// "<title> · 分叉", once; "分叉会话" for an untitled topic.
std::string forkTopicTitle(std::string_view title);
// A blank title removes title and source; a blank source removes the source. The source is
// written before the title, so a failure between the two never leaves a manual title marked auto.
Status setTopicTitleWithSource(const std::string& root, const std::string& topic, const std::string& title,
                               const std::string& source);
// An automatic title, only while the topic's source is still `auto` (checked under the lock);
// true when it changed the stored title.
Result<bool> setAutoTopicTitle(const std::string& root, const std::string& topic, const std::string& title);
Status setTopicCreatedAt(const std::string& root, const std::string& topic, int64_t millis);
void deleteTopicCreatedAt(const std::string& root, const std::string& topic);
// Drops the topic from all three maps (under the lock); the first error is returned.
Status deleteTopicMetadata(const std::string& root, const std::string& topic);

}  // namespace vusk::desktop
