// The text-safety rules of attack cards: prohibited strategies, definitive outcomes, definite
// legal effects without authority, and locators or case numbers that no cited authority or
// segment backs. Pure functions over normalised text (full-width digits, parentheses and colon
// read as ASCII); Chinese in both character forms and English.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/redteam/domain.h"

namespace vusk::redteam {

std::string NormalizeLegalLocatorText(std::string_view text);
std::string CanonicalLegalLocator(std::string_view locator);
bool ContainsProhibitedStrategy(std::string_view text);
bool ContainsDefinitiveOutcome(std::string_view text);
bool ContainsDefiniteLegalEffect(std::string_view text);
bool ValidCitedLegalLocator(std::string_view locator, const FrozenLegalAuthority& authority);

// The first rule that a text of the card breaks, given the segments and authorities it cites.
Status CheckAttackCardTexts(const AttackCard& card, const std::vector<const FrozenMaterialSegment*>& segments,
                            const std::vector<const FrozenLegalAuthority*>& authorities);

}  // namespace vusk::redteam
