// Small file-system steps shared by the configuration readers and writers: reading a whole file
// with a size cap, and creating a directory with its parents.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "internal/base/error.h"

namespace vusk::config {

// The file's bytes; nullopt when it does not exist. `max_bytes` 0 means no cap; a larger file is
// an error ("file is larger than N bytes").
Result<std::optional<std::string>> readFileIfExists(const std::string& path, size_t max_bytes = 0);

// Creates `dir` and its missing parents with `mode`; an existing directory is fine.
Status makeDirs(const std::string& dir, mode_t mode);

}  // namespace vusk::config
