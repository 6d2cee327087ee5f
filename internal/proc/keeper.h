// The keeper: the child process that stands between us and a command started with
// KeepDescendants (private to the proc package).
//
// The keeper is a child subreaper: every descendant of the command that loses its parent
// (a double fork, `setsid -f`, `nohup x &` after the shell ended) is handed to it instead of
// to init, so it can always find them among its own children. It starts the command in a
// process group of its own, sends the command's process id on the status pipe at once and its
// wait status when the command ends, and lives on while any descendant does. It leaves the
// command unreaped, so that the command's id (and the id of its group) stays reserved while
// the keeper lives. SIGTERM, SIGHUP and SIGINT make it
// kill every descendant (repeatedly, until none is left); SIGUSR1 after the command ended
// makes it leave the remaining ones alone and exit. It exits once it has no child left (or
// after about ten seconds of killing, so that a process stuck in the kernel cannot hold us).
//
// RunKeeper runs between fork and exit in a child of a multi-threaded process, so it only
// makes system calls: no allocation, no locks, no library state.
#pragma once

#include <spawn.h>
#include <sys/types.h>

namespace vusk::proc {

struct KeeperPlan {
  const char* path = nullptr;     // the program
  char* const* argv = nullptr;    // its arguments, argv[0] included, null-terminated
  char* const* envp = nullptr;    // its environment, null-terminated
  const posix_spawn_file_actions_t* actions = nullptr;  // from PrepareCommandSpawn
  const posix_spawnattr_t* attr = nullptr;
  int stdio[3] = {-1, -1, -1};    // descriptors that become its 0, 1, 2; -1: inherited
  bool stderr_to_stdout = false;  // its 2 is a copy of its 1
  int null_fd = -1;               // /dev/null, read and write
  int status_fd = -1;             // receives the command's pid_t, then its wait status (int)
  int exec_err_fd = -1;           // close-on-exec; receives an errno when the start fails
  bool new_session = false;       // the keeper leads a new session, else a new group
  bool no_outside_abstract_sockets = false;  // keeper and command get a Landlock socket scope
  pid_t owner = 0;                // our process id: the keeper ends when its owner is gone
};

// Fills `actions` and `attr` (initialised by the caller, before the fork) with what the keeper
// asks of the command's start: its own group, default signals, the folder `dir` (null: ours).
// Returns an errno value or 0.
int PrepareCommandSpawn(const char* dir, posix_spawn_file_actions_t* actions,
                        posix_spawnattr_t* attr);

// Never returns.
[[noreturn]] void RunKeeper(const KeeperPlan& plan);

}  // namespace vusk::proc
