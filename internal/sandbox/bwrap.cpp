#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>

#include "internal/base/context.h"
#include "internal/fileutil/path.h"
#include "internal/proc/proc.h"
#include "internal/sandbox/sandbox.h"

namespace vusk::sandbox {
namespace {

bool UnderDev(const std::string& dir) { return dir == "/dev" || dir.rfind("/dev/", 0) == 0; }

// Starts one throw-away sandbox with the options every command gets; any failure (no
// namespaces, no permission to mount) means the runner cannot enforce anything here.
bool TrialRun() {
  Spec spec;
  spec.Mode = "enforce";
  proc::Command cmd{std::string(kBwrapPath)};
  std::vector<std::string> argv = BwrapArgv(spec, {"/bin/true"});
  cmd.args.assign(argv.begin() + 1, argv.end());
  cmd.stdin_mode = proc::Stdio::kNull;
  cmd.stdout_mode = proc::Stdio::kNull;
  cmd.stderr_mode = proc::Stdio::kNull;
  proc::SetProcessGroupKill(&cmd);
  if (!cmd.Start().ok()) return false;
  auto timed = Context::WithTimeout(Context::Background(), std::chrono::seconds(10));
  Result<proc::ExitStatus> status = Error::New("not run");
  {
    auto kill_on_timeout = timed.first.OnCancel([&cmd] { proc::KillTree(&cmd); });
    status = cmd.Wait();
  }
  timed.second();
  return status.ok() && status->Success();
}

}  // namespace

Error ErrUnavailable() {
  return Error::New(std::string(kUnavailableText), std::string(kUnavailableCode));
}

std::string LookPath(const std::string& name) {
  auto executable = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
  };
  if (name.empty()) return "";
  if (name.find('/') != std::string::npos) return executable(name) ? name : "";
  const char* env = std::getenv("PATH");
  std::string_view path = env ? env : "";
  size_t start = 0;
  while (start <= path.size()) {
    size_t colon = path.find(':', start);
    if (colon == std::string_view::npos) colon = path.size();
    std::string dir(path.substr(start, colon - start));
    // An empty entry would mean the current folder: a workspace must not supply our shell.
    if (!dir.empty() && executable(dir + "/" + name)) return dir + "/" + name;
    start = colon + 1;
  }
  return "";
}

bool RunnerUsable(const std::string& found_path, const std::function<bool()>& probe,
                  std::string_view required_path) {
  if (found_path.empty()) return false;
  char buf[PATH_MAX];
  if (realpath(found_path.c_str(), buf) == nullptr) return false;
  std::string real = fileutil::CleanPath(buf);
  if (real != required_path) return false;
  struct stat st;
  if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & 0111) == 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return probe ? probe() : true;
}

bool Available() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] { available = RunnerUsable(LookPath("bwrap"), TrialRun); });
  return available;
}

std::vector<std::string> BwrapArgv(const Spec& spec, const std::vector<std::string>& inner) {
  std::vector<std::string> argv = {std::string(kBwrapPath), "--ro-bind", "/", "/"};
  for (const std::string& dir : writeAllowDirs(spec.WriteRoots)) {
    // The device folder is a private minimal one (below), never the host's, which would hand
    // out every disk for writing.
    if (UnderDev(dir)) continue;
    // --bind-try skips folders that do not exist, as the write rules allow them in advance.
    argv.insert(argv.end(), {"--bind-try", dir, dir});
  }
  // After the binds, so that a root of "/" cannot bring the host's /dev back.
  argv.insert(argv.end(), {"--dev", "/dev"});
  // Last, so that no writable bind above uncovers them again.
  for (const std::string& path : spec.HiddenPaths) {
    char buf[PATH_MAX];
    if (path.empty() || realpath(path.c_str(), buf) == nullptr) continue;  // nothing to hide
    struct stat st;
    if (stat(buf, &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      argv.insert(argv.end(), {"--tmpfs", buf, "--remount-ro", buf});
    } else {
      argv.insert(argv.end(), {"--ro-bind", "/dev/null", buf});
    }
  }
  if (!spec.Network) argv.push_back("--unshare-net");
  // No --new-session: the command must stay in the process group its caller kills.
  argv.push_back("--die-with-parent");
  argv.push_back("--");
  argv.insert(argv.end(), inner.begin(), inner.end());
  return argv;
}

Result<CommandLine> CommandWithRunner(const Spec& spec, const Shell& shell,
                                      std::string_view command, bool runner_available) {
  if (!spec.enforce()) return CommandLine{shell.argv(command), false};
  if (!runner_available) return ErrUnavailable();
  return CommandLine{BwrapArgv(spec, shell.argv(command)), true};
}

Result<CommandLine> Command(const Spec& spec, const Shell& shell, std::string_view command) {
  if (!spec.enforce()) return CommandLine{shell.argv(command), false};
  return CommandWithRunner(spec, shell, command, Available());
}

}  // namespace vusk::sandbox
