// The articles a research question cites ("《民法典》第五百七十七条", "合同法第一百零七条"),
// checked against the statute text the law database returns: an article the statute does not
// have, a repealed or amended act, or a statute whose text the database gives without its
// articles is said so, so no cited article is shown as current law unchecked. The title searches
// drop the article number (no title holds one); this check is where it is used.
//
//   auto cited = legalResearchCitedArticles("《民法典》第一千三百零一条");  // {民法典, 1301}
//   auto checks = VUSK_TRY(checkLegalResearchArticles(ctx, client, question, results));
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/research/legal_research_official.h"

namespace vusk::desktop {

inline constexpr size_t kMaxCitedArticles = 10;

struct legalCitedArticle {
  std::string act;      // as the question names it; empty: none named
  std::string article;  // as cited, spaces dropped: "第一千三百零一条"
  int64_t number = 0;
  int64_t sub = 0;  // 之一 → 1
};
// In the order cited, each once; an article without an act of its own takes the one before it.
std::vector<legalCitedArticle> legalResearchCitedArticles(std::string_view question);
// "一千三百零一", "两百", "1301" → the number; 0 for anything else.
int64_t parseLegalArticleNumber(std::string_view digits);

struct LegalArticleCheck {
  std::string act, article;
  // verified, article_not_found, article_unchecked, repealed, not_current, act_not_found, check_failed
  std::string status;
  std::string lawTitle, validity, detailUrl, articleText;
  std::string message;  // for the lawyer
};
json::Value legalArticleCheckJSON(const LegalArticleCheck& c);

// Each cited article against the verified statute it names, or, when the search found no such
// statute among the current ones, against the statute a search over every validity finds.
Result<std::vector<LegalArticleCheck>> checkLegalResearchArticles(const Context& ctx, const OfficialLawClient& client,
                                                                  std::string_view question,
                                                                  const std::vector<OfficialLawResult>& results);
// The cited articles, each unchecked for `why`.
std::vector<LegalArticleCheck> uncheckedLegalResearchArticles(std::string_view question, std::string_view why);

}  // namespace vusk::desktop
