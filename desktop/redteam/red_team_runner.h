// The model route of a red-team run and the guarded transport under its provider.
//
// A run may send case data only to one fixed endpoint over one fixed network route, both shown
// to the lawyer in the outbound disclosure. `ResolveRedTeamRoute` turns the configured model into
// that endpoint (HTTPS, or plain HTTP to this machine only) and route (direct or one proxy);
// `RedTeamRequestFingerprint` recomputes the endpoint fingerprint from an outgoing URL, and
// `RedTeamGuardedTransport` lets a request leave only as a POST to that fingerprint, of a declared
// length within the policy's limit, after the job's guard passed; it follows no redirect, and
// tells the run's service trace what became of each try.
//
//   auto route = VUSK_TRY(ResolveRedTeamRoute(cfg, model_ref));
//   auto inner = VUSK_TRY(netclient::NewHTTPClient(route.ProxySpec, {}));
//   auto guarded = std::make_shared<RedTeamGuardedTransport>(route.Endpoint.Fingerprint, max_bytes, guard, inner);
//   auto provider = VUSK_TRY(boot::NewProviderWithProxyAndTransport(route.Entry, route.ProxySpec, guarded, root));
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/config/config.h"
#include "desktop/redteam/red_team_service.h"
#include "internal/netclient/http_client.h"

namespace vusk::desktop {

inline constexpr std::string_view kRedTeamGatewayPolicyVersion = "red-team-gateway-origins-v1";
// The one known-gateway entry: the public API of the default provider, not the makers' gateway.
inline constexpr std::string_view kRedTeamKnownGatewayOrigin = "https://api.deepseek.com";

struct RedTeamRouteDisclosure {
  std::string Decision;  // "direct" or "proxy"
  std::string Mode;      // env, off, custom or auto
  std::string ProxyOrigin;
  std::string Fingerprint;
  bool DynamicUnknown = false;
};
json::Value RouteDisclosureJSON(const RedTeamRouteDisclosure& route);

struct RedTeamResolvedEndpoint {
  std::string Kind;
  std::string Name;
  std::string Model;
  std::string Origin;
  std::string Path;
  std::string Fingerprint;
  bool VUSKGateway = false;
  std::string VUSKGatewayStatus;
  std::string GatewayPolicyVersion;
};

struct RedTeamRoute {
  config::ProviderEntry Entry;
  std::string ModelRef;  // entry name "/" model
  // What the lawyer reads for it: the provider's shown name and the model, as the composer names it.
  std::string ModelLabel;
  // The chosen proxy with its user information; never shown, never stored, never hashed alone.
  std::string PrivateProxyURL;
  netclient::ProxySpec ProxySpec;
  RedTeamRouteDisclosure Route;
  RedTeamResolvedEndpoint Endpoint;
};

// The route of `model_ref` (empty: the configuration's default model) under `cfg`.
Result<RedTeamRoute> ResolveRedTeamRoute(const config::Config& cfg, std::string_view model_ref);
// The same after loading the case root's effective configuration.
Result<RedTeamRoute> ResolveRedTeamRouteForRoot(const std::string& case_root, std::string_view model_ref);

Result<std::string> RedTeamFinalEndpointPath(std::string_view kind, std::string_view base_path);
std::pair<bool, std::string> RedTeamGatewayClassification(std::string_view origin);
bool RedTeamLoopbackHost(std::string_view host);
Result<std::string> RedTeamRequestFingerprint(std::string_view url);
// "/" + path without one leading "/", with empty, "." and ".." elements resolved away and no
// trailing "/" except for the root.
std::string RedTeamCleanPath(std::string_view path);

// HMAC-SHA-256 keyed with the process nonce over the entry's name, model, key variable, key
// source, key and the route's private proxy URL, so that a changed key or proxy password is
// noticed without either being kept.
std::string RedTeamCredentialBinding(std::string_view process_nonce, const config::ProviderEntry& entry,
                                     std::string_view private_proxy_url);

// A failure that ends the run in a given status with a given reason.
struct RedTeamGuardDetail : ErrorDetail {
  RedTeamGuardDetail(std::string s, std::string r) : Status(std::move(s)), Reason(std::move(r)) {}
  std::string Status;
  std::string Reason;
};
Error RedTeamGuardError(std::string status, std::string reason, std::optional<Error> cause = std::nullopt);
// The status and reason of the first guard failure in the chain, else the defaults.
std::pair<std::string, std::string> ClassifyRedTeamRunError(const Error& err, std::string default_status,
                                                            std::string default_reason);

inline constexpr std::string_view kRedTeamRequestRejected = "red-team HTTP request rejected";

class RedTeamGuardedTransport : public netclient::HttpClient {
 public:
  using Guard = std::function<Status(const Context&)>;
  RedTeamGuardedTransport(std::string expected_fingerprint, int64_t max_request_bytes, Guard guard,
                          std::shared_ptr<netclient::HttpClient> next,
                          std::shared_ptr<RedTeamServiceTrace> trace = nullptr)
      : expected_(std::move(expected_fingerprint)),
        max_bytes_(max_request_bytes),
        guard_(std::move(guard)),
        next_(std::move(next)),
        trace_(std::move(trace)) {}

  Result<std::unique_ptr<netclient::HttpResponse>> Do(const Context& ctx, const netclient::HttpRequest& req) override;

 private:
  std::string expected_;
  int64_t max_bytes_;
  Guard guard_;
  std::shared_ptr<netclient::HttpClient> next_;
  std::shared_ptr<RedTeamServiceTrace> trace_;
};

}  // namespace vusk::desktop
