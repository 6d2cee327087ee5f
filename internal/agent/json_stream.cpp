/*
 * Finds where one JSON value ends and the next can begin in text that holds several values in a
 * row, by scanning bytes without validating them.
 */
#include "internal/agent/json_stream.h"

namespace vusk::agent::detail {

size_t SkipJSONSpace(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  return i;
}

size_t JSONValueEnd(std::string_view s, size_t pos) {
  char c = s[pos];
  // Brackets inside strings do not count: for {"a":"}"} scanned from 0, the depth returns to 0 at
  // index 8, so the result is 9.
  if (c == '"' || c == '{' || c == '[') {
    int depth = 0;
    bool in_string = false;
    for (size_t i = pos; i < s.size(); ++i) {
      char d = s[i];
      if (in_string) {
        if (d == '\\') {
          // Skips the escaped byte, so \" does not close the string.
          ++i;
        } else if (d == '"') {
          in_string = false;
          if (depth == 0) return i + 1;
        }
      } else if (d == '"') {
        in_string = true;
      } else if (d == '{' || d == '[') {
        ++depth;
      } else if (d == '}' || d == ']') {
        if (--depth <= 0) return i + 1;
      }
    }
    return std::string_view::npos;
  }
  size_t i = pos;
  while (i < s.size() && s[i] != ' ' && s[i] != '\t' && s[i] != '\n' && s[i] != '\r' && s[i] != '{' &&
         s[i] != '[')
    ++i;
  return i;
}

}  // namespace vusk::agent::detail
