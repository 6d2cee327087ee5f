/*
 * Tracks the open quote in a single pass and returns the first index outside quotes that `match`
 * accepts, else npos; quote characters themselves are not offered.
 */
#include "internal/tool/builtin/shell_quotes.h"

namespace vusk::builtin {

size_t FindOutsideQuotes(std::string_view command, const std::function<bool(size_t)>& match) {
  char quote = 0;
  for (size_t i = 0; i < command.size(); ++i) {
    char c = command[i];
    if (quote != 0) {
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      quote = c;
      continue;
    }
    if (match(i)) return i;
  }
  return std::string_view::npos;
}

}  // namespace vusk::builtin
