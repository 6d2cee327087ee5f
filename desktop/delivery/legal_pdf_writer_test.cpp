/*
 * Draws legal documents as PDF and judges them by what outside tools read back: extracted text,
 * page count, embedded fonts, line positions and a rendered page image. Most tests go through the
 * fixture, where markdown is parsed into a document, drawn to bytes, written into the test's own
 * temporary folder and handed to a command-line tool whose output is searched. Because the
 * extraction helper strips blanks, expected strings are written without them unless a test runs
 * the tool itself. The last test also feeds one large document to the DOCX writer.
 */
#include "desktop/delivery/legal_pdf_writer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>

#include "desktop/delivery/legal_delivery_fonts.h"
#include "desktop/delivery/legal_docx_writer.h"
#include "desktop/delivery/legal_delivery_test_support.h"
#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

using testing::RunTool;
using testing::TempDir;
using testing::WriteBytes;

// GoogleTest builds a new fixture object for each test, so the folder below is not shared between
// tests. Within one test the helpers reuse the same file name in it, so an earlier PDF on disk is
// overwritten by a later extraction.
class LegalPdfTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test here has to check for the
    // font itself.
    if (!legalDeliveryFonts().ok()) GTEST_SKIP() << "Noto Serif CJK is not installed";
  }

  std::string Pdf(const LegalDocument& doc, std::string_view creator = "张律师") {
    // A failed build is recorded as a test failure and yields an empty string, so the caller's
    // later checks still run. The error text is only read on failure, because the streamed part of
    // EXPECT_TRUE is evaluated only then.
    auto bytes = buildLegalDocumentPDFWithMetadata(doc, creator, "某律所", "Office");
    EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
    return bytes.ok() ? *bytes : std::string();
  }

  std::string Pdf(const std::string& markdown) {
    // The markdown overload parses first and then uses the document overload with its default
    // creator. A parse failure gives an empty string as well.
    auto doc = parseLegalDocument(markdown);
    EXPECT_TRUE(doc.ok()) << doc.error().Text();
    return doc.ok() ? Pdf(*doc) : std::string();
  }

  // What a reader's text extraction finds, page by page (form feeds between pages).
  std::string Text(const std::string& pdf, std::vector<std::string> options = {}) {
    // The bytes are written afresh on each call, so two extractions from different PDFs in one
    // test cannot mix.
    WriteBytes(dir_ / "out.pdf", pdf);
    std::vector<std::string> argv = {"pdftotext"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back((dir_ / "out.pdf").string());
    // A dash as the output name sends the text to standard output, which is what RunTool hands
    // back in `out`.
    argv.push_back("-");
    std::string text = RunTool(argv, dir_.path()).out;
    // Only the blank itself is erased; line breaks and form feeds stay. A footer such as "第 1 / 2
    // 页" therefore has to be searched as "第1/2页" in this result.
    std::erase(text, ' ');  // the extraction's blanks between CJK characters and digits vary
    return text;
  }

  TempDir dir_;
};

// Appends the whole chunk n times, so multi-byte characters are never cut; n = 0 gives an empty
// string.
std::string Repeat(std::string_view chunk, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += chunk;
  return out;
}

