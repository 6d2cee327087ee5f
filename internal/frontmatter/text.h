// Unicode-aware trimming and lower-casing with the same notion of white space and case as the
// files' other readers (ASCII and Latin-1 spaces, the Unicode space separators, U+3000).
#pragma once

#include <string>
#include <string_view>

namespace vusk::frontmatter {

bool IsSpace(char32_t rune);
// `text` without leading and trailing white space.
std::string_view TrimSpace(std::string_view text);
// Simple per-code-point lower case; invalid bytes become U+FFFD.
std::string ToLower(std::string_view text);

}  // namespace vusk::frontmatter
