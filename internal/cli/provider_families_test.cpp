/*
 * Drives the provider step from the family menu to the finished entries, with no real terminal or
 * provider. A scripted console supplies the typed lines as one text and the menu picks as queues
 * of positions (`many` for multiple choice, `one` for single choice), and records the menus and
 * labels shown; a local HTTP server plays the model listing. Lines and picks are used up in the
 * order the dialogues ask, so a question added to the step shifts what the later ones receive.
 * Naming, grouping and entry building are also checked directly on hand-made entries.
 */
#include "internal/cli/provider_families.h"

#include <gtest/gtest.h>

#include "internal/cli/setup_test_console.h"
#include "internal/config/stored_env.h"
#include "internal/config/test_home.h"
#include "internal/i18n/language.h"
#include "tests/support/http_test_server.h"

namespace vusk::cli {
namespace {

using config::ProviderEntry;
using testing::HttpResponse;
using testing::HttpTestServer;
using testing_support::ScriptedConsole;

// The first id doubles as `Model`: {"a", "b"} gives Model "a", and an empty list leaves `Model` as
// it was constructed.
ProviderEntry Entry(std::string name, std::string kind, std::string base, std::vector<std::string> models,
                    std::string key_env = "") {
  ProviderEntry e;
  e.Name = std::move(name);
  e.Kind = std::move(kind);
  e.BaseURL = std::move(base);
  e.Models = std::move(models);
  if (!e.Models.empty()) e.Model = e.Models.front();
  e.APIKeyEnv = std::move(key_env);
  return e;
}

// Keeps the entries' order, so comparing its result checks the order as well as the names.
std::vector<std::string> Names(const std::vector<ProviderEntry>& entries) {
  std::vector<std::string> out;
  for (const ProviderEntry& e : entries) out.push_back(e.Name);
  return out;
}

class ProviderFamilies : public ::testing::Test {
 protected:
  // The tests compare English labels and messages, so the language is fixed before each test body
  // runs.
  void SetUp() override { i18n::DetectLanguage("en"); }
  config::testing_support::TestHome home_;
};

TEST(ProviderSlug, NamesFromTheHost) {
  struct Case {
    std::string prefix, base, want;
  } cases[] = {
      {"custom", "http://localhost:8080/v1", "custom-localhost-8080"},
      {"custom", "http://127.0.0.1:11434", "custom-127-0-0-1-11434"},
      {"anthropic", "https://www.API.Example.com/anthropic", "anthropic-api-example-com"},
      {"custom", "https://xn--fsq.example-.com./v1", "custom-xn-fsq-example-com"},
      // No scheme, so no host: 8 hex digits of the SHA-1 of the text as typed.
      {"custom", "api.example.com/v1", "custom-81f24f61"},
  };
  for (const Case& c : cases) EXPECT_EQ(providerSlug(c.prefix, c.base), c.want) << c.base;
  // A host without ASCII letters or digits leaves the prefix and "-".
  EXPECT_EQ(providerSlug("custom", "http://[::]:/"), "custom-");
}

// "deepseekish" has another address but starts with "deepseek", and that prefix alone puts it in
// the family. The built-in "deepseek-flash" is not added a second time because its name is already
// loaded; only "deepseek-pro" is appended.
TEST_F(ProviderFamilies, BuiltinsCompleteTheDeepSeekFamily) {
  std::vector<ProviderEntry> loaded = {
      Entry("deepseek-flash", "openai", "https://api.deepseek.com", {"deepseek-v4-flash"},
            "DEEPSEEK_API_KEY"),
      Entry("custom-localhost-8080", "openai", "http://localhost:8080", {"qwen"}),
      Entry("deepseekish", "openai", "http://127.0.0.1:1", {"x"}),
  };
  std::vector<ProviderEntry> candidates = withBuiltinFamiliesForLanguage(loaded, "zh");
  EXPECT_EQ(Names(candidates), (std::vector<std::string>{"deepseek-flash", "custom-localhost-8080",
                                                         "deepseekish", "deepseek-pro"}));
  // Positions refer to `candidates`: 0, 2 and 3 are DeepSeek members and 1 is the custom entry.
  // The custom family comes second because its first member stands after DeepSeek's.
  familyTables t = groupByFamily(candidates);
  EXPECT_EQ(t.order, (std::vector<std::string>{"deepseek", "custom-localhost-8080"}));
  EXPECT_EQ(t.members["deepseek"], (std::vector<int>{0, 2, 3}));
  EXPECT_EQ(t.info["deepseek"].name, "DeepSeek");
  EXPECT_EQ(t.info["deepseek"].desc, "fast & cheap, plus a stronger Pro SKU");
  EXPECT_EQ(t.info["custom-localhost-8080"].name, "custom-localhost-8080");
  EXPECT_EQ(t.info["custom-localhost-8080"].desc, "");
}

TEST(BuildFamilyEntries, GroupsChosenIdsUnderTheirOwners) {
  ProviderEntry flash = Entry("deepseek-flash", "openai", "u", {"deepseek-v4-flash"});
  ProviderEntry pro = Entry("deepseek-pro", "openai", "u", {"deepseek-v4-pro"});
  pro.Default = "deepseek-v4-pro";
  // The probe is a copy of the flash entry, so this value can reach the result only from the pro
  // member itself. It shows that a member's own settings survive the rebuild.
  pro.ContextWindow = 4242;
  const std::vector<ProviderEntry> members = {flash, pro};
  const ProviderEntry probe = familyProbe(members);
  EXPECT_EQ(probe.Models, (std::vector<std::string>{"deepseek-v4-flash", "deepseek-v4-pro"}));

  struct Want {
    std::string name, model, def;
    std::vector<std::string> models;
  };
  // Result entries follow the order in which their members are first needed by a chosen id, not
  // the order of `members`: choosing the pro id first puts "deepseek-pro" first. When a member's
  // usual model is not chosen, its Model and Default move to an id that was, as with
  // "deepseek-live" alone.
  struct Case {
    std::vector<std::string> chosen;
    std::vector<Want> want;
  } cases[] = {
      {{"deepseek-v4-flash", "deepseek-v4-pro"},
       {{"deepseek-flash", "deepseek-v4-flash", "deepseek-v4-flash", {"deepseek-v4-flash"}},
        {"deepseek-pro", "deepseek-v4-pro", "deepseek-v4-pro", {"deepseek-v4-pro"}}}},
      // An id only the live listing knew joins the first member, after its own ids.
      {{"deepseek-v4-pro", "deepseek-v4-flash", "deepseek-live"},
       {{"deepseek-pro", "deepseek-v4-pro", "deepseek-v4-pro", {"deepseek-v4-pro"}},
        {"deepseek-flash", "deepseek-v4-flash", "deepseek-v4-flash",
         {"deepseek-v4-flash", "deepseek-live"}}}},
      {{"deepseek-live"}, {{"deepseek-flash", "deepseek-live", "deepseek-live", {"deepseek-live"}}}},
      {{}, {}},
  };
  for (const Case& c : cases) {
    std::vector<ProviderEntry> got = buildFamilyEntries(probe, members, c.chosen);
    // Stops here on a wrong count, because the loop below uses one index for both lists.
    ASSERT_EQ(got.size(), c.want.size());
    for (size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].Name, c.want[i].name);
      EXPECT_EQ(got[i].Model, c.want[i].model);
      EXPECT_EQ(got[i].Default, c.want[i].def);
      EXPECT_EQ(got[i].Models, c.want[i].models);
      if (got[i].Name == "deepseek-pro") EXPECT_EQ(got[i].ContextWindow, 4242);
    }
  }
}

