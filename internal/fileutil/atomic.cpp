/*
 * Replaces files so that a reader sees either the old content or the new, never a part. Data goes
 * into a new temporary file in the destination's own folder, is flushed and given its mode, and is
 * then renamed over the destination. Temporary files left by interrupted writers are swept
 * afterwards, by age and at most once per interval for a folder and prefix; that record is shared
 * by all threads under a mutex.
 */
#include "internal/fileutil/atomic.h"

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <unordered_map>
#include <dirent.h>
#include <fcntl.h>
#include <string>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/fileutil/folder_note.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/write_all.h"

namespace vusk::fileutil {
namespace {

// Creates `dir` and its missing parents with `mode`; existing directories are left alone.
Status MkdirAll(const std::string& dir, mode_t mode) {
  struct stat st;
  // stat follows links, so a link to a folder counts as a folder.
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return OsError("mkdir", dir, ENOTDIR);
  }
  std::string parent = Dir(dir);
  if (parent != dir && parent != "." && parent != "/") VUSK_TRY(MkdirAll(parent, mode));
  if (mkdir(dir.c_str(), mode) != 0) {
    int err = errno;
    // Another writer may have made it meanwhile.
    if (err == EEXIST && stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return OsError("mkdir", dir, err);
  }
  return Ok();
}

// A failed call still returns a number; uniqueness comes from the exclusive open in CreateTemp,
// not from here.
uint32_t RandomNumber() {
  uint32_t n = 0;
  while (getrandom(&n, sizeof n, 0) != static_cast<ssize_t>(sizeof n)) {
    if (errno != EINTR) break;
  }
  return n;
}

struct TempFile {
  int fd = -1;
  std::string path;
};

constexpr std::string_view kTempPrefix = ".atomic-";

// An exclusive new file ".atomic-<random>.tmp" in `dir`, mode 0600.
Result<TempFile> CreateTemp(const std::string& dir) {
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = (dir == "/" ? "" : dir) + "/" + std::string(kTempPrefix) +
                       std::to_string(RandomNumber()) + ".tmp";
    int fd = open(name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0) return TempFile{fd, name};
    if (errno == EEXIST) continue;
    return OsError("open", name, errno);
  }
  return OsError("createtemp", dir + "/.atomic-*.tmp", EEXIST);
}

// A device standing at `dest` itself (not through a link) is never renamed over: running as root,
// a state or output path naming /dev/null would otherwise put a plain file in its place for every
// program on the machine.
Status RefuseDevice(const std::string& dest) {
  struct stat st;
  // A destination that does not exist fails lstat and passes.
  if (lstat(dest.c_str(), &st) == 0 && (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))) {
    return Error::New("replace " + dest + ": is a device, not a regular file");
  }
  return Ok();
}

// "<step> for <path>: <cause>".
Error For(const char* step, const std::string& path, Error cause) {
  return Error::Wrap(std::string(step) + " for " + path, std::move(cause));
}

}  // namespace

Status AtomicWriteFile(const std::string& path, std::string_view data, mode_t perm) {
  // Only the permission bits are kept; set-user-ID, set-group-ID and sticky are dropped.
  perm &= 0777;
  VUSK_TRY(RefuseDevice(path));
  const std::string dir = Dir(path);
  // New folders are as private as the file: 0600 gives 0700, while 0644 gives 0755.
  if (auto st = MkdirAll(dir, (perm & 077) != 0 ? 0755 : 0700); !st) {
    return For("create dir", path, std::move(st).error());
  }
  auto tmp = CreateTemp(dir);
  if (!tmp) return For("create tmp", path, std::move(tmp).error());
  // Only for failures while the descriptor is open; after close has been called, the number may
  // already belong to another thread.
  auto fail_open = [&](const char* step, Error cause) {
    close(tmp->fd);
    unlink(tmp->path.c_str());
    return For(step, path, std::move(cause));
  };
  if (auto st = WriteAll(tmp->fd, data, tmp->path); !st) {
    return fail_open("write tmp", std::move(st).error());
  }
  // Flushing must precede the rename, or a crash could leave the new name on incomplete data.
  if (fsync(tmp->fd) != 0) return fail_open("fsync tmp", OsError("sync", tmp->path, errno));
  // The mode is set through the descriptor, so a name swapped meanwhile cannot redirect it.
  if (fchmod(tmp->fd, perm) != 0) {
    return fail_open("chmod tmp", OsError("chmod", tmp->path, errno));
  }
  if (close(tmp->fd) != 0) {
    int err = errno;
    unlink(tmp->path.c_str());
    return For("close tmp", path, OsError("close", tmp->path, err));
  }
  if (auto st = ReplaceFile(tmp->path, path); !st) {
    unlink(tmp->path.c_str());
    return st;
  }
  SweepStaleTempsOnce(dir, kTempPrefix);
  return Ok();
}

