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

// Markup or a link in a text the lawyer reads: shown as plain text, it would still invite a
// click or hide what the model wrote.
bool ContainsMarkupOrLink(std::string_view text);

// The first rule that a text of the card breaks, given the segments and authorities it cites.
Status CheckAttackCardTexts(const AttackCard& card, const std::vector<const FrozenMaterialSegment*>& segments,
                            const std::vector<const FrozenLegalAuthority*>& authorities);

// The first rule a clarification question breaks, as a card's text would: markup or a link, a
// prohibited strategy, a definitive outcome, a locator or case number the run's frozen sources
// do not hold.
Status CheckClarificationText(std::string_view question, const FrozenMaterialBundle& material,
                              const FrozenLegalBundle& legal);

}  // namespace vusk::redteam
