// The `bash` tool: runs one command line for the model in the workspace and returns its
// combined output. The command runs through the shell and sandbox wrapping of the sandbox
// package, under a keeper that owns every process it starts (also after setsid or a double
// fork), so a time-out or cancellation kills everything it started; with `run_in_background`
// it becomes a job of the call's job manager, which lasts until all of that has ended.
//
// Children never inherit the program's secrets: the environment is the one the workspace
// binding passes in (the configuration's child environment). Output kept in memory is capped:
// past the cap the head and tail stay and the middle goes to a spill file with a note; the
// spill file keeps a bounded head and tail too.
//
//   tool::ToolPtr bash = builtin::bindBash({spec, workspace_dir, BashTimeout(configured),
//                                           child_env, spill_dir});
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sandbox/sandbox.h"
#include "internal/tool/tool.h"

namespace vusk::builtin {

// What the workspace binding hands to the shell tool.
struct BashBinding {
  sandbox::Spec sb;
  std::string workDir;
  // The foreground limit; zero or negative means none (see BashTimeout).
  std::chrono::nanoseconds timeout{0};
  // The child environment ("NAME=value"), already free of stored keys; empty: the allow-list
  // of BashOptions::env.
  std::vector<std::string> env;
  // Where the middle of oversized output is kept ("" : it is left out, with a note).
  std::string spill_dir;
};

// The fields of one shell tool.
struct BashOptions {
  sandbox::Spec sb;
  sandbox::Shell shell;
  std::string workDir;
  std::chrono::milliseconds timeout{0};  // zero or negative: no limit
  std::vector<std::string> frozenEnv;    // fixed at binding; empty: computed per call
  // The commands' environment is learnt once, from `env`, at the first command rather than per
  // call (and not at binding, so that a task that runs no command never asks the login shell).
  bool freezeEnvAtFirstCall = false;
  // The base environment of every command; unset: a small allow-list of the program's own
  // variables (PATH, HOME, locale, terminal), never the whole environment.
  std::optional<std::vector<std::string>> env;
  std::string spill_dir;
  size_t head_bytes = 256 * 1024;  // output kept from the start
  size_t tail_bytes = 256 * 1024;  // output kept from the end
};

// The foreground limit of the configuration's tools.bash_timeout_seconds: 120 s when unset or
// negative, none for 0.
std::chrono::nanoseconds BashTimeout(std::optional<int64_t> configured_seconds);

// The catalogue instance has every field empty.
tool::ToolPtr NewBashTool(BashOptions options = {});
// The workspace's shell tool.
tool::ToolPtr bindBash(const BashBinding& binding);

// The catalogue's entry points: the unconfigured instance, and the one bound to a workspace
// (its shell sandbox settings, directory, time-out, environment and spill folder).
struct Workspace;
tool::ToolPtr NewBash();
tool::ToolPtr BindBash(const Workspace& ws, const std::vector<std::string>& roots);

// The label of a background job: lines joined with blanks, trimmed, cut to 48 code points
// followed by "…".
std::string commandPreview(std::string_view command);

// The reap rule's parts.
bool shouldReapAfterRun(bool run_ctx_ended, bool preserve, sandbox::ShellKind kind,
                        std::string_view command);
bool hasUnquotedBackgroundOperator(std::string_view command);
// Whether a keep-alive word (disown, nohup, setsid) stands in command position.
bool hasShellCommandWord(std::string_view command);
// The word at `start` and the position after it.
std::pair<std::string, size_t> readShellWord(std::string_view command, size_t start);
bool isShellAssignment(std::string_view word);

// `base` with the login shell's search path merged in front of its own (loginpath.h).
std::vector<std::string> bashCommandEnv(const std::vector<std::string>& base);

}  // namespace vusk::builtin
