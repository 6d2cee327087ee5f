// Turning one configured model endpoint into a ready provider client. Every place that talks to
// a model (the session's main provider, subagents, skills, the classifier, review) builds its
// client here, so the fields and derived settings a client receives are decided once.
//
//   auto p = VUSK_TRY(boot::NewProviderWithProxy(entry, cfg.NetworkProxySpec(), root));
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/netclient/http_client.h"
#include "internal/netclient/proxy_settings.h"
#include "internal/provider/provider.h"

namespace vusk::boot {

// The client settings of `e`: name, base address, model, key, the eight Extra keys (always
// present, also when empty or false) and "http_transport" only when `transport` is given. Each
// client carries its own credential lookup bound to `root` (no process-wide one), so a later
// build for another workspace never changes how an earlier client finds its key.
provider::Config ProviderConfig(const config::ProviderEntry& e, const netclient::ProxySpec& proxy,
                                std::shared_ptr<netclient::HttpClient> transport,
                                std::string_view root);

// The registry's client for the entry's kind (exactly as stored); its errors unchanged. Nothing
// is validated or cached here.
Result<std::shared_ptr<provider::Provider>> NewProviderWithProxyAndTransport(
    const config::ProviderEntry& e, const netclient::ProxySpec& proxy,
    std::shared_ptr<netclient::HttpClient> transport, std::string_view root);
Result<std::shared_ptr<provider::Provider>> NewProviderWithProxy(const config::ProviderEntry& e,
                                                                 const netclient::ProxySpec& proxy,
                                                                 std::string_view root);

// (key variable, base address) → the stored key for a request, asked at call time: only a key
// bound to that address's origin is found.
provider::CredentialLookup CredentialLookupForRoot(std::string root);

// The configured provider names in order, joined with "/".
std::string ProviderNames(const config::Config& cfg);

}  // namespace vusk::boot
