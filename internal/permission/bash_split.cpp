#include "internal/permission/bash_split.h"

#include <array>

#include "internal/base/strings.h"
#include "internal/permission/match.h"

namespace vusk::permission {
namespace {

using internal::IsSpace;

// Words that start a command list without being a command themselves.
bool IsLeadingReservedWord(std::string_view w) {
  static constexpr std::array<std::string_view, 10> kWords = {
      "!", "{", "if", "then", "elif", "else", "do", "while", "until", "time"};
  for (std::string_view k : kWords) {
    if (k == w) return true;
  }
  return false;
}

bool IsClosingWord(std::string_view w) {
  return w == "fi" || w == "done" || w == "esac" || w == "}";
}

// Removes reserved words in front of the command; returns whether any was removed.
bool StripReservedWords(std::string_view& piece) {
  bool stripped = false;
  for (;;) {
    size_t end = 0;
    while (end < piece.size() && !IsSpace(piece[end])) ++end;
    if (end == 0 || !IsLeadingReservedWord(piece.substr(0, end))) return stripped;
    piece = TrimSpace(piece.substr(end));
    stripped = true;
  }
}

// Length of the separator starting at `i`, or 0 when the byte there is part of a command.
size_t SeparatorAt(std::string_view s, size_t i) {
  const char c = s[i];
  const char next = i + 1 < s.size() ? s[i + 1] : '\0';
  switch (c) {
    case ';':
    case '|':
    case '\n':
    case '`':
    case '(':
    case ')':
      return 1;
    case '&':
      // >&2, <&0 and &> are redirections, not separators.
      if (i > 0 && (s[i - 1] == '>' || s[i - 1] == '<')) return 0;
      if (next == '>') return 0;
      return 1;
    case '$':
    case '<':
    case '>':
      return next == '(' ? 2 : 0;
    default:
      return 0;
  }
}

}  // namespace

SimpleCommands SplitSimpleCommands(std::string_view command) {
  SimpleCommands out;
  auto add_piece = [&out](std::string_view piece) {
    piece = TrimSpace(piece);
    if (StripReservedWords(piece)) out.compound = true;
    if (piece.empty() || IsClosingWord(piece)) return;
    out.parts.emplace_back(piece);
  };
  size_t start = 0;
  size_t i = 0;
  while (i < command.size()) {
    const size_t len = SeparatorAt(command, i);
    if (len == 0) {
      ++i;
      continue;
    }
    out.compound = true;
    add_piece(command.substr(start, i - start));
    i += len;
    start = i;
  }
  add_piece(command.substr(start));
  return out;
}

}  // namespace vusk::permission
