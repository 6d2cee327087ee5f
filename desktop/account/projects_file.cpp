// Reading and writing the projects registry file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "desktop/account/pending_global_topics.h"
#include "desktop/account/projects_registry.h"
#include "desktop/account/tabs.h"
#include "internal/base/json.h"
#include "internal/config/filelock.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::desktop {
namespace {

using fileutil::UniqueFd;

// An inode number is unique only within one filesystem, so the device is compared with it.
bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Nanoseconds count too: two writes within one second differ here if the filesystem records finer
// times.
bool SameTime(const struct stat& a, const struct stat& b) {
  return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// The file's bytes, or Missing, through a handle on its folder; every look is without
// following a final link. `replaced` tells a file that another regular file took the place of
// while it was opened or read: our own writers replace it whole, so that is a read to repeat.
Result<std::optional<std::string>> ReadRegistryBytesOnce(const std::string& path, bool* replaced) {
  const std::string folder = fileutil::Dir(path);
  const std::string name = fileutil::Base(path);
  struct stat folder_st {};
  // A folder that does not exist counts as Missing, just as an absent file does, so a first start
  // gets an empty registry. Other failures to look at it are errors.
  if (::lstat(folder.c_str(), &folder_st) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return desktopProjectsFileLoadError("unsafe_medium");
  }
  if (!S_ISDIR(folder_st.st_mode)) return desktopProjectsFileLoadError("unsafe_medium");
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir.valid()) return desktopProjectsFileLoadError("unreadable");
  struct stat dot {};
  // The handle must be the very folder lstat saw; one swapped in between the two calls has another
  // device or inode and is refused.
  if (::fstat(dir.get(), &dot) != 0 || !S_ISDIR(dot.st_mode) || !SameFile(dot, folder_st)) {
    return desktopProjectsFileLoadError("unsafe_medium");
  }
  struct stat file_st {};
  // The name is looked up beneath the held handle, so moving the folder's path from here on cannot
  // redirect the lookup.
  if (::fstatat(dir.get(), name.c_str(), &file_st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return desktopProjectsFileLoadError("unreadable");
  }
  if (!S_ISREG(file_st.st_mode)) return desktopProjectsFileLoadError("unsafe_medium");
  if (static_cast<size_t>(file_st.st_size) > kMaxDesktopProjectsFileBytes) {
    return desktopProjectsFileLoadError("safety_limit");
  }
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the name since the check above; for
  // a regular file it changes nothing.
  UniqueFd file(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file.valid()) return desktopProjectsFileLoadError("unreadable");
  struct stat open_st {};
  // A different regular file asks for a repeat through `replaced`; anything else under the name
  // ends the read with the error.
  if (::fstat(file.get(), &open_st) != 0 || !S_ISREG(open_st.st_mode) || !SameFile(open_st, file_st)) {
    *replaced = S_ISREG(open_st.st_mode);
    return desktopProjectsFileLoadError("unsafe_medium");
  }
  if (static_cast<size_t>(open_st.st_size) > kMaxDesktopProjectsFileBytes) {
    return desktopProjectsFileLoadError("safety_limit");
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(open_st.st_size));
  char buf[65536];
  // Reads at most one byte past the limit. That extra byte is enough to show that a file grew
  // after fstat, without taking in the rest of it.
  while (bytes.size() <= kMaxDesktopProjectsFileBytes) {
    const size_t want = std::min(sizeof buf, kMaxDesktopProjectsFileBytes + 1 - bytes.size());
    const ssize_t n = ::read(file.get(), buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return desktopProjectsFileLoadError("unreadable");
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  // release() gives up the descriptor first, so the wrapper does not close the same number again.
  if (::close(file.release()) != 0) return desktopProjectsFileLoadError("unreadable");
  if (bytes.size() > kMaxDesktopProjectsFileBytes) return desktopProjectsFileLoadError("safety_limit");
  // Nothing was replaced while we read: the folder is still the one we hold, the file still the
  // one we opened, with the size and time it had.
  struct stat folder_again {};
  if (::lstat(folder.c_str(), &folder_again) != 0 || !S_ISDIR(folder_again.st_mode) ||
      !SameFile(folder_again, dot)) {
    return desktopProjectsFileLoadError("unsafe_medium");
  }
  struct stat file_again {};
  // An unchanged inode is not enough: a file rewritten in place keeps it, but its size or time
  // differs, and that too is reported as a read to repeat.
  if (::fstatat(dir.get(), name.c_str(), &file_again, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(file_again.st_mode) || !SameFile(file_again, open_st) ||
      file_again.st_size != open_st.st_size || !SameTime(file_again, open_st)) {
    *replaced = S_ISREG(file_again.st_mode);
    return desktopProjectsFileLoadError("unsafe_medium");
  }
  return std::optional<std::string>(std::move(bytes));
}

// Repeats at once, without a pause, and only for a replaced file. If the eighth try also meets a
// replacement, its error is returned, so a registry that keeps changing fails instead of looping.
Result<std::optional<std::string>> ReadRegistryBytes(const std::string& path) {
  constexpr int kAttempts = 8;
  for (int attempt = 1;; ++attempt) {
    bool replaced = false;
    auto bytes = ReadRegistryBytesOnce(path, &replaced);
    if (bytes.ok() || !replaced || attempt == kAttempts) return bytes;
  }
}

}  // namespace

std::string desktopProjectsFilePath() { return desktopConfigDir() + "/" + std::string(kDesktopProjectsFileName); }

// Allocated once and never deleted, so code still running during static destruction can lock it.
std::mutex& desktopProjectsFileMu() {
  static auto* mu = new std::mutex();
  return *mu;
}

// Missing becomes an empty registry, while an unreadable or invalid file stays an error, so
// callers can tell the two apart.
Result<desktopProjectFile> loadProjectsFileStrictAt(const std::string& path) {
  std::optional<std::string> bytes = VUSK_TRY(ReadRegistryBytes(path));
  if (!bytes) return desktopProjectFile{};
  return decodeProjectsFileStrict(*bytes);
}

// The ambiguity check has to come before normalizing: normalizeProjectsFile merges entries with
// the same root and keeps the first one's owner and hidden flag, which would hide the conflict.
Result<desktopProjectFile> loadProjectsFileStrict(CaseRootResolver* resolver) {
  desktopProjectFile file = VUSK_TRY(loadProjectsFileStrictAt(desktopProjectsFilePath()));
  VUSK_TRY(validateDesktopProjectIdentityAmbiguity(file, resolver));
  return normalizeProjectsFile(file);
}

// Here a read failure and a missing file both give an empty registry, and none of the validators
// run. Use the strict loader before an edit that will be saved.
desktopProjectFile loadProjectsFile() {
  auto bytes = fileutil::ReadRegularFile(desktopProjectsFilePath(), {.max_bytes = kMaxDesktopProjectsFileBytes});
  if (!bytes.ok()) return {};
  return normalizeProjectsFile(decodeProjectsFileLenient(*bytes));
}

Status syncDesktopProjectsDirectory(const std::string& folder) {
  return fileutil::SyncDirectory(folder);
}

// Takes no lock itself; updateProjectsFile calls it inside withProjectsFileLock.
Status saveProjectsFileLocked(const desktopProjectFile& file) {
  const std::string folder = desktopConfigDir();
  const std::string path = folder + "/" + std::string(kDesktopProjectsFileName);
  // Every save carries the global topics kept while the file could not be read.
  desktopProjectFile with_kept = file;
  const std::vector<PendingGlobalTopics::Entry> kept = pendingGlobalTopics().mergeInto(path, with_kept);
  // Encoding also validates, so a registry that fails leaves the file on disk untouched.
  const std::string bytes = VUSK_TRY(encodeProjectsFileForSave(with_kept));
  VUSK_TRY(fileutil::AtomicWriteFile(path, bytes, 0600));
  if (::chmod(path.c_str(), 0600) != 0) {
    return Error::New("chmod " + path + ": " + std::string(std::strerror(errno)));
  }
  VUSK_TRY(syncDesktopProjectsDirectory(folder));
  // Reached only after the write and the folder sync succeeded. An earlier return keeps the
  // pending topics for the next save.
  pendingGlobalTopics().forget(kept);
  return Ok();
}

// The mutex orders threads of this process, the file lock orders processes; both are held until fn
// returns. fn must not call this again, since std::mutex is not recursive.
Status withProjectsFileLock(const std::function<Status()>& fn) {
  std::lock_guard guard(desktopProjectsFileMu());
  auto lock = VUSK_TRY(config::FileLock::Acquire(desktopProjectsFilePath()));
  return fn();
}

Status updateProjectsFile(const ProjectsFileChange& change) {
  return withProjectsFileLock([&]() -> Status {
    // The strict load stops the edit when the registry cannot be read, so the save never replaces
    // it with a nearly empty one. `latest` stays unedited as the reference for ownership.
    const desktopProjectFile latest = VUSK_TRY(loadProjectsFileStrict());
    desktopProjectFile edited = latest;
    VUSK_TRY(change(edited));
    desktopProjectFile merged = VUSK_TRY(preserveLatestProjectOwnership(std::move(edited), latest));
    return saveProjectsFileLocked(merged);
  });
}

}  // namespace vusk::desktop
