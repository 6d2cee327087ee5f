// What the page sends through the web view's message handler and what it gets back: one JSON
// text {"method": name, "args": [...]} in, one JSON text {"ok": true, "value": …} or
// {"ok": false, "error": text} out. Every call goes through the one table of bound methods.
#pragma once

#include <string>
#include <string_view>

#include "desktop/core/bridge.h"

namespace vusk::desktop {

// The largest call the page may make: arguments are small records, never file contents.
inline constexpr size_t kMaxPageMessageBytes = 4 << 20;

// Never fails: every fault (not JSON, no method, unknown method, the method's own error) is
// an answer with "ok": false.
std::string CallFromPage(const BoundMethods& methods, std::string_view message);

}  // namespace vusk::desktop
