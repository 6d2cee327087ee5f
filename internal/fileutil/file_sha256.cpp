/*
 * Streams a file through SHA-256 in reads of up to 64 KiB, so memory use does not grow with the
 * file.
 */
#include "internal/fileutil/file_sha256.h"

#include <unistd.h>

#include <cerrno>

#include "internal/base/sha256.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"

namespace vusk::fileutil {

Result<std::string> FileSHA256(const std::string& path) {
  UniqueFd fd = VUSK_TRY(OpenRegularFile(path, {}));
  Sha256Stream digest;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    // A signal interrupted the read before any byte arrived, so trying again loses nothing.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return OsError("read", path, errno);
    if (n == 0) break;
    digest.Update(std::string_view(buf, static_cast<size_t>(n)));
  }
  return digest.Hex();
}

}  // namespace vusk::fileutil
