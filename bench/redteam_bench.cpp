// Machine validation of one red-team submission: 10 attack cards checked against a frozen bundle
// of 500 material sources (text-safety rules, locator and case-number binding included). The
// time per submission is what the lawyer waits for after the model's last answer.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/redteam/domain.h"

namespace {

using namespace vusk::redteam;

// Times the validation of a set of attack cards against two frozen bundles, one of case material
// and one of legal authorities. The bundles are built first because the cards copy segment ids,
// segment hashes and bundle hashes out of them. One untimed validation confirms that the input is
// accepted, then the loop repeats the same call on unchanged data.
const vusk::SystemTime kCreated = *vusk::ParseRFC3339("2026-12-01T08:00:00Z");
// Shared by the authority, the argument text and the legal citation of each card, so the three
// agree character for character.
constexpr char kLocator[] = "《中华人民共和国民法典》第五百七十七条";

// Each source has the same 30 paragraphs and differs only in its id and the fields derived from
// it.
FrozenMaterialBundle Material() {
  FrozenMaterialBundle b{.BundleID = "mb-bench", .CaseID = "case-bench", .WorkspaceIdentity = "ws",
                         .CreatedAt = kCreated, .RedactionEnabled = true};
  for (int i = 1; i <= 500; ++i) {
    std::string text;
    for (int k = 0; k < 30; ++k) {
      // The day stays between 1 and 28: k = 27 gives 28, and k = 28 starts again at 1.
      text += "第" + std::to_string(k) + "段：甲公司于2023年4月" + std::to_string(k % 28 + 1) +
              "日收到乙公司交付的设备，签收单载明数量与型号，双方对验收结论存在不同说法。\n";
    }
    // Ids run from M001 to M500, four characters and the terminator, which fits the buffer.
    char id[8];
    std::snprintf(id, sizeof id, "M%03d", i);
    // One digest serves both the segmentation and OutputSHA256, so the segments and their source
    // refer to the same text.
    const std::string digest = SHA256Text(text);
    // SourceSHA256 is taken over the text with a suffix, so it differs from OutputSHA256, as for a
    // source whose text was changed by redaction.
    FrozenMaterialSource s{.SourceID = id, .ProviderName = std::string("材料") + id + ".md",
                           .PrivateLocator = std::string("/cases/bench/") + id, .LocatorVersion = "v1",
                           .FileIdentity = SHA256Text(id), .SourceSHA256 = SHA256Text(text + "src"),
                           .OutputSHA256 = digest, .DetectedCount = 2, .AppliedCount = 2, .Redacted = true,
                           .Included = true};
    s.Segments = *SegmentText(id, digest, true, text, 2200);
    // Counts UTF-8 bytes, not characters; a Chinese character here adds three.
    for (const auto& g : s.Segments) s.Bytes += static_cast<int64_t>(g.Text.size());
    b.Sources.push_back(std::move(s));
  }
  // The builder takes over b; the cards must use the returned bundle, whose SHA256 they copy.
  return *BuildMaterialBundle(std::move(b));
}

// Holds a single authority, L001, whose hash is computed from the very text it carries.
FrozenLegalBundle Legal() {
  const std::string text = "第五百七十七条 当事人一方不履行合同义务或者履行合同义务不符合约定的，应当承担继续履行、"
                           "采取补救措施或者赔偿损失等违约责任。";
  FrozenLegalAuthority a{.AuthorityID = "L001", .Title = "中华人民共和国民法典", .Issuer = "全国人民代表大会",
                         .LocalLocator = "npc-bench", .Locator = kLocator, .Text = text, .Status = "现行有效",
                         .Jurisdiction = "中华人民共和国", .ProviderSafeSourceURL = "https://flk.npc.gov.cn/",
                         .RetrievedAt = "2026-12-01T08:00:00Z", .Verified = true, .ContentSHA256 = SHA256Text(text)};
  return *BuildLegalBundle({.BundleID = "lb-bench", .CaseID = "case-bench", .CreatedAt = kCreated, .Authorities = {a}});
}

std::vector<AttackCard> Cards(const FrozenMaterialBundle& m, const FrozenLegalBundle& l) {
  std::vector<AttackCard> cards;
  for (int i = 0; i < 10; ++i) {
    std::vector<MaterialCitation> cites;
    std::vector<std::string> ids;
    for (int k = 0; k < 3; ++k) {
      // Spreads the citations over the bundle: card 0 uses indexes 0, 131 and 262, card 9 uses
      // 423, 54 and 185. The 30 picks are all different, so no source is cited twice. Each source
      // needs at least one segment.
      const auto& g = m.Sources[(i * 47 + k * 131) % 500].Segments[0];
      cites.push_back({.SegmentID = g.SegmentID, .ExcerptSHA256 = g.SegmentSHA256});
      // The fact proposition lists the same segments as the card's citations, so it rests on
      // nothing the card leaves uncited.
      ids.push_back(g.SegmentID);
    }
    const std::string n = std::to_string(i);
    // Even cards claim a known fact and odd ones a legal position, five of each. The number in the
    // argument makes each card's text different, and the bundle hashes tie the card to the exact
    // bundles it is checked against.
    AttackCard c{.SchemaVersion = std::string(kSchemaVersion), .RunID = "run-bench", .CardID = "card-" + n,
                 .CardRevision = 1, .IssueID = "issue-1", .CurrentPartyRole = "原告甲公司", .OpponentRole = "被告乙公司",
                 .ClaimType = i % 2 ? "legal_position" : "known_fact",
                 .OpponentArgument = "对方可能强调第" + n + "批设备的验收结论存在不同说法，依据" + kLocator +
                                     "讨论违约责任范围，需律师核验。",
                 .RequestedLegalEffect = "对方可能提出减少责任范围的意见，需律师核验。",
                 .FactPropositions = std::vector<FactProposition>{{.Text = "签收单载明交付数量。", .MaterialSegmentIDs = ids}},
                 .MaterialCitations = cites,
                 .LegalCitations = std::vector<LegalCitation>{{.AuthorityID = "L001", .Locator = kLocator}},
                 .Assumptions = std::vector<std::string>{"签收单为原件"},
                 .CounterEvidence = std::vector<std::string>{"验收记录", "往来函件"},
                 .Impact = "可能影响举证安排。", .Plausibility = "中等", .UncertaintyReason = "验收记录尚待核对。",
                 .MissingEvidence = std::vector<std::string>{"物流记录"},
                 .LawyerChecks = std::vector<std::string>{"核对签收单日期", "核对验收结论"},
                 .PreparationActions = std::vector<std::string>{"整理交付凭证", "准备质证意见"},
                 .SafetyFlags = std::vector<std::string>{},
                 .MaterialBundleSHA256 = m.SHA256, .LegalBundleSHA256 = l.SHA256, .ModelVersion = "m",
                 .ProviderVersion = "p", .PromptVersion = std::string(kPromptVersion)};
    cards.push_back(std::move(c));
  }
  return cards;
}

void BM_ValidateSubmission(benchmark::State& state) {
  const auto material = Material();
  const auto legal = Legal();
  const auto cards = Cards(material, legal);
  // Without this check, a change in the rules that rejects the cards could go unnoticed and the
  // loop would time the error path instead.
  if (auto check = ValidateAttackCardsWithSummary(cards, material, legal); check.Err) {
    state.SkipWithError(check.Err->Text().c_str());
    return;
  }
  for (auto _ : state) {
    // The result is created and destroyed in each pass, so releasing it is part of the measured
    // time.
    auto v = ValidateAttackCardsWithSummary(cards, material, legal);
    benchmark::DoNotOptimize(v.Passed.data());
  }
  state.SetLabel("10 cards, 500 sources");
}
BENCHMARK(BM_ValidateSubmission)->Unit(benchmark::kMillisecond);

}  // namespace
