// Copy helpers of the rescue. Internal to the package.
#pragma once

#include <cstdint>
#include <string>

#include "internal/base/error.h"

namespace vusk::migration::detail {

// Absolute and lexically cleaned ("" stays "").
std::string CleanAbs(const std::string& path);
// 1 when `target` was created (0600, missing folders 0700) from `source`, 0 when the source is
// missing or not a regular file or the target exists (never changed). The copy is written under
// a temporary name and takes the target's name only when whole.
Result<int64_t> CopyFileIfMissing(const std::string& source, const std::string& target);
// Adds the missing regular files of a tree (missing folders 0700); links and special files are
// skipped.
Result<int64_t> CopyMissingTree(const std::string& source, const std::string& target);
// The memory files of one legacy root.
Result<int64_t> CopyLegacyMemoryRoot(const std::string& root, const std::string& dest);

}  // namespace vusk::migration::detail
