#include "internal/jobs/temp_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "internal/fileutil/remove_tree.h"

namespace vusk::jobs {
namespace {

constexpr std::string_view kPrefix = "vusk-jobs-";
constexpr std::string_view kLockSuffix = ".lock";
// A shared temporary folder may hold very many entries; only the first ones are looked at.
constexpr size_t kMaxSweptEntries = 100000;

// The lock files of `parent` that look like owner locks.
std::vector<std::string> LockNames(int parent_fd) {
  std::vector<std::string> out;
  DIR* dir = ::fdopendir(::dup(parent_fd));
  if (!dir) return out;
  size_t seen = 0;
  while (dirent* e = ::readdir(dir)) {
    if (++seen > kMaxSweptEntries) break;
    std::string_view name = e->d_name;
    if (name.starts_with(kPrefix) && name.ends_with(kLockSuffix) &&
        name.size() > kPrefix.size() + kLockSuffix.size()) {
      out.emplace_back(name);
    }
  }
  ::closedir(dir);
  return out;
}

}  // namespace

std::string TempRootLockPath(const std::string& root) { return root + std::string(kLockSuffix); }

OwnedTempRoot MakeTempRoot(const std::string& parent) {
  OwnedTempRoot out;
  std::string tmpl = parent + "/" + std::string(kPrefix) + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return out;  // mkdtemp makes it 0700
  out.path = tmpl;
  // Locked under a temporary name and then renamed: a sweeper never sees the lock file unlocked.
  const std::string temp = tmpl + ".new";
  fileutil::UniqueFd fd(
      ::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return out;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 ||
      std::rename(temp.c_str(), TempRootLockPath(tmpl).c_str()) != 0) {
    (void)::unlink(temp.c_str());
    return out;
  }
  out.lock = std::move(fd);
  return out;
}

int SweepDeadTempRoots(const std::string& parent) {
  fileutil::UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd.valid()) return 0;
  int removed = 0;
  for (const std::string& lock_name : LockNames(parent_fd.get())) {
    fileutil::UniqueFd lock(
        ::openat(parent_fd.get(), lock_name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!lock.valid()) continue;
    struct stat ls {};
    if (::fstat(lock.get(), &ls) != 0 || !S_ISREG(ls.st_mode) || ls.st_uid != ::geteuid()) continue;
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its owner lives
    const std::string root = lock_name.substr(0, lock_name.size() - kLockSuffix.size());
    struct stat rs {};
    const bool present = ::fstatat(parent_fd.get(), root.c_str(), &rs, AT_SYMLINK_NOFOLLOW) == 0;
    // Only this user's own folder goes; a link or someone else's entry is left alone.
    if (present && (!S_ISDIR(rs.st_mode) || rs.st_uid != ::geteuid())) continue;
    if (present && !fileutil::RemoveTree(parent + "/" + root).ok()) continue;
    (void)::unlinkat(parent_fd.get(), lock_name.c_str(), 0);
    removed += present ? 1 : 0;
  }
  return removed;
}

}  // namespace vusk::jobs
