// Turns the user's proxy settings into a per-request proxy choice. Every outbound client that
// honours the network settings (model clients, model lists, balance, web fetch) asks the
// selector built here which proxy, if any, carries a request. Loopback targets always go direct.
//
//   auto selector = VUSK_TRY(netclient::ProxyFunc(spec));
//   std::optional<std::string> proxy = selector ? selector("https://api.example.com/x") : nullopt;
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/netclient/proxy_settings.h"

namespace vusk::netclient {

// Maps a request URL to the proxy URL that carries it, or nullopt for a direct connection. An
// empty (null) selector means every request connects directly.
using ProxySelector = std::function<std::optional<std::string>(std::string_view request_url)>;

// The proxy selection of the settings. Only "custom" can fail. "env" and "auto" read
// HTTP_PROXY, HTTPS_PROXY and NO_PROXY (also lower case) once, now.
Result<ProxySelector> ProxyFunc(const ProxySpec& spec);

// The proxy address that custom settings describe (proxy_url, or type, server, port and the
// credentials); fails when they are incomplete or invalid.
Result<std::string> CustomProxyAddress(const ProxySpec& spec);

// Builds the selection and returns only its error, so bad settings fail before any client.
Status Validate(const ProxySpec& spec);

// A NO_PROXY style bypass list: "*", host names (covering subdomains), ".domain" (subdomains
// only), "*.domain", IP addresses, CIDR ranges, each optionally with ":port".
class NoProxyList {
 public:
  explicit NoProxyList(std::string_view list);
  // True when a request to host:port (port may be empty) bypasses the proxy.
  bool Bypass(std::string_view host, std::string_view port) const;

 private:
  struct Entry {
    std::string host;  // lower case; for domains with a leading "."
    std::string port;
    bool match_exact = false;  // domain entry written without a leading dot: matches itself too
    bool is_ip = false;
    bool is_cidr = false;
    std::vector<unsigned char> net;  // CIDR network bytes
    int prefix = 0;
  };
  bool all_ = false;
  std::vector<Entry> entries_;
};

// True for "localhost" and loopback addresses.
bool IsLoopbackHost(std::string_view host);

}  // namespace vusk::netclient
