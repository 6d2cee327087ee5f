/*
 * Feeds Markdown through the public functions of the legal document model and checks the blocks,
 * runs, title and refusal messages that come out. Most tests are tables of input and expected
 * result, run in one loop that names the failing input. The refusal cases sit at a limit and one
 * step past it, so a changed cap shows up here together with its exact message. Inputs for inline
 * content and tables are often put under a "标题" line, which becomes block 0 and leaves the block
 * under test at index 1.
 */
#include "desktop/delivery/legal_document_model.h"

#include <gtest/gtest.h>

#include <string>

namespace vusk::desktop {
namespace {

std::string Repeat(std::string_view chunk, size_t n) {
  std::string out;
  out.reserve(chunk.size() * n);
  for (size_t i = 0; i < n; ++i) out += chunk;
  return out;
}

// For input that must parse. It returns a value, so it cannot use ASSERT; after a recorded failure
// the caller gets an empty document and has to check sizes before indexing.
LegalDocument Parse(std::string_view markdown) {
  auto doc = parseLegalDocument(markdown);
  EXPECT_TRUE(doc.ok()) << markdown << ": " << doc.error().Text();
  return doc.ok() ? *doc : LegalDocument{};
}

// Each expected text is the repaired Markdown, before any parsing. Cases that begin with "正文，" use
// up the title position with a line that ends as a clause, so only the heading rules are at work
// after it.
TEST(LegalDocumentPrepare, PromotesTitleAndChineseNumberedHeadings) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {"民事起诉状\n\n原告诉称如下。", "# 民事起诉状\n\n原告诉称如下。"},
      {"原告：张三\n正文。", "原告：张三\n正文。"},             // party label is no title
      {"1. 第一项\n", "1. 第一项"},                               // numbered line
      {"这是一段以句号结束的开头。", "这是一段以句号结束的开头。"},  // ends with 。
      {Repeat("字", 41), Repeat("字", 41)},                         // too long for a title
      {"# 标题\n短行", "# 标题\n# 短行"},                           // a heading is no content
      {"开头\n一、事实与理由\n（二）证据\n", "# 开头\n## 一、事实与理由\n### （二）证据"},
      {"一、首行即标题", "## 一、首行即标题"},
      {"正文，\n一、", "正文，\n一、"},  // a numeral with its separator alone stays
      {"正文，\n```\n一、代码里\n~~~\n二、外面", "正文，\n```\n一、代码里\n~~~\n## 二、外面"},
      {"正文，\n一、" + Repeat("长", 40), "正文，\n一、" + Repeat("长", 40)},
      {"\r\n 标题\r正文，\r\n", "# 标题\n正文，"},
      // A pleading's claims end as clauses: they stay paragraphs under their heading.
      {"## 诉讼请求\n一、判令被告支付货款人民币386,400元及逾期付款利息；\n二、判令被告王美玲承担连带清偿责任。\n"
       "（一）利息以LPR计算；\n三、诉讼费用",
       "## 诉讼请求\n一、判令被告支付货款人民币386,400元及逾期付款利息；\n二、判令被告王美玲承担连带清偿责任。\n"
       "（一）利息以LPR计算；\n## 三、诉讼费用"},
      {"事实与理由：", "事实与理由："},  // a lead-in line is no title either
  };
  for (const Case& c : cases) {
    auto got = prepareLegalDocumentMarkdown(c.in);
    ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.in;
  }
}