TEST_F(ProviderFamilies, StaleEntriesDroppedAndPresetsOfferedWithoutAKey) {
  ScriptedConsole sc("\n");  // the family key question: skipped
  sc.many = {{0}, {0, 1}};   // the DeepSeek family, then both of its models
  std::vector<ProviderEntry> loaded = {
      Entry("custom", "openai", "http://old.example/v1", {"m"}),
      Entry("anthropic", "anthropic", "http://old-anthropic.example", {"c"}),
      Entry("deepseek-flash", "openai", "https://api.deepseek.com", {"deepseek-v4-flash"},
            "DEEPSEEK_API_KEY"),
  };
  // Both loaded leftovers match the stale name and kind pairs, so they are reported and never
  // become families. Enter at the key question leaves no key, and the models offered are then the
  // members' own lists: flash from the loaded entry, pro from the built-in one.
  Result<std::vector<ProviderEntry>> got = selectEnabledProviders(sc.con, loaded, "zh");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(Names(*got), (std::vector<std::string>{"deepseek-flash", "deepseek-pro"}));
  EXPECT_EQ((*got)[1].Model, "deepseek-v4-pro");
  // Notices about skipped entries and the failed listing go to the error stream, while the key
  // question goes to the output stream.
  const std::string err = sc.Err();
  EXPECT_NE(err.find("  skipping stale \"custom\" entry from vusk.toml (pointing at http://old.example/v1)"),
            std::string::npos) << err;
  EXPECT_NE(err.find("skipping stale \"anthropic\" entry"), std::string::npos) << err;
  EXPECT_NE(err.find("  Live fetch unavailable for DeepSeek, using preset model list"),
            std::string::npos) << err;
  EXPECT_NE(sc.Out().find("Enter your DeepSeek API key to list available models (Enter to skip):"),
            std::string::npos);
  // The family menu: the families, then the two endpoints of the user's own.
  ASSERT_FALSE(sc.menus.empty());
  // One family plus the two fixed items makes 3; a stale entry let through would add a family and
  // shift the positions the scripts pick.
  ASSERT_EQ(sc.menus[0].size(), 3u);
  EXPECT_EQ(sc.menus[0][0].name, "DeepSeek");
  EXPECT_EQ(sc.menus[0][1].name, "Custom Model");
  EXPECT_EQ(sc.menus[0][2].name, "Custom Model 2");
  EXPECT_EQ(sc.labels[1], "Select models to enable for DeepSeek");
}

