#include "internal/config/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"

namespace vusk::config {

Result<std::optional<std::string>> readFileIfExists(const std::string& path, size_t max_bytes) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return fileutil::OsError("open", path, errno);
  }
  std::string text;
  char buf[65536];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::close(fd);
      return fileutil::OsError("read", path, e);
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
    if (max_bytes > 0 && text.size() > max_bytes) {
      ::close(fd);
      return Error::New("read " + path + ": file is larger than " + std::to_string(max_bytes) +
                        " bytes");
    }
  }
  ::close(fd);
  return std::optional<std::string>(std::move(text));
}

Status makeDirs(const std::string& dir, mode_t mode) {
  if (dir.empty() || dir == "." || dir == "/") return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Ok() : fileutil::OsError("mkdir", dir, ENOTDIR);
  }
  VUSK_TRY(makeDirs(fileutil::Dir(dir), mode));
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return fileutil::OsError("mkdir", dir, errno);
  }
  return Ok();
}

}  // namespace vusk::config
