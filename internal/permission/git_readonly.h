// How a git command line is spelled before its sub-command: the global options that only pick
// the folder or switch the pager or optional locks off (-C <dir>, --no-pager, -P,
// --no-optional-locks), and empty GIT_PAGER= / PAGER= assignments in front. Any other global
// option (-c, --exec-path, --git-dir …) or assignment may name a program, so the line is then
// not one the read-only list knows.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/permission/shell_words.h"

namespace vusk::permission::internal {

struct GitSpelling {
  size_t sub = 0;      // index of the sub-command among the command's words
  std::string folder;  // the -C options applied in turn ("" : the working folder)
};

// nullopt when `cmd` is not git, or is spelled with anything beyond the harmless options.
std::optional<GitSpelling> ReadGitSpelling(const ShellCommand& cmd);

// The folder git works in: `work_dir` (the current folder when empty) and the -C options.
std::string GitFolder(std::string_view work_dir, const GitSpelling& git);

// Where a read-only git command would read. `programs_off`: it can run with the repository's
// programs switched off (gitrun): its settings can be listed, and no external diff it would run
// is configured. `fetches`: the repository is a partial clone, whose missing objects git fetches
// from its remote as a plain `git show` needs them.
struct GitReadPlace {
  bool programs_off = false;
  bool fetches = false;
};
GitReadPlace GitReadPlaceOf(const ShellCommand& cmd, const GitSpelling& git, std::string_view work_dir);

}  // namespace vusk::permission::internal
