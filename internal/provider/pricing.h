// Prices of a model per million tokens, as configured on provider entries and used for cost
// display. The configuration always hands out copies.
#pragma once

#include <string>
#include <string_view>

#include "internal/provider/message.h"

namespace vusk::provider {

struct Pricing {
  double CacheHit = 0;   // cache-hit input tokens
  double Input = 0;      // other input tokens
  double Output = 0;     // output tokens
  std::string Currency;  // a code, word or symbol such as "¥"

  // The display symbol of Currency ("¥" when empty).
  std::string Symbol() const;
  // The amount of a response in this currency. Reasoning tokens are part of the completion.
  double Cost(const Usage& usage) const;

  friend bool operator==(const Pricing&, const Pricing&) = default;
};

// Cost with either side possibly absent (then 0).
double Cost(const Pricing* pricing, const Usage* usage);

// Display symbol of a currency code, word or symbol; never fails.
std::string currencySymbol(std::string_view currency);

}  // namespace vusk::provider
