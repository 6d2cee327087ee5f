// The keeper: a small program of its own (vusk-keeper, installed beside vusk) that stands
// between us and a command started with KeepDescendants. It is started with posix_spawn, so a
// command's start never copies our address space, however large it is.
//
// The keeper is a child subreaper: every descendant of the command that loses its parent
// (a double fork, `setsid -f`, `nohup x &` after the shell ended) is handed to it instead of
// to init, so it can always find them among its own children. It starts the command in a
// process group of its own, sends the command's process id on the status pipe at once and its
// wait status when the command ends, and lives on while any descendant does. It leaves the
// command unreaped, so that the command's id (and the id of its group) stays reserved while
// the keeper lives. SIGTERM, SIGHUP and SIGINT make it kill every descendant (repeatedly, until
// none is left); SIGUSR1 after the command ended makes it leave the remaining ones alone and
// exit. It exits once it has no child left (or after about ten seconds of killing, so that a
// process stuck in the kernel cannot hold us), and ends everything when its owner dies: at
// once, or (kGraceOnOwnerDeath) after the command had a few seconds to end on its own.
//
// What the owner hands over (private to the proc package):
//   descriptors 0, 1, 2  the command's streams
//   kStatusFd            receives the command's pid_t, then its wait status (int)
//   kExecErrFd           receives an errno value when the command cannot start
//   kNullFd              /dev/null, read and write
//   kEnvFd               the command's environment: each "NAME=value" ended by a zero byte
//   kPassedFd            with kPassDescriptor only: the command's descriptor 3
//   argv                 [0] the keeper's name, [1] the owner's process id (decimal), [2] flags
//                        (letters below), [3] the command's folder ("": ours), [4] the
//                        program's path, [5...] the command's argv, argv[0] included
//   environment          none: nothing of the command's may change the keeper, and only the
//                        command shows the command's variables
//   signals              all blocked, all at their defaults; its own session or group is made
//                        by the spawn
//
// The same program is also the launcher of a sandbox kept for a session's commands (argv[1]
// kLaunchMode): started inside the sandbox with a control socket at kControlFd, it starts a
// keeper for each command it is sent, as a copy of itself, and reports each keeper's end. It
// holds nothing a command could reach: the socket and its own descriptors never pass to a
// keeper, and it cannot be traced. It exits when the socket closes, which ends the sandbox.
#pragma once

#include <cstdint>
#include <string>

namespace vusk::proc::keeper {

inline constexpr int kStatusFd = 3;
inline constexpr int kExecErrFd = 4;
inline constexpr int kNullFd = 5;
inline constexpr int kEnvFd = 6;
inline constexpr int kPassedFd = 7;
inline constexpr int kFirstCommandArg = 5;

// The command and all it starts cannot connect to an abstract unix socket made outside them.
inline constexpr char kScopeSockets = 'a';
// The command gets kPassedFd as its descriptor 3, and nothing else above its standard streams.
inline constexpr char kPassDescriptor = 'd';
// When the owner dies, the command gets SIGTERM and kOwnerDeathGraceSeconds to end on its own
// (to save its work) before every descendant is killed.
inline constexpr char kGraceOnOwnerDeath = 'g';
inline constexpr int kOwnerDeathGraceSeconds = 6;

inline constexpr const char* kProgramName = "vusk-keeper";

// The launcher's protocol: fixed-size messages on a SOCK_SEQPACKET socket.
namespace launch {

inline constexpr char kLaunchMode[] = "--launch";
inline constexpr int kControlFd = 3;

enum RequestKind : uint32_t { kStart = 1, kSignal = 2 };
// kStart's flags.
inline constexpr uint32_t kNewSession = 1;      // the keeper leads a new session, else a group
inline constexpr uint32_t kStderrToStdout = 2;  // its descriptor 2 is a copy of 1
// kStart carries this many descriptors (SCM_RIGHTS): the keeper's 0 to kEnvFd, then a memory
// file of the keeper's arguments from argv[2] on, each ended by a zero byte (argv[1], the
// owner, is the launcher).
inline constexpr int kStartFds = 8;

struct Request {
  uint32_t kind = 0;
  uint32_t flags = 0;
  uint64_t id = 0;     // chosen by the owner, unique while the keeper lives
  int32_t signal = 0;  // kSignal: sent to the keeper of `id` while it is unreaped
  uint32_t unused = 0;
};

enum ReplyKind : uint32_t { kReady = 1, kEnded = 2 };

struct Reply {
  uint32_t kind = 0;
  uint32_t unused = 0;
  uint64_t id = 0;     // kEnded: whose keeper was reaped
  int32_t status = 0;  // kEnded: its wait status; kReady: the launcher's process id inside
  uint32_t unused2 = 0;
};

}  // namespace launch

// The keeper program: beside the running executable, else where this build put it (tests run
// from other folders); "" when neither is there. Looked up once per process.
const std::string& ProgramPath();

}  // namespace vusk::proc::keeper
