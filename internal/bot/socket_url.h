// The parts of a platform's event-stream address (ws:// or wss://) that a socket dials.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::bot {

struct SocketTarget {
  bool tls = false;  // wss://
  std::string host;  // without the brackets of an IPv6 address
  std::string port;  // the scheme's default (443, 80) when the address names none
  std::string path;  // with the query; "/" when empty
};

// The scheme is matched without case; an address with user information is refused (a platform
// never sends one, and its host part would not be the host dialled).
Result<SocketTarget> SplitSocketURL(std::string_view url);

}  // namespace vusk::bot
