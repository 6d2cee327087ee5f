#include <curl/curl.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/mcpdiag/mcpdiag.h"
#include "internal/base/strings.h"
#include "internal/mcpdiag/words.h"

namespace vusk::mcpdiag {

namespace {

// Entries without auth-ish names and without explicit material; nullopt when nothing is left.
std::pair<std::optional<StringMap>, bool> ClearAuthMap(const StringMap& in) {
  if (in.empty()) return {std::nullopt, false};
  StringMap kept;
  bool changed = false;
  for (const auto& [name, value] : in) {
    if (IsAuthish(name) || ContainsExplicitAuthMaterial(value)) {
      changed = true;
      continue;
    }
    kept.emplace(name, value);
  }
  if (kept.empty()) return {std::nullopt, changed};
  return {std::move(kept), changed};
}

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};

bool ParsesAsURL(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  return handle && curl_url_set(handle.get(), CURLUPART_URL, url.c_str(),
                                CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) == CURLUE_OK;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Form decoding of one query component ('+' is a blank); nullopt for a broken escape.
std::optional<std::string> FormUnescape(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%') {
      if (i + 2 >= text.size()) return std::nullopt;
      int hi = HexValue(text[i + 1]);
      int lo = HexValue(text[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

// Form encoding of one query component: letters, digits and "-_.~" stay, a blank becomes '+',
// every other byte is %XX with upper-case hex digits.
std::string FormEscape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                      c == '-' || c == '_' || c == '.' || c == '~';
    if (unreserved) {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Query parameters by name, values in their order. Pairs that cannot be decoded, or that hold
// a ';', are left out, as form parsing does.
std::map<std::string, std::vector<std::string>> ParseQuery(std::string_view query) {
  std::map<std::string, std::vector<std::string>> params;
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    size_t eq = pair.find('=');
    std::optional<std::string> key = FormUnescape(pair.substr(0, eq));
    std::optional<std::string> value =
        FormUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!key || !value) continue;
    params[*key].push_back(*value);
  }
  return params;
}

std::string EncodeQuery(const std::map<std::string, std::vector<std::string>>& params) {
  std::string out;
  for (const auto& [key, values] : params) {
    for (const std::string& value : values) {
      if (!out.empty()) out.push_back('&');
      out += FormEscape(key) + "=" + FormEscape(value);
    }
  }
  return out;
}

// The address without its auth query parameters, or nullopt when nothing was removed or the
// address is not an HTTP URL.
std::optional<std::string> ClearAuthURL(std::string_view raw_url) {
  std::string url(TrimSpace(raw_url));
  if (!LooksLikeHTTPURL(url) || !ParsesAsURL(url)) return std::nullopt;
  size_t hash = url.find('#');
  std::string fragment = hash == std::string::npos ? "" : url.substr(hash);
  std::string before_fragment = url.substr(0, hash);
  size_t question = before_fragment.find('?');
  if (question == std::string::npos) return std::nullopt;
  std::map<std::string, std::vector<std::string>> params =
      ParseQuery(std::string_view(before_fragment).substr(question + 1));
  bool removed = false;
  for (auto it = params.begin(); it != params.end();) {
    if (IsAuthQueryKey(it->first)) {
      it = params.erase(it);
      removed = true;
    } else {
      ++it;
    }
  }
  if (!removed) return std::nullopt;
  // The scheme is written in lower case, as a parsed URL holds it.
  std::string rebuilt = before_fragment.substr(0, question);
  size_t colon = rebuilt.find(':');
  rebuilt.replace(0, colon, ToLowerASCII(rebuilt.substr(0, colon)));
  std::string query = EncodeQuery(params);
  if (!query.empty()) rebuilt += "?" + query;
  return rebuilt + fragment;
}

}  // namespace

ClearedAuthConfig ClearAuthConfig(const StringMap& headers, const StringMap& env,
                                  std::string_view raw_url) {
  ClearedAuthConfig out;
  auto [cleared_headers, headers_changed] = ClearAuthMap(headers);
  auto [cleared_env, env_changed] = ClearAuthMap(env);
  std::optional<std::string> cleared_url = ClearAuthURL(raw_url);
  out.Headers = std::move(cleared_headers);
  out.Env = std::move(cleared_env);
  out.URL = cleared_url ? *cleared_url : std::string(raw_url);
  out.Changed = headers_changed || env_changed || cleared_url.has_value();
  return out;
}

}  // namespace vusk::mcpdiag
