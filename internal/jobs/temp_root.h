// The manager's private temporary folder "vusk-jobs-XXXXXX" and its owner lock, the file
// "vusk-jobs-XXXXXX.lock" beside it, locked (flock) for as long as its process lives, so a later
// start can tell the folders of processes that died without cleaning up (kill -9) from those of
// live ones. The folder itself holds only what the jobs put there.
#pragma once

#include <string>

#include "internal/fileutil/unique_fd.h"

namespace vusk::jobs {

struct OwnedTempRoot {
  std::string path;         // empty when the folder could not be made
  fileutil::UniqueFd lock;  // held for the owner's life
};

// Creates a new private folder in `parent` (mode 0700) whose lock this process holds.
OwnedTempRoot MakeTempRoot(const std::string& parent);
// The owner lock's path of a folder made by MakeTempRoot.
std::string TempRootLockPath(const std::string& root);

// Removes the folders "vusk-jobs-*" of `parent` (and their lock files) that this user owns and
// whose owner lock is no longer held; a folder without a lock file (still being made, or of an
// older build) is kept. Returns how many were removed.
int SweepDeadTempRoots(const std::string& parent);

}  // namespace vusk::jobs
