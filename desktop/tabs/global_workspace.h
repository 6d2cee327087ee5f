// The global workspace folders: where an account's conversations outside any project work. Each
// account has its own, private to it like its other stores; an earlier version's one folder for
// every account stays where it was, kept aside (see migrateSharedGlobalConversations). The
// process's working folder from start-up on is a private folder no conversation works in. A
// global workspace is recorded as trusted when it is created: it is the program's own folder,
// not a project someone handed over.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace vusk::desktop {

// The folder that holds the global workspaces: the deployment's desktop folder when a profile
// applies, else the user configuration folder's "vusk", else "~/.vusk"; empty when none is known.
std::string globalWorkspaceBase(const std::string& deployment_desktop_dir);

// "accounts/<key>/global-workspace" below the base for a valid account storage key; empty for
// any other key (nobody signed in) or without a base.
std::string globalWorkspaceRoot(const std::string& deployment_desktop_dir, const std::string& account_key);

// "accounts" below the base: every account's global workspace is in it.
std::string accountsFolderOf(const std::string& deployment_desktop_dir);

// The places no conversation the desktop starts may read, list or search unless they are its own
// (boot::Options::HiddenPlaces): the desktop's folder, with every account's global workspace,
// the earlier shared one kept aside, the bots' folder and the registries, and the program's
// support folder, with every conversation's session files, checkpoints and saved memories. A
// conversation's own folders beneath them (its workspace, its session folder, its account's
// memory) stay its own.
std::vector<std::string> desktopHiddenPlaces(const std::string& deployment_desktop_dir);

// "global-workspace" below the base: the one folder every account shared before, now kept aside.
std::string sharedGlobalWorkspaceRoot(const std::string& deployment_desktop_dir);

// "bot-workspace" below the base: where the chat bots' conversations work, no account's.
std::string botWorkspaceRoot(const std::string& deployment_desktop_dir);

// Creates the account's folder (0700, the account's folders above it too) and records it
// trusted when it was not there yet; also makes one an earlier run left open private again.
Result<std::string> ensureGlobalWorkspaceRoot(const std::string& deployment_desktop_dir,
                                              const std::string& account_key);

// Creates a private folder that is no account's workspace ("accounts" below the base, 0700) and
// changes into it; else into the home folder; else into "/". Returns the folder it changed into.
std::string ensureWorkspace(const std::string& deployment_desktop_dir);

}  // namespace vusk::desktop
