// The side panel's changed files of a tab (those its turns' checkpoints touched merged with what
// git reports), its branches, checkout, history and a commit's files or patch.
//
// Invariant: every git run goes through runGit (workspace_git.h). A branch or commit value that
// starts with "-" never reaches git.
//
//   json::Value view = workspaceChanges(app.tabs(), tab_id);
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "desktop/tabs/workspace_git.h"

namespace vusk::desktop {

class App;
class TabRegistry;

struct gitStatusEntry {
  std::string Path;
  std::string OldPath;
  std::string Status;
};
// git's `status --porcelain=v1 -z` output as entries (paths as git printed them).
std::vector<gitStatusEntry> parseGitStatusPorcelainZ(std::string_view out);
// `path` relative to `base`, cleaned; empty when it is empty or leaves the base.
std::string normalizeWorkspaceRelPath(const std::string& base, std::string_view path);

// The WorkspaceChanges view; never fails, problems are in `gitErr`.
json::Value workspaceChanges(TabRegistry& tabs, std::string_view tab_id);

// WorkspaceChanges, GitBranches, GitCheckout, WorkspaceGitHistory and WorkspaceGitCommitDetail.
void registerWorkspaceChangesMethods(App& app);

}  // namespace vusk::desktop
