/*
 * Passes the buffer to write(2) until all of it is taken; empty data succeeds without touching the
 * descriptor.
 */
#include "internal/fileutil/write_all.h"

#include <unistd.h>

#include <cerrno>

#include "internal/fileutil/oserror.h"

namespace vusk::fileutil {

Status WriteAll(int fd, std::string_view data, const std::string& name) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return OsError("write", name, errno);
    }
    // If 3 of 10 bytes were taken, the next call starts at the fourth.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace vusk::fileutil
