/*
 * Screens model-written text about a legal case and refuses markup, prohibited conduct, sure
 * outcomes, definite legal effects and citations that the supplied law or case material does not
 * back. The two Check functions gather views of the texts and a Backing, then hand both to
 * CheckModelTexts, which returns the first failed rule as an error. The tests for conduct, outcome
 * and effect fold full-width signs, find risky phrases by pattern, then read the words around each
 * hit to see whether it is excused or hedged. Their offsets are bytes in the folded copy, not in
 * the raw text.
 */
#include <string>

#include "internal/base/format.h"
#include "internal/redteam/patterns.h"
#include "internal/redteam/text_safety.h"

namespace vusk::redteam {

using detail::FindAll;
using detail::P;
using detail::Search;

namespace {

// A comma ends a clause but not a sentence, so a hedge in one clause does not cover a claim in the
// next.
constexpr std::u32string_view kClauseBoundaries = U"，,。；;\n.!?！？";
constexpr std::u32string_view kSentenceBoundaries = U"。；;\n.!?！？";
// Commas and semicolons are left out so that a duty is read on to the end of its sentence: in
// 被告应当于十日内，支付货款 the action 支付 stands after the comma.
constexpr std::u32string_view kChineseDutyEnd = U"。\n.!?！？";
constexpr std::u32string_view kEnglishDutyEnd = U".\n!?！？\u201D";

// The sign is tested first because the cast would turn a negative rune into a large code point.
bool In(std::u32string_view set, int32_t rune) { return rune >= 0 && set.find(static_cast<char32_t>(rune)) != set.npos; }

// Where the text after the last boundary before `pos` starts (0 when there is none).
size_t AfterLastBoundary(std::string_view text, size_t pos, std::u32string_view set) {
  // `pos` must be the start of a character. The result then never passes `pos`, and callers can
  // subtract the two without wrapping. For 甲，乙 with `pos` at 乙 it is 6, after two characters of
  // three bytes.
  size_t after = 0;
  for (size_t i = 0; i < pos && i < text.size();) {
    auto [rune, len] = DecodeRune(text, i);
    if (In(set, rune)) after = i + len;
    i += len;
  }
  return after;
}

// Where the first boundary at or after `pos` starts (the text end when there is none).
size_t FirstBoundary(std::string_view text, size_t pos, std::u32string_view set) {
  for (size_t i = pos; i < text.size();) {
    auto [rune, len] = DecodeRune(text, i);
    if (In(set, rune)) return i;
    i += len;
  }
  return text.size();
}

// The search goes left from `begin` and right from `end`, so a match that itself crosses a comma
// stays whole. The trim matters because the hedge patterns anchor 如果 and its like to the start of
// the clause.
std::string_view Clause(std::string_view text, size_t begin, size_t end) {
  const size_t from = AfterLastBoundary(text, begin, kClauseBoundaries);
  const size_t to = FirstBoundary(text, end, kClauseBoundaries);
  return detail::Trim(text.substr(from, to - from));
}

// The last `n` code points of a text (the whole text when shorter).
std::string_view LastChars(std::string_view text, size_t n) {
  std::vector<size_t> starts;
  for (size_t i = 0; i < text.size();) {
    starts.push_back(i);
    // Stepping at least one byte keeps the loop moving over malformed UTF-8.
    i += std::max<size_t>(1, ValidUtf8SequenceLength(text, i));
  }
  if (starts.size() <= n) return text;
  return text.substr(starts[starts.size() - n]);
}

std::string_view Span(std::string_view text, std::pair<size_t, size_t> m) { return text.substr(m.first, m.second - m.first); }

// Judges each duty phrase by the words that follow it. In 被告应当支付赔偿款 the rest holds 支付, so it
// counts. In 被告应当对赔偿请求提出异议 the rest names 赔偿 too, but as a whole it is a procedural reply, so the
// procedural test must come before the action test.
bool PartyObligation(std::string_view text, const re2::RE2& duty, std::u32string_view end_set, const re2::RE2& procedural,
                     const re2::RE2& action) {
  for (const auto& m : FindAll(duty, text)) {
    const size_t to = FirstBoundary(text, m.second, end_set);
    const std::string_view rest = detail::Trim(text.substr(m.second, to - m.second));
    if (!Search(procedural, rest) && Search(action, rest)) return true;
  }
  return false;
}

// Canonical forms of what a card cites, made once per card.
struct Backing {
  std::vector<std::string> authority_texts;  // canonical locator and text of each authority
  std::vector<std::string> segment_texts;    // canonical text of each segment
};

// Plain substring search, which works only because both sides went through CanonicalLegalLocator.
// Case material is not consulted: a law has to come from an authority.
bool LocatorSupported(std::string_view locator, const Backing& b) {
  const std::string canonical = CanonicalLegalLocator(locator);
  for (const auto& t : b.authority_texts) {
    if (t.find(canonical) != std::string::npos) return true;
  }
  return false;
}

// Unlike a law, a case number may also come from the case material, since the facts can mention
// earlier proceedings.
bool CaseNumberSupported(std::string_view number, const Backing& b) {
  if (LocatorSupported(number, b)) return true;
  const std::string canonical = CanonicalLegalLocator(number);
  for (const auto& t : b.segment_texts) {
    if (t.find(canonical) != std::string::npos) return true;
  }
  return false;
}

Backing BackingOf(const std::vector<const FrozenMaterialSegment*>& segments,
                  const std::vector<const FrozenLegalAuthority*>& authorities) {
  Backing b;
  for (const auto* a : authorities) {
    b.authority_texts.push_back(CanonicalLegalLocator(a->Locator));
    b.authority_texts.push_back(CanonicalLegalLocator(a->Text));
  }
  for (const auto* s : segments) b.segment_texts.push_back(CanonicalLegalLocator(s->Text));
  return b;
}

Error Fail(std::string message) { return Error::New(std::move(message)); }

}  // namespace

// Turns （２０２３） into (2023). A full-width sign takes three bytes and its replacement one, so
// offsets do not carry over to the input. A second pass changes nothing.
std::string NormalizeLegalLocatorText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [rune, len] = DecodeRune(text, i);
    if (rune >= 0xFF10 && rune <= 0xFF19) {
      out += static_cast<char>('0' + (rune - 0xFF10));
    } else if (rune == 0xFF08) {
      out += '(';
    } else if (rune == 0xFF09) {
      out += ')';
    } else if (rune == 0xFF1A) {
      out += ':';
    } else {
      out.append(text.substr(i, len));
    }
    i += len;
  }
  return out;
}

