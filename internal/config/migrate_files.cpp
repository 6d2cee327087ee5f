// Copying the support data of an older product home into the current one.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <set>
#include <utility>

#include "internal/config/files.h"
#include "internal/config/migrate.h"
#include "internal/config/paths.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"

namespace vusk::config {
namespace {

// Closes a descriptor on every path out.
struct Fd {
  // A value of -1 means nothing to close; code that hands the descriptor on must reset it to that.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Status WriteAll(int fd, const char* data, size_t size, const std::string& path) {
  // write may accept fewer bytes than asked. With 65536 bytes pending and 4096 accepted, the
  // pointer moves on by 4096 and 61440 remain for the next round. A call interrupted by a signal
  // is simply repeated.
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

// Directories already copied, by device and inode, so a tree reached twice is copied once.
using Visited = std::set<std::pair<dev_t, ino_t>>;

// The mode a copy gets: private data is 0600/0700 whatever the old mode was (the owner's
// execute bit stays); other data keeps its permission bits.
mode_t CopyMode(mode_t source, bool directory, bool private_data) {
  // The mask drops the file type and the setuid, setgid and sticky bits, so a copy never inherits
  // those.
  mode_t perm = source & 0777;
  if (private_data) return directory ? 0700 : ((perm & 0100) != 0 ? 0700 : 0600);
  // A source without any permission bits would give a copy that even its owner could not open, so
  // it gets owner access instead.
  if (perm == 0) return directory ? 0700 : 0600;
  return perm;
}

// Copies one regular file through a temporary name beside the destination, then renames it
// over the destination: an existing file is replaced whole, never truncated and rewritten.
Status CopyRegularFile(const std::string& source, const std::string& destination, bool private_data) {
  // O_NOFOLLOW refuses a symbolic link as the last path component, and O_NONBLOCK keeps the open
  // from hanging if the name has become a pipe since the caller looked at it.
  Fd in{::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)};
  if (in.fd < 0) return fileutil::OsError("open", source, errno);
  struct stat st {};
  // The check uses the open descriptor, not the path, so type and mode belong to the very file
  // that is read below.
  if (::fstat(in.fd, &st) != 0) return fileutil::OsError("stat", source, errno);
  if (!S_ISREG(st.st_mode)) return Error::New("copy " + source + ": not a regular file");
  const mode_t perm = CopyMode(st.st_mode, false, private_data);
  // A new parent folder is as open as the file needs: a 0644 copy asks for 0755, a 0600 copy for
  // 0700.
  VUSK_TRY(makeDirs(fileutil::Dir(destination), (perm & 077) != 0 ? 0755 : 0700));
  // mkostemp fills in the X characters in place, so `temp` holds the real name from then on. The
  // name lies beside the destination because rename works only within one file system.
  std::string temp = destination + ".copy-XXXXXX";
  Fd out{::mkostemp(temp.data(), O_CLOEXEC)};
  if (out.fd < 0) return fileutil::OsError("create", temp, errno);
  // Callers build the Error first, so errno is captured before unlink can change it.
  auto fail = [&](Error e) {
    ::unlink(temp.c_str());
    return e;
  };
  std::array<char, 64 * 1024> buf{};
  for (;;) {
    ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(fileutil::OsError("read", source, errno));
    }
    if (n == 0) break;
    if (Status st = WriteAll(out.fd, buf.data(), static_cast<size_t>(n), temp); !st.ok()) {
      return fail(std::move(st).error());
    }
  }
  // mkostemp creates the file for its owner only; the final mode is set once all the content is
  // there.
  if (::fchmod(out.fd, perm) != 0) return fail(fileutil::OsError("chmod", temp, errno));
  // Data is flushed before the rename, so that after a crash the destination name does not stand
  // for content that never reached the disk.
  if (::fsync(out.fd) != 0) return fail(fileutil::OsError("sync", temp, errno));
  if (::rename(temp.c_str(), destination.c_str()) != 0) {
    return fail(fileutil::OsError("rename", destination, errno));
  }
  return Ok();
}

Status CopyTree(const std::string& source, const std::string& destination, bool private_data,
                Visited& visited) {
  Fd fd{::open(source.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)};
  if (fd.fd < 0) return fileutil::OsError("open", source, errno);
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return fileutil::OsError("stat", source, errno);
  // A folder met a second time counts as done and creates nothing at this destination, which also
  // ends any cycle.
  if (!visited.insert({st.st_dev, st.st_ino}).second) return Ok();
  DIR* dir = ::fdopendir(fd.fd);
  if (dir == nullptr) return fileutil::OsError("open", source, errno);
  // closedir closes the descriptor too; without this reset the destructor would close the same
  // number again.
  fd.fd = -1;  // owned by the stream now
  StringList names;
  while (dirent* e = ::readdir(dir)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(dir);
  // The names are collected and the stream closed before any recursion, so deep trees do not pile
  // up open descriptors. Sorting makes the order, and thus which failure comes first, independent
  // of the file system.
  std::sort(names.begin(), names.end());
  const mode_t perm = CopyMode(st.st_mode, true, private_data);
  struct stat have {};
  // lstat does not follow links, so a symbolic link at the destination is rejected as "not a
  // folder" even if it points to one.
  if (::lstat(destination.c_str(), &have) == 0) {
    if (!S_ISDIR(have.st_mode)) return Error::New("copy " + source + ": " + destination + " is not a folder");
  } else if (errno != ENOENT) {
    return fileutil::OsError("stat", destination, errno);
  } else {
    VUSK_TRY(makeDirs(fileutil::Dir(destination), 0700));
    if (::mkdir(destination.c_str(), 0700) != 0 && errno != EEXIST) {
      return fileutil::OsError("mkdir", destination, errno);
    }
  }
  if (::chmod(destination.c_str(), perm) != 0) return fileutil::OsError("chmod", destination, errno);
  // The first failing entry ends the whole copy; what was copied before it stays in place.
  for (const std::string& name : names) {
    const std::string from = JoinPath({source, name});
    const std::string to = JoinPath({destination, name});
    struct stat entry {};
    if (::lstat(from.c_str(), &entry) != 0) return fileutil::OsError("stat", from, errno);
    // Links, pipes and devices are not data of ours: a link may lead back up the tree.
    if (S_ISDIR(entry.st_mode)) {
      VUSK_TRY(CopyTree(from, to, private_data, visited));
    } else if (S_ISREG(entry.st_mode)) {
      VUSK_TRY(CopyRegularFile(from, to, private_data));
    }
  }
  return Ok();
}

// Sessions and the archive hold case material.
bool IsPrivateItem(std::string_view name) {
  return name == "sessions" || name == "projects" || name == "archive";
}

}  // namespace

Status copyFile(const std::string& source, const std::string& destination) {
  struct stat st {};
  if (::lstat(source.c_str(), &st) != 0) return fileutil::OsError("stat", source, errno);
  return CopyRegularFile(source, destination, false);
}

Status copyDir(const std::string& source, const std::string& destination) {
  // The visited set lives for one call, so separate copies do not affect each other.
  Visited visited;
  return CopyTree(source, destination, false, visited);
}

StringList migrateSupportData(const std::string& legacy_dir, const std::string& new_dir) {
  StringList messages;
  for (std::string_view item : {"sessions", "projects", "skills", "archive", "hooks.json"}) {
    const std::string name(item);
    const std::string from = JoinPath({legacy_dir, name});
    const std::string to = JoinPath({new_dir, name});
    // Only the private items are forced to owner-only modes; skills and hooks.json keep their
    // permission bits.
    const bool private_data = IsPrivateItem(name);
    struct stat st {};
    // A missing item is normal and gives no message; any other failure is reported, and the loop
    // goes on with the next item.
    if (::lstat(from.c_str(), &st) != 0) {
      if (errno != ENOENT) {
        messages.push_back("failed to read legacy item " + name + ": " +
                           fileutil::OsError("stat", from, errno).Text());
      }
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      Visited visited;
      Status copied = CopyTree(from, to, private_data, visited);
      messages.push_back(copied.ok() ? "successfully migrated directory " + name
                                     : "failed to migrate directory " + name + ": " +
                                           copied.error().Text());
    } else if (S_ISREG(st.st_mode)) {
      Status copied = CopyRegularFile(from, to, private_data);
      messages.push_back(copied.ok() ? "successfully migrated file " + name
                                     : "failed to migrate file " + name + ": " +
                                           copied.error().Text());
    } else {
      // Because of lstat above, a symbolic link ends up here, even one that leads to a folder.
      messages.push_back("skipped legacy item " + name + ": not a regular file or folder");
    }
  }
  return messages;
}

}  // namespace vusk::config
