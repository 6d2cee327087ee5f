// The keeper program (see keeper.h). It only makes system calls: no allocation, no library
// state, so it starts in well under a millisecond.
#include <fcntl.h>
#include <spawn.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <initializer_list>

#include "internal/proc/keeper.h"

namespace {

using namespace vusk::proc::keeper;

[[noreturn]] void Fail(int err) {
  ssize_t ignored = write(kExecErrFd, &err, sizeof err);
  (void)ignored;
  _exit(127);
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
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  char buf[512];
  ssize_t n = read(fd, buf, sizeof buf - 1);
  close(fd);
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
  const pid_t self = getpid();
  int dir = open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  alignas(LinuxDirent64) char buf[8192];
  for (;;) {
    long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (n <= 0) break;
    for (long at = 0; at < n;) {
      auto* entry = reinterpret_cast<LinuxDirent64*>(buf + at);
      at += entry->d_reclen;
      long pid = ParseNumber(entry->d_name);
      if (pid > 0 && pid != self && ParentOf(entry->d_name) == self) fn(static_cast<pid_t>(pid));
    }
  }
  close(dir);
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
  int fd = open("/proc/thread-self/children", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    for (;;) {
      ssize_t n = read(fd, list + used, kListBytes - used);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) used = kListBytes;  // unreadable: scan instead
        break;
      }
      used += static_cast<size_t>(n);
      if (used == kListBytes) break;
    }
    close(fd);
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
  const long ruleset = syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (ruleset < 0) return;  // no Landlock, or one too old for scopes
  if (syscall(SYS_landlock_restrict_self, ruleset, 0) != 0) {
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    syscall(SYS_landlock_restrict_self, ruleset, 0);
  }
  close(static_cast<int>(ruleset));
}

// Fills `actions` and `attr` with what the command's start needs: its own group, default
// signals and none blocked (the keeper blocks them all), the folder `dir` (empty: ours).
int PrepareCommandSpawn(const char* dir, posix_spawn_file_actions_t* actions,
                        posix_spawnattr_t* attr) {
  // The keeper's status pipe and its /dev/null stay out of the command; its start-error pipe
  // closes on exec.
  for (int fd : {kStatusFd, kNullFd}) {
    if (int err = posix_spawn_file_actions_addclose(actions, fd); err != 0) return err;
  }
  if (*dir != '\0') {
    if (int err = posix_spawn_file_actions_addchdir_np(actions, dir); err != 0) return err;
  }
  // A group of its own: a command that signals its own group ("kill 0") cannot reach us.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setpgroup(attr, 0);
  posix_spawnattr_setsigdefault(attr, &all);
  posix_spawnattr_setsigmask(attr, &none);
  return posix_spawnattr_setflags(attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF |
                                            POSIX_SPAWN_SETSIGMASK);
}

// The command's environment from kEnvFd, as a null-terminated list; mapped, not allocated.
char** ReadEnvironment() {
  struct stat st {};
  if (fstat(kEnvFd, &st) != 0 || st.st_size < 0) _exit(127);
  const size_t size = static_cast<size_t>(st.st_size);
  char* block = nullptr;
  size_t count = 0;
  if (size > 0) {
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE, kEnvFd, 0);
    if (mapped == MAP_FAILED) _exit(127);
    block = static_cast<char*>(mapped);
    block[size - 1] = '\0';  // whatever the owner wrote, the last entry ends
    for (size_t i = 0; i < size; ++i) count += block[i] == '\0';
  }
  void* list = mmap(nullptr, (count + 1) * sizeof(char*), PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (list == MAP_FAILED) _exit(127);
  char** envp = static_cast<char**>(list);
  size_t at = 0;
  for (size_t i = 0, start = 0; i < size && at < count; ++i) {
    if (block[i] != '\0') continue;
    envp[at++] = block + start;
    start = i + 1;
  }
  envp[at] = nullptr;
  close(kEnvFd);
  return envp;
}

bool HasFlag(const char* flags, char flag) {
  for (; *flags != '\0'; ++flags) {
    if (*flags == flag) return true;
  }
  return false;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc <= kFirstCommandArg) _exit(127);
  // The start-error pipe must not reach the command; the spawn's dup2 cleared its flag.
  if (fcntl(kExecErrFd, F_SETFD, FD_CLOEXEC) != 0) _exit(127);
  prctl(PR_SET_CHILD_SUBREAPER, 1);
  prctl(PR_SET_PDEATHSIG, SIGTERM);
  const long owner = ParseNumber(argv[1]);
  if (owner <= 0 || getppid() != owner) _exit(127);  // the owner is gone already
  // Nothing else of the owner's stays open here: a copy of another command's pipe would hold
  // that command's output open for as long as this keeper lives.
  syscall(SYS_close_range, kEnvFd + 1, ~0U, 0);
  char** const envp = ReadEnvironment();

  // The keeper needs no abstract socket either; the command inherits the scope.
  if (HasFlag(argv[2], kScopeSockets)) ScopeAbstractSockets();
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (int err = PrepareCommandSpawn(argv[3], &actions, &attr); err != 0) Fail(err);
  // posix_spawn starts the command without copying even the keeper's address space.
  pid_t child = -1;
  if (int err = posix_spawn(&child, argv[4], &actions, &attr, argv + kFirstCommandArg, envp);
      err != 0) {
    Fail(err);
  }
  // The command's id comes first: it names the command's process group, which the owner may
  // signal directly while the keeper lives.
  ssize_t sent = write(kStatusFd, &child, sizeof child);
  (void)sent;
  close(kExecErrFd);
  // The keeper holds none of the command's streams, so their ends come with the last writer.
  dup2(kNullFd, 0);
  dup2(kNullFd, 1);
  dup2(kNullFd, 2);
  close(kNullFd);

  sigset_t wake;
  sigemptyset(&wake);
  for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGUSR1}) sigaddset(&wake, sig);
  bool command_ended = false;
  bool killing = false;
  // A process that cannot die (stuck in the kernel) must not hold its owner forever.
  int kill_rounds = 0;
  constexpr int kMaxKillRounds = 1000;  // about ten seconds
  for (;;) {
    // The command's end is seen without reaping it: as long as the keeper lives, the zombie
    // keeps the command's id, and so its group's, from being handed to anyone else.
    siginfo_t info{};
    if (!command_ended && waitid(P_PID, child, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
        info.si_pid == child) {
      const int raw = RawStatus(info);
      ssize_t ignored = write(kStatusFd, &raw, sizeof raw);
      (void)ignored;
      close(kStatusFd);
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
      const pid_t got = waitpid(pid, &raw, WNOHANG);
      if (got == 0) ++alive;
      if (got == pid) reaped = true;
    });
    if (reaped) continue;
    if (command_ended && alive == 0) _exit(0);
    int sig;
    if (killing) {
      // Children of the killed ones come to us as they lose their parents: again until none.
      if (++kill_rounds > kMaxKillRounds) _exit(1);
      ForEachChild([](pid_t pid) { kill(pid, SIGKILL); });
      timespec pause{0, 10 * 1000 * 1000};
      sig = sigtimedwait(&wake, &info, &pause);
    } else {
      sig = sigwaitinfo(&wake, &info);
    }
    if (sig == SIGUSR1 && command_ended && !killing) _exit(0);
    if (sig == SIGTERM || sig == SIGHUP || sig == SIGINT) killing = true;
  }
}