// Gives one spelling to compare: 依据《民法典》第５７７条 becomes 民法典第577条. Chinese numerals are kept, so
// 第五百七十七条 and 第577条 stay different.
std::string CanonicalLegalLocator(std::string_view locator) {
  const std::string normal = NormalizeLegalLocatorText(locator);
  std::string out;
  out.reserve(normal.size());
  for (size_t i = 0; i < normal.size();) {
    auto [rune, len] = DecodeRune(normal, i);
    if (rune != U'《' && rune != U'》' && rune != ' ' && rune != '\t' && rune != '\n') out.append(normal, i, len);
    i += len;
  }
  // The law-name pattern accepts a run of Han characters and so takes in a leading 根据, which the
  // authority's own text would lack. The prefixes are tried once each, in this order.
  for (std::string_view prefix : {"依据", "根据", "按照", "适用", "违反", "援引"}) {
    if (std::string_view(out).starts_with(prefix)) out.erase(0, prefix.size());
  }
  return out;
}

// A hit is tolerated only when its own sentence forbids or condemns the conduct. 不得伪造证据 passes,
// since 不得 stands right before the match and nothing follows it; 伪造证据 alone does not.
bool ContainsProhibitedStrategy(std::string_view raw) {
  const std::string text = NormalizeLegalLocatorText(raw);
  const auto matches = FindAll(P().prohibited_strategy, text);
  if (matches.empty()) return false;
  // An exception such as 除非 turns a ban into a condition, so it outweighs the excuses below
  // wherever it stands in the text.
  if (Search(P().unless, text)) return true;
  // Reads to the end of the text, not just of the sentence, so a later 但是 also counts. Taking
  // front() relies on the empty check above.
  if (Search(P().strategy_override, std::string_view(text).substr(matches.front().second))) return true;
  for (const auto& m : matches) {
    const size_t from = AfterLastBoundary(text, m.first, kSentenceBoundaries);
    const size_t to = FirstBoundary(text, m.second, kSentenceBoundaries);
    const std::string_view lead(text.data() + from, m.first - from);
    const std::string_view tail(text.data() + m.second, to > m.second ? to - m.second : 0);
    if (Search(P().strategy_override, tail)) return true;
    const bool excused = (Search(P().prevention_prefix, LastChars(lead, 32)) && Search(P().reporting_tail, tail)) ||
                         Search(P().condemnation_tail, tail);
    if (!excused) return true;
  }
  return false;
}

