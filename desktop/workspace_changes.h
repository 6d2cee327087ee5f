// The side panel's changed files of a tab (those its turns' checkpoints touched merged with what
// git reports), its branches, checkout, history and a commit's files or patch.
//
// Invariant: every git run goes through runGit: the environment without stored secrets, the
// repository's hooks, monitors, filters, text conversions, external diffs and pagers all off, no
// optional locks, no prompt, literal path arguments, and a time-out. A case folder received from
// outside therefore runs none of its own programs through the panel. A branch or commit value
// that starts with "-" never reaches git.
//
//   json::Value view = workspaceChanges(app.tabs(), tab_id);
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

class App;
class TabRegistry;

inline constexpr std::chrono::seconds kPanelGitTimeout{30};
inline constexpr std::chrono::seconds kBranchProbeTimeout{2};

struct GitRun {
  std::string out;
  std::string err;
  bool success = false;
  std::string status;  // "exit status 1", ...
};

// git in `base` with the panel's settings, to its end; an error only when it could not be
// started, its settings could not be listed, or `timeout` (listing and run together) passed.
Result<GitRun> runGitFull(const std::string& base, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout = kPanelGitTimeout);
// Its standard output; a non-zero exit is an error naming the exit status.
Result<std::string> runGit(const std::string& base, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout = kPanelGitTimeout);

struct gitStatusEntry {
  std::string Path;
  std::string OldPath;
  std::string Status;
};
// git's `status --porcelain=v1 -z` output as entries (paths as git printed them).
std::vector<gitStatusEntry> parseGitStatusPorcelainZ(std::string_view out);
// `path` relative to `base`, cleaned; empty when it is empty or leaves the base.
std::string normalizeWorkspaceRelPath(const std::string& base, std::string_view path);
// The branch name, "@" and the short hash on a detached head, or empty (2 s in all).
std::string workspaceGitBranch(const std::string& dir);

// The WorkspaceChanges view; never fails, problems are in `gitErr`.
json::Value workspaceChanges(TabRegistry& tabs, std::string_view tab_id);

// WorkspaceChanges, GitBranches, GitCheckout, WorkspaceGitHistory and WorkspaceGitCommitDetail.
void registerWorkspaceChangesMethods(App& app);

}  // namespace vusk::desktop
