/*
 * Redirects provider entries for the official DeepSeek endpoint to a configured gateway and
 * supplies the token for it. applyGatewayMode puts the token's variable name in an entry, and
 * resolveGatewayProcessCredential later turns that name into a value, but only for the gateway's
 * own address. Both read the gateway address from the environment at each call; the token source
 * is process-wide state behind a mutex.
 */
#include "internal/config/gateway_mode.h"

#include <cstdlib>
#include <mutex>

#include "internal/config/strutil.h"

namespace vusk::config {
namespace {

std::string EnvValue(std::string_view name) {
  // getenv needs a terminated string, which a string_view does not promise, hence the copy. Unset
  // and empty look the same to callers.
  const char* v = std::getenv(std::string(name).c_str());
  return v == nullptr ? std::string() : std::string(v);
}

std::mutex token_source_mu;  // guards TokenSource()
GatewayTokenSource& TokenSource() {
  static auto* source = new GatewayTokenSource();
  return *source;
}

// The installed source's token, else the environment's; with the source, its label.
std::string GatewayToken(bool* from_session) {
  // The source is copied under the lock and called after it is released, so a slow source, or one
  // that installs another, cannot block on this mutex.
  GatewayTokenSource source;
  {
    std::lock_guard<std::mutex> guard(token_source_mu);
    source = TokenSource();
  }
  *from_session = static_cast<bool>(source);
  return source ? source() : EnvValue(kGatewayTokenEnv);
}

}  // namespace

void setGatewayTokenSource(GatewayTokenSource source) {
  std::lock_guard<std::mutex> guard(token_source_mu);
  TokenSource() = std::move(source);
}

std::string GatewayURL() {
  std::string raw = EnvValue(kGatewayURLEnv);
  return std::string(TrimTrailingSlashes(TrimSpace(raw)));
}

void applyGatewayMode(Config* cfg) {
  if (cfg == nullptr) return;
  const std::string gateway = GatewayURL();
  if (gateway.empty()) return;
  for (ProviderEntry& entry : cfg->Providers) {
    // Only the official endpoint itself: an address that merely mentions the host (in a path
    // or a query of some proxy) must not receive the gateway token.
    if (entry.Kind != "openai" || officialProviderHost(entry.BaseURL) != kDeepSeekAPIHost) continue;
    // The whole address is replaced, so a path such as "/v1" on the old one is dropped.
    entry.BaseURL = gateway;
    entry.APIKeyEnv = std::string(kGatewayTokenEnv);
    entry.BalanceURL.clear();
    if (entry.ReasoningProtocol.empty()) entry.ReasoningProtocol = "deepseek";
  }
}

CredentialResolution resolveGatewayProcessCredential(std::string_view base_url,
                                                     std::string_view key_name) {
  CredentialResolution r;
  r.Name = std::string(TrimSpace(key_name));
  if (r.Name != kGatewayTokenEnv) return r;
  const std::string gateway = GatewayURL();
  // An empty gateway must be ruled out first, or an empty base address would equal it and receive
  // the token.
  if (gateway.empty() || TrimTrailingSlashes(TrimSpace(base_url)) != gateway) return r;
  bool from_session = false;
  std::string raw = GatewayToken(&from_session);
  std::string token(TrimSpace(raw));
  if (token.empty()) return r;
  r.Set = true;
  r.Value = std::move(token);
  r.Source.Kind = from_session ? "session" : "environment";
  r.Source.Label = std::string(kGatewayTokenLabel);
  return r;
}

}  // namespace vusk::config
