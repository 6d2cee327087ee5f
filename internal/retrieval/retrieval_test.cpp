/*
 * Checks the ranker's functions one by one, mostly with tables of inputs and exact results. The
 * score cases are small enough to work out by hand, and the snippet cases concentrate on windows
 * at either end of the text and on characters whose byte length changes when lower-cased. Case
 * text or name is printed on failure in most loops, since one test covers many rows.
 */
#include "internal/retrieval/retrieval.h"

#include <cmath>

#include <gtest/gtest.h>

namespace vusk::retrieval {
namespace {

using Strings = std::vector<std::string>;

TEST(Tokens, SplitsCJKAndLowerCasesWords) {
  struct Case {
    std::string text;
    Strings want;
  };
  // The literal "ab\xff" "cd" is in two pieces because a hex escape takes every hex digit that
  // follows and would swallow c and d.
  const Case cases[] = {
      {"", {}},
      {"Foo_Bar9 baz", {"foo_bar9", "baz"}},
      {"a-b.c", {"a", "b", "c"}},
      {"合同法第12条", {"合", "同", "法", "第", "12", "条"}},
      // The prolonged sound mark is a letter of no CJK script: a word of its own.
      {"東京タワー 서울", {"東", "京", "タ", "ワ", "ー", "서", "울"}},
      {"タワーー", {"タ", "ワ", "ーー"}},
      {"\u01C5", {"\u01C6"}},
      {"ÉTÉ，违约。", {"été", "违", "约"}},
      // Invalid bytes read as U+FFFD, a separator.
      {"ab\xff" "cd", {"ab", "cd"}},
      {"  ,.;!? ", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(Tokens(c.text), c.want) << c.text;
}

TEST(QueryTerms, DistinctTermsOrFailure) {
  struct Case {
    std::string query;
    Strings want;  // empty: fails
  };
  const Case cases[] = {
      {"   ", {}}, {"?!，。+=", {}}, {"Law law LAW", {"law"}}, {"合同 合同", {"合", "同"}}, {" go build Go ", {"go", "build"}},
  };
  for (const Case& c : cases) {
    auto got = QueryTerms(c.query);
    if (c.want.empty()) {
      ASSERT_FALSE(got.ok()) << c.query;
      EXPECT_EQ(got.error().Text(), "query must contain at least one letter or number");
    } else {
      ASSERT_TRUE(got.ok()) << c.query;
      EXPECT_EQ(*got, c.want);
    }
  }
  EXPECT_EQ(Unique({"a", "", "b", "a"}), (Strings{"a", "b"}));
  // The first document holds "a" twice but counts once, so "a" reaches 2 through two documents.
  EXPECT_EQ(DocumentFrequency({Counts({"a", "a", "b"}), Counts({"a"})}), (TermCounts{{"a", 2}, {"b", 1}}));
}

TEST(BM25Score, WorkedExamplesAndDegenerateInput) {
  struct Case {
    const char* name;
    TermCounts counts;
    int64_t length;
    TermCounts df;
    int64_t total;
    double average;
    double want;
  };
  // With 2 documents and the term in one, idf is log(1 + 1.5 / 1.5) = log 2. One occurrence at
  // average length has the factor 2.2 / 2.2 = 1. At twice that length it is 2.2 / (1 + 1.2 * 1.75)
  // = 0.71, which gives 0.492.
  const Case cases[] = {
      {"once at average length", {{"t", 1}}, 10, {{"t", 1}}, 2, 10, std::log(2.0)},
      {"twice", {{"t", 2}}, 10, {{"t", 1}}, 2, 10, 0.953},
      {"twice the average length", {{"t", 1}}, 20, {{"t", 1}}, 2, 10, 0.492},
      {"every document holds it", {{"t", 1}}, 10, {{"t", 2}}, 2, 10, 0.182},
      {"empty document", {{"t", 1}}, 0, {{"t", 1}}, 2, 10, 0},
      {"no documents", {{"t", 1}}, 10, {{"t", 1}}, 0, 10, 0},
      {"term missing from df", {{"t", 1}}, 10, {}, 2, 10, 0},
  };
  for (const Case& c : cases) {
    // The expected values are rounded to three decimals, hence the tolerance.
    EXPECT_NEAR(BM25Score(c.counts, c.length, {"t"}, c.df, c.total, c.average), c.want, 0.001) << c.name;
  }
  const TermCounts counts{{"t", 1}}, df{{"t", 1}};
  // An average of 0 is read as 1, so both calls must agree exactly.
  EXPECT_DOUBLE_EQ(BM25Score(counts, 3, {"t"}, df, 2, 0), BM25Score(counts, 3, {"t"}, df, 2, 1));
  // A repeated query term counts twice; QueryTerms removes such repeats beforehand.
  EXPECT_DOUBLE_EQ(BM25Score(counts, 3, {"t", "t"}, df, 2, 3), 2 * BM25Score(counts, 3, {"t"}, df, 2, 3));
}

TEST(MakeSnippet, WindowsAroundTheHit) {
  std::string long_text;  // 300 code points: 279 'a', "X" at 280, the rest 'b'
  // Y stands at index 10 and X at index 280, one near each end, so a window of 260 is clipped at
  // the start for one and at the end for the other.
  for (int i = 0; i < 300; ++i) long_text += i == 280 ? 'X' : (i == 10 ? 'Y' : 'a');
  std::string kelvins;  // U+212A KELVIN SIGN, three bytes, lower-cases to "k"
  // The 30 signs take 90 bytes but only 30 once lower-cased. In the case below X is then at byte
  // 36 of the lower-cased text and at byte 96 of the original, so using the first offset directly
  // would cut among the signs.
  for (int i = 0; i < 30; ++i) kelvins += "\u212A";
  struct Case {
    const char* name;
    std::string text, query;
    Strings terms;
    int64_t max;
    std::string want;
  };
  // NEEDLE begins at code point 10, so a width of 10 covers 5 to 14 and cuts off its last letter.
  // For "q zz" the whole query is absent and "q" is skipped as a single Latin letter, so "zz" at
  // 15 sets the window to 12 to 17.
  const Case cases[] = {
      {"short text is compacted only", "  short\n\ttext  ", "x", {"x"}, 20, "short text"},
      {"zero width keeps the text", "abcdef", "c", {"c"}, 0, "abcdef"},
      {"hit near the end", long_text, "x", {"x"}, 260, "..." + long_text.substr(40)},
      {"hit near the start", long_text, "y", {"y"}, 260, long_text.substr(0, 260) + "..."},
      {"window centred", "aaaa bbbb NEEDLE cccc dddd", "needle", {"needle"}, 10, "...bbbb NEEDL..."},
      {"single Latin terms are not tried", "aaaa bbbb cccc z dddd", "q z", {"q", "z"}, 6, "aaaa b..."},
      {"first longer term decides", "aaaa bbbb cccc zz dddd eeee", "q zz", {"q", "zz"}, 6, "...cc zz ..."},
      {"a lone CJK term is tried", "甲乙丙丁戊己庚辛壬癸", "癸x", {"癸", "x"}, 4, "...庚辛壬癸"},
      {"nothing found starts at the beginning", "甲乙丙丁戊己", "无", {"无"}, 2, "甲乙..."},
      // Lower-casing keeps the letters but not always their length in bytes.
      {"after signs that lower-case shorter", kelvins + "甲乙X丙丁", "x", {"x"}, 3, "...乙X丙..."},
      {"after bytes that are not UTF-8", std::string(30, '\xff') + "甲乙X丙丁", "x", {"x"}, 3, "...乙X丙..."},
  };
  for (const Case& c : cases) EXPECT_EQ(MakeSnippet(c.text, c.query, c.terms, c.max), c.want) << c.name;
  // Byte 4 falls back to 3, one code point in; half the width before that is 0, so the window
  // holds the first two characters.
  EXPECT_EQ(SnippetAround("甲乙丙丁", 4, 2), "甲乙...");  // inside 乙: moved back to its start
  // The ideographic space and the no-break space both count as white space.
  EXPECT_EQ(CompactWhitespace("\u3000 a \n b\u00a0"), "a b");
}

TEST(KeepTopRelativeScore, CutsRelativeToTheFirst) {
  auto id = [](const double& d) { return d; };
  struct Case {
    std::vector<double> in;
    double ratio;
    std::vector<double> want;
  };
  // In the first row the cutoff is 10 * 0.15 = 1.5, so 2 stays and 1.4 goes. A best score of zero
  // or less, or a ratio of 0, leaves the list whole.
  const Case cases[] = {
      {{10, 2, 1.4}, 0.15, {10, 2}},
      {{0, 5, -1}, 0.15, {0, 5, -1}},
      {{-2, 1}, 0.15, {-2, 1}},
      {{1, 5, 0.1}, 0.15, {1, 5}},  // the first is kept without comparing
      {{10, 1}, 0, {10, 1}},
      {{}, 0.15, {}},
  };
  // The element type is spelled out because a lambda cannot be deduced as a std::function
  // parameter.
  for (const Case& c : cases) EXPECT_EQ(KeepTopRelativeScore<double>(c.in, c.ratio, id), c.want);
}

}  // namespace
}  // namespace vusk::retrieval
