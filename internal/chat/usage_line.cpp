/*
 * Turns the token counts of one answer into a single line of text. The cache, reasoning, cost and
 * prefix-change parts are built separately and stay empty when their input is absent, so the last
 * format call takes all of them in a fixed order.
 */
#include "internal/chat/usage_line.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/i18n/format.h"
#include "internal/i18n/language.h"

namespace vusk::chat {

std::string FormatUsageLine(const std::optional<provider::Usage>& usage,
                            const std::optional<provider::Pricing>& pricing,
                            const std::optional<event::CacheDiagnostics>& diag) {
  if (!usage || usage->TotalTokens == 0) return "";
  const int64_t prompt = usage->PromptTokens, completion = usage->CompletionTokens;
  const int64_t hit = usage->CacheHitTokens, miss = usage->CacheMissTokens;
  std::string cache;
  if (prompt > 0) {
    // A miss count of zero is read as not reported, so the rest of the prompt counts as new; the
    // clamp keeps a hit count above the prompt from giving a negative number.
    int64_t fresh = miss != 0 ? miss : std::max<int64_t>(prompt - hit, 0);
    cache = i18n::Sprintf(i18n::M().UsageCacheFmt, hit, fresh);
  }
  std::string reasoning;
  if (usage->ReasoningTokens > 0) {
    reasoning = i18n::Sprintf(i18n::M().UsageReasoningFmt, usage->ReasoningTokens);
  }
  std::string cost;
  if (pricing) {
    int64_t uncached = miss;
    if (hit + miss == 0 && prompt > 0) uncached = prompt;
    else if (miss == 0 && hit > 0) uncached = hit < prompt ? prompt - hit : 0;
    // Prices are per million tokens: 800 hits at 1, 200 uncached at 10 and 10 output at 100 add up
    // to 3800, shown as 0.0038.
    double amount = (static_cast<double>(hit) * pricing->CacheHit +
                     static_cast<double>(uncached) * pricing->Input +
                     static_cast<double>(completion) * pricing->Output) / 1e6;
    cost = fmt::format(" · {}{:.4f}", pricing->Symbol(), amount);
  }
  std::string churn;
  if (diag && diag->PrefixChanged) {
    std::string reasons = diag->PrefixChangeReasons.empty() ? "unknown" : Join(diag->PrefixChangeReasons, "+");
    churn = i18n::M().UsagePrefixChanged + reasons;
  }
  return i18n::Sprintf(i18n::M().UsageLineFmt, usage->TotalTokens, prompt, cache, completion, reasoning, cost, churn);
}

}  // namespace vusk::chat