TEST_F(ProviderFamilies, LiveListingWithTheTypedKey) {
  HttpTestServer server;
  server.On("GET", "/v1/models",
            HttpResponse::Json(R"({"data":[{"id":"deepseek-v4-pro"},{"id":"deepseek-v4-flash"},)"
                               R"({"id":"deepseek-live"}]})"));
  ScriptedConsole sc("sk-family-secret\n");
  sc.many = {{0}, {0, 2}};  // DeepSeek; deepseek-live and deepseek-v4-pro (sorted listing)
  // Both members name the same key variable, so one typed key serves the whole family.
  std::vector<ProviderEntry> loaded = {
      Entry("deepseek-flash", "openai", server.Url(), {"deepseek-v4-flash"}, "DEEPSEEK_API_KEY"),
      Entry("deepseek-pro", "openai", server.Url(), {"deepseek-v4-pro"}, "DEEPSEEK_API_KEY"),
  };
  Result<std::vector<ProviderEntry>> got = selectEnabledProviders(sc.con, loaded, "zh");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(sc.menus.size(), 2u);
  std::vector<std::string> offered;
  for (const menuItem& item : sc.menus[1]) offered.push_back(item.name);
  EXPECT_EQ(offered, (std::vector<std::string>{"deepseek-live", "deepseek-v4-flash", "deepseek-v4-pro"}));
  EXPECT_EQ(Names(*got), (std::vector<std::string>{"deepseek-flash", "deepseek-pro"}));
  // The pick was {0, 2} of the sorted ids. "deepseek-live" is listed by no member and goes to the
  // first, flash, whose own id was not picked and so is absent here; "deepseek-v4-pro" goes to its
  // own member.
  EXPECT_EQ((*got)[0].Models, (std::vector<std::string>{"deepseek-live"}));
  EXPECT_NE(sc.Out().find("  Found 3 models for DeepSeek"), std::string::npos) << sc.Out();
  EXPECT_EQ(config::envValue("DEEPSEEK_API_KEY").value_or(""), "sk-family-secret");
  EXPECT_EQ(sc.Out().find("sk-family-secret"), std::string::npos);
  // Looks through all requests for one with the right path and key, so other requests to the
  // server do not disturb the check. The base URL has no "/v1"; the listing address adds it.
  bool sent = false;
  for (const auto& r : server.Requests())
    sent |= r.path == "/v1/models" && r.Header("Authorization") == "Bearer sk-family-secret";
  EXPECT_TRUE(sent);
}

