/*
 * Derives the folders for global conversations, bots and the process itself from one base path.
 * The path functions only build names and create nothing; an empty string from them means that no
 * base is known or, for an account's root, that its key is not valid. The two ensure functions
 * build on them and touch the disk: they tighten existing folders and create missing ones as 0700,
 * then record a new root as trusted or change into the accounts folder.
 */
#include "desktop/tabs/global_workspace.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "desktop/account/projects_registry.h"
#include "desktop/account/tabs.h"
#include "internal/base/log.h"
#include "internal/config/paths.h"
#include "internal/hook/trust.h"

namespace vusk::desktop {

namespace {
constexpr const char* kAccountsFolder = "accounts";
}  // namespace

// The first source that is not empty wins: with no deployment folder, a configuration folder /c
// gives /c/vusk.
std::string globalWorkspaceBase(const std::string& deployment_desktop_dir) {
  if (!deployment_desktop_dir.empty()) return deployment_desktop_dir;
  if (std::string dir = config::osUserConfigDir(); !dir.empty()) return config::JoinPath({dir, "vusk"});
  if (std::string home = config::userHomeDir(); !home.empty()) return config::JoinPath({home, ".vusk"});
  return "";
}

std::string globalWorkspaceRoot(const std::string& deployment_desktop_dir, const std::string& account_key) {
  const std::string base = globalWorkspaceBase(deployment_desktop_dir);
  // The key becomes a folder name, so it is checked before it is joined: a valid key K below /b
  // gives /b/accounts/K/global-workspace.
  if (base.empty() || !validDesktopGlobalAccountKey(account_key)) return "";
  return config::JoinPath({base, kAccountsFolder, account_key, "global-workspace"});
}

std::string accountsFolderOf(const std::string& deployment_desktop_dir) {
  const std::string base = globalWorkspaceBase(deployment_desktop_dir);
  return base.empty() ? "" : config::JoinPath({base, kAccountsFolder});
}

std::vector<std::string> desktopHiddenPlaces(const std::string& deployment_desktop_dir) {
  std::vector<std::string> out;
  for (const std::string& place : {globalWorkspaceBase(deployment_desktop_dir), desktopConfigDir(),
                                   config::userSupportDir(), config::vuskHomeDir()}) {
    // Unknown places are dropped and repeated ones listed once. The comparison is by text, so two
    // spellings of one folder both stay.
    if (!place.empty() && std::find(out.begin(), out.end(), place) == out.end()) out.push_back(place);
  }
  return out;
}

std::string sharedGlobalWorkspaceRoot(const std::string& deployment_desktop_dir) {
  const std::string base = globalWorkspaceBase(deployment_desktop_dir);
  return base.empty() ? "" : config::JoinPath({base, "global-workspace"});
}

std::string botWorkspaceRoot(const std::string& deployment_desktop_dir) {
  const std::string base = globalWorkspaceBase(deployment_desktop_dir);
  return base.empty() ? "" : config::JoinPath({base, "bot-workspace"});
}

namespace {

// Missing folders up to `dir` are made 0700: they hold the desktop's private files.
Status MakePrivateFolders(const std::string& dir) {
  std::error_code ec;
  // The empty check also ends the recursion for a relative path, whose topmost parent is empty.
  if (dir.empty() || std::filesystem::is_directory(dir, ec)) return Ok();
  const std::string parent = std::filesystem::path(dir).parent_path().string();
  if (parent != dir) VUSK_TRY(MakePrivateFolders(parent));
  // EEXIST counts as done, since another process may make the folder after the check above.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Error::New(dir + ": " + std::strerror(errno));
  return Ok();
}

// The desktop configuration folder of an earlier run may be 0755: only the user reads it now.
void MakeOwnFolderPrivate(const std::string& dir) {
  struct stat st {};
  // lstat looks at a link itself, so a link is left alone, as is another user's folder.
  if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) return;
  // The mask only takes bits away: 0755 becomes 0700, and 0555 becomes 0500.
  if ((st.st_mode & 077) != 0) ::chmod(dir.c_str(), st.st_mode & 0700);
}

}  // namespace

Result<std::string> ensureGlobalWorkspaceRoot(const std::string& deployment_desktop_dir,
                                              const std::string& account_key) {
  const std::string root = globalWorkspaceRoot(deployment_desktop_dir, account_key);
  if (root.empty()) return Error::New("create global workspace: nobody signed in, or no configuration or home folder");
  const std::string base = globalWorkspaceBase(deployment_desktop_dir);
  // The base, the accounts' folder and the account's own: private, also when an earlier run
  // made one of them 0755.
  const std::string accounts = config::JoinPath({base, kAccountsFolder});
  const std::string account = config::JoinPath({accounts, account_key});
  // Must come before the early return below, or an existing root would keep its wider mode.
  // Folders not made yet are skipped, as lstat fails for them.
  for (const std::string& dir : {base, accounts, account, root}) MakeOwnFolderPrivate(dir);
  std::error_code ec;
  if (std::filesystem::is_directory(root, ec)) return root;
  if (Status st = MakePrivateFolders(account); !st.ok()) return Error::Wrap("create global workspace", st.error());
  if (::mkdir(root.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::New(std::string("create global workspace: ") + std::strerror(errno));
  }
  // After EEXIST the folder is not the one this call made, so its mode may be wider than 0700.
  MakeOwnFolderPrivate(root);
  // The program's own folder, not one someone handed over: its tool servers may start.
  if (auto st = hook::Trust(root); !st.ok()) {
    log::Warn("desktop", "global workspace not recorded trusted", {{"err", st.error().Text()}});
  }
  return root;
}

std::string ensureWorkspace(const std::string& deployment_desktop_dir) {
  if (const std::string base = globalWorkspaceBase(deployment_desktop_dir); !base.empty()) {
    const std::string accounts = config::JoinPath({base, kAccountsFolder});
    MakeOwnFolderPrivate(base);
    if (MakePrivateFolders(accounts).ok() && ::chdir(accounts.c_str()) == 0) {
      // MakePrivateFolders does not change the mode of a folder that exists, so an older accounts
      // folder is tightened here.
      MakeOwnFolderPrivate(accounts);
      return accounts;
    }
  }
  if (std::string home = config::userHomeDir(); !home.empty() && ::chdir(home.c_str()) == 0) return home;
  // An empty result means that not even the root folder could be entered.
  if (::chdir("/") != 0) return "";
  return "/";
}

}  // namespace vusk::desktop
