// The credentials store and the resolution of keys. Model API keys and bot secrets live in one
// per-user file, the credentials file (`.env` in the support directory, mode 0600), under the
// variable name that the configuration gives for each (`api_key_env`, `app_secret_env`,
// `token_env`). The value used for a request comes from that file alone; copies in the process
// environment, a workspace's .env or ~/.env are only reported as shadowed. The one exception is
// VUSK_GATEWAY_TOKEN of a signed-in session, which comes from the process environment.
//
// Invariants: a stored key is handed only to an origin (scheme, host, port) it is bound to: that
// of a built-in entry or of the user's own entry naming the key, an official host only over
// https on its default port; so a project file cannot point a provider at another host, port,
// scheme or proxy and collect the user's key. Every operation reads
// the files afresh; only a CredentialResolver caches, for its own lifetime.
//
//   auto r = config::ResolveCredentialForProviderRequest(root, entry.BaseURL, entry.APIKeyEnv);
//   if (r.Set) request.SetBearer(r.Value);
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace vusk::config {

inline constexpr std::string_view kStoredCredentialLabel = "VUSK credentials (.env)";

// ---- The store --------------------------------------------------------------------------

// Stores one key; the path of the credentials file. Errors: "invalid credential key %q",
// "credential value for %s contains a newline", "credentials store unavailable".
Result<std::string> SetCredential(std::string_view key, std::string_view value);
// Stores every valid assignment among `lines` and sets them in the process environment.
Result<std::string> StoreCredentialLines(const std::vector<std::string>& lines);
// Drops the key's lines, appends its tombstone and removes it from the process environment.
Status RemoveCredential(std::string_view key);
// A non-blank value is stored for the trimmed key.
bool CredentialStored(std::string_view key);
bool credentialCurrentStoreHasKey(std::string_view key);
bool credentialCurrentStoreClearedKey(std::string_view key);
// Where keys are saved, shown to the user.
std::string CredentialsTargetDescription();
// BRIMLOW_CREDENTIALS_STORE, else the user file's credentials_store, normalised.
std::string credentialsStoreMode();
// "file" and "keyring" stay; anything else is "auto".
std::string normalizeCredentialsStore(std::string_view mode);

Status storeCredentialsInFile(const std::string& path,
                              const std::map<std::string, std::string>& assignments);
Status removeCredentialFromFile(const std::string& path, const std::string& key);

// ---- Sources and resolution -------------------------------------------------------------

// One resolver per settings view or load: answers are cached for its lifetime.
class CredentialResolver {
 public:
  explicit CredentialResolver(std::string root) : root_(std::move(root)) {}
  CredentialResolver(const CredentialResolver&) = delete;
  CredentialResolver& operator=(const CredentialResolver&) = delete;

  const std::string& root() const { return root_; }
  CredentialResolution ResolveGlobalFirst(std::string_view key_name);

 private:
  const std::string root_;
  std::mutex mu_;  // guards cache_ and is held for a whole resolution
  std::map<std::string, CredentialResolution> cache_;
};

std::unique_ptr<CredentialResolver> NewCredentialResolverForRoot(std::string_view root);
// A null resolver resolves for "." without caching.
CredentialResolution ResolveGlobalFirst(CredentialResolver* resolver, std::string_view key_name);

CredentialResolution ResolveCredentialForRootGlobalFirst(std::string_view root,
                                                         std::string_view key_name);
// The key for a request to `base_url`: the gateway token for VUSK_GATEWAY_TOKEN, else the stored
// value when the key is bound to that origin (see KeyOrigins).
CredentialResolution ResolveCredentialForProviderRequest(std::string_view root,
                                                         std::string_view base_url,
                                                         std::string_view key_name);

// The stored value for `key_name`, with its source.
struct StoredCredential {
  std::string value;
  CredentialSource source;
};
std::optional<StoredCredential> storedCredentialValue(std::string_view key_name);
using StoredCredentialLookup = std::function<std::optional<StoredCredential>(const std::string&)>;
// Replaces the lookup that all resolution goes through (tests); an empty function restores it.
void setStoredCredentialValueLookup(StoredCredentialLookup lookup);
std::optional<StoredCredential> lookupStoredCredential(const std::string& key_name);

std::string credentialSourceLabel(const CredentialSource& source);
std::vector<CredentialSource> credentialSourceCandidates(std::string_view root);
bool sameCredentialSource(const CredentialSource& a, const CredentialSource& b);
std::vector<CredentialSource> shadowedCredentialSources(std::string_view root,
                                                        std::string_view key_name,
                                                        std::string_view active_value,
                                                        const CredentialSource& active_source);

// ---- Where a stored key may go --------------------------------------------------------

// "scheme://host:port" of an http or https address (host lower-case, port always given), or
// nullopt when the address names no host or another scheme.
std::optional<std::string> credentialOrigin(std::string_view url);
// The origin without its scheme's default port, for messages: "https://api.deepseek.com".
std::string credentialOriginDisplay(std::string_view origin);

// The origins each key name is bound to: those of the provider entries that name it, an
// official host only over https on its default port.
class KeyOrigins {
 public:
  static KeyOrigins From(const std::vector<ProviderEntry>& entries);
  // The built-in entries and those of the user's own file (never a project's).
  static KeyOrigins ForUser();
  bool Allows(std::string_view key_name, std::string_view url) const;
  // Why a key is not sent elsewhere: "the key for <name> is only sent to <origins>".
  std::string Refusal(std::string_view key_name) const;

 private:
  std::map<std::string, std::vector<std::string>> origins_;
};

// KeyOrigins::ForUser().Allows: the stored key `key_name` may go to `base_url`.
bool credentialAllowedForBaseURL(std::string_view key_name, std::string_view base_url);
// The entry's stored key may go to `url` (a models_url or balance_url, say).
bool credentialAllowedForEntryURL(const ProviderEntry& entry, std::string_view url);
// The host of an official provider endpoint (exact, lower-case comparison of the parsed host).
bool isOfficialProviderHost(std::string_view host);

void resolveProviderCredentialsForRoot(std::string_view root, Config* cfg);
// `origins` null: KeyOrigins::ForUser().
void resolveProviderCredentialWithResolver(ProviderEntry* entry, CredentialResolver* resolver,
                                           const KeyOrigins* origins = nullptr);
void ResolveAPIKeyForRoot(ProviderEntry* entry, std::string_view root);

std::vector<std::string> credentialEnvNamesForRoot(std::string_view root);
std::vector<std::string> credentialEnvNamesFromConfig(const Config* cfg);

// ---- .env files at load time ------------------------------------------------------------

// The project .env map for expansion (or none); the credentials file enters the process
// environment.
std::optional<StringMap> loadDotEnvForRoot(std::string_view root);
void loadCredentialStoreForRoot(std::string_view root);
void loadDotEnvFileAs(const std::string& path, const CredentialSource& source);
std::optional<StringMap> loadProjectDotEnvForExpansion(std::string_view root);
bool isProjectDotEnvControlKey(std::string_view key);

}  // namespace vusk::config
