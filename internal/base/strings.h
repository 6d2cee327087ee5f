// Unicode-aware text helpers with the same notion of white space and letter case everywhere:
// white space is ASCII space and controls \t\n\v\f\r, U+0085, U+00A0 and the Unicode space
// separators (U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vusk {

bool IsSpace(char32_t rune);
// `text` without leading and trailing white space (a view into `text`).
std::string_view TrimSpace(std::string_view text);
// The words of `text` split at runs of white space (views into `text`); none for a blank text.
std::vector<std::string_view> SplitFields(std::string_view text);
// The parts with `separator` between each two.
std::string Join(const std::vector<std::string>& parts, std::string_view separator);
// Per-code-point simple lower case; invalid bytes become U+FFFD.
std::string ToLower(std::string_view text);
// Lower case of ASCII letters only; every other byte unchanged.
std::string ToLowerASCII(std::string_view text);

}  // namespace vusk
