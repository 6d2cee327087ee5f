/*
 * Compares the whole usage line as exact text, first over a table of usages and prices without
 * diagnostics, then once with a changed cache prefix.
 */
#include "internal/chat/usage_line.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vusk::chat {
namespace {

TEST(FormatUsageLineTest, ColumnsFollowTheUsage) {
  struct Case {
    const char* name;
    provider::Usage usage;
    std::optional<provider::Pricing> pricing;
    std::string want;
  };
  // The first row carries a price but no total tokens, so the early return gives an empty line
  // before any cost is worked out.
  const Case cases[] = {
      {"no tokens", {}, provider::Pricing{}, ""},
      {"cache hits without misses bill the rest as new",
       {.PromptTokens = 1000, .CompletionTokens = 10, .TotalTokens = 1010, .CacheHitTokens = 800},
       provider::Pricing{.CacheHit = 1, .Input = 10, .Output = 100},
       "  · 1010 tok · in 1000 (800 cached / 200 new) · out 10 · ¥0.0038"},
      {"reasoning, no pricing",
       {.PromptTokens = 5, .CompletionTokens = 7, .TotalTokens = 12, .CacheMissTokens = 5, .ReasoningTokens = 3},
       std::nullopt, "  · 12 tok · in 5 (0 cached / 5 new) · out 7 (3 reasoning)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatUsageLine(c.usage, c.pricing, std::nullopt), c.want);
  }
  event::CacheDiagnostics churn{.PrefixChanged = true, .PrefixChangeReasons = {"system", "tools"}};
  // With a prompt of zero the cache part drops out and leaves a bare "in 0"; the two reasons are
  // joined by a plus sign.
  EXPECT_EQ(FormatUsageLine(provider::Usage{.TotalTokens = 1}, std::nullopt, churn),
            "  · 1 tok · in 0 · out 0 · cache prefix changed: system+tools");
}

}  // namespace
}  // namespace vusk::chat
