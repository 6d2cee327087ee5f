/*
 * Tests names, values and addresses against fixed word lists by folding the text to lower case and
 * searching it for substrings or prefixes.
 */
#include "internal/mcpdiag/words.h"

#include <initializer_list>

#include "internal/base/strings.h"

namespace vusk::mcpdiag {

namespace {

bool ContainsAny(std::string_view text, std::initializer_list<std::string_view> words) {
  std::string lower = ToLowerASCII(text);
  for (std::string_view word : words) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

}  // namespace

bool LooksLikeHTTPURL(std::string_view url) {
  // Trims for the test only; callers that go on to use the address trim it themselves.
  std::string lower = ToLowerASCII(TrimSpace(url));
  return lower.starts_with("https://") || lower.starts_with("http://");
}

bool IsAuthish(std::string_view name) {
  return ContainsAny(TrimSpace(name), {"auth", "token", "secret", "credential", "api_key", "api-key",
                                  "apikey", "cookie"});
}

bool ContainsExplicitAuthMaterial(std::string_view value) {
  // The blank after "bearer" is part of the word, so "bearers" does not match.
  return ContainsAny(value, {"access_token", "id_token", "refresh_token", "api_key", "api-key",
                             "apikey", "bearer "});
}

bool ContainsAuthMaterial(std::string_view value) {
  return value.find("${") != std::string_view::npos || ContainsExplicitAuthMaterial(value);
}

// "key" must be the whole name, as a substring search would also hit "monkey".
bool IsAuthQueryKey(std::string_view name) { return ToLowerASCII(TrimSpace(name)) == "key" || IsAuthish(name); }

}  // namespace vusk::mcpdiag