// The forty repeated paragraphs are there to push the text onto a second page: the checks below
// expect exactly two pages and a footer on each.
TEST_F(LegalPdfTest, ChineseTextTitleAndFootersSurvive) {
  const std::string md = "案件阶段工作报告\n\n一、已完成工作\n\n" + Repeat("本所已向法院提交证据目录及证据材料。\n\n", 40) + "律师：张三\n";
  const std::string pdf = Pdf(md);
  EXPECT_EQ(pdf, Pdf(md));  // fixed dates: the same input gives the same bytes
  EXPECT_TRUE(pdf.starts_with("%PDF-"));
  const std::string text = Text(pdf);
  EXPECT_NE(text.find("案件阶段工作报告"), std::string::npos);
  EXPECT_NE(text.find("本所已向法院提交证据目录及证据材料。"), std::string::npos);
  // The footer's spaces are wide enough to be seen, by the eye and by a text extraction.
  WriteBytes(dir_ / "out.pdf", pdf);
  // The tool is run directly here because Text() would erase the very blanks this check is about.
  const std::string spaced = RunTool({"pdftotext", (dir_ / "out.pdf").string(), "-"}, dir_.path()).out;
  EXPECT_NE(spaced.find("第 1 / 2 页"), std::string::npos) << spaced;
  EXPECT_NE(spaced.find("第 2 / 2 页"), std::string::npos) << spaced;
  const testing::ToolRun info = RunTool({"pdfinfo", (dir_ / "out.pdf").string()}, dir_.path());
  // The run of blanks is pdfinfo's own column padding, so these three searches depend on its
  // output layout as well as on the values.
  EXPECT_NE(info.out.find("Title:           案件阶段工作报告"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Author:          张律师"), std::string::npos) << info.out;
  EXPECT_NE(info.out.find("Pages:           2"), std::string::npos) << info.out;
  const testing::ToolRun fonts = RunTool({"pdffonts", (dir_ / "out.pdf").string()}, dir_.path());
  EXPECT_NE(fonts.out.find("NotoSerifCJK"), std::string::npos) << fonts.out;
  // pdffonts prints yes or no for embedded, subset and Unicode map in columns three wide, so this
  // search fails on a "no" in any of the three, not just the first.
  EXPECT_EQ(fonts.out.find(" no  "), std::string::npos) << fonts.out;  // every font embedded
}

// Every writer of a PDF (an export, a progress report) refuses a character no face draws,
// wherever it stands, rather than delivering an empty box in its place.
TEST_F(LegalPdfTest, ACharacterNoInstalledFaceHasIsRefusedByName) {
  // The same kind of character is placed in a paragraph, a table cell and a heading, since each
  // could be drawn by a different path. `named` is the character followed by its code point, as
  // the error must give it.
  struct Case {
    std::string markdown, named;
  } cases[] = {{"标题\n\n当事人𰀀确认。\n", "𰀀（U+30000）"},
               {"| 姓名 |\n|---|\n| 王𰀁 |\n", "𰀁（U+30001）"},
               {"# 𰀂案\n\n正文\n", "𰀂（U+30002）"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.markdown);
    auto doc = parseLegalDocument(c.markdown);
    ASSERT_TRUE(doc.ok());
    auto pdf = buildLegalDocumentPDFWithMetadata(*doc, "张律师", "", "Office");
    ASSERT_FALSE(pdf.ok());
    // rfind with position 0 can only match at the start, so this is a prefix test; the message may
    // go on after the named character.
    EXPECT_EQ(pdf.error().Text().rfind("文书含有交付字体无法显示的字：" + c.named, 0), 0u) << pdf.error().Text();
  }
}

// One table for each layout: three short columns, seven columns, and a cell too long for a row.
// What tells them apart in the extracted text is the labels the card and block layouts add.
TEST_F(LegalPdfTest, TablesAsGridCardsOrBlocks) {
  const std::string grid = Text(Pdf("标题\n\n| 甲方 | 乙方 | 金额 |\n|---|---|---|\n| 张 | 李 | 100 |\n"), {"-layout"});
  EXPECT_NE(grid.find("甲方"), std::string::npos) << grid;
  EXPECT_NE(grid.find("100"), std::string::npos) << grid;

  const std::string cards = Text(Pdf("标题\n\n| a | b |  | d | e | f | g |\n|-|-|-|-|-|-|-|\n| 1 | 2 | 3 | 4 | 5 | 6 | 7 |\n"));
  EXPECT_NE(cards.find("表格第1项"), std::string::npos) << cards;
  // The third heading cell is empty, so its value is labelled by column number, while a named
  // column keeps its name, as in "a：1".
  EXPECT_NE(cards.find("第3列：3"), std::string::npos) << cards;
  EXPECT_NE(cards.find("a：1"), std::string::npos) << cards;

  LegalDocument tall{.title = "长表", .blocks = {}};
  LegalBlock table{.kind = LegalBlockKind::kTable, .tableHead = true};
  // The long cell holds 8 characters 400 times, 3200 in all. The table is built by hand as rows of
  // cells of runs, so it does not pass through the markdown parser.
  table.table = {{{LegalRun{.text = "列一"}}, {LegalRun{.text = "列二"}}},
                 {{LegalRun{.text = Repeat("很长的单元格内容", 400)}}, {LegalRun{.text = "短"}}}};
  tall.blocks.push_back(table);
  const std::string blocks = Text(Pdf(tall));
  EXPECT_NE(blocks.find("第1列：很长的单元格内容"), std::string::npos);
  EXPECT_NE(blocks.find("第2列：短"), std::string::npos);

  // A table that runs onto the next page names its columns there again.
  std::string md = "证据目录\n\n| 证据名称 | 证明目的 | 页码 |\n|---|---|---|\n";
  for (int i = 1; i <= 90; ++i) md += "| 证据" + std::to_string(i) + " | 借款事实 | " + std::to_string(i) + " |\n";
  const std::string long_table = Pdf(md);
  // Options "-f 2 -l 2" limit the extraction to page two, so a heading found here cannot be the
  // one from page one.
  const std::string second = Text(long_table, {"-f", "2", "-l", "2"});
  EXPECT_NE(second.find("证明目的"), std::string::npos) << second;
  // The first and last hit agree when the heading is not repeated on page one, so the repetition
  // belongs to the page break and not to each row.
  EXPECT_EQ(Text(long_table, {"-f", "1", "-l", "1"}).find("证明目的"), Text(long_table, {"-f", "1", "-l", "1"}).rfind("证明目的"));
}

// Covers invalid UTF-8 in title and creator, control characters, markup characters, an extreme
// list depth and a heading without runs. The build must succeed and the readable text must survive
// unchanged.
TEST_F(LegalPdfTest, HostileTextIsDrawnNotObeyed) {
  LegalDocument doc{.title = "标题\xff\x01", .blocks = {}};
  doc.blocks.push_back(LegalBlock{.kind = LegalBlockKind::kParagraph, .runs = {LegalRun{.text = "控制\x07字符\x1b与<>&()\\"}}});
  // At 6 mm a level, depth 5000 would be an indent of 30 m on a page 210 mm wide, yet the item's
  // text must still be found.
  doc.blocks.push_back(LegalBlock{.kind = LegalBlockKind::kListItem, .runs = {LegalRun{.text = "• 极深"}}, .listDepth = 5000});
  doc.blocks.push_back(LegalBlock{.kind = LegalBlockKind::kHeading, .level = 3, .runs = {}});
  const std::string text = Text(Pdf(doc, "作者\xc3"));
  EXPECT_NE(text.find("字符"), std::string::npos) << text;
  EXPECT_NE(text.find("<>&()\\"), std::string::npos) << text;
  EXPECT_NE(text.find("极深"), std::string::npos) << text;
}

// Each of the 300 rounds adds a heading, paragraph, list item, quote, code block and rule. Finding
// the paragraph numbered 299 shows that drawing reached the last round.
TEST_F(LegalPdfTest, EveryBlockKindOfALargeDocumentIsDrawn) {
  std::string md = "标题\n\n";
  for (int i = 0; i < 300; ++i) {
    md += "## 第" + std::to_string(i) + "节\n\n正文段落" + std::to_string(i) + "。\n\n- 列表项\n\n> 引用\n\n```\n代码\n```\n\n---\n\n";
  }
  const std::string text = Text(Pdf(md));
  EXPECT_NE(text.find("正文段落299。"), std::string::npos);
  // The total page count is left out of the search, so a change in spacing does not break the
  // test.
  EXPECT_NE(text.find("第1/"), std::string::npos);
}

// Where a reader's extraction finds a line: the left and right edge of the first line holding
// `text`, in millimetres.
std::pair<double, double> LineEdges(const std::string& bbox, const std::string& text) {
  // Searches for the text first and then backwards for the line element that encloses it, so a
  // part of a line is enough: "张三" gives the edges of the whole line "律师：张三". Either one missing
  // gives {-1, -1}, which no expected position comes near.
  const size_t at = bbox.find(text);
  const size_t line = bbox.rfind("<line ", at);
  if (at == std::string::npos || line == std::string::npos) return {-1, -1};
  auto attribute = [&](const char* name) {
    // Starting at the line element picks the line's own attribute, since those of its words come
    // later in the output.
    const size_t start = bbox.find(name, line) + std::string_view(name).size();
    // The tool reports points, 72 to the inch, so 72 becomes 25.4 mm.
    return std::stod(bbox.substr(start, bbox.find('"', start) - start)) * 25.4 / 72;
  };
  return {attribute("xMin=\""), attribute("xMax=\"")};
}

// Positions are in millimetres on a page 210 wide with side margins of 31.75; text sits a further
// 1.2 in. Depth 2 gives 31.75 + 12 + 1.2 = 44.95, the signature ends at 177.05, and "此致" starts at
// 32.95 + 8.47 = 41.42. The tolerance of 1 mm is far smaller than any of these indents.
TEST_F(LegalPdfTest, LinesSitWhereTheirKindPutsThem) {
  LegalDocument doc{.title = "版式", .blocks = {}};
  doc.blocks.push_back(LegalBlock{.kind = LegalBlockKind::kListItem, .runs = {LegalRun{.text = "• 二级列表"}}, .listDepth = 2});
  doc.blocks.push_back(LegalBlock{.kind = LegalBlockKind::kParagraph, .runs = {LegalRun{.text = "律师：张三"}}});
  doc.blocks.push_back(LegalBlock{.kind = LegalBlockKind::kParagraph, .runs = {LegalRun{.text = "此致"}}});
  doc.blocks.push_back(LegalBlock{.kind = LegalBlockKind::kParagraph, .runs = {LegalRun{.text = "某某区人民法院"}}});
  doc.blocks.push_back(LegalBlock{.kind = LegalBlockKind::kHeading, .level = 1, .runs = {LegalRun{.text = "居中标题"}}});
  WriteBytes(dir_ / "layout.pdf", Pdf(doc));
  const std::string bbox = RunTool({"pdftotext", "-bbox-layout", (dir_ / "layout.pdf").string(), "-"}, dir_.path()).out;
  EXPECT_NEAR(LineEdges(bbox, "二级列表").first, 43.75 + 1.2, 1.0) << bbox;   // depth 2: 6 mm a level
  EXPECT_NEAR(LineEdges(bbox, "张三").second, 210 - 31.75 - 1.2, 1.0) << bbox;  // a signature ends right
  // As pleadings set them: "此致" two characters in (12 pt each), the court flush left.
  EXPECT_NEAR(LineEdges(bbox, "此致").first, 31.75 + 1.2 + 2 * 12 * 25.4 / 72, 1.0) << bbox;
  EXPECT_NEAR(LineEdges(bbox, "某某区人民法院").first, 31.75 + 1.2, 1.0) << bbox;
  const auto [title_left, title_right] = LineEdges(bbox, "居中标题");
  // Half of 210 mm; the middle of the line is compared because its edges depend on the width of
  // the glyphs.
  EXPECT_NEAR((title_left + title_right) / 2, 105, 1.0) << bbox;
}

// The darkest grey of a page column band, as a reader's rendering at 144 dpi shows it.
int DarkestInColumns(const std::string& pgm, int from, int to) {
  std::istringstream in(pgm);
  std::string magic;
  int width = 0, height = 0, depth = 0;
  in >> magic >> width >> height >> depth;
  // Exactly one whitespace byte separates the header from the pixels. Leaving it in would shift
  // each pixel by one column.
  in.get();
  const std::string pixels((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Anything but a binary grey image with enough bytes gives -1, so the loop below stays inside
  // the string.
  if (magic != "P5" || pixels.size() < static_cast<size_t>(width) * height) return -1;
  int darkest = 255;
  for (int y = 0; y < height; ++y) {
    // The cast keeps bytes above 127 from turning negative where char is signed, and adding 0
    // makes the value an int so that std::min sees two equal types.
    for (int x = from; x <= to && x < width; ++x) darkest = std::min(darkest, static_cast<unsigned char>(pixels[y * width + x]) + 0);
  }
  return darkest;
}

// Drawing a grey rule before a table shows whether the rule's colour leaks into the borders drawn
// after it.
TEST_F(LegalPdfTest, ARuleLeavesLaterBordersBlack) {
  if (RunTool({"sh", "-c", "command -v pdftoppm"}, dir_.path()).exit_code != 0) GTEST_SKIP() << "pdftoppm missing";
  WriteBytes(dir_ / "rule.pdf", Pdf("标题\n\n---\n\n| a | b |\n|---|---|\n| 1 | 2 |\n"));
  // With -singlefile the tool writes page.pgm without a page number in the name, which is the name
  // opened below.
  ASSERT_EQ(RunTool({"pdftoppm", "-gray", "-r", "144", "-singlefile", "-f", "1", "-l", "1", (dir_ / "rule.pdf").string(),
                     (dir_ / "page").string()},
                    dir_.path())
                .exit_code,
            0);
  std::ifstream page(dir_ / "page.pgm", std::ios::binary);
  const std::string pgm((std::istreambuf_iterator<char>(page)), std::istreambuf_iterator<char>());
  // The table's left border lies on the text's left edge, 31.75 mm (180 px) in, crossed only by
  // the grey rule; a border drawn in the rule's grey never gets darker than it.
  const int darkest = DarkestInColumns(pgm, 177, 183);
  ASSERT_GE(darkest, 0) << "no page image";
  EXPECT_LT(darkest, 100);
}

// The largest document the model accepts: both writers still produce a file a reader opens.
TEST_F(LegalPdfTest, TheLargestAcceptedDocumentStillRendersInBothFormats) {
  // Each of the 4900 paragraphs carries its own number and 32 repeated characters. The document is
  // parsed once and given to both writers, so they are tried on the same blocks.
  std::string md = "标题\n\n";
  for (int i = 0; i < 4900; ++i) md += "第" + std::to_string(i) + "段" + Repeat("正文内容", 8) + "。\n\n";
  auto doc = parseLegalDocument(md);
  ASSERT_TRUE(doc.ok()) << doc.error().Text();
  const std::string pdf = Pdf(*doc);
  WriteBytes(dir_ / "big.pdf", pdf);
  const testing::ToolRun info = RunTool({"pdfinfo", (dir_ / "big.pdf").string()}, dir_.path());
  EXPECT_EQ(info.exit_code, 0);
  EXPECT_NE(info.out.find("Pages:"), std::string::npos);
  auto docx = buildLegalDocumentDOCXWithMetadata(*doc, "张律师", "某律所", "Office");
  ASSERT_TRUE(docx.ok()) << docx.error().Text();
  WriteBytes(dir_ / "big.docx", *docx);
  // unzip -t reads each entry and checks its checksum without extracting anything.
  EXPECT_EQ(RunTool({"unzip", "-tq", (dir_ / "big.docx").string()}, dir_.path()).exit_code, 0);
}

}  // namespace
}  // namespace vusk::desktop