// Goes through parseLegalDocument, since the last case passes the text checks and fails only when
// its HTML block is mapped.
TEST(LegalDocumentPrepare, RefusesWhatCannotBeDelivered) {
  struct Case {
    std::string in;
    std::string want;
  } cases[] = {
      {" \n\u3000\n", "没有可导出的文书正文"},
      {"正文\xff\xfe", "文书正文不是有效的 UTF-8 文本"},
      {Repeat("字", 200001), "文书正文超过 200000 字安全上限，请拆分后导出"},
      {"前文 [History-Only Compression: earlier turns OMITTED] 后文", "文书包含被省略的历史占位提示，请先取得完整正文再导出"},
      {"<script>alert(1)", "HTML 文本无法安全导出: 未闭合的 <script> 标签"},
  };
  for (const Case& c : cases) {
    auto got = parseLegalDocument(c.in);
    ASSERT_FALSE(got.ok()) << c.in.substr(0, 40);
    EXPECT_EQ(got.error().Text(), c.want) << c.in.substr(0, 40);
  }
  // The exact limit must still pass; together with the 200,001 case above this pins the
  // comparison.
  EXPECT_TRUE(parseLegalDocument(Repeat("字", 200000)).ok());
}

TEST(LegalDocumentParse, BlocksAndTitle) {
  const LegalDocument doc = Parse(
      "民事起诉状\n\n"
      "诉讼请求如下，\n第二行。\n\n"
      "> 引用段落\n>\n> ## 引用中的标题\n\n"
      "```\n  代码一\n代码二\n```\n\n"
      "---\n\n"
      "#\n");
  EXPECT_EQ(doc.title, "民事起诉状");
  // Title, paragraph, quote, the heading from inside the quote, code, rule and the empty heading:
  // the quote adds no block of its own.
  ASSERT_EQ(doc.blocks.size(), 7u);
  EXPECT_EQ(doc.blocks[0].kind, LegalBlockKind::kHeading);
  EXPECT_EQ(doc.blocks[1].kind, LegalBlockKind::kParagraph);
  EXPECT_EQ(doc.blocks[1].runs.size(), 1u);
  EXPECT_EQ(doc.blocks[1].runs[0].text, "诉讼请求如下，\n第二行。");
  EXPECT_EQ(doc.blocks[2].kind, LegalBlockKind::kQuote);
  EXPECT_EQ(doc.blocks[3].kind, LegalBlockKind::kHeading);
  EXPECT_EQ(doc.blocks[3].level, 2);
  EXPECT_EQ(doc.blocks[4].kind, LegalBlockKind::kCode);
  // Code keeps its indentation and its final line break, both of which are trimmed or lost in
  // other blocks.
  EXPECT_EQ(doc.blocks[4].runs[0].text, "  代码一\n代码二\n");
  EXPECT_TRUE(doc.blocks[4].runs[0].code);
  EXPECT_EQ(doc.blocks[5].kind, LegalBlockKind::kRule);
  EXPECT_EQ(doc.blocks[6].kind, LegalBlockKind::kHeading);  // an empty heading still counts
  EXPECT_TRUE(doc.blocks[6].runs.empty());

  // The comma keeps the line from becoming a title, so the default remains.
  EXPECT_EQ(Parse("正文，").title, "法律文书");
  EXPECT_EQ(Parse("#\n\n# 第二个一级标题").title, "法律文书");  // only the first is looked at
  EXPECT_EQ(Parse("# " + Repeat("题", 250)).title, Repeat("题", 200));
}

TEST(LegalDocumentParse, ListsNumberAndNest) {
  // The list starts at 3 and its second item has two paragraphs, which together test the start
  // number, the nested bullet and the missing second prefix.
  const LegalDocument doc = Parse("正文，\n\n3) 甲\n   - 内层\n4) 乙\n\n   第二段\n");
  ASSERT_EQ(doc.blocks.size(), 5u);
  EXPECT_EQ(plainLegalRuns(doc.blocks[1].runs), "3. 甲");
  EXPECT_EQ(doc.blocks[2].listDepth, 1);
  EXPECT_EQ(plainLegalRuns(doc.blocks[2].runs), "• 内层");
  EXPECT_EQ(plainLegalRuns(doc.blocks[3].runs), "4. 乙");
  EXPECT_EQ(doc.blocks[4].kind, LegalBlockKind::kListItem);
  EXPECT_EQ(plainLegalRuns(doc.blocks[4].runs), "第二段");  // later paragraphs carry no prefix
}

