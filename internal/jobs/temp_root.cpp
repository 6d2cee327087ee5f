#include "internal/jobs/temp_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "internal/fileutil/remove_tree.h"

namespace vusk::jobs {
namespace {

constexpr std::string_view kPrefix = "vusk-jobs-";
constexpr char kLockName[] = "owner.lock";
constexpr char kLockTemp[] = "owner.lock.new";

}  // namespace

OwnedTempRoot MakeTempRoot(const std::string& parent) {
  OwnedTempRoot out;
  std::string tmpl = parent + "/" + std::string(kPrefix) + "XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return out;  // mkdtemp makes it 0700
  out.path = tmpl;
  // Locked under a temporary name and then renamed: a sweeper never sees the lock file unlocked.
  const std::string temp = tmpl + "/" + kLockTemp;
  fileutil::UniqueFd fd(::open(temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd.valid()) return out;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0 || std::rename(temp.c_str(), (tmpl + "/" + kLockName).c_str()) != 0) {
    (void)::unlink(temp.c_str());
    return out;
  }
  out.lock = std::move(fd);
  return out;
}

int SweepDeadTempRoots(const std::string& parent) {
  fileutil::UniqueFd dir_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir_fd.valid()) return 0;
  std::vector<std::string> candidates;
  {
    DIR* dir = ::fdopendir(::dup(dir_fd.get()));
    if (!dir) return 0;
    // A shared temporary folder may hold very many entries; only the first ones are looked at.
    constexpr size_t kMaxEntries = 100000;
    size_t seen = 0;
    while (dirent* e = ::readdir(dir)) {
      if (++seen > kMaxEntries) break;
      std::string_view name = e->d_name;
      if (name.starts_with(kPrefix) && name.size() > kPrefix.size()) candidates.emplace_back(name);
    }
    ::closedir(dir);
  }
  int removed = 0;
  for (const std::string& name : candidates) {
    struct stat st {};
    if (::fstatat(dir_fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    fileutil::UniqueFd root(::openat(dir_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!root.valid()) continue;
    fileutil::UniqueFd lock(::openat(root.get(), kLockName, O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!lock.valid()) continue;
    struct stat ls {};
    if (::fstat(lock.get(), &ls) != 0 || !S_ISREG(ls.st_mode)) continue;
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;  // its owner lives
    if (fileutil::RemoveTree(parent + "/" + name).ok()) ++removed;
  }
  return removed;
}

}  // namespace vusk::jobs
