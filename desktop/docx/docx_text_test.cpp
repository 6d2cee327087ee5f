// The DOCX text reader on a document LibreOffice writes (header and footnote included) and on
// hand-made archives for what LibreOffice never writes: hostile relationships, entity
// declarations, nesting, oversized files. And the normalisation rules on their own.
#include "desktop/docx/docx_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "desktop/docx/docx_test_zip.h"
#include "internal/fileutil/unique_fd.h"
#include "tests/support/temp_dir.h"
#include "tests/support/tmux.h"

namespace vusk::desktop {
namespace {

using testzip::Build;
using testzip::Entry;

constexpr char kW[] = R"(xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main")";

// The body goes in as raw XML, so cases can pass markup and have to escape text themselves.
std::string Document(const std::string& body) {
  return std::string(R"(<?xml version="1.0" encoding="UTF-8"?><w:document )") + kW + "><w:body>" + body +
         "</w:body></w:document>";
}
// The text is not escaped, which lets tests put entity and character references such as "&boom;"
// or "&#x4E2D;" into a run.
std::string Para(const std::string& text) { return "<w:p><w:r><w:t>" + text + "</w:t></w:r></w:p>"; }
std::string Rels(const std::string& inner) {
  return R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)" + inner +
         "</Relationships>";
}
// Every relationship carries the same Id, which the reader does not look at. `extra` is raw
// attribute text, used for TargetMode.
std::string Rel(const std::string& type, const std::string& target, const std::string& extra = "") {
  return R"(<Relationship Id="r" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/)" +
         type + R"(" Target=")" + target + "\" " + extra + "/>";
}
// Builds parts other than the main document: "hdr" gives a <w:hdr> root with the namespace
// declared on it.
std::string Part(const std::string& root, const std::string& body) {
  return "<w:" + root + " " + kW + ">" + body + "</w:" + root + ">";
}

// The text of a file holding `bytes`, read as an import reads it.
Result<docxText> ExtractFile(const testing::TempDir& dir, const std::string& bytes) {
  // Goes through a real file because the size, type and archive checks belong to the descriptor
  // route, and the entity flag is returned there alone.
  const std::string path = dir.Write("m.docx", bytes).string();
  fileutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  return extractDOCXTextFile(fd.get());
}

// The DOCX LibreOffice writes of a test document, opened; its log when there is none.
fileutil::UniqueFd Converted(const testing::TempDir& dir, const std::string& fodt, std::string& log) {
  // The fixture is copied under a fixed name so that the converter's output is complaint.docx
  // whichever fixture was asked for.
  std::filesystem::copy_file(std::string(VUSK_SOURCE_DIR) + "/desktop/docx/testdata/" + fodt, dir / "complaint.fodt");
  const std::string d = dir.path().string();
  // The converter gets its own profile inside the temporary directory, so it neither depends on
  // the user's settings nor collides with an instance already running.
  log = testing::ShellOutput("cd '" + d + "' && soffice -env:UserInstallation=file://" + d +
                             "/lo --headless --convert-to docx --outdir '" + d + "' complaint.fodt");
  // After a failed conversion there is no file to open, so the descriptor is invalid; callers
  // assert on it and print the log.
  return fileutil::UniqueFd(::open((d + "/complaint.docx").c_str(), O_RDONLY | O_CLOEXEC));
}

// The body comes first because DOCXText always starts with the main document; the related parts
// follow in the order their relationships are listed. The tab shows two cells joined into one row.
TEST(DOCXText, ReadsBodyHeaderAndFootnoteOfALibreOfficeDocument) {
  testing::TempDir dir;
  std::string log;
  fileutil::UniqueFd fd = Converted(dir, "header_footnote.fodt", log);
  ASSERT_TRUE(fd.valid()) << log;
  auto text = extractDOCXTextFile(fd.get());
  ASSERT_TRUE(text.ok()) << text.error().Text();
  // The table's row is one line, as it reads.
  EXPECT_EQ(text->text, "民事起诉状\n原告：张三，被告：李四。\n金额\t伍万元整\n北京市朝阳区人民法院\n身份证号已隐去");
  EXPECT_FALSE(text->entitiesDeclared);
}

