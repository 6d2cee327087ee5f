// The projects registry through a held handle on its folder, for operations that change topic
// files and the registry entry together: every read and write goes through the handle, and the
// path is re-checked before and after each step to still name exactly the folder that was
// opened. A folder moved, replaced or turned into a link meanwhile fails the operation
// ("本机案件当前不可用") instead of reading or writing somewhere else. The folder is never created.
//
//   auto pinned = VUSK_TRY(desktop::openPinnedDesktopProjectRegistry());   // under the file lock
//   auto registry = VUSK_TRY(desktop::loadPinnedDesktopProjectsFile(pinned));
//   VUSK_TRY(desktop::savePinnedDesktopProjectsFile(pinned, registry));
#pragma once

#include <sys/stat.h>

#include <string>

#include "desktop/account/projects_registry.h"
#include "internal/base/error.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::desktop {

class pinnedDesktopProjectRegistry {
 public:
  pinnedDesktopProjectRegistry() = default;
  pinnedDesktopProjectRegistry(std::string path, fileutil::UniqueFd root, struct stat identity)
      : path_(std::move(path)), root_(std::move(root)), identity_(identity) {}

  const std::string& path() const { return path_; }
  int root() const { return root_.get(); }
  // The path still names the held folder, which is a real folder and not a link.
  Status validateCurrentPath() const;
  void close() { root_ = fileutil::UniqueFd(); }

 private:
  std::string path_;
  fileutil::UniqueFd root_;
  struct stat identity_ {};
};

Result<pinnedDesktopProjectRegistry> openPinnedDesktopProjectRegistry();
Result<desktopProjectFile> loadPinnedDesktopProjectsFile(const pinnedDesktopProjectRegistry& pinned);
// Refuses (before anything is written) what the strict loader would refuse.
Status savePinnedDesktopProjectsFile(const pinnedDesktopProjectRegistry& pinned, const desktopProjectFile& file);

}  // namespace vusk::desktop
