/*
 * Deletes a folder tree depth first, working from open folder descriptors rather than full paths.
 * RemoveTree handles the top entry and EmptyDir recurses through the contents, removing each
 * subfolder after it has been emptied. The first failure ends the walk and is returned, with
 * whatever was already removed staying removed. An entry that vanishes meanwhile counts as done.
 */
#include "internal/fileutil/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "internal/fileutil/oserror.h"

namespace vusk::fileutil {
namespace {

// Deeper trees than this are not ours: refuse instead of running out of descriptors.
constexpr int kMaxDepth = 128;

// Empties the folder open as `fd` (taken over and closed), then nothing else.
Status EmptyDir(int fd, const std::string& shown, int depth) {
  // On success the stream owns `fd` and closedir below releases it. On failure `fd` is still open
  // and is closed here, after errno is saved.
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    const int err = errno;
    close(fd);
    return OsError("open", shown, err);
  }
  // Names are collected first, because removing entries during a readdir walk leaves it
  // unspecified what the walk returns.
  std::vector<std::string> names;
  errno = 0;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  Status result = Ok();
  for (const std::string& name : names) {
    const std::string child = shown + "/" + name;
    // Tried without asking for the kind first: files and links go in this one call, and a link is
    // removed itself.
    if (unlinkat(dirfd(d), name.c_str(), 0) == 0 || errno == ENOENT) continue;
    // For a folder, Linux answers EISDIR and POSIX names EPERM; other errors are final.
    if (errno != EISDIR && errno != EPERM) {
      result = OsError("remove", child, errno);
      break;
    }
    // The top folder has depth 0, so a folder at depth 128 may hold files but no subfolder.
    if (depth >= kMaxDepth) {
      result = OsError("remove", child, ELOOP);
      break;
    }
    // O_NOFOLLOW: a folder swapped for a link meanwhile is not entered.
    int sub = openat(dirfd(d), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (sub < 0) {
      result = OsError("open", child, errno);
      break;
    }
    result = EmptyDir(sub, child, depth + 1);
    if (!result.ok()) break;
    if (unlinkat(dirfd(d), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      result = OsError("remove", child, errno);
      break;
    }
  }
  closedir(d);
  return result;
}

}  // namespace

Status RemoveTree(const std::string& path) {
  if (path.empty()) return Ok();
  struct stat st;
  // lstat, so a link given as `path` is unlinked below instead of being entered.
  if (lstat(path.c_str(), &st) != 0) {
    return errno == ENOENT ? Ok() : Status(OsError("stat", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return OsError("remove", path, errno);
    return Ok();
  }
  int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? Ok() : Status(OsError("open", path, errno));
  VUSK_TRY(EmptyDir(fd, path, 0));
  if (rmdir(path.c_str()) != 0 && errno != ENOENT) return OsError("remove", path, errno);
  return Ok();
}

}  // namespace vusk::fileutil
