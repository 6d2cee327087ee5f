#include "desktop/shell/open_url.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>
#include <vector>

#include "internal/config/child_env.h"

namespace vusk::desktop {

Status openExternal(const std::string& target) {
  std::vector<std::string> env = config::ChildEnvironment();
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string program = "xdg-open";
  std::string arg = target;
  char* argv[] = {program.data(), arg.data(), nullptr};
  pid_t pid = -1;
  if (int rc = ::posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv, envp.data()); rc != 0) {
    return Error::New("open " + target + ": " + std::strerror(rc));
  }
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  int status = 0;
  while (true) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0) return Error::New("open " + target + ": " + std::strerror(errno));
    // A handler that keeps xdg-open waiting has taken the address; it is reaped at exit.
    if (std::chrono::steady_clock::now() > limit) return Ok();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return Error::New("open " + target + ": xdg-open failed");
  return Ok();
}

}  // namespace vusk::desktop
