// JSON kept as raw text: validating, compacting and indenting it without a round trip through
// a parsed value, so number spellings, member order and escapes survive (as the reference
// encoder treats a raw message). Error texts follow the reference decoder's
// ("invalid character 'x' after object key").
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::json {

// Index of the first byte at or after `pos` that is not JSON white space. Inline: readers of
// small events call it between every two tokens, mostly where there is no space at all.
inline size_t SkipSpace(std::string_view s, size_t pos) {
  while (pos < s.size() && (s[pos] == ' ' || s[pos] == '\t' || s[pos] == '\n' || s[pos] == '\r')) ++pos;
  return pos;
}

// Checks the syntax of the one value that starts at `pos` (after white space) and returns the
// offset just past it. `depth` counts the containers around the value, for the nesting limit.
Result<size_t> ScanValue(std::string_view s, size_t pos, size_t depth = 0);

// Succeeds when `s` is exactly one valid JSON value, white space around it allowed.
Status Valid(std::string_view s);

// Decodes the string literal at `pos` (which must hold '"'), moving `pos` past it. Invalid UTF-8
// and lone surrogates become U+FFFD.
Result<std::string> DecodeString(std::string_view s, size_t& pos);

// DecodeStringBody (json.h) for the body of a literal in text already known to be valid UTF-8,
// where no byte is replaced: the text between escapes is not checked again.
std::string DecodeValidStringBody(std::string_view body);

// The value without insignificant white space; with `escape_html`, '<' '>' '&' U+2028 U+2029
// inside strings become \u escapes. Fails when `s` is not exactly one valid JSON value.
Result<std::string> Compact(std::string_view s, bool escape_html);

// Appends compact JSON `compact` with every line after the first starting with `prefix` and
// `indent` once per level, starting at `depth`; empty objects and arrays stay "{}" and "[]".
void AppendIndented(std::string& out, std::string_view compact, std::string_view prefix,
                    std::string_view indent, int depth);

// Same value text once white space is removed; invalid JSON is never equal.
bool EqualJSON(std::string_view a, std::string_view b);

}  // namespace vusk::json
