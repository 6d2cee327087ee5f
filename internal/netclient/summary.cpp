/*
 * Turns proxy settings and URLs into text with passwords and known credential parameters taken
 * out. Summary passes a custom proxy address through redactURL, which cuts the password from the
 * part before the query and leaves the rest to WithoutSecretParameters. The URL is handled as raw
 * text, not parsed, so a malformed one still gets a result.
 */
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
  // Any mode other than the three above is reported as auto.
  return "auto (env)";
}

namespace {

// Query parameters that carry credentials in the addresses of some services.
bool SecretParameter(std::string_view name) {
  std::string lower(name);
  // tolower is undefined for negative values other than EOF, hence the cast to unsigned char.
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
  // hash counts from the "?", which the query leaves out, so the length is hash - 1.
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
  const size_t scheme_end = url.find("://");
  const size_t start = scheme_end == std::string_view::npos ? 0 : scheme_end + 3;
  // The user-info ends at the last "@" before the query: a password written without escapes may
  // hold "/" and fool a parser.
  const size_t query_start = std::min(url.find_first_of("?#", start), url.size());
  const std::string tail = WithoutSecretParameters(url.substr(query_start));
  const std::string_view head = url.substr(start, query_start - start);
  std::string out(url.substr(0, start));
  const size_t at = head.rfind('@');
  if (at == std::string_view::npos) return out + std::string(head) + tail;
  const std::string_view user = head.substr(0, std::min(at, head.find(':')));
  if (!user.empty()) out += std::string(user) + "@";
  return out + std::string(head.substr(at + 1)) + tail;
}

}  // namespace vusk::netclient
