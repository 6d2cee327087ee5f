// Opens an address or a file in the user's own program (browser, viewer) through xdg-open,
// with the child environment that carries no stored secret.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace vusk::desktop {

// Starts a helper of the user's desktop (xdg-open, gdbus) found on PATH, with the child
// environment and no blocked or ignored signal (the program blocks its stop signals); the caller
// reaps it.
Result<pid_t> spawnDesktopHelper(std::vector<std::string> argv);

// Waits up to ten seconds for xdg-open to hand the address on; a non-zero exit is the error.
Status openExternal(const std::string& target);

}  // namespace vusk::desktop
