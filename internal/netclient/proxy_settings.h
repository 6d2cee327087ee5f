// The user's network proxy settings as every outbound HTTP client receives them. The
// configuration builds a ProxySpec from its network section and hands it on unchanged; the
// clients turn it into a per-request proxy choice.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace vusk::netclient {

struct ProxySpec {
  std::string Mode;      // auto, env, custom or off (not yet normalised)
  std::string URL;       // custom: a whole proxy URL, preferred over the typed fields
  std::string NoProxy;   // custom: comma-separated bypass list
  std::string Type;      // custom, typed form: http (default), https, socks5, socks5h
  std::string Server;
  int Port = 0;
  std::string Username;
  std::string Password;
  std::vector<std::string> DirectHosts;  // always reached directly (with their subdomains)

  friend bool operator==(const ProxySpec&, const ProxySpec&) = default;
};

// "env", "off" or "custom" when the trimmed, lower-cased text is one of them; else "auto".
std::string NormalizeMode(std::string_view mode);

}  // namespace vusk::netclient