TEST_F(ProviderFamilies, CustomEndpointFromItsListing) {
  HttpTestServer server;
  server.On("GET", "/v1/models", HttpResponse::Json(R"({"data":[{"id":"qwen-b"},{"id":"qwen-a"}]})"));
  // Base URL, key variable (default), key.
  ScriptedConsole sc(server.Url() + "\n\nsk-custom-secret\n");
  // Nothing is loaded, but the built-ins still put DeepSeek at 0, so the user's own endpoints
  // stand at 1 and 2. The listing is sorted before it is offered: "qwen-a" is 0 and "qwen-b" is 1.
  sc.many = {{1}, {1}};  // the OpenAI-compatible item; then "qwen-b"
  sc.one = {1};          // "Fetch models from URL"
  Result<std::vector<ProviderEntry>> got = selectEnabledProviders(sc.con, {}, "zh");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  const ProviderEntry& e = (*got)[0];
  // Computed, not spelled out, because the name contains the test server's address.
  EXPECT_EQ(e.Name, providerSlug("custom", server.Url()));
  EXPECT_EQ(e.Kind, "openai");
  EXPECT_EQ(e.BaseURL, server.Url());
  EXPECT_EQ(e.Models, (std::vector<std::string>{"qwen-b"}));
  EXPECT_EQ(e.Model, "qwen-b");
  EXPECT_EQ(e.APIKeyEnv, "CUSTOM_API_KEY");
  // Neither the typed lines nor the listing gives a context window, so this is a default.
  EXPECT_EQ(e.ContextWindow, 128000);
  EXPECT_EQ(config::envValue("CUSTOM_API_KEY").value_or(""), "sk-custom-secret");
  EXPECT_EQ(sc.labels[1], "Add third-party OpenAI compatible model - Select add method");
  EXPECT_NE(sc.Out().find("Added custom model: " + e.Name + "/qwen-b"), std::string::npos);
  EXPECT_EQ(sc.Out().find("sk-custom-secret"), std::string::npos);
}

// A listing that sends terminal escapes: such ids are never offered, and a failed listing's
// body reaches the screen with its controls shown, not sent.
TEST_F(ProviderFamilies, HostileListingsNeverDriveTheTerminal) {
  HttpTestServer server;
  // The four ids hold ESC and BEL, a line feed and quotes, the C1 control U+0085, and plain text.
  // Only the last may be offered.
  server.On("GET", "/v1/models",
            HttpResponse::Json(R"({"data":[{"id":"evil\u001b]0;PWNED\u0007\u001b[2J"},{"id":"line1\nline2 = \"x\""},)"
                               R"({"id":"bad\u0085c1"},{"id":"good"}]})"));
  // This base already ends in "/v1", and the listing is still found at "/v1/models": the segment
  // is not doubled.
  ScriptedConsole sc(server.Url() + "/v1\n\nsk-x\n");
  sc.many = {{1}, {0}};
  sc.one = {1};
  Result<std::vector<ProviderEntry>> got = selectEnabledProviders(sc.con, {}, "zh");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  // The three menus are the families, the add method and the models; the last has shrunk to one
  // item, which pick {0} takes.
  ASSERT_EQ(sc.menus.size(), 3u);
  ASSERT_EQ(sc.menus[2].size(), 1u);
  EXPECT_EQ(sc.menus[2][0].name, "good");
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].Models, (std::vector<std::string>{"good"}));

  HttpTestServer failing;
  failing.On("GET", "/v1/models", HttpResponse::Text("oops \x1b]0;ERR-TITLE\x07\x1b[41mBG", 500));
  // After the address come an empty key variable and an empty key; the listing then fails, and the
  // manual dialogue takes another empty key and the model name. No model menu appears, so `many`
  // needs a single pick.
  ScriptedConsole sc2(failing.Url() + "/v1\n\n\n\nmodel-x\n");
  sc2.many = {{1}};
  sc2.one = {1};
  ASSERT_TRUE(selectEnabledProviders(sc2.con, {}, "zh").ok());
  // Controls appear in caret notation, ESC as "^[" and BEL as "^G", so the message stays readable.
  EXPECT_NE(sc2.Err().find("oops ^[]0;ERR-TITLE^G^[[41mBG"), std::string::npos) << sc2.Err();
  EXPECT_EQ(sc2.Err().find("\x1b]"), std::string::npos);
}

