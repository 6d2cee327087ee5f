/*
 * Small helpers for HTTP handlers that read cookies and host names and build redirects, escaped
 * text and plain error replies. They keep no state between calls. The escapers work byte by byte,
 * so a UTF-8 character becomes several %XX groups. RedirectToSafeTarget sends its target through
 * SafeRedirectTarget, which falls back to "/" for anything but a local path, and IsLoopbackHost
 * relies on SplitHostPort to remove the port and brackets.
 */
#include "internal/serve/request_util.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <cstring>

#include "internal/base/strings.h"

namespace vusk::serve {
namespace {

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

// The unsigned parameter keeps the shift within 0 to 15 for bytes above 0x7F. For example, 0x2C
// gives 2 and 12, hence "%2C".
std::string Hex2(unsigned char c) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return {'%', kHex[c >> 4], kHex[c & 15]};
}

// Escapes a decoded path for a Location header or a cookie value: keeps "/" and the characters
// a path may carry, except "," and ";" (they would end a cookie value).
std::string EscapePath(std::string_view path) {
  std::string out;
  for (unsigned char c : path) {
    // The zero test is needed because strchr also finds the string's terminator, which would let a
    // NUL byte through unescaped.
    if (Unreserved(c) || (c != 0 && std::strchr("/:@!$&'()*+=", c) != nullptr)) {
      out += static_cast<char>(c);
    } else {
      out += Hex2(c);
    }
  }
  return out;
}

std::string EscapeQuery(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += Hex2(c);
    }
  }
  return out;
}

}  // namespace

// Returns the first match across all Cookie headers, without surrounding quotes, or nullopt when
// the name is absent. A cookie that is present but empty gives an empty string instead.
std::optional<std::string> CookieValue(const httplib::Request& req, std::string_view name) {
  auto count = req.get_header_value_count("Cookie");
  for (size_t i = 0; i < count; ++i) {
    std::string header = req.get_header_value("Cookie", i);
    std::string_view rest = header;
    while (!rest.empty()) {
      size_t semi = rest.find(';');
      std::string_view part = TrimSpace(rest.substr(0, semi));
      // The rest is advanced before any continue, so a part without "=" or with another name
      // cannot stall the loop.
      rest = semi == std::string_view::npos ? std::string_view{} : rest.substr(semi + 1);
      size_t eq = part.find('=');
      if (eq == std::string_view::npos || TrimSpace(part.substr(0, eq)) != name) continue;
      std::string_view value = TrimSpace(part.substr(eq + 1));
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      return std::string(value);
    }
  }
  return std::nullopt;
}

// Gives the host without brackets, and an empty port when there is none: "[::1]:80" gives "::1"
// and "80", while "::1" comes back whole. An unclosed bracket returns the trimmed input as the
// host. The port is not checked to be a number.
std::pair<std::string, std::string> SplitHostPort(std::string_view host_port) {
  std::string_view hp = TrimSpace(host_port);
  if (!hp.empty() && hp.front() == '[') {
    size_t close = hp.find(']');
    if (close == std::string_view::npos) return {std::string(hp), ""};
    std::string host(hp.substr(1, close - 1));
    std::string_view after = hp.substr(close + 1);
    if (!after.empty() && after.front() == ':') return {host, std::string(after.substr(1))};
    return {host, ""};
  }
  size_t colon = hp.rfind(':');
  // More than one colon without brackets is a bare IPv6 address.
  if (colon == std::string_view::npos || hp.find(':') != colon) return {std::string(hp), ""};
  return {std::string(hp.substr(0, colon)), std::string(hp.substr(colon + 1))};
}

bool IsLoopbackHost(std::string_view host_port) {
  auto [host, port] = SplitHostPort(host_port);
  if (host.empty()) return false;
  if (ToLowerASCII(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

std::string SafeRedirectTarget(std::string_view raw) {
  std::string text(TrimSpace(raw));
  // Backslashes are turned before the checks below because browsers treat them as slashes:
  // "/\host" becomes "//host", which would name another host, and so ends as "/".
  for (char& c : text) {
    if (c == '\\') c = '/';
  }
  if (size_t hash = text.find('#'); hash != std::string::npos) text.resize(hash);
  if (text.empty() || text == "/") return "/";
  if (text[0] != '/' || text[1] == '/') return "/";
  std::string out;
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return "/";  // no header splitting
    // "%" is left alone, so a target that is already escaped is not escaped twice.
    if (c >= 0x80 || c == ' ' || c == '"' || c == '<' || c == '>') {
      out += Hex2(c);
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

void RedirectToSafeTarget(httplib::Response& res, std::string_view target, int status) {
  res.status = status;
  res.set_header("Location", SafeRedirectTarget(target));
}

// Rebuilds the request's target, leaving out each parameter named drop_param; an empty name drops
// none. Path "/a b" with t=1 and q="x y", dropping t, gives "/a%20b?q=x+y".
std::string PathAndQuery(const httplib::Request& req, std::string_view drop_param) {
  std::string out = EscapePath(req.path);
  std::string query;
  for (const auto& [key, value] : req.params) {  // a multimap: already in key order
    if (!drop_param.empty() && key == drop_param) continue;
    if (!query.empty()) query += '&';
    query += EscapeQuery(key) + "=" + EscapeQuery(value);
  }
  if (!query.empty()) out += "?" + query;
  return out;
}

// One pass over the input means the "&" of an entity just written is not escaped again.
std::string HtmlEscape(std::string_view text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

void PlainError(httplib::Response& res, int status, std::string_view message) {
  res.status = status;
  res.set_header("X-Content-Type-Options", "nosniff");
  res.set_content(std::string(message) + "\n", "text/plain; charset=utf-8");
}

}  // namespace vusk::serve
