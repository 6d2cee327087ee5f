// An owned file descriptor, closed when it goes out of scope.
#pragma once

#include "internal/fileutil/unique_fd.h"

namespace vusk::store {

using fileutil::UniqueFd;

}  // namespace vusk::store
