/*
 * Runs real searches over a small folder of Chinese texts written anew for every fixture test, and
 * checks the query helpers on plain strings. Most searches go through MustSearch, which reports an
 * error as a test failure; the limit checks call Search directly because they need the error
 * itself. Order matters inside a test: a file written midway is picked up by the next search,
 * which changes the revision and so what the cache can answer.
 */
#include "internal/knowledgeindex/search.h"

#include <gtest/gtest.h>

#include "tests/support/temp_dir.h"

namespace vusk::knowledgeindex {
namespace {

struct SearchFixture : ::testing::Test {
  vusk::testing::TempDir folder, support;
  // Initialised from support, so it has to stay declared after it.
  IndexSettings settings{support.path().string(), std::chrono::milliseconds(300)};

  void SetUp() override {
    std::string civil = "第三编 合同\n第八章 违约责任\n";
    // Four articles that each hold both 违约金 and 赔偿责任, more than the two results one document may
    // give.
    for (int i = 0; i < 4; ++i) {
      civil += "第五百八十" + std::to_string(i) + "条 当事人一方违约的，应当支付违约金，并承担赔偿责任。\n";
    }
    folder.Write("民法典/合同编.md", civil);
    // Holds neither search term, so it must stay out of the first query's results.
    folder.Write("民法典/总则编.md", "第一编 总则\n第一条 为了保护民事主体的合法权益，制定本法。\n");
    folder.Write("笔记.txt", "违约金过高时可以请求调整，赔偿责任另论。");
    folder.Write("条例.md", "第一章 附则\\其他\n第一条 本条例所称违约金另行规定，赔偿责任同。\n");
  }