// The run count shows whether pieces merged: an accepted link splits its sentence into three runs,
// a refused one leaves a single run. The six of the formatted case are 粗, 与, 斜, 与, 码 and the
// comma.
TEST(LegalDocumentParse, InlineRunsAndLinks) {
  struct Case {
    std::string in;
    std::string plain;
    size_t runs;
  } cases[] = {
      {"见[判决](https://example.com/a)全文，", "见判决（https://example.com/a）全文，", 3},
      {"见[判决](javascript:alert(1))，", "见判决，", 1},
      {"见[判决](mailto:a@b.c)与[文](../x)，", "见判决与文，", 1},
      {"<https://example.com/b>，", "https://example.com/b，", 2},
      {"甲<br>乙，", "甲\n乙，", 1},
      {"![](x.png)，", "[图片：图片]，", 2},
      {"~~删除~~文字，", "删除文字，", 1},
      {"**粗**与*斜*与`码`，", "粗与斜与码，", 6},
      {"&amp; 与 \\*，", "& 与 *，", 1},
  };
  for (const Case& c : cases) {
    const LegalDocument doc = Parse("标题\n\n" + c.in);
    ASSERT_EQ(doc.blocks.size(), 2u) << c.in;
    EXPECT_EQ(plainLegalRuns(doc.blocks[1].runs), c.plain) << c.in;
    EXPECT_EQ(doc.blocks[1].runs.size(), c.runs) << c.in;
  }
  const LegalDocument link = Parse("标题\n\n[判决](https://example.com/a)");
  EXPECT_TRUE(link.blocks[1].runs[0].underline);
  EXPECT_EQ(link.blocks[1].runs[0].link, "https://example.com/a");
  // The image stands inside bold text, yet its run is italic only.
  const LegalDocument image = Parse("标题\n\n**![说明](x.png)**");
  EXPECT_TRUE(image.blocks[1].runs[0].italic);
  EXPECT_FALSE(image.blocks[1].runs[0].bold);
  EXPECT_EQ(safeDeliveryLink("  HTTPS://Example.com/X "), "HTTPS://Example.com/X");
  EXPECT_EQ(safeDeliveryLink("https://" + Repeat("a", 2041)), "");
}

TEST(LegalDocumentParse, HTMLShowsOnlyVisibleText) {
  struct Case {
    std::string in;
    std::vector<std::string> paragraphs;
  } cases[] = {
      {"<div>第一</div>\n<div>第二</div>", {"第一", "第二"}},
      {"<p>甲&nbsp;&nbsp;乙</p>", {"甲 乙"}},
      {"<script>var a = \"<b>\";</script>\n\n可见", {"可见"}},
      {"<div><style>p{}</style><!-- 注释 -->留下<template>隐</template></div>", {"留下"}},
  };
  for (const Case& c : cases) {
    const LegalDocument doc = Parse("标题\n\n" + c.in);
    std::vector<std::string> got;
    // Starts at 1 to skip the title, so an HTML block that shows nothing must add no block at all.
    for (size_t i = 1; i < doc.blocks.size(); ++i) got.push_back(plainLegalRuns(doc.blocks[i].runs));
    EXPECT_EQ(got, c.paragraphs) << c.in;
  }
  auto unclosed = safeVisibleHTMLText("<div><embed>x");
  ASSERT_FALSE(unclosed.ok());
  EXPECT_EQ(unclosed.error().Text(), "未闭合的 <embed> 标签");
  // Attribute names are matched in any letter case, the description is trimmed, and a rule becomes
  // a dash line between two line breaks.
  EXPECT_EQ(safeVisibleInlineHTML("<img ALT=' 印章 '><hr/>"), "[图片：印章]\n——\n");
}

