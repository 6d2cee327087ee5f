#include "internal/config/effort.h"

#include <gtest/gtest.h>

namespace vusk::config {
namespace {

ProviderEntry Entry(std::string name, std::string kind, std::string base, std::string model) {
  ProviderEntry e;
  e.Name = std::move(name);
  e.Kind = std::move(kind);
  e.BaseURL = std::move(base);
  e.Model = std::move(model);
  return e;
}

ProviderEntry DeepSeekPro() { return *Default().Provider("deepseek-pro"); }
ProviderEntry MiniMax() { return Entry("mm", "openai", "https://api.minimaxi.com/v1", "MiniMax-M2"); }
ProviderEntry SelfHosted() { return Entry("local", "openai", "http://127.0.0.1:8000/v1", "qwen3"); }
ProviderEntry Anthropic() { return Entry("claude", "anthropic", "https://api.example/v1", "c"); }

TEST(VendorEntries, OpenAIKindOnTheParsedVendorHost) {
  struct Case {
    const char* base;
    bool deepseek;
    bool minimax;
  } cases[] = {
      {"https://api.deepseek.com", true, false},
      {"https://API.DeepSeek.com/v1", true, false},
      {"https://eu.deepseek.com", true, false},
      {"https://deepseek.com", false, false},
      {"https://notdeepseek.com", false, false},
      {"https://proxy.example/api.deepseek.com", false, false},
      {" https://api.deepseek.com", false, false},  // not trimmed: does not parse
      {"https://api.minimaxi.com/v1", false, true},
      {"https://x.minimaxi.com", false, true},
      {"https://minimaxi.com", false, false},
      {"garbage", false, false},
  };
  for (const Case& tc : cases) {
    ProviderEntry e = Entry("x", "openai", tc.base, "m");
    EXPECT_EQ(isDeepSeekEntry(&e), tc.deepseek) << tc.base;
    EXPECT_EQ(isMiniMaxEntry(&e), tc.minimax) << tc.base;
    e.Kind = "OpenAI";  // the kind is compared exactly
    EXPECT_FALSE(isDeepSeekEntry(&e) || isMiniMaxEntry(&e)) << tc.base;
  }
  ProviderEntry claude = Entry("c", "anthropic", "https://api.deepseek.com", "m");
  EXPECT_FALSE(isDeepSeekEntry(&claude));
  EXPECT_TRUE(isAnthropicEntry(&claude));
  EXPECT_FALSE(isDeepSeekEntry(nullptr) || isMiniMaxEntry(nullptr) || isAnthropicEntry(nullptr));
}

TEST(ReasoningProtocol, ExplicitThenKnownModelThenHost) {
  EXPECT_EQ(normalizeReasoningProtocol(" DeepSeek "), "deepseek");
  EXPECT_EQ(normalizeReasoningProtocol("auto"), "");
  EXPECT_EQ(normalizeReasoningProtocol("anthropic"), "");
  EXPECT_EQ(explicitReasoningProtocol(nullptr), "");

  ProviderEntry known = Entry("k", "openai", "http://127.0.0.1/v1", " DeepSeek-V4-Flash ");
  ProviderEntry explicit_none = DeepSeekPro();
  explicit_none.ReasoningProtocol = "None";
  ProviderEntry capital_kind = DeepSeekPro();
  capital_kind.Kind = "OpenAI";
  capital_kind.Model = "other";
  ProviderEntry ds_other_model = DeepSeekPro();
  ds_other_model.Model = "deepseek-chat";
  struct Case {
    const char* what;
    const ProviderEntry* entry;
    const char* want;
  } cases[] = {
      {"built-in pro", nullptr, "deepseek"},
      {"known model elsewhere", &known, "deepseek"},
      {"explicit none", &explicit_none, "none"},
      {"capital kind on DeepSeek", &capital_kind, ""},
      {"other model on DeepSeek host", &ds_other_model, "deepseek"},
      {"self-hosted", nullptr, ""},
  };
  ProviderEntry pro = DeepSeekPro();
  ProviderEntry local = SelfHosted();
  cases[0].entry = &pro;
  cases[5].entry = &local;
  for (const Case& tc : cases) EXPECT_EQ(ReasoningProtocolForEntry(tc.entry), tc.want) << tc.what;
  EXPECT_EQ(ReasoningProtocolForEntry(nullptr), "");
}

TEST(EffortCapability, PerKindOfEntry) {
  ProviderEntry pro = DeepSeekPro();
  ProviderEntry none = DeepSeekPro();
  none.ReasoningProtocol = "none";
  none.SupportedEfforts = {"fast"};  // protocol none wins over a custom list
  ProviderEntry custom = SelfHosted();
  custom.SupportedEfforts = {"Fast", "auto", "fast", " deep ", ""};
  ProviderEntry custom_deep = custom;
  custom_deep.DefaultEffort = " Deep";
  ProviderEntry explicit_openai = SelfHosted();
  explicit_openai.ReasoningProtocol = "openai";
  ProviderEntry mm = MiniMax();
  ProviderEntry claude = Anthropic();
  ProviderEntry local = SelfHosted();
  ProviderEntry capital = DeepSeekPro();
  capital.Kind = "OpenAI";
  struct Case {
    const char* what;
    const ProviderEntry* entry;
    EffortCapability want;
  } cases[] = {
      {"deepseek-pro", &pro, {true, {"auto", "high", "max"}, "high"}},
      {"protocol none", &none, {}},
      {"custom list", &custom, {true, {"auto", "fast", "deep"}, "fast"}},
      {"custom list default", &custom_deep, {true, {"auto", "fast", "deep"}, "deep"}},
      {"explicit openai", &explicit_openai, {true, {"auto", "low", "medium", "high"}, "auto"}},
      {"minimax", &mm, {true, {"auto", "adaptive", "disabled"}, "adaptive"}},
      {"anthropic", &claude, {true, {"auto", "low", "medium", "high", "xhigh", "max"}, "auto"}},
      {"self-hosted", &local, {}},
      {"capital kind", &capital, {}},
      {"missing", nullptr, {}},
  };
  for (const Case& tc : cases) EXPECT_EQ(EffortCapabilityForEntry(tc.entry), tc.want) << tc.what;
}

TEST(NormalizeEffort, MapsOrRefusesTypedLevels) {
  ProviderEntry pro = DeepSeekPro();
  ProviderEntry none = DeepSeekPro();
  none.ReasoningProtocol = "none";
  ProviderEntry mm = MiniMax();
  ProviderEntry claude = Anthropic();
  ProviderEntry local = SelfHosted();
  ProviderEntry unnamed = SelfHosted();
  unnamed.Name.clear();
  ProviderEntry custom = SelfHosted();
  custom.SupportedEfforts = {"fast", "deep"};
  ProviderEntry openai = SelfHosted();
  openai.ReasoningProtocol = "openai";
  struct Case {
    const ProviderEntry* entry;
    const char* raw;
    const char* want;   // stored level, when accepted
    const char* error;  // error text, when refused
  } cases[] = {
      {&pro, " Medium ", "high", nullptr},
      {&pro, "xhigh", "max", nullptr},
      {&pro, "low", "high", nullptr},
      {&pro, "max", "max", nullptr},
      {&pro, "AUTO", "", nullptr},
      {&pro, "  ", nullptr, "usage: /effort auto|<level>"},
      {&pro, "turbo", nullptr, "usage: /effort auto|high|max"},
      {&none, "high", nullptr, "effort is not configurable for deepseek-pro"},
      {&none, "auto", "", nullptr},
      {&mm, "max", "disabled", nullptr},
      {&mm, "high", "adaptive", nullptr},
      {&mm, "off", "disabled", nullptr},
      {&mm, "adaptive", "adaptive", nullptr},
      {&mm, "deep", nullptr, "usage: /effort auto|adaptive|disabled"},
      {&claude, "XHigh", "xhigh", nullptr},
      {&claude, "off", nullptr, "usage: /effort auto|low|medium|high|xhigh|max"},
      {&local, "high", nullptr, "effort is not configurable for local"},
      {&unnamed, "high", nullptr, "effort is not configurable for this model"},
      {nullptr, "high", nullptr, "effort is not configurable for this model"},
      {&custom, "Deep", "deep", nullptr},
      {&custom, "high", nullptr, "usage: /effort auto|fast|deep"},
      {&openai, "medium", "medium", nullptr},
      {&openai, "max", nullptr, "usage: /effort auto|low|medium|high"},
  };
  for (const Case& tc : cases) {
    auto got = NormalizeEffort(tc.entry, tc.raw);
    std::string what = std::string(tc.entry ? tc.entry->Name : "null") + " " + tc.raw;
    if (tc.error != nullptr) {
      ASSERT_FALSE(got.ok()) << what;
      EXPECT_EQ(got.error().Text(), tc.error) << what;
    } else {
      ASSERT_TRUE(got.ok()) << what << ": " << got.error().Text();
      EXPECT_EQ(*got, tc.want) << what;
    }
  }
}

TEST(EffectiveEffort, StoredThenCustomDefault) {
  ProviderEntry e = SelfHosted();
  struct Case {
    const char* effort;
    StringList supported;
    const char* default_effort;
    const char* effective;
    const char* display;
  } cases[] = {
      {"off", {}, "", "", "off"},
      {"", {}, "", "", "auto"},
      {" High ", {}, "", "high", "high"},
      {"auto", {"fast", "deep"}, "", "fast", "auto"},
      {"off", {"fast", "deep"}, "DEEP", "deep", "off"},
      {"", {"fast", "deep"}, "slow", "fast", "auto"},
  };
  for (const Case& tc : cases) {
    e.Effort = tc.effort;
    e.SupportedEfforts = tc.supported;
    e.DefaultEffort = tc.default_effort;
    EXPECT_EQ(EffectiveEffort(&e), tc.effective) << tc.effort;
    EXPECT_EQ(EffortDisplay(&e), tc.display) << tc.effort;
  }
  EXPECT_EQ(EffectiveEffort(nullptr), "");
  EXPECT_EQ(EffortDisplay(nullptr), "auto");
}

TEST(NormalizeProviderEffortFields, RewritesInNormalForm) {
  ProviderEntry e = SelfHosted();
  e.Effort = " OFF ";
  e.ReasoningProtocol = "Auto";
  e.DefaultEffort = " Turbo ";
  e.SupportedEfforts = {"Fast", "auto", "", "fast", "Deep"};
  normalizeProviderEffortFields(&e);
  EXPECT_EQ(e.Effort, "");
  EXPECT_EQ(e.ReasoningProtocol, "");
  EXPECT_EQ(e.DefaultEffort, "turbo");
  EXPECT_EQ(e.SupportedEfforts, (StringList{"fast", "deep"}));
  ProviderEntry again = e;
  normalizeProviderEffortFields(&again);
  EXPECT_EQ(again, e);

  e.Effort = " Max";
  e.ReasoningProtocol = " DEEPSEEK ";
  normalizeProviderEffortFields(&e);
  EXPECT_EQ(e.Effort, "max");
  EXPECT_EQ(e.ReasoningProtocol, "deepseek");
  normalizeProviderEffortFields(nullptr);
}

}  // namespace
}  // namespace vusk::config
