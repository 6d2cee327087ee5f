/*
 * Chooses the shell that runs commands, from a preference, an optional path and what the machine
 * offers. ResolveShellWith holds the decision and touches the system only through the hooks of a
 * ShellPlatform; ResolveShell runs it with the real ones. Each failed preference ends in
 * AutoShell, so a caller gets a Shell in every case, possibly one with an empty Path.
 */
#include <sys/stat.h>

#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/sandbox/sandbox.h"

namespace vusk::sandbox {
namespace {

std::string EnvOr(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}

// The lower-cased file name without a final ".exe": "C:\...\PWSH.EXE" -> "pwsh".
std::string ShellName(const std::string& path) {
  // Both separators count on every host, so a Windows path is cut correctly on Linux too.
  size_t cut = path.find_last_of("/\\");
  std::string name = ToLowerASCII(cut == std::string::npos ? path : path.substr(cut + 1));
  if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

std::string JoinWin(const std::string& dir, const std::string& rest) {
  if (!dir.empty() && (dir.back() == '\\' || dir.back() == '/')) return dir + rest;
  return dir + "\\" + rest;
}

// The search path comes first, then the candidates in their order. Only the search path hit is
// tested for being the WSL launcher; a launcher there does not end the search but moves it on to
// the candidates.
std::string FindBash(const ShellPlatform& p) {
  std::string found = p.look_path("bash");
  if (!found.empty() && !p.is_wsl_launcher(found) && p.bash_runs(found)) return found;
  for (const std::string& candidate : p.bash_candidates()) {
    if (p.file_exists(candidate) && p.bash_runs(candidate)) return candidate;
  }
  return "";
}

// The outer loop runs over names, so the order of `names` outranks where a shell is found: with
// {"pwsh", "powershell"}, a pwsh known only to look_path beats a powershell.exe among the
// candidates.
std::string FindPowerShell(const ShellPlatform& p, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    for (const std::string& candidate : p.powershell_candidates()) {
      if (ShellName(candidate) == name && p.file_exists(candidate)) return candidate;
    }
    std::string found = p.look_path(name);
    if (!found.empty()) return found;
  }
  return "";
}

Shell AutoShell(const ShellPlatform& p) {
  std::string bash = FindBash(p);
  if (!bash.empty()) return {ShellBash, bash};
  if (p.os == "windows") {
    std::string ps = FindPowerShell(p, {"pwsh", "powershell"});
    if (!ps.empty()) return {ShellPowerShell, ps};
  }
  // Nothing found: the empty Path leaves it to process start to look for "bash".
  return {ShellBash, ""};
}

void Warn(std::ostream* warn, const std::string& text) {
  if (warn != nullptr) *warn << text;
}

}  // namespace

// `os` is "darwin" or "linux" here, so with these hooks AutoShell does not try PowerShell; it is
// found only when the preference asks for it.
ShellPlatform DefaultShellPlatform() {
  ShellPlatform p;
#if defined(__APPLE__)
  p.os = "darwin";
#else
  p.os = "linux";
#endif
  p.look_path = [](const std::string& name) { return LookPath(name); };
  p.file_exists = [](const std::string& path) {
    // stat follows links, so a link to a file counts and a dangling one does not.
    struct stat st;
    return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
  };
  // The variables are read at each call, not when the hooks are made. Where none is set the list
  // is empty and FindBash has the search path alone.
  p.bash_candidates = [] {
    std::vector<std::string> out;
    std::vector<std::string> dirs;
    for (const char* var : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
      if (std::string v = EnvOr(var); !v.empty()) dirs.push_back(v);
    }
    if (std::string v = EnvOr("LOCALAPPDATA"); !v.empty()) dirs.push_back(JoinWin(v, "Programs"));
    for (const std::string& dir : dirs) {
      out.push_back(JoinWin(dir, "Git\\bin\\bash.exe"));
      out.push_back(JoinWin(dir, "Git\\usr\\bin\\bash.exe"));
    }
    return out;
  };
  p.powershell_candidates = [] {
    std::vector<std::string> out;
    for (const char* var : {"ProgramFiles", "ProgramW6432", "ProgramFiles(x86)"}) {
      if (std::string v = EnvOr(var); !v.empty()) out.push_back(JoinWin(v, "PowerShell\\7\\pwsh.exe"));
    }
    std::string root = EnvOr("SystemRoot");
    if (root.empty()) root = EnvOr("windir");
    if (!root.empty()) {
      out.push_back(JoinWin(root, "System32\\WindowsPowerShell\\v1.0\\powershell.exe"));
    }
    return out;
  };
  // Off Windows every bash found works and there is no launcher to avoid.
  p.bash_runs = [](const std::string&) { return true; };
  p.is_wsl_launcher = [](const std::string&) { return false; };
  return p;
}

Shell ResolveShellWith(const ShellPlatform& platform, std::string_view prefer,
                       std::string_view path, std::ostream* warn) {
  std::string choice = ToLowerASCII(TrimSpace(prefer));
  std::string given(TrimSpace(path));
  // Quotes `prefer` as the user wrote it, not the trimmed, lower-cased `choice`.
  const std::string not_found = "warning: [tools.shell] prefer=" + Quote(prefer) +
                                " but that shell was not found; using auto-detection\n";
  // `path` plays no part in automatic choice; it counts only beside an explicit shell preference.
  if (choice.empty() || choice == "auto") return AutoShell(platform);
  if (choice == "bash") {
    // A given path that is missing or does not run is passed over without a warning as long as
    // FindBash finds another bash.
    if (!given.empty() && platform.file_exists(given) && platform.bash_runs(given)) {
      return {ShellBash, given};
    }
    if (std::string bash = FindBash(platform); !bash.empty()) return {ShellBash, bash};
    Warn(warn, not_found);
    return AutoShell(platform);
  }
  if (choice == "pwsh" || choice == "powershell") {
    if (!given.empty() && platform.file_exists(given)) return {ShellPowerShell, given};
    std::vector<std::string> names = {"pwsh", "powershell"};
    // Both spellings accept either program; the spelling only decides which is looked for first.
    if (choice == "powershell") names = {"powershell", "pwsh"};
    if (std::string ps = FindPowerShell(platform, names); !ps.empty()) {
      return {ShellPowerShell, ps};
    }
    Warn(warn, not_found);
    // The fallback may be of the other kind: prefer "pwsh" on a machine with only /bin/bash warns
    // and returns that bash.
    return AutoShell(platform);
  }
  Warn(warn, "warning: [tools.shell] prefer=" + Quote(prefer) +
                 " is not recognised (use auto/bash/powershell); using auto-detection\n");
  return AutoShell(platform);
}

Shell ResolveShell(std::string_view prefer, std::string_view path, std::ostream* warn) {
  return ResolveShellWith(DefaultShellPlatform(), prefer, path, warn);
}

}  // namespace vusk::sandbox