TEST_F(ProviderFamilies, AnthropicEndpointWithoutListingFallsBackToManual) {
  HttpTestServer server;  // every listing address answers 404
  // Base URL, key variable, empty key; then the manual dialogue asks the key again, and the model.
  ScriptedConsole sc(server.Url() + "/anthropic\nMY_KEY\n\nsk-second\nclaude-x\n");
  sc.many = {{2}};
  sc.one = {1};
  Result<std::vector<ProviderEntry>> got = selectEnabledProviders(sc.con, {}, "zh");
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 1u);
  // A model typed by hand is stored in Model alone and leaves Models empty, unlike models picked
  // from a listing.
  EXPECT_EQ((*got)[0].Kind, "anthropic");
  EXPECT_EQ((*got)[0].Model, "claude-x");
  EXPECT_TRUE((*got)[0].Models.empty());
  EXPECT_EQ((*got)[0].APIKeyEnv, "MY_KEY");
  // The first key question was skipped, so the variable holds the answer to the second.
  EXPECT_EQ(config::envValue("MY_KEY").value_or(""), "sk-second");
  EXPECT_NE(sc.Err().find("Anthropic-compatible providers usually don't expose one"),
            std::string::npos) << sc.Err();
  EXPECT_NE(sc.Out().find("Added Anthropic compatible model: anthropic-127-0-0-1-"), std::string::npos);
}

// Each case stops the dialogue at a different point: no pick for the method menu, an empty
// address, and an address followed by empty answers for key variable, key and model. Method 0 is
// the manual way, so no listing is needed.
TEST_F(ProviderFamilies, FailedDialoguesAreReportedAndSkipped) {
  struct Case {
    std::string typed;
    std::deque<int> method;
    std::string want_err;
  } cases[] = {
      {"", {}, "custom provider error: selection cancelled"},
      {"\n", {0}, "custom provider error: base URL is required"},
      {"http://localhost:9/v1\n\n\n\n", {0}, "custom provider error: model name is required"},
  };
  for (const Case& c : cases) {
    ScriptedConsole sc(c.typed);
    sc.many = {{1}};
    sc.one = c.method;
    Result<std::vector<ProviderEntry>> got = selectEnabledProviders(sc.con, {}, "zh");
    // A failed dialogue costs only its own entry: the step still succeeds, here with an empty
    // list.
    ASSERT_TRUE(got.ok());
    EXPECT_TRUE(got->empty());
    EXPECT_NE(sc.Err().find(c.want_err + "\n"), std::string::npos) << sc.Err();
  }
  // With no pick for the family menu itself there is nothing to continue with, so the step returns
  // the error.
  ScriptedConsole cancelled("");
  EXPECT_FALSE(selectEnabledProviders(cancelled.con, {}, "zh").ok());
}

}  // namespace
}  // namespace vusk::cli
