// Reading a command line just well enough to decide whether the processes it left behind were
// meant to stay (nohup server &) or are leftovers to kill (sleep 100 &).
#include <cctype>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/tool/builtin/bash.h"

namespace vusk::builtin {
namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Ends a word only outside quotes; readShellWord does not ask while a quote is open.
bool EndsWord(char c) {
  return IsBlank(c) || c == ';' || c == '|' || c == '&' || c == '(' || c == ')' || c == '<' ||
         c == '>';
}

bool IsKeepAlive(std::string_view word) {
  return word == "disown" || word == "nohup" || word == "setsid";
}

}  // namespace

// The loop counts code points while `pos` counts bytes, so the cut falls between characters.
// Exactly 48 characters come back whole, because the loop ends before the count is tested again;
// 49 give 48 and the ellipsis.
std::string commandPreview(std::string_view command) {
  std::string text(command);
  for (char& c : text) {
    if (c == '\n') c = ' ';
  }
  std::string trimmed(TrimSpace(text));
  size_t pos = 0;
  for (int runes = 0; pos < trimmed.size(); ++runes) {
    if (runes == 48) return trimmed.substr(0, pos) + "\u2026";
    pos += static_cast<size_t>(DecodeRune(trimmed, pos).second);
  }
  return trimmed;
}

// Looks for a single `&` outside quotes that is neither half of `&&` nor part of a redirection. In
// `x 2>&1 &` the first `&` is passed over because `>` stands before it, and the last one counts.
bool hasUnquotedBackgroundOperator(std::string_view command) {
  const size_t n = command.size();
  char quote = 0;
  for (size_t i = 0; i < n; ++i) {
    char c = command[i];
    if (c == '\\') {
      ++i;  // the next byte is ordinary, inside quotes too
      continue;
    }
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (c != '&') continue;
    if (i + 1 < n && command[i + 1] == '&') {
      ++i;
      continue;
    }
    size_t before = i;
    while (before > 0 && IsBlank(command[before - 1])) --before;
    size_t after = i + 1;
    while (after < n && IsBlank(command[after])) ++after;
    bool redirection = (before > 0 && command[before - 1] == '>') ||
                       (after < n && command[after] == '>');
    if (!redirection) return true;
  }
  return false;
}

// Quotes and escapes are removed, so `'nohup'` and `nohup` compare equal. For `a"b c"d;e` from 0
// the result is `ab cd` and 7, the position of the `;`.
std::pair<std::string, size_t> readShellWord(std::string_view command, size_t start) {
  std::string word;
  size_t i = start;
  char quote = 0;
  const size_t n = command.size();
  while (i < n) {
    char c = command[i];
    if (quote == '"') {
      if (c == '\\' && i + 1 < n) {
        word += command[i + 1];
        i += 2;
        continue;
      }
      if (c == '"') quote = 0; else word += c;
      ++i;
      continue;
    }
    if (quote == '\'') {
      if (c == '\'') quote = 0; else word += c;
      ++i;
      continue;
    }
    if (EndsWord(c)) break;
    if (c == '\\') {
      if (i + 1 < n) word += command[i + 1];
      i += 2;
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else {
      word += c;
    }
    ++i;
  }
  // A backslash at the very end moves `i` one past the size, hence the clamp: `trail\` gives 6,
  // not 7.
  return {word, std::min(i, n)};
}

// The part before the first `=` must be a valid variable name: `_A1=x` passes, while `1A=x`, `=x`
// and `a-b=x` do not and so count as command words.
bool isShellAssignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  auto ascii_letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!ascii_letter(word[0]) && word[0] != '_') return false;
  for (size_t i = 1; i < eq; ++i) {
    char c = word[i];
    if (!ascii_letter(c) && !(c >= '0' && c <= '9') && c != '_') return false;
  }
  return true;
}

// Walks the words and tracks whether the next one would be run as a command. In `FOO=1 nohup x &`
// the assignment leaves that position open, so `nohup` is found; in `echo nohup &` the word `echo`
// has already taken it.
bool hasShellCommandWord(std::string_view command) {
  const size_t n = command.size();
  bool command_position = true;
  bool after_redirection = false;
  size_t i = 0;
  while (i < n) {
    char c = command[i];
    if (IsBlank(c)) {
      ++i;
      continue;
    }
    if (c == '(' || c == ')' || c == ';' || c == '|' || c == '&') {
      i += ((c == '&' || c == '|') && i + 1 < n && command[i + 1] == c) ? 2 : 1;
      command_position = true;
      after_redirection = false;
      continue;
    }
    if (c == '<' || c == '>') {
      while (i < n && (command[i] == '<' || command[i] == '>' || command[i] == '&')) ++i;
      // The next word is the redirection's target, not a command: in `> out nohup x &`, `out` is
      // skipped and `nohup` still leads.
      after_redirection = true;
      continue;
    }
    auto [word, next] = readShellWord(command, i);
    i = next > i ? next : i + 1;
    if (after_redirection) {
      after_redirection = false;
      continue;
    }
    if (!command_position || isShellAssignment(word)) continue;
    // Only the last path component is compared, so `/usr/bin/nohup` matches too.
    size_t slash = word.rfind('/');
    std::string_view name = slash == std::string::npos ? std::string_view(word)
                                                       : std::string_view(word).substr(slash + 1);
    if (IsKeepAlive(name)) return true;
    // These two run the word that follows, so the position stays open: `env nohup x` is found, but
    // `nice nohup x` is not.
    if (name != "command" && name != "env") command_position = false;
  }
  return false;
}

// The order of the tests is the rule: an ended context outranks the preserve flag, and the flag
// outranks the reading of the command line.
bool shouldReapAfterRun(bool run_ctx_ended, bool preserve, sandbox::ShellKind kind,
                        std::string_view command) {
  if (run_ctx_ended) return true;
  if (preserve) return false;
  if (kind == sandbox::ShellPowerShell) return true;
  // Both signs are required to spare the leftovers: `sleep 100 &` lacks the keep-alive word and
  // `nohup x` lacks the operator, so both are reaped.
  return !(hasUnquotedBackgroundOperator(command) && hasShellCommandWord(command));
}

}  // namespace vusk::builtin
