/*
 * Decides whether a tool call may run while the agent is planning, and offers helpers that
 * recognise file-writing shell commands and normalise commands and arguments for comparison.
 * PlanModeBlocked judges by tool name and read-only flag and passes bash calls to
 * PlanModeBashBlocked, which rejects shell operators, then looks for a listed command prefix and
 * checks that command's arguments. Both return whether the call is blocked and, if so, the message
 * to show. The tests work on text and do not parse shell syntax.
 */
#include "internal/agent/plan_mode.h"

#include <array>
#include <vector>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/tool/builtin/bash_args.h"
#include "internal/tool/builtin/shell_quotes.h"

namespace vusk::agent {
namespace {

const std::set<std::string>& DeniedTools() {
  static const std::set<std::string> s = {"write_file", "edit_file", "multi_edit", "apply_patch"};
  return s;
}

// Longer operators come before their parts, so the message for "ls && pwd" quotes "&&" and not
// "&". Keep that order when adding one.
constexpr std::array<std::string_view, 13> kBashMetachars = {
    "&&", "||", ">>", "<<", "$(", "`", ";", "|", ">", "<", "&", "\n", "\r"};

// Entries must be lower case, because they are compared with the lowered command.
constexpr std::array<std::string_view, 27> kSafeBashCommands = {
    "git status", "git diff", "git log",  "git show", "git ls-files", "git grep", "git blame",
    "ls",         "cat",      "grep",     "find",     "head",         "tail",     "pwd",
    "echo",       "wc",       "which",    "type",     "uname",        "hostname", "go version",
    "go list",    "go doc",   "go vet",   "node -v",  "npm list",     "python --version"};

// find actions that write or run something; -fprint0 writes a file like -fprint.
const std::set<std::string>& FindWriteArgs() {
  static const std::set<std::string> s = {"-delete", "-exec", "-execdir", "-ok",  "-okdir",
                                          "-fprint", "-fprint0", "-fprintf", "-fls"};
  return s;
}

const std::set<std::string>& GoWriteOrExecArgs() {
  // Holds the bare flags; the forms with "=" are matched by prefix where this set is used.
  static const std::set<std::string> s = {"-fix", "-mod", "-modfile", "-toolexec", "-vettool"};
  return s;
}

bool StartsWith(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(0, p.size()) == p;
}

// Splits at Unicode white space.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  size_t start = std::string_view::npos;
  while (pos < s.size()) {
    // A negative rune is treated as part of a word, not as a separator. The returned views point
    // into s, so s must outlive them.
    auto [rune, len] = DecodeRune(s, pos);
    bool space = rune >= 0 && IsSpace(static_cast<char32_t>(rune));
    if (space) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += static_cast<size_t>(len);
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

}  // namespace

bool PlanModeBashMatchesSafePrefix(std::string_view lower, std::string_view entry) {
  if (!StartsWith(lower, entry)) return false;
  if (lower.size() == entry.size()) return true;
  // Requires white space after the entry, so "ls -l" matches "ls" but "lsof" does not.
  auto [rune, len] = DecodeRune(lower, entry.size());
  return rune >= 0 && IsSpace(static_cast<char32_t>(rune));
}

// Returns the first refused argument, or an empty string when none is found. cmd keeps its
// original case because one check below depends on it.
std::string PlanModeUnsafeSafeCommandArg(std::string_view cmd, std::string_view entry) {
  auto fields = Fields(cmd);
  // Skips the words of the entry itself: for "git diff --stat" two words are skipped and only
  // "--stat" is examined.
  size_t skip = Fields(entry).size();
  if (fields.size() <= skip) return {};
  std::vector<std::string_view> args(fields.begin() + static_cast<long>(skip), fields.end());
  std::vector<std::string> lower;
  for (auto a : args) lower.push_back(ToLower(a));
  if (StartsWith(entry, "git ")) {
    for (const auto& a : lower) {
      if (a == "--output" || StartsWith(a, "--output=") || a == "--ext-diff") return a;
    }
  }
  if (entry == "find") {
    for (const auto& a : lower) {
      if (FindWriteArgs().count(a)) return a;
    }
  }
  if (entry == "go vet" || entry == "go list") {
    for (const auto& a : lower) {
      // A bare -mod is refused whatever follows it, while the joined form is refused only for
      // -mod=mod, so -mod=readonly passes.
      if (GoWriteOrExecArgs().count(a) || StartsWith(a, "-mod=mod") || StartsWith(a, "-modfile=") ||
          StartsWith(a, "-toolexec=") || StartsWith(a, "-vettool=")) {
        return a;
      }
    }
  }
  if (entry == "git grep") {
    for (size_t i = 0; i < args.size(); ++i) {
      // The short flag is compared in its original case, since -o is a different git grep option
      // from -O. The prefix test also catches a pager joined to the flag, as in -Oless.
      if (StartsWith(args[i], "-O") || StartsWith(lower[i], "--open-files-in-pager")) {
        return std::string(args[i]);
      }
    }
  }
  return {};
}

std::pair<bool, std::string> PlanModeBashBlocked(std::string_view args) {
  // The shell tool's own reader, so plan mode checks exactly the command the tool would run.
  auto decoded = builtin::DecodeBashArgs(args);
  if (!decoded.ok() || decoded->command.empty()) return {false, {}};
  // Trimming comes before the operator search, so a trailing newline does not count as an
  // operator.
  std::string cmd(TrimSpace(decoded->command));
  std::string lower = ToLower(cmd);
  for (auto op : kBashMetachars) {
    // Quotes make no difference here: a "|" inside a quoted grep pattern is refused as well.
    if (lower.find(op) != std::string::npos) {
      return {true, "blocked: bash command in plan mode must not contain shell operators (" +
                        Quote(op) + "). Use separate calls for chained commands."};
    }
  }
  for (auto entry : kSafeBashCommands) {
    if (!PlanModeBashMatchesSafePrefix(lower, entry)) continue;
    std::string bad = PlanModeUnsafeSafeCommandArg(cmd, entry);
    // The first matching entry decides; later entries are not tried.
    if (bad.empty()) return {false, {}};
    return {true, "blocked: bash command in plan mode uses a write-capable argument (" + Quote(bad) +
                      "). Use a read-only command while planning."};
  }
  return {true, "blocked: bash commands in plan mode must be read-only. " + Quote(cmd) +
                    " is not in the safe command list. Use read-only tools for exploration, then "
                    "exit plan mode to run this command."};
}

std::pair<bool, std::string> PlanModeBlocked(std::string_view name, bool read_only, std::string_view args,
                                             const std::set<std::string>* allowed) {
  // The order matters: a read-only tool passes at once, and the denied names are tested before the
  // allowed set, so listing write_file there does not unlock it.
  if (read_only) return {false, {}};
  std::string n(name);
  if (DeniedTools().count(n)) {
    return {true, "blocked: " + Quote(name) +
                      " is not available in plan mode. Keep exploring with read-only tools — the "
                      "user will be asked to approve the plan before any changes are made."};
  }
  // A null set means no exceptions. If bash is in the set, the call passes without the command
  // check below.
  if (allowed && allowed->count(n)) return {false, {}};
  if (name != "bash") {
    return {true, "blocked: " + Quote(name) +
                      " is a writer tool and plan mode is read-only. Keep exploring with read-only "
                      "tools, then write your plan as your reply — the user will be asked to "
                      "approve it before any changes are made."};
  }
  return PlanModeBashBlocked(args);
}

// Expects lowered text. Both "open(" and a sign of writing must appear: open('f', 'wb') matches
// through , 'w while open('f') does not match.
bool ShellPythonOpenWrites(std::string_view lower) {
  if (lower.find("open(") == std::string_view::npos) return false;
  static constexpr std::array<std::string_view, 13> kWrites = {
      ".write(",  ", 'w",    ", \"w",    ", 'a",     ", \"a",     ", 'x",    ", \"x",  "mode='w",
      "mode=\"w", "mode='a", "mode=\"a", "mode='x", "mode=\"x"};
  for (auto w : kWrites) {
    if (lower.find(w) != std::string_view::npos) return true;
  }
  return false;
}

namespace {

// A ">" outside quotes that does not send only errors ("2>") somewhere.
bool HasShellWriteRedirect(std::string_view command) {
  // So "echo a > f" counts as a write, while "make 2>log" does not.
  return builtin::FindOutsideQuotes(command, [&](size_t i) {
           return command[i] == '>' && !(i > 0 && command[i - 1] == '2');
         }) != std::string_view::npos;
}

}  // namespace

bool IsShellFileWriteCommand(std::string_view command) {
  std::string lower = ToLower(command);
  if (ShellPythonOpenWrites(lower)) return true;
  for (std::string_view w : {"set-content", "add-content", "out-file", "sed -i", "perl -pi"}) {
    if (lower.find(w) != std::string::npos) return true;
  }
  return HasShellWriteRedirect(command);
}

// Runs of white space become one space, also inside quotes, so the result may mean something
// different from the command and is not a replacement for it.
std::string NormalizeShellCommand(std::string_view command) {
  std::string out;
  for (auto f : Fields(command)) {
    if (!out.empty()) out.push_back(' ');
    out.append(f);
  }
  return out;
}

// Makes argument texts that differ only in spacing or member order compare equal: {"b":1, "a":2}
// becomes {"a":2,"b":1}. Text that cannot be parsed or written is returned trimmed.
std::string CanonicalToolArgs(std::string_view args) {
  auto parsed = json::Parse(args, json::ReadOptions{.allow_duplicate_keys = true});
  if (!parsed.ok()) return std::string(TrimSpace(args));
  // Map objects are kept sorted by key, which gives the canonical member order.
  auto text = json::Write(*parsed);
  if (!text.ok()) return std::string(TrimSpace(args));
  // Parses with exceptions off, so a failure shows up as a discarded value and not as a throw.
  json::Map sorted = json::Map::parse(*text, nullptr, false);
  if (sorted.is_discarded()) return std::string(TrimSpace(args));
  return json::Write(sorted).value_or(std::string(TrimSpace(args)));
}

}  // namespace vusk::agent
