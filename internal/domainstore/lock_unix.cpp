// The cross-process exclusive lock of a domain file's mutations: a whole-file flock, waited for
// at most the lock wait (a holder that hangs or was stopped must not hang every later writer).
#include <atomic>
#include <cerrno>
#include <chrono>
#include <sys/file.h>
#include <thread>

#include "internal/domainstore/private_files.h"
#include "internal/fileutil/oserror.h"

namespace vusk::domainstore {
namespace {

std::atomic<int64_t> g_lock_wait_ms{std::chrono::milliseconds(kDomainLockWait).count()};

Error ErrnoError(int err) {
  return Error::New(fileutil::ErrnoText(err)).WithDetail(std::make_shared<fileutil::OsErrorDetail>(err));
}

}  // namespace

std::chrono::milliseconds DomainLockWait() { return std::chrono::milliseconds(g_lock_wait_ms.load()); }
void SetDomainLockWaitForTesting(std::chrono::milliseconds wait) { g_lock_wait_ms.store(wait.count()); }

Status lockDomainFile(int fd) {
  // flock has no time-out of its own: the non-blocking form is tried until the deadline.
  const auto wait = DomainLockWait();
  const auto deadline = std::chrono::steady_clock::now() + wait;
  auto pause = std::chrono::milliseconds(1);
  while (flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    if (err == EINTR) continue;
    if (err != EWOULDBLOCK) return ErrnoError(err);
    if (std::chrono::steady_clock::now() >= deadline) {
      return Error::New("held by another writer for more than " + std::to_string(wait.count()) + "ms")
          .WithDetail(std::make_shared<fileutil::OsErrorDetail>(EWOULDBLOCK));
    }
    std::this_thread::sleep_for(pause);
    if (pause < std::chrono::milliseconds(20)) pause *= 2;
  }
  return Ok();
}

Status unlockDomainFile(int fd) {
  while (flock(fd, LOCK_UN) != 0) {
    if (errno != EINTR) return ErrnoError(errno);
  }
  return Ok();
}

}  // namespace vusk::domainstore
