#include "internal/netclient/summary.h"

#include "internal/netclient/proxy.h"

namespace vusk::netclient {

std::string Summary(const ProxySpec& spec) {
  const std::string mode = NormalizeMode(spec.Mode);
  if (mode == "env") return "env";
  if (mode == "off") return "off (direct)";
  if (mode == "custom") {
    auto address = CustomProxyAddress(spec);
    return address.ok() ? "custom (" + redactURL(*address) + ")" : "custom (invalid)";
  }
  return "auto (env)";
}

std::string redactURL(std::string_view url) {
  size_t scheme_end = url.find("://");
  size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view authority = url.substr(start, authority_end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) return std::string(url);
  std::string_view user = authority.substr(0, at);
  user = user.substr(0, user.find(':'));
  std::string out(url.substr(0, start));
  if (!user.empty()) out += std::string(user) + "@";
  out += authority.substr(at + 1);
  out += url.substr(authority_end);
  return out;
}

}  // namespace vusk::netclient
