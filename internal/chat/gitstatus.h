// The git tag at the end of the chat screen's status line: the repository's folder name, its
// branch (or commit when detached) and the uncommitted line and untracked file counts, as in
// "vusk@main (+12 -3 ?2)". It is read in the background by `git` runs that share one short
// time limit, with the repository's own program settings switched off (gitrun), so a slow,
// hung or missing git, or a hostile repository, never holds up or drives the screen.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/error.h"
#include "internal/chat/theme.h"

namespace vusk::chat {

// All git runs of one refresh together.
inline constexpr std::chrono::milliseconds gitStatusTimeout{700};

struct gitStatus {
  std::string Repo;    // base name of the top-level folder
  std::string Branch;  // short branch name, short commit when detached, or "HEAD"
  bool Detached = false;
  int64_t Added = 0, Removed = 0, Untracked = 0;

  // The tag with `repo` (already coloured) and the branch, coloured when `styled` and colour
  // output is on; "" when Repo or Branch is blank.
  std::string render(std::string_view repo, bool styled) const;
};

// The status of the repository holding `folder` ("" for the working directory); an error when
// there is none, git is missing or `timeout` ran out before the root was known. Counts that
// were not read in time stay 0.
Result<gitStatus> loadGitStatus(const std::string& folder, std::chrono::milliseconds timeout = gitStatusTimeout);
// (added, removed) summed over the lines of `git diff --numstat`; "-" (binary) counts nothing.
std::pair<int64_t, int64_t> parseGitNumstat(std::string_view out);
// The "?? " lines of `git status --porcelain=v1`.
int64_t countUntracked(std::string_view out);
// The tag, when `styled` coloured: the repository in `mode_color`, the rest from the palette.
std::string gitTag(const gitStatus& status, const cliColor& mode_color, bool styled);

}  // namespace vusk::chat
