// Earlier versions kept every account's global conversations together: the session files in the
// home folder's session folder (the global child started there) and in the shared global
// workspace's, the topic titles in one file. At an account's sign-in its own are moved to it;
// the others are kept aside, in the shared global workspace's session folder, which no account's
// conversation or screen reads (the README says how to reach them).
#pragma once

#include <map>
#include <string>

#include "internal/base/error.h"

namespace vusk::desktop {

// What moved: the session files' old paths and their new ones.
using MovedSessions = std::map<std::string, std::string>;

// For the account `account_key` signing in: its global workspace made, its global conversations
// moved into its session folder (whole: transcript, metadata, audit log, checkpoints, jobs,
// subagents), those of no account or of another moved from the home folder's session folder
// into the kept-aside one, and its topics' titles copied into its own files when it has none.
// A conversation held open elsewhere, or whose name is taken at the target, stays for a later
// sign-in. Never fails the sign-in: what cannot move stays where it was.
MovedSessions migrateSharedGlobalConversations(const std::string& deployment_desktop_dir,
                                               const std::string& account_key);

}  // namespace vusk::desktop
