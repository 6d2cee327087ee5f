/*
 * Creates folders for the user alone and replaces files in them through a temporary file in the
 * same folder, so new content is complete before it takes the name. ReplacePrivateFile makes a new
 * temporary file each time; ReplacePrivateFileOften reuses a spare and falls back to the former
 * when that does not work. Folder flushes are collected by the thread's open batch, or done at
 * once when there is none.
 */
#include "internal/store/private_files.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <mutex>
#include <random>

#include "internal/base/log.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"

namespace vusk::store {

namespace fs = std::filesystem;

namespace {

// The innermost batch of this thread. Batches must end in reverse order on the thread that made
// them, since each one restores its predecessor.
thread_local FolderFlushBatch* current_batch = nullptr;

// A failure is only logged, as the deferred flush has no caller waiting for a status.
void FlushFolder(const std::string& dir) {
  if (auto s = fileutil::SyncDirectory(dir); !s.ok()) {
    log::Warn("session", "directory flush failed", {{"dir", dir}, {"error", s.error().Text()}});
  }
}

}  // namespace

FolderFlushBatch::FolderFlushBatch() : outer_(current_batch) { current_batch = this; }

FolderFlushBatch::~FolderFlushBatch() {
  // A nested batch flushes its own folders here and does not hand them to the outer one.
  Flush();
  current_batch = outer_;
}

void FolderFlushBatch::Flush() {
  for (const std::string& dir : dirs_) FlushFolder(dir);
  dirs_.clear();
}

void DeferFolderFlush(const std::string& dir) {
  if (current_batch == nullptr) {
    FlushFolder(dir);
    return;
  }
  auto& dirs = current_batch->dirs_;
  // Ten files replaced in one folder during a batch cost one flush.
  if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
}

Status MakePrivateDirs(const std::string& dir) {
  fs::path p = fs::path(dir).lexically_normal();
  struct stat st {};
  // The usual case, a folder made before: one look instead of a creation per component.
  if (::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
  fs::path cur;
  for (const auto& part : p) {
    cur /= part;
    if (part.empty() || part == "/" || part == ".") continue;
    // EEXIST also covers a plain file of that name and a folder another process has just made; the
    // check after the loop tells them apart. Mode 0700 applies to new folders only.
    if (::mkdir(cur.c_str(), 0700) != 0 && errno != EEXIST) return fileutil::OsError("mkdir", cur.string(), errno);
  }
  if (::stat(p.c_str(), &st) != 0) return fileutil::OsError("mkdir", p.string(), errno);
  if (!S_ISDIR(st.st_mode)) return fileutil::OsError("mkdir", p.string(), ENOTDIR);
  return Ok();
}

// On success the caller owns the descriptor and must close it.
Result<int> OpenPrivateDir(const std::string& dir) {
  VUSK_TRY(MakePrivateDirs(dir));
  // O_NOFOLLOW refuses a symbolic link as the last component. The checks below use the descriptor,
  // so they concern the folder actually opened even if the name changes meanwhile.
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fileutil::OsError("open", dir, errno);
  struct stat st {};
  int err = ::fstat(fd, &st) != 0 ? errno : (st.st_uid != ::geteuid() ? EPERM : 0);
  // Mode 0755 has the bits 055 for others, so it is narrowed to 0700.
  if (err == 0 && (st.st_mode & 077) != 0 && ::fchmod(fd, 0700) != 0) err = errno;
  if (err != 0) {
    ::close(fd);
    return fileutil::OsError("open", dir, err);
  }
  return fd;
}

// On failure the step tells how far it got; kWrite also covers syncing, closing and moving into
// place.
Status ReplacePrivateFile(const std::string& path, std::string_view data, std::string_view tmp_prefix,
                          ReplaceStep* step, Durability durability) {
  auto at = [&](ReplaceStep s) {
    if (step) *step = s;
  };
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) dir = ".";
  at(ReplaceStep::kDir);
  VUSK_TRY(MakePrivateDirs(dir.string()));
  at(ReplaceStep::kTemp);
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  std::string tmp;
  int fd = -1;
  // O_EXCL never opens an existing file. A taken name leads to another random one, up to 100
  // times, while other errors end the loop at once.
  for (int attempt = 0; attempt < 100 && fd < 0; ++attempt) {
    tmp = (dir / (std::string(tmp_prefix) + std::to_string(rng()) + ".tmp")).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) break;
  }
  if (fd < 0) return fileutil::OsError("open", tmp, errno);
  at(ReplaceStep::kWrite);
  auto fail = [&](Error e) {
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  };
  // A write may take only part of the data, so the rest is offered again.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fileutil::OsError("write", tmp, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  // The content must reach the disk before the name points to it, or a power cut could leave the
  // new name with incomplete data.
  if (durability == Durability::kPowerCut && ::fsync(fd) != 0) return fail(fileutil::OsError("sync", tmp, errno));
  int closed = ::close(fd);
  // Keeps the cleanup from closing the descriptor twice when a later step fails.
  fd = -1;
  if (closed != 0) return fail(fileutil::OsError("close", tmp, errno));
  if (auto s = fileutil::ReplaceFile(tmp, path); !s.ok()) return fail(s.error());
  if (durability == Durability::kPowerCut) DeferFolderFlush(dir.string());
  fileutil::SweepStaleTempsOnce(dir.string(), tmp_prefix, /*across_processes=*/true);
  return Ok();
}

