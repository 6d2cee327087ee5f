// Lookups below a workspace root for the file references: every path goes through the root's
// directory handle (openat2 beneath it, no symbolic links), never through a plain path.
#pragma once

#include <sys/stat.h>

#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/fileutil/unique_fd.h"

namespace vusk::fileref::internal {

// `root` made absolute against the working directory, cleaned.
std::string AbsRoot(const std::string& root);
// The cleaned path of `token` relative to `abs_root` when it stays below it (not the root
// itself); nullopt otherwise.
std::optional<std::string> WorkspaceRel(const std::string& abs_root, std::string_view token);

struct Confined {
  std::string abs_root;
  fileutil::UniqueFd root_fd;
};
Result<Confined> OpenRoot(const std::string& root);
// The status of `rel` below the root, the last element not followed.
Result<struct stat> StatBeneath(const Confined& c, const std::string& rel);

// Whether the extension of the last element (lower-cased) is one of the image or audio ones.
bool HasImageExtension(std::string_view path);
bool HasAudioExtension(std::string_view path);

}  // namespace vusk::fileref::internal
