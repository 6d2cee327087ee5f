/*
 * Derives access lists from whole configurations in a temporary home and checks both the list and
 * its side effects on providers and references. Setting resolvedAPIKey directly makes an entry
 * usable without a credentials file.
 */
#include <gtest/gtest.h>

#include "internal/config/provider_access.h"
#include "tests/support/temp_dir.h"

namespace vusk::config {
namespace {

using testing::EnvOverride;
using testing::TempDir;

// No credentials file anywhere: keys come only from what the test resolves itself.
class DeriveAccess : public ::testing::Test {
 protected:
  // Declared first because the overrides below build their paths from it; it is also destroyed
  // after them.
  TempDir home_;
  EnvOverride h_{"HOME", home_.path().string()};
  EnvOverride b_{"BRIMLOW_HOME", (home_ / "vusk").string()};
  EnvOverride s_{"BRIMLOW_STATE_HOME", (home_ / "state").string()};
  EnvOverride x_{"XDG_CONFIG_HOME", (home_ / "xdg").string()};
};

TEST_F(DeriveAccess, DefaultsCollapseIntoDeepSeek) {
  Config c = Default();
  for (ProviderEntry& p : c.Providers) p.resolvedAPIKey = "sk-test";
  NormalizeLegacyDesktopProviderAccess(&c);
  EXPECT_EQ(c.Desktop.ProviderAccess, StringList{"deepseek"});
  // The new entry is appended, so the two default providers stay in front and "deepseek" is at
  // index 2.
  ASSERT_EQ(c.Providers.size(), 3u);
  const ProviderEntry& d = c.Providers[2];
  EXPECT_EQ(d.Name, "deepseek");
  EXPECT_EQ(d.Models, (StringList{"deepseek-v4-flash", "deepseek-v4-pro"}));
  EXPECT_EQ(d.Default, "deepseek-v4-flash");
  EXPECT_EQ(c.DefaultModel, "deepseek/deepseek-v4-flash");
}

TEST_F(DeriveAccess, UsableAndLegacyMimoProvidersAreCollected) {
  Config c;
  ProviderEntry local;
  local.Name = "local";
  local.Kind = "openai";
  local.BaseURL = "http://127.0.0.1:8000/v1";
  local.APIKeyEnv = "LOCAL_KEY";
  local.Model = "qwen3";
  ProviderEntry mimo = local;
  mimo.Name = "mimo";
  mimo.BaseURL = "https://api.xiaomimimo.com/v1";
  mimo.APIKeyEnv = "MIMO_API_KEY";  // no key: collected all the same
  // Differs from the MiMo entry in name only, which shows that the name, not the address, lets an
  // entry in without a key.
  ProviderEntry keyless = mimo;
  keyless.Name = "other";
  ProviderEntry no_model = local;
  no_model.Name = "empty";
  no_model.Model.clear();
  // "other" comes first but is dropped, and "empty" is skipped for having no model although it
  // otherwise equals "local".
  c.Providers = {keyless, local, mimo, no_model};
  c.DefaultModel = "local/qwen3";
  NormalizeLegacyDesktopProviderAccess(&c);
  EXPECT_EQ(c.Desktop.ProviderAccess, (StringList{"local", "mimo"}));
}

TEST_F(DeriveAccess, AnExistingListIsLeftAlone) {
  Config c = Default();
  for (ProviderEntry& p : c.Providers) p.resolvedAPIKey = "sk-test";
  // One blank name makes the list non-empty, so even this is not derived anew or tidied.
  c.Desktop.ProviderAccess = {"  "};
  const Config before = c;
  NormalizeLegacyDesktopProviderAccess(&c);
  EXPECT_EQ(c, before);

  // No entry is usable here, so no name is collected and the whole config must compare equal.
  Config unusable = Default();  // no keys anywhere
  const Config unusable_before = unusable;
  NormalizeLegacyDesktopProviderAccess(&unusable);
  EXPECT_EQ(unusable, unusable_before);
  NormalizeLegacyDesktopProviderAccess(nullptr);
}

}  // namespace
}  // namespace vusk::config