// Word's heading styles as LibreOffice writes them ("Heading1", named "heading 1") give their
// paragraphs a Markdown mark when asked; a template's text is read without.
TEST(DOCXText, HeadingStylesMarkTheirParagraphsWhenAsked) {
  testing::TempDir dir;
  std::string log;
  fileutil::UniqueFd fd = Converted(dir, "complaint_headings.fodt", log);
  ASSERT_TRUE(fd.valid()) << log;
  auto marked = extractDOCXTextFile(fd.get(), {.headings = true});
  ASSERT_TRUE(marked.ok()) << marked.error().Text();
  EXPECT_EQ(marked->text, "民事起诉状\n# 诉讼请求\n一、判令被告支付货款人民币386,400元及逾期付款利息；\n二、本案诉讼费用由二被告负担。\n"
                          "# 事实与理由\n## 关于货款\n被告陈建国在微信中承诺“下周五前一定付清”。");
  // Reads the same descriptor a second time, which works because extractDOCXTextFile seeks to the
  // start. Without the option no paragraph may carry a mark.
  auto plain = extractDOCXTextFile(fd.get());
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_EQ(plain->text.find('#'), std::string::npos) << plain->text;
  // A style that takes its outline level from the style it is based on, and a paragraph's own.
  const std::string styles = Part("styles", R"(<w:style w:type="paragraph" w:styleId="1"><w:name w:val="heading 1"/></w:style>)"
                                            R"(<w:style w:type="paragraph" w:styleId="Mine"><w:name w:val="我的标题"/>)"
                                            R"(<w:basedOn w:val="1"/></w:style>)");
  // "Mine" has no level of its own and takes 1 from the style with id "1", giving "# ". The second
  // paragraph has no style, but its outline value 2 counts from zero, so it is level 3 and gets
  // "### ". The last has neither and stays plain.
  const std::string body = R"(<w:p><w:pPr><w:pStyle w:val="Mine"/></w:pPr><w:r><w:t>事实与理由</w:t></w:r></w:p>)"
                           R"(<w:p><w:pPr><w:outlineLvl w:val="2"/></w:pPr><w:r><w:t>第三条</w:t></w:r></w:p>)" +
                           Para("正文");
  // The archive has no relationships file: that part is optional, and the style sheet is looked up
  // by its fixed name.
  const std::string path = dir.Write("h.docx", Build({{"word/document.xml", Document(body)}, {"word/styles.xml", styles}})).string();
  fileutil::UniqueFd hand(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  auto read = extractDOCXTextFile(hand.get(), {.headings = true});
  ASSERT_TRUE(read.ok()) << read.error().Text();
  EXPECT_EQ(read->text, "# 事实与理由\n### 第三条\n正文");
}

// Declared entities are never expanded, and the reader says that they were there, so the import
// can tell the lawyer why "&name;" stands in the text.
TEST(DOCXText, ADocumentThatDeclaresEntitiesIsReadAsWrittenAndMarked) {
  testing::TempDir dir;
  const std::string declaring =
      R"(<?xml version="1.0"?><!DOCTYPE w:document [<!ENTITY xxe SYSTEM "file:///etc/passwd"><!ENTITY lol "lol">]>)"
      "<w:document " + std::string(kW) + "><w:body>" + Para("民事起诉状&xxe;&lol;") + "</w:body></w:document>";
  // The file route is needed here, since extractDOCXTextFiles returns the text without the flag.
  auto read = ExtractFile(dir, Build({{"word/document.xml", declaring}}));
  ASSERT_TRUE(read.ok()) << read.error().Text();
  // The parser leaves references it does not know as they stand, so both names survive literally
  // and nothing is loaded from the path in the declaration.
  EXPECT_EQ(read->text, "民事起诉状&xxe;&lol;");
  EXPECT_TRUE(read->entitiesDeclared);
}

TEST(DOCXText, KeepsOnlyRunTextInDocumentOrder) {
  // Nine relationships, of which three give a part: footer2, header1 and footnotes, in that order.
  // The others are missing from the archive, external, outside word/ once the path is cleaned, of
  // a type without text, or a repeat of header1.
  const std::string rels = Rels(Rel("footer", "footer2.xml") + Rel("header", "header1.xml") +
                                Rel("header", "header9.xml") +                       // missing: passed over
                                Rel("header", "http://x/h.xml", R"(TargetMode="EXTERNAL")") +
                                Rel("header", "../customXml/header1.xml") + Rel("styles", "styles.xml") +
                                Rel("footnotes", "./sub/../footnotes.xml") + Rel("header", "header1.xml"));
  // `want` is the text or the error message. One that ends in ": " is compared as a prefix,
  // because the parser's own wording follows it.
  struct Case {
    std::string name;
    std::vector<Entry> entries;
    std::string want;
  };
  // In the table case each cell ends in a tab and the row in a line feed, and normalisation trims
  // the last tab, leaving "单元一\t单元二". In the oversized case 1 << 20 spaces fill the limit exactly,
  // so the surrounding tags push the part past it.
  const std::vector<Case> cases = {
      {"runs and a table",
       {{"word/document.xml",
         Document("<w:p><w:r><w:t>甲方</w:t></w:r><w:r><w:t xml:space=\"preserve\"> 与 </w:t></w:r><w:r><w:t>乙方</w:t></w:r></w:p>"
                  "<w:tbl><w:tr><w:tc>" + Para("单元一") + "</w:tc><w:tc>" + Para("单元二") + "</w:tc></w:tr></w:tbl>"
                  "<w:p><w:r><w:t>a</w:t><w:tab/><w:t>b</w:t><w:br/><w:t>c</w:t></w:r></w:p>"
                  "<w:p><w:r><w:instrText>PAGE \\* MERGEFORMAT</w:instrText><w:t><![CDATA[数据]]></w:t></w:r></w:p>")}},
       "甲方 与 乙方\n单元一\t单元二\na\tb\nc\n数据"},  // a row is one line of its cells
      {"related parts in the relationships' order",
       {{"word/document.xml", Document(Para("正文"))},
        {"word/_rels/document.xml.rels", rels},
        {"word/header1.xml", Part("hdr", Para("页眉"))},
        {"word/footer2.xml", Part("ftr", Para("页脚"))},
        {"word/footnotes.xml", Part("footnotes", "<w:footnote>" + Para("脚注") + "</w:footnote>")},
        {"customXml/header1.xml", Part("hdr", Para("不应读取"))},
        {"word/styles.xml", Part("styles", Para("样式"))}},
       "正文\n页脚\n页眉\n脚注"},
      {"an empty body with a header",
       {{"word/document.xml", Document("<w:p/>")},
        {"word/_rels/document.xml.rels", Rels(Rel("header", "header1.xml"))},
        {"word/header1.xml", Part("hdr", Para("仅页眉"))}},
       "仅页眉"},
      {"a declared entity stays unexpanded",
       {{"word/document.xml", R"(<?xml version="1.0"?><!DOCTYPE w:document [<!ENTITY boom "BOOMBOOMBOOM"><!ENTITY ext SYSTEM "file:///etc/passwd">]>)"
                                  "<w:document " + std::string(kW) + "><w:body>" + Para("a&boom;&ext;b &amp; &#x4E2D;") +
                                  "</w:body></w:document>"}},
       "a&boom;&ext;b & 中"},
      {"no text", {{"word/document.xml", Document("<w:p><w:r><w:instrText>x</w:instrText></w:r></w:p>")}},
       "DOCX 中没有可用文字"},
      {"no document", {{"word/other.xml", Document(Para("x"))}}, "DOCX 缺少 word/document.xml"},
      {"broken XML", {{"word/document.xml", "<w:document><w:body>"}},
       "解析 DOCX 部件 word/document.xml: 解析 DOCX XML: "},
      {"broken relationships",
       {{"word/document.xml", Document(Para("x"))}, {"word/_rels/document.xml.rels", "<Relationships><"}},
       "解析 DOCX 关系文件: "},
      {"relationships too large",
       {{"word/document.xml", Document(Para("x"))}, {"word/_rels/document.xml.rels", Rels(std::string(1 << 20, ' '))}},
       "DOCX 关系文件超过 1MB 限制"},
  };
  for (const Case& c : cases) {
    const std::string bytes = Build(c.entries);
    auto archive = openDOCXArchiveBuffer(bytes);
    ASSERT_TRUE(archive.ok()) << c.name << ": " << archive.error().Text();
    // This route runs no file, preflight or entry check itself, so errors seen here come from
    // reading the parts.
    auto text = extractDOCXTextFiles(*archive);
    const std::string got = text.ok() ? *text : text.error().Text();
    if (c.want.ends_with(": ")) {
      EXPECT_TRUE(got.starts_with(c.want)) << c.name << ": " << got;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// Covers the limits in two layers: first those DOCXText applies to an open archive, then those
// extractDOCXTextFile applies before it reads any text.
TEST(DOCXText, BudgetsAndFileChecksComeBeforeAnyPartIsRead) {
  testing::TempDir dir;
  // Declared sizes of the text parts past 20 MiB together: the footer's is refused unread.
  const std::string big = Build({{"word/document.xml", Document(Para("正文"))},
                                 {"word/_rels/document.xml.rels", Rels(Rel("header", "header1.xml") + Rel("footer", "footer1.xml"))},
                                 {"word/header1.xml", Part("hdr", Para("h") + std::string(15 << 20, ' '))},
                                 {"word/footer1.xml", Part("ftr", Para("f")), 1 << 20, 6 << 20}});
  auto archive = openDOCXArchiveBuffer(big);
  ASSERT_TRUE(archive.ok());
  // The header really holds 15 MiB, and the footer merely declares 6 MiB, so together they pass 20
  // MiB. The header's spaces lie outside any text run and add nothing to the gathered text, so it
  // is the limit on declared sizes that refuses.
  auto text = extractDOCXTextFiles(*archive);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Text(), "DOCX 文本部件超过共享解压限制");

  // The names differ in the archive and become equal once the backslash is replaced. "y" is not
  // XML, but indexing finds the duplicate before anything is parsed.
  const std::string dup_bytes = Build({{"word/document.xml", Document(Para("x"))}, {"word\\document.xml", "y"}});
  auto dup = openDOCXArchiveBuffer(dup_bytes);
  ASSERT_TRUE(dup.ok());
  text = extractDOCXTextFiles(*dup);
  ASSERT_FALSE(text.ok());
  EXPECT_EQ(text.error().Text(), "DOCX 包含重复部件：word/document.xml");

  // Through the file: the archive checks and their texts, unchanged.
  std::vector<Entry> many;
  // One entry more than the 256 that are allowed.
  for (int i = 0; i < 257; ++i) many.push_back({"word/p" + std::to_string(i) + ".xml", "x"});
  // Build writes stored entries, which have no compression ratio to speak of. Python's deflate
  // shrinks 100000 spaces to very little, which gives the ratio this case needs.
  const std::string ratio = testing::ShellOutput(
      "cd '" + dir.path().string() + "' && python3 -c \"import zipfile; z=zipfile.ZipFile('r.docx','w',zipfile.ZIP_DEFLATED); "
      "z.writestr('word/document.xml', '<w:document/>' + ' '*100000); z.close()\" && echo ok");
  // Without this, a missing interpreter would show up later as a confusing failure on r.docx.
  ASSERT_EQ(ratio, "ok\n");
  // Each with the code that tells a bound passed (a ZIP bomb) from a damaged archive.
  const struct {
    // An empty `code` marks the case refused by the plain file check, whose error is built without
    // one; the loop then skips the code assertion.
    std::string bytes, want;
    std::string_view code;
  } files[] = {
      {Build(many), "DOCX 模板的 ZIP 条目不能超过 256 个", kDOCXOverLimitCode},
      {Build({{"word/document.xml", Document(Para("x"))}, {"word/a.xml", "a"}, {"word\\a.xml", "b"}}),
       "DOCX 模板包含重复 ZIP 条目：word/a.xml", kDOCXDamagedCode},
      {dir.Read("r.docx"), "DOCX 模板部件压缩比异常：word/document.xml", kDOCXOverLimitCode},
      {"", "DOCX 必须是受限大小的普通文件", ""},
      {std::string(40, 'x'), "DOCX 模板缺少有效的 ZIP 目录结尾", kDOCXDamagedCode},
      {"%PDF-1.4\n" + std::string(100, ' '), "DOCX 模板缺少有效的 ZIP 目录结尾", kDOCXDamagedCode},
  };
  for (const auto& f : files) {
    auto got = ExtractFile(dir, f.bytes);
    ASSERT_FALSE(got.ok()) << f.want;
    EXPECT_EQ(got.error().Text(), f.want);
    if (!f.code.empty()) {
      EXPECT_TRUE(got.error().Has(f.code)) << f.want;
    }
  }
  // Past 200 MiB the file is refused before it is opened as an archive (a sparse file).
  const std::string huge = dir.Write("huge.docx", "").string();
  // 209715201 is one byte past the limit of 209715200. Extending the file by truncation leaves a
  // hole, so the test need not write 200 MiB.
  ASSERT_EQ(::truncate(huge.c_str(), 209715201), 0);
  fileutil::UniqueFd fd(::open(huge.c_str(), O_RDONLY | O_CLOEXEC));
  auto refused = extractDOCXTextFile(fd.get());
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "DOCX 必须是受限大小的普通文件");
  // A directory can be opened for reading, yet it is not a regular file. Only the refusal is
  // asserted, not its wording, as the seek that comes first could be the step that fails.
  fileutil::UniqueFd folder(::open(dir.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  refused = extractDOCXTextFile(folder.get());
  ASSERT_FALSE(refused.ok());
}

// A walk that called itself for each level could run out of stack at 200000 levels; WalkXML keeps
// a single current node and climbs back through parents. The unknown <x> elements have no effect
// of their own, so the run text inside them is still collected.
TEST(DOCXText, DeepNestingIsWalkedWithoutRecursion) {
  std::string nested;
  for (int i = 0; i < 200000; ++i) nested += "<x>";
  nested += "<w:t>深处</w:t>";
  for (int i = 0; i < 200000; ++i) nested += "</x>";
  const std::string bytes = Build({{"word/document.xml", Document("<w:p>" + nested + "</w:p>")}});
  auto archive = openDOCXArchiveBuffer(bytes);
  ASSERT_TRUE(archive.ok());
  auto text = extractDOCXTextFiles(*archive);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_EQ(*text, "深处");
}

// Four tabs between a and b become two, and three between b and c also become two, since an odd
// tab is kept. In the fourth case "\n\r" is two line ends and so leaves one blank line, while the
// ideographic and no-break spaces are trimmed like ordinary ones. Input of nothing but blanks
// gives an empty string, which DOCXText then turns into its error for a document without text.
TEST(MaterialTextNormalisation, FollowsTheLineRules) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"第一行\r\n\r\n\r\n\r\n第二行\r\n", "第一行\n\n第二行"},
      {"\t\t\t词\t\t\t\t", "词"},
      {"a\t\t\t\tb\t\t\tc", "a\t\tb\t\tc"},
      {"\n\n  \u3000开头\u00a0\n\r尾", "开头\n\n尾"},
      {"x\ry", "x\ny"},
      {"", ""},
      {" \n\t\n", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(normalizeMaterialText(in), want) << in;
}

}  // namespace
}  // namespace vusk::desktop
