/*
 * Pins the built-in DeepSeek and MiMo price lists to literal numbers, then checks how provider
 * entries are matched against them. The later tests use the price functions themselves as expected
 * values, so the literals in the first test are what anchors the rest. From there the checks move
 * to recognising a price as an official one, replacing recognised prices with the yuan list, and
 * filling in per-model tables that an entry lacks.
 */
#include "internal/config/pricing.h"

#include <gtest/gtest.h>

namespace vusk::config {
namespace {

using provider::Pricing;

// The sign's two UTF-8 bytes are written as escapes, so the expected value does not depend on how
// the source file's encoding is read.
const std::string kYuan = "\xC2\xA5";

// An entry on the official host. An empty model leaves the caller to fill Models or Prices, and
// nullopt means that there is no provider-wide price. Tests that need a non-official entry
// overwrite BaseURL afterwards.
ProviderEntry Official(std::string model, std::optional<Pricing> price) {
  ProviderEntry e;
  e.Name = "deepseek-flash";
  e.Kind = "openai";
  e.BaseURL = "https://api.deepseek.com";
  e.Model = std::move(model);
  e.Price = std::move(price);
  return e;
}

TEST(OfficialPrices, TheTables) {
  struct Case {
    const char* what;
    Pricing got;
    Pricing want;
  } cases[] = {
      {"v4 flash", deepSeekV4FlashPrice(), {0.02, 1.0, 2.0, kYuan}},
      {"v4 pro", deepSeekV4ProPrice(), {0.025, 3.0, 6.0, kYuan}},
      {"v4 flash usd", deepSeekV4FlashPriceUSD(), {0.0028, 0.14, 0.28, "$"}},
      {"v4 pro usd", deepSeekV4ProPriceUSD(), {0.003625, 0.435, 0.87, "$"}},
      {"mimo v2.5", mimoV25Price(), {0.02, 1.0, 2.0, kYuan}},
      {"mimo v2.5 pro", mimoV25ProPrice(), {0.025, 3.0, 6.0, kYuan}},
      {"mimo v2 flash", mimoV2FlashPrice(), {0.07, 0.7, 2.1, kYuan}},
  };
  for (const Case& tc : cases) EXPECT_EQ(tc.got, tc.want) << tc.what;

  // The whole map is compared, so an extra model fails here just as a wrong price does.
  EXPECT_EQ(deepSeekV4Prices(), (PriceMap{{"deepseek-v4-flash", deepSeekV4FlashPrice()},
                                          {"deepseek-v4-pro", deepSeekV4ProPrice()}}));
  // Neither the language nor a null config changes the currency: both calls give the yuan table.
  EXPECT_EQ(DeepSeekV4PricesForLanguage("en"), deepSeekV4Prices());
  EXPECT_EQ(deepSeekV4PricesForConfig(nullptr), deepSeekV4Prices());
  // Lookup trims the model name, and an unlisted model gives no price instead of a fallback.
  EXPECT_EQ(deepSeekV4PriceForModel("zh", " deepseek-v4-pro "), deepSeekV4ProPrice());
  EXPECT_FALSE(deepSeekV4PriceForModel("zh", "deepseek-chat").has_value());
  EXPECT_EQ(Config{}.DeepSeekOfficialPricingLanguage(), "zh");

  // Matching trims, but the result keeps each key as it was passed, so " mimo-v2.5" stays a key
  // with its space. The unknown name is dropped: three names in, two prices out.
  PriceMap mimo = mimoDomesticPrices({"mimo-v2.5-pro", " mimo-v2.5", "mimo-unknown"});
  EXPECT_EQ(mimo, (PriceMap{{"mimo-v2.5-pro", mimoV25ProPrice()}, {" mimo-v2.5", mimoV25Price()}}));
  EXPECT_EQ(mimoDomesticPrices({"mimo-v2-omni", "mimo-v2-pro", "mimo-v2-flash"}).size(), 3u);
}

// A price is known only if all its fields equal the yuan or the dollar list of that same model. An
// output price of 0.29 for 0.28, "USD" for "$", or the flash price on the pro model is enough to
// fail.
TEST(KnownOfficialPricing, ExactMatchOfEitherList) {
  struct Case {
    const char* model;
    std::optional<Pricing> price;
    bool want;
  } cases[] = {
      {"deepseek-v4-flash", Pricing{0.0028, 0.14, 0.28, "$"}, true},
      {" deepseek-v4-flash ", Pricing{0.02, 1.0, 2.0, kYuan}, true},
      {"deepseek-v4-flash", Pricing{0.0028, 0.14, 0.29, "$"}, false},
      {"deepseek-v4-flash", Pricing{0.0028, 0.14, 0.28, "USD"}, false},
      {"deepseek-v4-pro", Pricing{0.02, 1.0, 2.0, kYuan}, false},
      {"deepseek-v4-pro", Pricing{0.003625, 0.435, 0.87, "$"}, true},
      {"", Pricing{0.02, 1.0, 2.0, kYuan}, false},
      {"deepseek-v4-flash", std::nullopt, false},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(isKnownDeepSeekOfficialPricing(tc.model, tc.price), tc.want) << tc.model;
  }
}

TEST(ApplyDeepSeekOfficialDefaultPricing, ReplacesOnlyKnownPricesOnOfficialEntries) {
  Config c;
  c.Providers = {
      Official("deepseek-v4-flash", deepSeekV4FlashPriceUSD()),
      Official("deepseek-v4-flash", Pricing{0.0028, 0.14, 0.29, "$"}),
      Official("deepseek-v4-flash", deepSeekV4FlashPriceUSD()),
      Official("", std::nullopt),
  };
  // Apart from the host this entry equals entry 0, so the host alone must keep its dollar price
  // from being replaced.
  c.Providers[2].BaseURL = "https://proxy.example/v1";
  // Per-model prices are judged one by one: the known dollar price turns into yuan under its
  // untrimmed key, while the 9/9/9 price counts as the user's own and stays.
  c.Providers[3].Prices = PriceMap{{" deepseek-v4-pro ", deepSeekV4ProPriceUSD()},
                                   {"deepseek-v4-flash", Pricing{9, 9, 9, "$"}}};
  c.ApplyDeepSeekOfficialDefaultPricing();

  EXPECT_EQ(c.Providers[0].Price, deepSeekV4FlashPrice());
  EXPECT_EQ(c.Providers[1].Price, (Pricing{0.0028, 0.14, 0.29, "$"}));
  EXPECT_EQ(c.Providers[2].Price, deepSeekV4FlashPriceUSD());
  EXPECT_EQ(*c.Providers[3].Prices, (PriceMap{{" deepseek-v4-pro ", deepSeekV4ProPrice()},
                                              {"deepseek-v4-flash", Pricing{9, 9, 9, "$"}}}));
}

TEST(BackfillDeepSeekOfficialPrices, FillsMissingPerModelPrices) {
  Config c;
  c.Providers = {Official("", std::nullopt), Official("deepseek-v4-flash", deepSeekV4FlashPrice()),
                 Official("deepseek-chat", std::nullopt), Official("", std::nullopt)};
  c.Providers[0].Models = {"deepseek-v4-flash", "deepseek-v4-pro"};
  c.Providers[3].Models = {"deepseek-v4-pro"};
  c.Providers[3].BaseURL = "https://elsewhere.example";
  // Copied before the backfill runs, so it differs from entry 0 only in its one preset price. The
  // backfill must add the flash model and leave the preset 1/2/3 for pro as it is.
  ProviderEntry with_price = c.Providers[0];
  with_price.Prices = PriceMap{{"deepseek-v4-pro", Pricing{1, 2, 3, "$"}}};
  c.Providers.push_back(with_price);

  backfillDeepSeekOfficialPrices(&c);
  EXPECT_EQ(c.Providers[0].Prices, deepSeekV4Prices());
  EXPECT_FALSE(c.Providers[1].Prices.has_value());  // has a provider-wide price
  EXPECT_EQ(c.Providers[2].Prices, PriceMap{});      // table made, nothing to add
  EXPECT_FALSE(c.Providers[3].Prices.has_value());  // not official
  EXPECT_EQ(*c.Providers[4].Prices, (PriceMap{{"deepseek-v4-flash", deepSeekV4FlashPrice()},
                                              {"deepseek-v4-pro", Pricing{1, 2, 3, "$"}}}));
}

// Each call must build its own map. If the function handed out shared state, the 42 written here
// would show up in the next caller's prices in place of 3.0.
TEST(OfficialPrices, FreshRecordsEveryCall) {
  PriceMap a = deepSeekV4Prices();
  a["deepseek-v4-pro"].Input = 42;
  EXPECT_EQ(deepSeekV4Prices().at("deepseek-v4-pro").Input, 3.0);
}

}  // namespace
}  // namespace vusk::config
