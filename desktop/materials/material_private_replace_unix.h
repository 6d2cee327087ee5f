// The one step that moves a finished private temporary file over its destination. Other stores
// (the collaboration bindings file) replace their files through the same function value, so a
// test can make the step fail.
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"

namespace vusk::desktop {

// Moves `from` over `to`, replacing it, in one step (a rename on this platform).
extern std::function<Status(const std::string& from, const std::string& to)> replacePrivateMaterialFile;
// The same within one folder held open as `dir`.
Status replacePrivateMaterialFileAt(int dir, const std::string& from, const std::string& to);

}  // namespace vusk::desktop
