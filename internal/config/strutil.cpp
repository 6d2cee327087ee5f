/*
 * Forwards trimming and lower-casing to the base library and builds the comparing and URL helpers
 * on top, without any state.
 */
#include "internal/config/strutil.h"

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/netclient/url.h"

namespace vusk::config {
std::string_view TrimSpace(std::string_view s) { return vusk::TrimSpace(s); }

std::string ToLower(std::string_view s) { return vusk::ToLowerASCII(s); }

std::string TrimLower(std::string_view s) { return ToLower(TrimSpace(s)); }

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII lower-casing keeps the length, so different sizes settle the answer before any string is
  // allocated.
  return a.size() == b.size() && ToLower(a) == ToLower(b);
}

bool ListContains(const std::vector<std::string>& list, std::string_view v) {
  for (const std::string& s : list) {
    if (s == v) return true;
  }
  return false;
}

std::string_view TrimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

std::optional<std::string> ParseURLHost(std::string_view raw) {
  // A NUL inside would silently cut the address short in the parser.
  if (raw.find('\0') != std::string_view::npos) return std::nullopt;
  auto parsed = netclient::ParseURL(raw);
  if (parsed.ok()) return std::move(parsed->host);
  // A URL whose fault is a missing host gives an empty string, which callers can tell from the
  // nullopt of one that does not parse.
  if (parsed.error().Has(netclient::kURLNoHostCode)) return std::string();
  return std::nullopt;
}

}  // namespace vusk::config