// The temporary file remains the caller's to remove on failure.
Status ReplaceFile(const std::string& tmp, const std::string& dest) {
  VUSK_TRY(RefuseDevice(dest));
  if (rename(tmp.c_str(), dest.c_str()) != 0) return OsError2("rename", tmp, dest, errno);
  return Ok();
}

// Flushing a file does not cover its name; a rename lasts through a crash once its folder is
// flushed.
Status SyncDirectory(const std::string& dir) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return OsError("open", dir, errno);
  int rc = fsync(fd);
  int err = errno;
  close(fd);
  // Some file systems cannot flush a directory; their renames are as durable as they get.
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return OsError("sync", dir, err);
  return Ok();
}

int SweepStaleTempsAt(int dir_fd, std::string_view prefix, std::chrono::seconds min_age) {
  // closedir closes the descriptor it reads from, so the sweep opens its own and leaves `dir_fd`
  // to the caller.
  int fd = openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return 0;
  DIR* d = fdopendir(fd);
  if (d == nullptr) {
    close(fd);
    return 0;
  }
  struct timespec now {};
  clock_gettime(CLOCK_REALTIME, &now);
  // With the clock at 1000 and an age of 600 the cutoff is 400: a file from 400 is removed, one
  // from 401 stays, as its writer may still be busy.
  const int64_t cutoff = static_cast<int64_t>(now.tv_sec) - min_age.count();
  int removed = 0;
  while (struct dirent* e = readdir(d)) {
    std::string_view name(e->d_name);
    // At least one character must stand between prefix and ".tmp", so ".atomic-.tmp" is left
    // alone.
    if (!name.starts_with(prefix) || !name.ends_with(".tmp") || name.size() <= prefix.size() + 4) continue;
    struct stat st {};
    if (fstatat(dir_fd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (static_cast<int64_t>(st.st_mtim.tv_sec) > cutoff) continue;
    if (unlinkat(dir_fd, e->d_name, 0) == 0) ++removed;
  }
  closedir(d);
  return removed;
}

void SweepStaleTempsOnce(const std::string& dir, std::string_view prefix, bool across_processes) {
  static std::mutex mu;  // guards swept
  static std::unordered_map<std::string, std::chrono::steady_clock::time_point> swept;
  std::string key = std::filesystem::path(dir).lexically_normal().string();
  // The NUL keeps folder and prefix apart, since neither a path nor a file name can contain one.
  key.push_back('\0');
  key.append(prefix);
  const auto now = std::chrono::steady_clock::now();
  {
    std::lock_guard lock(mu);
    auto [it, fresh] = swept.try_emplace(std::move(key), now);
    if (!fresh && now - it->second < kSweepInterval) return;
    // The time is set before sweeping, so other threads return at once, and the lock is not held
    // during the folder work.
    it->second = now;
  }
  const std::string note = "swept" + std::string(prefix);
  if (across_processes && FolderNoteFresh(dir, note, kSweepInterval)) return;
  SweepStaleTemps(dir, prefix);
  if (across_processes) SetFolderNote(dir, note);
}

int SweepStaleTemps(const std::string& dir, std::string_view prefix, std::chrono::seconds min_age) {
  int fd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return 0;
  int removed = SweepStaleTempsAt(fd, prefix, min_age);
  close(fd);
  return removed;
}

}  // namespace vusk::fileutil
