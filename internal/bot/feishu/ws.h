// The event stream's WebSocket (ws:// or wss://), run on the calling thread: dial (through the
// settings' proxy when they choose one) within a deadline, then binary messages in and out until
// the connection ends, the context ends, or the peer stays silent too long. Boost.Beast lives in
// ws.cpp alone.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netclient/proxy_settings.h"

namespace vusk::bot::feishu {

struct SocketOptions {
  std::string URL;
  std::string CAFile;  // empty: the system's authorities
  netclient::ProxySpec Proxy;  // the network settings: the socket goes through their proxy
  std::chrono::milliseconds DialDeadline{10000};  // proxy, connect, TLS and upgrade together
  std::chrono::milliseconds Silence{300000};  // no message for this long ends the connection
  std::chrono::milliseconds TickEvery{1000};
  size_t MaxMessageBytes = 4 << 20;
};

struct SocketHandlers {
  std::function<void()> OnOpen;
  // One message received; returns the messages to send back.
  std::function<std::vector<std::string>(const std::string&)> OnMessage;
  // Called about every TickEvery; returns messages to send (pings).
  std::function<std::vector<std::string>()> OnTick;
};

// Returns the reason the connection ended; the context's error when it ended first.
Status RunSocket(const Context& ctx, const SocketOptions& options, const SocketHandlers& handlers);

}  // namespace vusk::bot::feishu
