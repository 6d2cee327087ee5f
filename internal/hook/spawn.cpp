#include "internal/hook/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <thread>

#include "internal/base/strings.h"
#include "internal/config/child_env.h"
#include "internal/fileutil/unique_fd.h"
#include "internal/loginpath/loginpath.h"
#include "internal/proc/proc.h"
#include "internal/proc/quiet_write.h"

namespace vusk::hook {
namespace {

using Clock = std::chrono::steady_clock;
using fileutil::UniqueFd;

// A hook called with no time-out of its own still ends.
constexpr std::chrono::milliseconds kFallbackTimeout = std::chrono::seconds(30);

// Why `dir` cannot be a working folder; "" when it can.
std::string FolderProblem(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) != 0) return std::strerror(errno);
  return S_ISDIR(st.st_mode) ? "" : std::strerror(ENOTDIR);
}

void SetNonBlocking(int fd) {
  if (fd < 0) return;
  int flags = fcntl(fd, F_GETFL);
  if (flags >= 0) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// Reads what `fd` has now into `buf`; false once the writer side is closed (or failed).
bool Drain(int fd, CappedBuffer& buf) {
  char chunk[65536];
  for (;;) {
    ssize_t n = read(fd, chunk, sizeof chunk);
    if (n > 0) {
      buf.Write(std::string_view(chunk, static_cast<size_t>(n)));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    return false;
  }
}

int MillisUntil(Clock::time_point t) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(t - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

}  // namespace

void CappedBuffer::Write(std::string_view data) {
  const size_t room = cap_ - data_.size();
  if (data.size() > room) {
    truncated_ = true;
    data = data.substr(0, room);
  }
  data_.append(data);
}

SpawnResult DefaultSpawner(const Context& ctx, const SpawnInput& in) {
  SpawnResult res;
  const auto timeout = in.Timeout > std::chrono::milliseconds::zero() ? in.Timeout : kFallbackTimeout;
  auto [run_ctx, cancel] = Context::WithTimeout(ctx, timeout);

  // The context's end wakes the loop below through this descriptor.
  UniqueFd wake(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) {
    cancel();
    res.SpawnErr = Error::New("hook: eventfd failed");
    return res;
  }
  Context::Registration on_end = run_ctx.OnCancel([fd = wake.get()] {
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  });

  proc::Command cmd("sh", {"-c", in.Command});
  cmd.dir = in.Cwd;
  // The login shell's PATH first: a hook runs `jq` or `node` as the user's terminal finds them.
  cmd.env = loginpath::Enrich(run_ctx, config::ChildEnvironment());
  cmd.stdin_mode = proc::Stdio::kPipe;
  cmd.stdout_mode = proc::Stdio::kPipe;
  cmd.stderr_mode = proc::Stdio::kPipe;
  proc::SetProcessGroupKill(&cmd);
  // Under a keeper: what the hook starts in a session of its own (setsid, a double fork) still
  // ends with the hook.
  proc::SetKeepDescendants(&cmd);
  // The shell's own end, told by a waiting task through this descriptor.
  UniqueFd exited_fd(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!exited_fd.valid()) {
    cancel();
    res.SpawnErr = Error::New("hook: eventfd failed");
    return res;
  }
  // Named here: a start that fails in the child names the shell, not the missing folder.
  if (std::string why = in.Cwd.empty() ? "" : FolderProblem(in.Cwd); !why.empty()) {
    cancel();
    res.SpawnErr = Error::New("chdir " + in.Cwd + ": " + why);
    return res;
  }
  if (Status st = cmd.Start(); !st.ok()) {
    cancel();
    res.SpawnErr = st.error();
    return res;
  }
  Result<proc::ExitStatus> status = Error::New("hook: not waited for");
  std::jthread waiter([&cmd, &status, fd = exited_fd.get()] {
    status = cmd.Wait();
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  });

  const int in_fd = cmd.StdinFd(), out_fd = cmd.StdoutFd(), err_fd = cmd.StderrFd();
  SetNonBlocking(in_fd);
  SetNonBlocking(out_fd);
  SetNonBlocking(err_fd);
  bool in_open = true, out_open = true, err_open = true;
  size_t in_off = 0;
  if (in.Stdin.empty()) {
    cmd.CloseStdin();
    in_open = false;
  }
  CappedBuffer out, err;
  bool exited = false, ended = false;  // ended: the context ended while the shell ran
  Clock::time_point grace_end{};

  for (;;) {
    if (exited && !out_open && !err_open) break;
    int wait_ms = -1;
    if (exited) {
      wait_ms = MillisUntil(grace_end);
      // A background child of the command still holds the pipes: cut it off.
      if (wait_ms == 0) break;
    }
    pollfd fds[5];
    int n = 0;
    int i_in = -1, i_out = -1, i_err = -1, i_exit = -1, i_wake = -1;
    if (in_open) fds[i_in = n++] = {in_fd, POLLOUT, 0};
    if (out_open) fds[i_out = n++] = {out_fd, POLLIN, 0};
    if (err_open) fds[i_err = n++] = {err_fd, POLLIN, 0};
    if (!exited) fds[i_exit = n++] = {exited_fd.get(), POLLIN, 0};
    if (!exited && !ended) fds[i_wake = n++] = {wake.get(), POLLIN, 0};
    if (poll(fds, static_cast<nfds_t>(n), wait_ms) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (i_exit >= 0 && fds[i_exit].revents != 0) {
      exited = true;
      grace_end = Clock::now() + kOutputGrace;
    }
    if (i_wake >= 0 && fds[i_wake].revents != 0) {
      ended = true;
      proc::KillTree(&cmd);
    }
    if (i_in >= 0 && fds[i_in].revents != 0) {
      if (!ended && (fds[i_in].revents & POLLOUT)) {
        ssize_t w = proc::WriteQuietly(in_fd, in.Stdin.data() + in_off, in.Stdin.size() - in_off);
        if (w > 0) in_off += static_cast<size_t>(w);
        const bool failed = w < 0 && errno != EAGAIN && errno != EINTR;
        if (failed || in_off == in.Stdin.size()) in_open = false;
      } else {
        in_open = false;  // the command closed its input (or is being killed)
      }
      if (!in_open) cmd.CloseStdin();
    }
    if (i_out >= 0 && fds[i_out].revents != 0) out_open = Drain(out_fd, out);
    if (i_err >= 0 && fds[i_err].revents != 0) err_open = Drain(err_fd, err);
  }
  // Whatever the command left running ends with it, in its group or not.
  proc::KillTree(&cmd);
  waiter.join();
  (void)cmd.WaitAll();
  on_end = {};
  const std::optional<Error> why = run_ctx.Err();
  cancel();

  res.Stdout = std::string(TrimSpace(out.Data()));
  res.Stderr = std::string(TrimSpace(err.Data()));
  res.Truncated = out.Truncated() || err.Truncated();
  if (ended && why) {
    if (why->Has(kDeadlineCode)) {
      res.TimedOut = true;
    } else {
      res.SpawnErr = *why;
    }
    return res;
  }
  if (!status.ok()) {
    res.SpawnErr = status.error();
    return res;
  }
  res.ExitCode = status->code;
  return res;
}

}  // namespace vusk::hook
