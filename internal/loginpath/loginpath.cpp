#include "internal/loginpath/loginpath.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <optional>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "internal/base/strings.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/unique_fd.h"
#include "internal/fileutil/write_all.h"
#include "internal/loginpath/kept.h"
#include "internal/proc/capped_run.h"
#include "internal/proc/command.h"

namespace vusk::loginpath {
namespace {

constexpr std::string_view kMarker = "__BRIMLOW_PATH__=";
constexpr const char* kProbeCommand = R"(printf '\n__BRIMLOW_PATH__=%s\n' "$PATH")";
constexpr auto kProbeTimeout = std::chrono::seconds(2);
constexpr size_t kProbeOutputCap = 1 << 20;
constexpr size_t kRefreshRequestCap = 1 << 20;

// One shell's probe: running, or done with its answer.
struct Probe {
  bool running = false;
  bool done = false;
  std::string value;
};

struct State {
  std::mutex mu;  // guards probes and override
  std::condition_variable cv;
  std::map<std::string, Probe> probes;  // by shell path
  ShellPathFunc override;
  std::string kept_file;  // answers kept across runs; empty: none
  Refresher refresher;    // empty argv: a kept answer that is not current is probed here
};

State& state() {
  static auto* s = new State();  // never destroyed: probes may still finish at exit
  return *s;
}


// The trimmed rest of the last line that begins with the marker; "" when none does.
std::string MarkedValue(std::string_view output) {
  std::string value;
  size_t start = 0;
  while (start <= output.size()) {
    size_t nl = output.find('\n', start);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view line = output.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.substr(0, kMarker.size()) == kMarker) {
      value = std::string(TrimSpace(line.substr(kMarker.size())));
    }
    start = nl + 1;
  }
  return value;
}

// The folder of the kept answers, locked (never waiting) while a refresher works on them; nullopt
// when another holds it or it cannot be opened. The folder rather than a lock file of its own,
// so that nothing put at a lock file's place can be used against us.
std::optional<fileutil::UniqueFd> LockKeptFolder(const std::string& file) {
  const std::string folder = file.substr(0, file.rfind('/') + 1);
  fileutil::UniqueFd fd(open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return std::nullopt;
  return fd;
}

// What a refresher probes: the shell, the kept file, then the environment, each ended by a zero
// byte.
std::string RefreshRequest(const std::string& shell, const std::string& file,
                           const std::vector<std::string>& env) {
  std::string text = shell + '\0' + file + '\0';
  for (const std::string& e : env) {
    text += e;
    text += '\0';
  }
  return text;
}

// Starts a refresher of `file` for `shell` and `env` unless one is at work on it. Not waited
// for: it is reaped when it ends, and a run that ends first leaves it to finish alone. False
// when none could be started (then the caller probes).
bool StartRefresh(const Refresher& r, const std::string& shell, const std::vector<std::string>& env,
                  const std::string& file) {
  if (r.argv.empty()) return false;
  if (!LockKeptFolder(file)) return true;  // one is at work
  // On a descriptor: it is read whole at the refresher's pace, and our environment's secrets
  // never reach its command line or its own environment.
  fileutil::UniqueFd request(memfd_create("vusk-login-path", MFD_CLOEXEC));
  if (request.get() < 0 ||
      !fileutil::WriteAll(request.get(), RefreshRequest(shell, file, env), "login path request").ok() ||
      lseek(request.get(), 0, SEEK_SET) != 0) {
    return false;
  }
  auto cmd = std::make_shared<proc::Command>(
      r.argv[0], std::vector<std::string>(r.argv.begin() + 1, r.argv.end()));
  cmd->env = r.env;
  cmd->stdin_mode = cmd->stdout_mode = cmd->stderr_mode = proc::Stdio::kNull;
  cmd->sys_proc_attr = proc::SysProcAttr{.Setsid = true};
  cmd->fd3 = request.get();
  if (!cmd->Start().ok()) return false;
  std::thread([cmd] { (void)cmd->Wait(); }).detach();
  return true;
}

}  // namespace

std::vector<std::string> SplitPathList(std::string_view list) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= list.size()) {
    size_t colon = list.find(':', start);
    if (colon == std::string_view::npos) colon = list.size();
    out.emplace_back(TrimSpace(list.substr(start, colon - start)));
    start = colon + 1;
  }
  return out;
}

