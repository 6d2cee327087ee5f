/*
 * Performs the conditional, bearer-authenticated GET behind the organisation views and turns each
 * outcome into an accepted body or a fixed error code. A read takes a session snapshot, builds
 * route and URL, looks for a cached answer, sends the request through Exchange and sorts the
 * result by status. A body reaches the cache or the caller only after the caller's decoder
 * accepted it and the session was found unchanged.
 */
#include "desktop/organisations/organization_native_http.h"

#include "internal/base/strings.h"
#include "internal/netclient/url.h"

namespace vusk::desktop {

// One differing field is enough: the same token under generation 4 and generation 5 counts as two
// sessions.
bool sameOrganizationSession(const CommentsHTTPSessionSnapshot& a, const CommentsHTTPSessionSnapshot& b) {
  return a.token == b.token && a.origin == b.origin && a.generation == b.generation && a.key == b.key;
}

OrganizationNativeHTTP::OrganizationNativeHTTP(Options options) : options_(std::move(options)) {}

// An exchange already running holds its own shared pointer, so replacing the client does not pull
// it away. Setting null brings back the choice by URL.
void OrganizationNativeHTTP::setOrganizationHTTPClient(std::shared_ptr<netclient::HttpClient> client) {
  std::lock_guard lock(client_mu_);
  client_ = std::move(client);
}

Result<std::shared_ptr<netclient::HttpClient>> OrganizationNativeHTTP::ClientFor(const std::string& url) {
  {
    std::lock_guard lock(client_mu_);
    if (client_) return client_;
  }
  // The same limit is set for dialling and for the whole transfer, so a slow connect cannot
  // outlast the exchange.
  const netclient::TransportOptions transport{.DialTimeout = options_.timeout, .Timeout = options_.timeout};
  auto parsed = netclient::ParseURL(url);
  // A URL that does not parse is not treated as loopback and falls through to the proxy's client.
  if (parsed.ok() && isLoopbackAuthHost(parsed->host)) return netclient::NewClientWithSelector({}, transport);
  return netclient::NewHTTPClient(netclient::ProxySpec{}, transport);
}

// A snapshot that fails, as when nobody is signed in, counts as no longer current.
bool OrganizationNativeHTTP::StillCurrent(const CommentsHTTPSessionSnapshot& session) const {
  auto now = options_.session->authenticatedCommentsHTTPSessionSnapshot();
  return now.ok() && sameOrganizationSession(*now, session);
}

Result<OrganizationNativeHTTP::Answer> OrganizationNativeHTTP::Exchange(netclient::HttpRequest request,
                                                                        size_t max_body) {
  auto client = ClientFor(request.URL);
  if (!client.ok()) return organizationNativeError(kOrgNetworkError);
  const Context parent = options_.parent ? options_.parent() : Context::Background();
  // The clock starts before the request and runs until the body is read, so cancel() must not come
  // before ReadAll is done.
  auto [ctx, cancel] = Context::WithTimeout(parent, options_.timeout);
  // The client follows no redirect: a 3xx comes back as the answer.
  // A transfer that fails, before the headers or in the body, is the network's failure: the
  // service may have done what was asked, so it is tried again with the same key, never taken
  // for a refusal.
  const auto transport_failure = [&](const Error& err) {
    // Must run before cancel(): ctx.Err() has to show how the transfer ended, not our own
    // cancelling. That is why both failure paths build the error first.
    const auto* net = err.template Find<netclient::NetError>();
    auto ctx_err = ctx.Err();
    const bool timed_out = err.Has(kDeadlineCode) || err.Has(netclient::kReadDeadlineCode) ||
                           (net != nullptr && net->timeout) || (ctx_err && ctx_err->Has(kDeadlineCode));
    return organizationNativeError(timed_out ? kOrgRequestTimeout : kOrgNetworkError);
  };
  auto resp = (*client)->Do(ctx, request);
  if (!resp.ok()) {
    // A request the client itself rejects is the caller's mistake, so it is kept apart from the
    // transfer failures.
    const Error failed = resp.error().Has(netclient::kInvalidRequestCode) ? organizationNativeError(kOrgInvalidRequest)
                                                                         : transport_failure(resp.error());
    cancel();
    return failed;
  }
  // One byte more than allowed is asked for, to tell a full body from an overlong one: with a
  // limit of 262144, a body of that size passes and one of 262145 is refused below.
  auto body = netclient::ReadAll(**resp, max_body + 1);
  Answer answer{(*resp)->Status(), "", (*resp)->Header("Content-Type"), (*resp)->Header("ETag"),
                (*resp)->Header("Retry-After")};
  (*resp)->Close();
  if (!body.ok()) {
    const Error failed = transport_failure(body.error());
    cancel();
    return failed;
  }
  cancel();
  // The size is judged before the status is looked at, so an overlong error page of a 500 also
  // ends as "server_contract_invalid".
  if (body->size() > max_body) return organizationNativeError(kOrgContractInvalid);
  answer.body = std::move(*body);
  return answer;
}

Result<std::string> OrganizationNativeHTTP::nativeOrganizationRead(std::string_view operation,
                                                                   std::string_view organization_id,
                                                                   std::string_view cursor, uint64_t limit,
                                                                   const Decode& decode) {
  // The snapshot is taken without the grants lock, so it may be stale by the time the read starts;
  // the read compares it again under the lock.
  auto session = options_.session->authenticatedCommentsHTTPSessionSnapshot();
  if (!session.ok()) return organizationNativeError(kOrgAuthRequired);
  return nativeOrganizationReadWithSession(*session, operation, organization_id, cursor, limit, decode);
}

Result<std::string> OrganizationNativeHTTP::nativeOrganizationReadWithSession(
    const CommentsHTTPSessionSnapshot& session, std::string_view operation, std::string_view organization_id,
    std::string_view cursor, uint64_t limit, const Decode& decode) {
  if (!decode) return organizationNativeError(kOrgInvalidRequest);
  const std::string route = VUSK_TRY(organizationNativeRoute(operation, organization_id, cursor, limit));
  const std::string url = VUSK_TRY(organizationNativeEndpoint(session.origin, route));

  // Held through the exchange, so a sign-in change may wait as long as the timeout. The check
  // below must follow the lock, since the session can change between snapshot and lock.
  std::shared_lock grants(options_.session->caseFolderGrantOpsMu());
  if (!StillCurrent(session)) return organizationNativeError(kOrgAuthRequired);
  // The route includes the query, so pages with different cursors have separate entries.
  const organizationNativeCacheKey key{session.key, session.generation, "GET", route};
  const std::optional<OrganizationNativeCache::Hit> hit = cache_.organizationNativeCacheSnapshot(key);

  netclient::HttpRequest request{.Method = "GET",
                                 .URL = url,
                                 .Headers = {{"Authorization", "Bearer " + session.token},
                                             {"Accept", "application/json"}}};
  if (hit && validOrganizationNativeETag(hit->etag)) request.Headers.emplace_back("If-None-Match", hit->etag);
  const Answer answer = VUSK_TRY(Exchange(std::move(request), kOrgMaxReadBody));

  const Error breach = organizationNativeError(kOrgContractInvalid);
  switch (answer.status) {
    case 401:
      // The sign-out takes the grants lock exclusively: ours must go first.
      grants.unlock();
      // The lock is already released here, so another sign-in may have begun; generation and token
      // name the one that was refused.
      options_.session->clearAuthenticatedCommentsSessionOnUnauthorized(session.generation, session.token);
      return organizationNativeError(kOrgAuthRequired);
    case 304: {
      // A 304 counts only against an entry we hold, with the same tag and a body that still
      // matches its stored digest. hit is tested before it is dereferenced. Decoding again is
      // needed because this caller's record is still empty.
      const bool accepted = TrimSpace(answer.body).empty() && hit && validOrganizationNativeETag(answer.etag) &&
                            answer.etag == hit->etag && organizationNativeBodyDigest(hit->body) == hit->digest &&
                            decode(hit->body).ok();
      if (!accepted) return breach;
      if (!StillCurrent(session)) return organizationNativeError(kOrgAuthRequired);
      return hit->body;
    }
    case 200: {
      // Parameters and case do not matter: "Application/JSON; charset=utf-8" is accepted.
      const bool accepted = organizationMediaType(answer.contentType) == "application/json" &&
                            validOrganizationNativeETag(answer.etag) && decode(answer.body).ok();
      if (!accepted) return breach;
      // The decoder has already run, so the caller's record may be filled although the read fails;
      // it may be used only on success.
      if (!StillCurrent(session)) return organizationNativeError(kOrgAuthRequired);
      cache_.storeOrganizationNativeCache(key, answer.etag, answer.body, organizationNativeBodyDigest(answer.body));
      return answer.body;
    }
    case 403:
      return organizationNativeError(kOrgPermissionDenied);
    case 404:
      return organizationNativeError(kOrgNotFound);
    case 429:
      return organizationNativeError(kOrgRateLimited);
    default:
      // For example 503 is "server_unavailable", while 302 or 204 falls to the breach below.
      if (answer.status >= 500) return organizationNativeError(kOrgServerUnavailable);
      return breach;
  }
}

}  // namespace vusk::desktop
