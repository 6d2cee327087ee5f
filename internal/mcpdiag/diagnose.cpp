/*
 * Sorts a server into required, possible or none from its text fields, and looks for credentials
 * in its configuration. DiagnoseAuth reads the error text first, so a recognised failure outranks
 * auth_configured; the connection state counts only once the error is blank. HasAuthConfig stops
 * at the first match.
 */
#include <string>

#include "internal/mcpdiag/mcpdiag.h"
#include "internal/base/strings.h"
#include "internal/mcpdiag/words.h"

namespace vusk::mcpdiag {

bool IsAuthFailure(std::string_view error_text) {
  std::string lower = ToLowerASCII(error_text);
  // Entries must be lower case, since only the error text is folded.
  for (std::string_view word : {"401", "403", "unauthorized", "forbidden", "invalid token",
                                "login required", "authentication", "not authenticated"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

bool IsRemoteTransport(std::string_view transport) {
  std::string word = ToLowerASCII(TrimSpace(transport));
  return word == "sse" || word == "http" || word == "streamable-http";
}

AuthDiagnosis DiagnoseAuth(std::string_view transport, std::string_view state,
                           std::string_view last_error, std::string_view url,
                           bool auth_configured) {
  bool remote = IsRemoteTransport(transport);
  bool http_url = LooksLikeHTTPURL(url);
  std::string trimmed_url(TrimSpace(url));
  if (IsAuthFailure(last_error)) {
    return {std::string(kAuthRequired), remote && http_url ? trimmed_url : ""};
  }
  // An unrelated error such as "connection refused" ends here as none, even for a disabled server.
  if (auth_configured || !remote || !http_url || !TrimSpace(last_error).empty()) {
    return {std::string(kAuthNone), ""};
  }
  std::string word = ToLowerASCII(TrimSpace(state));
  if (word == "deferred" || word == "disabled" || word == "initializing") {
    return {std::string(kAuthPossible), trimmed_url};
  }
  return {std::string(kAuthNone), ""};
}

bool HasAuthConfig(const StringMap& headers, const StringMap& env, std::string_view url) {
  for (const auto& [name, value] : headers) {
    if (TrimSpace(name).empty() || TrimSpace(value).empty()) continue;
    if (IsAuthish(name) || ContainsExplicitAuthMaterial(value)) return true;
  }
  if (ContainsAuthMaterial(url)) return true;
  for (const auto& [name, value] : env) {
    if (TrimSpace(value).empty()) continue;
    // Unlike a header value, an environment value counts when it merely holds "${", so
    // WORKSPACE=${HOME}/w gives true.
    if (IsAuthish(name) || ContainsAuthMaterial(value)) return true;
  }
  return false;
}

}  // namespace vusk::mcpdiag
