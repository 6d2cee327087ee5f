/*
 * Turns a directory path into an open descriptor, making absent folders on the way, and reduces
 * file status to the identity and version values the log compares. OpenAuditParent climbs to the
 * nearest existing ancestor, opens its resolved path, walks down the remaining parts by
 * descriptor, then resolves and opens the full path afresh. A descriptor is either handed to the
 * caller or closed, so an error exit must close whatever is still open.
 */
#include "internal/sessionaudit/audit_dir.h"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "internal/filecas/root.h"
#include "internal/fileutil/oserror.h"

namespace vusk::sessionaudit::detail {

namespace fs = std::filesystem;

namespace {

Result<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return fileutil::OsError("realpath", path, errno);
  return std::string(buf);
}

// A verified root handle as a plain descriptor owned by the caller.
Result<int> OpenVerifiedDir(const std::string& path) {
  auto handle = VUSK_TRY(filecas::OpenVerifiedRoot(path));
  int fd = ::fcntl(handle.fd(), F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return fileutil::OsError("dup", path, errno);
  return fd;
}

// Creates the relative path `rel` beneath `root_fd`, each missing folder with 0700.
Status MakeDirsBeneath(int root_fd, const fs::path& rel, const std::string& shown) {
  // Works on a duplicate, so that the loop can close each level as it descends while the caller's
  // descriptor stays open.
  int cur = ::dup(root_fd);
  if (cur < 0) return fileutil::OsError("dup", shown, errno);
  for (const auto& part : rel) {
    std::string name = part.string();
    if (name.empty() || name == ".") continue;
    // An existing entry passes here, but the open below takes it only if it is a real directory: a
    // link or plain file of that name is refused.
    if (::mkdirat(cur, name.c_str(), 0700) != 0 && errno != EEXIST) {
      // Saved first, because close may overwrite errno.
      int e = errno;
      ::close(cur);
      return fileutil::OsError("mkdir", shown, e);
    }
    int next = ::openat(cur, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    int e = errno;
    ::close(cur);
    if (next < 0) return fileutil::OsError("mkdir", shown, e);
    cur = next;
  }
  ::close(cur);
  return Ok();
}

}  // namespace

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

FileVersion VersionOf(const struct stat& st) {
  FileVersion v;
  v.size = st.st_size;
  // 2 s and 5 ns give 2000000005.
  v.mod_time_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  v.change = std::to_string(st.st_ctim.tv_sec) + ":" + std::to_string(st.st_ctim.tv_nsec);
  return v;
}

Result<int> OpenAuditParent(const std::string& dir) {
  std::error_code ec;
  fs::path abs = fs::absolute(fs::path(dir), ec);
  if (ec) return Error::New("abs " + dir + ": " + ec.message());
  abs = abs.lexically_normal();
  std::string abs_text = abs.string();
  if (abs_text.size() > 1 && abs_text.back() == '/') abs_text.pop_back();
  abs = abs_text;

  fs::path ancestor = abs;
  struct stat st {};
  // With /s present and /s/a/b wanted, stat fails with ENOENT twice, ancestor ends as /s and rel
  // below is a/b. Any other error stops the climb.
  for (;;) {
    if (::stat(ancestor.c_str(), &st) == 0) break;
    if (errno != ENOENT) return fileutil::OsError("stat", ancestor.string(), errno);
    fs::path parent = ancestor.parent_path();
    if (parent == ancestor) return Error::New("no existing ancestor for audit directory " + abs_text);
    ancestor = parent;
  }
  if (!S_ISDIR(st.st_mode)) return Error::New("audit parent is not a directory: " + ancestor.string());

  auto real_ancestor = VUSK_TRY(RealPath(ancestor.string()));
  int root = VUSK_TRY(OpenVerifiedDir(real_ancestor));
  fs::path rel = abs.lexically_relative(ancestor);
  std::string rel_text = rel.string();
  if (rel_text.empty() || rel_text == ".." || rel_text.rfind("../", 0) == 0) {
    ::close(root);
    return Error::New("audit directory escapes its ancestor: " + abs_text);
  }
  // A relative path of "." means the directory itself already exists.
  if (rel_text != ".") {
    auto made = MakeDirsBeneath(root, rel, abs_text);
    if (!made.ok()) {
      ::close(root);
      return std::move(made).error();
    }
  }
  ::close(root);
  auto real_dir = VUSK_TRY(RealPath(abs_text));
  return OpenVerifiedDir(real_dir);
}

}  // namespace vusk::sessionaudit::detail
