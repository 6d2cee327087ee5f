/*
 * Rewrites a configuration so that the legacy DeepSeek names on its access list become one
 * "deepseek" provider. The list is mapped first, and the set of names made from it decides the
 * later steps: whether a "deepseek" entry must exist, and whether model references move to it. A
 * legacy name whose entry points at another host keeps its name, and so does not trigger those
 * steps by itself.
 */
#include "internal/config/provider_access.h"

#include "internal/config/legacy_providers.h"
#include "internal/config/pricing.h"
#include "internal/config/strutil.h"

namespace vusk::config {

// The comparison is exact after trimming, case included, so "DeepSeek-Pro" comes back unchanged.
std::string canonicalDesktopOfficialProviderName(std::string_view name) {
  std::string n(TrimSpace(name));
  return n == "deepseek-pro" || n == "deepseek-flash" ? "deepseek" : n;
}

std::string CanonicalDesktopOfficialProviderName(std::string_view name) {
  return canonicalDesktopOfficialProviderName(name);
}

// Any canonical name other than "deepseek" gives false, even for an entry on the official host.
bool providerEntryMatchesCanonicalOfficialAccess(const ProviderEntry* entry,
                                                 std::string_view canonical) {
  return entry != nullptr && canonical == "deepseek" && officialProviderKind(entry) == "deepseek";
}

std::string desktopProviderAccessNameForConfig(const Config* cfg, std::string_view name) {
  std::string trimmed(TrimSpace(name));
  if (trimmed.empty()) return {};
  std::string canonical = canonicalDesktopOfficialProviderName(trimmed);
  // Equality means that the name was not a legacy one. Without a config there is no entry to
  // check, so the canonical name stands.
  if (canonical == trimmed || cfg == nullptr) return canonical;
  const ProviderEntry* entry = cfg->Provider(trimmed);
  // A legacy name without an entry collapses too. Only an entry that exists and is not official
  // keeps its own name, since "deepseek" would stand for a different endpoint.
  if (entry == nullptr || providerEntryMatchesCanonicalOfficialAccess(entry, canonical)) {
    return canonical;
  }
  return trimmed;
}

std::set<std::string> desktopProviderAccessMap(const StringList& names) {
  std::set<std::string> out;
  for (const std::string& n : names) {
    std::string t(TrimSpace(n));
    if (!t.empty()) out.insert(std::move(t));
  }
  return out;
}

StringList desktopProviderAccessList(const Config* cfg, const StringList& names) {
  StringList out;
  std::set<std::string> seen;
  for (const std::string& n : names) {
    std::string mapped = desktopProviderAccessNameForConfig(cfg, n);
    // Repeats are judged after mapping and the first position wins: "deepseek-flash",
    // "deepseek-pro", "mimo" gives "deepseek", "mimo". The set takes a copy, so the string can
    // still be moved into the list.
    if (!mapped.empty() && seen.insert(mapped).second) out.push_back(std::move(mapped));
  }
  return out;
}

ProviderEntry builtinDeepSeekOfficialProvider() {
  ProviderEntry e;
  e.Name = "deepseek";
  e.Kind = "openai";
  e.BaseURL = std::string(kDeepSeekAPIBaseURL);
  e.Models = {"deepseek-v4-flash", "deepseek-v4-pro"};
  e.Default = "deepseek-v4-flash";
  e.APIKeyEnv = "DEEPSEEK_API_KEY";
  e.BalanceURL = std::string(kDeepSeekAPIBaseURL) + "/user/balance";
  e.ContextWindow = 1000000;
  // The two models cost different amounts, so prices go in the per-model table and the
  // provider-wide Price stays unset.
  e.Prices = deepSeekV4PricesForConfig(nullptr);
  return e;
}

ProviderEntry officialProviderFromLegacy(const ProviderEntry& official,
                                         const ProviderEntry& legacy) {
  // Starting from the official entry keeps the name "deepseek" and the official value of each
  // field not copied below, such as Vision.
  ProviderEntry e = official;
  e.Kind = legacy.Kind;
  e.BaseURL = legacy.BaseURL;
  e.ModelsURL = legacy.ModelsURL;
  e.APIKeyEnv = legacy.APIKeyEnv;
  e.BalanceURL = legacy.BalanceURL;
  e.ContextWindow = legacy.ContextWindow;
  e.Price = legacy.Price;
  e.Thinking = legacy.Thinking;
  e.Effort = legacy.Effort;
  e.ReasoningProtocol = legacy.ReasoningProtocol;
  e.SupportedEfforts = legacy.SupportedEfforts;
  e.DefaultEffort = legacy.DefaultEffort;
  e.NoProxy = legacy.NoProxy;
  e.Prices = deepSeekV4PricesForConfig(nullptr);
  // The current models come first and the legacy entry's own follow, so a legacy "deepseek-chat"
  // stays selectable as the third model.
  e.Models = mergeModelLists({"deepseek-v4-flash", "deepseek-v4-pro"}, legacy.ModelList());
  e.Default = firstKnownModel("deepseek-v4-flash", e.Models, "deepseek-v4-flash");
  return e;
}

void ensureDeepSeekOfficialProvider(Config* cfg) {
  if (cfg == nullptr) return;
  // An existing "deepseek" entry is never replaced or doubled, whatever its host; only an official
  // one has its context window filled in.
  if (ProviderEntry* existing = cfg->Provider("deepseek")) {
    if (officialProviderKind(existing) == "deepseek") {
      backfillOfficialContextWindow(existing, 1000000);
    }
    return;
  }
  ProviderEntry entry = builtinDeepSeekOfficialProvider();
  if (const ProviderEntry* legacy = cfg->Provider("deepseek-flash")) {
    entry = officialProviderFromLegacy(entry, *legacy);
  }
  // Runs after the legacy copy, which may have brought in a window of 0. The push_back comes last
  // because it can reallocate Providers and leave `legacy` dangling.
  backfillOfficialContextWindow(&entry, 1000000);
  cfg->Providers.push_back(std::move(entry));
}

std::string retargetDesktopOfficialRef(std::string_view ref, const std::set<std::string>& access) {
  std::string_view r = TrimSpace(ref);
  if (r.empty()) return {};
  size_t slash = r.find('/');
  // Without a slash the count is npos, so the whole reference is the provider part.
  std::string_view provider_part = r.substr(0, slash);
  std::string_view model_part =
      slash == std::string_view::npos ? std::string_view() : r.substr(slash + 1);
  if (access.contains("deepseek")) {
    const char* fallback = nullptr;
    if (provider_part == "deepseek-pro") fallback = "deepseek/deepseek-v4-pro";
    if (provider_part == "deepseek-flash") fallback = "deepseek/deepseek-v4-flash";
    if (fallback != nullptr) {
      // Trimming only decides whether a model was named. The text itself is kept as written, so
      // "deepseek-flash/ m" becomes "deepseek/ m", while "deepseek-flash/ " takes the fallback.
      if (!TrimSpace(model_part).empty()) return "deepseek/" + std::string(model_part);
      return fallback;
    }
  }
  return std::string(r);
}

// Rewrites in place; skill names are keys and stay. The bot's model references are not among those
// changed.
void retargetDesktopOfficialRefs(Config* cfg, const std::set<std::string>& access) {
  if (cfg == nullptr) return;
  for (std::string* ref : {&cfg->DefaultModel, &cfg->Agent.PlannerModel,
                           &cfg->Agent.SubagentModel, &cfg->Agent.AutoPlanClassifier}) {
    *ref = retargetDesktopOfficialRef(*ref, access);
  }
  for (auto& [skill, ref] : cfg->Agent.SubagentModels) ref = retargetDesktopOfficialRef(ref, access);
}

void normalizeDesktopOfficialProviderAccess(Config* cfg) {
  if (cfg == nullptr || cfg->Desktop.ProviderAccess.empty()) return;
  cfg->Desktop.ProviderAccess = desktopProviderAccessList(cfg, cfg->Desktop.ProviderAccess);
  const std::set<std::string> access = desktopProviderAccessMap(cfg->Desktop.ProviderAccess);
  // The entry is added before the references are rewritten to name it.
  if (access.contains("deepseek")) ensureDeepSeekOfficialProvider(cfg);
  (void)normalizeLegacyMimoProviderCatalogs(cfg);
  retargetDesktopOfficialRefs(cfg, access);
}

}  // namespace vusk::config
