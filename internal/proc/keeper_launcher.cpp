// The launcher of a kept sandbox (keeper.h). Like the keeper it only makes system calls and
// allocates nothing: a table of the keepers it started, and each keeper is a copy of this
// process that becomes the keeper of its command.
#include <linux/prctl.h>
#include <sys/mman.h>
#include <sys/signalfd.h>

#include <cerrno>
#include <cstdint>

#include "internal/proc/keeper.h"
#include "internal/proc/keeper_sys.h"

namespace {

using namespace vusk::proc::keeper;
using namespace vusk::proc::keeper::launch;

// Where the control socket and the signal reader are kept: above every descriptor a keeper gets.
constexpr int kControl = 100;
constexpr int kSignals = 101;
// Keepers running at once; a start past that is refused (its command never runs).
constexpr int kMaxKeepers = 1024;
// Where a keeper's copy puts the descriptors it was sent before it places them.
constexpr int kStaging = 64;

struct Keeper {
  uint64_t id;
  pid_t pid;
};
Keeper keepers[kMaxKeepers];
int keeper_count = 0;

void Send(const Reply& reply) {
  iovec part{const_cast<Reply*>(&reply), sizeof reply};
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  while (sys::SendMessage(kControl, &msg, MSG_NOSIGNAL) == -EINTR) {
  }
}

void Ended(uint64_t id, int status) {
  Reply reply;
  reply.kind = kEnded;
  reply.id = id;
  reply.status = status;
  Send(reply);
}

// Writes the decimal `n` to `out` (room for 21 bytes).
void Decimal(long n, char* out) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n > 0);
  for (int i = 0; i < count; ++i) out[i] = digits[count - 1 - i];
  out[count] = '\0';
}

// In the keeper's copy: the sent descriptors at the keeper's places, its arguments read, then
// the keeper itself. A failure before the keeper runs goes back as an errno value on the start
// error descriptor, as the keeper reports its own.
[[noreturn]] void BecomeKeeper(const int* sent, uint32_t flags) {
  sys::SetSignalMask(sys::kAllSignals);  // the keeper takes its signals with sigwaitinfo
  if ((flags & kNewSession) != 0) {
    sys::SetSession();
  } else {
    sys::SetProcessGroup();
  }
  int staged[kStartFds];
  for (int i = 0; i < kStartFds; ++i) {
    const long fd = sys::DupAbove(sent[i], kStaging);
    if (fd < 0) sys::Exit(127);
    staged[i] = static_cast<int>(fd);
  }
  for (int i = 0; i < kStartFds - 1; ++i) sys::Dup(staged[i], i);
  if ((flags & kStderrToStdout) != 0) sys::Dup(1, 2);
  const int args_fd = staged[kStartFds - 1];
  const long end = sys::SeekEnd(args_fd);
  if (end <= 0) sys::Exit(127);
  const size_t size = static_cast<size_t>(end);
  const long mapped = sys::Map(size, PROT_READ | PROT_WRITE, MAP_PRIVATE, args_fd);
  if (mapped < 0) sys::Exit(127);
  char* block = reinterpret_cast<char*>(mapped);
  block[size - 1] = '\0';
  size_t count = 0;
  for (size_t i = 0; i < size; ++i) count += block[i] == '\0';
  const long list = sys::Map((count + 3) * sizeof(char*), PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1);
  if (list < 0) sys::Exit(127);
  char** argv = reinterpret_cast<char**>(list);
  static char owner[24];
  Decimal(sys::ParentPid(), owner);
  argv[0] = const_cast<char*>(kProgramName);
  argv[1] = owner;
  size_t at = 2;
  for (size_t i = 0, start = 0; i < size; ++i) {
    if (block[i] != '\0') continue;
    argv[at++] = block + start;
    start = i + 1;
  }
  argv[at] = nullptr;
  // Nothing of the launcher's (its socket, its signal reader, the staged copies) stays open.
  sys::CloseRange(kEnvFd + 1, ~0U);
  sys::Exit(Main(static_cast<int>(at), argv));
}

void Start(const Request& request, const int* sent) {
  if (keeper_count == kMaxKeepers) {
    Ended(request.id, 127 << 8);
    return;
  }
  const long pid = sys::Fork();
  if (pid == 0) BecomeKeeper(sent, request.flags);
  if (pid < 0) {
    const int err = static_cast<int>(-pid);
    sys::Write(sent[kExecErrFd], &err, sizeof err);
    Ended(request.id, 127 << 8);
    return;
  }
  keepers[keeper_count++] = {request.id, static_cast<pid_t>(pid)};
}

