#include "internal/permission/bash_readonly.h"

#include <array>
#include <map>
#include <set>

#include "internal/base/strings.h"
#include "internal/permission/match.h"
#include "internal/permission/permission.h"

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
// scripts and procedural macros.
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

// Words that expand a variable, or name a dotenv file (the credentials file among them), the
// product's home folder, a process environment (/proc/<pid>/environ), or a hidden name through
// a glob or brace expansion.
bool RevealsSecrets(std::string_view word) {
  for (size_t i = 0; i + 1 < word.size(); ++i) {
    const char n = word[i + 1];
    if (word[i] == '$' &&
        ((n >= 'A' && n <= 'Z') || (n >= 'a' && n <= 'z') || n == '_' || n == '{')) {
      return true;
    }
  }
  // The shell removes quotes and backslashes before the program sees the name.
  std::string plain;
  for (char c : word) {
    if (c != '\'' && c != '"' && c != '\\') plain.push_back(c);
  }
  auto secret_name = [](std::string_view name) {
    return name.starts_with(".env") || name == ".vusk" || name == "environ";
  };
  size_t start = 0;
  while (start <= plain.size()) {
    size_t end = plain.find_first_of("/=:", start);
    if (end == std::string::npos) end = plain.size();
    std::string_view comp = std::string_view(plain).substr(start, end - start);
    if (comp.starts_with('.') && comp.find_first_of("*?[{") != std::string_view::npos) return true;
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
    return AnyArg(
        args, [](std::string_view a) { return ShortOption(a, 'o') || LongOption(a, "--output"); });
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
  if (tool == "go" && sub == "vet") {
    return AnyArg(args, [](std::string_view a) {
      return a.starts_with("-vettool") || a.starts_with("--vettool");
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
  std::vector<std::string_view> words = internal::Fields(command);
  const std::string first = ToLowerASCII(words[0]);
  for (size_t i = 1; i < words.size(); ++i) {
    if (RevealsSecrets(words[i])) return false;
  }
  if (ReadOnlyCommands().contains(first)) {
    return !HasUnsafeReadOnlyArgs(first, Args(words.begin() + 1, words.end()));
  }
  if (words.size() < 2) return false;
  auto it = ReadOnlyPrefixes().find(first);
  if (it == ReadOnlyPrefixes().end()) return false;
  const std::string sub = ToLowerASCII(words[1]);
  if (!it->second.contains(sub)) return false;
  return !HasUnsafePrefixArgs(first, sub, Args(words.begin() + 2, words.end()));
}

std::string BashDangerWarning(std::string_view command) {
  command = TrimSpace(command);
  for (const DangerPattern& d : kDangerousPatterns) {
    if (MatchGlob(d.pattern, command)) return std::string(d.label);
  }
  return {};
}

}  // namespace vusk::permission
