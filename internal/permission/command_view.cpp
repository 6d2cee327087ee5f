#include "internal/permission/command_view.h"

#include <algorithm>
#include <array>
#include <initializer_list>
#include <optional>

#include "internal/base/strings.h"

namespace vusk::permission::internal {
namespace {

using Words = std::vector<ShellWord>;

// The options of a wrapper program, as far as finding the command it runs needs them.
struct WrapperOptions {
  std::string_view short_flags;   // letters without a value
  std::string_view short_valued;  // letters that take a value (attached or the next word)
  std::initializer_list<std::string_view> long_flags;
  std::initializer_list<std::string_view> long_valued;
  bool numeric = false;        // "-10" is an option (nice)
  bool assignments = false;    // NAME=value operands come before the command (env)
  int operands = 0;            // words before the command (the duration of timeout)
};

struct Wrapper {
  std::string_view name;
  WrapperOptions options;
};

// env -S and --split-string split a text into a new command line: opaque.
const std::array<Wrapper, 10>& Wrappers() {
  static const std::array<Wrapper, 10> kWrappers = {{
      {"command", {"pvV", "", {}, {}}},
      {"builtin", {"", "", {}, {}}},
      {"exec", {"cl", "a", {}, {}}},
      {"env",
       {"i0v",
        "uC",
        {"ignore-environment", "null", "debug", "default-signal", "ignore-signal",
         "block-signal", "list-signal-handling"},
        {"unset", "chdir"},
        false,
        true}},
      {"nice", {"", "n", {}, {"adjustment"}, true}},
      {"nohup", {"", "", {}, {}}},
      {"time", {"pavq", "fo", {"portability", "append", "verbose", "quiet"}, {"format", "output"}}},
      {"timeout",
       {"v", "sk", {"foreground", "preserve-status", "verbose"}, {"signal", "kill-after"}, false,
        false, 1}},
      {"setsid", {"cfw", "", {"ctty", "fork", "wait"}, {}}},
      {"stdbuf", {"", "ioe", {}, {"input", "output", "error"}}},
  }};
  return kWrappers;
}

const Wrapper* FindWrapper(std::string_view name) {
  for (const Wrapper& w : Wrappers()) {
    if (w.name == name) return &w;
  }
  return nullptr;
}

// GNU long options may be abbreviated; a name that abbreviates one of `names` matches it.
bool LongIn(std::string_view name, std::initializer_list<std::string_view> names) {
  for (std::string_view n : names) {
    if (!name.empty() && n.starts_with(name)) return true;
  }
  return false;
}

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The index of the word the wrapper at `i` runs; nullopt when its options cannot be read
// (unknown, dynamic, or a command line of its own).
std::optional<size_t> WrappedCommand(const WrapperOptions& o, const Words& w, size_t i) {
  size_t j = i + 1;
  while (j < w.size()) {
    if (w[j].Dynamic()) return std::nullopt;
    const std::string_view t = w[j].text;
    if (t == "--") {
      ++j;
      break;
    }
    if (t.starts_with("--")) {
      const size_t eq = t.find('=');
      const std::string_view name = t.substr(2, eq == std::string_view::npos ? t.npos : eq - 2);
      if (LongIn(name, o.long_valued)) {
        j += eq == std::string_view::npos ? 2 : 1;
      } else if (LongIn(name, o.long_flags)) {
        ++j;
      } else {
        return std::nullopt;
      }
      continue;
    }
    if (t == "-" && o.assignments) {  // env's old spelling of -i
      ++j;
      continue;
    }
    if (t.size() < 2 || t[0] != '-') break;
    if (o.numeric && AllDigits(t.substr(1))) {
      ++j;
      continue;
    }
    size_t advance = 1;
    for (size_t k = 1; k < t.size(); ++k) {
      const char c = t[k];
      if (o.short_valued.find(c) != std::string_view::npos) {
        if (k + 1 == t.size()) advance = 2;
        break;
      }
      if (o.short_flags.find(c) == std::string_view::npos) return std::nullopt;
    }
    j += advance;
  }
  if (o.assignments) {
    while (j < w.size() && w[j].text.find('=') != std::string::npos) {
      if (w[j].Dynamic()) return std::nullopt;
      ++j;
    }
  }
  j += static_cast<size_t>(o.operands);
  return j;
}

// find -exec and its kin run a command of their own on every file found.
bool RunsFoundFiles(const Words& w, size_t i) {
  for (size_t k = i + 1; k < w.size(); ++k) {
    const std::string_view t = w[k].text;
    if (t == "-exec" || t == "-execdir" || t == "-ok" || t == "-okdir") return true;
  }
  return false;
}

bool HasOptionLetter(const Words& w, size_t i, char letter) {
  for (size_t k = i + 1; k < w.size(); ++k) {
    const std::string_view t = w[k].text;
    if (t.size() >= 2 && t[0] == '-' && t[1] != '-' && t.find(letter) != std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Builtins that keep a text to run later or rebind a command name: trap's action, an alias,
// mapfile's and compgen's -C callback, hash -p (a name for another program), enable -f (a
// builtin loaded from a file).
bool BuiltinRunsText(std::string_view name, const Words& w, size_t i) {
  if (name == "trap" || name == "alias") return w.size() > i + 1;
  if (name == "mapfile" || name == "readarray" || name == "compgen" || name == "complete") {
    return HasOptionLetter(w, i, 'C');
  }
  if (name == "hash") return HasOptionLetter(w, i, 'p');
  if (name == "enable") return HasOptionLetter(w, i, 'f');
  return false;
}

// Variables that name a program or a file of code which the command (or git, a pager, the
// dynamic loader, a later shell) then runs.
bool NamesProgramVariable(std::string_view assignment) {
  const std::string_view name = assignment.substr(0, assignment.find_first_of("+[="));
  static constexpr std::array<std::string_view, 19> kNames = {
      "PATH",       "PAGER",         "MANPAGER",  "GIT_PAGER",  "GIT_EXTERNAL_DIFF",
      "GIT_EDITOR", "GIT_SEQUENCE_EDITOR", "EDITOR", "VISUAL",  "GIT_SSH",
      "GIT_SSH_COMMAND", "GIT_ASKPASS", "SSH_ASKPASS", "GIT_PROXY_COMMAND", "GIT_EXEC_PATH",
      "LESSOPEN",   "LESSCLOSE",     "BASH_ENV",  "ENV"};
  for (std::string_view n : kNames) {
    if (n == name) return true;
  }
  return name.starts_with("GIT_CONFIG") || name.starts_with("LD_") ||
         name == "PROMPT_COMMAND" || name.starts_with("BASH_FUNC_");
}

// A program variable set in front of the command, as an operand of env or exported by a
// declaring builtin: what runs then is not on the line.
bool SetsProgramVariable(const ShellCommand& command, std::string_view name, size_t i) {
  for (const ShellWord& a : command.assignments) {
    if (NamesProgramVariable(a.text)) return true;
  }
  static constexpr std::array<std::string_view, 6> kDeclaring = {
      "env", "export", "declare", "typeset", "local", "readonly"};
  if (std::find(kDeclaring.begin(), kDeclaring.end(), name) == kDeclaring.end()) return false;
  for (size_t k = i + 1; k < command.words.size(); ++k) {
    const std::string& t = command.words[k].text;
    if (t.find('=') != std::string::npos && NamesProgramVariable(t)) return true;
  }
  return false;
}

// git's own options before the subcommand: -c and --config-env set any configuration, aliases
// with "!" and program settings included, and --exec-path picks the programs; only settings
// that run nothing are seen through.
bool GitRunsConfiguredCode(const Words& w, size_t i) {
  auto harmless = [](std::string_view setting) {
    const std::string key = ToLowerASCII(setting.substr(0, setting.find('=')));
    static constexpr std::array<std::string_view, 7> kSections = {
        "user.", "color.", "advice.", "init.", "log.", "i18n.", "format.pretty"};
    for (std::string_view s : kSections) {
      if (key.starts_with(s)) return true;
    }
    return key == "safe.directory" || key == "core.quotepath" || key == "core.autocrlf";
  };
  for (size_t k = i + 1; k < w.size(); ++k) {
    const std::string_view t = w[k].text;
    if (!t.starts_with('-')) return false;
    if (t == "-c") {
      if (k + 1 < w.size() && (w[k + 1].Dynamic() || !harmless(w[k + 1].text))) return true;
      ++k;
    } else if (t == "--config-env" || t.starts_with("--config-env=") ||
               t.starts_with("--exec-path=")) {
      return true;
    } else if (t == "-C" || t == "--git-dir" || t == "--work-tree" || t == "--namespace") {
      ++k;
    }
  }
  return false;
}

}  // namespace

// Shells and interpreters of command texts, and programs whose job is to run the command
// named by their arguments (under other limits, users, namespaces, tracers or displays).
bool RunsUnseenCode(std::string_view name) {
  static constexpr std::array<std::string_view, 48> kRunners = {
      "bash",       "sh",         "dash",       "zsh",        "ksh",         "mksh",
      "fish",       "busybox",    "eval",       "xargs",      "sudo",        "doas",
      "su",         "source",     ".",          "taskset",     "ionice",
      "chrt",       "flock",      "unshare",    "chroot",     "setpriv",     "strace",
      "ltrace",     "script",     "prlimit",    "nsenter",    "runuser",     "sg",
      "pkexec",     "unbuffer",   "catchsegv",  "faketime",   "numactl",     "eatmydata",
      "fakeroot",   "proot",      "firejail",   "systemd-run", "chpst",      "daemonize",
      "dbus-run-session", "xvfb-run", "parallel", "watch",     "rlwrap",      "valgrind",
      "run-parts"};
  for (std::string_view r : kRunners) {
    if (r == name) return true;
  }
  return false;
}

bool InterpretsProgramText(std::string_view command_name) {
  const std::string name = ToLowerASCII(command_name);
  static constexpr std::string_view kInterpreters[] = {
      "python", "node",    "nodejs", "deno", "perl",  "ruby", "php",  "lua",  "luajit",
      "rscript", "tclsh",  "wish",   "pwsh", "powershell", "osascript", "awk", "gawk",
      "mawk",   "nawk",    "julia",  "irb",  "jshell", "groovy", "scala", "elixir", "erl"};
  for (std::string_view i : kInterpreters) {
    if (name == i) return true;
    // Versioned names: python3, python3.12, perl5.36, lua5.4.
    if (name.starts_with(i) && name.size() > i.size() && name[i.size()] >= '0' && name[i.size()] <= '9') {
      return true;
    }
  }
  return false;
}

std::string CommandView::Text() const {
  std::string out;
  for (const std::string& w : words) {
    if (!out.empty()) out.push_back(' ');
    out += w;
  }
  return out;
}

CommandView ViewOf(const ShellCommand& command) {
  CommandView view;
  const Words& w = command.words;
  size_t i = 0;
  for (const ShellWord& a : command.assignments) {
    view.opaque = view.opaque || NamesProgramVariable(a.text);
  }
  while (i < w.size() && !view.opaque) {
    if (w[i].Dynamic()) {
      view.opaque = true;
      break;
    }
    const std::string_view name = CommandName(w[i].text);
    if (RunsUnseenCode(name) || BuiltinRunsText(name, w, i) ||
        SetsProgramVariable(command, name, i) || (name == "git" && GitRunsConfiguredCode(w, i)) ||
        (name == "find" && RunsFoundFiles(w, i))) {
      view.opaque = true;
      break;
    }
    const Wrapper* wrapper = FindWrapper(name);
    if (wrapper == nullptr) break;
    std::optional<size_t> next = WrappedCommand(wrapper->options, w, i);
    if (!next) {
      view.opaque = true;
      break;
    }
    if (*next >= w.size()) break;  // alone, the wrapper is the command
    i = *next;
  }
  for (size_t k = i; k < w.size(); ++k) {
    view.words.push_back(k == i ? std::string(CommandName(w[k].text)) : w[k].text);
    view.dynamic.push_back(w[k].Dynamic());
  }
  return view;
}

std::vector<CommandView> CommandViews(const ShellLine& line) {
  std::vector<CommandView> out;
  for (const ShellCommand& c : line.commands) {
    CommandView view = ViewOf(c);
    // An assignment alone runs nothing, unless it names a program that a later command runs.
    if (!c.words.empty() || view.opaque) out.push_back(std::move(view));
  }
  return out;
}

}  // namespace vusk::permission::internal
