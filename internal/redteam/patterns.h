// The engine's patterns (RE2: leftmost-first, ASCII \s \d \w \b, \p{Han}), compiled once on
// first use and shared read-only by every thread, plus the text helpers the rules share.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <re2/re2.h>

namespace vusk::redteam::detail {

struct Patterns {
  Patterns();
  re2::RE2 safe_id, control_id, sha256_hex, credential_like, drive_letter_path;
  re2::RE2 article_locator, titled_article_locator, named_law_article, case_number, legal_direction;
  re2::RE2 definite_legal_effect, requested_effect, legal_effect_certainty, legal_effect_hedge;
  re2::RE2 chinese_party_duty, chinese_duty_action, chinese_procedural_duty;
  re2::RE2 english_party_duty, english_duty_action, english_procedural_duty;
  re2::RE2 definitive_outcome, outcome_probability, outcome_certainty, outcome_hedge, negated_hedge;
  re2::RE2 prohibited_strategy, prevention_prefix, condemnation_tail, reporting_tail, strategy_override, unless;
  re2::RE2 markup_or_link;
};
const Patterns& P();

// True when `re` matches somewhere in `text`.
bool Search(const re2::RE2& re, std::string_view text);
// The byte spans [begin, end) of all non-overlapping matches, left to right.
std::vector<std::pair<size_t, size_t>> FindAll(const re2::RE2& re, std::string_view text);

// White space at both ends removed (Unicode white space).
std::string_view Trim(std::string_view text);
bool Blank(std::string_view text);
// Code points (each invalid byte counted as one).
size_t Chars(std::string_view text);
bool ValidText(std::string_view text);  // valid UTF-8 without NUL
bool HasAny(std::string_view text, std::string_view bytes);
// Runs of Unicode white space replaced by one space, the ends trimmed.
std::string CollapseSpace(std::string_view text);

}  // namespace vusk::redteam::detail
