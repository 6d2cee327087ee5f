/*
 * Parses the words of a git command up to its sub-command, then uses that result to judge the
 * repository the command would read. ReadGitSpelling must succeed first, because GitReadPlaceOf
 * indexes the words with its `sub` and resolves its `folder` against the working folder. Anything
 * not recognised ends in nullopt or in a place with both flags false.
 */
#include "internal/permission/git_readonly.h"

#include <unistd.h>

#include <algorithm>
#include <climits>
#include <vector>

#include "internal/base/strings.h"
#include "internal/fileutil/path.h"
#include "internal/gitrun/gitrun.h"

extern char** environ;

namespace vusk::permission::internal {
namespace {

bool EmptyPagerAssignment(const ShellWord& w) {
  return !w.Dynamic() && (w.text == "GIT_PAGER=" || w.text == "PAGER=");
}

std::string FolderOf(std::string_view work_dir, std::string_view rel) {
  std::string base(work_dir);
  if (base.empty()) {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) != nullptr) base = cwd;
  }
  if (rel.empty()) return base;
  if (rel.starts_with('/')) return fileutil::CleanPath(rel);
  return fileutil::CleanPath(base + "/" + std::string(rel));
}

}  // namespace

std::optional<GitSpelling> ReadGitSpelling(const ShellCommand& cmd) {
  if (cmd.words.empty() || ToLowerASCII(cmd.words[0].text) != "git") return std::nullopt;
  if (!std::all_of(cmd.assignments.begin(), cmd.assignments.end(), EmptyPagerAssignment)) {
    return std::nullopt;
  }
  GitSpelling out;
  size_t i = 1;
  while (i < cmd.words.size()) {
    const ShellWord& w = cmd.words[i];
    // This also covers the sub-command word itself, since the check comes before the break below.
    if (w.Dynamic() || w.tilde) return std::nullopt;
    if (w.text == "--no-pager" || w.text == "-P" || w.text == "--no-optional-locks") {
      ++i;
      continue;
    }
    if (w.text == "-C") {
      if (i + 1 >= cmd.words.size()) return std::nullopt;
      const ShellWord& dir = cmd.words[i + 1];
      if (dir.Dynamic() || dir.tilde || dir.text.empty()) return std::nullopt;
      // A relative folder builds on the earlier ones and an absolute one replaces them: `-C a -C
      // b` gives "a/b", `-C a -C /t` gives "/t".
      out.folder = out.folder.empty() || dir.text.starts_with('/')
                       ? dir.text
                       : out.folder + "/" + dir.text;
      i += 2;
      continue;
    }
    break;
  }
  // Options the loop does not know, such as `-c`, stop it and are refused here, as is a line with
  // no sub-command.
  if (i >= cmd.words.size() || cmd.words[i].text.starts_with('-')) return std::nullopt;
  out.sub = i;
  return out;
}

GitReadPlace GitReadPlaceOf(const ShellCommand& cmd, const GitSpelling& git, std::string_view work_dir) {
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  Result<gitrun::SafeEnv> safe = gitrun::ProgramsOffEnv(FolderOf(work_dir, git.folder), env);
  if (!safe.ok()) return {};
  GitReadPlace out{.programs_off = true, .fetches = safe->partial_clone};
  if (!safe->external_diff) return out;
  // git diff runs an external diff unless told not to; the others only when told to.
  const std::string sub = ToLowerASCII(cmd.words[git.sub].text);
  bool no_ext = false;
  for (size_t i = git.sub + 1; i < cmd.words.size(); ++i) {
    if (cmd.words[i].text == "--ext-diff") return {};
    if (cmd.words[i].text == "--no-ext-diff") no_ext = true;
  }
  // With an external diff configured, `git log` passes, while `git diff` passes only with
  // --no-ext-diff.
  out.programs_off = sub != "diff" || no_ext;
  return out;
}

std::string GitFolder(std::string_view work_dir, const GitSpelling& git) {
  return FolderOf(work_dir, git.folder);
}

}  // namespace vusk::permission::internal
