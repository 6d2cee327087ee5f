// Removal of a folder with everything in it that never descends through a symbolic link: a link
// inside (or the path itself, when it is one) is removed as a link, never its target. Used for
// private folders whose contents an outside process could have replaced with links.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace vusk::fileutil {

// Removes `path` and, when it is a folder, all it holds. A missing path is success.
Status RemoveTree(const std::string& path);

}  // namespace vusk::fileutil
