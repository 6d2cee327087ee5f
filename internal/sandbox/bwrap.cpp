#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <mutex>

#include "internal/config/child_env.h"
#include "internal/config/migrate.h"
#include "internal/config/paths.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/real_path.h"
#include "internal/proc/proc.h"
#include "internal/sandbox/masks.h"
#include "internal/sandbox/placeholders.h"
#include "internal/sandbox/private_net.h"
#include "internal/sandbox/resolve.h"
#include "internal/sandbox/sandbox.h"
#include "internal/sandbox/trial_cache.h"

namespace vusk::sandbox {
namespace {

using internal::Real;

// Sizes of the private in-memory folders: a command that fills them fails there, and cannot
// take the machine's memory.
constexpr const char* kTempBytes = "1073741824";
constexpr const char* kShmBytes = "67108864";
constexpr const char* kRunBytes = "16777216";

// `path` is `dir` or lies beneath it (both absolute and clean).
bool Beneath(const std::string& path, const std::string& dir) {
  if (dir == "/") return !path.empty() && path[0] == '/';
  return path == dir || (path.size() > dir.size() && path.compare(0, dir.size(), dir) == 0 &&
                         path[dir.size()] == '/');
}

bool UnderAny(const std::string& path, std::initializer_list<const char*> dirs) {
  for (const char* dir : dirs) {
    if (Beneath(path, dir)) return true;
  }
  return false;
}

bool Contains(const std::vector<std::string>& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}

bool IsDir(const std::string& path) {
  struct stat st;
  return internal::Stat(path, st) == 0 && S_ISDIR(st.st_mode);
}

// Nothing is at `path`, not even a dangling link's target (other failures are not missing).
bool Missing(const std::string& path) {
  struct stat st;
  return internal::Stat(path, st) == ENOENT;
}

void AddOnce(std::vector<std::string>& list, const std::string& dir) {
  if (!dir.empty() && dir != "/" && IsDir(dir) && !Contains(list, dir)) list.push_back(dir);
}

// The home folder, links resolved; "" when unknown.
std::string HomeDir() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || home[0] != '/') return "";
  return Real(home);
}

bool IsWriteRoot(const Spec& spec, const std::string& dir) {
  for (const std::string& root : spec.WriteRoots) {
    if (Real(root) == dir) return true;
  }
  return false;
}

// The system temporary folder and $TMPDIR: each replaced by a private one inside.
std::vector<std::string> PrivateTempDirs() {
  std::vector<std::string> dirs;
  AddOnce(dirs, Real("/tmp"));
  if (const char* tmpdir = std::getenv("TMPDIR"); tmpdir != nullptr && tmpdir[0] == '/') {
    AddOnce(dirs, Real(tmpdir));
  }
  return dirs;
}

// What programs outside the sandbox run or read as settings beneath the writable caches: the
// folders of installed programs on the user's PATH, the file login shells source, cargo's
// settings (a rustc wrapper), and the product's own cache (tool descriptions it shows the model).
// Bound read-only, so that no command plants there what runs later outside the sandbox.
// Each write root's own settings (masks.h) are bound read-only beside them.
std::vector<std::string> HostRunPlaces(const Spec& spec) {
  std::vector<std::string> out;
  auto add = [&out](const std::string& path) {
    if (std::string real = Real(path); !real.empty() && !Contains(out, real)) out.push_back(real);
  };
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/') {
    for (const char* rel : {".cargo/bin", ".cargo/env", ".cargo/env.fish", ".cargo/env.nu",
                            ".cargo/config", ".cargo/config.toml", "go/bin"}) {
      add(std::string(home) + "/" + rel);
    }
  }
  add(config::CacheDir());
  return out;
}

