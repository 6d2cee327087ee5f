// The digest of a whole file, for downloads and installed files checked against a known
// digest. The file is opened as a regular file (links followed), so a FIFO or device never
// blocks the reader.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace vusk::fileutil {

// Lower-case hexadecimal SHA-256 of the file's whole content; the open or read failure as it is.
Result<std::string> FileSHA256(const std::string& path);

}  // namespace vusk::fileutil
