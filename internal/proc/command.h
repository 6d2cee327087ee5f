// A child process described before it starts and owned until it is reaped.
//
// The description (program, arguments, environment, folder, standard streams and the process
// attributes) is filled in first; Start() spawns the process and Wait() reaps it. The process
// identifier stays valid for signals only until Wait() has reaped the process, and the helpers
// of proc.h respect that: they never signal a number that may already belong to someone else.
// A Command that is destroyed while its process is still unreaped kills it (with its group when
// it leads one, with every descendant under a keeper) and reaps it, so no child outlives its
// owner by accident.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"

namespace vusk::proc {

// The first executable regular file named `name` along $PATH (`name` itself when it holds a
// slash and is executable); "" when none. Empty and relative entries are skipped.
std::string LookPath(const std::string& name);

// Process attributes applied between the spawn and the new program.
struct SysProcAttr {
  bool Setpgid = false;  // lead a new process group (its id equals the process id)
  bool Setsid = false;   // lead a new session, detached from any controlling terminal
  // Run under a keeper (see SetKeepDescendants in proc.h): every descendant stays reachable,
  // also one that left the group or the session.
  bool KeepDescendants = false;
  // Under a keeper only: the command and all it starts cannot connect to an abstract unix
  // socket made outside them (a Landlock scope; where the kernel has none, nothing changes).
  bool NoOutsideAbstractSockets = false;
  // Under a keeper only: when we die, the command gets SIGTERM and a few seconds to end on its
  // own (to save its work) before everything it started is killed; without it, all at once.
  bool GraceOnOwnerDeath = false;
};

enum class Stdio {
  kInherit,    // the parent's stream
  kNull,       // /dev/null
  kPipe,       // a pipe whose other end the Command keeps (StdinFd / StdoutFd / StderrFd)
  kToStdout,   // stderr only: the same destination as stdout
};

struct ExitStatus {
  int code = -1;    // exit code, or -1 when a signal ended the process
  int signal = 0;   // the signal that ended it, or 0
  bool Success() const { return code == 0; }
  // "exit status 3" or "signal: killed".
  std::string String() const;
};

// Starts keepers elsewhere: the launcher of a sandbox kept for a session (sandbox/kept.h). Its
// keepers are not our children and their numbers are not ours, so every signal and every end
// goes through it.
class KeeperHost {
 public:
  virtual ~KeeperHost() = default;
  // Hands over a keeper's descriptors (keeper::launch::kStartFds of them) with the start's flags;
  // the keeper's id, or why it cannot start.
  virtual Result<uint64_t> StartKeeper(const int* fds, uint32_t flags) = 0;
  // Sends `sig` to the keeper while it is unreaped.
  virtual void SignalKeeper(uint64_t id, int sig) = 0;
  // Blocks until the keeper was reaped: its wait status, or an error when the host ended first
  // (everything it started has ended with it).
  virtual Result<int> WaitKeeper(uint64_t id) = 0;
};

class Command {
 public:
  // `args` are the arguments after the program name, which becomes argv[0].
  explicit Command(std::string program, std::vector<std::string> args = {});
  ~Command();
  Command(const Command&) = delete;
  Command& operator=(const Command&) = delete;

  std::string program;  // looked up in $PATH unless it contains "/"
  std::vector<std::string> args;
  std::optional<std::vector<std::string>> env;  // "NAME=value" entries; unset: inherit ours
  std::string dir;                              // empty: our current folder
  Stdio stdin_mode = Stdio::kInherit;
  Stdio stdout_mode = Stdio::kInherit;
  Stdio stderr_mode = Stdio::kInherit;
  std::optional<SysProcAttr> sys_proc_attr;
  // A descriptor of ours the child gets as its descriptor 3 (a folder it reads as
  // /dev/fd/3/<name>, say); the child then holds nothing else above its standard streams.
  // -1: none.
  int fd3 = -1;
  // With KeepDescendants: the keeper is started by this host instead of by us (the program is
  // then looked up here, and must be at the same place where the host runs it).
  std::shared_ptr<KeeperHost> keeper_host;

  Status Start();
  // Blocks until the process ends and reaps it. Later calls return the same status. Under a
  // keeper: until the command ends; the keeper stays, with whatever the command left behind.
  Result<ExitStatus> Wait();
  // Wait, and under a keeper also until no descendant of the command is left.
  Result<ExitStatus> WaitAll();
  // Whether the command's own process has ended, without waiting; once it has, Wait returns at
  // once.
  bool Ended();

  bool Started() const;
  // The process id once started (also after it was reaped); under a keeper the keeper's.
  std::optional<pid_t> Pid() const;
  // The command's own process id (the same as Pid unless under a keeper), for display and logs.
  std::optional<pid_t> CommandPid() const;

  // Our ends of the pipes, or -1. They stay open until the Command is destroyed or closed here,
  // so output can be read to its end after Wait().
  int StdinFd() const { return stdin_fd_; }
  int StdoutFd() const { return stdout_fd_; }
  int StderrFd() const { return stderr_fd_; }
  void CloseStdin();

 private:
  friend void KillTree(Command* cmd);
  friend void Terminate(Command* cmd);
  friend void LowPriorityStarted(Command* cmd);
  friend void ReleaseDescendants(Command* cmd);

  Status StartKept(const std::string& path);
  // Reaps our own child (the command, or its keeper).
  Result<ExitStatus> Reap();

  // Whether Start() succeeded; mu_ held.
  bool StartedLocked() const { return pid_ > 0 || remote_id_ != 0; }

  mutable std::mutex mu_;  // guards pid_, remote_id_, reaped_, status_, group_leader_, ended_, end_
  pid_t pid_ = 0;
  // Under a keeper host: the keeper's id there (pid_ stays 0).
  uint64_t remote_id_ = 0;
  bool group_leader_ = false;  // started with its own process group
  bool reaped_ = false;
  ExitStatus status_;
  // Under a keeper: pid_ is the keeper's; the command's own end comes on status_fd_.
  bool kept_ = false;
  pid_t command_pid_ = 0;  // the command itself (and its group), reserved while the keeper lives
  int status_fd_ = -1;
  bool ended_ = false;
  ExitStatus end_;

  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
};

}  // namespace vusk::proc