namespace {

// With prefix "p", process 42 and file "a.json" the name is "p42.a.json.tmp". The process id keeps
// two processes from writing into the same spare.
std::string SpareOf(const std::string& path, std::string_view tmp_prefix) {
  const fs::path p(path);
  return (p.parent_path() / (std::string(tmp_prefix) + std::to_string(::getpid()) + "." +
                             p.filename().string() + ".tmp")).string();
}

// Writes `data` over the spare's old bytes: the new length is set after the write, as a file
// cut to nothing first is pushed to the disk by ext4 when it is closed.
Status WriteSpare(const std::string& spare, std::string_view data) {
  int fd = ::open(spare.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fileutil::OsError("open", spare, errno);
  struct stat st {};
  int err = ::fstat(fd, &st) != 0 ? errno : 0;
  // Only our own private regular file with no second name is written into.
  if (err == 0 && (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_nlink != 1)) err = EPERM;
  if (err == 0 && (st.st_mode & 077) != 0 && ::fchmod(fd, 0600) != 0) err = errno;
  off_t at = 0;
  while (err == 0 && !data.empty()) {
    const ssize_t n = ::pwrite(fd, data.data(), data.size(), at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // A write of zero bytes is treated as an error, since repeating it could loop forever.
      err = n < 0 ? errno : EIO;
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
    at += n;
  }
  // When 60 bytes replace 100, the last 40 old bytes are cut here.
  if (err == 0 && ::ftruncate(fd, at) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return fileutil::OsError("write", spare, err);
  return Ok();
}

}  // namespace

Status ReplacePrivateFileOften(const std::string& path, std::string_view data, std::string_view tmp_prefix) {
  // One spare per file and process: two writers in this process take turns.
  static std::mutex mu;
  std::lock_guard lock(mu);
  fs::path dir = fs::path(path).parent_path();
  if (dir.empty()) dir = ".";
  VUSK_TRY(MakePrivateDirs(dir.string()));
  struct stat st {};
  // lstat does not follow a symbolic link, so a link also counts as not regular.
  const bool exists = ::lstat(path.c_str(), &st) == 0;
  // Anything but a regular file under the name takes the usual path, which refuses a device.
  if (exists && !S_ISREG(st.st_mode)) return ReplacePrivateFile(path, data, tmp_prefix, nullptr, Durability::kKill);
  const std::string spare = SpareOf(path, tmp_prefix);
  if (!WriteSpare(spare, data).ok()) {
    (void)::unlink(spare.c_str());
    return ReplacePrivateFile(path, data, tmp_prefix, nullptr, Durability::kKill);
  }
  // The exchange puts the new content under the real name and the old file under the spare's name,
  // ready for the next write to reuse.
  const bool traded =
      exists && ::renameat2(AT_FDCWD, spare.c_str(), AT_FDCWD, path.c_str(), RENAME_EXCHANGE) == 0;
  // The first write, or a file system that cannot exchange: the spare becomes the file. A spare
  // a sweep took meanwhile (untouched for a minute) leaves the usual path.
  if (!traded && ::rename(spare.c_str(), path.c_str()) != 0) {
    return ReplacePrivateFile(path, data, tmp_prefix, nullptr, Durability::kKill);
  }
  fileutil::SweepStaleTempsOnce(dir.string(), tmp_prefix, /*across_processes=*/true);
  return Ok();
}

// Removes only the spare of the current process, as the name contains its id. A spare that does
// not exist counts as removed.
Status RemoveSpareOf(const std::string& path, std::string_view tmp_prefix) {
  const std::string spare = SpareOf(path, tmp_prefix);
  if (::unlink(spare.c_str()) != 0 && errno != ENOENT) return fileutil::OsError("remove", spare, errno);
  return Ok();
}

Result<std::string> ReadPrivateFile(const std::string& path, size_t max_bytes) {
  return fileutil::ReadRegularFile(path, {.max_bytes = max_bytes});
}

}  // namespace vusk::store
