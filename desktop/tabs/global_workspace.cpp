#include "desktop/tabs/global_workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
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

namespace {

// Missing folders up to `dir` are made 0700: they hold the desktop's private files.
Status MakePrivateFolders(const std::string& dir) {
  std::error_code ec;
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return Ok();
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  if (parent != dir) VUSK_TRY(MakePrivateFolders(parent));
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::New(dir + ": " + std::strerror(errno));
  return Ok();
}

// The desktop configuration folder of an earlier run may be 0755: only the user reads it now.
void MakeOwnFolderPrivate(const std::string& dir) {
  struct stat st {};
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), st.st_mode & 0700);
}

}  // namespace

Result<std::string> ensureGlobalWorkspaceRoot(const std::string& deployment_desktop_dir) {
  const std::string root = globalWorkspaceRoot(deployment_desktop_dir);
  if (root.empty()) return Error::New("create global workspace: no configuration or home folder");
  const std::string parent = std::filesystem::path(root).parent_path().string();
  MakeOwnFolderPrivate(parent);
  // The global conversations' files and the lawyer's own work land here: private like its
  // parents, also when an earlier run made it 0755.
  MakeOwnFolderPrivate(root);
  std::error_code ec;
  if (std::filesystem::is_directory(root, ec)) return root;
  if (Status st = MakePrivateFolders(parent); !st.ok()) return Error::Wrap("create global workspace", st.error());
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::New(std::string("create global workspace: ") + std::strerror(errno));
  }
  MakeOwnFolderPrivate(root);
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
