/*
 * Maps a configured endpoint to client settings and hands them to the provider registry, which
 * creates the client. Both constructors go through the same mapping, the shorter one passing a
 * null transport. The settings carry a key read now and also a lookup that resolves a key each
 * time it is called.
 */
#include "internal/boot/provider_build.h"

#include <utility>

#include "internal/config/credentials.h"
#include "internal/config/effort.h"
#include "internal/config/vision.h"

namespace vusk::boot {

provider::Config ProviderConfig(const config::ProviderEntry& e, const netclient::ProxySpec& proxy,
                                std::shared_ptr<netclient::HttpClient> transport,
                                std::string_view root) {
  provider::Config c;
  c.Name = e.Name;
  c.BaseURL = e.BaseURL;
  c.Model = e.Model;
  c.APIKey = e.APIKey();
  c.Extra["api_key_env"] = e.APIKeyEnv;
  c.Extra["api_key_source"] = e.APIKeySourceLabel();
  c.Extra["thinking"] = e.Thinking;
  c.Extra["effort"] = config::EffectiveEffort(&e);
  c.Extra["reasoning_protocol"] = config::ReasoningProtocolForEntry(&e);
  // Values in Extra keep their own types and are read back by type, so this must stay a ProxySpec
  // and the vision flag a bool.
  c.Extra["proxy_spec"] = proxy;
  c.Extra["vision"] = config::EffectiveVision(&e);
  c.Extra["vision_detail"] = e.VisionDetail;
  // Without a transport the key stays absent instead of holding a null pointer.
  if (transport) c.Extra["http_transport"] = std::move(transport);
  c.Credentials = CredentialLookupForRoot(std::string(root));
  return c;
}

Result<std::shared_ptr<provider::Provider>> NewProviderWithProxyAndTransport(
    const config::ProviderEntry& e, const netclient::ProxySpec& proxy,
    std::shared_ptr<netclient::HttpClient> transport, std::string_view root) {
  return provider::New(e.Kind, ProviderConfig(e, proxy, std::move(transport), root));
}

Result<std::shared_ptr<provider::Provider>> NewProviderWithProxy(const config::ProviderEntry& e,
                                                                 const netclient::ProxySpec& proxy,
                                                                 std::string_view root) {
  return NewProviderWithProxyAndTransport(e, proxy, nullptr, root);
}

provider::CredentialLookup CredentialLookupForRoot(std::string root) {
  // The closure owns its copy of the root, so it stays valid after the caller's string is gone.
  return [root = std::move(root)](const std::string& key_env, const std::string& base_url) {
    config::CredentialResolution r =
        config::ResolveCredentialForProviderRequest(root, base_url, key_env);
    // The flag travels with the value so that the caller can tell whether a key was found.
    return std::pair<std::string, bool>(r.Value, r.Set);
  };
}

std::string ProviderNames(const config::Config& cfg) {
  std::string out;
  for (const config::ProviderEntry& e : cfg.Providers) {
    if (!out.empty()) out += "/";
    out += e.Name;
  }
  return out;
}

}  // namespace vusk::boot
