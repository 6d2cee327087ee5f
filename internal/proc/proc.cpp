#include "internal/proc/proc.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>

namespace vusk::proc {

void KillTree(Command* cmd) {
  if (cmd == nullptr) return;
  std::lock_guard lock(cmd->mu_);
  if (cmd->remote_id_ != 0) {
    // The keeper over there ends every descendant.
    if (!cmd->reaped_) cmd->keeper_host->SignalKeeper(cmd->remote_id_, SIGTERM);
    return;
  }
  if (cmd->pid_ <= 0) return;
  if (cmd->kept_) {
    if (cmd->reaped_) return;
    // The command's group at once, while the keeper (still running) holds its id; the keeper
    // then ends every other descendant.
    siginfo_t info{};
    if (cmd->command_pid_ > 0 &&
        waitid(P_PID, cmd->pid_, &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == 0) {
      kill(-cmd->command_pid_, SIGKILL);
    }
    kill(cmd->pid_, SIGTERM);
    return;
  }
  if (cmd->reaped_) {
    // The leader is gone, but members of its group may live on; while any does, the group's
    // id cannot be handed to a new process.
    if (cmd->group_leader_) kill(-cmd->pid_, SIGKILL);
    return;
  }
  if (kill(-cmd->pid_, SIGKILL) != 0) kill(cmd->pid_, SIGKILL);
}

void Terminate(Command* cmd) {
  if (cmd == nullptr) return;
  std::lock_guard lock(cmd->mu_);
  if (cmd->reaped_) return;
  if (cmd->remote_id_ != 0) {
    // Only its keeper can be reached there: it ends the command with every descendant.
    cmd->keeper_host->SignalKeeper(cmd->remote_id_, SIGTERM);
    return;
  }
  if (cmd->pid_ <= 0) return;
  kill(cmd->kept_ && cmd->command_pid_ > 0 ? cmd->command_pid_ : cmd->pid_, SIGTERM);
}

void SetProcessGroupKill(Command* cmd) {
  if (cmd == nullptr) return;
  if (!cmd->sys_proc_attr) cmd->sys_proc_attr.emplace();
  cmd->sys_proc_attr->Setpgid = true;
}

void SetKeepDescendants(Command* cmd) {
  if (cmd == nullptr) return;
  if (!cmd->sys_proc_attr) cmd->sys_proc_attr.emplace();
  cmd->sys_proc_attr->KeepDescendants = true;
}

void SetNoOutsideAbstractSockets(Command* cmd) {
  if (cmd == nullptr) return;
  if (!cmd->sys_proc_attr) cmd->sys_proc_attr.emplace();
  cmd->sys_proc_attr->NoOutsideAbstractSockets = true;
}

void SetGraceOnOwnerDeath(Command* cmd) {
  if (cmd == nullptr) return;
  if (!cmd->sys_proc_attr) cmd->sys_proc_attr.emplace();
  cmd->sys_proc_attr->GraceOnOwnerDeath = true;
}

void ReleaseDescendants(Command* cmd) {
  if (cmd == nullptr) return;
  {
    std::lock_guard lock(cmd->mu_);
    if (!cmd->kept_ || cmd->reaped_ || !cmd->ended_) return;
    if (cmd->remote_id_ != 0) {
      cmd->keeper_host->SignalKeeper(cmd->remote_id_, SIGUSR1);
    } else {
      kill(cmd->pid_, SIGUSR1);
    }
  }
  (void)cmd->Reap();
}

void PrepareShellPATHProbe(Command* cmd) {
  if (cmd == nullptr) return;
  if (!cmd->sys_proc_attr) cmd->sys_proc_attr.emplace();
  cmd->sys_proc_attr->Setsid = true;
}

void LowPriorityStarted(Command* cmd) {
  if (cmd == nullptr) return;
  std::lock_guard lock(cmd->mu_);
  if (cmd->pid_ <= 0 || cmd->reaped_) return;
  setpriority(PRIO_PROCESS, static_cast<id_t>(cmd->pid_), 10);
  // Under a keeper the command itself is another process, forked before this call.
  if (cmd->kept_ && cmd->command_pid_ > 0) {
    setpriority(PRIO_PROCESS, static_cast<id_t>(cmd->command_pid_), 10);
  }
}

}  // namespace vusk::proc
