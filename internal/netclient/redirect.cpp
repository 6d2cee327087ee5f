/*
 * Sends a request again to each new address until an answer is no redirect, a step is refused or
 * the hop limit is reached. DoFollowingRedirects drives the loop: ResolveReference makes the next
 * address absolute, CheckRedirectStep judges it, and only then is the request changed for the next
 * turn. That request is one copy edited in place, so a header or body dropped at one hop stays
 * gone for the rest of the chain.
 */
#include "internal/netclient/redirect.h"

#include <curl/curl.h>

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/netclient/summary.h"
#include "internal/netclient/url.h"

namespace vusk::netclient {
namespace {

struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

Result<Origin> OriginOf(std::string_view url) {
  ParsedURL parsed = VUSK_TRY(ParseURL(url));
  // Lower-casing the host makes "A.test" and "a.test" one origin. The scheme stays as ParseURL
  // gives it, and CheckRedirectStep compares it with lower-case literals.
  return Origin{parsed.scheme, ToLowerASCII(parsed.host), PortOrDefault(parsed)};
}

// Headers whose value is a credential of the first origin: a redirect elsewhere must not see it.
bool CarriesCredential(std::string_view name) {
  const std::string lower = ToLowerASCII(name);
  for (std::string_view exact : {"authorization", "proxy-authorization", "cookie", "cookie2"})
    if (lower == exact) return true;
  // Matched anywhere in the name, so "X-Api-Key" is caught through "key".
  for (std::string_view part : {"key", "token", "secret", "auth", "signature"})
    if (lower.find(part) != std::string::npos) return true;
  return false;
}

void DropCredentialHeaders(HeaderList& headers) {
  std::erase_if(headers, [](const auto& header) { return CarriesCredential(header.first); });
}

}  // namespace

bool IsRedirectStatus(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

Result<std::string> ResolveReference(std::string_view base, std::string_view location) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> url(curl_url(), curl_url_cleanup);
  if (!url) return Error::New("out of memory");
  // curl_url_set needs null-terminated strings, which a string_view does not promise.
  const std::string owned_base(base), owned_location(location);
  if (curl_url_set(url.get(), CURLUPART_URL, owned_base.c_str(), 0) != CURLUE_OK)
    return Error::New("redirect from " + redactURL(base) + ": bad address");
  // Against a base, libcurl resolves a relative reference as a browser does.
  if (curl_url_set(url.get(), CURLUPART_URL, owned_location.c_str(), 0) != CURLUE_OK)
    return Error::New("redirect from " + redactURL(base) + ": bad Location " + Quote(redactURL(location)));
  char* text = nullptr;
  if (curl_url_get(url.get(), CURLUPART_URL, &text, 0) != CURLUE_OK) return Error::New("out of memory");
  // curl_url_get allocates the text, so it is copied before curl_free releases it.
  std::string out = text;
  curl_free(text);
  return out;
}

Status CheckRedirectStep(std::string_view from_url, std::string_view to_url) {
  const Origin from = VUSK_TRY(OriginOf(from_url));
  const Origin to = VUSK_TRY(OriginOf(to_url));
  if (to.scheme != "http" && to.scheme != "https")
    return Error::New("redirect to " + redactURL(to_url) + " refused: scheme " + Quote(to.scheme));
  if (from.scheme == "https" && to.scheme == "http")
    return Error::New("redirect from " + redactURL(from_url) + " to " + redactURL(to_url) + " refused: https to http");
  return Ok();
}

Result<std::unique_ptr<HttpResponse>> DoFollowingRedirects(const Context& ctx, HttpClient& client,
                                                           HttpRequest req, int max_hops) {
  const Origin first = VUSK_TRY(OriginOf(req.URL));
  for (int hop = 0;; ++hop) {
    auto resp = VUSK_TRY(client.Do(ctx, req));
    const std::string location = resp->Header("Location");
    if (!IsRedirectStatus(resp->Status()) || location.empty()) return resp;
    resp->Close();
    // The first request is hop 0, so a limit of 10 allows 11 requests, and an eleventh redirect
    // ends in the error.
    if (hop >= max_hops)
      return Error::New("GET " + redactURL(req.URL) + ": stopped after " + std::to_string(max_hops) + " redirects");
    std::string next = VUSK_TRY(ResolveReference(req.URL, location));
    VUSK_TRY(CheckRedirectStep(req.URL, next));
    const Origin to = VUSK_TRY(OriginOf(next));
    // Compared with the first origin, not the previous one. A chain from a to b and back to a
    // returns without its credentials.
    if (!(to == first)) DropCredentialHeaders(req.Headers);
    // Only redirect statuses get here, so <= 303 means 301, 302 or 303; 307 and 308 keep method
    // and body.
    if (resp->Status() <= 303 && req.Method != "GET" && req.Method != "HEAD") {
      req.Method = "GET";
      req.Body.clear();
      req.Source.reset();
      // Content-Type described the body that was just removed.
      std::erase_if(req.Headers, [](const auto& h) { return ToLowerASCII(h.first) == "content-type"; });
    }
    req.URL = std::move(next);
  }
}

}  // namespace vusk::netclient
