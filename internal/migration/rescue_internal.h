// Copy helpers of the rescue. Internal to the package.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace vusk::migration::detail {

// Absolute and lexically cleaned ("" stays "").
std::string CleanAbs(const std::string& path);
// 1 when `target` was created from `source`, 0 when the source is missing or not a regular file
// or the target exists (never changed); a partly written target is removed.
Result<int64_t> CopyFileIfMissing(const std::string& source, const std::string& target);
// Adds the missing regular files of a tree; links and special files are skipped.
Result<int64_t> CopyMissingTree(const std::string& source, const std::string& target);
// The memory files of one legacy root.
Result<int64_t> CopyLegacyMemoryRoot(const std::string& root, const std::string& dest);

}  // namespace vusk::migration::detail
