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
#pragma once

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

// The keeper program: beside the running executable, else where this build put it (tests run
// from other folders); "" when neither is there. Looked up once per process.
const std::string& ProgramPath();

}  // namespace vusk::proc::keeper
