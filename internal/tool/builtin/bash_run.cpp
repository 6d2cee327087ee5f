/*
 * Starts the process with its output on a pipe, which a second thread reads into the sink while
 * the calling thread waits for the exit. After the exit the reader gets `wait_delay` to reach the
 * end of the output, and is then woken through a second pipe. Only once it has been joined are the
 * leftovers killed or released and the result chosen.
 */
#include "internal/tool/builtin/bash_run.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/proc/proc.h"

namespace vusk::builtin {

Status RunShellProcess(const Context& ctx, const ShellRun& run) {
  if (run.argv.empty()) return Error::New("exec: no command");
  proc::Command cmd(run.argv[0], {run.argv.begin() + 1, run.argv.end()});
  cmd.env = run.env;
  cmd.dir = run.dir;
  cmd.stdin_mode = proc::Stdio::kNull;
  cmd.stdout_mode = proc::Stdio::kPipe;
  cmd.stderr_mode = proc::Stdio::kToStdout;
  if (run.new_session) {
    proc::PrepareShellPATHProbe(&cmd);  // a new session, which also leads a new group
  } else {
    proc::SetProcessGroupKill(&cmd);
  }
  proc::SetKeepDescendants(&cmd);
  cmd.keeper_host = run.host;
  if (run.sandboxed) proc::SetNoOutsideAbstractSockets(&cmd);
  if (ctx.Done()) return *ctx.Err();
  VUSK_TRY(cmd.Start());

  int wake[2];
  if (pipe2(wake, O_CLOEXEC) != 0) {
    // The process is already running here, so it has to be killed and waited for before returning.
    proc::KillTree(&cmd);
    (void)cmd.Wait();
    return Error::New("pipe: " + std::string(std::strerror(errno)));
  }
  std::mutex mu;  // guards eof
  std::condition_variable cv;
  bool eof = false;
  std::jthread reader([&] {
    const int fd = cmd.StdoutFd();
    char buf[16384];
    for (;;) {
      pollfd fds[2] = {{fd, POLLIN, 0}, {wake[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        break;
      }
      if (fds[1].revents != 0) break;  // told to stop: leftovers still hold the output open
      ssize_t n = read(fd, buf, sizeof buf);
      if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (n <= 0) break;
      if (run.sink) run.sink(std::string_view(buf, static_cast<size_t>(n)));
    }
    std::lock_guard lock(mu);
    eof = true;
    cv.notify_all();
  });

  Result<proc::ExitStatus> status = Error::New("wait: not run");
  bool drained = false;
  {
    // Kept through the drain too, so a cancellation then still reaches the leftovers.
    auto kill_on_cancel = ctx.OnCancel([&cmd] { proc::KillTree(&cmd); });
    // The lock is taken only after the waits, since the reader needs it to report the end of the
    // output.
    status = cmd.Wait();
    if (run.wait_for_descendants && status.ok()) (void)cmd.WaitAll();
    std::unique_lock lock(mu);
    drained = cv.wait_for(lock, run.wait_delay, [&] { return eof; });
  }
  if (!drained) {
    // The reader may be blocked in poll without a time limit; a byte in the wake pipe is what ends
    // it, so the join below cannot hang on a held-open pipe.
    char byte = 1;
    while (write(wake[1], &byte, 1) < 0 && errno == EINTR) {
    }
  }
  reader.join();
  close(wake[0]);
  close(wake[1]);
  if (run.reap && run.reap(ctx.Done())) {
    proc::KillTree(&cmd);
  } else {
    proc::ReleaseDescendants(&cmd);
  }

  // The command's own failure comes first: one that exits with status 3 and also leaves the pipe
  // open is reported as the exit status, not as the expired delay.
  if (!status.ok()) return status.error();
  if (!status->Success()) return Error::New(status->String());
  if (!drained) return Error::New("exec: WaitDelay expired before I/O complete");
  return Ok();
}

}  // namespace vusk::builtin
