// A raw TCP connection to a server through the proxy of the network settings, for protocols the
// HTTP client does not carry itself (the bots' WebSockets). The proxy is chosen as for an HTTP
// request to the same host and port (NO_PROXY, loopback and direct hosts go direct); an HTTP
// proxy is asked with CONNECT and the settings' credentials, a SOCKS proxy with its handshake.
// Refusals say in Chinese which proxy refused, never with its password.
//
//   auto proxy = VUSK_TRY(netclient::SocketProxy(spec, "wss://gw.example.com/ws"));
//   if (proxy) tunnel = VUSK_TRY(netclient::OpenTunnel(ctx, *proxy, "gw.example.com", "443", until));
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netclient/proxy_settings.h"

namespace vusk::netclient {

// The most a proxy's answer to CONNECT (status line and headers) may hold.
inline constexpr size_t kMaxTunnelAnswer = 16 * 1024;

// The proxy URL that carries a socket to `socket_url` (ws:// or wss://), or nullopt for a
// direct connection. Fails only for invalid settings.
Result<std::optional<std::string>> SocketProxy(const ProxySpec& spec, std::string_view socket_url);

struct Tunnel {
  int fd = -1;  // the caller's to close; bytes written to it reach host:port
  bool ipv6 = false;
};

// Opens a connection to host:port through `proxy` before `until`; the context's end aborts it.
Result<Tunnel> OpenTunnel(const Context& ctx, const std::string& proxy, const std::string& host,
                          const std::string& port, std::chrono::steady_clock::time_point until);

}  // namespace vusk::netclient
