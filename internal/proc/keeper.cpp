// The keeper program (see keeper.h). It only makes system calls, directly (keeper_sys.h): no
// C library, no allocation, so it starts in a fraction of a millisecond.
#include <linux/prctl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>

#include "internal/proc/keeper.h"
#include "internal/proc/keeper_sys.h"

namespace {

using namespace vusk::proc::keeper;

[[noreturn]] void Fail(int err) {
  sys::Write(kExecErrFd, &err, sizeof err);
  sys::Exit(127);
}

// Reads until `size` bytes came or the stream ended; the count read.
size_t ReadFully(int fd, void* buf, size_t size) {
  size_t got = 0;
  while (got < size) {
    const long n = sys::Read(fd, static_cast<char*>(buf) + got, size - got);
    if (n == -EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  return got;
}

// The decimal number at the start of `s`, or -1.
long ParseNumber(const char* s) {
  if (*s < '0' || *s > '9') return -1;
  long n = 0;
  for (; *s >= '0' && *s <= '9'; ++s) n = n * 10 + (*s - '0');
  return *s == '\0' || *s == ' ' ? n : -1;
}

// The parent of process `pid` (a decimal name under /proc), or -1.
long ParentOf(const char* pid) {
  char path[64] = "/proc/";
  size_t at = 6;
  for (const char* c = pid; *c != '\0' && at < sizeof path - 6; ++c) path[at++] = *c;
  for (const char* c = "/stat"; *c != '\0'; ++c) path[at++] = *c;
  path[at] = '\0';
  const int fd = static_cast<int>(sys::Open(path, O_RDONLY | O_CLOEXEC));
  if (fd < 0) return -1;
  char buf[512];
  const long n = sys::Read(fd, buf, sizeof buf - 1);
  sys::Close(fd);
  if (n <= 0) return -1;
  buf[n] = '\0';
  // "pid (name) S ppid ...": the name may hold anything, so look for its last ')'.
  char* close_paren = nullptr;
  for (char* c = buf; *c != '\0'; ++c) {
    if (*c == ')') close_paren = c;
  }
  if (close_paren == nullptr || close_paren[1] != ' ' || close_paren[2] == '\0' ||
      close_paren[3] != ' ') {
    return -1;
  }
  return ParseNumber(close_paren + 4);
}

struct LinuxDirent64 {
  ino64_t d_ino;
  off64_t d_off;
  unsigned short d_reclen;
  unsigned char d_type;
  char d_name[];
};

// Calls `fn` with the id of every child of ours, found by a scan of /proc.
template <typename F>
void ScanForChildren(F&& fn) {
  const long self = sys::Pid();
  const int dir = static_cast<int>(sys::Open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (dir < 0) return;
  alignas(LinuxDirent64) char buf[8192];
  for (;;) {
    const long n = sys::Call(SYS_getdents64, dir, sys::Arg(buf), sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      auto* entry = reinterpret_cast<LinuxDirent64*>(buf + at);
      at += entry->d_reclen;
      long pid = ParseNumber(entry->d_name);
      if (pid > 0 && pid != self && ParentOf(entry->d_name) == self) fn(static_cast<pid_t>(pid));
    }
  }
  sys::Close(dir);
}

// Calls `fn` with the id of every child of ours. The kernel's list of our children is one small
// read where a scan of /proc reads every process on the machine; it is whole because the keeper
// has one thread, is the only one to reap its children, and new ones only join at its end.
// Without that list (an older kernel) or when it does not fit, /proc is scanned.
template <typename F>
void ForEachChild(F&& fn) {
  constexpr size_t kListBytes = 32 * 1024;
  char list[kListBytes];
  size_t used = 0;
  const int fd = static_cast<int>(sys::Open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC));
  if (fd >= 0) {
    for (;;) {
      const long n = sys::Read(fd, list + used, kListBytes - used);
      if (n <= 0) {
        if (n == -EINTR) continue;
        if (n < 0) used = kListBytes;  // unreadable: scan instead
        break;
      }
      used += static_cast<size_t>(n);
      if (used == kListBytes) break;
    }
    sys::Close(fd);
  }
  if (fd < 0 || used == kListBytes) {
    ScanForChildren(fn);
    return;
  }
  // Every id is read before the first call: `fn` may reap, which changes the list.
  pid_t ids[kListBytes / 2];
  size_t count = 0;
  long n = -1;
  for (size_t i = 0; i < used; ++i) {
    const char c = list[i];
    if (c >= '0' && c <= '9') {
      n = (n < 0 ? 0 : n * 10) + (c - '0');
    } else if (n >= 0) {
      ids[count++] = static_cast<pid_t>(n);
      n = -1;
    }
  }
  if (n >= 0) ids[count++] = static_cast<pid_t>(n);
  for (size_t i = 0; i < count; ++i) fn(ids[i]);
}

// A wait status (as waitpid gives it) from what waitid saw.
int RawStatus(const siginfo_t& info) {
  if (info.si_code == CLD_EXITED) return (info.si_status & 0xff) << 8;
  return (info.si_status & 0x7f) | (info.si_code == CLD_DUMPED ? 0x80 : 0);
}

// Confines the calling process and what it starts to the abstract unix sockets they make
// themselves (Landlock ABI 6). The ruleset attribute is spelled out: older kernel headers lack
// its `scoped` member. Without NO_NEW_PRIVS the kernel wants CAP_SYS_ADMIN (root has it).
void ScopeAbstractSockets() {
  struct {
    uint64_t handled_access_fs = 0;
    uint64_t handled_access_net = 0;
    uint64_t scoped = 1;  // LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
  } attr;
  const long ruleset = sys::Call(SYS_landlock_create_ruleset, sys::Arg(&attr), sizeof attr, 0);
  if (ruleset < 0) return;  // no Landlock, or one too old for scopes
  if (sys::Call(SYS_landlock_restrict_self, ruleset, 0) != 0) {
    sys::Prctl(PR_SET_NO_NEW_PRIVS, 1);
    sys::Call(SYS_landlock_restrict_self, ruleset, 0);
  }
  sys::Close(static_cast<int>(ruleset));
}

// What the command's copy of the keeper does before it runs the program: a group of its own (a
// command that signals its own group, "kill 0", cannot reach us), none of the keeper's status
// pipe and /dev/null, the passed descriptor (if any) as its descriptor 3, the folder `dir`
// (empty: ours), no signal blocked (the keeper blocks them all; all are at their defaults). An
// errno value when a step fails.
int PrepareCommand(const char* dir, bool pass_descriptor) {
  if (long r = sys::SetProcessGroup(); r < 0) return static_cast<int>(-r);
  for (int fd : {kStatusFd, kNullFd}) sys::Close(fd);
  if (pass_descriptor) {
    if (long r = sys::Dup(kPassedFd, 3); r < 0) return static_cast<int>(-r);
    sys::Close(kPassedFd);
  }
  if (*dir != '\0') {
    if (long r = sys::ChangeDir(dir); r < 0) return static_cast<int>(-r);
  }
  if (long r = sys::SetSignalMask(0); r < 0) return static_cast<int>(-r);
  return 0;
}

// Starts the program `path` as a copy of the keeper that prepares itself and runs it (the keeper
// is a few pages, so the copy costs little, and a vfork cannot be written safely without the C
// library). The reason it could not comes back on a
// pipe that closes when the program runs; the failed copy is reaped. The command's id, or a
// negative errno value.
long SpawnCommand(const char* dir, bool pass_descriptor, const char* path, char* const* argv,
                  char* const* envp) {
  int reason[2];
  if (long r = sys::Pipe(reason, O_CLOEXEC); r < 0) return r;
  const long pid = sys::Fork();
  if (pid == 0) {
    sys::Close(reason[0]);
    int err = PrepareCommand(dir, pass_descriptor);
    if (err == 0) err = static_cast<int>(-sys::Exec(path, argv, envp));
    sys::Write(reason[1], &err, sizeof err);
    sys::Exit(127);
  }
  sys::Close(reason[1]);
  int err = 0;
  const size_t got = pid < 0 ? 0 : ReadFully(reason[0], &err, sizeof err);
  sys::Close(reason[0]);
  if (pid < 0) return pid;
  if (got == sizeof err) {
    int raw = 0;
    while (sys::WaitPid(static_cast<pid_t>(pid), &raw, 0) == -EINTR) {
    }
    return -err;
  }
  return pid;
}

// The command's environment from kEnvFd, as a null-terminated list; mapped, not allocated.
char** ReadEnvironment() {
  const long end = sys::SeekEnd(kEnvFd);
  if (end < 0) sys::Exit(127);
  const size_t size = static_cast<size_t>(end);
  char* block = nullptr;
  size_t count = 0;
  if (size > 0) {
    const long mapped = sys::Map(size, PROT_READ | PROT_WRITE, MAP_PRIVATE, kEnvFd);
    if (mapped < 0) sys::Exit(127);  // addresses of ours are never negative
    block = reinterpret_cast<char*>(mapped);
    block[size - 1] = '\0';  // whatever the owner wrote, the last entry ends
    for (size_t i = 0; i < size; ++i) count += block[i] == '\0';
  }
  const long list = sys::Map((count + 1) * sizeof(char*), PROT_READ | PROT_WRITE,
                             MAP_PRIVATE | MAP_ANONYMOUS, -1);
  if (list < 0) sys::Exit(127);
  char** envp = reinterpret_cast<char**>(list);
  size_t at = 0;
  for (size_t i = 0, start = 0; i < size && at < count; ++i) {
    if (block[i] != '\0') continue;
    envp[at++] = block + start;
    start = i + 1;
  }
  envp[at] = nullptr;
  sys::Close(kEnvFd);
  return envp;
}

bool IsLaunchMode(const char* arg) {
  const char* want = launch::kLaunchMode;
  for (; *arg != '\0' && *arg == *want; ++arg, ++want) {
  }
  return *arg == '\0' && *want == '\0';
}

bool HasFlag(const char* flags, char flag) {
  for (; *flags != '\0'; ++flags) {
    if (*flags == flag) return true;
  }
  return false;
}

}  // namespace

int vusk::proc::keeper::Main(int argc, char** argv) {
  if (argc == 2 && IsLaunchMode(argv[1])) return LauncherMain();
  if (argc <= kFirstCommandArg) return 127;
  // The start-error pipe must not reach the command; the spawn's dup2 cleared its flag.
  if (sys::SetDescriptorFlags(kExecErrFd, FD_CLOEXEC) != 0) return 127;
  const bool pass_descriptor = HasFlag(argv[2], kPassDescriptor);
  const bool grace = HasFlag(argv[2], kGraceOnOwnerDeath);
  sys::Prctl(PR_SET_CHILD_SUBREAPER, 1);
  // The owner's death comes as SIGTERM (end everything) or, with a grace, as SIGUSR2.
  sys::Prctl(PR_SET_PDEATHSIG, grace ? SIGUSR2 : SIGTERM);
  const long owner = ParseNumber(argv[1]);
  if (owner <= 0 || sys::ParentPid() != owner) return 127;  // the owner is gone already
  // Nothing else of the owner's stays open here: a copy of another command's pipe would hold
  // that command's output open for as long as this keeper lives.
  sys::CloseRange((pass_descriptor ? kPassedFd : kEnvFd) + 1, ~0U);
  char** const envp = ReadEnvironment();

  // The keeper needs no abstract socket either; the command inherits the scope.
  if (HasFlag(argv[2], kScopeSockets)) ScopeAbstractSockets();
  const long spawned = SpawnCommand(argv[3], pass_descriptor, argv[4], argv + kFirstCommandArg, envp);
  // The passed folder or file stays open only as long as the command holds it.
  if (pass_descriptor) sys::Close(kPassedFd);
  if (spawned < 0) Fail(static_cast<int>(-spawned));
  const pid_t child = static_cast<pid_t>(spawned);
  // The command's id comes first: it names the command's process group, which the owner may
  // signal directly while the keeper lives.
  sys::Write(kStatusFd, &child, sizeof child);
  sys::Close(kExecErrFd);
  // The keeper holds none of the command's streams, so their ends come with the last writer.
  for (int fd : {0, 1, 2}) sys::Dup(kNullFd, fd);
  sys::Close(kNullFd);

  const sys::SignalSet wake = sys::Bit(SIGCHLD) | sys::Bit(SIGTERM) | sys::Bit(SIGHUP) |
                              sys::Bit(SIGINT) | sys::Bit(SIGUSR1) | sys::Bit(SIGUSR2);
  bool command_ended = false;
  bool killing = false;
  long grace_until = 0;  // after the owner died: when the command's time to end on its own is up
  // A process that cannot die (stuck in the kernel) must not hold its owner forever.
  int kill_rounds = 0;
  constexpr int kMaxKillRounds = 1000;  // about ten seconds
  for (;;) {
    // The command's end is seen without reaping it: as long as the keeper lives, the zombie
    // keeps the command's id, and so its group's, from being handed to anyone else.
    siginfo_t info{};
    if (!command_ended && sys::WaitId(child, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == child) {
      const int raw = RawStatus(info);
      sys::Write(kStatusFd, &raw, sizeof raw);
      sys::Close(kStatusFd);
      command_ended = true;
    }
    // Every other child that ended is reaped; the keeper is done once a look finds none. The
    // children of one just reaped came to us before it ended, maybe after this look read the
    // list: so after a reaping, look again before deciding.
    int alive = 0;
    bool reaped = false;
    ForEachChild([&](pid_t pid) {
      if (pid == child) return;
      int raw = 0;
      const long got = sys::WaitPid(pid, &raw, WNOHANG);
      if (got == 0) ++alive;
      if (got == pid) reaped = true;
    });
    if (reaped) continue;
    if (command_ended && alive == 0) return 0;
    if (grace_until != 0 && !killing && (command_ended || sys::Seconds() >= grace_until)) killing = true;
    long sig;
    if (grace_until != 0 && !killing) {
      const struct timespec pause{0, 100 * 1000 * 1000};
      sig = sys::WaitSignal(wake, &info, &pause);
    } else if (killing) {
      // Children of the killed ones come to us as they lose their parents: again until none.
      if (++kill_rounds > kMaxKillRounds) return 1;
      ForEachChild([](pid_t pid) { sys::Kill(pid, SIGKILL); });
      const struct timespec pause{0, 10 * 1000 * 1000};
      sig = sys::WaitSignal(wake, &info, &pause);
    } else {
      sig = sys::WaitSignal(wake, &info, nullptr);
    }
    if (sig == SIGUSR1 && command_ended && !killing && grace_until == 0) return 0;
    if (sig == SIGTERM || sig == SIGHUP || sig == SIGINT) killing = true;
    if (sig == SIGUSR2 && grace_until == 0) {
      // The owner is gone: the command is asked to stop as on a quit, and then given its time.
      if (!command_ended) sys::Kill(child, SIGTERM);
      grace_until = sys::Seconds() + kOwnerDeathGraceSeconds;
    }
  }
}
