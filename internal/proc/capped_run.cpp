#include "internal/proc/capped_run.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/proc/proc.h"

namespace vusk::proc {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kSlice = std::chrono::milliseconds(50);

void Keep(CappedOutput* out, const char* data, size_t n, size_t cap) {
  size_t room = cap > out->text.size() ? cap - out->text.size() : 0;
  size_t take = std::min(room, n);
  out->text.append(data, take);
  if (take < n) out->truncated = true;
}

// Reads whatever is ready on the open streams until both closed or `until` passes.
void Drain(int fds[2], CappedOutput* outs[2], size_t cap, Clock::time_point until) {
  while (fds[0] >= 0 || fds[1] >= 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
    if (left.count() <= 0) return;
    pollfd p[2];
    int n = 0;
    int which[2];
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0) continue;
      p[n] = pollfd{.fd = fds[i], .events = POLLIN, .revents = 0};
      which[n++] = i;
    }
    int r = ::poll(p, static_cast<nfds_t>(n), static_cast<int>(std::min<int64_t>(left.count(), 200)));
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    for (int k = 0; k < n; ++k) {
      if (p[k].revents == 0) continue;
      char buf[16384];
      ssize_t got = ::read(p[k].fd, buf, sizeof buf);
      if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
      if (got <= 0) {
        fds[which[k]] = -1;  // closed (the Command owns the descriptor)
        continue;
      }
      Keep(outs[which[k]], buf, static_cast<size_t>(got), cap);
    }
  }
}

}  // namespace

Result<CappedRun> RunCapped(const std::string& program, const std::vector<std::string>& args,
                            const CappedRunOptions& opts) {
  Command cmd(program, args);
  cmd.env = opts.env;
  cmd.dir = opts.dir;
  cmd.stdin_mode = Stdio::kNull;
  cmd.stdout_mode = Stdio::kPipe;
  cmd.stderr_mode = opts.merge_output ? Stdio::kToStdout : Stdio::kPipe;
  // Under a keeper: whatever the program starts, in its group or out of it, ends with it, and
  // all of it ends when we die, however we die.
  cmd.sys_proc_attr = SysProcAttr{.Setsid = true, .KeepDescendants = true};
  cmd.fd3 = opts.fd3;
  CappedRun run;
  if (opts.ctx.Done()) {
    run.cancelled = true;
    return run;
  }
  VUSK_TRY(cmd.Start());
  const auto deadline = Clock::now() + opts.timeout;
  // The slices below also bound how late an ended context is noticed.
  auto running = [&] { return Clock::now() < deadline && !opts.ctx.Done(); };

  int fds[2] = {cmd.StdoutFd(), cmd.StderrFd()};
  for (int fd : fds) {
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
  CappedOutput* outs[2] = {&run.out, &run.err};
  // Read in slices so that a program which ended while something it started still holds a
  // stream is noticed.
  while ((fds[0] >= 0 || fds[1] >= 0) && running()) {
    Drain(fds, outs, opts.max_output, std::min(deadline, Clock::now() + kSlice));
    if (cmd.Ended()) break;
  }
  // Closing its output is not ending: wait for the exit within the same deadline.
  while (running() && !cmd.Ended()) ::usleep(5000);
  if (!cmd.Ended()) {
    // An ended context counts first: the caller reports its failure, not the time-out.
    run.cancelled = opts.ctx.Done();
    run.timed_out = !run.cancelled;
  }
  // At the deadline everything the program started goes with it, and after a normal end
  // whatever it left behind.
  KillTree(&cmd);
  Drain(fds, outs, opts.max_output, Clock::now() + opts.wait_delay);
  auto status = VUSK_TRY(cmd.WaitAll());
  run.status = status;
  return run;
}

}  // namespace vusk::proc
