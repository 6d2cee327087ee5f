// Writing a whole buffer to a descriptor: write(2) may take only part of it, or be interrupted.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::fileutil {

// Writes all of `data`, going on after short writes and EINTR; a failure is "write <name>: <reason>".
Status WriteAll(int fd, std::string_view data, const std::string& name);

}  // namespace vusk::fileutil
