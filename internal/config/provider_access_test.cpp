/*
 * Checks the access list normaliser from its name mapping up to its effect on whole
 * configurations. Most cases set a list and some providers, run the normaliser once and compare
 * the list, the entries or both. The host in an entry's BaseURL is what separates the official
 * cases from the proxy ones, since the names are the same in both.
 */
#include "internal/config/provider_access.h"

#include <gtest/gtest.h>

#include "internal/config/pricing.h"

namespace vusk::config {
namespace {

// Leaves the context window, prices and key variable at their defaults, so a value found there
// later was set by the normaliser.
ProviderEntry Entry(std::string name, std::string base, std::string model = "") {
  ProviderEntry e;
  e.Name = std::move(name);
  e.Kind = "openai";
  e.BaseURL = std::move(base);
  e.Model = std::move(model);
  return e;
}

TEST(ProviderAccess, CanonicalNames) {
  EXPECT_EQ(CanonicalDesktopOfficialProviderName(" deepseek-pro "), "deepseek");
  EXPECT_EQ(CanonicalDesktopOfficialProviderName("deepseek-flash"), "deepseek");
  // Matching is case-sensitive, so this spelling is not taken for a legacy name.
  EXPECT_EQ(CanonicalDesktopOfficialProviderName("DeepSeek-Pro"), "DeepSeek-Pro");
  EXPECT_EQ(CanonicalDesktopOfficialProviderName(" mimo "), "mimo");
  // With no config there is no host to check, and the legacy name maps at once.
  EXPECT_EQ(desktopProviderAccessNameForConfig(nullptr, " deepseek-pro"), "deepseek");
  EXPECT_EQ(desktopProviderAccessNameForConfig(nullptr, "  "), "");
  EXPECT_EQ(desktopProviderAccessMap({" a ", "", "a", "b"}), (std::set<std::string>{"a", "b"}));
}

TEST(ProviderAccess, LegacyNamesBecomeDeepSeekAndTheEntryIsAdded) {
  Config c;
  c.Providers = {Entry("mimo", "https://api.xiaomimimo.com/v1", "mimo-v2.5")};
  // Four names shrink to two: both legacy names map to "deepseek", and the second "mimo" is a
  // repeat. No DeepSeek entry exists to copy from, so the built-in one must be added.
  c.Desktop.ProviderAccess = {" deepseek-flash ", "deepseek-pro", "mimo", "mimo"};
  normalizeDesktopOfficialProviderAccess(&c);
  EXPECT_EQ(c.Desktop.ProviderAccess, (StringList{"deepseek", "mimo"}));
  ASSERT_EQ(c.Providers.size(), 2u);
  EXPECT_EQ(c.Providers[1], builtinDeepSeekOfficialProvider());
  // The MiMo catalogue ran as well.
  EXPECT_EQ(c.Providers[0].Models.size(), 3u);

  // Spelled out in literals because the comparison above calls the same builder and would follow
  // any change made to it.
  const ProviderEntry& d = c.Providers[1];
  EXPECT_EQ(d.Name, "deepseek");
  EXPECT_EQ(d.BaseURL, "https://api.deepseek.com");
  EXPECT_EQ(d.Model, "");
  EXPECT_EQ(d.Models, (StringList{"deepseek-v4-flash", "deepseek-v4-pro"}));
  EXPECT_EQ(d.Default, "deepseek-v4-flash");
  EXPECT_EQ(d.APIKeyEnv, "DEEPSEEK_API_KEY");
  EXPECT_EQ(d.BalanceURL, "https://api.deepseek.com/user/balance");
  EXPECT_EQ(d.ContextWindow, 1000000);
  EXPECT_EQ(d.Prices, deepSeekV4Prices());
  EXPECT_FALSE(d.Price.has_value());

  // The normaliser must be repeatable: a second run finds the mapped list and the existing entry,
  // and adds nothing.
  const Config once = c;
  normalizeDesktopOfficialProviderAccess(&c);
  EXPECT_EQ(c, once);
}

// The name stays because its entry is on another host. The list then has no "deepseek", so no
// entry is added and the proxy's entry is untouched.
TEST(ProviderAccess, LegacyEntryOnAPrivateProxyKeepsItsName) {
  Config c;
  c.Providers = {Entry("deepseek-flash", "https://llm-proxy.firm.example/v1", "deepseek-v4-flash")};
  c.Desktop.ProviderAccess = {"deepseek-flash"};
  const auto providers = c.Providers;
  normalizeDesktopOfficialProviderAccess(&c);
  EXPECT_EQ(c.Desktop.ProviderAccess, StringList{"deepseek-flash"});
  EXPECT_EQ(c.Providers, providers);
}

TEST(ProviderAccess, ExistingDeepSeekEntryGetsAContextWindowOnly) {
  Config c;
  c.Providers = {Entry("deepseek", "https://api.deepseek.com", "deepseek-v4-pro")};
  c.Desktop.ProviderAccess = {"deepseek"};
  normalizeDesktopOfficialProviderAccess(&c);
  ASSERT_EQ(c.Providers.size(), 1u);
  // The window was 0, which counts as missing, and is filled; the entry's single model is not
  // widened to the current two.
  EXPECT_EQ(c.Providers[0].ContextWindow, 1000000);
  EXPECT_EQ(c.Providers[0].Model, "deepseek-v4-pro");

  Config elsewhere;
  elsewhere.Providers = {Entry("deepseek", "https://proxy.example")};
  elsewhere.Desktop.ProviderAccess = {"deepseek"};
  normalizeDesktopOfficialProviderAccess(&elsewhere);
  ASSERT_EQ(elsewhere.Providers.size(), 1u);
  // The same name on another host is not official, so its window stays 0 and no second entry
  // appears.
  EXPECT_EQ(elsewhere.Providers[0].ContextWindow, 0);
}

TEST(ProviderAccess, DerivedFromALegacyFlashEntry) {
  Config c;
  ProviderEntry legacy = Entry("deepseek-flash", "https://api.deepseek.com", "deepseek-chat");
  legacy.APIKeyEnv = "FIRM_DS_KEY";
  legacy.Effort = "max";
  // Set to a non-default value to show that this field is not carried over, unlike the key
  // variable and the effort.
  legacy.Vision = true;
  // A window of 0 is copied from the legacy entry first and must still end up as 1000000.
  legacy.ContextWindow = 0;
  c.Providers = {legacy};
  c.Desktop.ProviderAccess = {"deepseek-flash"};
  normalizeDesktopOfficialProviderAccess(&c);
  ASSERT_EQ(c.Providers.size(), 2u);
  EXPECT_EQ(c.Providers[0], legacy);  // the legacy entry stays
  const ProviderEntry& d = c.Providers[1];
  EXPECT_EQ(d.Name, "deepseek");
  EXPECT_EQ(d.APIKeyEnv, "FIRM_DS_KEY");
  EXPECT_EQ(d.Effort, "max");
  EXPECT_FALSE(d.Vision);
  // The legacy entry's only model is kept behind the current two and does not become the default.
  EXPECT_EQ(d.Models, (StringList{"deepseek-v4-flash", "deepseek-v4-pro", "deepseek-chat"}));
  EXPECT_EQ(d.Default, "deepseek-v4-flash");
  EXPECT_EQ(d.Prices, deepSeekV4Prices());
  EXPECT_EQ(d.ContextWindow, 1000000);
}

// Each reference is tried with and without "deepseek" on the list; without it only the outer
// spaces go. The provider part must match as a whole, so "deepseek-pro-x/m" is never rewritten. A
// model after the slash is kept, and a blank one falls back to the model that the legacy name
// stood for.
TEST(ProviderAccess, RetargetsReferences) {
  const std::set<std::string> with{"deepseek"};
  const std::set<std::string> without{"mimo"};
  struct Case {
    const char* ref;
    const char* with_deepseek;
    const char* without_deepseek;
  } cases[] = {
      {"deepseek-pro", "deepseek/deepseek-v4-pro", "deepseek-pro"},
      {" deepseek-flash/my-model ", "deepseek/my-model", "deepseek-flash/my-model"},
      {"deepseek-flash/", "deepseek/deepseek-v4-flash", "deepseek-flash/"},
      {"deepseek-flash/ ", "deepseek/deepseek-v4-flash", "deepseek-flash/"},
      {"deepseek-flash/ m", "deepseek/ m", "deepseek-flash/ m"},
      {"deepseek-pro-x/m", "deepseek-pro-x/m", "deepseek-pro-x/m"},
      {"  ", "", ""},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(retargetDesktopOfficialRef(tc.ref, with), tc.with_deepseek) << tc.ref;
    EXPECT_EQ(retargetDesktopOfficialRef(tc.ref, without), tc.without_deepseek) << tc.ref;
  }

  Config c;
  c.DefaultModel = "deepseek-flash";
  c.Agent.PlannerModel = "deepseek-pro";
  // The model named after the slash is carried over, and the skill name stays the key.
  c.Agent.SubagentModels = {{"review", "deepseek-pro/deepseek-v4-pro"}};
  c.Bot.Model = "deepseek-pro";
  retargetDesktopOfficialRefs(&c, with);
  EXPECT_EQ(c.DefaultModel, "deepseek/deepseek-v4-flash");
  EXPECT_EQ(c.Agent.PlannerModel, "deepseek/deepseek-v4-pro");
  EXPECT_EQ(c.Agent.SubagentModels.at("review"), "deepseek/deepseek-v4-pro");
  EXPECT_EQ(c.Bot.Model, "deepseek-pro");  // bot references are not retargeted
}

}  // namespace
}  // namespace vusk::config
