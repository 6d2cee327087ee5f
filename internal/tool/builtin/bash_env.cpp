// The environment of shell commands: the binding's child environment with the search path the
// user's login shell would have put in front.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <set>

#include "internal/base/strings.h"
#include "internal/tool/builtin/bash.h"
#include "internal/tool/builtin/bash_run.h"

extern char** environ;

namespace vusk::builtin {
namespace {

constexpr std::string_view kPathMarker = "__BRIMLOW_BASH_PATH__=";
constexpr const char* kProbeCommand = R"(printf '\n__BRIMLOW_BASH_PATH__=%s\n' "$PATH")";

std::mutex bashPathMu;  // guards bashPathCache and the replaceable lookup
std::map<std::string, std::string>& bashPathCache() {
  static auto* cache = new std::map<std::string, std::string>();
  return *cache;
}
ShellPATHFunc& bashShellPATH() {
  static auto* fn = new ShellPATHFunc();
  return *fn;
}

bool IsExecutableFile(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

std::vector<std::string> SplitPath(std::string_view list) {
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

}  // namespace

std::string mergePathLists(std::string_view first, std::string_view second) {
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (std::string_view list : {first, second}) {
    for (std::string& entry : SplitPath(list)) {
      if (entry.empty() || !seen.insert(entry).second) continue;
      kept.push_back(std::move(entry));
    }
  }
  std::string out;
  for (size_t i = 0; i < kept.size(); ++i) out += (i > 0 ? ":" : "") + kept[i];
  return out;
}

void setEnvValue(std::vector<std::string>& env, std::string_view name, std::string_view value) {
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

std::vector<std::string> bashCommandEnv(const std::vector<std::string>& base) {
  std::vector<std::string> env = base;
  std::string current;
  for (const std::string& e : env) {
    if (e.rfind("PATH=", 0) == 0) current = e.substr(5);  // the last entry is the one in force
  }
  ShellPATHFunc lookup;
  {
    std::lock_guard lock(bashPathMu);
    lookup = bashShellPATH();
  }
  std::string login(TrimSpace(lookup ? lookup(base) : cachedBashShellPATH(base)));
  if (login.empty()) return env;
  std::string merged = mergePathLists(login, current);
  if (merged != current) setEnvValue(env, "PATH", merged);
  return env;
}

ShellPATHFunc SetBashShellPATH(ShellPATHFunc fn) {
  std::lock_guard lock(bashPathMu);
  ShellPATHFunc old = std::move(bashShellPATH());
  bashShellPATH() = std::move(fn);
  return old;
}

std::string loginShell() {
  const char* env = std::getenv("SHELL");
  std::string shell(TrimSpace(env ? env : ""));
  if (!shell.empty()) {
    if (shell.find_first_of("/\\") == std::string::npos) {
      std::string found = sandbox::LookPath(shell);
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

std::string defaultBashShellPATH(const std::string& shell, const std::vector<std::string>& env) {
  if (shell.empty()) return "";
  const std::vector<std::vector<std::string>> arg_lists = {{"-l", "-i", "-c"}, {"-l", "-c"}, {"-c"}};
  for (const auto& args : arg_lists) {
    ShellRun run;
    run.argv = {shell};
    run.argv.insert(run.argv.end(), args.begin(), args.end());
    run.argv.push_back(kProbeCommand);
    run.env = env;
    run.new_session = true;  // detached from any terminal, so an interactive shell cannot stop
    std::string output;
    run.sink = [&output](std::string_view chunk) {
      if (output.size() < (1 << 20)) output.append(chunk);
    };
    run.wait_delay = std::chrono::milliseconds(500);
    run.reap = [](bool) { return true; };
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(2));
    (void)RunShellProcess(ctx, run);  // only the output counts
    cancel();
    std::string value;
    bool found = false;
    size_t start = 0;
    while (start <= output.size()) {
      size_t nl = output.find('\n', start);
      if (nl == std::string::npos) nl = output.size();
      std::string_view line(output.data() + start, nl - start);
      if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
      if (line.substr(0, kPathMarker.size()) == kPathMarker) {
        value = std::string(TrimSpace(line.substr(kPathMarker.size())));
        found = true;
      }
      start = nl + 1;
    }
    if (found && !value.empty()) return value;
  }
  return "";
}

std::string cachedBashShellPATH(const std::vector<std::string>& env) {
  const std::string shell = loginShell();
  {
    std::lock_guard lock(bashPathMu);
    auto it = bashPathCache().find(shell);
    if (it != bashPathCache().end()) return it->second;
  }
  std::string value = defaultBashShellPATH(shell, env);  // outside the lock: it may take seconds
  std::lock_guard lock(bashPathMu);
  bashPathCache()[shell] = value;
  return value;
}

}  // namespace vusk::builtin
