// Runs and attack cards: the stored-record checks and the all-or-nothing machine validation of
// a card submission against the frozen bundles.
#include <algorithm>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "internal/redteam/domain.h"
#include "internal/redteam/patterns.h"
#include "internal/redteam/text_safety.h"

namespace vusk::redteam {

using detail::Blank;
using detail::Chars;
using detail::CollapseSpace;
using detail::ValidText;

namespace {

Error Fail(std::string message) { return Error::New(std::move(message)); }

bool OneOf(std::string_view value, const std::vector<std::string_view>& set) {
  return std::find(set.begin(), set.end(), value) != set.end();
}

// ValidateCardSources attaches extra rules to some of these types by literal name, so renaming one
// here means changing the comparisons there and in ValidateStoredAttackCard.
const std::vector<std::string_view> kClaimTypes = {
    "known_fact", "conflict", "inference", "hypothetical_attack", "legal_position", "needs_legal_verification"};
const std::vector<std::string_view> kLawyerStatuses = {"unreviewed", "fact_check", "law_check",
                                                                    "needs_source", "accepted", "dismissed"};
const std::vector<std::string_view> kLifecycleStatuses = {"current", "stale", "superseded", "archived"};
// A run is valid in a status from this list or the terminal one. Which list a status is in matters
// beyond that, because ValidateRun requires a completion time exactly for the terminal ones.
const std::vector<std::string_view> kOpenRunStatuses = {"queued", "running", "awaiting_clarification",
                                                                     "validating"};
const std::vector<std::string_view> kTerminalRunStatuses = {
    "completed", "failed", "canceled", "revoked", "interrupted", "stale", "disclosure_expired"};

// This limit applies to the encoded JSON of the whole card in bytes, including IDs, digests and
// field names.
constexpr size_t kMaxCardJSONBytes = 16384;
// The same range appears as literals in the error message of ValidateAttackCardsWithSummary and in
// the budget and completion checks of ValidateRun. They have to change together.
constexpr int64_t kMinCards = 5;
constexpr int64_t kMaxCards = 10;
// Links two places: ValidateCardSources attaches this code to its error, and
// ValidateAttackCardsWithSummary looks for it to count unsafe cards.
constexpr std::string_view kUnsafeCardTextCode = "red_team_unsafe_card_text";

// Makes an absent list read as an empty one, so callers can loop without a check. Where the
// difference matters, RequiredArraysMissing tests the optional itself. The result is a reference
// into the argument or to a shared static, so the argument must outlive its use.
template <typename T>
const std::vector<T>& List(const std::optional<std::vector<T>>& list) {
  static const std::vector<T> empty;
  return list ? *list : empty;
}

bool RequiredArraysMissing(const AttackCard& c) {
  return !c.FactPropositions || !c.MaterialCitations || !c.LegalCitations || !c.Assumptions || !c.CounterEvidence ||
         !c.MissingEvidence || !c.LawyerChecks || !c.PreparationActions || !c.SafetyFlags;
}

// The six lists of analysis items, in card order.
std::vector<const std::vector<std::string>*> ItemLists(const AttackCard& c) {
  // The pointers lead into the card, or to the shared empty list for an absent array, and stay
  // usable as long as the card is neither changed nor destroyed.
  return {&List(c.Assumptions), &List(c.CounterEvidence), &List(c.MissingEvidence),
          &List(c.LawyerChecks), &List(c.PreparationActions), &List(c.SafetyFlags)};
}

bool AnyBlankItem(const AttackCard& c) {
  for (const auto* list : ItemLists(c)) {
    for (const auto& item : *list) {
      if (Blank(item)) return true;
    }
  }
  return false;
}

// Gathers the free-text fields, the fact texts and all analysis items, and runs one validity check
// over them. IDs, digests and citations are not in the list and are covered by other checks.
Status CheckCardText(const AttackCard& c) {
  std::vector<const std::string*> texts = {&c.CurrentPartyRole, &c.OpponentRole, &c.OpponentArgument,
                                           &c.RequestedLegalEffect, &c.Impact, &c.Plausibility,
                                           &c.UncertaintyReason, &c.ModelVersion, &c.ProviderVersion};
  for (const auto& f : List(c.FactPropositions)) texts.push_back(&f.Text);
  for (const auto* list : ItemLists(c)) {
    for (const auto& item : *list) texts.push_back(&item);
  }
  for (const auto* t : texts) {
    if (!ValidText(*t)) return Fail("attack-card contains invalid text");
  }
  return Ok();
}

bool CardTooLarge(const AttackCard& c) {
  auto bytes = json::Write(AttackCardToJSON(c));
  // A card that cannot be encoded counts as too large, so callers have a single failure to handle.
  return !bytes.ok() || bytes->size() > kMaxCardJSONBytes || !IsValidUtf8(*bytes);
}

bool RolesValid(const AttackCard& c) {
  return !Blank(c.CurrentPartyRole) && !Blank(c.OpponentRole) && Chars(c.CurrentPartyRole) <= 128 &&
         Chars(c.OpponentRole) <= 128 && c.CurrentPartyRole != c.OpponentRole;
}

// Checks everything about a submitted card that needs no look into the bundle contents; the
// bundles serve here just for their digests. CardID is added to `seen` as soon as the identity is
// accepted, even if a later check fails, which is why the caller passes a copy.
Status ValidateCardSchema(const AttackCard& c, const FrozenMaterialBundle& material, const FrozenLegalBundle& legal,
                          std::unordered_set<std::string>& seen) {
  // A submitted card must have revision 1, whereas ValidateStoredAttackCard accepts any revision
  // except 0.
  if (c.SchemaVersion != kSchemaVersion || !ValidateID(c.RunID) || !ValidateID(c.CardID) || seen.count(c.CardID) != 0 ||
      c.CardRevision != 1 || !ValidateID(c.IssueID)) {
    return Fail("identity is invalid");
  }
  seen.insert(c.CardID);
  if (!OneOf(c.ClaimType, kClaimTypes) || c.MaterialBundleSHA256 != material.SHA256 ||
      c.LegalBundleSHA256 != legal.SHA256 || c.PromptVersion != kPromptVersion) {
    return Fail("type or version binding is invalid");
  }
  // An absent LawyerChecks or PreparationActions reads as empty here, so it is reported as missing
  // analysis before the array check below is reached. The other arrays may be empty but must be
  // present.
  if (Blank(c.CurrentPartyRole) || Blank(c.OpponentRole) || Blank(c.OpponentArgument) || Blank(c.RequestedLegalEffect) ||
      Blank(c.Impact) || Blank(c.Plausibility) || Blank(c.UncertaintyReason) || List(c.LawyerChecks).empty() ||
      List(c.PreparationActions).empty()) {
    return Fail("required analysis fields are missing");
  }
  if (RequiredArraysMissing(c)) return Fail("required attack-card array is missing or null");
  VUSK_TRY(CheckCardText(c));
  if (!RolesValid(c) || Blank(c.ModelVersion) || Blank(c.ProviderVersion)) {
    return Fail("card role or model binding is invalid");
  }
  if (AnyBlankItem(c)) return Fail("card contains an empty analysis item");
  if (CardTooLarge(c)) return Fail("card exceeds the safe text limit");
  return Ok();
}

using SegmentIndex = std::unordered_map<std::string, const FrozenMaterialSegment*>;
using AuthorityIndex = std::unordered_map<std::string, const FrozenLegalAuthority*>;

SegmentIndex IndexSegments(const FrozenMaterialBundle& material) {
  SegmentIndex index;
  for (const auto& s : material.Sources) {
    // emplace would keep the first entry of a repeated ID; BuildMaterialBundle refuses such
    // repeats.
    for (const auto& g : s.Segments) index.emplace(g.SegmentID, &g);
  }
  return index;
}

AuthorityIndex IndexAuthorities(const FrozenLegalBundle& legal) {
  AuthorityIndex index;
  for (const auto& a : legal.Authorities) index.emplace(a.AuthorityID, &a);
  return index;
}

// Checks a card against the frozen content in order: material citations, facts, legal citations,
// the wording of the card, then the rules for its claim type. The first two steps collect what the
// card cites, and the later ones accept nothing outside that collection or the authority index.
Status ValidateCardSources(const SegmentIndex& segments, const AuthorityIndex& authorities, const AttackCard& c) {
  std::vector<const FrozenMaterialSegment*> cited;
  std::unordered_set<std::string> cited_ids;
  for (const auto& m : List(c.MaterialCitations)) {
    auto it = segments.find(m.SegmentID);
    // The excerpt digest must equal the digest of the whole segment, so a card cites complete
    // segments and not parts of them. Citing the same segment twice is an error.
    if (it == segments.end() || cited_ids.count(m.SegmentID) != 0 || m.ExcerptSHA256 != it->second->SegmentSHA256) {
      return Fail("material citation does not match the frozen segment");
    }
    cited_ids.insert(m.SegmentID);
    cited.push_back(it->second);
  }
  for (const auto& f : List(c.FactPropositions)) {
    if (Blank(f.Text) || f.MaterialSegmentIDs.empty()) return Fail("fact proposition lacks a material citation");
    std::unordered_set<std::string> here;
    for (const auto& id : f.MaterialSegmentIDs) {
      // A fact may refer just to segments the card itself cites, and to each of them once. Two
      // facts may share a segment, and a cited segment need not be used by any fact.
      if (cited_ids.count(id) == 0 || !here.insert(id).second) return Fail("fact proposition references an uncited segment");
    }
  }
  // A hypothetical card may come without facts but must state its assumptions; for every other
  // claim type at least one fact is required.
  if (c.ClaimType != "hypothetical_attack" && List(c.FactPropositions).empty()) return Fail("non-hypothetical card lacks facts");
  if (c.ClaimType == "hypothetical_attack" && List(c.Assumptions).empty()) {
    return Fail("hypothetical card lacks explicit assumptions");
  }
  std::vector<const FrozenLegalAuthority*> cited_authorities;
  std::unordered_set<std::string> authority_ids;
  for (const auto& l : List(c.LegalCitations)) {
    auto it = authorities.find(l.AuthorityID);
    if (it == authorities.end() || !it->second->Verified || !ValidCitedLegalLocator(l.Locator, *it->second)) {
      return Fail("legal citation does not match a verified authority");
    }
    // One authority may be cited several times with different locators, and each locator is
    // checked, but the authority enters the list for the text check once.
    if (authority_ids.insert(l.AuthorityID).second) cited_authorities.push_back(it->second);
  }
  // The text check needs the matched segments and authorities, so it cannot run before the
  // citations are resolved. Its error is wrapped with a code so that the caller can tell unsafe
  // wording from a bad citation.
  if (auto st = CheckAttackCardTexts(c, cited, cited_authorities); !st.ok()) {
    return Error::WithCause(st.error().Text(), st.error(), std::string(kUnsafeCardTextCode));
  }
  // The two legal claim types are opposites: a legal position needs at least one authority, and an
  // open legal question must carry none.
  if (c.ClaimType == "legal_position" && cited_authorities.empty()) return Fail("legal position lacks verified authority");
  if (c.ClaimType == "needs_legal_verification" && !List(c.LegalCitations).empty()) {
    return Fail("unverified legal question must not carry a definite authority");
  }
  return Ok();
}

std::vector<std::string> CollapsedSorted(const std::vector<std::string>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(CollapseSpace(item));
  std::sort(out.begin(), out.end());
  return out;
}

json::Value StringArray(const std::vector<std::string>& items) {
  json::Value out = json::Value::array();
  for (const auto& item : items) out.push_back(item);
  return out;
}

// Computes a digest that tells whether two cards say the same thing. Lists are sorted and free
// text goes through CollapseSpace, so a different order of facts, citations or assumptions gives
// the same key. CardID, roles, impact, plausibility, lawyer checks, preparation actions and safety
// flags are not part of it, so cards that differ just in those count as duplicates.
Result<std::string> ContentKey(const AttackCard& c) {
  std::vector<std::pair<std::string, json::Value>> facts;
  for (const auto& f : List(c.FactPropositions)) {
    // The IDs and, further down, the citations are sorted in copies, which leaves the card in the
    // order it was submitted.
    std::vector<std::string> ids = f.MaterialSegmentIDs;
    std::sort(ids.begin(), ids.end());
    json::Value v = {{"text", CollapseSpace(f.Text)}, {"materialSegmentIds", StringArray(ids)}};
    // The encoded form of each fact serves just as its sort key; the digest is built from the
    // values themselves.
    std::string key = VUSK_TRY(json::Write(v));
    facts.emplace_back(std::move(key), std::move(v));
  }
  std::sort(facts.begin(), facts.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  json::Value fact_list = json::Value::array();
  for (auto& f : facts) fact_list.push_back(std::move(f.second));
  std::vector<MaterialCitation> material = List(c.MaterialCitations);
  std::sort(material.begin(), material.end(), [](const auto& a, const auto& b) {
    return a.SegmentID != b.SegmentID ? a.SegmentID < b.SegmentID : a.ExcerptSHA256 < b.ExcerptSHA256;
  });
  json::Value material_list = json::Value::array();
  for (const auto& m : material) material_list.push_back({{"segmentId", m.SegmentID}, {"excerptSha256", m.ExcerptSHA256}});
  std::vector<LegalCitation> legal = List(c.LegalCitations);
  std::sort(legal.begin(), legal.end(), [](const auto& a, const auto& b) {
    return a.AuthorityID != b.AuthorityID ? a.AuthorityID < b.AuthorityID : a.Locator < b.Locator;
  });
  json::Value legal_list = json::Value::array();
  for (const auto& l : legal) legal_list.push_back({{"authorityId", l.AuthorityID}, {"locator", l.Locator}});
  return CanonicalSHA256(json::Value{{"IssueID", c.IssueID},
                                     {"ClaimType", c.ClaimType},
                                     {"OpponentArgument", CollapseSpace(c.OpponentArgument)},
                                     {"RequestedLegalEffect", CollapseSpace(c.RequestedLegalEffect)},
                                     {"Facts", std::move(fact_list)},
                                     {"Material", std::move(material_list)},
                                     {"Legal", std::move(legal_list)},
                                     {"Assumptions", StringArray(CollapsedSorted(List(c.Assumptions)))},
                                     {"CounterEvidence", StringArray(CollapsedSorted(List(c.CounterEvidence)))},
                                     {"MissingEvidence", StringArray(CollapsedSorted(List(c.MissingEvidence)))}});
}

}  // namespace

bool ValidateReviewStatus(std::string_view status) { return OneOf(status, kLawyerStatuses); }
bool TerminalRunStatus(std::string_view status) { return OneOf(status, kTerminalRunStatuses); }
bool ValidRunStatus(std::string_view status) { return OneOf(status, kOpenRunStatuses) || TerminalRunStatus(status); }

// Every card ends in exactly one of Passed, SchemaRejected and SourceRejected, so the three add up
// to Generated, as ValidateRun later demands. The cards are taken by value because their status
// fields are overwritten and accepted cards are moved out.
CardValidation ValidateAttackCardsWithSummary(std::vector<AttackCard> cards, const FrozenMaterialBundle& material,
                                              const FrozenLegalBundle& legal) {
  CardValidation out;
  const auto n = static_cast<int64_t>(cards.size());
  out.Summary.Generated = n;
  // A wrong number of cards rejects the batch without looking at any of them: 3 cards give
  // Generated 3 and SchemaRejected 3. An empty batch has zero in every counter but still carries
  // an error.
  if (n < kMinCards || n > kMaxCards) {
    out.Summary.SchemaRejected = n;
    out.Err = Fail("attack cards must contain 5 to 10 items");
    return out;
  }
  const SegmentIndex segments = IndexSegments(material);
  const AuthorityIndex authorities = IndexAuthorities(legal);
  std::unordered_set<std::string> seen, keys;
  for (auto& card : cards) {
    // The three status fields are set here whatever the submission contained, so a card cannot
    // arrive already accepted.
    card.MachineStatus = "generated";
    card.LawyerStatus = "unreviewed";
    card.LifecycleStatus = "current";
    // Working on a copy means a card that fails the schema check does not reserve its ID, and a
    // later card with that ID can still pass.
    std::unordered_set<std::string> trial = seen;
    if (!ValidateCardSchema(card, material, legal, trial).ok()) {
      ++out.Summary.SchemaRejected;
      continue;
    }
    // From here on the ID is taken even if the sources turn out wrong, so a second card with the
    // same ID is counted as a schema rejection.
    seen = std::move(trial);
    if (auto sources = ValidateCardSources(segments, authorities, card); !sources.ok()) {
      ++out.Summary.SourceRejected;
      // UnsafeRejected is a subset of SourceRejected and must not be added to the sum of the three
      // counters.
      if (sources.error().Has(kUnsafeCardTextCode)) ++out.UnsafeRejected;
      continue;
    }
    auto key = ContentKey(card);
    // The first card with a given content is kept and later ones are rejected as schema errors.
    // Keys are recorded after the source check, so a card rejected there does not block another
    // with equal content.
    if (!key.ok() || !keys.insert(*key).second) {
      ++out.Summary.SchemaRejected;
      continue;
    }
    card.MachineStatus = "passed";
    out.Passed.push_back(std::move(card));
    ++out.Summary.Passed;
  }
  // One rejected card empties the result, but the counters stay: with 6 cards and one bad citation
  // the summary reads Generated 6, Passed 5, SourceRejected 1, and the Passed list is empty. If
  // both kinds of rejection occur, the schema message is the one reported.
  if (out.Summary.SchemaRejected > 0 || out.Summary.SourceRejected > 0) {
    out.Err = Fail(out.Summary.SchemaRejected > 0 ? "attack-card submission failed schema validation"
                                                  : "attack-card submission failed frozen-source validation");
    out.Passed.clear();
  }
  return out;
}

// Checks a stored card by itself, without the bundles. It can confirm that digests are well formed
// and that facts point to citations of the same card, but not that the cited segments exist;
// ValidateStoredAttackCardAgainstBundles adds that part.
Status ValidateStoredAttackCard(const AttackCard& c) {
  if (c.SchemaVersion != kSchemaVersion || !ValidateID(c.RunID) || !ValidateID(c.CardID) || !ValidateID(c.IssueID) ||
      c.CardRevision == 0 || !OneOf(c.ClaimType, kClaimTypes) || c.MachineStatus != "passed" ||
      !OneOf(c.LawyerStatus, kLawyerStatuses) || !OneOf(c.LifecycleStatus, kLifecycleStatuses) ||
      !ValidDigest(c.MaterialBundleSHA256) || !ValidDigest(c.LegalBundleSHA256) || c.PromptVersion != kPromptVersion) {
    return Fail("stored attack-card identity or status is invalid");
  }
  if (!RolesValid(c) || Blank(c.ModelVersion) || Blank(c.ProviderVersion) || Chars(c.ModelVersion) > 256 ||
      Chars(c.ProviderVersion) > 256) {
    return Fail("stored attack-card binding is invalid");
  }
  if (Blank(c.OpponentArgument) || Blank(c.RequestedLegalEffect) || Blank(c.Impact) || Blank(c.Plausibility) ||
      Blank(c.UncertaintyReason) || List(c.LawyerChecks).empty() || List(c.PreparationActions).empty()) {
    return Fail("stored attack-card analysis is incomplete");
  }
  if (RequiredArraysMissing(c)) return Fail("stored attack-card required array is missing or null");
  VUSK_TRY(CheckCardText(c));
  if (AnyBlankItem(c)) return Fail("stored attack-card contains an empty analysis item");
  std::unordered_set<std::string> cited;
  for (const auto& m : List(c.MaterialCitations)) {
    // Unlike at submission, the excerpt digest is tested for its form alone, because there is no
    // segment here to compare it with.
    if (!ValidateID(m.SegmentID) || !ValidDigest(m.ExcerptSHA256) || !cited.insert(m.SegmentID).second) {
      return Fail("stored attack-card material citation is invalid");
    }
  }
  for (const auto& f : List(c.FactPropositions)) {
    if (Blank(f.Text) || f.MaterialSegmentIDs.empty()) return Fail("stored attack-card fact proposition is invalid");
    std::unordered_set<std::string> here;
    for (const auto& id : f.MaterialSegmentIDs) {
      if (cited.count(id) == 0 || !here.insert(id).second) return Fail("stored attack-card fact source is invalid");
    }
  }
  if ((c.ClaimType != "hypothetical_attack" && List(c.FactPropositions).empty()) ||
      (c.ClaimType == "hypothetical_attack" && List(c.Assumptions).empty())) {
    return Fail("stored attack-card fact/assumption contract is invalid");
  }
  std::set<std::pair<std::string, std::string>> pairs;
  for (const auto& l : List(c.LegalCitations)) {
    // Uniqueness applies to the pair, so the same authority may appear again with another locator,
    // while an exact repeat is refused.
    if (!ValidateID(l.AuthorityID) || Blank(l.Locator) || Chars(l.Locator) > 1024 ||
        detail::HasAny(l.Locator, std::string_view("\0\r\n", 3)) || !pairs.emplace(l.AuthorityID, l.Locator).second) {
      return Fail("stored attack-card legal citation is invalid");
    }
  }
  // A card cannot stay accepted while it carries a safety flag or is still an open legal question.
  // Code that sets the status to accepted has to clear the flags first, or the stored card fails
  // here.
  if (c.LawyerStatus == "accepted" && (c.ClaimType == "needs_legal_verification" || !List(c.SafetyFlags).empty())) {
    return Fail("stored accepted attack-card still requires safety or legal verification");
  }
  if (CardTooLarge(c)) return Fail("stored attack-card exceeds the safe text limit");
  return Ok();
}

// The digests are compared before the sources, so a card bound to another bundle gets a binding
// error and not a misleading citation error.
Status ValidateStoredAttackCardAgainstBundles(const AttackCard& c, const FrozenMaterialBundle& material,
                                              const FrozenLegalBundle& legal) {
  VUSK_TRY(ValidateStoredAttackCard(c));
  if (c.MaterialBundleSHA256 != material.SHA256 || c.LegalBundleSHA256 != legal.SHA256) {
    return Fail("stored attack-card bundle binding is invalid");
  }
  // The temporary indexes live until the full expression ends, which covers the whole call that
  // uses them.
  return ValidateCardSources(IndexSegments(material), IndexAuthorities(legal), c);
}

// ValidateRun accepts a failure detail just from this closed list, so a new code has to be added
// here before a run carrying it can pass validation. The match is exact.
bool KnownRunnerFailure(std::string_view code) {
  static const std::set<std::string_view> kCodes = {
      "unauthorized_tool", "output_too_long", "reading_too_long", "read_outside",    "legal_outside",
      "clarification_outside", "tool_order", "invalid_tool_call", "no_tool_call", "rounds_exhausted",
      "read_budget",       "card_budget",     "card_binding",     "card_unread",     "card_unsafe",
      "cards_rejected",    "provider_failed", "run_input",       "answer_unfinished", "clarification_unsafe",
      // The model service's own failures, as the run's job tells them apart.
      "provider_busy",     "provider_unreachable", "provider_not_model", "provider_rejected", "provider_no_answer"};
  return kCodes.count(code) > 0;
}

// Limits a refused tool's name to 1 to 64 ASCII letters, digits, underscores, hyphens and dots, so
// no spaces, line breaks or markup reach the run record. Explicit ranges keep the result
// independent of the locale.
bool PlainToolName(std::string_view name) {
  if (name.empty() || name.size() > 64) return false;
  for (char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-' ||
                    c == '.';
    if (!ok) return false;
  }
  return true;
}

// Checks a run record for consistency with itself: first the identity and bindings, then budget,
// usage and the validation summary, and finally whether the status fits them. The order matters,
// since usage is measured against a budget that has already been found to be in range.
Status ValidateRun(const Run& r) {
  const RunBinding& b = r.Binding;
  if (r.SchemaVersion != kSchemaVersion || !ValidateID(r.RunID) || !ValidRunStatus(r.Status) ||
      !ValidDigest(r.MaterialBundleSHA256) || !ValidDigest(r.LegalBundleSHA256) || !ValidDigest(r.DisclosureSHA256) ||
      !ValidDigest(b.AccountKeyHash) || b.AuthGeneration == 0 || Blank(b.CaseID) || Blank(b.WorkspaceIdentity) ||
      !ValidateID(b.ActiveTabID) || b.ActiveGeneration == 0 || Blank(r.CurrentPartyRole) || Blank(r.OpponentRole) ||
      r.IssueIDs.empty() || r.IssueIDs.size() > 3 || Blank(r.ProviderName) || Blank(r.ModelName) ||
      r.PromptVersion != kPromptVersion || r.DisclosureExpiresAt == kZeroTime || r.CreatedAt == kZeroTime ||
      r.UpdatedAt == kZeroTime) {
    return Fail("invalid red-team run");
  }
  for (const auto* t : {&b.CaseID, &b.WorkspaceIdentity, &r.CurrentPartyRole, &r.OpponentRole, &r.ProviderName, &r.ModelName}) {
    if (!ValidText(*t)) return Fail("red-team run contains invalid text");
  }
  // The two roles are not in this list because they have a tighter limit of 128 code points
  // further down.
  for (const auto* t : {&b.CaseID, &b.WorkspaceIdentity, &r.ProviderName, &r.ModelName}) {
    if (Chars(*t) > 256) return Fail("red-team run binding exceeds the safe field limit");
  }
  std::unordered_set<std::string> issues;
  // A run covers one to three issues, and each may be named once.
  for (const auto& id : r.IssueIDs) {
    if (!ValidateID(id) || !issues.insert(id).second) return Fail("invalid red-team run issue binding");
  }
  // The two control digests belong together: both may be empty, but once either is set both must
  // be valid. This case returns its own error, so callers can tell it from an ordinary invalid
  // run.
  if ((!r.ControlManifestSHA256.empty() || !r.RuntimeProfileSHA256.empty()) &&
      (!ValidDigest(r.ControlManifestSHA256) || !ValidDigest(r.RuntimeProfileSHA256))) {
    return ErrControlUnavailable();
  }
  const RunBudget& g = r.Budget;
  // Rounds, material reads and output need a budget of at least 1, whereas legal reads and
  // clarifications may be switched off with 0.
  if (g.MaxRounds < 1 || g.MaxRounds > 3 || g.MaxMaterialReads < 1 || g.MaxMaterialReads > 20 || g.MaxLegalReads < 0 ||
      g.MaxLegalReads > 10 || g.MaxClarifications < 0 || g.MaxClarifications > 3 || g.MaxCards < 5 || g.MaxCards > 10 ||
      g.MaxOutputBytes < 1 || g.MaxOutputBytes > 1048576) {
    return Fail("invalid red-team run budget");
  }
  const RunUsage& u = r.Usage;
  // Each counter may reach its budget but not pass it. Source listings and submissions have no
  // budget field and are fixed at one per run.
  if (u.Rounds < 0 || u.Rounds > g.MaxRounds || u.SourceLists < 0 || u.SourceLists > 1 || u.MaterialReads < 0 ||
      u.MaterialReads > g.MaxMaterialReads || u.LegalReads < 0 || u.LegalReads > g.MaxLegalReads ||
      u.Clarifications < 0 || u.Clarifications > g.MaxClarifications || u.Submissions < 0 || u.Submissions > 1 ||
      u.OutputBytes < 0 || u.OutputBytes > g.MaxOutputBytes) {
    return Fail("invalid red-team run usage");
  }
  const MachineValidationSummary& m = r.MachineValidation;
  // Generated is not held to MaxCards here, because an oversized submission is recorded too: 12
  // cards give Generated 12 and SchemaRejected 12. The card budget is applied below to completed
  // runs.
  if (m.Generated < 0 || m.Generated > g.MaxOutputBytes || m.Passed < 0 || m.SchemaRejected < 0 || m.SourceRejected < 0 ||
      m.Passed + m.SchemaRejected + m.SourceRejected != m.Generated) {
    return Fail("invalid red-team machine-validation summary");
  }
  if (r.Status == "completed" && m.Generated > g.MaxCards) return Fail("completed red-team run exceeds the card budget");
  // Without a submission the summary must equal a default-constructed one, so any leftover counter
  // is an error.
  if (u.Submissions == 0 && m != MachineValidationSummary{}) {
    return Fail("red-team machine-validation summary exists before submission");
  }
  // Three statuses imply a certain usage. A queued run has used nothing, a run waiting for
  // clarification has listed its sources once and submitted nothing, and a completed run has
  // submitted once with at least 5 cards, all of them passed. The remaining statuses carry no such
  // demand.
  const bool queued_used = r.Status == "queued" && u != RunUsage{};
  const bool paused_wrong = r.Status == "awaiting_clarification" && !(u.SourceLists == 1 && u.Submissions == 0);
  const bool completed_wrong =
      r.Status == "completed" && !(u.Rounds >= 1 && u.SourceLists == 1 && u.Submissions == 1 && m.Generated >= 5 &&
                                   m.Passed == m.Generated && m.SchemaRejected == 0 && m.SourceRejected == 0);
  if (queued_used || paused_wrong || completed_wrong) return Fail("red-team run status does not match tool usage");
  // UpdatedAt may equal CreatedAt, but the disclosure must expire strictly later than the run was
  // created.
  if (Chars(r.CurrentPartyRole) > 128 || Chars(r.OpponentRole) > 128 || r.CurrentPartyRole == r.OpponentRole ||
      r.UpdatedAt < r.CreatedAt || r.DisclosureExpiresAt <= r.CreatedAt) {
    return Fail("invalid red-team run lifecycle");
  }
  const bool terminal = TerminalRunStatus(r.Status);
  // A completion time must be present exactly when the status is terminal, and it may not lie
  // before UpdatedAt. Raising UpdatedAt on a finished run without moving CompletedAt therefore
  // makes the record invalid.
  if (terminal != r.CompletedAt.has_value() || (r.CompletedAt && *r.CompletedAt < r.UpdatedAt)) {
    return Fail("invalid red-team run completion state");
  }
  // Both details are optional. A reason requires the status "failed", and a refused tool requires
  // the reason "unauthorized_tool", so a tool name can appear just on a failed run.
  if ((!r.ReasonDetail.empty() && (r.Status != "failed" || !KnownRunnerFailure(r.ReasonDetail))) ||
      (!r.RefusedTool.empty() && (r.ReasonDetail != "unauthorized_tool" || !PlainToolName(r.RefusedTool)))) {
    return Fail("invalid red-team run failure detail");
  }
  return Ok();
}

}  // namespace vusk::redteam
