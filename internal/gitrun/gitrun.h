// git run on folders that may come from anyone: a cloned or unpacked repository names programs
// in its own configuration (a file system monitor, external diffs, text conversions, clean and
// smudge filters, pagers, hooks, signature programs) that git would start on a plain
// `git status`. ProgramsOffEnv gives the environment that switches each of them off through
// git's environment settings (GIT_CONFIG_COUNT, GIT_CONFIG_KEY_<n>, GIT_CONFIG_VALUE_<n>), which,
// unlike "-c name=value", keep a name holding "=" whole and override every configuration file.
//
// Invariant: reading the configuration runs nothing; what cannot be switched off through the
// environment (an external diff program: git runs even an empty one) is reported, so that
// callers use --no-ext-diff or do not run the command unasked.
//
//   gitrun::SafeEnv env = VUSK_TRY(gitrun::ProgramsOffEnv(dir, config::ChildEnvironment()));
//   std::string out = VUSK_TRY(gitrun::RunGit(dir, {"diff", "--no-ext-diff"}, env.env));
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace vusk::gitrun {

inline constexpr std::chrono::seconds kGitTimeout{60};
inline constexpr std::size_t kGitOutputCap = std::size_t{8} << 20;

// git's standard output (the first kGitOutputCap bytes), git run in the fixed locale; a failure
// is its exit status alone (what git wrote is not shown). At `timeout` git and what it started
// are killed.
Result<std::string> RunGit(const std::string& dir, const std::vector<std::string>& args,
                           std::vector<std::string> env,
                           std::chrono::milliseconds timeout = kGitTimeout);

// `env` with git's messages and formats in the C locale, as a reader of its output expects
// them whatever language the user's desktop speaks (gettext's LANGUAGE dropped too).
std::vector<std::string> InFixedLocale(std::vector<std::string> env);

using Settings = std::vector<std::pair<std::string, std::string>>;

// Adds the settings to `env` as git's environment settings; pairs already in `env` stay, ours
// follow them (a later pair wins).
void AddGitSettings(std::vector<std::string>& env, const Settings& settings);

struct SafeEnv {
  std::vector<std::string> env;
  // The repository names an external diff program (diff.external or a diff driver's command),
  // which `git diff` runs unless given --no-ext-diff.
  bool external_diff = false;
  // The repository is a partial clone (extensions.partialClone, a promisor remote): git fetches
  // the objects it lacks from that remote whenever a command needs one.
  bool partial_clone = false;
};

// `base` (the child environment, without stored keys) with the repository's programs at `dir`
// switched off, no optional locks, no terminal prompt and no pager. An error when git cannot
// list the repository's settings (the caller must then not treat the command as harmless).
Result<SafeEnv> ProgramsOffEnv(const std::string& dir, std::vector<std::string> base,
                               std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace vusk::gitrun