void Signal(const Request& request) {
  for (int i = 0; i < keeper_count; ++i) {
    if (keepers[i].id == request.id) {
      sys::Kill(keepers[i].pid, request.signal);
      return;
    }
  }
}

// Reaps every keeper that ended and reports it, and whatever else the sandbox left to its first
// process; a keeper's slot stays taken until then, so a signal never reaches a number handed
// on to another process.
void ReapEnded() {
  for (;;) {
    int raw = 0;
    const long pid = sys::WaitPid(-1, &raw, WNOHANG);
    if (pid == -EINTR) continue;
    if (pid <= 0) return;
    for (int i = 0; i < keeper_count; ++i) {
      if (keepers[i].pid != pid) continue;
      Ended(keepers[i].id, raw);
      keepers[i] = keepers[--keeper_count];
      break;
    }
  }
}

// One message from the owner; false when the socket closed or failed.
bool Receive() {
  Request request;
  iovec part{&request, sizeof request};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(int) * kStartFds)];
  msghdr msg{};
  msg.msg_iov = &part;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof control;
  const long n = sys::ReceiveMessage(kControl, &msg, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
  if (n == -EINTR || n == -EAGAIN) return true;
  if (n <= 0) return false;
  int sent[kStartFds];
  int count = 0;
  // Walked by hand: CMSG_NXTHDR is a function of the C library.
  const char* control_end = control + msg.msg_controllen;
  for (const char* at = control; at + sizeof(cmsghdr) <= control_end;) {
    const cmsghdr* c = reinterpret_cast<const cmsghdr*>(at);
    if (c->cmsg_len < CMSG_LEN(0) || at + c->cmsg_len > control_end) break;
    at += CMSG_ALIGN(c->cmsg_len);
    if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS) continue;
    const int* fds = reinterpret_cast<const int*>(CMSG_DATA(const_cast<cmsghdr*>(c)));
    const int in_this = static_cast<int>((c->cmsg_len - CMSG_LEN(0)) / sizeof(int));
    for (int i = 0; i < in_this; ++i) {
      if (count < kStartFds) {
        sent[count++] = fds[i];
      } else {
        sys::Close(fds[i]);
      }
    }
  }
  const bool whole = n == sizeof request && (msg.msg_flags & MSG_CTRUNC) == 0;
  if (whole && request.kind == kStart && count == kStartFds) {
    Start(request, sent);
  } else if (whole && request.kind == kSignal && count == 0) {
    Signal(request);
  } else if (whole && request.kind == kStart) {
    Ended(request.id, 127 << 8);
  }
  for (int i = 0; i < count; ++i) sys::Close(sent[i]);
  return true;
}

}  // namespace

int vusk::proc::keeper::LauncherMain() {
  // The sandbox's first process (bubblewrap's --as-pid-1): it ends with bubblewrap, and the
  // sandbox with it; nothing in it may trace this one or read its descriptors, and nothing it
  // starts gains privileges.
  sys::Prctl(PR_SET_PDEATHSIG, SIGKILL);
  sys::Prctl(PR_SET_NO_NEW_PRIVS, 1);
  sys::Prctl(PR_SET_DUMPABLE, 0);
  if (sys::Dup(kControlFd, kControl) < 0) return 127;
  sys::SetDescriptorFlags(kControl, FD_CLOEXEC);
  sys::Close(kControlFd);
  const long null_fd = sys::Open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null_fd >= 0) {
    for (int fd : {0, 1, 2}) sys::Dup(static_cast<int>(null_fd), fd);
    sys::Close(static_cast<int>(null_fd));
  }
  const sys::SignalSet child = sys::Bit(SIGCHLD);
  sys::SetSignalMask(child);
  const long signals = sys::SignalDescriptor(child, SFD_CLOEXEC | SFD_NONBLOCK);
  if (signals < 0 || sys::Dup(static_cast<int>(signals), kSignals) < 0) return 127;
  sys::Close(static_cast<int>(signals));
  sys::SetDescriptorFlags(kSignals, FD_CLOEXEC);

  Reply ready;
  ready.kind = kReady;
  ready.status = static_cast<int32_t>(sys::Pid());
  Send(ready);
  for (;;) {
    pollfd fds[2] = {{kControl, POLLIN, 0}, {kSignals, POLLIN, 0}};
    const long n = sys::PollAll(fds, 2);
    if (n == -EINTR) continue;
    if (n < 0) return 1;
    if (fds[1].revents != 0) {
      signalfd_siginfo info[8];
      while (sys::Read(kSignals, info, sizeof info) > 0) {
      }
      ReapEnded();
    }
    if (fds[0].revents != 0 && !Receive()) return 0;
  }
}
