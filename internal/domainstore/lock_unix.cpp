// The cross-process exclusive lock of a domain file's mutations: a whole-file flock, waited for
// as long as another holder keeps it.
#include <cerrno>
#include <sys/file.h>

#include "internal/domainstore/private_files.h"
#include "internal/fileutil/oserror.h"

namespace vusk::domainstore {
namespace {

Status Flock(int fd, int op) {
  while (flock(fd, op) != 0) {
    if (errno == EINTR) continue;
    int err = errno;
    return Error::New(fileutil::ErrnoText(err))
        .WithDetail(std::make_shared<fileutil::OsErrorDetail>(err));
  }
  return Ok();
}

}  // namespace

Status lockDomainFile(int fd) { return Flock(fd, LOCK_EX); }
Status unlockDomainFile(int fd) { return Flock(fd, LOCK_UN); }

}  // namespace vusk::domainstore
