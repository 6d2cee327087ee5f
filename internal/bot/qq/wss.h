// One WebSocket connection over TLS (wss) for the bot gateways: dial (through the settings' proxy
// when they choose one) with a deadline that also follows the caller's context, then text frames
// read and written one at a time. The I/O runs on one thread of the connection's own; every call
// waits for its operation with a time-out, and a context that ends aborts what it waits for.
//
//   auto ws = VUSK_TRY(qq::DialWss(ctx, {.URL = url, .Headers = {{"Authorization", auth}}}));
//   VUSK_TRY(ws->Write(frame));
//   std::string text = VUSK_TRY(ws->Read(ctx, deadline));
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netclient/proxy_settings.h"

namespace vusk::bot::qq {

struct WssDialOptions {
  std::string URL;  // wss://host[:port]/path
  std::vector<std::pair<std::string, std::string>> Headers;
  std::string Origin;
  std::string CAFile;  // empty: the system's authorities
  netclient::ProxySpec Proxy;  // the network settings: the socket goes through their proxy
  std::chrono::milliseconds Deadline{10000};  // proxy, resolve, connect, TLS and upgrade together
  size_t MaxMessageBytes = 1 << 20;
};

class WssConnection {
 public:
  virtual ~WssConnection() = default;
  // The next text message. Fails when the connection ends, `ctx` ends or `deadline` passes.
  virtual Result<std::string> Read(const Context& ctx, std::optional<std::chrono::steady_clock::time_point> deadline) = 0;
  // One text message; at most one write at a time (the caller serialises), within `timeout`.
  virtual Status Write(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(10)) = 0;
  // Ends the connection; pending reads and writes fail at once. Idempotent.
  virtual void Close() = 0;
};

Result<std::unique_ptr<WssConnection>> DialWss(const Context& ctx, const WssDialOptions& options);

}  // namespace vusk::bot::qq
