// Verified directory handles and the replaceable no-replace link.
#include "internal/filecas/root.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "internal/filecas/internal.h"
#include "internal/fileutil/oserror.h"

namespace vusk::filecas {

// Without the self check, a self-move would close the descriptor and then keep its number.
DirHandle& DirHandle::operator=(DirHandle&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

DirHandle::~DirHandle() {
  if (fd_ >= 0) close(fd_);
}

Status DirHandle::Close() {
  // The descriptor is given up before close runs, so the destructor does not close it a second
  // time even when close reports an error.
  int fd = std::exchange(fd_, -1);
  if (fd >= 0 && close(fd) != 0) return fileutil::OsError("close", ".", errno);
  return Ok();
}

namespace {

// Opens a directory without following any symbolic link on the way, where the kernel can;
// older kernels fall back to a plain open and the canonical-path check below catches links.
int OpenDirectoryNoLinks(const std::string& path) {
  struct open_how how {};
  how.flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS;
  long fd = syscall(SYS_openat2, AT_FDCWD, path.c_str(), &how, sizeof how);
  // Only errors that suggest openat2 is unavailable or refused lead to the fallback. ELOOP is
  // returned as it is, because the caller uses it to report where the link leads.
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM && errno != E2BIG)) {
    return static_cast<int>(fd);
  }
  return open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

Status LinkInDirectory(int dir_fd, const std::string& from, const std::string& to) {
  if (linkat(dir_fd, from.c_str(), dir_fd, to.c_str(), 0) != 0) {
    return fileutil::OsError2("link", from, to, errno);
  }
  return Ok();
}

std::mutex root_link_mu;  // guards root_link
RootLinkFunc root_link;   // empty: LinkInDirectory

}  // namespace

RootLinkFunc SetRootLink(RootLinkFunc link) {
  std::lock_guard lock(root_link_mu);
  // The returned function is callable even when no replacement was set, so a replacement can
  // delegate to it.
  RootLinkFunc previous = root_link ? std::move(root_link) : RootLinkFunc(LinkInDirectory);
  root_link = std::move(link);
  return previous;
}

namespace internal {

Status RootLink(int dir_fd, const std::string& from, const std::string& to) {
  RootLinkFunc link;
  {
    std::lock_guard lock(root_link_mu);
    // Copied under the mutex and called outside it, so a slow link does not hold up others and the
    // function may itself call SetRootLink.
    link = root_link;
  }
  if (link) return link(dir_fd, from, to);
  return LinkInDirectory(dir_fd, from, to);
}

}  // namespace internal

Result<std::string> RootIdentity(const DirHandle& dir) {
  struct stat st {};
  if (fstatat(dir.fd(), ".", &st, 0) != 0) return fileutil::OsError("stat", ".", errno);
  return internal::FileIdentity(st);
}

// Opens first and checks afterwards: the path must equal its canonical form, and the directory it
// names must have the identity of the open handle. A relative path is refused, since its canonical
// form is absolute.
Result<DirHandle> OpenVerifiedRoot(const std::string& path) {
  using internal::Refusal;
  const std::string cleaned = internal::Clean(path);
  int fd = OpenDirectoryNoLinks(cleaned);
  if (fd < 0) {
    // Saved at once, because resolving the canonical path makes further system calls that can
    // overwrite errno.
    int err = errno;
    if (err == ELOOP) {
      // A link on the way: report where the path really leads.
      auto canonical = internal::CanonicalPath(cleaned);
      if (canonical.ok() && *canonical != cleaned) {
        return Refusal(kVersionConflictCode,
                       "root " + cleaned + " was redirected to " + *canonical);
      }
    }
    return fileutil::OsError("open", cleaned, err);
  }
  DirHandle handle(fd);
  const std::string opened = VUSK_TRY(RootIdentity(handle));
  const std::string canonical = VUSK_TRY(internal::CanonicalPath(cleaned));
  if (canonical != cleaned) {
    return Refusal(kVersionConflictCode, "root " + cleaned + " was redirected to " + canonical);
  }
  // Stats the path again after the open. If the directory was swapped in between, the device and
  // inode differ from those of the handle.
  const std::string named = VUSK_TRY(internal::DirectoryIdentity(cleaned));
  if (named != opened) {
    return Refusal(kVersionConflictCode, "root directory changed while opening " + cleaned);
  }
  return handle;
}

Result<State> SnapshotInRoot(const DirHandle& dir, const std::string& name) {
  // O_NOFOLLOW makes a symbolic link an error, and O_NONBLOCK keeps a FIFO from blocking the open,
  // so that SnapshotOpenFile can reject it as not a regular file.
  int fd = openat(dir.fd(), name.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return fileutil::OsError("open", name, errno);
  auto state = internal::SnapshotOpenFile(fd, name);
  close(fd);
  if (!state.ok()) return std::move(state).error();
  state->Path = name;
  return state;
}

}  // namespace vusk::filecas
