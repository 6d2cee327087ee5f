// Stopping a child process together with everything it started, and preparing commands for it.
//
// The tool-server client starts each standard-I/O server with SetProcessGroupKill and stops it
// with KillTree, which reaches the grandchildren too (launchers such as npx or a shell wrapper
// leave their real server as a grandchild). The shell-PATH probe runs in its own session so a
// login shell cannot grab the terminal. None of these report failures.
//
//   proc::Command cmd("npx", {"-y", "some-server"});
//   proc::SetProcessGroupKill(&cmd);
//   VUSK_TRY(cmd.Start());
//   ...
//   proc::KillTree(&cmd);
//   (void)cmd.Wait();
#pragma once

#include "internal/proc/command.h"

namespace vusk::proc {

// Sends SIGKILL to the command's process group, or to the process alone when it does not lead
// a group. Once the process has been reaped only its group is signalled, and only when it was
// started as a group leader: a bare process id may have been reused by then. Under a keeper,
// asks the keeper to kill every descendant (and nothing once the keeper is reaped: then none
// is left). Does nothing for a null or never-started command.
void KillTree(Command* cmd);

// Sends SIGTERM to the command's own process (not its group: a program that saves its work as
// it stops ends its children itself), only while it is unreaped, so the number is still ours.
void Terminate(Command* cmd);

// Before Start: the command becomes the leader of a new process group, so KillTree reaches
// every process it starts. Keeps the command's other attributes.
void SetProcessGroupKill(Command* cmd);

// Before Start: the command runs under a keeper, a child subreaper of ours that adopts every
// descendant losing its parent, so none can slip away by leaving the process group or the
// session (setsid, double forks, nohup). KillTree then ends every descendant; Wait reports the
// command's own end while the keeper stays with what it left behind; WaitAll waits until no
// descendant is left. Keeps the command's other attributes.
void SetKeepDescendants(Command* cmd);

// Before Start, with SetKeepDescendants: the command and all it starts cannot connect to an
// abstract unix socket made outside them, such as the host's X server or session bus, which a
// sandbox that shares the host's network still reaches. A kernel without Landlock scopes
// (before 6.12) leaves them reachable.
void SetNoOutsideAbstractSockets(Command* cmd);

// Before Start, with SetKeepDescendants: when we die (also by SIGKILL), the command first gets
// SIGTERM and a few seconds to end on its own, saving its work, before everything it started is
// killed. Without it, all of it is killed at once.
void SetGraceOnOwnerDeath(Command* cmd);

// After Wait, under a keeper: lets the descendants that still run go on without us (they are
// no longer ended by KillTree or the Command's end). Does nothing otherwise.
void ReleaseDescendants(Command* cmd);

// Before Start: the command runs in a new session, detached from any controlling terminal.
// Keeps the command's other attributes.
void PrepareShellPATHProbe(Command* cmd);

// After Start: lowers the process's scheduling priority to nice 10. Does nothing when the
// command has no live process.
void LowPriorityStarted(Command* cmd);

}  // namespace vusk::proc
