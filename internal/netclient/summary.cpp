#include "internal/netclient/summary.h"

#include <algorithm>
#include <cctype>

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

namespace {

// Query parameters that carry credentials in the addresses of some services.
bool SecretParameter(std::string_view name) {
  std::string lower(name);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (std::string_view secret : {"key", "api_key", "apikey", "api-key", "access_token", "token",
                                  "auth", "password", "secret", "signature", "sig"}) {
    if (lower == secret) return true;
  }
  return false;
}

// The query and fragment part (from "?" on) with the values of credential parameters blanked.
std::string WithoutSecretParameters(std::string_view tail) {
  if (tail.empty() || tail.front() != '?') return std::string(tail);
  const size_t hash = tail.find('#');
  std::string_view query = tail.substr(1, hash == std::string_view::npos ? std::string_view::npos : hash - 1);
  std::string out = "?";
  while (true) {
    const size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    const size_t eq = pair.find('=');
    if (eq != std::string_view::npos && SecretParameter(pair.substr(0, eq))) {
      out += std::string(pair.substr(0, eq + 1)) + "[redacted]";
    } else {
      out += pair;
    }
    if (amp == std::string_view::npos) break;
    out += '&';
    query.remove_prefix(amp + 1);
  }
  if (hash != std::string_view::npos) out += tail.substr(hash);
  return out;
}

}  // namespace

std::string redactURL(std::string_view url) {
  size_t scheme_end = url.find("://");
  size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  size_t authority_end = url.find_first_of("/?#", start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  const size_t query_start = std::min(url.find_first_of("?#", authority_end), url.size());
  const std::string tail = WithoutSecretParameters(url.substr(query_start));
  std::string_view authority = url.substr(start, authority_end - start);
  size_t at = authority.rfind('@');
  if (at == std::string_view::npos) {
    return std::string(url.substr(0, query_start)) + tail;
  }
  std::string_view user = authority.substr(0, at);
  user = user.substr(0, user.find(':'));
  std::string out(url.substr(0, start));
  if (!user.empty()) out += std::string(user) + "@";
  out += authority.substr(at + 1);
  out += url.substr(authority_end, query_start - authority_end);
  out += tail;
  return out;
}

}  // namespace vusk::netclient
