// The canonical absolute path of an existing file, as realpath(3) gives it, found with one open
// and one look at the descriptor's name instead of a readlink per component.
#pragma once

#include <optional>
#include <string>

namespace vusk::fileutil {

// Nullopt when `path` does not resolve (missing, a loop, no search permission).
std::optional<std::string> RealPath(const std::string& path);

}  // namespace vusk::fileutil
