#include "internal/sessionaudit/change_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/fileutil/oserror.h"

namespace vusk::sessionaudit::detail {

namespace {

constexpr uint32_t kChangeMask = IN_MODIFY | IN_ATTRIB;

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

}  // namespace

ChangeWatch::~ChangeWatch() { Stop(); }

void ChangeWatch::Stop() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = file_wd_ = dir_wd_ = -1;
  name_.clear();
}

Status ChangeWatch::Start(int dir_fd, int file_fd, std::string name) {
  Stop();
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fileutil::OsError("watch", "audit log", errno);
  // The descriptors' own names reach the very file and directory held open, whatever the
  // paths now lead to.
  int file_wd = ::inotify_add_watch(fd, FdPath(file_fd).c_str(), kChangeMask | IN_DELETE_SELF | IN_MOVE_SELF);
  int dir_wd = file_wd < 0 ? -1 : ::inotify_add_watch(fd, FdPath(dir_fd).c_str(), kChangeMask | IN_ONLYDIR);
  if (file_wd < 0 || dir_wd < 0) {
    int e = errno;
    ::close(fd);
    return fileutil::OsError("watch", "audit log", e);
  }
  fd_ = fd;
  file_wd_ = file_wd;
  dir_wd_ = dir_wd;
  name_ = std::move(name);
  return Ok();
}

Result<ChangeWatch::Seen> ChangeWatch::Take() {
  if (fd_ < 0) return Error::New("audit log change watch is not running");
  alignas(struct inotify_event) char buf[16384];
  Seen seen;
  for (;;) {
    ssize_t n = ::read(fd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) break;
    if (n < 0) return fileutil::OsError("read", "audit log change watch", errno);
    if (n == 0) break;
    for (ssize_t off = 0; off < n;) {
      const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + off);
      off += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
      if (ev->mask & (IN_Q_OVERFLOW | IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) {
        seen.lost = true;
      } else if (ev->wd == file_wd_) {
        ++seen.changes;
      } else if (ev->wd == dir_wd_ && ev->len > 0 && name_ == ev->name) {
        ++seen.changes;
      }
    }
  }
  return seen;
}

}  // namespace vusk::sessionaudit::detail
