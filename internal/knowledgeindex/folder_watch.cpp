#include "internal/knowledgeindex/folder_watch.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/inotify.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <string_view>

#include "internal/knowledgeindex/scan.h"

namespace vusk::knowledgeindex {
namespace {

constexpr uint32_t kEvents = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_FROM | IN_MOVED_TO |
                             IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// File systems whose every change passes through this kernel, so inotify reports it. A network
// share or a FUSE folder changes under us without an event: those are walked on each search.
bool ReportsEveryChange(int fd) {
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case TMPFS_MAGIC:
    case F2FS_SUPER_MAGIC:
    case OVERLAYFS_SUPER_MAGIC:
    case 0x2fc12fc1:  // zfs
      return true;
    default:
      return false;
  }
}

// Whether an event names something the walk skips anyway: a file that is hidden or not of an
// indexable kind (lock files and temporaries of office programs). Directories always count.
bool Ignorable(const struct inotify_event& e) {
  if (e.len == 0 || (e.mask & IN_ISDIR) != 0) return false;
  const std::string_view name(e.name, ::strnlen(e.name, e.len));
  if (name.empty()) return false;
  return name[0] == '.' || !IsIndexableName(name);
}

// The process's mount table, whole; none when it cannot be read or is past any sensible size.
std::optional<std::string> MountTable() {
  constexpr size_t kMaxBytes = size_t{4} << 20;
  fileutil::UniqueFd fd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > kMaxBytes) return std::nullopt;
  }
}

}  // namespace

std::unique_ptr<FolderWatch> FolderWatch::Start(size_t max_directories) {
  fileutil::UniqueFd fd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  if (!fd.valid()) return nullptr;
  return std::unique_ptr<FolderWatch>(new FolderWatch(std::move(fd), max_directories, MountTable()));
}

bool FolderWatch::Add(int dir_fd) {
  if (directories_ >= max_directories_ || !ReportsEveryChange(dir_fd)) return false;
  // Through the descriptor the walk holds: the directory it reads, not whatever now has its name.
  const std::string path = "/proc/self/fd/" + std::to_string(dir_fd);
  if (::inotify_add_watch(fd_.get(), path.c_str(), kEvents) < 0) return false;
  ++directories_;
  return true;
}

bool FolderWatch::Changed() {
  // Something mounted or unmounted since the start may lie inside the folder.
  if (!mounts_ || MountTable() != mounts_) return true;
  alignas(struct inotify_event) char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd_.get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno != EAGAIN;  // EAGAIN: the queue is empty
    if (n == 0) return true;
    for (ssize_t at = 0; at < n;) {
      const auto* e = reinterpret_cast<const struct inotify_event*>(buffer + at);
      // An overflow (events were lost), a watch gone (IN_IGNORED, IN_UNMOUNT), a directory
      // moved or removed, or a file the walk would read.
      if ((e->mask & IN_Q_OVERFLOW) != 0 || !Ignorable(*e)) return true;
      at += static_cast<ssize_t>(sizeof(struct inotify_event) + e->len);
    }
  }
}

}  // namespace vusk::knowledgeindex
