// Small text helpers of this package.
#pragma once

#include <string>
#include <string_view>

namespace vusk::legalrouting {

// Without leading and trailing white space (ASCII and Unicode spaces U+0085, U+00A0, U+2000..).
std::string_view TrimSpace(std::string_view text);
std::string ToLowerAscii(std::string_view text);

}  // namespace vusk::legalrouting
