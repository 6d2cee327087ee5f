// Test helper: starts a program without running any code of ours between fork and exec. A test
// process has threads (fake servers, sanitizer helpers); a child forked from it that allocates
// before exec can block for ever on a lock another thread held at the fork.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vusk::testing {

struct SpawnSpec {
  std::vector<std::string> argv;  // argv[0] is the program; searched on PATH when search_path
  std::vector<std::string> env;
  std::string cwd;                // empty: the test's own working directory
  int in = -1, out = -1, err = -1;  // descriptors for 0, 1 and 2; -1 keeps the test's own
  int fd3 = -1;                     // a descriptor the child finds as 3; -1: none
  bool search_path = false;
  bool new_session = false;
  bool new_group = false;  // a process group of its own, led by the child (same session)
};

// The child's process id, or -1 when it could not be started.
inline pid_t SpawnChild(const SpawnSpec& spec) {
  std::vector<char*> argv, env;
  for (const std::string& s : spec.argv) argv.push_back(const_cast<char*>(s.c_str()));
  for (const std::string& s : spec.env) env.push_back(const_cast<char*>(s.c_str()));
  argv.push_back(nullptr);
  env.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, spec.cwd.c_str());
  const int fds[3] = {spec.in, spec.out, spec.err};
  for (int target = 0; target < 3; ++target) {
    if (fds[target] >= 0) posix_spawn_file_actions_adddup2(&actions, fds[target], target);
  }
  if (spec.fd3 >= 0) posix_spawn_file_actions_adddup2(&actions, spec.fd3, 3);
  short flags = 0;
  if (spec.new_session) flags |= POSIX_SPAWN_SETSID;
  if (spec.new_group) flags |= POSIX_SPAWN_SETPGROUP;  // group 0: the child's own id
  posix_spawnattr_setflags(&attr, flags);
  pid_t pid = -1;
  const int rc = spec.search_path ? posix_spawnp(&pid, argv[0], &actions, &attr, argv.data(), env.data())
                                  : posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  return rc == 0 ? pid : -1;
}

// Ends a child as a user's Ctrl-C would (SIGTERM, or `signal`; none for 0), and with SIGKILL
// when it has not ended within `limit`: its exit code, or -1 when it was killed or ended by a
// signal. `pid` is -1 afterwards; `status`, when given, gets the wait status.
inline int TerminateChild(pid_t& pid, std::chrono::milliseconds limit, int* status = nullptr, int signal = SIGTERM) {
  int st = 0;
  if (pid <= 0) return -1;
  if (signal != 0) kill(pid, signal);
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + limit; !ended && std::chrono::steady_clock::now() < until;) {
    ended = waitpid(pid, &st, WNOHANG) == pid;
    if (!ended) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!ended) {
    kill(pid, SIGKILL);
    waitpid(pid, &st, 0);
  }
  pid = -1;
  if (status != nullptr) *status = st;
  return ended && WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

}  // namespace vusk::testing
