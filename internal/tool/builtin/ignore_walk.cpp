/*
 * Walks a directory tree depth first and reads single directories in name order, working on open
 * handles. walkBelow starts WalkDir at the root; WalkDir opens a directory, reads and sorts its
 * entries, and calls itself with its own descriptor as parent for the subdirectories the visitor
 * lets it enter. The full path goes along for callbacks and error texts, while below the root only
 * single names are opened.
 */
#include "internal/tool/builtin/ignore_walk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <optional>

#include "internal/fileutil/oserror.h"

namespace vusk::builtin {

// A slash already at the end of `dir` is kept, not doubled: "a/" and "b" give "a/b", as do "a" and
// "b".
std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir == ".") return std::string(name);
  std::string out;
  out.reserve(dir.size() + name.size() + 1);
  out.append(dir);
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

namespace {

using DirHandle = std::unique_ptr<DIR, int (*)(DIR*)>;

// The sorted entries of an open directory; `dir` names it in errors.
Result<std::vector<DirEntry>> ReadSorted(DIR* d, const std::string& dir) {
  std::vector<DirEntry> out;
  errno = 0;
  while (dirent* e = readdir(d)) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry{std::string(name), e->d_type == DT_DIR};
    // Some file systems leave the type unknown. The stat does not follow links, so a link to a
    // directory stays a non-directory; if it fails, the entry is still listed, as a non-directory.
    if (e->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        entry.is_dir = S_ISDIR(st.st_mode);
      }
    }
    out.push_back(std::move(entry));
    // readdir returns null both at the end and on failure, and only errno tells them apart, so it
    // is cleared again after fstatat may have set it.
    errno = 0;
  }
  if (errno != 0) return fileutil::OsError("readdirent", dir, errno);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

// Opens `name` below `parent_fd` (never through a symbolic link), or `dir` itself when there
// is no parent.
Result<DirHandle> OpenDir(int parent_fd, const std::string& name, const std::string& dir) {
  const int fd = parent_fd >= 0
                     ? openat(parent_fd, name.c_str(),
                              O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW)
                     : open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fileutil::OsError(errno == ENOTDIR ? "readdirent" : "open", dir, errno);
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    // Saved first because close may change errno. A failed fdopendir leaves the descriptor with
    // us; after success closedir closes it.
    const int err = errno;
    close(fd);
    return fileutil::OsError("open", dir, err);
  }
  return DirHandle(d, &closedir);
}

// Returns false when the walk is to stop; `stop` then holds the error, if any.
bool WalkDir(int parent_fd, const std::string& name, const std::string& dir,
             const VisitFunc& visit, const WalkErrorFunc& on_error, std::optional<Error>& stop) {
  auto handle = OpenDir(parent_fd, name, dir);
  Result<std::vector<DirEntry>> entries =
      handle.ok() ? ReadSorted(handle->get(), dir) : Result<std::vector<DirEntry>>(handle.error());
  if (!entries.ok()) {
    if (on_error(dir, entries.error())) return true;
    stop = entries.error();
    return false;
  }
  // Owned by `handle`, which stays open until this call returns, so the walk holds one open
  // directory per level of depth.
  const int fd = dirfd(handle->get());
  for (const DirEntry& e : *entries) {
    std::string path = joinPath(dir, e.name);
    const Visit v = visit(path, e.name, e.is_dir);
    // `stop` stays empty here, so walkBelow reports success for a walk the visitor ended.
    if (v == Visit::kStop) return false;
    if (v == Visit::kSkip || !e.is_dir) continue;
    if (!WalkDir(fd, e.name, path, visit, on_error, stop)) return false;
  }
  return true;
}

}  // namespace

Result<std::vector<DirEntry>> readDirSorted(const std::string& dir) {
  auto handle = VUSK_TRY(OpenDir(-1, {}, dir));
  return ReadSorted(handle.get(), dir);
}

Status walkBelow(const std::string& root, const VisitFunc& visit, const WalkErrorFunc& on_error) {
  std::optional<Error> stop;
  WalkDir(-1, {}, root, visit, on_error, stop);
  if (stop) return *stop;
  return {};
}

}  // namespace vusk::builtin