  // EXPECT is used because ASSERT cannot return from a function with a value. After an error the
  // caller gets an empty response, whose Backend matches neither name.
  SearchResponse MustSearch(const std::string& query, int64_t limit = 8) {
    auto got = Search(Context::Background(), folder.path().string(), query, {limit, false}, settings);
    EXPECT_TRUE(got.ok()) << (got.ok() ? "" : got.error().Text());
    return got.ok() ? *got : SearchResponse{};
  }
};

TEST_F(SearchFixture, FullTextAndLikeFallback) {
  // Terms of three and four characters, so the full-text index can take the query.
  const SearchResponse fts = MustSearch("违约金 赔偿责任");
  EXPECT_EQ(fts.Backend, "sqlite-fts5");
  ASSERT_FALSE(fts.Results.empty());
  std::map<std::string, int> per_document;
  for (const SearchResult& r : fts.Results) EXPECT_LE(++per_document[r.RelativePath], 2) << r.RelativePath;
  EXPECT_EQ(per_document.count("民法典/总则编.md"), 0u);
  const SearchResult* article = nullptr;
  for (const SearchResult& r : fts.Results) {
    if (r.RelativePath == "民法典/合同编.md") article = &r;
  }
  ASSERT_NE(article, nullptr);
  // rfind with position 0 tests for a prefix. The prefix stops before the last digit of the
  // article number, as any of the four articles may be the one kept.
  EXPECT_EQ(article->Citation.rfind("【知识库：民法典/合同编.md > 第三编 合同 > 第八章 违约责任 > 第五百八十", 0), 0u);
  EXPECT_NE(article->Citation.find("（" + article->ArticleNumber + "）；出处 " + article->ProvenanceID +
                                   "；文档哈希 " + article->DocumentHash.substr(0, 12) + "；分块哈希 " +
                                   article->ChunkHash.substr(0, 12) + "】"),
            std::string::npos);

  // A heading with a backslash, stored escaped, reads back as written.
  bool escaped_heading = false;
  for (const SearchResult& r : fts.Results) {
    escaped_heading |= r.HeadingPath && !r.HeadingPath->empty() && r.HeadingPath->front() == "第一章 附则\\其他";
  }
  EXPECT_TRUE(escaped_heading);

  // 合同 has two characters, which rules out full text. It stands in the heading and the path of
  // this document but not in its article sentences, so the match cannot come from those alone.
  const SearchResponse like = MustSearch("合同 违约金");
  EXPECT_EQ(like.Backend, "sqlite-like-fallback");
  ASSERT_FALSE(like.Results.empty());
  for (const SearchResult& r : like.Results) EXPECT_EQ(r.RelativePath, "民法典/合同编.md");

  // Short terms with and without ASCII letters: letters match in either case, and a term holding
  // LIKE's wildcards is taken as written.
  folder.Write("英文.md", "第一条 NDA 与 SLA 的约定，费率 5%_X。\n");
  struct Case {
    const char* query;
    // "%x" tells literal from wildcard: the text has "5%_X", where "_" stands between the two, so
    // only an unescaped "%" would match. "_x" is found as written, in the other case.
    bool found;
  } cases[] = {{"nd 约定", true}, {"Sl 费率", true}, {"%_ 约定", true}, {"_x 约定", true}, {"%x 约定", false}};
  for (const Case& c : cases) {
    const SearchResponse r = MustSearch(c.query);
    EXPECT_EQ(r.Backend, "sqlite-like-fallback") << c.query;
    bool hit = false;
    for (const SearchResult& got : r.Results) hit |= got.RelativePath == "英文.md";
    EXPECT_EQ(hit, c.found) << c.query;
  }

  // Nothing found by the full-text index: the fallback answers, here with nothing.
  const SearchResponse none = MustSearch("不存在的词语");
  EXPECT_EQ(none.Backend, "sqlite-like-fallback");
  EXPECT_TRUE(none.Results.empty());
}

TEST_F(SearchFixture, CachedAnswersAndRevisions) {
  const SearchResponse first = MustSearch("ABC 违约金");
  EXPECT_FALSE(first.CacheHit);
  // Differs in case and blanks only; both normalise to "abc 违约金" and share a cache entry. The
  // answer keeps the Query text of the search that filled it.
  const SearchResponse second = MustSearch("abc   违约金");
  EXPECT_TRUE(second.CacheHit);
  EXPECT_EQ(second.Query, "ABC 违约金");
  EXPECT_EQ(second.Results.size(), first.Results.size());

  const SearchResponse empty = MustSearch("没有这个");
  const SearchResponse empty_again = MustSearch("没有这个");
  // An answer without results is cached as well.
  EXPECT_TRUE(empty_again.CacheHit);
  EXPECT_TRUE(empty_again.Results.empty());

  folder.Write("新增.md", "违约金新规定");
  const SearchResponse after_add = MustSearch("abc 违约金");
  // The new file gives the folder another revision, which is part of the cache key, so the old
  // entry no longer fits.
  EXPECT_FALSE(after_add.CacheHit);
  EXPECT_NE(after_add.Revision, first.Revision);
  EXPECT_EQ(after_add.Diagnostics.ChangedCount, 1);
}

TEST_F(SearchFixture, QueryLimits) {
  struct Case {
    std::string query, want;
  };
  std::string words;
  // w0 to w32 are 33 distinct terms in 122 characters, so the term limit is reached and not the
  // length limit.
  for (int i = 0; i < 33; ++i) words += "w" + std::to_string(i) + " ";
  const Case cases[] = {
      {"  ", "知识库检索词不能为空"},
      {std::string(501, 'a'), "知识库检索词不能超过 500 个字符"},
      {words, "知识库检索词组不能超过 32 个"},
  };
  for (const Case& c : cases) {
    auto got = Search(Context::Background(), folder.path().string(), c.query, {}, settings);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.want);
  }
  std::string repeated;
  for (int i = 0; i < 32; ++i) repeated += "w" + std::to_string(i) + " ";
  // "W0" folds to the "w0" already there, so 33 words count as 32 terms.
  EXPECT_TRUE(Search(Context::Background(), folder.path().string(), repeated + "W0", {}, settings).ok());
  EXPECT_TRUE(Search(Context::Background(), folder.path().string(), std::string(500, 'a'), {}, settings).ok());
}

TEST(QueryHelpers, SplitQuoteAndEscape) {
  // Full-width parentheses split like ASCII ones, and "Law law" folds to a single term.
  EXPECT_EQ(QueryTerms("\"违约金\" (赔偿) （责任） Law law"),
            (std::vector<std::string>{"违约金", "赔偿", "责任", "law"}));
  // The quote inside a"b separates two pieces. Quoted, OR, NEAR and * lose their FTS5 meaning, and
  // the case is kept here.
  EXPECT_EQ(BuildFTSQuery("a\"b OR c* NEAR(x"), "\"a\" AND \"b\" AND \"OR\" AND \"c*\" AND \"NEAR\" AND \"x\"");
  EXPECT_EQ(EscapeLike("100%_!"), "100!%!_!!");
  // Words joined with one blank and folded; bytes that are not UTF-8 become U+FFFD one by one,
  // also a character cut off right before a space.
  struct Case {
    std::string in, want;
  };
  // In the second case a three-byte character lacks its last byte: its two bytes become two
  // U+FFFD, and the ideographic space after them still counts as a blank. Full-width letters are
  // lowered but stay full width.
  const Case normalised[] = {
      {"  ÀB \u3000 c ", "àb c"},
      {"\xe5\x90\xe3\x80\x80违约\xc2\xa0金\xe2\x80\xa8", "\xef\xbf\xbd\xef\xbf\xbd 违约 金"},
      {"合\xe5\x90 \xff", "合\xef\xbf\xbd\xef\xbf\xbd \xef\xbf\xbd"},
      {"ＮＤＡ\t协议，Ａ级ｂ\v｡", "ｎｄａ 协议，ａ级ｂ ｡"},                         // full width, half width
  };
  for (const Case& c : normalised) EXPECT_EQ(NormalizeQuery(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace vusk::knowledgeindex
