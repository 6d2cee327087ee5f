/*
 * Passes the old file's ownership to its replacement, trying owner and group together and then the
 * group alone.
 */
#include "internal/fileutil/owner.h"

#include <unistd.h>

namespace vusk::fileutil {

void KeepOwner(int fd, const struct stat& now, const struct stat& old) {
  if (old.st_uid == now.st_uid && old.st_gid == now.st_gid) return;
  if (fchown(fd, old.st_uid, old.st_gid) == 0 || old.st_gid == now.st_gid) return;
  (void)fchown(fd, static_cast<uid_t>(-1), old.st_gid);
}

}  // namespace vusk::fileutil