// The folders no sandboxed command may look into: the support folder of the stored keys, the
// folders of the older key files, and each hidden path (a file hides its whole folder).
std::vector<std::string> HiddenFolders(const Spec& spec) {
  std::vector<std::string> dirs;
  if (std::string keys = config::UserCredentialsPath(); !keys.empty()) {
    // Made when missing (its parent must exist), so that keys saved while a command runs
    // land in a covered folder too.
    const std::string support = fileutil::Dir(keys);
    if (mkdir(support.c_str(), 0700) == 0) internal::Made();
    AddOnce(dirs, Real(support));
  }
  // The older key files stay where they were after their keys were imported.
  std::vector<std::string> hidden = config::legacyCredentialsPaths();
  hidden.insert(hidden.end(), spec.HiddenPaths.begin(), spec.HiddenPaths.end());
  for (const std::string& path : hidden) {
    std::string real = Real(path);
    if (real.empty()) continue;  // nothing to hide
    AddOnce(dirs, IsDir(real) ? real : fileutil::Dir(real));
  }
  // A folder inside another hidden one is hidden with it; covering it too would ask bubblewrap to
  // make its mount point in the read-only cover, and no command would start.
  std::vector<std::string> outermost;
  for (const std::string& dir : dirs) {
    const bool inside = std::any_of(dirs.begin(), dirs.end(),
                                    [&](const std::string& other) { return other != dir && Beneath(dir, other); });
    if (!inside) outermost.push_back(dir);
  }
  return outermost;
}

// Starts one throw-away sandbox with the options every command gets; any failure (no
// namespaces, no permission to mount) means the runner cannot enforce anything here.
bool TrialRun() {
  Spec spec;
  spec.Mode = "enforce";
  const std::vector<std::string> argv = BwrapArgv(spec, {"/bin/true"});
  return internal::RunnerSucceeds({argv.begin() + 1, argv.end()});
}

// A success kept by an earlier run under the same conditions, else the trial (kept when it
// succeeds). Keyed by the options a sandbox is made of, not by the folders this home's trial
// happens to bind: whether the runner can enforce them is the kernel's and the runner's
// matter, and the key is then found without building a sandbox's arguments at every start.
bool KeptOrTrialRun() {
  const std::string file = trial::File();
  const std::string key = trial::Key(internal::RunnerOptions());
  if (trial::Kept(file, key)) return true;
  if (!TrialRun()) return false;
  trial::Keep(file, key);
  return true;
}

}  // namespace

const std::vector<std::string>& internal::RunnerOptions() {
  // Every option word BwrapArgv and the private caches write (the sandbox test holds this list
  // to them), with the fixed values they take.
  static const std::vector<std::string> options = {
      std::string(kBwrapPath), "--unshare-user", "--disable-userns", "--cap-drop", "ALL",
      "--unshare-pid", "--unshare-ipc", "--ro-bind", "--bind-try", "--ro-bind-try", "--dev",
      "--proc", "--tmpfs", "--size", kShmBytes, kTempBytes, kRunBytes, "--remount-ro",
      "--overlay-src", "--tmp-overlay", "--unshare-net", "--unsetenv", "--setenv",
      "--die-with-parent", "--"};
  return options;
}

std::vector<std::string> InsideEnvironment(std::vector<std::string> env) {
  std::erase_if(env, [](const std::string& entry) {
    const std::string_view name = std::string_view(entry).substr(0, entry.find('='));
    if (name == "TMPDIR") return true;
    for (const char* host : config::kHostSessionEnvNames) {
      if (name == host) return true;
    }
    return false;
  });
  env.push_back("TMPDIR=/tmp");
  return env;
}

Error ErrUnavailable() {
  return Error::New(std::string(kUnavailableText), std::string(kUnavailableCode));
}

std::string LookPath(const std::string& name) { return proc::LookPath(name); }

