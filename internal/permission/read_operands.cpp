#include "internal/permission/read_operands.h"

#include <algorithm>
#include <string>
#include <string_view>

namespace vusk::permission::internal {
namespace {

bool OneOf(std::string_view word, std::initializer_list<std::string_view> names) {
  return std::find(names.begin(), names.end(), word) != names.end();
}

// test's operators that look at a file rather than compare texts.
bool IsFileTest(std::string_view w) {
  if (OneOf(w, {"-nt", "-ot", "-ef"})) return true;
  return w.size() == 2 && w[0] == '-' && std::string_view("abcdefghkpLNOGrsStuwx").find(w[1]) != std::string_view::npos;
}

struct PatternSyntax {
  std::string_view short_values;                   // short options that take a value
  std::initializer_list<std::string_view> long_values;  // long options that take a separate value
};

// The options whose value is the next word (or the rest of the bundle), so that the first
// operand is found where the command finds it. An option missing here only makes a pattern
// count as a path (one more question), never the other way round.
constexpr std::string_view kGrepShort = "efmABCdD";
constexpr std::string_view kRgShort = "efgtTmABCjMErd";
const std::initializer_list<std::string_view> kGrepLong = {
    "--regexp", "--file", "--max-count", "--after-context", "--before-context", "--context",
    "--directories", "--devices", "--label", "--include", "--exclude", "--exclude-from",
    "--exclude-dir", "--binary-files", "--group-separator"};
const std::initializer_list<std::string_view> kRgLong = {
    "--regexp", "--file", "--glob", "--iglob", "--type", "--type-not", "--max-count",
    "--after-context", "--before-context", "--context", "--threads", "--max-columns", "--encoding",
    "--replace", "--max-depth", "--max-filesize", "--sort", "--sortr", "--type-add", "--type-clear",
    "--colors", "--color", "--path-separator", "--pre", "--pre-glob", "--engine",
    "--context-separator", "--field-match-separator", "--ignore-file", "--dfa-size-limit",
    "--regex-size-limit", "--hostname-bin", "--hyperlink-format", "--field-context-separator"};

// grep and rg: every word but the pattern and the values of -e / --regexp.
std::vector<ShellWord> SearchWords(const ShellCommand& cmd, bool rg) {
  const std::string_view shorts = rg ? kRgShort : kGrepShort;
  const auto& longs = rg ? kRgLong : kGrepLong;
  std::vector<ShellWord> out;
  std::vector<ShellWord> operands;
  bool pattern_given = false;  // by -e / --regexp / -f / --file
  bool listing = false;        // rg --files: every operand is a path
  bool options_end = false;
  for (size_t i = 1; i < cmd.words.size(); ++i) {
    const ShellWord& w = cmd.words[i];
    const std::string& t = w.text;
    if (options_end || t == "-" || !t.starts_with('-')) {
      operands.push_back(w);
      continue;
    }
    if (t == "--") {
      options_end = true;
      continue;
    }
    if (t.starts_with("--")) {
      const size_t eq = t.find('=');
      const std::string_view name = std::string_view(t).substr(0, eq);
      if (name == "--files") listing = true;
      const bool regexp = name == "--regexp";
      pattern_given = pattern_given || regexp || name == "--file";
      if (eq != std::string::npos) {
        if (!regexp) out.push_back(w);  // the value after "=" may be a file
        continue;
      }
      if (std::find(longs.begin(), longs.end(), name) != longs.end() && i + 1 < cmd.words.size()) {
        ++i;
        if (!regexp) out.push_back(cmd.words[i]);
      }
      continue;
    }
    // A bundle of short options: the first that takes a value takes the rest, or the next word.
    for (size_t k = 1; k < t.size(); ++k) {
      if (shorts.find(t[k]) == std::string_view::npos) continue;
      const bool regexp = t[k] == 'e';
      pattern_given = pattern_given || regexp || t[k] == 'f';
      if (k + 1 < t.size()) {
        // "-f/etc/x": the value is the rest of the word.
        ShellWord value = w;
        value.text = t.substr(k + 1);
        value.tilde = false;
        if (!regexp) out.push_back(std::move(value));
      } else if (i + 1 < cmd.words.size()) {
        ++i;
        if (!regexp) out.push_back(cmd.words[i]);
      }
      break;
    }
  }
  const size_t first_path = pattern_given || listing ? 0 : 1;
  for (size_t k = first_path; k < operands.size(); ++k) out.push_back(operands[k]);
  return out;
}

}  // namespace

bool LineFeedsNames(const ShellLine& line) {
  for (const ShellCommand& cmd : line.commands) {
    auto substitutes = [](const ShellWord& w) {
      return w.raw.find("$(") != std::string::npos || w.raw.find('`') != std::string::npos ||
             w.raw.find("<(") != std::string::npos || w.raw.find(">(") != std::string::npos;
    };
    if (std::any_of(cmd.words.begin(), cmd.words.end(), substitutes) ||
        std::any_of(cmd.assignments.begin(), cmd.assignments.end(), substitutes)) {
      return true;
    }
    for (const Redirect& r : cmd.redirects) {
      if (substitutes(r.target)) return true;
    }
    if (cmd.words.empty()) continue;
    if (cmd.words.front().Dynamic()) return true;
    const std::string_view name = CommandName(cmd.words.front().text);
    // Loops bind names to text too: "while read f", "for f in …".
    if (OneOf(name, {"xargs", "parallel", "sh", "bash", "dash", "zsh", "ksh", "mksh", "fish", "eval",
                     "source", ".", "read", "mapfile", "readarray", "exec", "while", "until", "for",
                     "select", "do"})) {
      return true;
    }
  }
  return false;
}

std::vector<ShellWord> MaybeOpenedWords(const ShellCommand& cmd, bool feeds_names) {
  std::vector<ShellWord> all;
  if (cmd.words.size() > 1) all.assign(cmd.words.begin() + 1, cmd.words.end());
  if (feeds_names || cmd.words.empty() || cmd.words.front().Dynamic()) return all;
  const std::string_view name = CommandName(cmd.words.front().text);
  if (OneOf(name, {"echo", "printf", "true", "false", ":"})) return {};
  if (name == "test" || name == "[") {
    const bool files = std::any_of(all.begin(), all.end(), [](const ShellWord& w) { return IsFileTest(w.text); });
    return files ? all : std::vector<ShellWord>{};
  }
  if (OneOf(name, {"grep", "egrep", "fgrep"})) return SearchWords(cmd, false);
  if (name == "rg") return SearchWords(cmd, true);
  return all;
}

}  // namespace vusk::permission::internal
