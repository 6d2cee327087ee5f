/*
 * Holds the price tables and the two passes that bring a loaded configuration in line with them.
 * One pass rewrites prices it recognises from the yuan or dollar table, always taking the new
 * value from the yuan table, so running it again changes nothing. The other adds prices only where
 * none is set. Both change the Config in place, skip entries whose official kind is not "deepseek"
 * and accept a null Config.
 */
#include "internal/config/pricing.h"

#include "internal/config/strutil.h"

namespace vusk::config {

using provider::Pricing;

namespace {
constexpr const char* kYuan = "\xC2\xA5";  // U+00A5
}  // namespace

Pricing deepSeekV4FlashPrice() { return {0.02, 1.0, 2.0, kYuan}; }
Pricing deepSeekV4ProPrice() { return {0.025, 3.0, 6.0, kYuan}; }
Pricing deepSeekV4FlashPriceUSD() { return {0.0028, 0.14, 0.28, "$"}; }
Pricing deepSeekV4ProPriceUSD() { return {0.003625, 0.435, 0.87, "$"}; }
Pricing mimoV25Price() { return {0.02, 1.0, 2.0, kYuan}; }
Pricing mimoV25ProPrice() { return {0.025, 3.0, 6.0, kYuan}; }
Pricing mimoV2FlashPrice() { return {0.07, 0.7, 2.1, kYuan}; }

PriceMap deepSeekV4Prices() {
  return {{"deepseek-v4-flash", deepSeekV4FlashPrice()}, {"deepseek-v4-pro", deepSeekV4ProPrice()}};
}

PriceMap deepSeekV4PricesUSD() {
  return {{"deepseek-v4-flash", deepSeekV4FlashPriceUSD()},
          {"deepseek-v4-pro", deepSeekV4ProPriceUSD()}};
}

PriceMap mimoDomesticPrices(const StringList& models) {
  PriceMap out;
  for (const std::string& model : models) {
    std::string_view id = TrimSpace(model);
    if (id == "mimo-v2.5" || id == "mimo-v2-omni") {
      // Stored under the untrimmed name, so a lookup with the configured spelling finds it.
      out[model] = mimoV25Price();
    } else if (id == "mimo-v2.5-pro" || id == "mimo-v2-pro") {
      out[model] = mimoV25ProPrice();
    } else if (id == "mimo-v2-flash") {
      out[model] = mimoV2FlashPrice();
    }
  }
  return out;
}

PriceMap DeepSeekV4PricesForLanguage(std::string_view /*language*/) { return deepSeekV4Prices(); }

std::optional<Pricing> deepSeekV4PriceForModel(std::string_view /*language*/,
                                               std::string_view model) {
  PriceMap table = deepSeekV4Prices();
  auto it = table.find(std::string(TrimSpace(model)));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

PriceMap deepSeekV4PricesForConfig(const Config* /*cfg*/) { return deepSeekV4Prices(); }

// A fixed value, so the pass below works the same for every configuration.
std::string Config::DeepSeekOfficialPricingLanguage() const { return "zh"; }

void Config::ApplyDeepSeekOfficialDefaultPricing() { applyDeepSeekOfficialDefaultPricing(this); }

// Exact comparison is intended: a price that differs even slightly is taken as the user's own and
// kept.
bool samePricing(const Pricing& a, const Pricing& b) {
  return a.CacheHit == b.CacheHit && a.Input == b.Input && a.Output == b.Output &&
         a.Currency == b.Currency;
}

bool isKnownDeepSeekOfficialPricing(std::string_view model, const std::optional<Pricing>& price) {
  std::string id(TrimSpace(model));
  if (id.empty() || !price) return false;
  // The lookup is by model, so the flash price on a pro model is not recognised.
  for (const PriceMap& table : {deepSeekV4Prices(), deepSeekV4PricesUSD()}) {
    auto it = table.find(id);
    if (it != table.end() && samePricing(it->second, *price)) return true;
  }
  return false;
}

void applyDeepSeekOfficialDefaultPricing(Config* cfg) {
  if (cfg == nullptr) return;
  const std::string lang = cfg->DeepSeekOfficialPricingLanguage();
  for (ProviderEntry& entry : cfg->Providers) {
    if (officialProviderKind(&entry) != "deepseek") continue;
    // A "deepseek-v4-pro" entry at 0.003625, 0.435 and 0.87 dollars becomes 0.025, 3 and 6 yuan.
    if (isKnownDeepSeekOfficialPricing(entry.Model, entry.Price)) {
      entry.Price = deepSeekV4PriceForModel(lang, entry.Model);
    }
    if (!entry.Prices) continue;
    for (auto& [model, price] : *entry.Prices) {
      if (isKnownDeepSeekOfficialPricing(model, price)) {
        // Recognised, so the trimmed name has an official price.
        price = *deepSeekV4PriceForModel(lang, model);
      }
    }
  }
}

void backfillDeepSeekOfficialPrices(Config* cfg) {
  if (cfg == nullptr) return;
  for (ProviderEntry& entry : cfg->Providers) {
    // A provider-wide price counts as the user's choice for all its models, so nothing is added
    // beside it.
    if (officialProviderKind(&entry) != "deepseek" || entry.Price) continue;
    // Created before any model is matched, so an entry that lists neither model ends with an empty
    // map.
    if (!entry.Prices) entry.Prices.emplace();
    const StringList models = entry.ModelList();
    for (const auto& [model, price] : deepSeekV4PricesForConfig(cfg)) {
      bool listed = false;
      for (const std::string& m : models) listed = listed || m == model;
      // A price already present is kept, whatever its value.
      if (listed && !entry.Prices->contains(model)) (*entry.Prices)[model] = price;
    }
  }
}

}  // namespace vusk::config
