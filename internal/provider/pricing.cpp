/*
 * Turns a configured currency into the symbol shown before an amount, and token counts into that
 * amount. Pricing::Symbol hands its currency to currencySymbol, and the free Cost checks its
 * pointers before it calls the member.
 */
#include "internal/provider/pricing.h"

#include <algorithm>
#include <array>
#include <cctype>

#include <utf8proc.h>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk::provider {
namespace {

std::string_view Trim(std::string_view s) { return TrimSpace(s); }
std::string Lower(std::string_view s) { return ToLowerASCII(s); }

// True when some character of `s` is in Unicode's currency-symbol category (Sc).
bool HasCurrencySymbol(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [rune, n] = DecodeRune(s, i);
    // Advances by the whole encoded character, so a multi-byte sign such as ₹ is judged once.
    i += static_cast<size_t>(n);
    if (rune >= 0 && utf8proc_category(rune) == UTF8PROC_CATEGORY_SC) return true;
  }
  return false;
}

}  // namespace

// The order of the tests matters: known names come first, so "us$" becomes "$" instead of being
// returned unchanged because it contains a currency sign. Text that passes no test, the empty one
// included, ends as "¥".
std::string currencySymbol(std::string_view currency) {
  std::string_view text = Trim(currency);
  std::string lower = Lower(text);
  static constexpr std::array<std::string_view, 3> kEuro = {"eur", "euro", "euros"};
  static constexpr std::array<std::string_view, 4> kPound = {"gbp", "pound", "pounds", "sterling"};
  static constexpr std::array<std::string_view, 6> kDollar = {"usd", "us$", "dollar", "dollars",
                                                              "us dollar", "us dollars"};
  static constexpr std::array<std::string_view, 7> kYen = {"cny", "cnh",  "jpy",     "rmb",
                                                           "yen", "yuan", "renminbi"};
  auto in = [&](const auto& list) {
    return std::find(list.begin(), list.end(), lower) != list.end();
  };
  if (in(kEuro)) return "€";
  if (in(kPound)) return "£";
  if (in(kDollar)) return "$";
  if (in(kYen)) return "¥";
  if (text == "$" || text == "£" || text == "€") return std::string(text);
  // The full-width sign is folded into the ordinary one.
  if (text == "¥" || text == "￥") return "¥";
  if (HasCurrencySymbol(text)) return std::string(text);
  // The size counts bytes, and the ASCII test keeps out letters that a locale might add. "chf"
  // gives "CHF " with a space to part it from the number.
  if (text.size() == 3 && std::all_of(text.begin(), text.end(), [](char c) {
        return std::isalpha(static_cast<unsigned char>(c)) && static_cast<unsigned char>(c) < 0x80;
      })) {
    std::string upper(text);
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper + " ";
  }
  return "¥";
}

std::string Pricing::Symbol() const {
  if (!Currency.empty()) return currencySymbol(Currency);
  return "¥";
}

double Pricing::Cost(const Usage& usage) const {
  int64_t hit = usage.CacheHitTokens;
  int64_t miss = usage.CacheMissTokens;
  // Without a cache split the whole prompt is charged at the input price. With only hits known,
  // the rest of the prompt counts as missed: 1000 prompt tokens with 300 hits leave 700, and hits
  // above the prompt leave 0. When misses are given, both counts are used as they stand.
  if (hit + miss == 0 && usage.PromptTokens > 0) {
    miss = usage.PromptTokens;
  } else if (miss == 0 && hit > 0) {
    miss = hit < usage.PromptTokens ? usage.PromptTokens - hit : 0;
  }
  return (static_cast<double>(hit) * CacheHit + static_cast<double>(miss) * Input +
          static_cast<double>(usage.CompletionTokens) * Output) /
         1'000'000.0;
}

double Cost(const Pricing* pricing, const Usage* usage) {
  if (pricing == nullptr || usage == nullptr) return 0;
  return pricing->Cost(*usage);
}

}  // namespace vusk::provider