bool RunnerUsable(const std::string& found_path, const std::function<bool()>& probe,
                  std::string_view required_path) {
  if (found_path.empty()) return false;
  const std::optional<std::string> resolved = fileutil::RealPath(found_path);
  if (!resolved) return false;
  std::string real = fileutil::CleanPath(*resolved);
  if (real != required_path) return false;
  struct stat st;
  if (stat(real.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  if ((st.st_mode & 0111) == 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return false;
  return probe ? probe() : true;
}

bool Available() {
  static std::once_flag once;
  static bool available = false;
  std::call_once(once, [] { available = RunnerUsable(LookPath("bwrap"), KeptOrTrialRun); });
  return available;
}

std::vector<std::string> BwrapArgv(const Spec& spec, const std::vector<std::string>& inner, bool private_network) {
  // The same folders are asked for many times below (each write root, the temporary folder).
  internal::ResolveScope resolve_once;
  // A user namespace with every capability dropped: as root too, nothing inside may remount,
  // mount or reach past the namespaces. The PID namespace hides every outside process (and its
  // /proc/<pid>/root) and ends everything inside once the first process ends.
  std::vector<std::string> argv = {std::string(kBwrapPath), "--unshare-user", "--disable-userns",
                                   "--cap-drop",            "ALL",            "--unshare-pid",
                                   "--unshare-ipc",         "--ro-bind",      "/",
                                   "/"};
  const std::vector<std::string> writable = writeAllowDirs(spec.WriteRoots);
  const std::vector<std::string> temp = PrivateTempDirs();
  auto bind = [&argv](const std::string& dir) {
    // The write rules allow folders in advance (the fixed ones of other systems among them):
    // one not there is left out here, as bubblewrap would leave it out, for a look that costs
    // less than bubblewrap's own. --bind-try still skips one gone in between; one made in
    // between stays unwritable for this command.
    if (Missing(dir)) return;
    argv.insert(argv.end(), {"--bind-try", dir, dir});
  };
  // Build caches are private to the call: what a build outside later runs stays as it was.
  const std::vector<std::string> caches = internal::BuildCacheDirs();
  // A write root holding the home folder leaves what runs at the next login read-only.
  const std::string home = HomeDir();
  auto place = [&](const std::string& dir) {
    if (!Contains(caches, dir)) {
      bind(dir);
      if (!home.empty() && Beneath(home, dir) && IsWriteRoot(spec, dir)) {
        internal::AddHomeGuard(argv, home);
      }
      return;
    }
    internal::AddPrivateCache(argv, dir);
    for (const std::string& root : writable) {
      if (root != dir && Beneath(root, dir) && !Contains(caches, root)) bind(root);
    }
  };
  const bool has_run = IsDir("/run");
  const std::vector<std::string> hidden = HiddenFolders(spec);
  // A folder that a private one covers below (the temporary folders, /run, each hidden folder):
  // its write roots are placed again over that cover, and a place made before it would only be
  // mounted to be hidden (an overlay of a cache costs most).
  auto covered = [&](const std::string& dir) {
    for (const std::string& cover_dir : temp) {
      if (Beneath(dir, cover_dir)) return true;
    }
    for (const std::string& cover_dir : hidden) {
      if (Beneath(dir, cover_dir)) return true;
    }
    return has_run && Beneath(dir, "/run");
  };
  for (const std::string& dir : writable) {
    // The temporary folders are private (below), and /dev and /proc are the sandbox's own:
    // the host's would hand out every disk and every process.
    if (UnderAny(dir, {"/dev", "/proc"}) || covered(dir)) continue;
    place(dir);
  }
  argv.insert(argv.end(), {"--dev", "/dev", "--size", kShmBytes, "--tmpfs", "/dev/shm", "--proc",
                           "/proc"});
  // Private folders over the host's: a tmpfs of bounded size (it lives in memory), with the
  // write roots beneath bound back in.
  auto cover = [&](const std::string& dir, const char* size, bool read_only) {
    argv.insert(argv.end(), {"--size", size, "--tmpfs", dir});
    for (const std::string& root : writable) {
      if (root != dir && Beneath(root, dir) && !UnderAny(root, {"/dev", "/proc"})) place(root);
    }
    if (read_only) argv.insert(argv.end(), {"--remount-ro", dir});
  };
  for (const std::string& dir : temp) cover(dir, kTempBytes, false);
  // /run holds the host's service sockets (D-Bus, container engines, agents).
  // A network of its own reads the translator's resolver; the computer's may be on its 127.0.0.1.
  const std::string private_resolv = spec.Network && private_network ? internal::PrivateNetResolvConf() : "";
  if (has_run) {
    cover("/run", kRunBytes, false);
    if (spec.Network && private_resolv.empty()) {
      // The name server list often lives under /run; keep it when the network is allowed.
      std::string resolv = Real("/etc/resolv.conf");
      if (Beneath(resolv, "/run")) argv.insert(argv.end(), {"--ro-bind-try", resolv, resolv});
    }
  }
  for (const std::string& place : HostRunPlaces(spec)) {
    argv.insert(argv.end(), {"--ro-bind-try", place, place});
  }
  for (const std::string& place : internal::RunSettingPlaces(spec)) {
    argv.insert(argv.end(), {"--ro-bind-try", place, place});
  }
  for (const auto& [file, exclude] : internal::PlaceholderExcludes(spec)) {
    argv.insert(argv.end(), {"--ro-bind-try", file, exclude});
  }
  // Last, so that no bind above uncovers them: whole folders, so that a file replaced by
  // rename (as stored keys are written) stays hidden.
  for (const std::string& dir : hidden) cover(dir, kRunBytes, true);
  if (!private_resolv.empty()) {
    const std::string resolv = Real("/etc/resolv.conf");
    argv.insert(argv.end(), {"--ro-bind", private_resolv, resolv.empty() ? std::string("/etc/resolv.conf") : resolv});
  }
  if (!spec.Network || !private_resolv.empty()) argv.push_back("--unshare-net");
  // None of the ways into the user's session may reach a sandboxed command.
  for (const char* name : config::kHostSessionEnvNames) argv.insert(argv.end(), {"--unsetenv", name});
  argv.insert(argv.end(), {"--setenv", "TMPDIR", "/tmp"});
  // No --new-session: the caller starts the runner in a session of its own.
  argv.push_back("--die-with-parent");
  argv.push_back("--");
  argv.insert(argv.end(), inner.begin(), inner.end());
  return argv;
}

namespace {

// The shell vector, for kDescendants behind a waiter: the sandbox's first process ends once
// its command has, which ends everything inside, so the waiter stays until only it and that
// first process are left, and then exits with the command's status.
std::vector<std::string> Inner(const Shell& shell, std::string_view command, Lifetime lifetime) {
  std::vector<std::string> argv = shell.argv(command);
  if (lifetime != Lifetime::kDescendants) return argv;
  std::vector<std::string> waiter = {
      "/bin/sh", "-c",
      "\"$@\"; s=$?; while :; do set -- /proc/[0-9]*; [ \"$#\" -le 2 ] && exit \"$s\"; "
      "sleep 0.2; done",
      "sh"};
  waiter.insert(waiter.end(), argv.begin(), argv.end());
  return waiter;
}

}  // namespace

Result<CommandLine> CommandWithRunner(const Spec& spec, const Shell& shell,
                                      std::string_view command, bool runner_available,
                                      Lifetime lifetime) {
  if (!spec.enforce()) return CommandLine{shell.argv(command), false};
  if (!runner_available) return ErrUnavailable();
  // The hold and the plan look at the same places: each once for this command.
  internal::ResolveScope resolve_once;
  std::shared_ptr<internal::PlaceHold> hold = VUSK_TRY(internal::PlaceHold::Take(spec));
  return CommandLine{BwrapArgv(spec, Inner(shell, command, lifetime)), true, std::move(hold)};
}

Result<CommandLine> Command(const Spec& spec, const Shell& shell, std::string_view command,
                            Lifetime lifetime) {
  if (!spec.enforce()) return CommandLine{shell.argv(command), false};
  return CommandWithRunner(spec, shell, command, Available(), lifetime);
}

}  // namespace vusk::sandbox
