// Where a key's value comes from: the credentials file alone, with copies elsewhere reported as
// shadowed, and the .env files that a configuration load reads.
#include "internal/config/credentials.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "internal/base/log.h"
#include "internal/config/child_env.h"
#include "internal/config/dotenv.h"
#include "internal/config/files.h"
#include "internal/config/gateway_mode.h"
#include "internal/config/load.h"
#include "internal/config/paths.h"
#include "internal/config/read_memo.h"
#include "internal/config/stored_env.h"
#include "internal/config/strutil.h"

namespace vusk::config {
namespace {

// The static sits inside the function, so it is built on first use and can already be locked by
// code that runs during static initialisation elsewhere.
std::mutex& LookupMutex() {
  static std::mutex mu;
  return mu;
}

// The replaceable stored-value lookup; guarded by LookupMutex(). Empty means the default.
StoredCredentialLookup& LookupOverride() {
  static StoredCredentialLookup lookup;
  return lookup;
}

// The root "." gives the bare relative name, so the path follows the working folder and shadow
// reports show ".env"; another root is joined in front.
std::string ProjectDotEnvPath(const std::string& root) {
  return root == "." ? std::string(".env") : JoinPath({root, ".env"});
}

// Expects a key that is already trimmed. Name is filled in before the first early return, so a
// result with Set false still says which key was asked for.
CredentialResolution ResolveForRoot(const std::string& root, const std::string& key) {
  CredentialResolution r;
  r.Name = key;
  if (key.empty()) return r;
  std::optional<StoredCredential> stored = lookupStoredCredential(key);
  if (!stored) return r;
  r.Set = true;
  r.Value = stored->value;
  r.Source = stored->source;
  // A lookup put in place by setStoredCredentialValueLookup may leave the label blank; it is then
  // derived from the kind. Value and Source must both be in place before the next call, which
  // compares the other copies against them.
  r.Source.Label = credentialSourceLabel(stored->source);
  r.Shadowed = shadowedCredentialSources(root, key, r.Value, r.Source);
  return r;
}

std::string LabelOfKind(std::string_view kind) {
  if (kind == "credentials") return "VUSK credentials";
  if (kind == "environment") return "environment variable";
  if (kind == "project_env") return "project .env";
  if (kind == "legacy_credentials") return "legacy VUSK credentials";
  if (kind == "home_env") return "home .env";
  return {};
}

}  // namespace

// An empty assignment counts as nothing stored: with "K=" in the file the result is nullopt and
// the resolution stays unset, rather than set to "".
std::optional<StoredCredential> storedCredentialValue(std::string_view key_name) {
  const std::string path = UserCredentialsPath();
  if (path.empty()) return std::nullopt;
  std::optional<std::string> value = envFileValue(path, key_name);
  if (!value || value->empty()) return std::nullopt;
  return StoredCredential{*value, CredentialSource{"credentials", path,
                                                   std::string(kStoredCredentialLabel)}};
}

void setStoredCredentialValueLookup(StoredCredentialLookup lookup) {
  std::lock_guard<std::mutex> lock(LookupMutex());
  LookupOverride() = std::move(lookup);
}

// The function is copied under the lock and called after it is released. A slow lookup thus holds
// up no other thread, and one that itself calls setStoredCredentialValueLookup does not block on
// the mutex its caller holds.
std::optional<StoredCredential> lookupStoredCredential(const std::string& key_name) {
  StoredCredentialLookup lookup;
  {
    std::lock_guard<std::mutex> lock(LookupMutex());
    lookup = LookupOverride();
  }
  return lookup ? lookup(key_name) : storedCredentialValue(key_name);
}

// Trimming only decides whether the label is blank. A label with text is returned as it stands, so
// " mine " keeps its spaces.
std::string credentialSourceLabel(const CredentialSource& source) {
  if (!TrimSpace(source.Label).empty()) return source.Label;
  return LabelOfKind(source.Kind);
}

// The name is trimmed before the cache is asked, so " K " and "K" share one entry. Unset answers
// are cached too: a key stored after the first question stays unset for this resolver. Since mu_
// is held while the lookup runs, two threads asking for one key cause one lookup, but a replaced
// lookup must not call back into the same resolver.
CredentialResolution CredentialResolver::ResolveGlobalFirst(std::string_view key_name) {
  const std::string key(TrimSpace(key_name));
  if (key.empty()) return CredentialResolution{};
  std::lock_guard<std::mutex> lock(mu_);
  if (auto it = cache_.find(key); it != cache_.end()) return it->second;  // a copy
  CredentialResolution r = ResolveForRoot(root_, key);
  cache_.emplace(key, r);
  return r;
}

std::unique_ptr<CredentialResolver> NewCredentialResolverForRoot(std::string_view root) {
  return std::make_unique<CredentialResolver>(resolveRoot(root));
}

CredentialResolution ResolveGlobalFirst(CredentialResolver* resolver, std::string_view key_name) {
  if (resolver != nullptr) return resolver->ResolveGlobalFirst(key_name);
  return ResolveForRoot(".", std::string(TrimSpace(key_name)));
}

// The resolver lives for this one call, so its cache carries nothing over to the next one.
CredentialResolution ResolveCredentialForRootGlobalFirst(std::string_view root,
                                                         std::string_view key_name) {
  return NewCredentialResolverForRoot(root)->ResolveGlobalFirst(TrimSpace(key_name));
}

// The gateway name is tested first, so a copy of it in the credentials file is not consulted. A
// refused key comes back with its name, Set false and no shadowed copies, just like a key that is
// not stored. A blank key skips the origin check and ends as an empty resolution.
CredentialResolution ResolveCredentialForProviderRequest(std::string_view root,
                                                         std::string_view base_url,
                                                         std::string_view key_name) {
  const std::string key(TrimSpace(key_name));
  if (key == kGatewayTokenEnv) return resolveGatewayProcessCredential(base_url, key);
  if (!key.empty() && !credentialAllowedForBaseURL(key, base_url)) {
    CredentialResolution r;
    r.Name = key;
    return r;
  }
  return ResolveCredentialForRootGlobalFirst(root, key);
}

// The order here is the order of the shadowed report: project, credentials, home. Labels stay
// blank, as the caller fills them in. The credentials and home entries are left out when their
// path cannot be determined.
std::vector<CredentialSource> credentialSourceCandidates(std::string_view root_in) {
  const std::string root = resolveRoot(root_in);
  std::vector<CredentialSource> out;
  out.push_back({"project_env", ProjectDotEnvPath(root), ""});
  if (std::string path = UserCredentialsPath(); !path.empty()) {
    out.push_back({"credentials", path, ""});
  }
  if (std::string home = userHomeDir(); !home.empty()) {
    out.push_back({"home_env", JoinPath({home, ".env"}), ""});
  }
  return out;
}

// Labels are ignored. One file listed under two kinds counts as two sources, while two sources of
// one kind without paths are equal; a path on one side only makes them differ.
bool sameCredentialSource(const CredentialSource& a, const CredentialSource& b) {
  if (a.Kind != b.Kind) return false;
  if (!a.Path.empty() && !b.Path.empty()) return samePath(a.Path, b.Path);
  return a.Path == b.Path;
}

// Only a differing value is reported. With "stored" active, a copy "K=stored" is left out, but
// "K=" is listed, because an empty assignment is still a value here, unlike in
// storedCredentialValue.
std::vector<CredentialSource> shadowedCredentialSources(std::string_view root,
                                                        std::string_view key_name,
                                                        std::string_view active_value,
                                                        const CredentialSource& active_source) {
  std::vector<CredentialSource> out;
  for (const CredentialSource& candidate : credentialSourceCandidates(root)) {
    if (sameCredentialSource(candidate, active_source)) continue;
    // The workspace file is read with options chosen for its path; the user's own files take the
    // defaults.
    const fileutil::ReadOptions how = candidate.Kind == "project_env"
                                          ? projectFileReadOptions(candidate.Path)
                                          : fileutil::ReadOptions{};
    std::optional<std::string> value = envFileValue(candidate.Path, key_name, how);
    if (!value || *value == active_value) continue;
    out.push_back({candidate.Kind, candidate.Path, LabelOfKind(candidate.Kind)});
  }
  return out;
}

bool isOfficialProviderHost(std::string_view host) {
  return host == kDeepSeekAPIHost || host == kOpenAIAPIHost || host == kMiniMaxAPIHost ||
         host == kMimoAPIHost || host == kMimoTokenPlanHost;
}

// Both resolved fields are cleared before anything can return, so an entry resolved earlier does
// not keep its old key when the name is now blank, refused or no longer stored.
void resolveProviderCredentialWithResolver(ProviderEntry* entry, CredentialResolver* resolver,
                                           const KeyOrigins* origins) {
  if (entry == nullptr) return;
  const std::string key(TrimSpace(entry->APIKeyEnv));
  entry->resolvedAPIKey.clear();
  entry->resolvedSource = CredentialSource{};
  if (key.empty()) return;
  CredentialResolution r;
  if (key == kGatewayTokenEnv) {
    r = resolveGatewayProcessCredential(entry->BaseURL, key);
  } else {
    // Declared outside the inner block, because resolver points into it until the end of this
    // branch.
    std::unique_ptr<CredentialResolver> fallback;
    if (resolver == nullptr) {
      fallback = NewCredentialResolverForRoot(".");
      resolver = fallback.get();
    }
    // Holds the origins built on the spot; it must outlive the if statement, since origins points
    // into it.
    std::optional<KeyOrigins> own;
    if (origins == nullptr) origins = &own.emplace(KeyOrigins::ForUser());
    if (!origins->Allows(key, entry->BaseURL)) {
      // The store is asked here only to decide on the warning: a refused key that is not stored
      // passes silently. The log gets the key's name, not its value.
      if (resolver->ResolveGlobalFirst(key).Set) {
        log::Warn("config", "stored key not sent to an address it was not saved for",
                  {{"provider", entry->Name}, {"key", key}});
      }
      return;
    }
    r = resolver->ResolveGlobalFirst(key);
  }
  // A replaced lookup can report a set but empty value, which leaves the entry without a key.
  if (r.Set && !r.Value.empty()) {
    entry->resolvedAPIKey = r.Value;
    entry->resolvedSource = r.Source;
  }
}

// All entries share one resolver, so providers naming the same key cost one lookup and get the
// same answer.
void resolveProviderCredentialsForRoot(std::string_view root, Config* cfg) {
  if (cfg == nullptr || cfg->Providers.empty()) return;
  std::unique_ptr<CredentialResolver> resolver = NewCredentialResolverForRoot(root);
  const KeyOrigins origins = KeyOrigins::ForUser();  // the user file is read once per load
  for (ProviderEntry& entry : cfg->Providers) {
    resolveProviderCredentialWithResolver(&entry, resolver.get(), &origins);
  }
}

void ResolveAPIKeyForRoot(ProviderEntry* entry, std::string_view root) {
  std::unique_ptr<CredentialResolver> resolver = NewCredentialResolverForRoot(root);
  resolveProviderCredentialWithResolver(entry, resolver.get());
}

// The set drops duplicates, and blank names are skipped, so an unconfigured bot adds nothing.
std::vector<std::string> credentialEnvNamesFromConfig(const Config* cfg) {
  std::set<std::string> names;
  if (cfg == nullptr) return {};
  auto add = [&names](std::string_view name) {
    std::string n(TrimSpace(name));
    if (!n.empty()) names.insert(std::move(n));
  };
  for (const ProviderEntry& p : cfg->Providers) add(p.APIKeyEnv);
  add(cfg->Bot.QQ.AppSecretEnv);
  add(cfg->Bot.Feishu.AppSecretEnv);
  add(cfg->Bot.Feishu.VerificationTokenEnv);
  add(cfg->Bot.Feishu.EncryptKeyEnv);
  add(cfg->Bot.Weixin.TokenEnv);
  for (const BotConnectionConfig& c : cfg->Bot.Connections) {
    add(c.Credential.AppSecretEnv);
    add(c.Credential.TokenEnv);
  }
  return {names.begin(), names.end()};  // std::set: ascending byte order
}

// The user file comes before the project's, and both are merged in that order over the defaults,
// so names that only Default() supplies are included.
std::vector<std::string> credentialEnvNamesForRoot(std::string_view root_in) {
  const std::string root = resolveRoot(root_in);
  std::vector<std::string> paths;
  if (std::string user = userConfigLoadPath(); !user.empty()) paths.push_back(user);
  paths.push_back(root == "." ? std::string("vusk.toml") : JoinPath({root, "vusk.toml"}));
  // Every load and every key import asks: derived again only when one of the files reads
  // otherwise (a relative project path in another working folder is another reading too).
  static ReadMemo<std::vector<std::string>> memo;
  return memo.Get(paths, [&paths] {
    Config cfg = Default();
    // The result is dropped, so a failure in one file does not keep the other from being merged.
    for (const std::string& path : paths) (void)mergeFile(&cfg, path);
    // When provider entries are found, the merged list replaces the whole list left by the loop;
    // otherwise that list stays.
    if (Result<ProviderMerge> merged = mergeTOMLProviders(paths); merged.ok() && merged->found) {
      cfg.Providers = std::move(merged->providers);
    }
    return credentialEnvNamesFromConfig(&cfg);
  });
}

// A blank key counts as a control key and is thus left out. Letters are raised by hand for ASCII
// only, independent of the locale, so "brimlow_state_home" and "Userprofile" match as well.
bool isProjectDotEnvControlKey(std::string_view key) {
  std::string upper(TrimSpace(key));
  if (upper.empty()) return true;
  for (char& c : upper) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  // Searching backwards from position 0 can match only at the start, which makes this a prefix
  // test.
  if (upper.rfind("BRIMLOW_", 0) == 0) return true;
  for (std::string_view k :
       {"HOME", "APPDATA", "USERPROFILE", "XDG_CACHE_HOME", "XDG_STATE_HOME", "XDG_CONFIG_HOME"}) {
    if (upper == k) return true;
  }
  return false;
}

// If the workspace's .env is the credentials file itself, there is no project map, so stored keys
// do not become expansion values. The predicate says which keys to keep, hence the negation.
std::optional<StringMap> loadProjectDotEnvForExpansion(std::string_view root_in) {
  const std::string path = ProjectDotEnvPath(resolveRoot(root_in));
  if (samePath(path, UserCredentialsPath())) return std::nullopt;
  return readDotEnvFileMap(
      path, [](const std::string& key) { return !isProjectDotEnvControlKey(key); },
      projectFileReadOptions(path));
}

void loadDotEnvFileAs(const std::string& path, const CredentialSource& /*source*/) {
  forEachDotEnvAssignment(path, [](const DotEnvAssignment& a) {
    // Returning true goes on to the next assignment, so a blank key skips only its own line.
    if (a.key.empty()) return true;
    // Kept out of the process environment (see stored_env.h); children never see them.
    setStoredEnv(a.key, a.value);
    return true;
  });
}

// The configured names only decide whether the file is loaded. Once there is one, every assignment
// with a key is taken in, including those the configuration does not mention.
void loadCredentialStoreForRoot(std::string_view root) {
  const std::string path = UserCredentialsPath();
  if (path.empty() || credentialEnvNamesForRoot(root).empty()) return;
  loadDotEnvFileAs(path, CredentialSource{"credentials", path, std::string(kStoredCredentialLabel)});
}

// The two files end in different places: with PRESET in both, the returned map holds the project's
// value and the stored environment the credentials file's.
std::optional<StringMap> loadDotEnvForRoot(std::string_view root) {
  std::optional<StringMap> project = loadProjectDotEnvForExpansion(root);
  loadCredentialStoreForRoot(root);
  return project;
}

}  // namespace vusk::config
