// A change feed for a knowledge folder (inotify), so that a search of a folder nobody touched
// does not stat every file again. The walk of a sync adds each directory it opens before it
// reads it, so anything that changes after the walk looked is queued as an event; a search that
// finds the queue empty knows the index still mirrors the folder. Anything the feed cannot vouch
// for counts as a change and the folder is walked again: a queue that overflowed, a watch that
// could not be set, a directory on a file system whose changes may come from elsewhere (network
// shares, FUSE), a file with a second name (written through that one, it raises no event here),
// a failed read of the queue. A folder mounted inside the watched one raises no event: a mount
// table that differs from the one at the start counts as a change.
//
// A time-bounded reuse of the last walk was not taken: files are edited by other programs (an
// editor, a sync client), whose changes within the reuse window would be answered from the
// old index.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>

#include "internal/fileutil/unique_fd.h"

namespace vusk::knowledgeindex {

// The most directories one folder's feed watches; past them (the user's watches are shared with
// every other program) the folder is walked on each search.
inline constexpr size_t kMaxWatchedDirectories = 4096;

class FolderWatch {
 public:
  // Null when the system gives no inotify instance.
  static std::unique_ptr<FolderWatch> Start(size_t max_directories = kMaxWatchedDirectories);

  // Watches the open directory `dir_fd`. False when it cannot: the feed is then of no use.
  bool Add(int dir_fd);
  // Whether anything a walk would see has changed since the directories were added (or the
  // feed cannot tell). Reads what is queued; never waits.
  bool Changed();
  size_t Directories() const { return directories_; }

 private:
  explicit FolderWatch(fileutil::UniqueFd fd, size_t max_directories, std::optional<std::string> mounts)
      : fd_(std::move(fd)), max_directories_(max_directories), mounts_(std::move(mounts)) {}

  fileutil::UniqueFd fd_;
  size_t max_directories_;
  size_t directories_ = 0;
  std::optional<std::string> mounts_;  // the mount table at the start; none when unreadable
};

}  // namespace vusk::knowledgeindex
