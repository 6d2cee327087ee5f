#include "desktop/tabs/global_workspace.h"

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

Result<std::string> ensureGlobalWorkspaceRoot(const std::string& deployment_desktop_dir) {
  const std::string root = globalWorkspaceRoot(deployment_desktop_dir);
  if (root.empty()) return Error::New("create global workspace: no configuration or home folder");
  std::error_code ec;
  if (std::filesystem::is_directory(root, ec)) return root;
  std::filesystem::create_directories(root, ec);
  if (ec) return Error::New("create global workspace: " + ec.message());
  ::chmod(root.c_str(), 0755);
  // The program's own folder, not one someone handed over: its tool servers may start.
  if (auto st = hook::Trust(root); !st.ok()) {
    log::Warn("desktop", "global workspace not recorded trusted", {{"err", st.error().Text()}});
  }
  return root;
}

std::string ensureWorkspace(const std::string& deployment_desktop_dir) {
  if (auto root = ensureGlobalWorkspaceRoot(deployment_desktop_dir); root.ok() && ::chdir(root->c_str()) == 0) {
    return *root;
  }
  if (std::string home = config::userHomeDir(); !home.empty() && ::chdir(home.c_str()) == 0) return home;
  if (::chdir("/") != 0) return "";
  return "/";
}

}  // namespace vusk::desktop
