/*
 * Lists one folder in two ways that share the same frame: open a descriptor, read it as a stream,
 * drop the two dot entries and sort by name. ListDirResolved follows links and turns a failed open
 * into an empty list, while ListDirNoFollow refuses links and returns the error.
 */
#include "internal/fileutil/dir_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/fileutil/oserror.h"

namespace vusk::fileutil {

EntryKind KindOf(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return EntryKind::kOther;
  if (S_ISDIR(st.st_mode)) return EntryKind::kDir;
  if (S_ISREG(st.st_mode)) return EntryKind::kFile;
  return EntryKind::kOther;
}

std::vector<DirEntry> ListDirResolved(const std::string& dir) {
  std::vector<DirEntry> out;
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return out;
  DIR* d = ::fdopendir(fd);
  // fdopendir takes over the descriptor only on success; closedir then closes it, but on failure
  // it must be closed here.
  if (d == nullptr) {
    ::close(fd);
    return out;
  }
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    EntryKind kind = EntryKind::kOther;
    if (e->d_type == DT_DIR) {
      kind = EntryKind::kDir;
    } else if (e->d_type == DT_REG) {
      // Some file systems report no type, so DT_UNKNOWN needs a stat just as a link does; other
      // entries are spared that call.
      kind = EntryKind::kFile;
    } else if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      kind = KindOf(dir + "/" + name);
    }
    out.push_back({std::move(name), kind});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

Result<std::vector<DirEntry>> ListDirNoFollow(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return OsError("open", dir, errno);
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    // close may overwrite errno, so it is saved first.
    const int err = errno;
    ::close(fd);
    return OsError("open", dir, err);
  }
  std::vector<DirEntry> out;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    EntryKind kind = EntryKind::kOther;
    // Looking the name up through the open descriptor keeps to the folder being read, even if its
    // path is renamed meanwhile.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) kind = EntryKind::kDir;
      if (S_ISREG(st.st_mode)) kind = EntryKind::kFile;
    }
    out.push_back({std::move(name), kind});
  }
  ::closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace vusk::fileutil