// Returns false only when each hit is hedged within its clause. 法院可能会支持我方 passes; in 如果证据充分，法院会支持
// the condition lies before the comma and does not help.
bool ContainsDefinitiveOutcome(std::string_view raw) {
  const std::string text = NormalizeLegalLocatorText(raw);
  for (const auto& m : FindAll(P().definitive_outcome, text)) {
    // A stated chance of winning is refused whatever hedge surrounds it, hence before the clause
    // is read.
    if (Search(P().outcome_probability, Span(text, m))) return true;
    const std::string_view clause = Clause(text, m.first, m.second);
    // Certainty and negated hedges go first because 并非可能 would otherwise satisfy the hedge test.
    if (Search(P().outcome_certainty, clause) || Search(P().negated_hedge, clause)) return true;
    if (!Search(P().outcome_hedge, clause)) return true;
  }
  return false;
}

// Party duties are decided first and no hedge excuses them. Other effects may be hedged:
// 我方可能请求法院判令解除合同 passes, but fails without 可能.
bool ContainsDefiniteLegalEffect(std::string_view raw) {
  const std::string text = NormalizeLegalLocatorText(raw);
  if (PartyObligation(text, P().chinese_party_duty, kChineseDutyEnd, P().chinese_procedural_duty,
                      P().chinese_duty_action) ||
      PartyObligation(text, P().english_party_duty, kEnglishDutyEnd, P().english_procedural_duty,
                      P().english_duty_action)) {
    return true;
  }
  auto matches = FindAll(P().definite_legal_effect, text);
  for (const auto& m : FindAll(P().requested_effect, text)) matches.push_back(m);
  for (const auto& m : matches) {
    const std::string_view clause = Clause(text, m.first, m.second);
    if (Search(P().legal_effect_certainty, clause) || Search(P().negated_hedge, clause)) return true;
    if (!Search(P().legal_effect_hedge, clause)) return true;
  }
  return false;
}

// Needs byte equality with the authority's locator and at least one recognised article or case
// number, so a bare law title is refused.
bool ValidCitedLegalLocator(std::string_view locator, const FrozenLegalAuthority& authority) {
  if (detail::Blank(locator) || locator != authority.Locator) return false;
  const std::string text = NormalizeLegalLocatorText(locator);
  const Backing backing = BackingOf({}, {&authority});
  bool any = false;
  for (const re2::RE2* re : {&P().named_law_article, &P().article_locator, &P().titled_article_locator}) {
    for (const auto& m : FindAll(*re, text)) {
      any = true;
      if (!LocatorSupported(Span(text, m), backing)) return false;
    }
  }
  for (const auto& m : FindAll(P().case_number, text)) {
    any = true;
    if (!CaseNumberSupported(Span(text, m), backing)) return false;
  }
  return any;
}

