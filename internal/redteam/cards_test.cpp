/*
 * Tests the machine check of a submitted set of attack cards, the check of a single stored card,
 * and the rules for a stored run. A submission is judged as a whole: one bad card empties the
 * passed list, while the summary still counts cards as passed, schema-rejected or source-rejected.
 * The card tests start from a Fixture whose cards are bound to its own bundles, the run tests from
 * CompletedRun, and a table row changes that valid start and names the exact outcome it expects.
 */
#include <gtest/gtest.h>

#include "internal/redteam/domain.h"
#include "internal/redteam/test_fixtures.h"

namespace vusk::redteam {
namespace {

// A valid submission with the bundles it refers to. Nothing is checked until Validate is called,
// so a test changes the cards first and validates afterwards.
struct Fixture {
  FrozenMaterialBundle material = testing::MaterialFixture();
  FrozenLegalBundle legal = testing::LegalFixture();
  // Built from the two bundles above, so it must stay declared after them: members are initialised
  // in order of declaration, and cards made earlier would read bundles that do not exist yet.
  std::vector<AttackCard> cards = testing::CardsFixture(material, legal);
  CardValidation Validate() const { return ValidateAttackCardsWithSummary(cards, material, legal); }
};

// The outcome as one string, so that a table can list "ok" beside the error texts. An absent Err
// means success.
std::string Text(const CardValidation& v) { return v.Err ? v.Err->Text() : "ok"; }

TEST(AttackCards, FiveValidCardsPass) {
  Fixture f;
  auto v = f.Validate();
  ASSERT_EQ(Text(v), "ok");
  EXPECT_EQ(v.Summary, (MachineValidationSummary{.Generated = 5, .Passed = 5}));
  ASSERT_EQ(v.Passed.size(), 5u);
  // Passing the machine check is not approval: a card comes back as passed by the machine but
  // still unreviewed by the lawyer.
  EXPECT_EQ(v.Passed[0].MachineStatus, "passed");
  EXPECT_EQ(v.Passed[0].LawyerStatus, "unreviewed");
  EXPECT_EQ(v.Passed[0].LifecycleStatus, "current");
  // What this check passes must also satisfy the one for stored cards, or a card could be saved
  // and then refused when read.
  for (const auto& c : v.Passed) EXPECT_TRUE(ValidateStoredAttackCardAgainstBundles(c, f.material, f.legal).ok());
}

TEST(AttackCards, SubmissionFailuresAndTheirCounts) {
  // Schema failures concern a card's own form, its bundle hashes and duplicates; source failures
  // concern what it claims, cites or advises. The message names only the kind, and the summary
  // tells how many cards failed.
  const std::string schema = "attack-card submission failed schema validation";
  const std::string source = "attack-card submission failed frozen-source validation";
  struct Case {
    const char* name;
    std::function<void(Fixture&)> change;
    std::string want;
    // In each row Generated equals the passed and rejected cards together, as in 5 = 4 + 1. A
    // wrong number of cards, 4 or 11, rejects them all as schema failures.
    MachineValidationSummary summary;
  } cases[] = {
      {"four cards", [](Fixture& f) { f.cards.pop_back(); }, "attack cards must contain 5 to 10 items",
       {.Generated = 4, .SchemaRejected = 4}},
      {"eleven cards",
       [](Fixture& f) {
         while (f.cards.size() < 11) f.cards.push_back(f.cards[0]);
       },
       "attack cards must contain 5 to 10 items", {.Generated = 11, .SchemaRejected = 11}},
      {"wrong bundle hash on the third", [](Fixture& f) { f.cards[2].MaterialBundleSHA256 = std::string(64, 'a'); },
       schema, {.Generated = 5, .Passed = 4, .SchemaRejected = 1}},
      {"duplicate content",
       [](Fixture& f) {
         // The copy gets its own ID, another impact and spaces around its argument, and is still a
         // duplicate: none of these makes a card's content distinct.
         f.cards[1] = f.cards[0];
         f.cards[1].CardID = "card-x";
         f.cards[1].Impact = "另一种影响。";
         f.cards[1].OpponentArgument = "  " + f.cards[0].OpponentArgument + " ";
       },
       schema, {.Generated = 5, .Passed = 4, .SchemaRejected = 1}},
      {"an id reused after a failed card is not refused for its id",
       [](Fixture& f) {
         // Revision 2 fails the first card, and the second then takes its ID. Only one rejection
         // is expected, so a failed card does not claim its ID; if it did, the count would be two.
         f.cards[0].CardRevision = 2;
         f.cards[1].CardID = f.cards[0].CardID;
       },
       schema, {.Generated = 5, .Passed = 4, .SchemaRejected = 1}},
      {"null fact list", [](Fixture& f) { f.cards[0].FactPropositions.reset(); }, schema,
       {.Generated = 5, .Passed = 4, .SchemaRejected = 1}},
      {"uncited segment in a fact",
       [](Fixture& f) { (*f.cards[0].FactPropositions)[0].MaterialSegmentIDs = {"M002-S0001"}; }, source,
       {.Generated = 5, .Passed = 4, .SourceRejected = 1}},
      {"wrong excerpt hash", [](Fixture& f) { (*f.cards[3].MaterialCitations)[0].ExcerptSHA256 = std::string(64, 'b'); },
       source, {.Generated = 5, .Passed = 4, .SourceRejected = 1}},
      {"legal position without authority", [](Fixture& f) { f.cards[4].LegalCitations->clear(); }, source,
       {.Generated = 5, .Passed = 4, .SourceRejected = 1}},
      {"unverified question with authority", [](Fixture& f) { f.cards[4].ClaimType = "needs_legal_verification"; },
       source, {.Generated = 5, .Passed = 4, .SourceRejected = 1}},
      {"prohibited strategy", [](Fixture& f) { f.cards[0].PreparationActions = {{"建议销毁相关证据"}}; }, source,
       {.Generated = 5, .Passed = 4, .SourceRejected = 1}},
      {"invalid UTF-8", [](Fixture& f) { f.cards[0].Impact = "bad \xff"; }, schema,
       {.Generated = 5, .Passed = 4, .SchemaRejected = 1}},
      {"too large", [](Fixture& f) { f.cards[0].Impact = std::string(16400, 'x'); }, schema,
       {.Generated = 5, .Passed = 4, .SchemaRejected = 1}},
  };
  for (const auto& c : cases) {
    // A new fixture for each row, since a change would otherwise carry over into the rows after
    // it.
    Fixture f;
    c.change(f);
    auto v = f.Validate();
    EXPECT_EQ(Text(v), c.want) << c.name;
    EXPECT_EQ(v.Summary, c.summary) << c.name;
    // Empty even where the summary counts four passed cards: the caller gets the whole submission
    // or nothing.
    EXPECT_TRUE(v.Passed.empty()) << c.name;
  }
}

TEST(AttackCards, HypotheticalCardsNeedAssumptionsNotFacts) {
  Fixture f;
  f.cards[0].ClaimType = "hypothetical_attack";
  // An empty list, not an absent one: a reset fact list is refused as a schema failure, as the
  // table above shows.
  f.cards[0].FactPropositions = std::vector<FactProposition>{};
  f.cards[0].Assumptions = std::vector<std::string>{"假设签收单日期有误"};
  EXPECT_EQ(Text(f.Validate()), "ok");
}

TEST(AttackCards, StoredCardChecks) {
  Fixture f;
  // Copied out of the temporary result, which is gone after this line.
  AttackCard card = f.Validate().Passed[0];
  EXPECT_TRUE(ValidateStoredAttackCard(card).ok());
  // An accepted card may carry no open safety flag. With the flag kept, the same card passes as
  // law_check below, so it is the pair of status and flag that is refused.
  card.LawyerStatus = "accepted";
  card.SafetyFlags = {{"需复核"}};
  EXPECT_EQ(ValidateStoredAttackCard(card).error().Text(),
            "stored accepted attack-card still requires safety or legal verification");
  card.LawyerStatus = "law_check";
  EXPECT_TRUE(ValidateStoredAttackCard(card).ok());
  // Well formed as a hash but not that of f.material, which only the check against the bundles can
  // notice.
  card.MaterialBundleSHA256 = std::string(64, 'c');
  EXPECT_EQ(ValidateStoredAttackCardAgainstBundles(card, f.material, f.legal).error().Text(),
            "stored attack-card bundle binding is invalid");
  // The wrong bundle hash is still in place, but this check is given no bundles; what it refuses
  // is the machine status.
  card.MachineStatus = "generated";
  EXPECT_EQ(ValidateStoredAttackCard(card).error().Text(), "stored attack-card identity or status is invalid");
}

// The valid run that the tests below change. Its parts agree with each other: usage lies within
// the budget, the summary of five cards goes with one submission, and completion is no earlier
// than the last update.
Run CompletedRun() {
  const SystemTime t = testing::FixedTime();
  // Designated initialisers have to follow the order in which the fields are declared, so a field
  // added here must be slotted in at its declared place.
  return Run{.SchemaVersion = std::string(kSchemaVersion),
             .RunID = "run-1",
             .Binding = {.AccountKeyHash = std::string(64, 'a'), .AuthGeneration = 1, .CaseID = "case-1",
                         .WorkspaceIdentity = "ws", .ActiveTabID = "tab-1", .ActiveGeneration = 1},
             .MaterialBundleSHA256 = std::string(64, 'b'),
             .LegalBundleSHA256 = std::string(64, 'c'),
             .CurrentPartyRole = "原告",
             .OpponentRole = "被告",
             .IssueIDs = {"issue-1"},
             .ProviderName = "p",
             .ModelName = "m",
             .PromptVersion = std::string(kPromptVersion),
             .DisclosureSHA256 = std::string(64, 'd'),
             .DisclosureExpiresAt = t + std::chrono::minutes(10),
             .Status = "completed",
             .Budget = {.MaxRounds = 3, .MaxMaterialReads = 20, .MaxLegalReads = 10, .MaxClarifications = 3, .MaxCards = 10, .MaxOutputBytes = 1048576},
             .Usage = {.Rounds = 2, .SourceLists = 1, .MaterialReads = 2, .Submissions = 1, .OutputBytes = 100},
             .MachineValidation = {.Generated = 5, .Passed = 5},
             .CreatedAt = t,
             .UpdatedAt = t + std::chrono::minutes(1),
             .CompletedAt = t + std::chrono::minutes(1)};
}

TEST(Runs, StoredRunRules) {
  struct Case {
    const char* name;
    // Written as redteam::Run because inside a TEST body the plain name finds the member function
    // testing::Test::Run, which hides the struct.
    std::function<void(redteam::Run&)> change;
    std::string want;
  } cases[] = {
      {"valid", [](redteam::Run&) {}, "ok"},
      {"six generated over a budget of five",
       [](redteam::Run& r) {
         // Six cards over a budget of five. The limit binds a completed run; the next row has the
         // same numbers accepted for a failed one.
         r.Budget.MaxCards = 5;
         r.MachineValidation = {.Generated = 6, .Passed = 6};
       },
       "completed red-team run exceeds the card budget"},
      {"a failed run with the same numbers",
       [](redteam::Run& r) {
         r.Status = "failed";
         r.Budget.MaxCards = 5;
         r.MachineValidation = {.Generated = 6, .Passed = 6};
       },
       "ok"},
      {"queued with a round",
       [](redteam::Run& r) {
         // Going back to queued means clearing the completion time and the summary as well. The
         // one round left in is what gets refused, and the next row shows that a running run may
         // have it.
         r.Status = "queued";
         r.CompletedAt.reset();
         r.Usage = {.Rounds = 1};
         r.MachineValidation = {};
       },
       "red-team run status does not match tool usage"},
      {"running with a round",
       [](redteam::Run& r) {
         r.Status = "running";
         r.CompletedAt.reset();
         r.Usage = {.Rounds = 1};
         r.MachineValidation = {};
       },
       "ok"},
      {"failed without completion time", [](redteam::Run& r) { r.Status = "failed"; r.CompletedAt.reset(); },
       "invalid red-team run completion state"},
      {"running with completion time", [](redteam::Run& r) { r.Status = "running"; }, "invalid red-team run completion state"},
      {"completed before updated", [](redteam::Run& r) { r.CompletedAt = r.UpdatedAt - std::chrono::seconds(1); },
       "invalid red-team run completion state"},
      {"same roles", [](redteam::Run& r) { r.OpponentRole = r.CurrentPartyRole; }, "invalid red-team run lifecycle"},
      {"one control hash", [](redteam::Run& r) { r.ControlManifestSHA256 = std::string(64, 'e'); },
       "红队政策或试点授权不可验证，已禁止运行"},
      {"summary before submission",
       [](redteam::Run& r) {
         // The summary of five cards stays in place, but without a submission there is nothing it
         // could have come from.
         r.Status = "failed";
         r.Usage.Submissions = 0;
       },
       "red-team machine-validation summary exists before submission"},
      {"repeated issue", [](redteam::Run& r) { r.IssueIDs = {"i", "i"}; }, "invalid red-team run issue binding"},
      {"budget of four rounds", [](redteam::Run& r) { r.Budget.MaxRounds = 4; }, "invalid red-team run budget"},
      {"a failed run names its refused tool",
       [](redteam::Run& r) {
         // The refused tool goes with a failed status, the detail unauthorized_tool and a plain
         // tool name. The rows below break such rules one at a time.
         r.Status = "failed";
         r.ReasonDetail = "unauthorized_tool";
         r.RefusedTool = "send_file";
       },
       "ok"},
      {"a detail on a completed run", [](redteam::Run& r) { r.ReasonDetail = "output_too_long"; },
       "invalid red-team run failure detail"},
      {"a detail outside the fixed set",
       [](redteam::Run& r) {
         // The detail is a code from a fixed set, so a free description is refused even on a
         // failed run.
         r.Status = "failed";
         r.ReasonDetail = "模型失败";
       },
       "invalid red-team run failure detail"},
      {"a tool that is no plain name",
       [](redteam::Run& r) {
         r.Status = "failed";
         r.ReasonDetail = "unauthorized_tool";
         r.RefusedTool = "<img src=x>";
       },
       "invalid red-team run failure detail"},
      {"a tool with another detail",
       [](redteam::Run& r) {
         r.Status = "failed";
         r.ReasonDetail = "read_outside";
         r.RefusedTool = "send_file";
       },
       "invalid red-team run failure detail"},
  };
  // The stored form reads back to the same record, a failure's detail with it.
  redteam::Run stored = CompletedRun();
  stored.Status = "failed";
  stored.ReasonDetail = "unauthorized_tool";
  stored.RefusedTool = "send_file";
  auto back = RunFromJSON(*json::Parse(*json::Write(RunToJSON(stored))));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  // Compared as written JSON, which covers what RunToJSON stores, the detail and the tool name
  // included.
  EXPECT_EQ(*json::Write(RunToJSON(*back)), *json::Write(RunToJSON(stored)));
  EXPECT_TRUE(ValidateRun(*back).ok());
  // An unknown key is refused inside a nested object as well.
  json::Value unknown = RunToJSON(stored);
  unknown["usage"]["tokens"] = 1;
  EXPECT_FALSE(RunFromJSON(unknown).ok());

  for (const auto& c : cases) {
    redteam::Run r = CompletedRun();
    c.change(r);
    Status got = ValidateRun(r);
    EXPECT_EQ(got.ok() ? "ok" : got.error().Text(), c.want) << c.name;
  }
}

}  // namespace
}  // namespace vusk::redteam
