#include "internal/loginpath/loginpath.h"

#include <sys/stat.h>

#include <condition_variable>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <map>
#include <mutex>
#include <set>

#include "internal/base/strings.h"
#include "internal/loginpath/kept.h"
#include "internal/proc/capped_run.h"
#include "internal/proc/command.h"

namespace vusk::loginpath {
namespace {

constexpr std::string_view kMarker = "__BRIMLOW_PATH__=";
constexpr const char* kProbeCommand = R"(printf '\n__BRIMLOW_PATH__=%s\n' "$PATH")";
constexpr auto kProbeTimeout = std::chrono::seconds(2);
constexpr size_t kProbeOutputCap = 1 << 20;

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
  {
    std::lock_guard lock(s.mu);
    kept_file = s.kept_file;
  }
  // Outside the lock: the kept answer's checks read files, the probe may take seconds.
  const std::string key = kept_file.empty() ? "" : kept::Key(shell, env);
  std::optional<std::string> reused = kept::Find(kept_file, key, std::time(nullptr));
  std::string value = reused ? *reused : ProbeShellPath(shell, env);
  if (!reused) kept::Keep(kept_file, key, value, std::time(nullptr));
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

ShellPathFunc SetShellPathForTests(ShellPathFunc fn) {
  State& s = state();
  std::lock_guard lock(s.mu);
  ShellPathFunc old = std::move(s.override);
  s.override = std::move(fn);
  return old;
}

}  // namespace vusk::loginpath
