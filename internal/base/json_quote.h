// The string escaper of json::Write for callers that spell a document themselves: the literal
// appended to a buffer, or only its length, so a body can be sized before it is written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace vusk::json {

// Appends json::QuoteString(text, escape_html) to `out`.
void AppendQuoted(std::string& out, std::string_view text, bool escape_html = true);
// The length of json::QuoteString(text, escape_html), counted without writing it.
size_t QuotedSize(std::string_view text, bool escape_html = true);

}  // namespace vusk::json
