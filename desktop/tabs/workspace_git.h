// The one way the desktop runs git on a workspace: the side panel and the branch each tab shows.
//
// Invariant: the environment without stored secrets, the repository's hooks, monitors, filters,
// text conversions, external diffs and pagers all off, no optional locks, no prompt, literal
// path arguments, and a time-out. A case folder received from outside therefore runs none of
// its own programs through the desktop.
//
//   std::string out = VUSK_TRY(runGit(base, {"branch", "--format=%(refname:short)"}));
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace vusk::desktop {

inline constexpr std::chrono::seconds kPanelGitTimeout{30};
inline constexpr std::chrono::seconds kBranchProbeTimeout{2};

struct GitRun {
  std::string out;
  std::string err;
  bool success = false;
  std::string status;  // "exit status 1", ...
};

// git in `base` with the settings above, to its end; an error only when it could not be
// started, its settings could not be listed, or `timeout` (listing and run together) passed.
Result<GitRun> runGitFull(const std::string& base, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout = kPanelGitTimeout);
// Its standard output; a non-zero exit is an error naming the exit status.
Result<std::string> runGit(const std::string& base, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout = kPanelGitTimeout);

// The branch name, "@" and the short hash on a detached head, or empty (2 s in all).
std::string workspaceGitBranch(const std::string& dir);

}  // namespace vusk::desktop
