// The global workspace folder: where conversations outside any project work, and the process's
// working folder from start-up on, so that relative paths resolve inside it. It is recorded as
// trusted when it is created: it is the program's own folder, not a project someone handed over.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace vusk::desktop {

// "global-workspace" in the deployment's desktop folder when a profile applies, else in the
// user configuration folder's "vusk", else in "~/.vusk"; empty when none is known.
std::string globalWorkspaceRoot(const std::string& deployment_desktop_dir);

// Creates the folder (0755, parents too) and records it trusted when it was not there yet.
Result<std::string> ensureGlobalWorkspaceRoot(const std::string& deployment_desktop_dir);

// Creates the folder (0755) and changes into it; else into the home folder; else into "/".
// Returns the folder it changed into.
std::string ensureWorkspace(const std::string& deployment_desktop_dir);

}  // namespace vusk::desktop
