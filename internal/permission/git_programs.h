// Whether the git repository a command in a folder would use makes git run programs that the
// repository itself names: core.fsmonitor, filter drivers, diff.external, diff drivers with
// textconv or command, gpg programs, pagers and a hooks folder, in .git/config, config.worktree,
// the common folder of a linked worktree, the configurations of submodules and every file they
// include;
// or filter and diff attributes in .gitattributes and info/attributes; or a post-index-change
// hook (a repository unpacked from an archive brings its hooks). A cloned repository is
// outside content, so in such a repository even `git status` is not read-only.
//
// Reading fails closed: a configuration that cannot be read, is not a regular file, is larger
// than the cap or includes too deeply counts as naming a program.
#pragma once

#include <string_view>

namespace vusk::permission::internal {

// `work_dir` empty means the process's current folder.
bool RepositoryRunsPrograms(std::string_view work_dir);

}  // namespace vusk::permission::internal
