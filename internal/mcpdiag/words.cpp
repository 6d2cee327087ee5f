#include "internal/mcpdiag/words.h"

#include <initializer_list>

#include "internal/base/format.h"

namespace vusk::mcpdiag {

namespace {

bool IsUnicodeSpace(int32_t r) {
  return r == ' ' || (r >= '\t' && r <= '\r') || r == 0x85 || r == 0xA0 || r == 0x1680 ||
         (r >= 0x2000 && r <= 0x200A) || r == 0x2028 || r == 0x2029 || r == 0x202F || r == 0x205F ||
         r == 0x3000;
}

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  std::string lower = Lower(text);
  for (std::string_view word : words) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

std::string_view Trim(std::string_view text) {
  // Walk runes forward to find the first and one past the last non-space rune.
  size_t first = std::string_view::npos;
  size_t last_end = 0;
  for (size_t pos = 0; pos < text.size();) {
    auto [rune, len] = DecodeRune(text, pos);
    if (!IsUnicodeSpace(rune)) {
      if (first == std::string_view::npos) first = pos;
      last_end = pos + len;
    }
    pos += len;
  }
  if (first == std::string_view::npos) return {};
  return text.substr(first, last_end - first);
}

std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + ('a' - 'A'));
  }
  return out;
}

bool LooksLikeHTTPURL(std::string_view url) {
  std::string lower = Lower(Trim(url));
  return lower.starts_with("https://") || lower.starts_with("http://");
}

bool IsAuthish(std::string_view name) {
  return ContainsAny(Trim(name), {"auth", "token", "secret", "credential", "api_key", "api-key",
                                  "apikey", "cookie"});
}

bool ContainsExplicitAuthMaterial(std::string_view value) {
  return ContainsAny(value, {"access_token", "id_token", "refresh_token", "api_key", "api-key",
                             "apikey", "bearer "});
}

bool ContainsAuthMaterial(std::string_view value) {
  return value.find("${") != std::string_view::npos || ContainsExplicitAuthMaterial(value);
}

bool IsAuthQueryKey(std::string_view name) { return Lower(Trim(name)) == "key" || IsAuthish(name); }

}  // namespace vusk::mcpdiag
