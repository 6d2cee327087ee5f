/*
 * Pins the rules of the lexical helpers with small inputs: where tokens split, the exact BM25
 * value, where a snippet window is cut, and which results survive the relative floor.
 */
#include "internal/history/retrieval.h"

#include <gtest/gtest.h>

namespace vusk::history {
namespace {

TEST(Retrieval, TokensSplitCJKAndLowerCaseWords) {
  EXPECT_EQ(Tokens("Fix_the Parser2 违约金, ÉTÉ カナ 한"),
            (std::vector<std::string>{"fix_the", "parser2", "违", "约", "金", "été", "カ", "ナ", "한"}));
  EXPECT_TRUE(Tokens("  ,.;!? ").empty());
  auto terms = QueryTerms(" go Go GO build ");
  ASSERT_TRUE(terms.ok());
  EXPECT_EQ(*terms, (std::vector<std::string>{"go", "build"}));
  EXPECT_EQ(QueryTerms("?!").error().Text(), "query must contain at least one letter or number");
}

TEST(Retrieval, BM25MatchesTheFormula) {
  const std::map<std::string, int64_t> counts = {{"a", 2}, {"b", 1}};
  const std::map<std::string, int64_t> df = {{"a", 1}, {"b", 3}};
  // With n 4, df 1, count 2, length 3 and average 6 the score is ln(1 + 3.5 / 1.5) * 4.4 / 2.75,
  // about 1.93. The term "c" is in neither map and adds nothing.
  const double got = BM25Score(counts, 3, {"a", "c"}, df, 4, 6.0);
  const double want = std::log(1 + (4 - 1 + 0.5) / 1.5) * 2 * 2.2 / (2 + 1.2 * (0.25 + 0.75 * 3 / 6.0));
  EXPECT_DOUBLE_EQ(got, want);
  EXPECT_EQ(BM25Score(counts, 0, {"a"}, df, 4, 6), 0);
  EXPECT_EQ(BM25Score(counts, 3, {"a"}, df, 0, 6), 0);
  EXPECT_DOUBLE_EQ(BM25Score(counts, 3, {"a"}, df, 4, 0), BM25Score(counts, 3, {"a"}, df, 4, 1));
}

TEST(Retrieval, SnippetWindows) {
  struct Case {
    std::string text, query;
    std::vector<std::string> terms;
    size_t max;
    std::string want;
  };
  // The window opens half of `max` before the match: NEEDLE starts at 10, so with `max` 10 the
  // window covers 5 to 14. The dots come on top of `max`.
  const Case cases[] = {
      {"  short\n\ttext  ", "x", {"x"}, 20, "short text"},
      {"aaaa bbbb NEEDLE cccc dddd", "needle", {"needle"}, 10, "...bbbb NEEDL..."},
      // Near the end the window is moved back to end with the text.
      {"aaaa bbbb cccc NE", "ne", {"ne"}, 10, "...bb cccc NE"},
      {"NEEDLE aaaa bbbb cccc", "needle", {"needle"}, 10, "NEEDLE aaa..."},
      // The whole query is absent: the first multi-character term that occurs decides.
      {"aaaa bbbb cccc zz dddd eeee", "q zz", {"q", "zz"}, 6, "...cc zz ..."},
      // A lone CJK term is skipped, so the window starts at the beginning.
      {"甲乙丙丁戊己庚辛壬癸", "癸x", {"癸", "x"}, 4, "甲乙丙丁..."},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(MakeSnippet(c.text, c.query, c.terms, c.max), c.want) << c.text;
  }
}

TEST(Retrieval, RelativeFloorKeepsHitsNearTheBest) {
  auto score = [](const double& d) { return d; };
  // The floor is 10 * 0.15 = 1.5, which keeps 2 and drops 1.4. A best score of 0 or a ratio of 0
  // switches the floor off.
  EXPECT_EQ(KeepTopRelativeScore<double>({10, 2, 1.4}, score, 0.15), (std::vector<double>{10, 2}));
  EXPECT_EQ(KeepTopRelativeScore<double>({0, 0}, score, 0.15), (std::vector<double>{0, 0}));
  EXPECT_EQ(KeepTopRelativeScore<double>({5, 0.1}, score, 0), (std::vector<double>{5, 0.1}));
}

}  // namespace
}  // namespace vusk::history
