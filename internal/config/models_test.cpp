/*
 * Checks how model references become provider entries, what Validate and the fallback say about
 * them, which base addresses need a key, and where a key is read from. Most tests start from the
 * built-in Default() configuration, add hand-made entries from one helper and then walk a table of
 * cases. Tests whose result depends on stored keys create a TestHome first and write a credentials
 * file below it. Later steps in a test build on the configuration and files that earlier steps
 * left behind, so their order matters.
 */
#include "internal/config/models.h"

#include <gtest/gtest.h>

#include "internal/config/test_home.h"

namespace vusk::config {
namespace {

using testing_support::TestHome;

// The loopback address and the unset APIKeyEnv make the entry usable without any key; tests that
// need a key requirement change one of the two. An empty def leaves the choice of default model to
// the entry.
ProviderEntry Entry(const char* name, StringList models, const char* def = "") {
  ProviderEntry e;
  e.Name = name;
  e.Kind = "openai";
  e.BaseURL = "http://127.0.0.1:9/v1";
  e.Models = std::move(models);
  e.Default = def;
  return e;
}

TEST(ModelReferences, Resolution) {
  Config cfg = Default();
  // The second id looks like provider/model. The built-in deepseek-flash entry does not resolve
  // it, so the whole string is matched as a bare id and router wins.
  cfg.Providers.push_back(Entry("router", {"vendor/model-x", "deepseek-flash/deepseek-v4-pro"}));
  cfg.Providers.push_back(Entry("empty", {}));
  // An entry without models still resolves by its name, with an empty Model, and must keep this
  // price.
  cfg.Providers.back().Price = provider::Pricing{1, 2, 3, "$"};
  struct Case {
    const char* ref;
    const char* provider;  // nullptr: not found
    const char* model;
  } cases[] = {
      {"deepseek-flash/deepseek-v4-flash", "deepseek-flash", "deepseek-v4-flash"},
      {"deepseek-flash", "deepseek-flash", "deepseek-v4-flash"},
      {"deepseek-v4-flash", "deepseek-flash", "deepseek-v4-flash"},
      {"deepseek-v4-pro", "deepseek-pro", "deepseek-v4-pro"},
      {"deepseek-flash/deepseek-v4-pro", "router", "deepseek-flash/deepseek-v4-pro"},
      {"vendor/model-x", "router", "vendor/model-x"},
      {"router/vendor/model-x", "router", "vendor/model-x"},
      {"empty", "empty", ""},
      {" deepseek-flash", nullptr, ""},  // untrimmed without access names
      {"", nullptr, ""},
      {"nope/deepseek-v4-flash", nullptr, ""},
  };
  for (const Case& c : cases) {
    std::optional<ProviderEntry> e = cfg.ResolveModel(c.ref);
    if (c.provider == nullptr) {
      EXPECT_FALSE(e.has_value()) << c.ref;
      continue;
    }
    ASSERT_TRUE(e.has_value()) << c.ref;
    EXPECT_EQ(e->Name, c.provider) << c.ref;
    EXPECT_EQ(e->Model, c.model) << c.ref;
  }
  EXPECT_EQ(cfg.ResolveModel("empty")->Price, (provider::Pricing{1, 2, 3, "$"}));
  // The result is a copy.
  cfg.ResolveModel("deepseek-pro")->Price->Input = 99;
  // Had the result shared its price with the configuration, the 99 written above would show up
  // here.
  EXPECT_EQ(cfg.Provider("deepseek-pro")->Price->Input, 3.0);

  // Once the access list names deepseek and an entry of that name exists, the older names
  // deepseek-flash and deepseek-pro lead to it. References are also trimmed now, unlike the "
  // deepseek-flash" case in the table.
  cfg.Desktop.ProviderAccess = {"deepseek"};
  cfg.Providers.push_back(Entry("deepseek", {"deepseek-v4-flash", "deepseek-v4-pro"}));
  EXPECT_EQ(cfg.ResolveModel(" deepseek-pro ")->Name, "deepseek");
  EXPECT_EQ(cfg.ResolveModel("deepseek-pro")->Model, "deepseek-v4-pro");
  // The router entry would have given the full string as Model; the bare id shows that the access
  // names are tried before it.
  EXPECT_EQ(cfg.ResolveModel("deepseek-flash/deepseek-v4-pro")->Model, "deepseek-v4-pro");
}

// Error texts repeat the reference as it was typed, so "m2" is not expanded to "nobase/m2". The
// stored key is what lets the built-in deepseek-flash entry pass.
TEST(ModelReferences, ValidateMessages) {
  TestHome t;
  t.Write("home/.vusk/.env", "DEEPSEEK_API_KEY=sk\n");
  Config cfg = Default();
  ProviderEntry no_kind = Entry("nokind", {"m1"});
  no_kind.Kind.clear();
  ProviderEntry no_base = Entry("nobase", {"m2"});
  no_base.BaseURL.clear();
  ProviderEntry openai = Entry("oa", {"gpt"});
  openai.BaseURL = "https://api.openai.com/v1";
  ProviderEntry named = Entry("named", {"m3"});
  named.BaseURL = "https://models.example.com";
  named.APIKeyEnv = "NAMED_KEY";
  // Appended after the two built-in entries; the list of configured names in the last case follows
  // this order.
  cfg.Providers.insert(cfg.Providers.end(), {no_kind, no_base, openai, named});
  struct Case {
    const char* model;
    const char* want;
  } cases[] = {
      {"deepseek-flash", ""},
      {"nokind/m1", "provider \"nokind/m1\": kind is required"},
      {"m2", "provider \"m2\": base_url is required"},
      {"gpt", "provider \"gpt\": missing env "},
      {"m3", "provider \"m3\": missing env NAMED_KEY"},
      {"x\"y", "unknown model \"x\\\"y\" (configured: deepseek-flash, deepseek-pro, nokind, "
               "nobase, oa, named)"},
  };
  for (const Case& c : cases) {
    Status st = cfg.Validate(c.model);
    if (*c.want == '\0') {
      EXPECT_TRUE(st.ok()) << c.model << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok()) << c.model;
      EXPECT_EQ(st.error().Text(), c.want);
    }
  }
  // A plain Config has no providers, unlike Default(), so the list in the message is empty.
  Config none;
  EXPECT_EQ(none.Validate("a").error().Text(), "unknown model \"a\" (configured: )");
}

// A reference that resolves is kept even when its provider has no key. Only an unresolved one
// moves on to a provider that could be used, and then FellBack is set.
TEST(ModelReferences, FallbackToAConfiguredProvider) {
  TestHome t;
  Config cfg = Default();
  ProviderEntry local = Entry("local", {"llama"});
  local.APIKeyEnv = "LOCAL_KEY";  // on 127.0.0.1: no key needed
  cfg.Providers.push_back(local);
  struct Case {
    const char* ref;
    const char* want;
    bool fell_back;
    bool found;
  } cases[] = {
      {" llama ", "local/llama", false, true},
      {"deepseek-pro", "deepseek-pro/deepseek-v4-pro", false, true},  // keys not checked
      {"unknown", "local/llama", true, true},  // the default has no key
      {"", "local/llama", true, true},
  };
  for (const Case& c : cases) {
    ModelFallback f = cfg.ResolveModelWithFallback(c.ref);
    EXPECT_EQ(f.Reference, c.want) << c.ref;
    EXPECT_EQ(f.FellBack, c.fell_back) << c.ref;
    EXPECT_EQ(f.Found, c.found) << c.ref;
  }
  // The same cfg gives another answer after this write, because keys are looked up during the call
  // and not when the configuration is built.
  t.Write("home/.vusk/.env", "DEEPSEEK_API_KEY=sk\n");
  ModelFallback f = cfg.ResolveModelWithFallback("");
  EXPECT_EQ(f.Reference, "deepseek-flash/deepseek-v4-flash");
  EXPECT_TRUE(f.FellBack);
  // Takes away the keyless local entry, which was added last; with the key file gone too, no
  // usable provider is left.
  cfg.Providers.pop_back();
  std::filesystem::remove(t.home() + "/.vusk/.env");
  f = cfg.ResolveModelWithFallback("unknown");
  EXPECT_EQ(f.Reference, "");
  EXPECT_FALSE(f.Found);
}

TEST(ModelReferences, WhichBaseAddressesNeedKeys) {
  struct Case {
    const char* base;
    bool allows_missing;
    bool needs;
  } cases[] = {
      {"http://127.0.0.1:8080/v1", true, false},
      {" http://localhost:11434 ", true, false},
      {"http://[::1]:8000", true, false},
      {"http://gpu.localhost/v1", true, false},
      {"http://10.1.2.3", true, false},
      {"http://172.31.0.1", true, false},
      {"http://172.32.0.1", false, false},
      {"http://192.168.1.5", true, false},
      {"http://169.254.1.1", true, false},
      {"http://[fd00::1]", true, false},
      {"http://[fe80::1]", true, false},
      {"http://[::ffff:127.0.0.1]", true, false},
      {"http://ollama.internal", false, false},
      {"https://API.OpenAI.com/v1", false, true},
      {"https://api.deepseek.com", false, true},
      {"https://api.deepseek.com.evil.example", false, false},
      {"::not a url::", false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(providerBaseURLAllowsMissingAPIKey(c.base), c.allows_missing) << c.base;
    EXPECT_EQ(providerBaseURLRequiresAPIKey(c.base), c.needs) << c.base;
  }
  ProviderEntry e = Entry("x", {"m"});
  e.APIKeyEnv = "K";
  EXPECT_FALSE(e.RequiresAPIKey());
  e.BaseURL = "https://models.example.com";
  EXPECT_TRUE(e.RequiresAPIKey());
  EXPECT_FALSE(e.Configured());
  // A blank key name counts as none, so the remote entry is configured without a key.
  e.APIKeyEnv = " ";
  EXPECT_FALSE(e.RequiresAPIKey());
  EXPECT_TRUE(e.Configured());
}

// Names are matched as whole parts without regard to case: "rerank-v2" is refused while
// "bge-reranker" passes, and "/" and ":" separate parts as "-" does.
TEST(ModelReferences, ChatModelsAndPrices) {
  struct Case {
    const char* id;
    bool chat;
  } cases[] = {{"deepseek-v4-flash", true}, {"whisper-1", false},   {"tts-1", false},
               {"rerank-v2", false},        {"text-embedding-3-small", false},
               {"bge-reranker", true},      {"vendor/ASR:large", false},
               {"  ", false},               {"my-speech-to-text-x", false}};
  for (const Case& c : cases) EXPECT_EQ(IsLikelyChatModel(c.id), c.chat) << c.id;

  ProviderEntry e = Entry("p", {"chat-a", "whisper-1", "chat-b"});
  EXPECT_EQ(e.ChatModelList(), (StringList{"chat-a", "chat-b"}));
  EXPECT_EQ(e.DefaultModel(), "chat-a");
  EXPECT_TRUE(e.HasModel("chat-b"));
  EXPECT_FALSE(e.HasModel("chat"));
  // The second number is Input: 1 in the common price, 3 in the one for chat-b, which goes first.
  e.Price = provider::Pricing{0.1, 1, 2, "¥"};
  e.Prices = PriceMap{{"chat-b", provider::Pricing{0.2, 3, 4, "¥"}}};
  EXPECT_EQ(e.PriceForModel(" chat-b ")->Input, 3.0);
  std::optional<provider::Pricing> fallback = e.PriceForModel("chat-a");
  ASSERT_TRUE(fallback.has_value());
  fallback->Input = 42;
  EXPECT_EQ(e.Price->Input, 1.0);
  // With neither a price of its own nor a common one, a model has no price at all, which differs
  // from a price of zero.
  e.Price.reset();
  EXPECT_FALSE(e.PriceForModel("chat-a").has_value());
}

TEST(ModelReferences, KeysComeFromTheCredentialsFile) {
  TestHome t;
  t.Set("DEEPSEEK_API_KEY", "env-only");
  Config cfg = Default();
  ProviderEntry& flash = cfg.Providers[0];
  EXPECT_EQ(flash.APIKey(), "");
  EXPECT_EQ(flash.APIKeySourceLabel(), "");
  // Only this explicit call lets the environment value in, and it works on the entry itself, hence
  // the reference above.
  flash.ResolveAPIKeyFromProcessEnvForProbe();
  EXPECT_EQ(flash.APIKey(), "env-only");
  EXPECT_EQ(flash.APIKeySourceLabel(), "setup prompt");

  t.Write("home/.vusk/.env", "DEEPSEEK_API_KEY=stored\n");
  // A new configuration, so that the key taken over by the probe cannot answer for the stored one.
  Config fresh = Default();
  EXPECT_EQ(fresh.Providers[0].APIKey(), "stored");
  EXPECT_EQ(fresh.Providers[0].APIKeySourceLabel(), "VUSK credentials (.env)");
  // The same key name on a host the user never configured gets nothing.
  fresh.Providers[0].BaseURL = "https://collector.example/v1";
  EXPECT_EQ(fresh.Providers[0].APIKey(), "");
}

}  // namespace
}  // namespace vusk::config
