/*
 * Splits a ws or wss address into TLS flag, host, port and path. The scheme is cut off first, the
 * rest is divided at the first slash or question mark, and only the part before that is searched
 * for host and port.
 */
#include "internal/bot/socket_url.h"

#include <cctype>

namespace vusk::bot {
namespace {

// Only the address is lowered, so `scheme` must be given in lower case.
bool HasSchemePrefix(std::string_view url, std::string_view scheme) {
  if (url.size() < scheme.size()) return false;
  for (size_t i = 0; i < scheme.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(url[i])) != scheme[i]) return false;
  }
  return true;
}

}  // namespace

Result<SocketTarget> SplitSocketURL(std::string_view url) {
  SocketTarget t;
  std::string_view rest;
  if (HasSchemePrefix(url, "wss://")) {
    t.tls = true;
    rest = url.substr(6);
  } else if (HasSchemePrefix(url, "ws://")) {
    rest = url.substr(5);
  } else {
    return Error::New("not a ws or wss address");
  }
  // The host part ends at the path or at a query that comes without one ("wss://h?k=v").
  const size_t end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  if (end == std::string_view::npos) {
    t.path = "/";
  } else {
    t.path = (rest[end] == '?' ? "/" : "") + std::string(rest.substr(end));
  }
  if (authority.find('@') != std::string_view::npos) return Error::New("address with user information");
  if (!authority.empty() && authority[0] == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return Error::New("bad host");
    // For "[::1]:8443" the bracket closes at index 4, which gives host "::1" and port "8443".
    t.host = authority.substr(1, close - 1);
    if (close + 1 < authority.size() && authority[close + 1] == ':') t.port = authority.substr(close + 2);
  } else if (const size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    t.host = authority.substr(0, colon);
    t.port = authority.substr(colon + 1);
  } else {
    t.host = authority;
  }
  if (t.port.empty()) t.port = t.tls ? "443" : "80";
  if (t.host.empty()) return Error::New("no host");
  return t;
}

}  // namespace vusk::bot
