// Shell patterns of the glob tool: "*" matches any run of characters other than "/", "?" one
// such character, "[...]" one character of a class (ranges with "-", negation with "^"), and a
// backslash makes the next character literal. `ExpandGlob` expands a whole path pattern level
// by level, each directory's names in sorted order.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vusk::builtin {

// The text of a malformed pattern's error.
inline constexpr std::string_view kBadPatternText = "syntax error in pattern";

// Whether `name` matches `pattern` as a whole; a malformed pattern is an error.
Result<bool> MatchPattern(std::string_view pattern, std::string_view name);

// True when the pattern holds any of "*?[\".
bool HasGlobMeta(std::string_view pattern);

// Every existing path (file or directory) matching `pattern`, level by level; unreadable
// directories contribute nothing.
Result<std::vector<std::string>> ExpandGlob(const std::string& pattern);

}  // namespace vusk::builtin
