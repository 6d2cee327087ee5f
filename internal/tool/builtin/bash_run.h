// Running one shell process with its output streamed to a sink (private to the shell tool).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/proc/command.h"

namespace vusk::builtin {

struct ShellRun {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string dir;
  // Lead a new session rather than only a new process group: no controlling terminal, so a
  // command can neither read nor push keystrokes of the user's terminal.
  bool new_session = false;
  // Run under the sandbox: also cut off from the host's abstract unix sockets (an X server, a
  // session bus), which a sandbox sharing the host's network would still reach.
  bool sandboxed = false;
  // Receives stdout and stderr as one stream, from the reading task.
  std::function<void(std::string_view)> sink;
  // How long reading may go on after the process ended, while leftovers hold the output open.
  std::chrono::milliseconds wait_delay{5000};
  // Asked after the run (with whether the context ended) whether to kill the leftovers; when
  // not, they are let go and live on.
  std::function<bool(bool ctx_ended)> reap;
  // The run lasts until every process the command started has ended, not only the command
  // (a background job owns what it leaves behind).
  bool wait_for_descendants = false;
  // Kept as long as the run (sandbox::CommandLine::hold).
  std::shared_ptr<void> hold;
  // The kept sandbox that starts the command (sandbox::CommandLine::host), or none.
  std::shared_ptr<proc::KeeperHost> host;
};

// Runs the process until it ends; the end of `ctx` kills it with every descendant, also those
// that left its process group or session. The error is the run's failure: start failure, exit
// status, signal, or output held open past the delay.
Status RunShellProcess(const Context& ctx, const ShellRun& run);

}  // namespace vusk::builtin
