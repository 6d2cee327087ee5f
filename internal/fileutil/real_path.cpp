#include "internal/fileutil/real_path.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "internal/fileutil/unique_fd.h"

namespace vusk::fileutil {

std::optional<std::string> RealPath(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (fd.valid()) {
    // The kernel names what it opened by the path it resolved, every link followed.
    const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
    char name[PATH_MAX + 1];
    const ssize_t n = ::readlink(self.c_str(), name, sizeof name);
    if (n > 0 && static_cast<size_t>(n) < sizeof name && name[0] == '/') {
      std::string out(name, static_cast<size_t>(n));
      // A name the kernel marks as gone, or one that only looks so, is left to realpath.
      if (!out.ends_with(" (deleted)")) return out;
    }
  } else if (errno == ENOENT || errno == ENOTDIR) {
    return std::nullopt;
  }
  // No /proc, or a name it cannot give: the walk of realpath itself.
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

}  // namespace vusk::fileutil
