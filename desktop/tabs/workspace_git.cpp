/*
 * Runs git as a time-limited child process and reduces its outcome step by step.
 * workspaceGitBranch goes through runGit, and runGit through runGitFull: first the full record of
 * a run, then its standard output or an error, then a plain string that is empty on failure.
 * Functions that take several steps fix a deadline on entry and hand each step only what is left.
 */
#include "desktop/tabs/workspace_git.h"

#include <algorithm>

#include "internal/base/strings.h"
#include "internal/config/child_env.h"
#include "internal/gitrun/gitrun.h"
#include "internal/proc/capped_run.h"

namespace vusk::desktop {

namespace {

using Clock = std::chrono::steady_clock;

// Rounds towards zero and goes negative once the deadline has passed, so callers test for <= 0:
// 0.4 ms left already counts as none.
std::chrono::milliseconds Left(Clock::time_point deadline) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
}

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

}  // namespace

Result<GitRun> runGitFull(const std::string& base, const std::vector<std::string>& args,
                          std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  std::vector<std::string> env = config::HelperChildEnvironment();
  env.push_back("GIT_CONFIG_NOSYSTEM=1");
  // Without this an argument such as "*.txt" would be a pattern; with it, it names one file of
  // exactly that name.
  env.push_back("GIT_LITERAL_PATHSPECS=1");
  env = VUSK_TRY(gitrun::ProgramsOffEnv(base, std::move(env), std::min(Left(deadline), timeout))).env;
  gitrun::AddGitSettings(env, {{"core.fsmonitor", "false"},
                               {"maintenance.auto", "false"},
                               {"core.hooksPath", "/dev/null"},
                               {"gc.auto", "0"}});
  // Measured again because ProgramsOffEnv spends from the same allowance: if it took 4 s of 30 s,
  // git itself gets 26 s.
  const auto left = Left(deadline);
  if (left.count() <= 0) return Error::New("git timed out");
  // Its answers are read below and on the page: in one language, whatever the lawyer's locale.
  proc::CappedRunOptions opts{.timeout = left,
                              .wait_delay = std::min<std::chrono::milliseconds>(left, std::chrono::seconds(1)),
                              .max_output = gitrun::kGitOutputCap,
                              .env = gitrun::InFixedLocale(std::move(env)),
                              .dir = base};
  // A non-zero exit is not an error at this level; it comes back as success = false with both
  // outputs, and runGit decides what it means.
  auto run = VUSK_TRY(proc::RunCapped("git", args, opts));
  if (run.timed_out) return Error::New("git timed out");
  return GitRun{.out = std::move(run.out.text),
                .err = std::move(run.err.text),
                .success = run.status.Success(),
                .status = run.status.String()};
}

Result<std::string> runGit(const std::string& base, const std::vector<std::string>& args,
                           std::chrono::milliseconds timeout) {
  GitRun run = VUSK_TRY(runGitFull(base, args, timeout));
  // A folder that is no repository is an answer of its own, not a failure of git.
  if (!run.success && run.err.find("not a git repository") != std::string::npos) {
    // The match on git's English wording relies on the fixed locale set in runGitFull; a
    // translated message would end as the bare status below.
    return Error::New(run.status + ": not a git repository");
  }
  if (!run.success) return Error::New(run.status);
  return std::move(run.out);
}

std::string workspaceGitBranch(const std::string& dir) {
  const auto deadline = Clock::now() + kBranchProbeTimeout;
  auto branch = runGit(dir, {"branch", "--show-current"}, kBranchProbeTimeout);
  if (!branch.ok()) return "";
  // On a detached head this command succeeds and prints nothing, so empty output leads on to the
  // hash and is no failure.
  if (std::string b = Trimmed(*branch); !b.empty()) return b;
  const auto left = Left(deadline);
  if (left.count() <= 0) return "";
  // Gets only the rest of the 2 s: after a 0.5 s first probe, at most 1.5 s.
  auto hash = runGit(dir, {"rev-parse", "--short", "HEAD"}, left);
  if (!hash.ok() || Trimmed(*hash).empty()) return "";
  return "@" + Trimmed(*hash);
}

}  // namespace vusk::desktop
