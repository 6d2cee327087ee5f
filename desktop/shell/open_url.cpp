/*
 * Starts desktop helper programs and watches xdg-open until it exits or a time limit passes.
 * openExternal takes the pid from spawnDesktopHelper and polls it, so a failed start and a failed
 * exit both come back as an error naming the target.
 */
#include "desktop/shell/open_url.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "internal/config/child_env.h"

namespace vusk::desktop {

// Needs at least the program name in argv. The pointer arrays borrow the strings of argv and env,
// so both vectors must stay unchanged until posix_spawnp returns.
Result<pid_t> spawnDesktopHelper(std::vector<std::string> argv) {
  std::vector<std::string> env = config::ChildEnvironment();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t empty, all;
  sigemptyset(&empty);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &empty);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  const int rc = ::posix_spawnp(&pid, args[0], nullptr, &attr, args.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  // posix_spawnp returns the error number itself, so rc is read here and not errno.
  if (rc != 0) return Error::New("start " + argv[0] + ": " + std::strerror(rc));
  return pid;
}

Status openExternal(const std::string& target) {
  auto started = spawnDesktopHelper({"xdg-open", target});
  if (!started.ok()) return Error::New("open " + target + ": " + started.error().Text());
  const pid_t pid = *started;
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (true) {
    // WNOHANG makes waitpid return 0 while the child still runs, which leads to the time check and
    // a 20 ms pause.
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return Error::New("open " + target + ": " + std::strerror(errno));
    // A handler that keeps xdg-open waiting has taken the address; it is reaped at exit.
    if (std::chrono::steady_clock::now() > limit) return Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A child ended by a signal has no exit code and counts as failed too.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error::New("open " + target + ": xdg-open failed");
  return Ok();
}

}  // namespace vusk::desktop
