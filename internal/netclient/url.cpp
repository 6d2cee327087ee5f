#include "internal/netclient/url.h"

#include <arpa/inet.h>

#include <cstdint>
#include <optional>
#include <vector>

#include "internal/base/strings.h"
#include "internal/netclient/summary.h"

namespace vusk::netclient {
namespace {

constexpr size_t kMaxSchemeLength = 40;

bool IsAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsControlOrSpace(unsigned char c) { return c <= 0x20 || c == 0x7f; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

std::string PercentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
                            c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else {
      out += {'%', kHex[c >> 4], kHex[c & 15]};
    }
  }
  return out;
}

namespace {

// One part of a dotted IPv4 address as inet_aton reads it: decimal, 0x hex or 0 octal.
std::optional<uint64_t> IPv4Part(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int base = 10;
  if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    base = 16;
    s.remove_prefix(2);
    if (s.empty()) return uint64_t{0};
  } else if (s.size() > 1 && s[0] == '0') {
    base = 8;
    s.remove_prefix(1);
  }
  uint64_t value = 0;
  for (char c : s) {
    int d = HexValue(c);
    if (d < 0 || d >= base) return std::nullopt;
    value = value * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
    if (value > 0xffffffffULL) return std::nullopt;
  }
  return value;
}

// The dotted form of a host written as an IPv4 address in one to four numeric parts; nullopt
// for a host name.
std::optional<std::string> NormalisedIPv4(std::string_view host) {
  std::vector<uint64_t> parts;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    auto part = IPv4Part(host.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (!part) return std::nullopt;
    parts.push_back(*part);
    if (parts.size() > 4) return std::nullopt;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  uint64_t address = 0;
  for (size_t i = 0; i + 1 < parts.size(); i++) {
    if (parts[i] > 0xff) return std::nullopt;
    address |= parts[i] << (8 * (3 - i));
  }
  const uint64_t last = parts.back();
  const uint64_t room = parts.size() == 1 ? 0xffffffffULL : (uint64_t{1} << (8 * (5 - parts.size()))) - 1;
  if (last > room) return std::nullopt;
  address |= last;
  return std::to_string((address >> 24) & 0xff) + "." + std::to_string((address >> 16) & 0xff) + "." +
         std::to_string((address >> 8) & 0xff) + "." + std::to_string(address & 0xff);
}

// The path with "." and ".." segments removed, as a request sends it.
std::string WithoutDotSegments(std::string_view path) {
  std::vector<std::string_view> kept;
  bool trailing_slash = false;
  size_t start = 1;  // path starts with "/"
  while (start <= path.size()) {
    size_t slash = path.find('/', start);
    std::string_view segment = path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    bool last = slash == std::string_view::npos;
    if (segment == ".") {
      trailing_slash = last;
    } else if (segment == "..") {
      if (!kept.empty()) kept.pop_back();
      trailing_slash = last;
    } else {
      kept.push_back(segment);
      trailing_slash = false;
    }
    if (last) break;
    start = slash + 1;
  }
  std::string out;
  for (std::string_view segment : kept) {
    out += '/';
    out += segment;
  }
  if (trailing_slash || out.empty()) out += '/';
  return out;
}

bool HasControlOrSpace(std::string_view s) {
  for (unsigned char c : s) {
    if (IsControlOrSpace(c)) return true;
  }
  return false;
}

}  // namespace

Result<ParsedURL> ParseURL(std::string_view text) {
  auto fail = [&](std::string_view why, std::string code = {}) {
    return Error::New("parse " + redactURL(text) + ": " + std::string(why), std::move(code));
  };
  // The scheme: letters, digits, "+", "-", "." before the first ":".
  size_t colon = 0;
  while (colon < text.size() && colon <= kMaxSchemeLength &&
         (IsAlnum(text[colon]) || text[colon] == '+' || text[colon] == '-' || text[colon] == '.')) {
    colon++;
  }
  if (colon == 0 || colon > kMaxSchemeLength || colon >= text.size() || text[colon] != ':') return fail("Bad scheme");
  ParsedURL out;
  out.scheme = ToLowerASCII(text.substr(0, colon));
  std::string_view rest = text.substr(colon + 1);
  size_t slashes = 0;
  while (slashes < rest.size() && rest[slashes] == '/') slashes++;
  if (out.scheme == "file") {
    // Only a local file: no host, or "localhost".
    std::string_view path;
    if (rest.substr(0, 3) == "///") path = rest.substr(2);
    else if (rest.substr(0, 12) == "//localhost/") path = rest.substr(11);
    else return fail("Bad file:// URL");
    if (HasControlOrSpace(path)) return fail("Bad path");
    out.path = path.substr(0, path.find_first_of("?#"));
    return out;
  }
  if (slashes < 1 || slashes > 3) return fail("Unsupported number of slashes following scheme");
  rest.remove_prefix(slashes);

  const size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
  std::string_view authority = rest.substr(0, authority_end);
  std::string_view tail = rest.substr(authority_end);

  // User information ends at the first "@"; the password starts at its first ":".
  if (size_t at = authority.find('@'); at != std::string_view::npos) {
    std::string_view login = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    if (HasControlOrSpace(login)) return fail("Bad login part");
    size_t sep = login.find(':');
    out.user = PercentDecode(login.substr(0, sep));
    if (sep != std::string_view::npos) {
      out.has_password = true;
      out.password = PercentDecode(login.substr(sep + 1));
    }
  }

  std::string_view host = authority;
  std::string_view port;
  bool has_port = false;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return fail("Bad IPv6 address");
    std::string_view after = host.substr(close + 1);
    std::string address(host.substr(1, close - 1));
    // A zone ("%25eth0" or "%eth0") names the interface; the address is what is kept.
    if (size_t zone = address.find('%'); zone != std::string::npos) address.resize(zone);
    in6_addr parsed{};
    if (address.empty() || address.find_first_not_of("0123456789abcdefABCDEF:.") != std::string::npos ||
        inet_pton(AF_INET6, address.c_str(), &parsed) != 1) {
      return fail("Bad IPv6 address");
    }
    out.host = address;
    if (!after.empty()) {
      if (after.front() != ':') return fail("Port number was not a decimal number between 0 and 65535");
      port = after.substr(1);
      has_port = true;
    }
  } else {
    if (size_t sep = host.find(':'); sep != std::string_view::npos) {
      port = host.substr(sep + 1);
      host = host.substr(0, sep);
      has_port = true;
    }
    std::string decoded = PercentDecode(host);
    if (decoded.empty()) return fail("No host part in the URL", std::string(kURLNoHostCode));
    for (unsigned char c : decoded) {
      if (IsControlOrSpace(c) || std::string_view("/:#?!@{}[]\\$'\"^`*<>=;,+&()").find(static_cast<char>(c)) != std::string_view::npos) {
        return fail("Bad hostname");
      }
    }
    if (auto dotted = NormalisedIPv4(decoded)) decoded = *dotted;
    out.host = std::move(decoded);
  }
  if (out.host.empty()) return fail("No host part in the URL", std::string(kURLNoHostCode));
  if (has_port && !port.empty()) {
    if (!IsDigit(port.front())) return fail("Port number was not a decimal number between 0 and 65535");
    uint32_t value = 0;
    for (char c : port) {
      if (!IsDigit(c)) return fail("Port number was not a decimal number between 0 and 65535");
      value = value * 10 + static_cast<uint32_t>(c - '0');
      if (value > 0xffff) return fail("Port number was not a decimal number between 0 and 65535");
    }
    out.port = std::to_string(value);
  }

  const size_t query_at = tail.find('?');
  const size_t fragment_at = tail.find('#');
  std::string_view path = tail.substr(0, std::min(query_at, fragment_at));
  if (HasControlOrSpace(path)) return fail("Bad path");
  if (query_at != std::string_view::npos && query_at < fragment_at) {
    std::string_view query = tail.substr(query_at + 1, fragment_at == std::string_view::npos ? std::string_view::npos
                                                                                            : fragment_at - query_at - 1);
    if (HasControlOrSpace(query)) return fail("Bad query");
    out.has_query = true;
    out.query = std::string(query);
  }
  if (fragment_at != std::string_view::npos && HasControlOrSpace(tail.substr(fragment_at + 1))) {
    return fail("Bad fragment");
  }
  out.path = path.empty() ? "/" : WithoutDotSegments(path);
  return out;
}

std::string PortOrDefault(const ParsedURL& url) {
  if (!url.port.empty()) return url.port;
  if (url.scheme == "https") return "443";
  if (url.scheme.rfind("socks", 0) == 0) return "1080";
  return "80";
}

}  // namespace vusk::netclient
