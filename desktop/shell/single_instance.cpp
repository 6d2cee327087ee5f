#include "desktop/shell/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "internal/config/paths.h"

namespace vusk::desktop {

std::optional<std::string> singleInstanceLock(std::string_view deployment_profile_id) {
  if (!deployment_profile_id.empty()) return std::string(kSingleInstanceID) + "-" + std::string(deployment_profile_id);
  const char* dev = std::getenv("BRIMLOW_DEV");
  if (dev != nullptr && *dev != '\0') return std::nullopt;
  return std::string(kSingleInstanceID);
}

namespace {

// An exclusive lock on `dir`/desktop.lock, the folder made 0700 (with its parents) when missing.
Result<fileutil::UniqueFd> LockIn(const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(dir).parent_path(), ec);
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::New("create " + dir + ": " + std::strerror(errno));
  }
  const std::string path = dir + "/desktop.lock";
  fileutil::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
  if (!fd.valid()) return Error::New("open " + path + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return Error::New(path + ": not a regular file");
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return Error::New(std::string(kAnotherDesktopHoldsTheData));
    return Error::New("lock " + path + ": " + std::strerror(errno));
  }
  return fd;
}

}  // namespace

Result<DesktopDataHold> holdDesktopData(const std::string& dir) {
  DesktopDataHold hold;
  // The home first: a second program whose configuration folder lies elsewhere (another login's
  // XDG_CONFIG_HOME) still shares the sessions and credentials there.
  const std::string home = config::VUSKHomeDir();
  if (!home.empty()) hold.home = VUSK_TRY(LockIn(home));
  // One folder for both (a configuration folder moved into the home) is locked once: a second
  // open of the same file would conflict with our own lock.
  std::error_code ec;
  if (!home.empty() && std::filesystem::equivalent(home, dir, ec)) return hold;
  hold.desktop = VUSK_TRY(LockIn(dir));
  return hold;
}

std::string gtkApplicationID(std::string_view lock_id) {
  std::string out;
  bool element_start = true;
  for (char c : lock_id) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.';
    if (c == '.') {
      out.push_back('.');
      element_start = true;
      continue;
    }
    out.push_back(!ok || (element_start && std::isdigit(static_cast<unsigned char>(c))) ? '_' : c);
    element_start = false;
  }
  return out;
}

}  // namespace vusk::desktop