std::string EnvValue(const std::vector<std::string>& env, std::string_view name) {
  std::string value;
  for (const auto& e : env) {
    if (e.size() > name.size() && e.compare(0, name.size(), name) == 0 && e[name.size()] == '=') {
      value = e.substr(name.size() + 1);
    }
  }
  return value;
}

void SetEnvValue(std::vector<std::string>& env, std::string_view name, std::string_view value) {
  const std::string prefix = std::string(name) + "=";
  const std::string entry = prefix + std::string(value);
  bool replaced = false;
  std::vector<std::string> out;
  for (std::string& e : env) {
    if (e.rfind(prefix, 0) != 0) {
      out.push_back(std::move(e));
    } else if (!replaced) {
      out.push_back(entry);  // the first entry keeps its place; later ones go
      replaced = true;
    }
  }
  if (!replaced) out.push_back(entry);
  env.swap(out);
}

std::string MergePathLists(std::string_view first, std::string_view second) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (std::string_view list : {first, second}) {
    for (std::string& entry : SplitPathList(list)) {
      if (entry.empty() || !seen.insert(entry).second) continue;
      kept.push_back(std::move(entry));
    }
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) out += (i > 0 ? ":" : "") + kept[i];
  return out;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::string LookPathInEnv(const std::string& command, const std::vector<std::string>& env) {
  if (command.empty()) return {};
  for (const std::string& dir : SplitPathList(EnvValue(env, "PATH"))) {
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + (dir.back() == '/' ? "" : "/") + command;
    if (IsExecutableFile(candidate)) return candidate;
  }
  return {};
}

std::string LoginShell() {
  const char* env = std::getenv("SHELL");
  std::string shell(TrimSpace(env ? env : ""));
  if (!shell.empty()) {
    if (shell.find_first_of("/\\") == std::string::npos) {
      std::string found = proc::LookPath(shell);
      if (!found.empty()) return found;
    } else if (IsExecutableFile(shell)) {
      return shell;
    }
  }
  for (const char* candidate : {"/bin/zsh", "/bin/bash", "/bin/sh"}) {
    if (IsExecutableFile(candidate)) return candidate;
  }
  return "";
}

std::string ProbeShellPath(const std::string& shell, const std::vector<std::string>& env) {
  if (shell.empty()) return "";
  const std::vector<std::vector<std::string>> arg_lists = {{"-l", "-i", "-c"}, {"-l", "-c"}, {"-c"}};
  for (auto args : arg_lists) {
    args.push_back(kProbeCommand);
    // A session of its own (RunCapped's), so an interactive shell cannot take the terminal;
    // what its profile leaves running is killed with its group.
    auto run = proc::RunCapped(shell, args,
                               {.timeout = kProbeTimeout,
                                .wait_delay = std::chrono::milliseconds(500),
                                .max_output = kProbeOutputCap,
                                .env = env});
    if (!run.ok()) return "";  // the shell cannot be started at all
    std::string value = MarkedValue(run->out.text);
    if (!value.empty()) return value;
  }
  return "";
}

