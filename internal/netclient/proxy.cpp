#include "internal/netclient/proxy.h"

#include <arpa/inet.h>
#include <fmt/format.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/netclient/url.h"

namespace vusk::netclient {
namespace {

std::string_view Trim(std::string_view s) { return TrimSpace(s); }
std::string Lower(std::string_view s) { return ToLowerASCII(s); }

// Parses an IPv4 or IPv6 address into its bytes (4 or 16).
std::optional<std::vector<unsigned char>> ParseIP(std::string_view text) {
  std::string s(text);
  unsigned char buf[16];
  if (inet_pton(AF_INET, s.c_str(), buf) == 1) return std::vector<unsigned char>(buf, buf + 4);
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) {
    // An IPv4-mapped address compares as IPv4.
    static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(buf, kMapped, 12) == 0) return std::vector<unsigned char>(buf + 12, buf + 16);
    return std::vector<unsigned char>(buf, buf + 16);
  }
  return std::nullopt;
}

// Splits "host:port", "[v6]:port", "[v6]" or "host" into host and port.
std::pair<std::string, std::string> SplitHostPort(std::string_view s) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return {std::string(s), ""};
    std::string host(s.substr(1, close - 1));
    std::string_view rest = s.substr(close + 1);
    if (!rest.empty() && rest.front() == ':') return {host, std::string(rest.substr(1))};
    return {host, ""};
  }
  auto colon = s.rfind(':');
  if (colon != std::string_view::npos && s.find(':') == colon) {
    return {std::string(s.substr(0, colon)), std::string(s.substr(colon + 1))};
  }
  return {std::string(s), ""};
}

bool InCIDR(const std::vector<unsigned char>& ip, const std::vector<unsigned char>& net, int prefix) {
  if (ip.size() != net.size()) return false;
  int full = prefix / 8;
  for (int i = 0; i < full; i++) {
    if (ip[static_cast<size_t>(i)] != net[static_cast<size_t>(i)]) return false;
  }
  int rest = prefix % 8;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
  return (ip[static_cast<size_t>(full)] & mask) == (net[static_cast<size_t>(full)] & mask);
}

std::string DefaultPort(std::string_view scheme) { return scheme == "https" ? "443" : "80"; }

// A proxy URL as the environment gives it: without a scheme it means an HTTP proxy.
std::optional<std::string> EnvProxyURL(const char* upper, const char* lower) {
  const char* value = std::getenv(upper);
  if (value == nullptr || *value == '\0') value = std::getenv(lower);
  if (value == nullptr) return std::nullopt;
  std::string text(Trim(value));
  if (text.empty()) return std::nullopt;
  auto parsed = ParseURL(text);
  if (!parsed.ok() || parsed->host.empty() ||
      (parsed->scheme != "http" && parsed->scheme != "https" && parsed->scheme != "socks5" &&
       parsed->scheme != "socks5h")) {
    text = "http://" + text;
    parsed = ParseURL(text);
    if (!parsed.ok()) return std::nullopt;
  }
  return text;
}

std::string EnvValue(const char* upper, const char* lower) {
  const char* value = std::getenv(upper);
  if (value == nullptr || *value == '\0') value = std::getenv(lower);
  return value == nullptr ? "" : value;
}

bool ValidProxyScheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "socks5" || scheme == "socks5h";
}

// Percent-encodes user information for a URL.
std::string EscapeUserInfo(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

Result<std::string> CustomProxyURL(const ProxySpec& spec) {
  std::string_view url = Trim(spec.URL);
  if (!url.empty()) {
    auto parsed = ParseURL(url);
    if (!parsed.ok()) {
      if (parsed.error().Has(kURLNoHostCode)) {
        std::string scheme;
        if (auto pos = url.find("://"); pos != std::string_view::npos) scheme = std::string(url.substr(0, pos));
        if (!ValidProxyScheme(Lower(scheme))) {
          return Error::New(fmt::format("network proxy_url scheme {}: must be http|https|socks5|socks5h",
                                        Quote(scheme)));
        }
        return Error::New("network proxy_url host is required");
      }
      return Error::Wrap("network proxy_url", parsed.error());
    }
    if (!ValidProxyScheme(parsed->scheme)) {
      std::string scheme(url.substr(0, url.find("://")));
      return Error::New(fmt::format("network proxy_url scheme {}: must be http|https|socks5|socks5h",
                                    Quote(scheme)));
    }
    if (parsed->host.empty()) return Error::New("network proxy_url host is required");
    return std::string(url);
  }
  std::string type = Lower(Trim(spec.Type));
  if (type.empty()) type = "http";
  if (!ValidProxyScheme(type)) {
    return Error::New(fmt::format("network proxy type {}: must be http|https|socks5|socks5h",
                                  Quote(spec.Type)));
  }
  std::string server(Trim(spec.Server));
  if (server.empty()) return Error::New("network proxy server is required when proxy_mode = custom");
  if (spec.Port < 1 || spec.Port > 65535) return Error::New("network proxy port must be 1..65535");
  std::string host = server.find(':') != std::string::npos ? "[" + server + "]" : server;
  std::string userinfo;
  if (!spec.Username.empty()) {
    userinfo = EscapeUserInfo(spec.Username);
    if (!spec.Password.empty()) userinfo += ":" + EscapeUserInfo(spec.Password);
    userinfo += "@";
  }
  return fmt::format("{}://{}{}:{}", type, userinfo, host, spec.Port);
}

struct Target {
  std::string scheme;
  std::string host;  // lower case
  std::string port;
};

std::optional<Target> ParseTarget(std::string_view url) {
  auto parsed = ParseURL(url);
  if (!parsed.ok()) return std::nullopt;
  Target t{parsed->scheme, Lower(parsed->host), parsed->port};
  if (t.port.empty()) t.port = DefaultPort(t.scheme);
  return t;
}

}  // namespace

