/*
 * Maps names and addresses to legal databases through one table, kSources, which also supplies the
 * labels. An address passes a strict check of its form first, then libcurl's URL parser, and the
 * resulting host is compared with each service's domain. An address that fails at any stage yields
 * no source.
 */
#include <curl/curl.h>

#include <cctype>
#include <memory>
#include <string>

#include "internal/legalrouting/legalrouting.h"
#include "internal/base/strings.h"

namespace vusk::legalrouting {

namespace {

struct SourceInfo {
  std::string_view source;
  std::string_view label;
  std::string_view domain;
  // Names must be lower case, since NormalizeSource lower-cases its input before comparing. The
  // list doesn't own its elements; their array lives as long as the table because it is
  // brace-initialised in place.
  std::initializer_list<std::string_view> names;
};

// In the order in which addresses are tested.
const SourceInfo kSources[] = {
    {kPkulaw, "北大法宝(PKULaw)", kPkulawDomain, {"pkulaw", "pku-law", "北大法宝", "法宝"}},
    {kYuandian, "元典(Yuandian)", kYuandianDomain, {"yuandian", "yuan-dian", "元典"}},
    {kWK, "威科先行(WK)", kWKDomain, {"wk", "wkinfo", "威科先行", "威科"}},
};

struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlTextDeleter {
  void operator()(char* text) const { curl_free(text); }
};

// libcurl allocates the returned text, which must go back through curl_free; the guard does that
// after the copy is made.
std::optional<std::string> UrlPart(CURLU* url, CURLUPart part) {
  char* raw = nullptr;
  if (curl_url_get(url, part, &raw, 0) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::unique_ptr<char, CurlTextDeleter> owned(raw);
  return std::string(raw);
}

// Whether `text` has the form of an address with an authority, read as strictly as a URL
// parser does: "scheme://authority" with a host, and user information of URL characters only.
// Slash-short forms ("https:/host", "https:///host") have no host, and a backslash or blank
// before the host ("https://evil.com\\@host") is no address.
bool HasStrictAuthority(std::string_view text) {
  const size_t colon = text.find(':');
  if (colon == std::string_view::npos || text.substr(colon + 1, 2) != "//") return false;
  std::string_view authority = text.substr(colon + 3);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  const size_t at = authority.rfind('@');
  const std::string_view user = at == std::string_view::npos ? "" : authority.substr(0, at);
  const std::string_view host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  for (char c : user) {
    const bool ok = std::isalnum(static_cast<unsigned char>(c)) ||
                    std::string_view("-._~!$&'()*+,;=:%").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  // A leading colon means a port without a host.
  if (host.empty() || host.front() == ':') return false;
  for (char c : host) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\' || c == 0x7f) return false;
  }
  return true;
}

// The lower-cased host of an https address without port and one trailing dot.
std::optional<std::string> HttpsHost(std::string_view address) {
  std::string text(vusk::TrimSpace(address));
  if (text.empty() || !HasStrictAuthority(text)) return std::nullopt;
  std::unique_ptr<CURLU, UrlDeleter> url(curl_url());
  if (!url) return std::nullopt;
  // The flags let other schemes and blanks through the parser: the scheme is compared just below,
  // and a blank in the host was already refused, which leaves those in a path such as "/a b".
  if (curl_url_set(url.get(), CURLUPART_URL, text.c_str(),
                   CURLU_NON_SUPPORT_SCHEME | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  std::optional<std::string> scheme = UrlPart(url.get(), CURLUPART_SCHEME);
  if (!scheme || ToLowerASCII(*scheme) != "https") return std::nullopt;
  std::optional<std::string> host = UrlPart(url.get(), CURLUPART_HOST);
  if (!host) return std::nullopt;
  std::string h = ToLowerASCII(*host);
  // "mcp.pkulaw.com." names the same host as the form without the dot; the domain comparison
  // expects the latter.
  if (!h.empty() && h.back() == '.') h.pop_back();
  return h;
}

}  // namespace

Source NormalizeSource(std::string_view name) {
  std::string key = ToLowerASCII(vusk::TrimSpace(name));
  for (const SourceInfo& info : kSources) {
    for (std::string_view accepted : info.names) {
      if (key == accepted) return Source(info.source);
    }
  }
  return "";
}

std::string Label(std::string_view source) {
  for (const SourceInfo& info : kSources) {
    if (source == info.source) return std::string(info.label);
  }
  return std::string(source);
}

std::optional<Source> DetectSource(std::string_view /*name*/, std::string_view url) {
  std::optional<std::string> host = HttpsHost(url);
  if (!host) return std::nullopt;
  for (const SourceInfo& info : kSources) {
    std::string_view domain = info.domain;
    if (*host == domain) return Source(info.source);
    // The longer-than test keeps the index in range, and the dot test keeps the match on a label
    // boundary. For "mcp.pkulaw.com", 14 - 10 - 1 = 3 is the dot; in "evilpkulaw.com" the same
    // index holds "l", so it does not match.
    if (host->size() > domain.size() && host->ends_with(domain) &&
        (*host)[host->size() - domain.size() - 1] == '.') {
      return Source(info.source);
    }
  }
  return std::nullopt;
}

}  // namespace vusk::legalrouting