TEST(LegalDocumentParse, TablesWithinTheirLimits) {
  const LegalDocument doc = Parse("标题\n\n| 甲 | 乙 |\n|---|---|\n| 1 | 2 |\n| 3 |\n");
  ASSERT_EQ(doc.blocks.size(), 2u);
  const LegalBlock& table = doc.blocks[1];
  EXPECT_EQ(table.kind, LegalBlockKind::kTable);
  EXPECT_TRUE(table.tableHead);
  // The header and two data rows; the delimiter line is syntax and makes no row.
  ASSERT_EQ(table.table.size(), 3u);
  EXPECT_EQ(plainLegalRuns(table.table[0][1]), "乙");

  // The row count includes the header. At 50 columns the header line has 201 characters, far over
  // the 40 a title may have, so it is not promoted when it opens the text.
  auto table_of = [](size_t columns, size_t rows) {
    std::string md = "|" + Repeat(" h |", columns) + "\n|" + Repeat("---|", columns) + "\n";
    for (size_t r = 1; r < rows; ++r) md += "|" + Repeat(" c |", columns) + "\n";
    return md + "\n";
  };
  EXPECT_TRUE(parseLegalDocument(table_of(100, 2)).ok());
  auto wide = parseLegalDocument(table_of(101, 2));
  ASSERT_FALSE(wide.ok());
  EXPECT_EQ(wide.error().Text(), "文书表格超过 100 列安全上限");
  EXPECT_TRUE(parseLegalDocument(table_of(50, 50) + "正文\n\n" + table_of(50, 50)).ok());
  // Two tables of 2,500 cells reach the limit exactly, and the single cell of the third goes over
  // it. This fails if the count is ever kept per table.
  auto many = parseLegalDocument(table_of(50, 50) + "正文\n\n" + table_of(50, 50) + "正文\n\n" + table_of(1, 1));
  ASSERT_FALSE(many.ok());
  EXPECT_EQ(many.error().Text(), "文书表格超过 5000 个单元格安全上限，请拆分后导出");
}

TEST(LegalDocumentParse, HostileShapesAreRefusedNotWalked) {
  // The first line becomes the title heading, which counts as a block like the paragraphs after
  // it.
  auto blocks = parseLegalDocument(Repeat("段\n\n", 5001));
  ASSERT_FALSE(blocks.ok());
  EXPECT_EQ(blocks.error().Text(), "文书段落超过 5000 项安全上限，请拆分后导出");
  EXPECT_TRUE(parseLegalDocument(Repeat("段\n\n", 5000)).ok());

  // 50,002 characters lie well under the length limit, so the refusal has to come from the depth
  // check.
  auto deep = parseLegalDocument(Repeat(">", 50000) + " 深");
  ASSERT_FALSE(deep.ok());
  EXPECT_NE(deep.error().Text().find("嵌套"), std::string::npos);
  auto nested_images = parseLegalDocument(Repeat("![", 20000) + "x" + Repeat("](y)", 20000));
  // Either outcome is accepted, a parsed document or the nesting refusal; what matters is that the
  // call returns.
  EXPECT_TRUE(nested_images.ok() || nested_images.error().Text().find("嵌套") != std::string::npos);
}

TEST(LegalDocumentLines, SignatureWinsOverSalutation) {
  EXPECT_TRUE(isLegalSignatureLine("律师：张三"));
  EXPECT_TRUE(isLegalSignatureLine("申请人：某公司"));
  // The same line passes both tests, which is why a writer must ask for the signature first.
  EXPECT_TRUE(isLegalSalutationLine("申请人：某公司"));
  EXPECT_FALSE(isLegalSalutationLine("此致"));
  EXPECT_TRUE(isLegalClosingLine("此致"));
  EXPECT_TRUE(isLegalClosingLine("此致！"));
  EXPECT_FALSE(isLegalClosingLine("此致敬礼"));
  EXPECT_TRUE(isLegalSalutationLine("北京市海淀区人民法院"));
  EXPECT_TRUE(isLegalSalutationLine("北京仲裁委员会"));
  // The comma inside rules the sentence out, although it ends in "法院".
  EXPECT_FALSE(isLegalSalutationLine("本案应由北京市海淀区人民法院管辖，请求法院"));
  EXPECT_FALSE(isLegalSignatureLine("本律师认为"));
}

}  // namespace
}  // namespace vusk::desktop
