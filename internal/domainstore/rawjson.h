// Byte-exact JSON handling for domain files. Records are kept as the raw text that stands in the
// file (or that a change encoded), so stored number spellings, member order and escapes survive
// every rewrite; only insignificant white space changes.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::domainstore::rawjson {

// Index of the first byte at or after `pos` that is not JSON white space.
size_t SkipSpace(std::string_view s, size_t pos);

// Checks the syntax of the one value that starts at `pos` (after white space) and returns the
// offset just past it.
Result<size_t> ScanValue(std::string_view s, size_t pos);

// Decodes the string literal at `pos` (which must hold '"'), moving `pos` past it. Invalid UTF-8
// and lone surrogates become U+FFFD.
Result<std::string> DecodeString(std::string_view s, size_t& pos);

// The value without insignificant white space; with `escape_html`, '<' '>' '&' U+2028 U+2029
// inside strings become \u escapes. Fails when `s` is not exactly one valid JSON value.
Result<std::string> Compact(std::string_view s, bool escape_html);

// Appends compact JSON `compact` indented by two spaces per level, starting at `depth`; empty
// objects and arrays stay "{}" and "[]".
void AppendIndented(std::string& out, std::string_view compact, int depth);

// Same value text once white space is removed; invalid JSON is never equal.
bool EqualJSON(std::string_view a, std::string_view b);

}  // namespace vusk::domainstore::rawjson
