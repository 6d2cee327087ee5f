// Gateway mode: when VUSK_GATEWAY_URL is set, every OpenAI-compatible provider entry on the
// official DeepSeek host is sent to that gateway with the signed-in session's token. A process
// that holds the sign-in itself (the desktop program) installs a token source, and the token
// then never enters its environment; otherwise VUSK_GATEWAY_TOKEN is read from the process
// environment at each call (a tab's serve child gets it in its own exec environment).
//
//   config::setGatewayTokenSource([&session] { return session.GatewayToken(); });
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace vusk::config {

inline constexpr std::string_view kGatewayURLEnv = "VUSK_GATEWAY_URL";
inline constexpr std::string_view kGatewayTokenEnv = "VUSK_GATEWAY_TOKEN";
inline constexpr std::string_view kGatewayTokenLabel = "signed-in VUSK session";

// VUSK_GATEWAY_URL trimmed and without trailing "/"; empty when unset.
std::string GatewayURL();

// Rewrites the matching provider entries in place; nothing when no gateway is set or cfg is null.
void applyGatewayMode(Config* cfg);

// Where the gateway token comes from once installed; an empty answer means no token (signed
// out). An empty function restores the process environment.
using GatewayTokenSource = std::function<std::string()>;
void setGatewayTokenSource(GatewayTokenSource source);

// The gateway token as a resolved credential, when `key_name` is VUSK_GATEWAY_TOKEN and the
// base address is the gateway; otherwise a resolution that is not set.
CredentialResolution resolveGatewayProcessCredential(std::string_view base_url,
                                                     std::string_view key_name);

}  // namespace vusk::config
