#include "internal/boot/saved_permissions.h"

#include <sys/stat.h>

#include <array>
#include <memory>
#include <mutex>

#include "internal/boot/assembly.h"
#include "internal/config/paths.h"
#include "internal/tool/builtin/workspace.h"

namespace vusk::boot {
namespace {

// What tells one file's versions apart: a save replaces it by rename (a new inode) or rewrites
// it (a new time or size); a file that went or came changes `exists`.
struct Stamp {
  bool exists = false;
  dev_t dev = 0;
  ino_t ino = 0;
  off_t size = 0;
  int64_t mtime_ns = 0;
  int64_t ctime_ns = 0;
  friend bool operator==(const Stamp&, const Stamp&) = default;
};

Stamp StampOf(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return {};
  return {true, st.st_dev, st.st_ino, st.st_size,
          int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec,
          int64_t{st.st_ctim.tv_sec} * 1'000'000'000 + st.st_ctim.tv_nsec};
}

struct Watch {
  std::mutex mu;  // guards seen and read_once
  std::array<Stamp, 3> seen;
  bool read_once = false;
};

}  // namespace

std::function<Result<permission::Policy>()> SavedPermissionsWatch(std::string root) {
  auto watch = std::make_shared<Watch>();
  return [watch, root = std::move(root)]() -> Result<permission::Policy> {
    // The user's file (or the older place it is still read from) and the workspace's own.
    const std::array<Stamp, 3> now = {StampOf(config::userConfigPath()), StampOf(config::userConfigLoadPath()),
                                      StampOf(builtin::resolveIn(root, "vusk.toml"))};
    {
      std::lock_guard lock(watch->mu);
      if (watch->read_once && now == watch->seen) return Error::New("saved permissions unchanged");
      watch->seen = now;
      watch->read_once = true;
    }
    return SavedPermissions(root);
  };
}

}  // namespace vusk::boot
