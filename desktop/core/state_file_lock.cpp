/*
 * Serialises access to shared state files with flock and opens those files without following a
 * link at the final name. A caller gets a descriptor from openPkulawLockFile, passes it to
 * lockPkulawStateFile, and hands it to releasePkulawStateLock when done. The lock belongs to the
 * open file, so the descriptor must stay open as long as the lock is needed.
 */
#include "desktop/core/state_file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <thread>

#include "internal/fileutil/oserror.h"

namespace vusk::desktop {

Status lockPkulawStateFile(int fd) {
  // The steady clock keeps the wait at 3 s even if the system time is changed meanwhile.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  for (;;) {
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return Ok();
    const int err = errno;
    // A busy lock or an interrupting signal leads to another try; any other error, such as EBADF,
    // ends the wait at once.
    if (err != EWOULDBLOCK && err != EAGAIN && err != EINTR) return fileutil::OsError("flock", "", err);
    if (std::chrono::steady_clock::now() > deadline) return Error::New(std::string(kStateFileLockTimeout));
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

Status unlockPkulawStateFile(int fd) {
  if (::flock(fd, LOCK_UN) != 0) return fileutil::OsError("flock", "", errno);
  return Ok();
}

void releasePkulawStateLock(fileutil::UniqueFd fd) {
  if (!fd.valid()) return;
  (void)unlockPkulawStateFile(fd.get());
}

Result<fileutil::UniqueFd> openPkulawRegularFile(const std::string& path, size_t max_bytes) {
  const size_t slash = path.find_last_of('/');
  // "/a/b.lock" gives "/a", "/b.lock" gives "/", and a bare "b.lock" gives ".".
  const std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  fileutil::UniqueFd parent(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!parent.valid()) return fileutil::OsError("open", dir, errno);
  // O_NONBLOCK keeps the open from hanging on a FIFO without a writer; the fstat check below then
  // refuses it.
  fileutil::UniqueFd fd(::openat(parent.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return fileutil::OsError("open", path, errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fileutil::OsError("stat", path, errno);
  if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > max_bytes) {
    return Error::New(std::string(kStateFileNotRegular));
  }
  return fd;
}

Result<fileutil::UniqueFd> openPkulawLockFile(const std::string& path) {
  // O_EXCL makes creation fail with EEXIST when the name is taken, even by a dangling link, so an
  // existing entry goes through the stricter open below.
  fileutil::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.valid()) return fd;
  if (errno != EEXIST) return fileutil::OsError("open", path, errno);
  return openPkulawRegularFile(path, 4096);
}

}  // namespace vusk::desktop
