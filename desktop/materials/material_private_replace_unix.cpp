/*
 * Puts a finished file in place by rename, which replaces an existing destination atomically but
 * fails across filesystems. One form takes paths and can be swapped at run time; the other
 * resolves both names against an open directory.
 */
#include "desktop/materials/material_private_replace_unix.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>

#include "internal/fileutil/oserror.h"

namespace vusk::desktop {

std::function<Status(const std::string& from, const std::string& to)> replacePrivateMaterialFile =
    [](const std::string& from, const std::string& to) -> Status {
  if (::rename(from.c_str(), to.c_str()) != 0) return fileutil::OsError2("rename", from, to, errno);
  return Ok();
};

Status replacePrivateMaterialFileAt(int dir, const std::string& from, const std::string& to) {
  if (::renameat(dir, from.c_str(), dir, to.c_str()) != 0) return fileutil::OsError2("rename", from, to, errno);
  return Ok();
}

}  // namespace vusk::desktop
