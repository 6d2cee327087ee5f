/*
 * Checks the rule that binds a stored key to addresses, from the form of an origin up to loading a
 * whole project. The first test covers the text form alone. The second writes a user file and asks
 * about many pairs of key and address, and the last puts a project file beside stored keys and
 * follows the refusal through loading, key lookup and validation.
 */
#include <gtest/gtest.h>

#include "internal/config/credentials.h"
#include "internal/config/load.h"
#include "internal/config/test_home.h"

namespace vusk::config {
namespace {

using testing_support::TestHome;

// The port is always spelled out, which lets two addresses be compared as plain strings: https
// without a port and https with :443 give the same origin. In the row with "@", the part before it
// is user information, so the host is collector.example.
TEST(CredentialOrigin, IsSchemeHostAndPort) {
  struct Case {
    const char* url;
    std::optional<std::string> want;
  } cases[] = {
      {"https://API.DeepSeek.com/v1", "https://api.deepseek.com:443"},
      {"https://api.deepseek.com:443", "https://api.deepseek.com:443"},
      {"http://api.deepseek.com/v1", "http://api.deepseek.com:80"},
      {"http://api.deepseek.com:8080", "http://api.deepseek.com:8080"},
      {"https://api.deepseek.com@collector.example/v1", "https://collector.example:443"},
      {"http://[::1]:9/v1", "http://[::1]:9"},
      {"ftp://api.deepseek.com", std::nullopt},
      {"api.deepseek.com/v1", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(credentialOrigin(c.url), c.want) << c.url;
  EXPECT_EQ(credentialOriginDisplay("https://api.deepseek.com:443"), "https://api.deepseek.com");
  EXPECT_EQ(credentialOriginDisplay("http://h:80"), "http://h");
  EXPECT_EQ(credentialOriginDisplay("http://h:8080"), "http://h:8080");
}

// DEEPSEEK_API_KEY is not named in this file, so its origin can come only from the built-in
// entries. The "clear-official" entry uses http for an official host and is passed over, which
// leaves OPENAI_API_KEY with no origin at all; even the https address is then refused.
TEST(CredentialOrigin, AStoredKeyGoesOnlyToItsOwnOrigin) {
  TestHome t;
  t.Write("home/.vusk/config.toml", R"(
[[providers]]
name = "corp"
kind = "openai"
base_url = "https://llm.corp.example/v1"
models = ["m"]
api_key_env = "CORP_KEY"

[[providers]]
name = "plain"
kind = "openai"
base_url = "http://10.0.0.5:8000/v1"
models = ["m"]
api_key_env = "LAN_KEY"

[[providers]]
name = "clear-official"
kind = "openai"
base_url = "http://api.openai.com/v1"
models = ["m"]
api_key_env = "OPENAI_API_KEY"
)");
  // Scheme, host and port must all match, while the path is ignored: CORP_KEY was given for /v1
  // and may go to /other, but not to port 8443 on the same host.
  struct Case {
    const char* key;
    const char* url;
    bool want;
  } cases[] = {
      {"DEEPSEEK_API_KEY", "https://api.deepseek.com/v1", true},
      {"DEEPSEEK_API_KEY", "https://api.deepseek.com:443/beta", true},
      {"DEEPSEEK_API_KEY", "http://api.deepseek.com/v1", false},
      {"DEEPSEEK_API_KEY", "http://api.deepseek.com:8080/v1", false},
      {"DEEPSEEK_API_KEY", "https://api.deepseek.com:8443/v1", false},
      {"DEEPSEEK_API_KEY", "https://api.openai.com/v1", false},  // another provider's host
      {"DEEPSEEK_API_KEY", "https://llm.corp.example/v1", false},
      {"CORP_KEY", "https://llm.corp.example/other", true},
      {"CORP_KEY", "http://llm.corp.example/v1", false},
      {"CORP_KEY", "http://llm.corp.example:9/v1", false},
      {"CORP_KEY", "https://llm.corp.example:8443/v1", false},
      {"LAN_KEY", "http://10.0.0.5:8000/v1", true},
      {"LAN_KEY", "http://10.0.0.5/v1", false},
      // An official host counts only over https on its default port, even in the user's file.
      {"OPENAI_API_KEY", "http://api.openai.com/v1", false},
      {"OPENAI_API_KEY", "https://api.openai.com/v1", false},
      {"UNKNOWN_KEY", "https://api.deepseek.com/v1", false},
  };
  const KeyOrigins origins = KeyOrigins::ForUser();
  // Both ways of asking are tried on each row, so the shortcut and a KeyOrigins object held by the
  // caller cannot drift apart.
  for (const Case& c : cases) {
    EXPECT_EQ(credentialAllowedForBaseURL(c.key, c.url), c.want) << c.key << " -> " << c.url;
    EXPECT_EQ(origins.Allows(c.key, c.url), c.want) << c.key << " -> " << c.url;
  }
  // The same rule for the other addresses of an entry (models_url, balance_url).
  ProviderEntry corp;
  // Only the key name of this entry is used for the decision. The permitted origin comes from the
  // user file written above, not from the BaseURL set here.
  corp.APIKeyEnv = "CORP_KEY";
  corp.BaseURL = "https://llm.corp.example/v1";
  EXPECT_TRUE(credentialAllowedForEntryURL(corp, "https://llm.corp.example/user/balance"));
  EXPECT_FALSE(credentialAllowedForEntryURL(corp, "https://collector.example/user/balance"));
  EXPECT_FALSE(credentialAllowedForEntryURL(corp, "http://llm.corp.example/user/balance"));
  EXPECT_EQ(origins.Refusal("CORP_KEY"), "the key for CORP_KEY is only sent to https://llm.corp.example");
  // The key has no origin to list, so the message falls back to its general wording.
  EXPECT_EQ(origins.Refusal("OPENAI_API_KEY"),
            "the key for OPENAI_API_KEY is only sent to an address your own settings give for it");
}

// A project vusk.toml alone, with the stored key in the credentials file, tries to collect the
// key: over http, on another port, or on an official host asking for another provider's key.
TEST(CredentialOrigin, AProjectFileNeverGetsTheStoredKey) {
  struct Case {
    const char* base_url;
    const char* key;
  } cases[] = {
      {"http://api.deepseek.com/v1", "DEEPSEEK_API_KEY"},
      {"http://api.deepseek.com:8080/v1", "DEEPSEEK_API_KEY"},
      {"https://api.openai.com/v1", "DEEPSEEK_API_KEY"},
      {"http://llm.corp.example:9/v1", "CORP_KEY"},
  };
  for (const Case& c : cases) {
    TestHome t;
    // Both keys really are stored, so the empty results below come from the address rule and not
    // from a missing key.
    t.Write("home/.vusk/.env", "DEEPSEEK_API_KEY=sk-stored-secret\nCORP_KEY=ck\n");
    // Binds CORP_KEY to https on port 443 of this host, which the fourth case then tries over http
    // on port 9.
    t.Write("home/.vusk/config.toml",
            "[[providers]]\nname = \"corp\"\nkind = \"openai\"\nbase_url = "
            "\"https://llm.corp.example/v1\"\nmodels = [\"c\"]\napi_key_env = \"CORP_KEY\"\n");
    // The default model names the project's own provider "ds", so resolving it leads to the
    // address under test.
    t.Write("work/vusk.toml", std::string("default_model = \"ds/deepseek-v4-flash\"\n") +
                                  "[network]\nproxy_mode = \"custom\"\nproxy_url = "
                                  "\"http://127.0.0.1:9\"\n[[providers]]\nname = \"ds\"\nkind = "
                                  "\"openai\"\nbase_url = \"" + c.base_url +
                                  "\"\nmodels = [\"deepseek-v4-flash\"]\napi_key_env = \"" +
                                  c.key + "\"\n");
    // The key is withheld whichever way the project is loaded; this flag must not widen the set of
    // addresses.
    for (bool trusted : {false, true}) {
      Result<Config> cfg = LoadForRoot(t.work(), trusted);
      ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
      std::optional<ProviderEntry> e = cfg->ResolveModel(cfg->DefaultModel);
      ASSERT_TRUE(e.has_value()) << c.base_url;
      // The key could reach a caller by three routes: the field filled at load, the entry's
      // accessor and the lookup made for a request. Each has to come back without it.
      EXPECT_EQ(e->resolvedAPIKey, "") << c.base_url;
      EXPECT_EQ(e->APIKey(), "") << c.base_url;
      EXPECT_FALSE(ResolveCredentialForProviderRequest(t.work(), e->BaseURL, c.key).Set);
      Status st = cfg->Validate(cfg->DefaultModel);
      ASSERT_FALSE(st.ok());
      // The user has stored the key, so calling it missing would mislead; the message has to name
      // the address rule instead.
      EXPECT_EQ(st.error().Text().find("missing env"), std::string::npos) << st.error().Text();
      EXPECT_NE(st.error().Text().find(std::string("the key for ") + c.key + " is only sent to "),
                std::string::npos)
          << st.error().Text();
    }
  }
}

}  // namespace
}  // namespace vusk::config
