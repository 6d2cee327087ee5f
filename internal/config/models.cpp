/*
 * Turns model references into provider entries and decides whether such an entry can be used. A
 * reference passes through ResolveModel, which returns a copy of the provider with its model and
 * price filled in; the fallback search and Validate both build on that copy. Whether a key is
 * needed follows from the base address and from APIKeyEnv, and whether one is available from
 * APIKey, which prefers an already resolved key to the stored one.
 */
#include "internal/config/models.h"

#include <arpa/inet.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "internal/base/format.h"
#include "internal/config/credentials.h"
#include "internal/config/gateway_mode.h"
#include "internal/config/provider_access.h"
#include "internal/config/stored_env.h"
#include "internal/config/strutil.h"

namespace vusk::config {
namespace {

// These match whole words only, after the id is split at separators: "tts-1" contains the word
// tts, while a longer word that merely includes those letters does not count.
constexpr std::array<std::string_view, 9> kNonChatWords = {
    "asr", "stt", "tts", "whisper", "embedding", "moderation", "rerank", "dall", "transcription"};
// Phrases are searched in the whole id because splitting would lose them: "text-to-speech" falls
// into three words, none of them a marker. They also catch "text-embeddings", whose plural is not
// in the word list.
constexpr std::array<std::string_view, 3> kNonChatPhrases = {"text-embedding", "text-to-speech",
                                                             "speech-to-text"};

bool IsSeparator(char c) { return c == '-' || c == '.' || c == '/' || c == '_' || c == ':'; }

// The lower-cased host of a trimmed base address without brackets; nullopt when it does not
// parse.
std::optional<std::string> BaseURLHost(std::string_view raw) {
  std::optional<std::string> host = ParseURLHost(TrimSpace(raw));
  if (!host) return std::nullopt;
  std::string h = ToLower(*host);
  // An IPv6 host may come in brackets, and inet_pton accepts the address only without them.
  if (!h.empty() && h.front() == '[') h.erase(0, 1);
  if (!h.empty() && h.back() == ']') h.pop_back();
  return h;
}

bool PrivateIPv4(const unsigned char* b) {
  // The mask covers 172.16 to 172.31: for 172.20 the second byte gives 20 & 0xF0 = 16 and matches,
  // for 172.32 it gives 32 and does not.
  return b[0] == 127 || b[0] == 10 || (b[0] == 172 && (b[1] & 0xF0) == 16) ||
         (b[0] == 192 && b[1] == 168) || (b[0] == 169 && b[1] == 254);
}

// Loopback, private or link-local unicast; nullopt when `host` is not an IP literal.
std::optional<bool> LocalIPLiteral(const std::string& host) {
  unsigned char b[16];
  if (inet_pton(AF_INET, host.c_str(), b) == 1) return PrivateIPv4(b);
  std::string h = host.substr(0, host.find('%'));  // a zone does not change the address
  if (inet_pton(AF_INET6, h.c_str(), b) != 1) return std::nullopt;
  static const unsigned char kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  if (std::memcmp(b, kMapped, 12) == 0) return PrivateIPv4(b + 12);
  static const unsigned char kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  if (std::memcmp(b, kLoopback, 16) == 0) return true;
  if ((b[0] & 0xFE) == 0xFC) return true;                  // fc00::/7
  if (b[0] == 0xFE && (b[1] & 0xC0) == 0x80) return true;  // fe80::/10
  return false;
}

std::string Ref(const ProviderEntry& e) { return e.Name + "/" + e.Model; }

}  // namespace

bool IsLikelyChatModel(std::string_view model) {
  std::string id = TrimLower(model);
  if (id.empty()) return false;
  for (std::string_view phrase : kNonChatPhrases) {
    if (id.find(phrase) != std::string::npos) return false;
  }
  size_t i = 0;
  // Walks the id word by word. Runs of separators are skipped, so empty words are never compared.
  while (i < id.size()) {
    while (i < id.size() && IsSeparator(id[i])) ++i;
    size_t j = i;
    while (j < id.size() && !IsSeparator(id[j])) ++j;
    if (j > i) {
      std::string_view word = std::string_view(id).substr(i, j - i);
      for (std::string_view marker : kNonChatWords) {
        if (word == marker) return false;
      }
    }
    i = j;
  }
  return true;
}

bool providerBaseURLAllowsMissingAPIKey(std::string_view raw) {
  std::optional<std::string> host = BaseURLHost(raw);
  if (!host) return false;
  // ".localhost" has 10 characters, so the size check asks for at least one character before it
  // and keeps the compare offset in range.
  if (*host == "localhost" ||
      (host->size() > 10 && host->compare(host->size() - 10, 10, ".localhost") == 0)) {
    return true;
  }
  // A host name that is no IP literal counts as not local; no name lookup is made.
  return LocalIPLiteral(*host).value_or(false);
}

bool providerBaseURLRequiresAPIKey(std::string_view raw) {
  // An address that does not parse gives false here and in providerBaseURLAllowsMissingAPIKey, so
  // neither function decides for it.
  std::optional<std::string> host = BaseURLHost(raw);
  if (!host) return false;
  return *host == kOpenAIAPIHost || *host == kDeepSeekAPIHost || *host == kMiniMaxAPIHost ||
         *host == kMimoAPIHost || *host == kMimoTokenPlanHost;
}

StringList ProviderEntry::ChatModelList() const {
  StringList out;
  for (const std::string& m : ModelList()) {
    if (IsLikelyChatModel(m)) out.push_back(m);
  }
  return out;
}

std::string ProviderEntry::DefaultModel() const {
  // An explicit default wins even if the model list lacks it; otherwise the first listed model is
  // taken, or an empty string when there is none.
  if (!Default.empty()) return Default;
  StringList models = ModelList();
  return models.empty() ? std::string() : models.front();
}

bool ProviderEntry::HasModel(std::string_view m) const {
  for (const std::string& have : ModelList()) {
    if (have == m) return true;
  }
  return false;
}

std::optional<provider::Pricing> ProviderEntry::PriceForModel(std::string_view model) const {
  if (Prices) {
    // A price listed for the model goes before the provider's general price.
    if (auto it = Prices->find(std::string(TrimSpace(model))); it != Prices->end()) {
      return it->second;
    }
  }
  return Price;
}

std::string ProviderEntry::APIKey() const {
  if (!resolvedAPIKey.empty()) return resolvedAPIKey;
  if (APIKeyEnv.empty()) return {};
  // The stored key goes only to the host it belongs to.
  if (!credentialAllowedForBaseURL(APIKeyEnv, BaseURL)) return {};
  std::optional<StoredCredential> stored = storedCredentialValue(APIKeyEnv);
  return stored ? stored->value : std::string();
}

// Fills resolvedAPIKey from the process environment, which APIKey then returns ahead of a stored
// key. A missing or blank variable leaves the entry as it was.
void ProviderEntry::ResolveAPIKeyFromProcessEnvForProbe() {
  const std::string key(TrimSpace(APIKeyEnv));
  if (key.empty()) return;
  std::optional<std::string> v = envValue(key);
  if (!v || TrimSpace(*v).empty()) return;
  resolvedAPIKey = std::string(TrimSpace(*v));
  resolvedSource = CredentialSource{"environment", "", "setup prompt"};
}

std::string ProviderEntry::APIKeySourceLabel() const {
  const std::string key(TrimSpace(APIKeyEnv));
  if (key.empty()) return {};
  // The label follows the same order as APIKey: the resolved key first, then the stored one if it
  // may go to this address.
  if (!resolvedAPIKey.empty()) return credentialSourceLabel(resolvedSource);
  if (!credentialAllowedForBaseURL(key, BaseURL)) return {};
  CredentialResolution r = ResolveCredentialForRootGlobalFirst(".", key);
  return r.Set ? credentialSourceLabel(r.Source) : std::string();
}

bool ProviderEntry::RequiresAPIKey() const {
  // Naming a variable makes the key required unless the address is local. Without a name, only the
  // known hosts below require one, so an unknown remote host is accepted without a key.
  if (!TrimSpace(APIKeyEnv).empty()) return !providerBaseURLAllowsMissingAPIKey(BaseURL);
  return providerBaseURLRequiresAPIKey(BaseURL);
}

bool ProviderEntry::Configured() const { return !RequiresAPIKey() || !APIKey().empty(); }

std::optional<ProviderEntry> Config::ResolveModel(std::string_view ref_in) const {
  if (ref_in.empty()) return std::nullopt;
  std::string ref(ref_in);
  bool has_access = false;
  // Blank names do not count as a restriction; if no other names are present, the reference is
  // used untouched and untrimmed.
  for (const std::string& name : Desktop.ProviderAccess) has_access |= !TrimSpace(name).empty();
  if (has_access) {
    ref = retargetDesktopOfficialRef(TrimSpace(ref), desktopProviderAccessMap(Desktop.ProviderAccess));
    if (ref.empty()) return std::nullopt;
  }
  auto resolved = [](const ProviderEntry& e, std::string model) {
    ProviderEntry out = e;
    // The price must be looked up before the next line moves the model name away.
    out.Price = e.PriceForModel(model);
    out.Model = std::move(model);
    return out;
  };
  // Splits at the first slash only, so "a/b/c" means model "b/c" of provider "a". If that pair
  // does not exist, the whole text is still tried below, which lets a model whose own name has a
  // slash be found.
  if (size_t slash = ref.find('/'); slash != std::string::npos) {
    const std::string provider_part = ref.substr(0, slash);
    const std::string model_part = ref.substr(slash + 1);
    if (const ProviderEntry* e = Provider(provider_part); e != nullptr && e->HasModel(model_part)) {
      return resolved(*e, model_part);
    }
  }
  if (const ProviderEntry* e = Provider(ref); e != nullptr) return resolved(*e, e->DefaultModel());
  // A bare model name goes to the first provider that lists it, so the order of Providers decides
  // between duplicates.
  for (const ProviderEntry& e : Providers) {
    for (const std::string& m : e.ModelList()) {
      if (m == ref) return resolved(e, ref);
    }
  }
  return std::nullopt;
}

ModelFallback Config::ResolveModelWithFallback(std::string_view ref_in) const {
  const std::string ref(TrimSpace(ref_in));
  if (!ref.empty()) {
    // The requested model is returned even without a usable key. The substitutes below must be
    // configured, since nobody asked for them by name.
    if (std::optional<ProviderEntry> e = ResolveModel(ref)) return {Ref(*e), false, true};
  }
  // When the request was the default itself, it has already failed above and is not tried again.
  if (ref != DefaultModel && !DefaultModel.empty()) {
    if (std::optional<ProviderEntry> e = ResolveModel(DefaultModel); e && e->Configured()) {
      return {Ref(*e), true, true};
    }
  }
  for (const ProviderEntry& e : Providers) {
    if (!e.ModelList().empty() && e.Configured()) return {e.Name + "/" + e.DefaultModel(), true, true};
  }
  return {};
}

Status Config::Validate(std::string_view model) const {
  std::optional<ProviderEntry> e = ResolveModel(model);
  if (!e) return Error::New("unknown model " + Quote(model) + " (configured: " + providerNames() + ")");
  if (e->Kind.empty()) return Error::New("provider " + Quote(model) + ": kind is required");
  if (e->BaseURL.empty()) return Error::New("provider " + Quote(model) + ": base_url is required");
  // The checks run from the most basic to the key, so the first thing missing is the one reported.
  if (e->RequiresAPIKey() && e->APIKey().empty()) {
    // A stored key held back from this address says so; "missing" would send the user looking
    // for a key they already saved.
    const std::string key(TrimSpace(e->APIKeyEnv));
    const KeyOrigins origins = KeyOrigins::ForUser();
    // The gateway token is left out of this check and falls through to the missing key error.
    if (!key.empty() && key != kGatewayTokenEnv && !origins.Allows(key, e->BaseURL) &&
        lookupStoredCredential(key)) {
      return Error::New("provider " + Quote(model) + ": " + origins.Refusal(key));
    }
    // The code and the detail carry the kind of failure and the variable name, so a caller need
    // not take them from the text.
    return Error::New("provider " + Quote(model) + ": missing env " + e->APIKeyEnv,
                      std::string(kMissingKeyCode))
        .WithDetail(std::make_shared<MissingKeyDetail>(key));
  }
  return Ok();
}

std::string Config::providerNames() const {
  std::string out;
  for (const ProviderEntry& e : Providers) {
    if (!out.empty()) out += ", ";
    out += e.Name;
  }
  return out;
}

}  // namespace vusk::config
