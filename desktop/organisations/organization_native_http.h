// The organisation service over HTTP: the one authenticated, conditional read every organisation
// view and every preparation of a governance write goes through, and the exchange the writes use.
// The service answers at the origin of the identity service, with the sign-in's bearer token.
//
// Invariant: each read holds `caseFolderGrantOpsMu` shared from its first session check to its
// outcome, so a sign-in change waits for it; the session is compared again after the answer, and
// an answer is cached only under the (account, generation) it was asked for. A caller never
// holds that lock itself when it starts a read.
//
//   OrganizationNativeHTTP http({.session = &account.session});
//   json::Value list;
//   VUSK_TRY(http.nativeOrganizationRead("list_organizations", "", "", 0,
//                                        [&](std::string_view b) { return decodeOrganizationListSnapshot(b, list); }));
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "desktop/account/auth_session.h"
#include "desktop/organisations/organization_native.h"
#include "internal/base/context.h"
#include "internal/netclient/http_client.h"

namespace vusk::desktop {

inline constexpr std::chrono::seconds kOrgExchangeTimeout{10};
inline constexpr size_t kOrgMaxReadBody = 262144;

// Two snapshots are the same session when token, origin, generation and account key agree.
bool sameOrganizationSession(const CommentsHTTPSessionSnapshot& a, const CommentsHTTPSessionSnapshot& b);

class OrganizationNativeHTTP {
 public:
  struct Options {
    AuthSession* session = nullptr;
    // The application's context once the window runs (requests end with it); unset: none.
    std::function<Context()> parent;
    // How long one exchange may take, body included.
    std::chrono::milliseconds timeout = kOrgExchangeTimeout;
  };
  // Accepts the body (decoding it into the caller's record) or refuses it.
  using Decode = std::function<Status(std::string_view body)>;

  explicit OrganizationNativeHTTP(Options options);

  // A read under the current session; without one "auth_required".
  Result<std::string> nativeOrganizationRead(std::string_view operation, std::string_view organization_id,
                                             std::string_view cursor, uint64_t limit, const Decode& decode);
  // A read under `session`, which must still be the current one; the accepted body.
  Result<std::string> nativeOrganizationReadWithSession(const CommentsHTTPSessionSnapshot& session,
                                                        std::string_view operation,
                                                        std::string_view organization_id, std::string_view cursor,
                                                        uint64_t limit, const Decode& decode);

  struct Answer {
    int status = 0;
    std::string body;
    std::string contentType;
    std::string etag;
    std::string retryAfter;
  };
  // One exchange with the service: `timeout` (10 s) at most, a redirect is the answer itself, the body read
  // up to `max_body` bytes (more: "server_contract_invalid"). A transfer that fails, sending or
  // while the body arrives (stalled, cut), is "request_timeout" or "network_error".
  Result<Answer> Exchange(netclient::HttpRequest request, size_t max_body);

  // The client of every request; unset: a direct one for a loopback service, else the proxy's.
  void setOrganizationHTTPClient(std::shared_ptr<netclient::HttpClient> client);
  void clearOrganizationNativeCache() { cache_.clearOrganizationNativeCache(); }
  OrganizationNativeCache& cache() { return cache_; }
  AuthSession& session() { return *options_.session; }

 private:
  Result<std::shared_ptr<netclient::HttpClient>> ClientFor(const std::string& url);
  bool StillCurrent(const CommentsHTTPSessionSnapshot& session) const;

  const Options options_;
  OrganizationNativeCache cache_;
  std::mutex client_mu_;  // guards client_
  std::shared_ptr<netclient::HttpClient> client_;
};

}  // namespace vusk::desktop
