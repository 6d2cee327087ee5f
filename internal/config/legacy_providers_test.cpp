/*
 * Exercises the rules that bring older provider entries up to date, from the small list and name
 * helpers to the rules that rewrite a whole Config in place. Most rule tests build a Config from
 * Entry, run one rule, and compare single fields or whole entries with copies taken before the
 * run. Several run the rule twice, since a repeated run must change nothing. The last test runs
 * four rules over Default(), so a built-in provider that one of them would rewrite shows up there.
 */
#include "internal/config/legacy_providers.h"

#include <gtest/gtest.h>

#include "internal/config/pricing.h"

namespace vusk::config {
namespace {

// Sets just four fields; a test that needs Models, Prices or a key variable assigns them on the
// returned entry.
ProviderEntry Entry(std::string name, std::string base, std::string model = "") {
  ProviderEntry e;
  e.Name = std::move(name);
  e.Kind = "openai";
  e.BaseURL = std::move(base);
  e.Model = std::move(model);
  return e;
}

// The two MiMo addresses lead to different catalogues: the first to three models including
// mimo-v2-omni, the second to two without it.
const char* kMimoAPI = "https://api.xiaomimimo.com/v1";
const char* kMimoPlan = "https://token-plan-cn.xiaomimimo.com/v1";
const char* kDeepSeek = "https://api.deepseek.com";

TEST(ModelListHelpers, MergeFirstKnownAndEqual) {
  // Trimming comes before the duplicate check: "a " from the second list equals the " a" already
  // taken, and the blank names drop out.
  EXPECT_EQ(mergeModelLists({" a", "b", ""}, {"a ", "c", "  "}), (StringList{"a", "b", "c"}));
  // The choice goes in steps: the trimmed current name if listed, then the fallback if listed,
  // then the first model. "x" with the unlisted fallback "y" therefore gives "a", and an empty
  // list gives an empty name.
  EXPECT_EQ(firstKnownModel(" b ", {"a", "b"}, "a"), "b");
  EXPECT_EQ(firstKnownModel("x", {"a", "b"}, "b"), "b");
  EXPECT_EQ(firstKnownModel("x", {"a", "b"}, "y"), "a");
  EXPECT_EQ(firstKnownModel("x", {}, "y"), "");
  EXPECT_TRUE(stringSlicesEqual({"a"}, {"a"}));
  EXPECT_FALSE(stringSlicesEqual({"a"}, {"a", "b"}));
  ProviderEntry e;
  backfillOfficialContextWindow(&e, 7);
  EXPECT_EQ(e.ContextWindow, 7);
  backfillOfficialContextWindow(&e, 9);
  EXPECT_EQ(e.ContextWindow, 7);
}

TEST(LegacyNames, ProviderNamesReferencesAndOfficialModels) {
  EXPECT_EQ(legacyMimoProviderName(" xiaomi_mimo "), "xiaomi_mimo");
  EXPECT_EQ(legacyMimoProviderName("MiMo"), "");
  // A bare model name maps to the provider that serves it. With a slash, the part before it must
  // itself be a provider name: "xiaomi_mimo/mimo-v2.5" gives xiaomi_mimo, while
  // "mimo-v2.5/anything" gives nothing because mimo-v2.5 is a model.
  struct Ref {
    const char* ref;
    const char* provider;
  } refs[] = {
      {"mimo-v2.5", "mimo-flash"},      {" mimo-v2-omni ", "mimo-api"},
      {"mimo-v2.5-pro", "mimo-pro"},    {"mimo-v2.5/anything", ""},
      {"xiaomi_mimo/mimo-v2.5", "xiaomi_mimo"}, {"mimo-token-plan", "mimo-token-plan"},
      {"MIMO/x", ""},                   {"", ""},
      {"deepseek-flash", ""},
  };
  for (const Ref& r : refs) EXPECT_EQ(legacyMimoProviderNameForRef(r.ref), r.provider) << r.ref;
  // Plain "deepseek" has no single official model, so the fill rule leaves it alone;
  // normalizeOfficialDeepSeekModels gives it a list instead.
  struct Model {
    const char* name;
    const char* model;
  } models[] = {{"mimo", "mimo-v2.5-pro"},          {"mimo-token-plan", "mimo-v2.5-pro"},
                {"mimo-flash", "mimo-v2.5"},         {" deepseek-pro ", "deepseek-v4-pro"},
                {"deepseek-flash", "deepseek-v4-flash"}, {"deepseek", ""}, {"Mimo", ""}};
  for (const Model& m : models) EXPECT_EQ(legacyOfficialProviderModel(m.name), m.model) << m.name;
}

TEST(LegacyMimoCustomProvider, BuiltInEntries) {
  ProviderEntry api = legacyMimoCustomProvider(" xiaomi-mimo ");
  EXPECT_EQ(api.Name, "xiaomi-mimo");
  EXPECT_EQ(api.Kind, "openai");
  EXPECT_EQ(api.BaseURL, kMimoAPI);
  EXPECT_EQ(api.Models, (StringList{"mimo-v2.5-pro", "mimo-v2.5", "mimo-v2-omni"}));
  EXPECT_EQ(api.Default, "mimo-v2.5-pro");
  EXPECT_EQ(api.VisionModels, (StringList{"mimo-v2.5", "mimo-v2-omni"}));
  EXPECT_EQ(api.ContextWindow, 1048576);
  EXPECT_EQ(api.APIKeyEnv, "MIMO_API_KEY");
  EXPECT_TRUE(api.NoProxy);
  // An entry with several models is priced per model in Prices and leaves Price unset; the
  // single-model mimo-flash below does the reverse.
  EXPECT_FALSE(api.Price.has_value());
  EXPECT_EQ(api.Prices, mimoDomesticPrices(api.Models));

  ProviderEntry plan = legacyMimoCustomProvider("mimo-token-plan");
  EXPECT_EQ(plan.BaseURL, kMimoPlan);
  EXPECT_EQ(plan.Models, (StringList{"mimo-v2.5-pro", "mimo-v2.5"}));
  EXPECT_EQ(plan.VisionModels, StringList{"mimo-v2.5"});

  ProviderEntry flash = legacyMimoCustomProvider("mimo-flash");
  EXPECT_EQ(flash.BaseURL, kMimoPlan);
  EXPECT_EQ(flash.Model, "mimo-v2.5");
  EXPECT_TRUE(flash.Models.empty());
  EXPECT_EQ(flash.ContextWindow, 1000000);
  EXPECT_EQ(flash.Price, mimoV25Price());
  EXPECT_FALSE(flash.Prices.has_value());

  // An unknown name yields the mimo-pro entry, Name included, so the result need not carry the
  // name that was asked for.
  ProviderEntry other = legacyMimoCustomProvider("whatever");
  EXPECT_EQ(other.Name, "mimo-pro");
  EXPECT_EQ(other.Model, "mimo-v2.5-pro");
  EXPECT_EQ(other.Price, mimoV25ProPrice());
}

TEST(MimoCatalogs, UpgradesSingleModelEntriesOnce) {
  Config c;
  // Only the first entry qualifies: the second points at another host, and the third already has a
  // Models list, which must survive.
  c.Providers = {Entry("mimo", kMimoAPI, "mimo-v2.5"), Entry("mimo-api", "https://other.example/v1"),
                 Entry("mimo-pro", kMimoPlan)};
  c.Providers[2].Models = {"custom"};
  const ProviderEntry elsewhere = c.Providers[1];
  const ProviderEntry listed = c.Providers[2];
  EXPECT_TRUE(normalizeLegacyMimoProviderCatalogs(&c));
  const ProviderEntry& m = c.Providers[0];
  EXPECT_EQ(m.Models, (StringList{"mimo-v2.5-pro", "mimo-v2.5", "mimo-v2-omni"}));
  // Model takes the first catalogue name, while the earlier choice, mimo-v2.5, moves to Default
  // and so is not lost.
  EXPECT_EQ(m.Model, "mimo-v2.5-pro");
  EXPECT_EQ(m.Default, "mimo-v2.5");
  EXPECT_EQ(m.VisionModels, (StringList{"mimo-v2.5", "mimo-v2-omni"}));
  EXPECT_EQ(m.ContextWindow, 1048576);
  EXPECT_TRUE(m.NoProxy);
  EXPECT_EQ(m.Prices, mimoDomesticPrices(m.Models));
  EXPECT_EQ(c.Providers[1], elsewhere);
  EXPECT_EQ(c.Providers[2], listed);
  EXPECT_FALSE(normalizeLegacyMimoProviderCatalogs(&c));
}

TEST(MimoCatalogs, KeepsExistingPricesAndAddsMissingOnes) {
  // Only one of the three models has a price beforehand. The rule adds the other two and leaves
  // the 5/5/5 price and the 2048 window as they are.
  ProviderEntry e = Entry("mimo", kMimoAPI);
  e.Prices = PriceMap{{"mimo-v2.5", provider::Pricing{5, 5, 5, "$"}}};
  e.ContextWindow = 2048;
  EXPECT_TRUE(applyLegacyMimoCatalog(&e, legacyMimoAPIModels().Models,
                                     legacyMimoAPIModels().VisionModels, "mimo-v2.5-pro"));
  EXPECT_EQ(e.Prices->at("mimo-v2.5"), (provider::Pricing{5, 5, 5, "$"}));
  EXPECT_EQ(e.Prices->size(), 3u);
  EXPECT_EQ(e.ContextWindow, 2048);
  EXPECT_EQ(e.Default, "mimo-v2.5-pro");
  // An empty catalogue or a null entry is refused with false.
  EXPECT_FALSE(applyLegacyMimoCatalog(&e, {}, {}, "x"));
  EXPECT_FALSE(applyLegacyMimoCatalog(nullptr, {"a"}, {}, "a"));
}

TEST(MimoReferenceRule, AppendsMissingEntriesThenUpgradesThem) {
  Config c;
  // The bare model asks for mimo-flash, the access list asks for mimo, and the connection's model
  // asks for nothing. As the padded entry does not count as mimo, two entries join the one already
  // there, which makes three.
  c.DefaultModel = "mimo-v2.5";
  c.Providers = {Entry(" mimo ", "https://x.example")};  // a blank-padded name is not "mimo"
  c.Desktop.ProviderAccess = {"mimo"};
  c.Bot.Connections.resize(1);
  c.Bot.Connections[0].Model = "mimo-v2.5/other";  // names no legacy provider
  EXPECT_TRUE(normalizeLegacyMimoCustomProviders(&c));
  ASSERT_EQ(c.Providers.size(), 3u);

  const ProviderEntry* flash = c.Provider("mimo-flash");
  ASSERT_NE(flash, nullptr);
  EXPECT_EQ(flash->BaseURL, kMimoPlan);
  // The appended entry starts with the single model mimo-v2.5 and passes through the catalogue
  // upgrade in the same call, so it ends with both plan models and its first model as Default.
  EXPECT_EQ(flash->Models, (StringList{"mimo-v2.5-pro", "mimo-v2.5"}));
  EXPECT_EQ(flash->Model, "mimo-v2.5-pro");
  EXPECT_EQ(flash->Default, "mimo-v2.5");
  EXPECT_EQ(flash->VisionModels, StringList{"mimo-v2.5"});
  EXPECT_EQ(flash->ContextWindow, 1000000);
  EXPECT_EQ(flash->Price, mimoV25Price());
  EXPECT_EQ(flash->Prices, (PriceMap{{"mimo-v2.5-pro", mimoV25ProPrice()},
                                     {"mimo-v2.5", mimoV25Price()}}));
  ASSERT_NE(c.Provider("mimo"), nullptr);
  EXPECT_EQ(c.Provider("mimo")->BaseURL, kMimoAPI);

  // Comparing the whole record also catches a second append or a reordered list, which the
  // returned flag alone would not show.
  const Config once = c;
  EXPECT_FALSE(normalizeLegacyMimoCustomProviders(&c));
  EXPECT_EQ(c, once);
  EXPECT_FALSE(normalizeLegacyMimoCustomProvidersForRefs(nullptr, {"mimo"}));

  Config refs;
  NormalizeLegacyMimoCustomProvidersForRefs(&refs, {"mimo-v2-omni", "mimo-v2.5-pro"});
  ASSERT_EQ(refs.Providers.size(), 2u);
  EXPECT_NE(refs.Provider("mimo-api"), nullptr);
  EXPECT_EQ(refs.Provider("mimo-pro")->Models, (StringList{"mimo-v2.5-pro", "mimo-v2.5"}));
}

TEST(MimoReferenceRule, CollectsReferencesInOrder) {
  Config c;
  // Each field holds a different letter, so the result proves both that the field is read and
  // where it comes in the order.
  c.DefaultModel = "a";
  c.Agent.PlannerModel = "b";
  c.Agent.SubagentModel = "c";
  c.Agent.AutoPlanClassifier = "d";
  c.Bot.Model = "e";
  c.Agent.SubagentModels = {{"s", "f"}};
  c.Bot.Connections.resize(1);
  c.Bot.Connections[0].Model = "g";
  c.Desktop.ProviderAccess = {"h"};
  EXPECT_EQ(legacyMimoConfigRefs(c), (StringList{"a", "b", "c", "d", "e", "f", "g", "h"}));
}

TEST(LegacyProviderModels, FillsOnlyEntriesWithoutAnyModel) {
  Config c;
  // The address plays no part in this rule: all four entries share one, and the name alone picks
  // the model.
  c.Providers = {Entry("deepseek-flash", "https://x"), Entry("deepseek", "https://x"),
                 Entry("mimo-flash", "https://x", "keep"), Entry("mimo", "https://x")};
  // A list of blanks counts as no model, so this entry is still filled.
  c.Providers[3].Models = {" "};
  normalizeLegacyProviderModels(&c);
  EXPECT_EQ(c.Providers[0].Model, "deepseek-v4-flash");
  EXPECT_EQ(c.Providers[1].Model, "");
  EXPECT_EQ(c.Providers[2].Model, "keep");
  EXPECT_EQ(c.Providers[3].Model, "mimo-v2.5-pro");
}

TEST(OfficialDeepSeekModels, ListsOnTheOfficialHost) {
  Config c;
  // The first entry has no model and gets the full list; the second has another model and gets the
  // flash model added. The rest must stay as they are: one already has the flash model, one has
  // the official host only in its path, and one has a name the rule does not cover.
  c.Providers = {Entry("deepseek", kDeepSeek), Entry("deepseek-flash", kDeepSeek, "deepseek-chat"),
                 Entry("deepseek-flash", kDeepSeek, "deepseek-v4-flash"),
                 Entry("deepseek", "https://proxy.example/api.deepseek.com"),
                 Entry("other", kDeepSeek, "x")};
  const Config before = c;
  normalizeOfficialDeepSeekModels(&c);
  EXPECT_EQ(c.Providers[0].Models, (StringList{"deepseek-v4-flash", "deepseek-v4-pro"}));
  EXPECT_EQ(c.Providers[0].Model, "deepseek-v4-flash");
  EXPECT_EQ(c.Providers[0].Default, "deepseek-v4-flash");
  // The required model goes in front and becomes Model and Default, while deepseek-chat stays in
  // the list.
  EXPECT_EQ(c.Providers[1].Models, (StringList{"deepseek-v4-flash", "deepseek-chat"}));
  EXPECT_EQ(c.Providers[1].Model, "deepseek-v4-flash");
  EXPECT_EQ(c.Providers[1].Default, "deepseek-v4-flash");
  EXPECT_EQ(c.Providers[2], before.Providers[2]);
  EXPECT_EQ(c.Providers[3], before.Providers[3]);
  EXPECT_EQ(c.Providers[4], before.Providers[4]);
}

TEST(BackfillDeepSeekPro, AddsTheProEntryBesideALoneFlashEntry) {
  Config c;
  c.Providers = {Entry("deepseek-flash", kDeepSeek, "deepseek-v4-flash")};
  // The added entry takes its key variable from the flash entry beside it; all else equals the
  // built-in deepseek-pro.
  c.Providers[0].APIKeyEnv = "MY_DS_KEY";
  backfillDeepSeekPro(&c);
  ASSERT_EQ(c.Providers.size(), 2u);
  ProviderEntry want = *Default().Provider("deepseek-pro");
  want.APIKeyEnv = "MY_DS_KEY";
  EXPECT_EQ(c.Providers[1], want);
  backfillDeepSeekPro(&c);
  EXPECT_EQ(c.Providers.size(), 2u);

  // Each case breaks one condition for the append. A pro model or the name deepseek-pro blocks it
  // even when that entry sits on another host.
  struct NoChange {
    const char* what;
    std::vector<ProviderEntry> providers;
  } cases[] = {
      {"several models", {Entry("f", kDeepSeek)}},
      {"pro model present", {Entry("f", kDeepSeek, "deepseek-v4-flash"), Entry("x", "https://y", "deepseek-v4-pro")}},
      {"pro name present", {Entry("deepseek-pro", "https://y", "m"), Entry("f", kDeepSeek, "deepseek-v4-flash")}},
      {"host only in the path", {Entry("f", "https://proxy.example/api.deepseek.com", "deepseek-v4-flash")}},
      {"no flash", {Entry("f", kDeepSeek, "deepseek-chat")}},
  };
  // Entry cannot set a list, so it is filled in here; flash beside a second model no longer counts
  // as flash alone.
  cases[0].providers[0].Models = {"deepseek-v4-flash", "deepseek-chat"};
  for (const NoChange& tc : cases) {
    Config n;
    n.Providers = tc.providers;
    backfillDeepSeekPro(&n);
    EXPECT_EQ(n.Providers.size(), tc.providers.size()) << tc.what;
  }
}

TEST(LegacyRules, LeaveTheDefaultsUnchanged) {
  Config c = Default();
  const Config before = c;
  // The rules run in the same relative order as in LoadForRoot, on one record, so a change made by
  // an earlier one would also reach the later ones.
  EXPECT_FALSE(normalizeLegacyMimoCustomProviders(&c));
  normalizeLegacyProviderModels(&c);
  normalizeOfficialDeepSeekModels(&c);
  backfillDeepSeekPro(&c);
  EXPECT_EQ(c, before);
}

}  // namespace
}  // namespace vusk::config
