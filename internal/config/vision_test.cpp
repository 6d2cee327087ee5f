/*
 * Checks the vision decision with a table of entries, each built so that one condition settles the
 * outcome. HasVisionModel is then called directly for inputs the table does not reach.
 */
#include "internal/config/vision.h"

#include <gtest/gtest.h>

namespace vusk::config {
namespace {

TEST(Vision, ExplicitListAndOfficialMimo) {
  auto entry = [](const char* kind, const char* base, const char* model) {
    ProviderEntry e;
    e.Kind = kind;
    e.BaseURL = base;
    e.Model = model;
    return e;
  };
  // Kind, address and model equal those of the self-hosted case below, which expects false, so
  // only the list can make this one true.
  ProviderEntry listed = entry("openai", "http://10.0.0.2/v1", "mimo-v2.5");
  listed.VisionModels = StringList{"MIMO-V2.5 "};
  // Neither the kind, the host nor the model would pass the MiMo check; the flag alone decides.
  ProviderEntry flagged = entry("anthropic", "https://x.example", "any");
  flagged.Vision = true;
  struct Case {
    const char* what;
    ProviderEntry e;
    bool want;
  } cases[] = {
      {"listed with capitals and blank", listed, true},
      {"flag", flagged, true},
      {"self-hosted MiMo model", entry("openai", "http://10.0.0.2/v1", "mimo-v2.5"), false},
      {"official API host", entry(" OpenAI ", "https://api.xiaomimimo.com/v1", " MiMo-V2-Omni "), true},
      {"token plan host", entry("openai", "https://TOKEN-PLAN-CN.xiaomimimo.com/v1", "mimo-v2.5"), true},
      {"official host, text model", entry("openai", "https://api.xiaomimimo.com/v1", "mimo-v2.5-pro"), false},
      {"subdomain of the host", entry("openai", "https://x.api.xiaomimimo.com/v1", "mimo-v2.5"), false},
      {"anthropic kind", entry("anthropic", "https://api.xiaomimimo.com/v1", "mimo-v2.5"), false},
  };
  for (const Case& tc : cases) EXPECT_EQ(EffectiveVision(&tc.e), tc.want) << tc.what;
  EXPECT_FALSE(EffectiveVision(nullptr));

  EXPECT_TRUE(listed.HasVisionModel(" mimo-v2.5"));
  EXPECT_FALSE(listed.HasVisionModel(""));
  EXPECT_FALSE(listed.HasVisionModel("   "));
  // A listed name has to match whole: "mimo-v2" is only a prefix of "MIMO-V2.5".
  EXPECT_FALSE(listed.HasVisionModel("mimo-v2"));
}

}  // namespace
}  // namespace vusk::config
