#include "internal/config/strutil.h"

#include "internal/base/format.h"
#include "internal/netclient/url.h"

namespace vusk::config {
namespace {

bool IsSpaceRune(int32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Length of the white-space rune that ends at `end`, or 0.
size_t SpaceRuneBefore(std::string_view s, size_t end) {
  for (size_t len = 1; len <= 3 && len <= end; ++len) {
    auto [r, n] = DecodeRune(s, end - len);
    if (r >= 0 && static_cast<size_t>(n) == len) return IsSpaceRune(r) ? len : 0;
  }
  return 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    auto [r, n] = DecodeRune(s, begin);
    if (r < 0 || !IsSpaceRune(r)) break;
    begin += static_cast<size_t>(n);
  }
  size_t end = s.size();
  while (end > begin) {
    size_t n = SpaceRuneBefore(s, end);
    if (n == 0) break;
    end -= n;
  }
  return s.substr(begin, end - begin);
}

std::string ToLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string TrimLower(std::string_view s) { return ToLower(TrimSpace(s)); }

bool EqualFold(std::string_view a, std::string_view b) {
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
  if (parsed.error().Has(netclient::kURLNoHostCode)) return std::string();
  return std::nullopt;
}

}  // namespace vusk::config
