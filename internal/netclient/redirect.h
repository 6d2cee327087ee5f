// Following the redirects of a fetch by address (release downloads, model lists): download hosts
// answer 302 to a content network, and a fetch that stops there cannot get the file. The hops
// share the request's context, so its deadline bounds the whole chain; the bodies of redirect
// answers are never read, so a caller's size cap applies to the final body alone.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netclient/http_client.h"

namespace vusk::netclient {

inline constexpr int kMaxRedirects = 10;

// True for the statuses that name a new address in "Location" (301, 302, 303, 307, 308).
bool IsRedirectStatus(int status);

// `location` resolved against `base` (a relative reference takes base's scheme and host).
Result<std::string> ResolveReference(std::string_view base, std::string_view location);

// Whether a redirect from `from` to `to` may be followed: only to http and https, and never from
// https down to http (what was private would travel in clear). Every follower checks each hop
// with it.
Status CheckRedirectStep(std::string_view from, std::string_view to);

// Sends `req` and follows up to `max_hops` redirects. Refused: a step from https to http (what
// was private would travel in clear), a scheme other than http and https, more hops than
// allowed. Headers that carry credentials (Authorization, Cookie, API key headers) go only to
// the origin of the first address. 301, 302 and 303 turn a POST into a GET without body, as
// browsers do. A redirect without "Location" is returned as the answer.
Result<std::unique_ptr<HttpResponse>> DoFollowingRedirects(const Context& ctx, HttpClient& client,
                                                           HttpRequest req, int max_hops = kMaxRedirects);

}  // namespace vusk::netclient
