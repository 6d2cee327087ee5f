#include "internal/permission/bash_readonly.h"

#include <algorithm>
#include <array>
#include <map>
#include <set>

#include "internal/base/strings.h"
#include "internal/permission/git_readonly.h"
#include "internal/permission/match.h"
#include "internal/permission/permission.h"
#include "internal/permission/shell_words.h"

namespace vusk::permission {
namespace {

using Args = std::vector<std::string_view>;

// `env` and `printenv` are not here: alone they print the whole environment, which may hold the
// user's tokens, and the model would see it.
const std::set<std::string, std::less<>>& ReadOnlyCommands() {
  static const std::set<std::string, std::less<>> kCommands = {
      "cat",     "head",     "tail",    "less",     "more",     "ls",   "find", "locate", "which",
      "whereis", "type",     "grep",    "egrep",    "fgrep",    "rg",   "echo", "printf", "pwd",
      "cd",      "whoami",   "id",      "uname",    "hostname", "date", "wc",   "sort",   "uniq",
      "cut",     "tr",       "stat",    "file",     "du",       "df",   "ps",   "top",    "htop",
      "diff",    "cmp",      "comm",    "man",      "info",     "help", "true", "false",  "test",
      "[",       "basename", "dirname", "realpath", "readlink"};
  return kCommands;
}

// `cargo check` and `cargo doc` are not here: they build the project, which runs its build
// scripts and procedural macros. Every tool here but git may send its request beyond this machine
// (OutwardTool).
const std::map<std::string, std::set<std::string, std::less<>>, std::less<>>& ReadOnlyPrefixes() {
  static const std::map<std::string, std::set<std::string, std::less<>>, std::less<>> kPrefixes = {
      {"git",
       {"log", "status", "diff", "show", "tag", "blame", "grep", "ls-files", "ls-tree", "rev-parse",
        "rev-list", "describe", "reflog", "shortlog", "whatchanged", "cherry", "cat-file",
        "for-each-ref", "name-rev"}},
      {"go", {"vet", "doc", "list", "version", "env"}},
      {"npm", {"ls", "list", "view", "info", "outdated", "audit"}},
      {"cargo", {"search"}},
      {"docker", {"ps", "images", "inspect", "logs", "stats", "info", "version"}},
      {"kubectl", {"get", "describe", "logs", "explain", "api-resources", "api-versions"}},
  };
  return kPrefixes;
}


struct DangerPattern {
  std::string_view pattern;
  std::string_view label;
};

constexpr std::array<DangerPattern, 15> kDangerousPatterns = {{
    {"rm -rf*", "recursive delete"},
    {"rm -r *", "recursive delete"},
    {"rm -fr*", "recursive delete"},
    {"git push*--force*", "force push"},
    {"git push*-f*", "force push"},
    {"git reset --hard*", "hard reset"},
    {"git clean -f*", "force clean"},
    {"chmod 777*", "world-writable"},
    {"chmod -R 777*", "world-writable recursive"},
    {"chown *", "ownership change"},
    {"sudo *", "superuser"},
    {"mkfs*", "filesystem format"},
    {"dd if=*", "raw device write"},
    {"fdisk*", "partition table"},
    {"> /dev/*", "device overwrite"},
}};

bool AnyArg(const Args& args, auto pred) {
  for (std::string_view a : args) {
    if (pred(a)) return true;
  }
  return false;
}

bool OneOf(std::string_view a, std::initializer_list<std::string_view> set) {
  for (std::string_view s : set) {
    if (a == s) return true;
  }
  return false;
}

// The read-only tools that ask a service for what they show: a package registry (npm, cargo;
// go downloads modules and toolchains for any sub-command), a container engine (docker, which
// may be another machine's) or a cluster (kubectl). The request carries the command's words, so
// such a "read" sends whatever they hold to whichever address they name.
bool OutwardTool(std::string_view tool) { return OneOf(tool, {"go", "npm", "cargo", "docker", "kubectl"}); }

// A cluster of short options ("-ro") that holds `letter`.
bool ShortClusterHas(std::string_view a, char letter) {
  if (a.size() < 2 || a[0] != '-' || a[1] == '-') return false;
  bool has = false;
  for (char c : a.substr(1)) {
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
    if (c == letter) has = true;
  }
  return has;
}

// `--name`, `--name=value` or an abbreviation of at least three characters that the option
// parser would expand to `full` ("--out=x" for "--output").
bool LongOption(std::string_view a, std::string_view full) {
  if (!a.starts_with("--")) return false;
  std::string_view name = a.substr(0, a.find('='));
  return name.size() >= 3 && full.starts_with(name);
}

// A short option that takes its value attached or in a cluster (-ofile, -ro file).
bool ShortOption(std::string_view a, char letter) {
  return (a.size() >= 2 && a[0] == '-' && a[1] == letter) || ShortClusterHas(a, letter);
}

// `pattern` read as a file name pattern (unquoted *, ? and [...] of the word) matches `name`.
bool PatternMatches(std::string_view pattern, std::string_view name, bool glob) {
  if (!glob) return pattern == name;
  size_t p = 0, t = 0, star = std::string_view::npos, star_t = 0;
  while (t < name.size()) {
    if (p < pattern.size() && pattern[p] == '[') {
      size_t close = pattern.find(']', p + 2);
      if (close != std::string_view::npos) {
        std::string_view set = pattern.substr(p + 1, close - p - 1);
        const bool negate = !set.empty() && (set[0] == '!' || set[0] == '^');
        if (negate) set.remove_prefix(1);
        bool in = false;
        for (size_t k = 0; k < set.size(); ++k) {
          if (k + 2 < set.size() && set[k + 1] == '-') {
            in = in || (name[t] >= set[k] && name[t] <= set[k + 2]);
            k += 2;
          } else {
            in = in || name[t] == set[k];
          }
        }
        if (in != negate) {
          p = close + 1;
          ++t;
          continue;
        }
      }
    }
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == name[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      star = p++;
      star_t = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++star_t;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

// A word that names a dotenv file (the credentials file among them), the product's home folder,
// an older key file (vusk/credentials), a process environment (/proc/<pid>/environ in any
// spelling, globs included), or a hidden name through a glob.
bool RevealsSecrets(const internal::ShellWord& word) {
  auto secret_name = [](std::string_view name) {
    return name.starts_with(".env") || name == ".vusk" || name == "environ";
  };
  const std::string& plain = word.text;
  bool after_proc = false;
  bool after_vusk = false;
  size_t start = 0;
  while (start <= plain.size()) {
    size_t end = plain.find_first_of("/=:", start);
    if (end == std::string::npos) end = plain.size();
    std::string_view comp = std::string_view(plain).substr(start, end - start);
    const bool glob = word.glob && comp.find_first_of("*?[") != std::string_view::npos;
    if (glob && comp.starts_with('.')) return true;
    if (glob && after_proc && PatternMatches(comp, "environ", true)) return true;
    if (after_vusk && PatternMatches(comp, "credentials", glob)) return true;
    if (PatternMatches(comp, "proc", glob)) after_proc = true;
    after_vusk = PatternMatches(comp, "vusk", glob);
    size_t s = 0;
    while (s <= comp.size()) {
      size_t e = comp.find_first_of("{},", s);
      if (e == std::string_view::npos) e = comp.size();
      if (secret_name(comp.substr(s, e - s))) return true;
      s = e + 1;
    }
    start = end + 1;
  }
  return false;
}

// A glob the shell could expand into an option word ("*" meets a file named "-o").
bool GlobCanBeOption(const internal::ShellWord& word) {
  if (!word.glob || word.text.empty()) return false;
  const char c = word.text[0];
  return c == '-' || c == '*' || c == '?' || c == '[';
}

// Commands with an option that writes, runs a program or sets something (see the tables below).
bool HasDangerousOptions(std::string_view command) {
  return OneOf(command, {"find", "sort", "rg", "man", "less", "info", "uniq", "ps", "file", "date",
                         "hostname"});
}

// BSD-style ps option words (letters, no dash) with `e`, dash options with `E`, or any word
// naming environ: the output would show process environments.
bool PsShowsEnvironment(const Args& args) {
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    if (ToLowerASCII(a).find("environ") != std::string::npos) return true;
    if (a.starts_with("--")) continue;
    if (a.starts_with('-')) {
      if (a.find('E') != std::string_view::npos) return true;
      continue;
    }
    const bool letters = std::all_of(a.begin(), a.end(), [](char c) {
      return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    const bool option_value = i > 0 && args[i - 1].starts_with('-');
    if (letters && !option_value && a.find('e') != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

bool HasUnsafeReadOnlyArgs(std::string_view command, const Args& args) {
  if (command == "env" || command == "printenv") return true;
  if (command == "find") {
    return AnyArg(args, [](std::string_view a) {
      return OneOf(a, {"-exec", "-execdir", "-ok", "-okdir", "-delete", "-fprint", "-fprint0",
                       "-fprintf", "-fls"});
    });
  }
  if (command == "sort") {
    return AnyArg(args, [](std::string_view a) {
      return a.starts_with("-o") || ShortClusterHas(a, 'o') || LongOption(a, "--output") ||
             LongOption(a, "--compress-program");
    });
  }
  if (command == "rg") {
    return AnyArg(args, [](std::string_view a) {
      return a == "--pre" || a.starts_with("--pre=") || a == "--hostname-bin" ||
             a.starts_with("--hostname-bin=");
    });
  }
  if (command == "man") {
    // A pager or browser of the caller's choice runs as a program.
    return AnyArg(args, [](std::string_view a) {
      return ShortOption(a, 'P') || ShortOption(a, 'H') || LongOption(a, "--pager") ||
             LongOption(a, "--html");
    });
  }
  if (command == "less") {
    // "+cmd" runs less commands at start (including shell escapes); -o/-O write a log file.
    return AnyArg(args, [](std::string_view a) {
      return a.starts_with('+') || ShortOption(a, 'o') || ShortOption(a, 'O') ||
             LongOption(ToLowerASCII(a), "--log-file");
    });
  }
  if (command == "info") {
    // --dribble records the keystrokes in a file.
    return AnyArg(args, [](std::string_view a) {
      return ShortOption(a, 'o') || LongOption(a, "--output") || LongOption(a, "--dribble");
    });
  }
  if (command == "ps") return PsShowsEnvironment(args);
  if (command == "file") {
    // -C compiles a magic file next to the named one.
    return AnyArg(args, [](std::string_view a) {
      return ShortOption(a, 'C') || ShortOption(a, 'm') || LongOption(a, "--compile") ||
             LongOption(a, "--magic-file");
    });
  }
  if (command == "date") {
    // Anything but an output format or zone choice may set the clock.
    return AnyArg(args, [](std::string_view a) {
      return !(a.starts_with('+') || OneOf(a, {"-u", "--utc", "--universal", "-R", "--rfc-email"}) ||
               a.starts_with("-I") || a.starts_with("--iso-8601") || a.starts_with("--rfc-3339"));
    });
  }
  if (command == "hostname") {
    // A name or -F/-b sets the host name; only the display options read it.
    return AnyArg(args, [](std::string_view a) {
      return !OneOf(a, {"-s", "-f", "-d", "-i", "-I", "-A", "-a", "-y", "--short", "--fqdn",
                        "--long", "--domain", "--ip-address", "--all-ip-addresses", "--all-fqdns",
                        "--alias"});
    });
  }
  if (command == "uniq") {
    // A second operand is an output file, truncated before the input is read.
    int operands = 0;
    for (std::string_view a : args) {
      if (a == "-" || !a.starts_with('-')) ++operands;
    }
    return operands >= 2;
  }
  return false;
}

bool HasUnsafePrefixArgs(std::string_view tool, std::string_view sub, const Args& args) {
  if (tool == "go" && sub == "env") {
    return AnyArg(args, [](std::string_view a) { return a == "-w" || a == "-u"; });
  }
  if (tool == "go" && (sub == "vet" || sub == "list")) {
    // -toolexec runs a program around every build step; -vettool replaces the checker.
    return AnyArg(args, [](std::string_view a) {
      return a.starts_with("-vettool") || a.starts_with("--vettool") ||
             a.starts_with("-toolexec") || a.starts_with("--toolexec");
    });
  }
  if (tool == "git" && (sub == "log" || sub == "diff" || sub == "show")) {
    return AnyArg(args, [](std::string_view a) {
      return a == "--output" || a.starts_with("--output=") || LongOption(a, "--output");
    });
  }
  if (tool == "git" && sub == "grep") {
    // -O/--open-files-in-pager runs the named program on the matching files.
    return AnyArg(args, [](std::string_view a) {
      return ShortOption(a, 'O') || LongOption(a, "--open-files-in-pager");
    });
  }
  if (tool == "git" && sub == "reflog") {
    return AnyArg(args, [](std::string_view a) { return OneOf(a, {"expire", "delete", "drop"}); });
  }
  if (tool == "git" && sub == "tag") {
    return !args.empty() && args[0] != "-l" && args[0] != "--list";
  }
  if (tool == "npm" && sub == "audit") {
    return AnyArg(args, [](std::string_view a) { return a == "fix"; });
  }
  if (tool == "kubectl") {
    return AnyArg(args, [](std::string_view a) { return ToLowerASCII(a).starts_with("secret"); });
  }
  return false;
}

bool IsReadOnlyBashSubject(std::string_view command) {
  command = TrimSpace(command);
  if (command.empty() || internal::ContainsShellSyntax(command)) return false;
  const internal::ShellLine line = internal::ReadShellLine(command);
  if (line.incomplete || line.compound || line.commands.size() != 1) return false;
  const internal::ShellCommand& cmd = line.commands.front();
  if (!cmd.redirects.empty() || cmd.words.empty()) return false;
  // git's folder and pager options come before its sub-command; they are read past.
  const std::optional<internal::GitSpelling> git = internal::ReadGitSpelling(cmd);
  if (!cmd.assignments.empty() && !git) return false;
  std::vector<internal::ShellWord> words = cmd.words;
  if (git) words.erase(words.begin() + 1, words.begin() + static_cast<std::ptrdiff_t>(git->sub));
  // The shell decides the value of an expansion, a brace list or a glob in the command word.
  for (const internal::ShellWord& w : words) {
    if (w.expands || w.braces) return false;
  }
  if (words[0].glob) return false;
  for (size_t i = 1; i < words.size(); ++i) {
    if (RevealsSecrets(words[i])) return false;
  }
  const std::string first = ToLowerASCII(words[0].text);
  Args args;
  for (size_t i = 1; i < words.size(); ++i) args.push_back(words[i].text);
  auto globs_can_be_options = [&](size_t from) {
    for (size_t i = from; i < words.size(); ++i) {
      if (GlobCanBeOption(words[i])) return true;
    }
    return false;
  };
  if (ReadOnlyCommands().contains(first)) {
    if (HasUnsafeReadOnlyArgs(first, args)) return false;
    // Options that write or run something must not come from a file name either, nor may a
    // glob give uniq its output operand.
    if (first == "uniq" && std::any_of(words.begin(), words.end(), [](const auto& w) {
          return w.glob;
        })) {
      return false;
    }
    return !(HasDangerousOptions(first) && globs_can_be_options(1));
  }
  if (words.size() < 2) return false;
  auto it = ReadOnlyPrefixes().find(first);
  if (it == ReadOnlyPrefixes().end()) return false;
  const std::string sub = ToLowerASCII(words[1].text);
  if (!it->second.contains(sub)) return false;
  if (globs_can_be_options(2)) return false;
  return !HasUnsafePrefixArgs(first, sub, Args(args.begin() + 1, args.end()));
}

std::optional<std::string> ReadOnlyGitFolder(std::string_view command, std::string_view work_dir) {
  if (!IsReadOnlyBashSubject(command)) return std::nullopt;
  const internal::ShellLine line = internal::ReadShellLine(TrimSpace(command));
  const std::optional<internal::GitSpelling> git = internal::ReadGitSpelling(line.commands.front());
  if (!git) return std::nullopt;
  return internal::GitFolder(work_dir, *git);
}

BashRead ReadOnlyBashIn(std::string_view command, std::string_view work_dir) {
  if (!IsReadOnlyBashSubject(command)) return {};
  const internal::ShellLine line = internal::ReadShellLine(TrimSpace(command));
  const internal::ShellCommand& cmd = line.commands.front();
  const std::optional<internal::GitSpelling> git = internal::ReadGitSpelling(cmd);
  if (!git) return {.read_only = true, .talks_outside = OutwardTool(ToLowerASCII(cmd.words[0].text))};
  const internal::GitReadPlace place = internal::GitReadPlaceOf(cmd, *git, work_dir);
  return {.read_only = place.programs_off, .talks_outside = place.fetches};
}

bool IsReadOnlyBashSubjectIn(std::string_view command, std::string_view work_dir) {
  return ReadOnlyBashIn(command, work_dir).read_only;
}

bool InDangerousFamily(std::string_view command) {
  const std::vector<std::string_view> words = internal::Fields(command);
  for (const DangerPattern& d : kDangerousPatterns) {
    // The pattern's leading literal words; a word with a wildcard gives its head and ends them.
    size_t i = 0;
    bool matched = true;
    bool any = false;
    for (std::string_view pw : internal::Fields(d.pattern)) {
      if (pw.starts_with('-') || pw.starts_with('>') || pw.find('=') != std::string_view::npos) {
        break;
      }
      const size_t star = pw.find_first_of("*?");
      const std::string_view head = pw.substr(0, star);
      if (head.empty()) break;
      const std::string word = i < words.size() ? ToLowerASCII(words[i]) : std::string();
      if (star == std::string_view::npos ? word != head : !word.starts_with(head)) {
        matched = false;
        break;
      }
      any = true;
      ++i;
      if (star != std::string_view::npos) break;
    }
    if (matched && any) return true;
  }
  return false;
}

std::string BashDangerWarning(std::string_view command) {
  command = TrimSpace(command);
  for (const DangerPattern& d : kDangerousPatterns) {
    if (MatchGlob(d.pattern, command)) return std::string(d.label);
  }
  return {};
}

}  // namespace vusk::permission
