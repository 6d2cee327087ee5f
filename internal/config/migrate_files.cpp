// Copying the support data of an older product home into the current one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "internal/config/files.h"
#include "internal/config/migrate.h"
#include "internal/config/paths.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"

namespace vusk::config {
namespace {

// Closes a descriptor on every path out.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status WriteAll(int fd, const char* data, size_t size, const std::string& path) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileutil::OsError("write", path, errno);
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace

Status copyFile(const std::string& source, const std::string& destination) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return fileutil::OsError("stat", source, errno);
  Fd in{::open(source.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return fileutil::OsError("open", source, errno);
  mode_t perm = st.st_mode & 0777;
  VUSK_TRY(makeDirs(fileutil::Dir(destination), (perm & 077) != 0 ? 0755 : 0700));
  if (perm == 0) perm = 0600;
  Fd out{::open(destination.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, perm)};
  if (out.fd < 0) return fileutil::OsError("open", destination, errno);
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fileutil::OsError("read", source, errno);
    }
    if (n == 0) break;
    VUSK_TRY(WriteAll(out.fd, buf.data(), static_cast<size_t>(n), destination));
  }
  if (::fsync(out.fd) != 0) return fileutil::OsError("sync", destination, errno);
  if (::fchmod(out.fd, perm) != 0) return fileutil::OsError("chmod", destination, errno);
  return Ok();
}

Status copyDir(const std::string& source, const std::string& destination) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return fileutil::OsError("stat", source, errno);
  DIR* dir = ::opendir(source.c_str());
  if (dir == nullptr) return fileutil::OsError("open", source, errno);
  StringList names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  mode_t perm = st.st_mode & 0777;
  if (perm == 0) perm = 0700;
  if (::mkdir(destination.c_str(), perm) != 0 && errno != EEXIST) {
    return fileutil::OsError("mkdir", destination, errno);
  }
  if (::chmod(destination.c_str(), perm) != 0) return fileutil::OsError("chmod", destination, errno);
  for (const std::string& name : names) {
    const std::string from = JoinPath({source, name});
    const std::string to = JoinPath({destination, name});
    struct stat entry {};
    if (::stat(from.c_str(), &entry) != 0) return fileutil::OsError("stat", from, errno);
    VUSK_TRY(S_ISDIR(entry.st_mode) ? copyDir(from, to) : copyFile(from, to));
  }
  return Ok();
}

StringList migrateSupportData(const std::string& legacy_dir, const std::string& new_dir) {
  StringList messages;
  for (std::string_view item : {"sessions", "projects", "skills", "archive", "hooks.json"}) {
    const std::string name(item);
    const std::string from = JoinPath({legacy_dir, name});
    const std::string to = JoinPath({new_dir, name});
    struct stat st {};
    if (::stat(from.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        messages.push_back("failed to read legacy item " + name + ": " +
                           fileutil::OsError("stat", from, errno).Text());
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      Status copied = copyDir(from, to);
      messages.push_back(copied.ok() ? "successfully migrated directory " + name
                                     : "failed to migrate directory " + name + ": " +
                                           copied.error().Text());
    } else {
      Status copied = copyFile(from, to);
      messages.push_back(copied.ok() ? "successfully migrated file " + name
                                     : "failed to migrate file " + name + ": " +
                                           copied.error().Text());
    }
  }
  return messages;
}

}  // namespace vusk::config
