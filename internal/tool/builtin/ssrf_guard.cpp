/*
 * Decides whether an address may be fetched by matching its raw bytes against a fixed table of
 * network prefixes. CheckedAddress turns a host into addresses through the injected resolver or
 * SystemResolve, puts them through AddressAllowed, and returns the first once the whole list has
 * passed. AddressAllowed asks blockedFetchIP and consults the guard's exemption hook for a blocked
 * address alone. SocketAddressEndpoint brings a raw socket address into the same IPAddr form, so
 * the same rules can judge it. The table is the one shared state and stays unchanged once built.
 */
#include "internal/tool/builtin/ssrf_guard.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include <fmt/format.h>

namespace vusk::builtin {
namespace {

struct Range {
  bool v6;
  std::array<uint8_t, 16> net;
  int prefix;
};

bool InRange(const IPAddr& ip, const Range& r) {
  if (ip.v6 != r.v6) return false;
  int full = r.prefix / 8, rest = r.prefix % 8;
  if (std::memcmp(ip.bytes.data(), r.net.data(), full) != 0) return false;
  // Must come before the byte access below: with a /128 prefix `full` is 16, one past the end of
  // the array.
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (ip.bytes[full] & mask) == (r.net[full] & mask);
}

Range V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d, int prefix) {
  return Range{false, {a, b, c, d}, prefix};
}

Range V6(std::array<uint8_t, 16> net, int prefix) { return Range{true, net, prefix}; }

// Built on the first call and never destroyed, so the reference stays valid even while other
// statics are torn down at exit.
const std::vector<Range>& BlockedRanges() {
  static const auto* ranges = new std::vector<Range>{
      V4(0, 0, 0, 0, 8),        // "this network", the unspecified address included
      V4(10, 0, 0, 0, 8),       // private
      V4(100, 64, 0, 0, 10),    // shared address space of carrier-grade NAT
      V4(127, 0, 0, 0, 8),      // loopback
      V4(169, 254, 0, 0, 16),   // link-local
      V4(172, 16, 0, 0, 12),    // private
      V4(192, 168, 0, 0, 16),   // private
      V4(224, 0, 0, 0, 4),      // multicast
      V4(240, 0, 0, 0, 4),      // reserved, and the broadcast address
      V6({}, 96),               // unspecified and the old IPv4-compatible form (::127.0.0.1)
      V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 128),         // loopback
      V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff}, 96),                // IPv4-mapped
      V6({0, 0x64, 0xff, 0x9b}, 96),                                      // NAT64
      V6({0, 0x64, 0xff, 0x9b, 0, 1}, 48),                                // local-use NAT64
      V6({0x20, 0x02}, 16),                                               // 6to4
      V6({0xfc}, 7),                                                      // unique local
      V6({0xfe, 0x80}, 10),                                               // link-local
      V6({0xfe, 0xc0}, 10),                                               // old site-local
      V6({0xff}, 8),                                                      // multicast
  };
  return *ranges;
}

}  // namespace

std::string IPAddr::String() const {
  char buf[INET6_ADDRSTRLEN] = {};
  inet_ntop(v6 ? AF_INET6 : AF_INET, bytes.data(), buf, sizeof buf);
  return buf;
}

// Tries IPv4 first, then IPv6; the string copy gives inet_pton the terminating NUL that a
// string_view lacks. Text with a "%" zone suffix is refused, since IPAddr has no field to keep the
// zone in.
std::optional<IPAddr> ParseIP(std::string_view text) {
  std::string s(text);
  IPAddr ip;
  if (inet_pton(AF_INET, s.c_str(), ip.bytes.data()) == 1) return ip;
  ip.v6 = true;
  if (s.find('%') == std::string::npos && inet_pton(AF_INET6, s.c_str(), ip.bytes.data()) == 1) {
    return ip;
  }
  return std::nullopt;
}

bool blockedFetchIP(const IPAddr& ip) {
  for (const Range& r : BlockedRanges()) {
    if (InRange(ip, r)) return true;
  }
  return false;
}

Result<std::vector<IPAddr>> SystemResolve(const std::string& host) {
  if (auto literal = ParseIP(host)) return std::vector<IPAddr>{*literal};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  for (unsigned char c : host) {
    if (c >= 0x80) hints.ai_flags |= AI_IDN;  // a name in Unicode is looked up in its ASCII form
  }
  addrinfo* res = nullptr;
  int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
  if (rc != 0) return Error::New(fmt::format("lookup {}: {}", host, gai_strerror(rc)));
  std::vector<IPAddr> out;
  for (addrinfo* it = res; it != nullptr; it = it->ai_next) {
    IPAddr ip;
    if (it->ai_family == AF_INET) {
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in*>(it->ai_addr)->sin_addr, 4);
    } else if (it->ai_family == AF_INET6) {
      ip.v6 = true;
      std::memcpy(ip.bytes.data(), &reinterpret_cast<sockaddr_in6*>(it->ai_addr)->sin6_addr, 16);
    } else {
      continue;
    }
    bool seen = false;
    // Drops repeats but keeps the resolver's order, which matters because CheckedAddress returns
    // the first entry.
    for (const IPAddr& o : out) seen = seen || o == ip;
    if (!seen) out.push_back(ip);
  }
  freeaddrinfo(res);
  if (out.empty()) return Error::New(fmt::format("lookup {}: no such host", host));
  return out;
}

bool AddressAllowed(const FetchGuard& guard, const IPAddr& ip, int port) {
  if (!blockedFetchIP(ip)) return true;
  // An unset hook means refusal; testing it first also avoids calling an empty std::function,
  // which would throw.
  return guard.allow && guard.allow(ip, port);
}

Result<IPAddr> CheckedAddress(const FetchGuard& guard, const std::string& host, int port) {
  std::vector<IPAddr> addrs = VUSK_TRY(guard.resolve ? guard.resolve(host) : SystemResolve(host));
  // An injected resolver may succeed with an empty list; without this check the loop would pass
  // and front() would be undefined.
  if (addrs.empty()) return Error::New(fmt::format("lookup {}: no such host", host));
  for (const IPAddr& ip : addrs) {
    if (!AddressAllowed(guard, ip, port)) {
      return Error::New(
          fmt::format("refusing to fetch internal address {} (resolves to {})", host, ip.String()));
    }
  }
  return addrs.front();
}

// `addr` must not be null, and its family decides which structure it is read as. Ports arrive in
// network byte order, hence ntohs.
std::optional<SocketEndpoint> SocketAddressEndpoint(const sockaddr* addr) {
  SocketEndpoint e;
  if (addr->sa_family == AF_INET) {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(addr);
    std::memcpy(e.ip.bytes.data(), &sa->sin_addr, 4);
    e.port = ntohs(sa->sin_port);
    return e;
  }
  if (addr->sa_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(addr);
    e.ip.v6 = true;
    std::memcpy(e.ip.bytes.data(), &sa->sin6_addr, 16);
    e.port = ntohs(sa->sin6_port);
    return e;
  }
  return std::nullopt;
}

}  // namespace vusk::builtin
