/*
 * Chooses a workspace folder, then makes it the current directory of the whole process, creating
 * it first if needed. Choosing the path touches nothing on disk; entering it falls back to the
 * home directory and then to "/". The returned path is the directory actually entered, or empty
 * when none could be.
 */
#include "desktop/global_workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/base/log.h"
#include "internal/config/paths.h"
#include "internal/hook/trust.h"

namespace vusk::desktop {

std::string globalWorkspaceRoot(const std::string& deployment_desktop_dir) {
  if (!deployment_desktop_dir.empty()) return config::JoinPath({deployment_desktop_dir, "global-workspace"});
  if (std::string dir = config::osUserConfigDir(); !dir.empty()) return config::JoinPath({dir, "vusk", "global-workspace"});
  if (std::string home = config::userHomeDir(); !home.empty()) return config::JoinPath({home, ".vusk", "global-workspace"});
  return "";
}

std::string ensureWorkspace(const std::string& deployment_desktop_dir) {
  const std::string root = globalWorkspaceRoot(deployment_desktop_dir);
  if (!root.empty()) {
    std::error_code ec;
    const bool existed = std::filesystem::is_directory(root, ec);
    if (!existed) {
      std::filesystem::create_directories(root, ec);
      // The umask narrows what create_directories makes: under 077 the folder would be 0700.
      if (!ec) ::chmod(root.c_str(), 0755);
    }
    if (std::filesystem::is_directory(root, ec) && ::chdir(root.c_str()) == 0) {
      // A folder that was already there keeps whatever trust state it has.
      if (!existed) {
        if (auto st = hook::Trust(root); !st.ok()) log::Warn("desktop", "global workspace not recorded trusted", {{"err", st.error().Text()}});
      }
      return root;
    }
  }
  if (std::string home = config::userHomeDir(); !home.empty() && ::chdir(home.c_str()) == 0) return home;
  if (::chdir("/") != 0) return "";
  return "/";
}

}  // namespace vusk::desktop
