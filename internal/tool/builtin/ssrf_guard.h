// The address guard of web_fetch. Every host the tool connects to (directly or through a proxy)
// is resolved here, and the connection goes to an address that passed `blockedFetchIP`, so text
// injected into a conversation cannot point the tool at services of the user's machine or
// network. The resolver and an allow hook are injectable for tests only; the product always
// uses the system resolver and no exemptions.
#pragma once

#include <sys/socket.h>

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vusk::builtin {

// An IPv4 or IPv6 address; IPv4 addresses are kept in their 4-byte form.
struct IPAddr {
  bool v6 = false;
  std::array<uint8_t, 16> bytes{};  // the first 4 used for IPv4

  // Dotted quad or RFC 5952 text (without brackets).
  std::string String() const;
  friend bool operator==(const IPAddr&, const IPAddr&) = default;
};

// Parses a literal address ("10.0.0.1", "::1", "[::1]" is not accepted); nullopt otherwise.
std::optional<IPAddr> ParseIP(std::string_view text);

// True for loopback, private, link-local, multicast, unspecified, 0.0.0.0/8, shared
// (100.64.0.0/10), reserved (240.0.0.0/4), IPv4-mapped and IPv4-compatible (::/96), NAT64
// (64:ff9b::/96, 64:ff9b:1::/48), 6to4 (2002::/16) and old site-local (fec0::/10) addresses.
bool blockedFetchIP(const IPAddr& ip);

// Resolves a host name to its addresses, in the order to try them.
using HostResolver = std::function<Result<std::vector<IPAddr>>(const std::string& host)>;
// Test hook: true exempts a blocked address on this port from the refusal.
using AddressExemption = std::function<bool(const IPAddr& ip, int port)>;

struct FetchGuard {
  HostResolver resolve;    // empty: the system resolver
  AddressExemption allow;  // empty: no exemptions (the product's setting)
};

// The system resolver (getaddrinfo); a literal address resolves to itself.
Result<std::vector<IPAddr>> SystemResolve(const std::string& host);

// The address to connect to for host:port: every address the host resolves to must be allowed,
// else "refusing to fetch internal address <host> (resolves to <first blocked>)".
Result<IPAddr> CheckedAddress(const FetchGuard& guard, const std::string& host, int port);

// Whether the guard lets a connection to ip:port through (not blocked, or exempted).
bool AddressAllowed(const FetchGuard& guard, const IPAddr& ip, int port);

// The address and port of an IPv4 or IPv6 socket address (as a dial hook gets it); nothing for
// another family.
struct SocketEndpoint {
  IPAddr ip;
  int port = 0;
};
std::optional<SocketEndpoint> SocketAddressEndpoint(const sockaddr* addr);

}  // namespace vusk::builtin
