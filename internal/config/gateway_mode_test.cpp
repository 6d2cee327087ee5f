/*
 * Checks gateway mode from the environment variables through to the resolved token: how the
 * address is cleaned, which provider entries are rewritten, and when a token is handed out.
 * EnvOverride sets the variables for one scope, and the code under test reads them at each call,
 * so every override must be alive when the call is made. The installed token source is
 * process-wide instead, and the test that sets it has to remove it.
 */
#include "internal/config/gateway_mode.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vusk::config {
namespace {

using testing::EnvOverride;

// The key variable and balance address are filled in so that a rewrite, or the lack of one, shows
// in each field.
ProviderEntry Entry(const char* kind, const char* base, const char* protocol = "") {
  ProviderEntry e;
  e.Name = base;
  e.Kind = kind;
  e.BaseURL = base;
  e.APIKeyEnv = "DEEPSEEK_API_KEY";
  e.BalanceURL = "https://api.deepseek.com/user/balance";
  e.ReasoningProtocol = protocol;
  return e;
}

TEST(GatewayURL, TrimmedWithoutTrailingSlashes) {
  struct Case {
    std::optional<std::string> env;
    const char* want;
  } cases[] = {{std::nullopt, ""},
               {"", ""},
               {"  https://gw.example/v1//  ", "https://gw.example/v1"},
               {"https://gw.example", "https://gw.example"}};
  for (const Case& tc : cases) {
    EnvOverride gw("VUSK_GATEWAY_URL", tc.env);
    EXPECT_EQ(GatewayURL(), tc.want);
  }
}

// Only the first two entries match; the second shows that the host is compared without regard to
// case. The others each miss for one reason: another kind, a kind spelled "OpenAI", the official
// host only in the path, and the official name as the mere beginning of a longer host.
TEST(ApplyGatewayMode, RewritesOnlyOfficialOpenAIEntries) {
  EnvOverride gw("VUSK_GATEWAY_URL", "https://gw.example/api/");
  Config c;
  c.Providers = {
      Entry("openai", "https://api.deepseek.com"),
      Entry("openai", "https://API.DEEPSEEK.COM/v1", "none"),
      Entry("anthropic", "https://api.deepseek.com/anthropic"),
      Entry("OpenAI", "https://api.deepseek.com"),
      Entry("openai", "https://proxy.example/api.deepseek.com/v1"),
      Entry("openai", "https://api.deepseek.com.evil.example"),
  };
  const Config before = c;
  applyGatewayMode(&c);

  for (size_t i : {0u, 1u}) {
    SCOPED_TRACE(i);
    EXPECT_EQ(c.Providers[i].BaseURL, "https://gw.example/api");
    EXPECT_EQ(c.Providers[i].APIKeyEnv, "VUSK_GATEWAY_TOKEN");
    EXPECT_EQ(c.Providers[i].BalanceURL, "");
  }
  EXPECT_EQ(c.Providers[0].ReasoningProtocol, "deepseek");
  // A protocol that was already chosen survives the rewrite; only an empty one becomes "deepseek".
  EXPECT_EQ(c.Providers[1].ReasoningProtocol, "none");
  for (size_t i = 2; i < c.Providers.size(); ++i) {
    EXPECT_EQ(c.Providers[i], before.Providers[i]) << c.Providers[i].BaseURL;
  }
  applyGatewayMode(nullptr);
}

TEST(ApplyGatewayMode, NothingWithoutAGateway) {
  // Blanks are trimmed to an empty address, which counts as no gateway.
  EnvOverride gw("VUSK_GATEWAY_URL", "  ");
  Config c = Default();
  const Config before = c;
  applyGatewayMode(&c);
  EXPECT_EQ(c, before);
}

TEST(GatewayCredential, ResolvedOnlyForTheGatewayAddress) {
  EnvOverride gw("VUSK_GATEWAY_URL", "https://gw.example//");
  EnvOverride token("VUSK_GATEWAY_TOKEN", " tok-123 \n");
  CredentialResolution r = resolveGatewayProcessCredential(" https://gw.example/ ", " VUSK_GATEWAY_TOKEN ");
  EXPECT_EQ(r.Name, "VUSK_GATEWAY_TOKEN");
  EXPECT_TRUE(r.Set);
  EXPECT_EQ(r.Value, "tok-123");
  EXPECT_EQ(r.Source, (CredentialSource{"environment", "", "signed-in VUSK session"}));

  // Each miss differs from a match in one point: the host, the key name, or an extra path on the
  // gateway's host.
  struct Miss {
    const char* base;
    const char* key;
  } misses[] = {{"https://other.example", "VUSK_GATEWAY_TOKEN"},
                {"https://gw.example", "DEEPSEEK_API_KEY"},
                {"https://gw.example/v1", "VUSK_GATEWAY_TOKEN"}};
  for (const Miss& m : misses) {
    CredentialResolution miss = resolveGatewayProcessCredential(m.base, m.key);
    EXPECT_FALSE(miss.Set) << m.base << " " << m.key;
    // The name is filled in even when nothing is resolved.
    EXPECT_EQ(miss.Name, m.key);
    EXPECT_EQ(miss.Value, "");
    EXPECT_EQ(miss.Source, CredentialSource{});
  }
}

TEST(GatewayCredential, MissingTokenOrGatewayLeavesItUnset) {
  {
    EnvOverride gw("VUSK_GATEWAY_URL", "https://gw.example");
    EnvOverride token("VUSK_GATEWAY_TOKEN", "   ");
    EXPECT_FALSE(resolveGatewayProcessCredential("https://gw.example", "VUSK_GATEWAY_TOKEN").Set);
  }
  // With no gateway set, both addresses are empty and would compare equal, so this fails if the
  // check for an empty gateway is lost.
  EnvOverride gw("VUSK_GATEWAY_URL", std::nullopt);
  EnvOverride token("VUSK_GATEWAY_TOKEN", "tok");
  EXPECT_FALSE(resolveGatewayProcessCredential("", "VUSK_GATEWAY_TOKEN").Set);
}

// A process holding the sign-in itself answers from its source alone: a token left in its
// environment is never sent, and an empty answer means signed out.
TEST(GatewayCredential, InstalledSourceReplacesTheEnvironment) {
  EnvOverride gw("VUSK_GATEWAY_URL", "https://gw.example");
  EnvOverride token("VUSK_GATEWAY_TOKEN", "tok-from-env");
  std::string signed_in = " tok-session ";
  // The string is captured by reference, so clearing it below acts as a sign-out without
  // installing a new source.
  setGatewayTokenSource([&signed_in] { return signed_in; });
  CredentialResolution r = resolveGatewayProcessCredential("https://gw.example", "VUSK_GATEWAY_TOKEN");
  EXPECT_TRUE(r.Set);
  EXPECT_EQ(r.Value, "tok-session");
  EXPECT_EQ(r.Source, (CredentialSource{"session", "", "signed-in VUSK session"}));
  signed_in.clear();
  EXPECT_FALSE(resolveGatewayProcessCredential("https://gw.example", "VUSK_GATEWAY_TOKEN").Set);
  // The source must go before signed_in does, or later tests would call into a dead string. Checks
  // above this line should stay EXPECT, since a failed ASSERT would return early and skip it.
  setGatewayTokenSource(nullptr);
  EXPECT_EQ(resolveGatewayProcessCredential("https://gw.example", "VUSK_GATEWAY_TOKEN").Value,
            "tok-from-env");
}

}  // namespace
}  // namespace vusk::config
