#include "internal/config/legacy_providers.h"

#include <set>

#include "internal/config/pricing.h"
#include "internal/config/strutil.h"

namespace vusk::config {
namespace {

constexpr int64_t kMimoCatalogContextWindow = 1048576;

std::string MimoAPIBase() { return "https://" + std::string(kMimoAPIHost) + "/v1"; }
std::string MimoTokenPlanBase() { return "https://" + std::string(kMimoTokenPlanHost) + "/v1"; }

bool HasAnyModel(const ProviderEntry& p) {
  if (!TrimSpace(p.Model).empty()) return true;
  for (const std::string& m : p.Models) {
    if (!TrimSpace(m).empty()) return true;
  }
  return false;
}

}  // namespace

LegacyMimoCatalog legacyMimoAPIModels() {
  return {{"mimo-v2.5-pro", "mimo-v2.5", "mimo-v2-omni"}, {"mimo-v2.5", "mimo-v2-omni"},
          "mimo-v2.5-pro"};
}

LegacyMimoCatalog legacyMimoTokenPlanModels() {
  return {{"mimo-v2.5-pro", "mimo-v2.5"}, {"mimo-v2.5"}, "mimo-v2.5-pro"};
}

std::string legacyMimoProviderName(std::string_view name) {
  std::string n(TrimSpace(name));
  for (const char* legacy : {"mimo", "mimo-api", "mimo-pro", "mimo-flash", "xiaomi-mimo",
                             "xiaomi_mimo", "mimo-token-plan"}) {
    if (n == legacy) return n;
  }
  return {};
}

std::string legacyMimoProviderNameForRef(std::string_view ref) {
  std::string_view r = TrimSpace(ref);
  if (r.empty()) return {};
  size_t slash = r.find('/');
  std::string provider_part(r.substr(0, slash));
  if (std::string name = legacyMimoProviderName(provider_part); !name.empty()) return name;
  if (slash != std::string_view::npos) return {};
  if (r == "mimo-v2.5") return "mimo-flash";
  if (r == "mimo-v2-omni") return "mimo-api";
  if (r == "mimo-v2.5-pro") return "mimo-pro";
  return {};
}

std::string legacyOfficialProviderModel(std::string_view name) {
  std::string n(TrimSpace(name));
  if (n == "mimo" || n == "mimo-api" || n == "mimo-pro" || n == "xiaomi-mimo" ||
      n == "xiaomi_mimo" || n == "mimo-token-plan") {
    return "mimo-v2.5-pro";
  }
  if (n == "mimo-flash") return "mimo-v2.5";
  if (n == "deepseek-pro") return "deepseek-v4-pro";
  if (n == "deepseek-flash") return "deepseek-v4-flash";
  return {};
}

ProviderEntry legacyMimoCustomProvider(std::string_view name) {
  std::string n(TrimSpace(name));
  ProviderEntry e;
  e.Kind = "openai";
  e.APIKeyEnv = "MIMO_API_KEY";
  e.NoProxy = true;
  auto catalog_entry = [&e](const LegacyMimoCatalog& catalog) {
    e.Models = catalog.Models;
    e.Default = "mimo-v2.5-pro";
    e.VisionModels = catalog.VisionModels;
    e.ContextWindow = kMimoCatalogContextWindow;
    e.Prices = mimoDomesticPrices(catalog.Models);
  };
  if (n == "mimo" || n == "mimo-api" || n == "xiaomi-mimo" || n == "xiaomi_mimo") {
    e.Name = n;
    e.BaseURL = MimoAPIBase();
    catalog_entry(legacyMimoAPIModels());
  } else if (n == "mimo-token-plan") {
    e.Name = n;
    e.BaseURL = MimoTokenPlanBase();
    catalog_entry(legacyMimoTokenPlanModels());
  } else if (n == "mimo-flash") {
    e.Name = n;
    e.BaseURL = MimoTokenPlanBase();
    e.Model = "mimo-v2.5";
    e.ContextWindow = 1000000;
    e.Price = mimoV25Price();
  } else {
    e.Name = "mimo-pro";
    e.BaseURL = MimoTokenPlanBase();
    e.Model = "mimo-v2.5-pro";
    e.ContextWindow = 1000000;
    e.Price = mimoV25ProPrice();
  }
  return e;
}

StringList mergeModelLists(const StringList& primary, const StringList& extra) {
  StringList out;
  for (const StringList* list : {&primary, &extra}) {
    for (const std::string& raw : *list) {
      std::string m(TrimSpace(raw));
      if (!m.empty() && !ListContains(out, m)) out.push_back(std::move(m));
    }
  }
  return out;
}

std::string firstKnownModel(std::string_view current, const StringList& models,
                            std::string_view fallback) {
  std::string_view c = TrimSpace(current);
  if (ListContains(models, c)) return std::string(c);
  if (ListContains(models, fallback)) return std::string(fallback);
  return models.empty() ? std::string() : models.front();
}

bool stringSlicesEqual(const StringList& a, const StringList& b) { return a == b; }

void backfillOfficialContextWindow(ProviderEntry* entry, int64_t fallback) {
  if (entry != nullptr && entry->ContextWindow <= 0) entry->ContextWindow = fallback;
}

bool applyLegacyMimoCatalog(ProviderEntry* entry, const StringList& models,
                            const StringList& vision_models, std::string_view fallback_default) {
  if (entry == nullptr || models.empty()) return false;
  const ProviderEntry before = *entry;
  const size_t prices_before = entry->Prices ? entry->Prices->size() : 0;

  std::string current(TrimSpace(entry->Default));
  if (current.empty()) current = std::string(TrimSpace(entry->Model));

  entry->Models = mergeModelLists(models, entry->ModelList());
  entry->Model = entry->Models.empty() ? std::string() : entry->Models.front();
  entry->Default = firstKnownModel(current, entry->Models, fallback_default);
  StringList merged = mergeModelLists(vision_models, entry->VisionModels.value_or(StringList{}));
  if (!merged.empty() || entry->VisionModels) entry->VisionModels = std::move(merged);
  backfillOfficialContextWindow(entry, kMimoCatalogContextWindow);
  entry->NoProxy = true;

  PriceMap official = mimoDomesticPrices(models);
  if (entry->Prices) {
    for (auto& [model, price] : official) entry->Prices->try_emplace(model, std::move(price));
  } else {
    entry->Prices = std::move(official);
  }
  const size_t prices_after = entry->Prices->size();

  return !stringSlicesEqual(before.Models, entry->Models) ||
         before.VisionModels != entry->VisionModels ||
         before.Default != entry->Default || before.Model != entry->Model ||
         before.ContextWindow != entry->ContextWindow || before.NoProxy != entry->NoProxy ||
         prices_before != prices_after;
}

bool normalizeLegacyMimoProviderCatalogs(Config* cfg) {
  if (cfg == nullptr) return false;
  bool changed = false;
  for (ProviderEntry& p : cfg->Providers) {
    if (legacyMimoProviderName(p.Name).empty() || !p.Models.empty()) continue;
    std::string host = officialProviderHost(p.BaseURL);
    LegacyMimoCatalog catalog;
    if (host == kMimoAPIHost) {
      catalog = legacyMimoAPIModels();
    } else if (host == kMimoTokenPlanHost) {
      catalog = legacyMimoTokenPlanModels();
    } else {
      continue;
    }
    changed = applyLegacyMimoCatalog(&p, catalog.Models, catalog.VisionModels,
                                     catalog.FallbackDefault) ||
              changed;
  }
  return changed;
}

bool normalizeLegacyMimoCustomProvidersForRefs(Config* cfg, const StringList& refs) {
  if (cfg == nullptr) return false;
  std::set<std::string> names;
  for (const std::string& ref : refs) {
    if (std::string name = legacyMimoProviderNameForRef(ref); !name.empty()) names.insert(name);
  }
  bool changed = normalizeLegacyMimoProviderCatalogs(cfg);
  for (const std::string& name : names) {
    if (cfg->Provider(name) != nullptr) continue;
    cfg->Providers.push_back(legacyMimoCustomProvider(name));
    changed = true;
  }
  return normalizeLegacyMimoProviderCatalogs(cfg) || changed;
}

void NormalizeLegacyMimoCustomProvidersForRefs(Config* cfg, const StringList& refs) {
  (void)normalizeLegacyMimoCustomProvidersForRefs(cfg, refs);
}

StringList legacyMimoConfigRefs(const Config& cfg) {
  StringList refs = {cfg.DefaultModel, cfg.Agent.PlannerModel, cfg.Agent.SubagentModel,
                     cfg.Agent.AutoPlanClassifier, cfg.Bot.Model};
  for (const auto& [skill, ref] : cfg.Agent.SubagentModels) refs.push_back(ref);
  for (const BotConnectionConfig& c : cfg.Bot.Connections) refs.push_back(c.Model);
  for (const std::string& name : cfg.Desktop.ProviderAccess) refs.push_back(name);
  return refs;
}

bool normalizeLegacyMimoCustomProviders(Config* cfg) {
  if (cfg == nullptr) return false;
  return normalizeLegacyMimoCustomProvidersForRefs(cfg, legacyMimoConfigRefs(*cfg));
}

void normalizeLegacyProviderModels(Config* cfg) {
  if (cfg == nullptr) return;
  for (ProviderEntry& p : cfg->Providers) {
    if (HasAnyModel(p)) continue;
    if (std::string model = legacyOfficialProviderModel(p.Name); !model.empty()) p.Model = model;
  }
}

void ensureProviderModels(ProviderEntry* entry, const StringList& required,
                          std::string_view fallback_default) {
  if (entry == nullptr || !entry->Models.empty()) return;
  StringList extra;
  if (!entry->Model.empty()) extra.push_back(entry->Model);
  StringList list = mergeModelLists(required, extra);
  if (list.empty()) return;
  entry->Model = list.front();
  if (list.size() == 1) {
    entry->Models.clear();
    entry->Default.clear();
    return;
  }
  entry->Default = firstKnownModel(entry->Default, list, fallback_default);
  entry->Models = std::move(list);
}

void normalizeOfficialDeepSeekModels(Config* cfg) {
  if (cfg == nullptr) return;
  for (ProviderEntry& p : cfg->Providers) {
    if (officialProviderHost(p.BaseURL) != kDeepSeekAPIHost) continue;
    std::string_view name = TrimSpace(p.Name);
    if (name == "deepseek") {
      ensureProviderModels(&p, {"deepseek-v4-flash", "deepseek-v4-pro"}, "deepseek-v4-flash");
    } else if (name == "deepseek-pro") {
      ensureProviderModels(&p, {"deepseek-v4-pro"}, "deepseek-v4-pro");
    } else if (name == "deepseek-flash") {
      ensureProviderModels(&p, {"deepseek-v4-flash"}, "deepseek-v4-flash");
    }
  }
}

void backfillDeepSeekPro(Config* cfg) {
  if (cfg == nullptr) return;
  const ProviderEntry* flash = nullptr;
  for (const ProviderEntry& p : cfg->Providers) {
    const StringList models = p.ModelList();
    if (p.Name == "deepseek-pro" || ListContains(models, "deepseek-v4-pro")) return;
    // The official endpoint itself, by its parsed host: an address that only mentions the
    // host somewhere else is another service.
    if (ListContains(models, "deepseek-v4-flash") &&
        officialProviderHost(p.BaseURL) == kDeepSeekAPIHost) {
      flash = &p;
    }
  }
  if (flash == nullptr || !flash->Models.empty()) return;
  const std::string key_env = flash->APIKeyEnv;
  const Config defaults = Default();
  ProviderEntry pro = *defaults.Provider("deepseek-pro");
  pro.APIKeyEnv = key_env;
  pro.Price = deepSeekV4PriceForModel("zh", "deepseek-v4-pro");
  cfg->Providers.push_back(std::move(pro));
}

}  // namespace vusk::config
