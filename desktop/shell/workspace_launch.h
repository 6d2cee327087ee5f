// Handing a file to the desktop's own programs without waiting for them: xdg-open opens it; the
// file manager's D-Bus ShowItems shows it selected, and where no file manager answers, xdg-open
// opens its folder. Children get the environment without stored secrets; a detached reaper
// collects them (and gives up after a minute, leaving the rest to exit).
#pragma once

#include <string>

#include "internal/base/error.h"

namespace vusk::desktop {

// Fails only when the program cannot be started.
Status launchOpen(const std::string& abs_path);
Status launchReveal(const std::string& abs_path);

}  // namespace vusk::desktop
