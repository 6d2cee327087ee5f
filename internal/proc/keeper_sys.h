// The keeper's system calls, made directly. The keeper is linked without the C library: that
// library's start-up asks the processor for its features and cache sizes, instructions a
// virtual machine answers slowly, and there it cost more than all the keeper does for a command.
// Types and constants come from the system headers; no function of the C library may be called
// (the link fails if one is). Each call returns what the kernel does: a negative errno on failure.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <time.h>

#include <cstddef>
#include <cstdint>

namespace vusk::proc::keeper {

// The keeper itself (keeper.cpp); its start (keeper_start.cpp) calls it with the program's
// arguments and ends the process with what it returns.
int Main(int argc, char** argv);
// The launcher (keeper_launcher.cpp), for argv[1] == launch::kLaunchMode.
int LauncherMain();

}  // namespace vusk::proc::keeper

namespace vusk::proc::keeper::sys {

inline long Call(long n, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0,
                 long f = 0) {
#if defined(__x86_64__)
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  register long r9 asm("r9") = f;
  long ret;
  asm volatile("syscall"
               : "=a"(ret)
               : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
               : "rcx", "r11", "memory");
  return ret;
#elif defined(__aarch64__)
  register long x8 asm("x8") = n;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  register long x4 asm("x4") = e;
  register long x5 asm("x5") = f;
  asm volatile("svc 0"
               : "+r"(x0)
               : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4), "r"(x5)
               : "memory");
  return x0;
#else
#error "the keeper's system calls are written for x86-64 and arm64 only"
#endif
}

template <typename P>
long Arg(P* p) {
  return reinterpret_cast<long>(p);
}

// The kernel's signal set: one bit per signal (the C library's sigset_t is larger).
using SignalSet = uint64_t;
inline constexpr SignalSet Bit(int sig) { return SignalSet{1} << (sig - 1); }
inline constexpr SignalSet kAllSignals = ~SignalSet{0};

inline long Read(int fd, void* buf, size_t n) { return Call(SYS_read, fd, Arg(buf), static_cast<long>(n)); }
inline long Write(int fd, const void* buf, size_t n) {
  return Call(SYS_write, fd, Arg(buf), static_cast<long>(n));
}
inline long Open(const char* path, int flags) { return Call(SYS_openat, AT_FDCWD, Arg(path), flags); }
inline long Close(int fd) { return Call(SYS_close, fd); }
inline long CloseRange(unsigned first, unsigned last) { return Call(SYS_close_range, first, last, 0); }
inline long SetDescriptorFlags(int fd, int flags) { return Call(SYS_fcntl, fd, F_SETFD, flags); }
inline long Dup(int from, int to) { return Call(SYS_dup3, from, to, 0); }
inline long Pipe(int fds[2], int flags) { return Call(SYS_pipe2, Arg(fds), flags); }
inline long SeekEnd(int fd) { return Call(SYS_lseek, fd, 0, 2 /* SEEK_END */); }
inline long Map(size_t size, int prot, int flags, int fd) {
  return Call(SYS_mmap, 0, static_cast<long>(size), prot, flags, fd, 0);
}
inline long Prctl(int option, unsigned long value) { return Call(SYS_prctl, option, static_cast<long>(value)); }
inline long Pid() { return Call(SYS_getpid); }
inline long ParentPid() { return Call(SYS_getppid); }
inline long SetProcessGroup() { return Call(SYS_setpgid, 0, 0); }
inline long ChangeDir(const char* dir) { return Call(SYS_chdir, Arg(dir)); }
inline long SetSignalMask(SignalSet set) {
  return Call(SYS_rt_sigprocmask, SIG_SETMASK, Arg(&set), 0, sizeof set);
}
// The next of `set`'s pending signals, waiting at most `pause` (null: without end).
inline long WaitSignal(SignalSet set, siginfo_t* info, const struct timespec* pause) {
  return Call(SYS_rt_sigtimedwait, Arg(&set), Arg(info), Arg(pause), sizeof set);
}
inline long Kill(pid_t pid, int sig) { return Call(SYS_kill, pid, sig); }
inline long WaitId(pid_t pid, siginfo_t* info, int options) {
  return Call(SYS_waitid, P_PID, pid, Arg(info), options, 0);
}
inline long WaitPid(pid_t pid, int* status, int options) {
  return Call(SYS_wait4, pid, Arg(status), options, 0);
}
// Seconds of the monotonic clock.
inline long Seconds() {
  struct timespec now{};
  Call(SYS_clock_gettime, CLOCK_MONOTONIC, Arg(&now));
  return now.tv_sec;
}
// A copy of this process (it is a few pages); 0 in the copy.
inline long Fork() { return Call(SYS_clone, SIGCHLD, 0, 0, 0, 0); }
inline long Exec(const char* path, char* const* argv, char* const* envp) {
  return Call(SYS_execve, Arg(path), Arg(argv), Arg(envp));
}
inline long SetSession() { return Call(SYS_setsid); }
inline long DupAbove(int fd, int lowest) { return Call(SYS_fcntl, fd, F_DUPFD, lowest); }
inline long Unmap(void* at, size_t size) { return Call(SYS_munmap, Arg(at), static_cast<long>(size)); }
inline long ReceiveMessage(int fd, struct msghdr* msg, int flags) {
  return Call(SYS_recvmsg, fd, Arg(msg), flags);
}
inline long SendMessage(int fd, const struct msghdr* msg, int flags) {
  return Call(SYS_sendmsg, fd, Arg(msg), flags);
}
// A descriptor that reads the pending signals of `set` (which must be blocked).
inline long SignalDescriptor(SignalSet set, int flags) {
  return Call(SYS_signalfd4, -1, Arg(&set), sizeof set, flags);
}
inline long PollAll(struct pollfd* fds, unsigned count) {
  return Call(SYS_ppoll, Arg(fds), count, 0, 0, sizeof(SignalSet));
}
[[noreturn]] inline void Exit(int code) {
  for (;;) Call(SYS_exit_group, code);
}

}  // namespace vusk::proc::keeper::sys
