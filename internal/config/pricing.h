// Official list prices of the vendors the system knows by name (DeepSeek and Xiaomi MiMo), in
// mainland-China yuan, and the load-time rules that keep official DeepSeek entries in line with
// them. Prices a user entered that match no known official price are never touched here.
// Every function returns fresh records: no two provider entries share one.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "internal/config/config.h"
#include "internal/provider/pricing.h"

namespace vusk::config {

provider::Pricing deepSeekV4FlashPrice();
provider::Pricing deepSeekV4ProPrice();
provider::Pricing deepSeekV4FlashPriceUSD();  // earlier list, used only for recognition
provider::Pricing deepSeekV4ProPriceUSD();
provider::Pricing mimoV25Price();
provider::Pricing mimoV25ProPrice();
provider::Pricing mimoV2FlashPrice();

// "deepseek-v4-flash" and "deepseek-v4-pro" in yuan.
PriceMap deepSeekV4Prices();
// The same models with the earlier dollar prices.
PriceMap deepSeekV4PricesUSD();
// MiMo prices of the listed models, keyed as given, chosen by the trimmed name; unknown models
// get no entry.
PriceMap mimoDomesticPrices(const StringList& models);

// The official DeepSeek v4 price table; the language does not change it.
PriceMap DeepSeekV4PricesForLanguage(std::string_view language);
// The official price of the trimmed model, none for other models; the language is ignored.
std::optional<provider::Pricing> deepSeekV4PriceForModel(std::string_view language,
                                                         std::string_view model);
PriceMap deepSeekV4PricesForConfig(const Config* cfg);

// The three numbers equal exactly and the currency texts are equal.
bool samePricing(const provider::Pricing& a, const provider::Pricing& b);
// The price equals the current or an earlier official price of the trimmed model.
bool isKnownDeepSeekOfficialPricing(std::string_view model,
                                    const std::optional<provider::Pricing>& price);

// On official DeepSeek entries, replaces prices that equal a known official price by the
// current yuan price.
void applyDeepSeekOfficialDefaultPricing(Config* cfg);
// On official DeepSeek entries without a provider-wide price, fills missing per-model prices.
void backfillDeepSeekOfficialPrices(Config* cfg);

}  // namespace vusk::config