std::string CachedShellPath(const Context& ctx, const std::vector<std::string>& env) {
  State& s = state();
  {
    std::lock_guard lock(s.mu);
    if (s.override) {
      ShellPathFunc fn = s.override;
      return fn(env);
    }
  }
  const std::string shell = LoginShell();
  {
    auto wake = ctx.OnCancel([&s] {
      std::lock_guard lock(s.mu);
      s.cv.notify_all();
    });
    std::unique_lock lock(s.mu);
    Probe& p = s.probes[shell];
    s.cv.wait(lock, [&] { return !p.running || ctx.Done(); });
    if (p.done) return p.value;
    if (p.running) return "";  // our caller gave up; the running probe still fills the cache
    p.running = true;
  }
  std::string kept_file;
  Refresher refresher;
  {
    std::lock_guard lock(s.mu);
    kept_file = s.kept_file;
    refresher = s.refresher;
  }
  // Outside the lock: the kept answer's checks read files, the probe may take seconds.
  const kept::Conditions conditions =
      kept_file.empty() ? kept::Conditions{} : kept::Examine(shell, env);
  const std::optional<kept::Kept> found = kept::Find(kept_file, conditions, std::time(nullptr));
  std::string value;
  if (found && (found->current || StartRefresh(refresher, shell, env, kept_file))) {
    value = found->value;
  } else {
    value = ProbeShellPath(shell, env);
    kept::Keep(kept_file, conditions, value, std::time(nullptr));
  }
  std::lock_guard lock(s.mu);
  Probe& p = s.probes[shell];
  p.running = false;
  p.done = true;
  p.value = value;
  s.cv.notify_all();
  return value;
}

std::vector<std::string> Enrich(const Context& ctx, std::vector<std::string> env) {
  const std::string current = EnvValue(env, "PATH");
  const std::string login(TrimSpace(CachedShellPath(ctx, env)));
  if (login.empty()) return env;
  std::string merged = MergePathLists(login, current);
  if (merged != current) SetEnvValue(env, "PATH", merged);
  return env;
}

void SetKeptAnswersFile(std::string file) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.kept_file = std::move(file);
}

void SetBackgroundRefresher(Refresher refresher) {
  State& s = state();
  std::lock_guard lock(s.mu);
  s.refresher = std::move(refresher);
}

int RunBackgroundRefresh(int fd) {
  // The limit first, whatever signals the program blocked: nothing below may keep this
  // detached process alive past it (the probe's shell is killed at its own time-outs), and a
  // plain kill ends it.
  signal(SIGALRM, SIG_DFL);
  sigset_t none;
  sigemptyset(&none);
  pthread_sigmask(SIG_SETMASK, &none, nullptr);
  alarm(kRefreshLimitSeconds);
  Result<std::string> request = fileutil::ReadAllCapped(fd, kRefreshRequestCap, "login path request");
  close(fd);
  if (!request.ok() || request->empty() || request->back() != '\0') return 1;
  std::vector<std::string> fields;
  for (size_t start = 0; start < request->size();) {
    const size_t end = request->find('\0', start);
    fields.push_back(request->substr(start, end - start));
    start = end + 1;
  }
  if (fields.size() < 2 || fields[0].empty() || fields[0][0] != '/' || fields[1].empty() ||
      fields[1][0] != '/') {
    return 1;
  }
  const std::string shell = fields[0];
  const std::string file = fields[1];
  const std::vector<std::string> env(fields.begin() + 2, fields.end());
  const std::optional<fileutil::UniqueFd> lock = LockKeptFolder(file);
  if (!lock) return 0;  // another refresher is at work on these answers
  // Examined before the probe: a file changed while it runs makes the next run probe again.
  const kept::Conditions conditions = kept::Examine(shell, env);
  if (conditions.key.empty()) return 1;
  const std::string value = ProbeShellPath(shell, env);
  if (value.empty()) {
    // A shell that gave nothing this time (a profile that hung) does not replace an answer it
    // gave before; it stays not current, so a later run asks again.
    const std::optional<kept::Kept> found = kept::Find(file, conditions, std::time(nullptr));
    if (found && !found->value.empty()) return 0;
  }
  kept::Keep(file, conditions, value, std::time(nullptr));
  return 0;
}

ShellPathFunc SetShellPathForTests(ShellPathFunc fn) {
  State& s = state();
  std::lock_guard lock(s.mu);
  ShellPathFunc old = std::move(s.override);
  s.override = std::move(fn);
  return old;
}

}  // namespace vusk::loginpath
