// The readers of front matter share the project's notion of white space and letter case.
#pragma once

#include "internal/base/strings.h"

namespace vusk::frontmatter {

using vusk::IsSpace;
using vusk::ToLower;
using vusk::TrimSpace;

}  // namespace vusk::frontmatter
