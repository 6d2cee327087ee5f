// Small file-system steps shared by the configuration readers and writers: reading a whole file
// safely with a size cap, and creating a directory with its parents.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <optional>
#include <string>

#include "internal/base/error.h"
#include "internal/fileutil/read.h"

namespace vusk::config {

// The file's bytes; nullopt when it does not exist. Only a regular file is read, without ever
// blocking (a FIFO or device is an error naming it). `max_bytes` 0 means the whole-file cap
// (256 MiB); a larger file is an error ("read <path>: larger than N bytes"). `how` says whether
// links are followed and beneath which root (its max_bytes is not used).
Result<std::optional<std::string>> readFileIfExists(const std::string& path, size_t max_bytes = 0,
                                                    const fileutil::ReadOptions& how = {});

// How a file that a workspace supplies (vusk.toml, .mcp.json, .env) is read: the file itself
// may not be a link, so it cannot pull in a file from outside the workspace.
fileutil::ReadOptions projectFileReadOptions(const std::string& path);

// A file that a save is about to replace: its bytes (nullopt when absent) and permission bits.
struct SaveTarget {
  std::optional<std::string> text;
  mode_t mode = 0;  // 0 when absent
};
// Reads the file a save replaces. A link at `path` itself is refused (renaming over it would
// cut it off from the file it names), as are FIFOs, devices and folders: "<path> is a link; a
// save does not replace it", "<path> is a FIFO, not a regular file". More than `max_bytes` is
// an error.
Result<SaveTarget> readSaveTarget(const std::string& path, size_t max_bytes);

// Creates `dir` and its missing parents with `mode`; an existing directory is fine.
Status makeDirs(const std::string& dir, mode_t mode);

}  // namespace vusk::config
