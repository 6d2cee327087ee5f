// What a running session learns of the permissions saved after it was built. Whoever writes
// config.toml (the desktop's settings page, another window, a terminal command, the lawyer with a
// text editor), every controller Build makes reads what was saved before each check of its
// gates and narrows itself to it (only narrows: 只读, new ask and deny rules; a widening waits
// for the next build). The files are looked at with a stat each; they are read again only
// when one of them changed.
//
//   controller->FollowSavedPermissions(boot::SavedPermissionsWatch(root));
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/permission/permission.h"

namespace vusk::boot {

// A reader for Controller::FollowSavedPermissions: the workspace's saved permissions when a file
// they come from changed since its last call (the first call reads them), else an error (which
// narrows nothing).
std::function<Result<permission::Policy>()> SavedPermissionsWatch(std::string root);

}  // namespace vusk::boot
