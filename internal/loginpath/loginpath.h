// The search path of the user's login shell, put in front of a child's own PATH.
//
// A program started from the desktop, a service manager or another non-login parent lacks
// what the shell profile adds (nvm's node, Homebrew, ~/.local/bin), so `npx`, `node` or a
// language server would not be found. The login shell is asked once per process (per shell)
// and its answer kept; every child that looks up a program (shell commands, tool servers,
// language servers, hooks) gets the same enriched PATH.
//
//   std::vector<std::string> env = loginpath::Enrich(ctx, config::ChildEnvironment());
//   std::string program = loginpath::LookPathInEnv("npx", env);  // "" when not found
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"

namespace vusk::loginpath {

// The entries of a ":"-separated list, each trimmed; empty ones are kept.
std::vector<std::string> SplitPathList(std::string_view list);
// The value of the last `name=` entry of `env` (the one in force); "" when none.
std::string EnvValue(const std::vector<std::string>& env, std::string_view name);
// Sets `name`: the first entry of that name is replaced in place, later ones are dropped; with
// none the entry is appended.
void SetEnvValue(std::vector<std::string>& env, std::string_view name, std::string_view value);
// The entries of `first`, then those of `second` it lacks; trimmed, no empty ones, joined by ":".
std::string MergePathLists(std::string_view first, std::string_view second);

// A regular file (links followed) with at least one execute bit.
bool IsExecutableFile(const std::string& path);
// The first executable `command` in a folder of env's PATH; relative and empty entries are
// skipped, so a program is never run from whatever folder we happen to be in. "" when none.
std::string LookPathInEnv(const std::string& command, const std::vector<std::string>& env);

// $SHELL when it names an executable (a bare name is looked up on our PATH), else the first of
// /bin/zsh, /bin/bash, /bin/sh; "" when none is there.
std::string LoginShell();
// Asks `shell` for its PATH with "-l -i -c", "-l -c" and "-c" in turn (2 s each, in a session
// of its own, stdin empty); the first non-empty answer, or "". Not cached.
std::string ProbeShellPath(const std::string& shell, const std::vector<std::string>& env);

// The login shell's PATH, probed once per shell for the life of the process (an empty answer
// is kept too: a shell that hangs costs its 6 s once, not at every start), or taken from the
// answers kept across runs (SetKeptAnswersFile). A kept answer that is no longer current
// (kept.h) stands in while a probe in the background (SetBackgroundRefresher) replaces it for
// the next run; without a refresher it is probed again here. One probe runs at a time; a caller
// that finds one running waits for it until `ctx` ends, then gets "".
// `env` is what the probe runs with: pass the child environment, never ours with its secrets.
std::string CachedShellPath(const Context& ctx, const std::vector<std::string>& env);

// Where CachedShellPath keeps its answers across runs of the program (kept.h says when one is
// reused); empty, the default, keeps them for the process only. The program sets its cache
// folder's file at start.
void SetKeptAnswersFile(std::string file);

// How a probe in the background is started: a program of ours that hands its descriptor 3 to
// RunBackgroundRefresh. It runs detached, in a session of its own with the environment given
// here (none of ours), so that a run that ends first does not end it, and its time is limited
// by RunBackgroundRefresh. An empty argv, the default, probes in the caller instead.
struct Refresher {
  std::vector<std::string> argv;
  std::vector<std::string> env;
};
void SetBackgroundRefresher(Refresher refresher);

// The argument that makes the program run RunBackgroundRefresh(3) and nothing else.
inline constexpr const char* kRefreshArgument = "--refresh-login-path";

// The work of a refresher: reads what to probe from `fd` (capped), probes the login shell and
// keeps its answer, unless another refresher of the same file is at work or the shell gave none
// where an answer is kept. Ends the process by SIGALRM after kRefreshLimit whatever it waits
// for. Returns the exit code: 0 when it did its work or left it to another, else 1.
inline constexpr int kRefreshLimitSeconds = 20;
int RunBackgroundRefresh(int fd);

// `env` with the login shell's PATH merged in front of its own PATH; unchanged when the shell
// gives none or adds nothing.
std::vector<std::string> Enrich(const Context& ctx, std::vector<std::string> env);

// Replaces the lookup CachedShellPath does (tests); returns the previous one. An empty function
// restores the probe.
using ShellPathFunc = std::function<std::string(const std::vector<std::string>& env)>;
ShellPathFunc SetShellPathForTests(ShellPathFunc fn);

}  // namespace vusk::loginpath
