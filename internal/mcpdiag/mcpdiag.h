// Authentication diagnosis of one configured tool server (an MCP server): does the user need to
// sign in, which parts of its configuration are authentication material, and a copy of that
// configuration with all such material removed so the user can start over.
//
// Callers pass the plain fields of their server entry (transport word, connection state, last
// error, address, headers, environment); the configuration's ClearPluginAuthentication and the
// front ends' "clear authentication" actions write ClearAuthConfig's result back themselves.
// Everything here is a pure function of its arguments; any thread may call it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace vusk::mcpdiag {

using StringMap = std::map<std::string, std::string>;

inline constexpr std::string_view kAuthRequired = "required";
inline constexpr std::string_view kAuthPossible = "possible";
inline constexpr std::string_view kAuthNone = "none";

struct AuthDiagnosis {
  std::string Status;  // kAuthRequired, kAuthPossible or kAuthNone
  // The trimmed address where the user can authenticate; empty for "none", and for "required"
  // when the transport is not remote or the address is not an HTTP address.
  std::string URL;
};

// `auth_configured` is HasAuthConfig of the same server's headers, environment and address.
AuthDiagnosis DiagnoseAuth(std::string_view transport, std::string_view state,
                           std::string_view last_error, std::string_view url, bool auth_configured);

// Whether an error text reads as an authentication failure (401, 403, unauthorized, ...).
bool IsAuthFailure(std::string_view error_text);

// "sse", "http" or "streamable-http", compared trimmed and lower-cased.
bool IsRemoteTransport(std::string_view transport);

// Whether headers, environment or address already carry authentication material.
bool HasAuthConfig(const StringMap& headers, const StringMap& env, std::string_view url);

struct ClearedAuthConfig {
  // nullopt stands for an absent map: the input was empty or nothing is left of it.
  std::optional<StringMap> Headers;
  std::optional<StringMap> Env;
  std::string URL;
  bool Changed = false;
};

// Copies of headers, environment and address without authentication material. Environment
// values that only reference a variable ("${...}") under a plain name are kept.
ClearedAuthConfig ClearAuthConfig(const StringMap& headers, const StringMap& env,
                                  std::string_view raw_url);

}  // namespace vusk::mcpdiag
