// The citation check on manuscripts and prepared documents, without a case around it.
#include <gtest/gtest.h>

#include "desktop/research/legal_research_citations.h"

namespace vusk::desktop {
namespace {

// A failed check is reported here and yields a null value. The tests that expect a failure or pass
// left-out materials call verifyLegalCitationsContext directly.
json::Value Check(const std::string& manuscript, const std::vector<citationDocument>& docs = {}) {
  auto r = verifyLegalCitationsContext(Context::Background(), manuscript, docs, "flk.npc.gov.cn");
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : json::Value();
}

// The path serves as both the document's own path and its parsed copy, with no source path, since
// the tests only need a title to match and a path to tell two documents apart.
citationDocument Doc(const std::string& title, const std::string& path) {
  return makeCitationDocument(title, path, "original", "", path);
}

TEST(CitationIndicesTest, BracketsParseOrAreInvalid) {
  struct Case {
    const char* bracket;
    std::vector<int64_t> numbers;
    const char* error;
  };
  // An empty error text means the bracket must parse. A range may run backwards and use a long
  // dash, a full-width comma separates like a plain one, and repeated numbers collapse: [1, 1]
  // gives just 1. [1-600] would expand to 600 numbers, past the 500 allowed in one range.
  const Case cases[] = {
      {"[1-3]", {1, 2, 3}, ""},
      {"[3—1]", {1, 2, 3}, ""},
      {"[1, 1]", {1}, ""},
      {"[2，5-7]", {2, 5, 6, 7}, ""},
      {"[0]", {}, "引用序号 \"0\" 无效，必须是 1 至 1000000 的整数"},
      {"[1-600]", {}, "单个引用范围不能超过 500 个序号"},
      {"[ ]", {}, "空引用序号"},
      {"[1,,2]", {}, "引用序号列表包含空项"},
  };
  for (const Case& c : cases) {
    auto r = parseCitationIndicesChecked(c.bracket);
    if (*c.error) {
      ASSERT_FALSE(r.ok()) << c.bracket;
      EXPECT_EQ(r.error().Text(), c.error);
    } else {
      ASSERT_TRUE(r.ok()) << c.bracket << ": " << r.error().Text();
      EXPECT_EQ(*r, c.numbers) << c.bracket;
    }
  }
  // A bracket that cannot be parsed does not fail the whole check; it becomes an entry in checks
  // that carries the parser's message after a prefix.
  EXPECT_EQ(Check("见[ ]。")["checks"][0]["details"], "引用序号格式无效：空引用序号");
}

TEST(CitationCheckTest, StatusesFollowTheReferenceList) {
  const std::vector<citationDocument> docs = {Doc("合同", "a.md"), Doc("借款协议", "b.md")};
  // Both "[2]" and "2." open an entry, so number 2 has two entries and 3 has none. The bracket [2,
  // 3] therefore collects two findings in one details text.
  const json::Value r = Check(
      "甲[2, 3]，乙[4]，丙[5]。\n"
      "参考文献\n"
      "[2] 第一份\n"
      "2. 第二份\n"
      "[4] 合同\n"
      "[5] 借款协议.pdf\n"
      "后文[9]\n",
      docs);
  const json::Value& checks = r["checks"];
  ASSERT_EQ(checks.size(), 3u) << "a citation after the heading is not checked";
  EXPECT_EQ(checks[0]["status"], "invalid");
  EXPECT_EQ(checks[0]["details"], "参考文献列表中 [2] 出现 2 次，编号冲突，未任选其中一项。 参考文献列表中缺少 [3] 对应条目。");
  EXPECT_EQ(checks[1]["status"], "content_mismatch") << "a bare document-type word is only a weak match";
  // The title is equal to the entry, yet 合同 alone names a kind of document and scores 0.65.
  // 借款协议.pdf reaches 1.0 below, because the extension does not count against it.
  EXPECT_EQ(checks[1]["matchedDocument"]["score"], 0.65);
  EXPECT_EQ(checks[1]["details"], "[4] 仅与“合同”弱匹配（65%），请人工核对。");
  EXPECT_EQ(checks[2]["status"], "verified");
  EXPECT_EQ(checks[2]["matchedDocument"]["score"], 1.0);
  // One character of three UTF-8 bytes stands before the bracket, so a column of 1 means that
  // columns count characters from zero.
  EXPECT_EQ(checks[0]["column"], 1);
  EXPECT_EQ(Check("见[1]。")["checks"][0]["status"], "not_found") << "no heading, no entries";
}

TEST(CitationCheckTest, TwoDocumentsOfTheSameTitleMakeAWeakMatch) {
  // Two equally good documents leave the source undecided, so the result is not verified. The one
  // reported is a.md although b.md is given first.
  const json::Value r = Check("见[1]。\n参考文献：\n[1] 房屋租赁协议\n",
                              {Doc("房屋租赁协议", "b.md"), Doc("房屋租赁协议", "a.md")});
  EXPECT_EQ(r["checks"][0]["status"], "content_mismatch");
  EXPECT_EQ(r["checks"][0]["matchedDocument"]["relativePath"], "a.md");
}

// A material left out of the check (renamed, removed or changed in the case folder) against
// what was read: the one a reference names decides, and a citation's worst finding is its status.
TEST(CitationCheckTest, AReferenceToALeftOutMaterialIsSaidAsUnavailable) {
  const std::vector<citationDocument> docs = {Doc("房屋租赁合同", "a.md"), Doc("付款凭证", "b.md")};
  const std::vector<citationLeftOut> left = {{.fileName = "房屋租赁合同补充协议.docx", .reason = "原件已从原始材料中删除或移走"},
                                             {.fileName = "催告函.docx", .reason = "原件已在原始材料中改名为“催告函（已送达）.docx”",
                                              .renamedTo = "催告函（已送达）.docx"}};
  struct Case {
    const char *citation, *entries, *status, *details;
  };
  // Null details leave the message unchecked, where only the ranking of statuses matters:
  // not_found outweighs unavailable, which outweighs verified.
  const Case cases[] = {
      // Named by a left-out one better than by one read (补充协议 holds the contract's name).
      {"[1]", "[1] 房屋租赁合同补充协议\n", "unavailable",
       "[1] 对应的材料“房屋租赁合同补充协议.docx”当前不可用（原件已从原始材料中删除或移走），未纳入本次核验。"},
      // Named by the name she renamed its file to.
      {"[1]", "[1] 催告函（已送达）\n", "unavailable",
       "[1] 对应的材料“催告函.docx”当前不可用（原件已在原始材料中改名为“催告函（已送达）.docx”），未纳入本次核验。"},
      // What was read decides where it names a material that is there.
      {"[1]", "[1] 付款凭证\n", "verified", "[1] 已在本案材料中匹配“付款凭证”；这只验证来源归属，具体引文仍需逐字核对。"},
      // A missing entry outweighs a left-out material, a left-out material a verified one.
      {"[1-2]", "[1] 催告函\n", "not_found", nullptr},
      {"[1,2]", "[1] 催告函\n[2] 付款凭证\n", "unavailable", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.citation) + " " + c.entries);
    auto r = verifyLegalCitationsContext(Context::Background(), std::string("见") + c.citation + "。\n参考文献：\n" + c.entries,
                                         docs, "", left);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    const json::Value& check = (*r)["checks"][0];
    EXPECT_EQ(check["status"], c.status) << check.dump();
    if (c.details) EXPECT_EQ(check["details"], c.details);
    // Both left-out materials are listed even when no entry names them, and documentCount covers
    // only the two that were read.
    EXPECT_EQ((*r)["leftOut"].size(), 2u);
    EXPECT_EQ((*r)["documentCount"], 2);
  }
}

TEST(CitationCheckTest, LimitsOnCitations) {
  std::string five_hundred;
  // Exactly 500 citations pass; one more fails the whole call instead of checking the first 500.
  for (int i = 0; i < 500; ++i) five_hundred += "[1]";
  EXPECT_TRUE(verifyLegalCitationsContext(Context::Background(), five_hundred, {}, "").ok());
  auto over = verifyLegalCitationsContext(Context::Background(), five_hundred + "[1]", {}, "");
  ASSERT_FALSE(over.ok());
  EXPECT_EQ(over.error().Text(), "单次最多核验 500 处编号引用、500 条参考文献和 500 个外部链接，请拆分文稿后重试");
}

TEST(CitationCheckTest, LinksAreClassifiedOnce) {
  // Seven links are written but six are returned: the Markdown link and the bare address after it
  // are the same URL, and the labelled one is kept.
  const json::Value r = Check(
      "[判决](https://wenshu.court.gov.cn/a) 与 https://wenshu.court.gov.cn/a\n"
      "见 https://example.com/x。 以及 http://flk.npc.gov.cn/y 和 https://u:p@pkulaw.com/z\n"
      "再见 https://www.pkulaw.com/q 与 https://www.gov.cn/zhengce\n");
  const json::Value& links = r["links"];
  ASSERT_EQ(links.size(), 6u) << links.dump();
  EXPECT_EQ(links[0]["label"], "判决");
  EXPECT_EQ(links[0]["sourceType"], "judicial");
  EXPECT_EQ(links[0]["details"], "中国裁判文书网权威来源已识别；尚未访问并逐字核对原文。");
  // The Chinese full stop right after the address is not taken into it.
  EXPECT_EQ(links[1]["url"], "https://example.com/x");
  EXPECT_EQ(links[1]["status"], "untrusted");
  // Plain http is refused even for the host given as the law database, and the next link is
  // refused for carrying a user name and password.
  EXPECT_EQ(links[2]["status"], "invalid");
  EXPECT_EQ(links[3]["status"], "invalid");
  EXPECT_EQ(links[4]["status"], "secondary_unchecked");
  EXPECT_EQ(links[5]["details"], "政府官方网站已识别；尚未访问并逐字核对原文。");
  EXPECT_EQ(r["stats"]["externalLinks"], 6);
}

TEST(CitationCheckTest, NothingToCheck) {
  const json::Value r = Check("普通段落，没有引用。");
  EXPECT_EQ(r["recommendations"], json::Value::array({"没有发现可识别的编号引用或外部链接。"}));
  EXPECT_EQ(r["stats"]["totalCitations"], 0);
  // The result holds an empty array here, not null, so a reader can loop over checks without
  // testing it first.
  EXPECT_EQ(r["checks"], json::Value::array());
}

TEST(CitationCheckTest, EntryTitlesAndDocumentTitles) {
  // Author, the [J] mark, journal and year are all dropped, which leaves the title as the only
  // query. Below, a file extension is dropped whatever its case.
  EXPECT_EQ(citationSearchQueries("张三. 某某合同研究[J]. 某期刊, 2020."), std::vector<std::string>{"某某合同研究"});
  EXPECT_EQ(citationSearchQueries("借款协议.PDF"), std::vector<std::string>{"借款协议"});
  // The first heading wins over the file name and loses its trailing space; without a heading the
  // file name minus its extension is the title.
  EXPECT_EQ(citationDocumentTitle("证据/借条.pdf", "\n\n# 借条原件 \n正文"), "借条原件");
  EXPECT_EQ(citationDocumentTitle("借条.docx", "正文"), "借条");
  // Punctuation and spaces vanish and Latin letters become lower case, so differences in quoting
  // or spacing do not hinder a match.
  EXPECT_EQ(normalizeCitationTitle("《ABC 合同》，2020！"), U"abc合同2020");
}

}  // namespace
}  // namespace vusk::desktop
