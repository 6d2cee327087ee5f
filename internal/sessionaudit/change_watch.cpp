#include "internal/sessionaudit/change_watch.h"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>

#include "internal/fileutil/atomic.h"
#include "internal/fileutil/folder_note.h"
#include "internal/fileutil/oserror.h"
#include "internal/sessionaudit/audit_dir.h"

namespace vusk::sessionaudit::detail {

namespace {

constexpr uint32_t kChangeMask = IN_MODIFY | IN_ATTRIB;
constexpr const char* kSecondNamePrefix = ".audit-w-";

std::string FdPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

// A handle of the file `file_fd` opened through a fresh second name in `dir_fd`, which is
// removed again at once.
Result<int> OpenThroughSecondName(int dir_fd, int file_fd, const std::string& name) {
  unsigned char rnd[8];
  if (::getrandom(rnd, sizeof rnd, 0) != sizeof rnd) return fileutil::OsError("getrandom", name, errno);
  char link[40];
  std::snprintf(link, sizeof link, "%s%02x%02x%02x%02x%02x%02x%02x%02x.tmp", kSecondNamePrefix, rnd[0], rnd[1],
                rnd[2], rnd[3], rnd[4], rnd[5], rnd[6], rnd[7]);
  if (::linkat(dir_fd, name.c_str(), dir_fd, link, 0) != 0) return fileutil::OsError("link", name, errno);
  int fd = ::openat(dir_fd, link, O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
  int err = errno;
  ::unlinkat(dir_fd, link, 0);
  if (fd < 0) return fileutil::OsError("open", link, err);
  struct stat a {}, b {};
  if (::fstat(fd, &a) != 0 || ::fstat(file_fd, &b) != 0 || !SameFile(a, b)) {
    ::close(fd);
    return Error::New("audit log changed while opening its writer handle");
  }
  return fd;
}

}  // namespace

ChangeWatch::~ChangeWatch() { Stop(); }

void ChangeWatch::Stop() {
  if (fd_ >= 0) ::close(fd_);
  if (writer_fd_ >= 0) ::close(writer_fd_);
  fd_ = writer_fd_ = file_wd_ = dir_wd_ = -1;
  name_.clear();
}

Status ChangeWatch::Start(int dir_fd, int file_fd, const std::string& name) {
  Stop();
  int fd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  if (fd < 0) return fileutil::OsError("watch", name, errno);
  // The descriptors' own names reach the very file and directory held open, whatever the
  // paths now lead to.
  int file_wd = ::inotify_add_watch(fd, FdPath(file_fd).c_str(), kChangeMask | IN_DELETE_SELF | IN_MOVE_SELF);
  int dir_wd = file_wd < 0 ? -1
                           : ::inotify_add_watch(fd, FdPath(dir_fd).c_str(), kChangeMask | IN_ONLYDIR | IN_EXCL_UNLINK);
  if (file_wd < 0 || dir_wd < 0) {
    int e = errno;
    ::close(fd);
    return fileutil::OsError("watch", name, e);
  }
  // A second name lives for a moment only; one left by a writer that died there goes (a folder
  // of many conversations is read for it once in a while, not at every start).
  const std::string note = "swept" + std::string(kSecondNamePrefix);
  if (!fileutil::FolderNoteFreshAt(dir_fd, note, fileutil::kSweepInterval)) {
    fileutil::SweepStaleTempsAt(dir_fd, kSecondNamePrefix);
    fileutil::SetFolderNoteAt(dir_fd, note);
  }
  auto writer = OpenThroughSecondName(dir_fd, file_fd, name);
  if (!writer.ok()) {
    ::close(fd);
    return writer.error();
  }
  fd_ = fd;
  writer_fd_ = *writer;
  file_wd_ = file_wd;
  dir_wd_ = dir_wd;
  name_ = name;
  // The second name's own coming and going is no change of the log.
  (void)Take();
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
        ++seen.file;
      } else if (ev->wd == dir_wd_ && ev->len > 0 && name_ == ev->name) {
        ++seen.outside;
      }
    }
    // A read hands over every queued notice that fits; with room left for the longest one, the
    // queue was empty, and asking again would only be told so.
    if (static_cast<size_t>(n) <= sizeof buf - (sizeof(struct inotify_event) + NAME_MAX + 1)) break;
  }
  return seen;
}

}  // namespace vusk::sessionaudit::detail