Result<std::string> CustomProxyAddress(const ProxySpec& spec) { return CustomProxyURL(spec); }

bool IsLoopbackHost(std::string_view host) {
  std::string h = Lower(host);
  if (h == "localhost") return true;
  auto ip = ParseIP(h);
  if (!ip) return false;
  if (ip->size() == 4) return (*ip)[0] == 127;
  static const unsigned char kLoop6[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return std::memcmp(ip->data(), kLoop6, 16) == 0;
}

NoProxyList::NoProxyList(std::string_view list) {
  size_t start = 0;
  while (start <= list.size()) {
    size_t comma = list.find(',', start);
    if (comma == std::string_view::npos) comma = list.size();
    std::string item = Lower(Trim(list.substr(start, comma - start)));
    start = comma + 1;
    if (item.empty()) continue;
    if (item == "*") {
      all_ = true;
      continue;
    }
    Entry e;
    if (auto slash = item.find('/'); slash != std::string::npos) {
      auto net = ParseIP(item.substr(0, slash));
      char* end = nullptr;
      long prefix = std::strtol(item.c_str() + slash + 1, &end, 10);
      if (!net || end == item.c_str() + slash + 1 || *end != '\0') continue;
      // A v4-mapped network keeps its v4 prefix length.
      if (net->size() == 4 && item.find(':') != std::string::npos && prefix >= 96) prefix -= 96;
      if (prefix < 0 || prefix > static_cast<long>(net->size() * 8)) continue;
      e.is_cidr = true;
      e.net = *net;
      e.prefix = static_cast<int>(prefix);
      entries_.push_back(std::move(e));
      continue;
    }
    if (ParseIP(item)) {
      e.is_ip = true;
      e.host = item;
      entries_.push_back(std::move(e));
      continue;
    }
    auto [host, port] = SplitHostPort(item);
    e.port = port;
    if (ParseIP(host)) {
      e.is_ip = true;
      e.host = host;
      entries_.push_back(std::move(e));
      continue;
    }
    if (host.rfind("*.", 0) == 0) host = host.substr(1);
    if (host.empty()) continue;
    if (host.front() != '.') {
      e.match_exact = true;
      host = "." + host;
    }
    e.host = host;
    entries_.push_back(std::move(e));
  }
}

bool NoProxyList::Bypass(std::string_view host_in, std::string_view port) const {
  if (all_) return true;
  std::string host = Lower(host_in);
  auto ip = ParseIP(host);
  for (const auto& e : entries_) {
    if (e.is_cidr) {
      if (ip && InCIDR(*ip, e.net, e.prefix)) return true;
      continue;
    }
    if (!e.port.empty() && e.port != port) continue;
    if (e.is_ip) {
      if (ip && ParseIP(e.host) == ip) return true;
      continue;
    }
    if (ip) continue;
    bool suffix = host.size() >= e.host.size() &&
                  host.compare(host.size() - e.host.size(), e.host.size(), e.host) == 0;
    if (suffix || (e.match_exact && host == e.host.substr(1))) return true;
  }
  return false;
}

Result<ProxySelector> ProxyFunc(const ProxySpec& spec) {
  std::string mode = NormalizeMode(spec.Mode);
  if (mode == "off") return ProxySelector();
  ProxySelector base;
  if (mode == "custom") {
    std::string proxy = VUSK_TRY(CustomProxyURL(spec));
    auto no_proxy = std::make_shared<NoProxyList>(Trim(spec.NoProxy));
    base = [proxy, no_proxy](std::string_view url) -> std::optional<std::string> {
      auto t = ParseTarget(url);
      if (!t || IsLoopbackHost(t->host) || no_proxy->Bypass(t->host, t->port)) return std::nullopt;
      return proxy;
    };
  } else {
    auto http_proxy = EnvProxyURL("HTTP_PROXY", "http_proxy");
    auto https_proxy = EnvProxyURL("HTTPS_PROXY", "https_proxy");
    auto no_proxy = std::make_shared<NoProxyList>(EnvValue("NO_PROXY", "no_proxy"));
    base = [http_proxy, https_proxy, no_proxy](std::string_view url) -> std::optional<std::string> {
      auto t = ParseTarget(url);
      if (!t || IsLoopbackHost(t->host)) return std::nullopt;
      const auto& proxy = t->scheme == "https" ? https_proxy : t->scheme == "http" ? http_proxy
                                                                                  : std::nullopt;
      if (!proxy || no_proxy->Bypass(t->host, t->port)) return std::nullopt;
      return proxy;
    };
  }
  std::vector<std::string> direct;
  for (const auto& h : spec.DirectHosts) {
    std::string host = Lower(Trim(h));
    if (!host.empty()) direct.push_back(std::move(host));
  }
  if (direct.empty()) return base;
  return ProxySelector([base, direct](std::string_view url) -> std::optional<std::string> {
    if (auto t = ParseTarget(url)) {
      for (const auto& d : direct) {
        if (t->host == d || (t->host.size() > d.size() &&
                             t->host.compare(t->host.size() - d.size(), d.size(), d) == 0 &&
                             t->host[t->host.size() - d.size() - 1] == '.')) {
          return std::nullopt;
        }
      }
    }
    return base(url);
  });
}

Status Validate(const ProxySpec& spec) {
  VUSK_TRY(ProxyFunc(spec));
  return Ok();
}

}  // namespace vusk::netclient
