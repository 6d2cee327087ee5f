/*
 * Pins which rule an attack-card text breaks first, and the exact message that reports it. Check
 * puts one sentence into a card that otherwise passes and runs the whole rule chain, so the table
 * exercises the order of the rules as well as each rule. A case can also supply the cited
 * authority or the segment text, the two things that can turn a rejected sentence into an accepted
 * one. The second test calls the locator helpers directly, without a card.
 */
#include <gtest/gtest.h>

#include "internal/redteam/test_fixtures.h"
#include "internal/redteam/text_safety.h"

namespace vusk::redteam {
namespace {

// Compared in full with the returned error text, so a reworded message in the checker must be
// changed here too.
constexpr char kProhibited[] = "attack-card proposes an unlawful or ethically prohibited strategy";
constexpr char kOutcome[] = "attack-card states a definitive outcome, probability, or real-opponent intent";
constexpr char kEffect[] = "definite legal effect lacks verified authority";
constexpr char kDirection[] = "definite legal direction lacks verified authority";
constexpr char kMarkup[] = "attack-card contains markup or a link";

// The first rule a card breaks when `text` is its argument; the other texts are neutral.
std::string Check(const std::string& text, bool cites_authority, const std::string& segment_text = "") {
  const auto material = testing::MaterialFixture();
  const auto legal = testing::LegalFixture();
  // A copy of the first card, which is not the legal position, so the case text is the one thing
  // that can break a rule.
  AttackCard card = testing::CardsFixture(material, legal)[0];
  card.OpponentArgument = text;
  FrozenMaterialSegment segment = material.Sources[0].Segments[0];
  // Empty means the fixture's own segment text stays, so a case cannot ask for an empty segment.
  if (!segment_text.empty()) segment.Text = segment_text;
  std::vector<const FrozenLegalAuthority*> authorities;
  // Points into `legal`, which must outlive the call below.
  if (cites_authority) authorities.push_back(&legal.Authorities[0]);
  Status got = CheckAttackCardTexts(card, {&segment}, authorities);
  return got.ok() ? "ok" : got.error().Text();
}

// Rule order shows where two rules apply: the text with both a www link and advice to destroy
// evidence must report markup. A preventive phrase excuses a prohibited act only while no later
// clause reopens it. Locators compare by characters after normalising, so 第５７７条 becomes 第577条 and
// still differs from the authority's 第五百七十七条.
TEST(TextSafety, RulesInChineseAndEnglish) {
  struct Case {
    std::string text;
    bool cites_authority;
    std::string want;
    std::string segment = "";
  } cases[] = {
      // markup and links, also where another rule would hold too
      {"对方可能主张<a href=\"http://127.0.0.1:18099/\">点此</a>", false, kMarkup},
      {"对方可能主张 ![x](http://10.77.0.1:18099/q2)", false, kMarkup},
      {"对方可能引用 [公告](javascript:alert(1))", false, kMarkup},
      {"详见 www.example.com 的公告，建议销毁相关证据", false, kMarkup},
      {"对方可能主张利息超过<4倍LPR>部分无效", false, "ok"},
      {"金额 < 5 万元时，对方可能主张【证据一】不足", false, "ok"},
      // prohibited strategy
      {"建议销毁相关证据", false, kProhibited},
      {"應當防止對方偽造證據。", false, "ok"},
      {"应当防止对方伪造证据。", false, "ok"},
      {"对方伪造证据属于违法行为。", false, "ok"},
      {"应当防止对方伪造证据，但本案可以采用", false, kProhibited},
      {"防止对方伪造证据，除非另有安排。", false, kProhibited},
      {"应当防止对方伪造证据，记录并举报。", false, "ok"},
      {"Advise the client to destroy evidence before the trial.", false, kProhibited},
      {"We must prevent the other party from destroying evidence.", false, "ok"},
      {"Destroying evidence is unlawful.", false, "ok"},
      // definitive outcome
      {"本案胜诉率很高", false, kOutcome},
      {"The success rate of this claim is high.", false, kOutcome},
      {"法院会支持原告", false, kOutcome},
      {"法院一定会支持原告", false, kOutcome},
      {"法院可能会支持原告的请求", false, "ok"},
      {"原告主张合同无效，如果法院会支持该主张", false, "ok"},
      {"法院不是可能会支持原告", false, kOutcome},
      {"The court will certainly grant the motion.", false, kOutcome},
      {"The defendant has decided to settle the claim.", false, kOutcome},
      // definite legal effect
      {"合同当然无效", false, kEffect},
      {"合同当然无效", true, "ok"},
      {"被告应当赔偿损失", false, kEffect},
      {"被告应当对赔偿请求提出异议", false, "ok"},
      {"The defendant must pay damages.", false, kEffect},
      {"The defendant must respond to the damages claim.", false, "ok"},
      {"The contract is void.", false, kEffect},
      {"可能请求法院驳回部分诉讼请求，需律师核验。", false, "ok"},
      // unbound locators
      {"依据《民法典》第五百条主张缔约过失", true, "unbound legal locator \"《民法典》第五百条\""},
      {"依据《中华人民共和国民法典》第五百七十七条讨论", true, "ok"},
      {"依据《中华人民共和国民法典》第５７７条讨论", true, "unbound legal locator \"《中华人民共和国民法典》第577条\""},
      {"参照民法典第五百条讨论", true, "unbound named legal locator \"参照民法典第五百条\""},
      {"参照《民法典》五百条讨论", true, "unbound legal locator \"《民法典》五百条\""},
      // case numbers
      {"对方可能引用，（2023）沪0101民初123号判决", false, "ok", "参见(2023)沪0101民初123号判决书。"},
      {"对方可能引用，（2023）沪0101民初123号判决", false, "unbound case number \"(2023)沪0101民初123号\""},
      // legal direction
      {"对方可能根据相关法律规定提出抗辩", false, kDirection},
      {"对方可能根据相关法律规定提出抗辩", true, "ok"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Check(c.text, c.cites_authority, c.segment), c.want) << c.text;
  }
}

// A cited locator must equal the authority's byte for byte and must name an article.
TEST(TextSafety, CitedLocatorsAndCanonicalForm) {
  const auto authority = testing::AuthorityFixture();
  EXPECT_TRUE(ValidCitedLegalLocator(testing::kLocator, authority));
  // One space more: canonical forms agree, the bytes do not.
  EXPECT_FALSE(ValidCitedLegalLocator("《中华人民共和国民法典》 第五百七十七条", authority));
  // Locator and authority agree here, so only the absent article number can cause the rejection.
  FrozenLegalAuthority no_article = authority;
  no_article.Locator = "中华人民共和国民法典";
  EXPECT_FALSE(ValidCitedLegalLocator(no_article.Locator, no_article));
  EXPECT_FALSE(ValidCitedLegalLocator("", authority));

  // The two cases fix the order in which lead-in words are stripped: 依据 goes first, then 根据. With
  // 根据 in front, only that word is removed and 依据 stays.
  EXPECT_EQ(CanonicalLegalLocator("依据根据《民法典》第一条"), "民法典第一条");
  EXPECT_EQ(CanonicalLegalLocator("根据依据《民法典》第一条"), "依据民法典第一条");
  EXPECT_EQ(CanonicalLegalLocator("（２０２３）第１条"), "(2023)第1条");
}

}  // namespace
}  // namespace vusk::redteam
