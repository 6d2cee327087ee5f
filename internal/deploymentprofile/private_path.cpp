/*
 * Checks that a path is exactly what it claims to be. Comparing the path with its realpath result
 * rules out links and is the base of the other two checks, which then ask lstat for the type and,
 * for folders, also for owner and mode.
 */
#include "internal/deploymentprofile/private_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>

#include "internal/fileutil/path.h"

namespace vusk::deploymentprofile {

bool ResolvesToItself(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return false;
  return path == resolved;
}

bool PrivateFolder(const std::string& path) {
  if (path.empty() || path[0] != '/' || path == "/" || fileutil::CleanPath(path) != path) return false;
  if (!ResolvesToItself(path)) return false;
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  // The mask 077 picks the group and other bits: 0700 leaves 0 and passes, while 0750 leaves 050
  // and is refused.
  return (st.st_mode & 077) == 0 && st.st_uid == ::geteuid();
}

bool PlainRegularFile(const std::string& path) {
  if (!ResolvesToItself(path)) return false;
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

}  // namespace vusk::deploymentprofile