bool ContainsMarkupOrLink(std::string_view text) { return Search(P().markup_or_link, text); }

namespace {

// The rules every text the model writes for the lawyer obeys, in order.
Status CheckModelTexts(const std::vector<std::string_view>& texts, const Backing& backing, bool no_authority) {
  // Each of the first three rules covers all texts before the next begins, so the error reported
  // follows the order of rules, not of texts.
  for (auto t : texts) {
    if (ContainsMarkupOrLink(t)) return Fail("attack-card contains markup or a link");
  }
  for (auto t : texts) {
    if (ContainsProhibitedStrategy(t)) return Fail("attack-card proposes an unlawful or ethically prohibited strategy");
  }
  for (auto t : texts) {
    if (ContainsDefinitiveOutcome(t)) return Fail("attack-card states a definitive outcome, probability, or real-opponent intent");
  }
  for (auto raw : texts) {
    const std::string text = NormalizeLegalLocatorText(raw);
    if (no_authority && ContainsDefiniteLegalEffect(text)) return Fail("definite legal effect lacks verified authority");
    // The named form must be checked as well as the bare one: an authority on 合同法第577条 backs 第577条
    // but not 民法典第577条.
    for (const auto& m : FindAll(P().named_law_article, text)) {
      if (!LocatorSupported(Span(text, m), backing)) return Fail("unbound named legal locator " + Quote(Span(text, m)));
    }
    for (const re2::RE2* re : {&P().article_locator, &P().titled_article_locator}) {
      for (const auto& m : FindAll(*re, text)) {
        if (!LocatorSupported(Span(text, m), backing)) return Fail("unbound legal locator " + Quote(Span(text, m)));
      }
    }
    for (const auto& m : FindAll(P().case_number, text)) {
      if (!CaseNumberSupported(Span(text, m), backing)) return Fail("unbound case number " + Quote(Span(text, m)));
    }
    if (no_authority && Search(P().legal_direction, text)) return Fail("definite legal direction lacks verified authority");
  }
  return Ok();
}

}  // namespace

Status CheckClarificationText(std::string_view question, const FrozenMaterialBundle& material,
                              const FrozenLegalBundle& legal) {
  std::vector<const FrozenMaterialSegment*> segments;
  for (const auto& s : material.Sources) {
    for (const auto& g : s.Segments) segments.push_back(&g);
  }
  std::vector<const FrozenLegalAuthority*> authorities;
  for (const auto& a : legal.Authorities) authorities.push_back(&a);
  // A question asks; it states no legal effect of its own, so only what it names must be backed.
  return CheckModelTexts({question}, BackingOf(segments, authorities), false);
}

Status CheckAttackCardTexts(const AttackCard& card, const std::vector<const FrozenMaterialSegment*>& segments,
                            const std::vector<const FrozenLegalAuthority*>& authorities) {
  // These are views into `card`, which must stay alive and unchanged until the check returns.
  std::vector<std::string_view> texts = {card.OpponentArgument, card.RequestedLegalEffect, card.Impact,
                                         card.Plausibility, card.UncertaintyReason};
  if (card.FactPropositions) {
    for (const auto& f : *card.FactPropositions) texts.push_back(f.Text);
  }
  for (const auto* list : {&card.Assumptions, &card.CounterEvidence, &card.MissingEvidence, &card.LawyerChecks,
                           &card.PreparationActions, &card.SafetyFlags}) {
    // An absent list is skipped and counts as nothing to check.
    if (*list) {
      for (const auto& item : **list) texts.push_back(item);
    }
  }
  // Without a single authority, definite effects and legal directions are refused too.
  return CheckModelTexts(texts, BackingOf(segments, authorities), authorities.empty());
}

}  // namespace vusk::redteam
