// Opens an address or a file in the user's own program (browser, viewer) through xdg-open,
// with the child environment that carries no stored secret.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace vusk::desktop {

// Waits up to ten seconds for xdg-open to hand the address on; a non-zero exit is the error.
Status openExternal(const std::string& target);

}  // namespace vusk::desktop
