// The search's chunking, terms and ranking on small texts whose expected chunks and order can
// be read off by hand.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "desktop/materials/case_materials.h"
#include "desktop/materials/case_search.h"

namespace vusk::desktop {
namespace {

std::string Repeat(const std::string& unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

std::vector<caseSearchChunk> Chunks(const std::string& text, const std::string& name = "合同.pdf",
                                    const std::string& doc = "doc") {
  auto chunks = chunkCaseSearchDocument(Context::Background(), {.documentID = doc, .fileName = name, .sourceKind = "original"},
                                        text);
  EXPECT_TRUE(chunks.ok()) << chunks.error().Text();
  return chunks.ok() ? *chunks : std::vector<caseSearchChunk>{};
}

TEST(CaseSearchChunks, HeadingsOfLegalTexts) {
  struct row {
    std::u32string line;
    bool heading;
    int level;
    std::string title, article;
  };
  const std::vector<row> rows = {
      {U"## 解析正文", true, 2, "解析正文", ""},
      {U"## 第三条 违约责任", true, 2, "第三条 违约责任", "第三条"},
      {U"### 第 113 页", true, 0, "第 113 页", ""},
      {U"  ###   标题  ", true, 3, "标题", ""},
      {U"####### 七级", false, 0, "", ""},
      {U"第一编 总则", true, 1, "第一编 总则", ""},
      {U"第二章", true, 2, "第二章", ""},
      {U"第3节 定义", true, 3, "第3节 定义", ""},
      {U"第三条 违约责任", true, 4, "第三条 违约责任", "第三条"},
      {U"第十条之一 补充", true, 4, "第十条之一 补充", "第十条之一"},
      {U"本院认为：", true, 2, "本院认为", ""},
      {U"本院认为原告的请求成立", false, 0, "", ""},
      {U"一、诉讼请求", true, 2, "一、诉讼请求", ""},
      {U"1.被告支付货款", true, 2, "1. 被告支付货款", ""},
      {U"12、 原告", true, 2, "12. 原告", ""},
      {U"1234. 太长的编号", false, 0, "", ""},
      {U"违约方应当支付违约金", false, 0, "", ""},
      // A complaint's own sections, and its claims, which end as clauses and are no headings.
      {U"事实与理由：", true, 2, "事实与理由", ""},
      {U"事实及理由", true, 2, "事实及理由", ""},
      {U"一、判令被告支付货款人民币386,400元及逾期付款利息；", false, 0, "", ""},
      {U"2.被告承担诉讼费用。", false, 0, "", ""},
      // A statute copied with its text on the article's line: the article is the path.
      {U"第六百八十八条　当事人在保证合同中约定保证人和债务人对债务承担连带责任的，为连带责任保证。", true, 4,
       "第六百八十八条", "第六百八十八条"},
      {U"第五百八十五条 【违约金】", true, 4, "第五百八十五条 【违约金】", "第五百八十五条"},
      {U"   ", false, 0, "", ""},
  };
  for (const row& r : rows) {
    const caseSearchHeading h = parseCaseSearchHeading(r.line);
    SCOPED_TRACE(r.title.empty() ? "no heading" : r.title);
    EXPECT_EQ(h.heading, r.heading);
    if (!r.heading) continue;
    EXPECT_EQ(h.level, r.level);
    EXPECT_EQ(h.title, r.title);
    EXPECT_EQ(h.articleNumber, r.article);
  }
}

// A hit's path holds the material's own headings: the copy's title, reading line and extracted
// facts are left out, and an OCR'd file's page heads the headings read on it.
TEST(CaseSearchChunks, HeadingPathsFollowTheMarkdownCopyOfAMaterial) {
  const std::string md =
      "# 合同.pdf\n\n> 解析引擎：text；文档类型：合同\n\n## 自动提取要素\n\n- 当事人：甲（原告）\n\n## 解析正文\n\n"
      "甲乙双方订立本合同。\n第一章 总则\n第一条 目的\n为明确权利义务。\n第三条 违约责任\n违约方应支付违约金。\n"
      "第二章 附则\n本合同一式两份。\n";
  const auto chunks = Chunks(std::string(caseMaterialMarkdownBody(md)));
  ASSERT_EQ(chunks.size(), 5u);
  using path = std::vector<std::string>;
  EXPECT_EQ(chunks[0].headingPath, path{});
  EXPECT_EQ(chunks[0].content, "甲乙双方订立本合同。");
  EXPECT_EQ(chunks[1].headingPath, (path{"第一章 总则"}));
  EXPECT_EQ(chunks[2].headingPath, (path{"第一章 总则", "第一条 目的"}));
  EXPECT_EQ(chunks[2].articleNumber, "第一条");
  EXPECT_EQ(chunks[3].headingPath, (path{"第一章 总则", "第三条 违约责任"}));
  EXPECT_EQ(chunks[3].articleNumber, "第三条");
  EXPECT_EQ(chunks[3].content, "第三条 违约责任\n违约方应支付违约金。");
  EXPECT_EQ(chunks[4].headingPath, (path{"第二章 附则"}));
  EXPECT_EQ(chunks[4].articleNumber, "");
  EXPECT_EQ(caseMaterialMarkdownBody("没有标题的文字。"), "没有标题的文字。");

  // A Markdown material's article headings number their chunks as plain lines do.
  const auto marked = Chunks("# 借款合同\n\n## 第三条 违约责任\n\n逾期按日万分之五计付。\n");
  ASSERT_EQ(marked.size(), 2u);
  EXPECT_EQ(marked[1].articleNumber, "第三条");
  EXPECT_EQ(marked[1].headingPath, (path{"借款合同", "第三条 违约责任"}));

  const auto scan = Chunks("### 第 1 页\n\n二、请求判令被告王小红承担连带清偿责任;\n15. 号。法定代表人:李明\n\n"
                           "### 第 2 页\n\n第五条 保证\n保证人承担连带保证责任。\n");
  ASSERT_EQ(scan.size(), 4u);
  EXPECT_EQ(scan[1].headingPath, (path{"第 1 页", "15. 号。法定代表人:李明"}));
  EXPECT_EQ(scan[3].headingPath, (path{"第 2 页", "第五条 保证"}));
  EXPECT_EQ(scan[3].articleNumber, "第五条");

  // A complaint read from Word: its facts under 事实与理由, never under the last claim.
  const auto complaint = Chunks("# 民事起诉状\n## 诉讼请求\n一、判令被告支付货款；\n二、本案诉讼费用由二被告负担。\n"
                                "## 事实与理由\n被告陈建国在微信中承诺“下周五前一定付清”。\n");
  ASSERT_EQ(complaint.size(), 3u);
  EXPECT_EQ(complaint[1].headingPath, (path{"民事起诉状", "诉讼请求"}));
  EXPECT_EQ(complaint[2].headingPath, (path{"民事起诉状", "事实与理由"}));

  const auto numbered = Chunks("甲乙双方订立本合同。\n第一章 总则\n第一条 目的\n为明确权利义务。\n第三条 违约责任\n违约方应支付违约金。\n");
  ASSERT_EQ(numbered.size(), 4u);
  EXPECT_EQ(numbered[3].headingPath, (path{"第一章 总则", "第三条 违约责任"}));
  // Identifiers name the document, the sequence number and the content.
  EXPECT_EQ(numbered[3].id, caseSearchHash("doc:3:" + numbered[3].content));
  EXPECT_EQ(caseSearchHash("abc"), "ba7816bf8f01cfea414140de");
  // Offsets count characters; CR LF counts as one line feed.
  const auto crlf = Chunks("第一行\r\n第二行\r\n");
  ASSERT_EQ(crlf.size(), 1u);
  EXPECT_EQ(crlf[0].charEnd, 8);
  EXPECT_EQ(crlf[0].content, "第一行\n第二行");
  // Numbered items are sections of their own; a text without headings is one section.
  EXPECT_EQ(Chunks("1. 起诉\n原告起诉。\n2. 答辩\n被告答辩。").size(), 2u);
  const auto plain = Chunks("没有标题的文字。");
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_TRUE(plain[0].headingPath.empty());
  EXPECT_TRUE(Chunks(" \n\n\t").empty());
}

TEST(CaseSearchChunks, LongSectionsAreCutAtSeparatorsWithOverlap) {
  // 2400 characters stay whole.
  const auto whole = Chunks(Repeat("甲", 2400));
  ASSERT_EQ(whole.size(), 1u);
  EXPECT_EQ(whole[0].charEnd, 2400);
  struct row {
    std::string text;
    int64_t firstEnd;
  };
  const std::vector<row> rows = {
      // A blank line in the window wins over an earlier line feed and sentence end.
      {Repeat("甲", 1810) + "。" + Repeat("乙", 9) + "\n" + Repeat("丙", 79) + "\n\n" + Repeat("丁", 499), 1902},
      {Repeat("甲", 1850) + "。" + Repeat("乙", 550), 1851},
      {Repeat("甲", 2401), 2400},  // no separator: cut at the window's end
  };
  for (const row& r : rows) {
    const auto pieces = Chunks(r.text);
    ASSERT_EQ(pieces.size(), 2u);
    EXPECT_EQ(pieces[0].charStart, 0);
    EXPECT_EQ(pieces[0].charEnd, r.firstEnd);
    EXPECT_EQ(pieces[1].charStart, r.firstEnd - 160);
    EXPECT_EQ(pieces[1].charEnd, 2401);
  }
}

TEST(CaseSearchChunks, TermsOfQueriesAndTexts) {
  using terms = std::vector<std::string>;
  const std::vector<std::pair<std::string, terms>> rows = {
      {"违约金比例", {"违约金比例", "违约金比", "约金比例", "违约金", "约金比", "金比例", "违约", "约金", "金比", "比例"}},
      {"材料", {}},
      {"GDPR 2024", {"gdpr", "2024"}},
      {"a 的 。！ x", {}},
      {"The law and 合同法", {"law", "合同法", "合同", "同法"}},
      {"违约 违约", {"违约"}},
  };
  for (const auto& [query, want] : rows) EXPECT_EQ(caseSearchQueryTerms(query, 32), want) << query;
  // Lower case: the fast path for ASCII and Han, every other letter as ToLower has it.
  EXPECT_EQ(caseSearchLower("ABC违约。"), "abc违约。");
  EXPECT_EQ(caseSearchLower("ÄBC 违约 \uFF26"), "äbc 违约 \uFF46");
  EXPECT_EQ(caseSearchQueryTerms("ÉTUDE 合同", 32), (terms{"tude", "合同"}));
  EXPECT_EQ(caseSearchQueryTerms("违约金比例", 3), (terms{"违约金比例", "违约金比", "约金比例"}));
  // Counting stops at the first new term that finds the limit held, even for held terms after it.
  const auto counts = caseSearchTermFrequency("aa bb cc aa", 2);
  EXPECT_EQ(counts, (std::map<std::string, int>{{"aa", 1}, {"bb", 1}}));
  // Han runs: the run when short, then its 4-, 3- and 2-grams; a run of four counts itself twice.
  EXPECT_EQ(caseSearchTermFrequency("违约金违约金 以及合同", 512),
            (std::map<std::string, int>{{"违约金违约金", 1}, {"违约金违", 1}, {"约金违约", 1}, {"金违约金", 1},
                                        {"违约金", 2}, {"约金违", 1}, {"金违约", 1}, {"违约", 2}, {"约金", 2},
                                        {"金违", 1}, {"以及合同", 2}, {"以及合", 1}, {"及合同", 1}, {"及合", 1},
                                        {"合同", 1}}));
  EXPECT_EQ(caseSearchTermFrequency("Ab12 违约金违约金", 3),
            (std::map<std::string, int>{{"ab12", 1}, {"违约金违约金", 1}, {"违约金违", 1}}));
  EXPECT_EQ(caseSearchTermFrequency(Repeat("甲乙丙丁戊己庚辛壬癸子丑寅", 2), 512).count("甲乙丙丁戊己庚辛壬癸子丑寅"), 0u);
  EXPECT_NEAR(caseSearchCounts("违约 合同 违约", 512).Cosine({"违约", "合同"}), 3 / (std::sqrt(2.0) * std::sqrt(5.0)), 1e-12);
  EXPECT_EQ(caseSearchCounts("无关", 512).Cosine({"违约"}), 0);
  // An amount is one term however its thousands are written.
  EXPECT_EQ(caseSearchForm("货款386,400元，1,2345，12，345.00 与 A,B"), "货款386400元，1,2345，12345.00 与 a,b");
  EXPECT_EQ(caseSearchQueryTerms("386,400", 32), (terms{"386400"}));
  // Keywords: by count, then longer, then byte order.
  EXPECT_EQ(extractCaseSearchKeywords("zz yy yy xx", 2), (terms{"yy", "xx"}));
}

caseSearchChunk Chunk(const std::string& doc, const std::string& name, const std::string& content, int64_t start = 0) {
  caseSearchChunk c;
  c.id = caseSearchHash(doc + content + std::to_string(start));
  c.documentID = doc;
  c.fileName = name;
  c.sourceKind = "original";
  c.content = content;
  c.keywords = extractCaseSearchKeywords(name + "\n" + content, 12);
  c.charStart = start;
  c.charEnd = start + 100;
  return c;
}

std::vector<CaseSearchResult> Rank(const std::vector<caseSearchChunk>& chunks, const std::string& query, int limit) {
  auto ranked = rankCaseSearchChunks(Context::Background(), chunks, query, limit);
  EXPECT_TRUE(ranked.ok()) << ranked.error().Text();
  return ranked.ok() ? *ranked : std::vector<CaseSearchResult>{};
}

TEST(CaseSearchRanking, ResultsSpreadOverDocumentsAndPositions) {
  const std::string strong = "违约金按日计算，违约金不超过总额。";
  // Three strong chunks of one document, a weaker one of another, limit 3: two of the first.
  const std::vector<caseSearchChunk> chunks = {
      Chunk("a", "甲.md", strong, 0), Chunk("a", "甲.md", strong, 1000), Chunk("a", "甲.md", strong, 2000),
      Chunk("b", "乙.md", "双方约定违约金。", 0), Chunk("c", "丙.md", "与检索无关的文字。", 0)};
  const auto results = Rank(chunks, "违约金", 3);
  ASSERT_EQ(results.size(), 3u);
  EXPECT_EQ(results[0].documentId, "a");
  EXPECT_EQ(results[1].documentId, "a");
  EXPECT_EQ(results[2].documentId, "b");
  EXPECT_EQ(results[0].rankReason, "短语匹配 · 覆盖100% · 关键词向量");
  EXPECT_EQ(results[0].score, std::round(results[0].score * 100) / 100);

  // Two chunks of one document whose first matches lie 100 characters apart: only one is taken.
  const auto near = Rank({Chunk("a", "甲.md", strong, 0), Chunk("a", "甲.md", strong, 100)}, "违约金", 5);
  EXPECT_EQ(near.size(), 1u);

  // The file name's boost lifts the material named for the term above an equal text.
  const auto named = Rank({Chunk("x", "其他.md", "关于租赁的说明。", 0), Chunk("y", "租赁合同.md", "关于租赁的说明。", 0)}, "租赁", 2);
  ASSERT_EQ(named.size(), 2u);
  EXPECT_EQ(named[0].fileName, "租赁合同.md");
  EXPECT_GT(named[0].score, named[1].score);

  // Terms close together earn the proximity reason.
  const auto close = Rank({Chunk("p", "p.md", "原告主张被告支付货款。", 0)}, "原告 货款", 1);
  ASSERT_EQ(close.size(), 1u);
  EXPECT_NE(close[0].rankReason.find("邻近匹配"), std::string::npos) << close[0].rankReason;

  // Stop words and single characters: nothing, and no failure.
  EXPECT_TRUE(Rank(chunks, "材料 的 a", 5).empty());
  EXPECT_TRUE(Rank(chunks, "毫不相干", 5).empty());
}

// "386400" finds "386,400" and the other way round; the snippet shows the text as written.
TEST(CaseSearchRanking, AnAmountIsFoundHoweverItsThousandsAreWritten) {
  const std::vector<caseSearchChunk> chunks = {Chunk("a", "起诉状.docx", Repeat("前", 200) + "货款人民币386,400元"),
                                               Chunk("b", "对账单.txt", "应付货款386400.00元"),
                                               Chunk("c", "合同.txt", "总价38,640元")};
  for (const std::string query : {"386400", "386,400"}) {
    const auto found = Rank(chunks, query, 5);
    ASSERT_EQ(found.size(), 2u) << query;
    std::set<std::string> names = {found[0].fileName, found[1].fileName};
    EXPECT_EQ(names, (std::set<std::string>{"起诉状.docx", "对账单.txt"})) << query;
    for (const auto& r : found) {
      if (r.fileName == "起诉状.docx") EXPECT_NE(r.snippet.find("386,400"), std::string::npos) << r.snippet;
    }
  }
}

TEST(CaseSearchRanking, SnippetsAroundTheFirstMatch) {
  const std::string before = Repeat("前", 300), after = Repeat("后", 500);
  const std::string snippet = makeCaseSearchSnippet(before + "违约金\n\n  条款" + after, "违约金", {"违约金"});
  EXPECT_EQ(snippet, "..." + Repeat("前", 120) + "违约金 条款" + Repeat("后", 351) + "...");
  // A match in the first 120 characters starts at the beginning.
  EXPECT_EQ(makeCaseSearchSnippet("开头\u3000违约金", "违约金", {"违约金"}), "开头 违约金");
  // No match: the window from the start.
  EXPECT_EQ(makeCaseSearchSnippet(Repeat("字", 400), "无", {}), Repeat("字", 360) + "...");
  // The Markdown copy's own marks never show: headings, the reading line, old page separators.
  EXPECT_EQ(makeCaseSearchSnippet("## 解析正文\n\n--- Page 1 ---\n本院认为，被告应当返还借款。", "返还", {"返还"}),
            "本院认为，被告应当返还借款。");
  EXPECT_EQ(makeCaseSearchSnippet("# 判决书.pdf\n\n> 读取方式：读取 PDF 文字层；文书类型：裁判文书", "判决书", {"判决书"}),
            "判决书.pdf 读取方式：读取 PDF 文字层；文书类型：裁判文书");
}

TEST(CaseSearchRanking, CancelledContextStopsTheWork) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto chunked = chunkCaseSearchDocument(ctx, {.documentID = "d"}, "文字");
  ASSERT_FALSE(chunked.ok());
  EXPECT_EQ(chunked.error().Text(), "案件检索已取消");
  auto ranked = rankCaseSearchChunks(ctx, {Chunk("a", "a.md", "违约金")}, "违约金", 3);
  ASSERT_FALSE(ranked.ok());
  EXPECT_EQ(ranked.error().Text(), "案件检索已取消");
}

}  // namespace
}  // namespace vusk::desktop
