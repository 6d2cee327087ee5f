/*
 * Builds DOCX packages from short Markdown samples or a hand-made document model and checks them
 * from outside, with the tools a reader of the file would use: unzip for the parts, pugixml for
 * the XML, HarfBuzz for the embedded fonts, LibreOffice and the PDF tools for the printed result.
 * Most tests go through Docx to get the package bytes and through Part to get one part back as
 * text. The fixture gives each test a directory of its own and skips when the delivery fonts can't
 * be loaded. Exact markup strings are compared in places, so a change to the writer's attribute
 * order or spacing shows up here as well as a change of layout.
 */
#include "desktop/delivery/legal_docx_writer.h"

#include <gtest/gtest.h>
#include <hb-ot.h>
#include <hb.h>
#include <pugixml.hpp>

#include <filesystem>

#include "desktop/delivery/legal_delivery_fonts.h"
#include "desktop/delivery/legal_delivery_test_support.h"
#include "desktop/delivery/legal_font_subset.h"
#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

using testing::RunTool;
using testing::TempDir;
using testing::WriteBytes;

// Goes the full way from Markdown through the parser to the package. The checks are EXPECT because
// ASSERT can't be used in a function that returns a value; a failed build is reported and comes
// back as an empty string.
std::string Docx(const std::string& markdown, std::string_view creator = "张律师", std::string_view company = "某律所") {
  auto doc = parseLegalDocument(markdown);
  EXPECT_TRUE(doc.ok()) << doc.error().Text();
  auto bytes = buildLegalDocumentDOCXWithMetadata(*doc, creator, company, "Office");
  EXPECT_TRUE(bytes.ok()) << bytes.error().Text();
  return bytes.ok() ? *bytes : std::string();
}

// The text of one part, read by unzip as a reader of the file would.
std::string Part(const TempDir& dir, const std::string& docx, const std::string& part) {
  // Every call writes the package again under the same name, so a test may look at several
  // packages in turn and the part always comes from the one just passed in.
  WriteBytes(dir / "out.docx", docx);
  std::string pattern;  // unzip reads the name as a pattern: "[" must be quoted
  // "[Content_Types].xml" becomes "\[Content_Types\].xml"; unquoted, the brackets would be a set
  // that stands for a single character and the part would not be found.
  for (char c : part) pattern += (c == '[' || c == ']') ? std::string("\\") + c : std::string(1, c);
  return RunTool({"unzip", "-p", (dir / "out.docx").string(), pattern}, dir.path()).out;
}

class LegalDocxTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so the bodies may use the loaded fonts
  // without checking again.
  void SetUp() override {
    if (!legalDeliveryFonts().ok()) GTEST_SKIP() << "Noto Serif CJK is not installed";
  }
  TempDir dir_;
};

TEST_F(LegalDocxTest, PackageHoldsThePartsInOrderAndIsStable) {
  const std::string md = "民事起诉状\n\n原告诉称，被告应当赔偿。\n";
  const std::string docx = Docx(md);
  EXPECT_EQ(docx, Docx(md));  // no time stamp varies
  WriteBytes(dir_ / "out.docx", docx);
  // With -Z1 unzip prints bare names, one a line, in the order of the archive's directory, so
  // comparing the whole output checks the order as well as the set. This text needs no second
  // face, hence one font part.
  const testing::ToolRun names = RunTool({"unzip", "-Z1", (dir_ / "out.docx").string()}, dir_.path());
  EXPECT_EQ(names.exit_code, 0);
  EXPECT_EQ(names.out,
            "[Content_Types].xml\n_rels/.rels\ndocProps/app.xml\ndocProps/core.xml\nword/document.xml\n"
            "word/styles.xml\nword/settings.xml\nword/fontTable.xml\nword/_rels/document.xml.rels\n"
            "word/_rels/fontTable.xml.rels\nword/fonts/HalvaneSongti-Regular.odttf\nword/footer1.xml\n");
  // Here unzip reads every entry and checks its CRC, which listing the names does not do.
  EXPECT_EQ(RunTool({"unzip", "-tq", (dir_ / "out.docx").string()}, dir_.path()).exit_code, 0);
  EXPECT_NE(Part(dir_, docx, "word/document.xml").find("民事起诉状"), std::string::npos);
  EXPECT_NE(Part(dir_, docx, "docProps/core.xml").find("<dc:creator>张律师</dc:creator>"), std::string::npos);
  EXPECT_NE(Part(dir_, docx, "docProps/app.xml").find("<Company>某律所</Company>"), std::string::npos);
}

// The family name and whether each code point has a glyph, as a reader of the embedded font sees them.
struct EmbeddedFace {
  unsigned faces = 0;
  std::string family;
  std::vector<bool> covers;
};

// Fills one flag per probe, in the order of the probes, so callers compare against a plain list of
// booleans.
EmbeddedFace ReadFace(const std::string& font, std::u32string_view probes) {
  EmbeddedFace out;
  // The read-only mode lets HarfBuzz use the string's bytes in place, with no copy; the string
  // must stay alive and unchanged until the blob is destroyed at the end of this function.
  hb_blob_t* blob = hb_blob_create(font.data(), static_cast<unsigned>(font.size()), HB_MEMORY_MODE_READONLY, nullptr, nullptr);
  out.faces = hb_face_count(blob);
  hb_face_t* face = hb_face_create(blob, 0);
  char name[256] = {};
  // Goes in as the size of the buffer and comes out as the length of the name; HarfBuzz ends the
  // name with a null, so it can be assigned as a C string.
  unsigned size = sizeof(name);
  hb_ot_name_get_utf8(face, HB_OT_NAME_ID_FONT_FAMILY, hb_language_from_string("en", -1), &size, name);
  out.family = name;
  hb_font_t* hb_font = hb_font_create(face);
  for (char32_t c : probes) {
    hb_codepoint_t glyph = 0;
    // Only whether the character map has an entry matters; the glyph number itself changes with
    // each subset.
    out.covers.push_back(hb_font_get_nominal_glyph(hb_font, c, &glyph) != 0);
  }
  hb_font_destroy(hb_font);
  hb_face_destroy(face);
  hb_blob_destroy(blob);
  return out;
}

// The one embedded face: TrueType outlines (what Word embeds), cut to the document's glyphs.
TEST_F(LegalDocxTest, TheEmbeddedFontIsOneTrueTypeFaceCutToTheUsedGlyphs) {
  const std::string docx = Docx("标题\n\n**正文**见[链接](https://example.com/x)。");
  const LegalDeliveryFonts* fonts = *legalDeliveryFonts();
  const std::string part = "word/fonts/HalvaneSongti-Regular.odttf";
  const std::string stored = Part(dir_, docx, part);
  // The format XORs just the first 32 bytes with the key, so applying the same function again
  // gives the plain font.
  const std::string plain = obfuscateLegalDOCXFont(stored, kLegalDOCXRegularFontKey);
  EXPECT_NE(stored.substr(0, 32), plain.substr(0, 32));
  // The length is given because the signature starts with a null byte; without it the expected
  // string would be empty.
  EXPECT_EQ(plain.substr(0, 4), std::string("\0\1\0\0", 4)) << "TrueType outlines, not CFF (OTTO)";
  EXPECT_TRUE(fontFaceHasTrueTypeOutlines(plain, 0));
  EXPECT_LT(plain.size(), size_t{1} << 20);  // the installed collection is tens of megabytes
  // The subset has to be less than a twentieth of the font it was cut from.
  EXPECT_LT(plain.size() * 20, fonts->docx.size());
  // The probes cover the title, the bold text, the link text and the full-width bracket the writer
  // itself puts round a link's address. The 7 stands nowhere in the document, yet must be there:
  // page numbers are worked out by the program that opens the file. The last character is not
  // used, so it must be missing.
  const EmbeddedFace face = ReadFace(plain, U"标正链）7龘");
  EXPECT_EQ(face.faces, 1u);
  EXPECT_EQ(face.family, kLegalDocxFontFamily);
  EXPECT_EQ(face.covers, (std::vector<bool>{true, true, true, true, true, false}));
  const std::string table = Part(dir_, docx, "word/fontTable.xml");
  EXPECT_NE(table.find(kLegalDOCXRegularFontKey), std::string::npos);
  EXPECT_NE(table.find(std::string("w:name=\"") + kLegalDocxFontFamily + "\""), std::string::npos) << table;
  EXPECT_EQ(obfuscateLegalDOCXFont(obfuscateLegalDOCXFont("0123456789abcdef0123456789abcdef!", kLegalDOCXRegularFontKey),
                                   kLegalDOCXRegularFontKey),
            "0123456789abcdef0123456789abcdef!");
}

// Characters the main face lacks (CJK Extension A) are drawn from a second embedded TrueType
// face, cut to just those; what neither face has (Extension G) stays in the main face's run.
TEST_F(LegalDocxTest, CharactersTheMainFaceLacksComeFromASecondEmbeddedFace) {
  const std::string docx = Docx("标题\n\n被告：李㐀，王㵘，张𰀀。");
  const std::string table = Part(dir_, docx, "word/fontTable.xml");
  EXPECT_NE(table.find(std::string("w:name=\"") + kLegalDocxFallbackFamily + "\""), std::string::npos) << table;
  EXPECT_NE(table.find(kLegalDOCXFallbackFontKey), std::string::npos) << table;
  const std::string plain =
      obfuscateLegalDOCXFont(Part(dir_, docx, "word/fonts/HalvaneSongti-Fallback.odttf"), kLegalDOCXFallbackFontKey);
  EXPECT_TRUE(fontFaceHasTrueTypeOutlines(plain, 0));
  EXPECT_LT(plain.size(), size_t{1} << 18);  // the installed face is over twenty megabytes
  // The third probe is in the document but belongs to the main face, so finding it here would mean
  // the second subset was cut from all the text.
  const EmbeddedFace face = ReadFace(plain, U"㐀㵘李");
  EXPECT_EQ(face.family, kLegalDocxFallbackFamily);
  EXPECT_EQ(face.covers, (std::vector<bool>{true, true, false}));  // only what the main face lacks
  const std::string main = obfuscateLegalDOCXFont(Part(dir_, docx, "word/fonts/HalvaneSongti-Regular.odttf"),
                                                  kLegalDOCXRegularFontKey);
  EXPECT_EQ(ReadFace(main, U"李㐀").covers, (std::vector<bool>{true, false}));

  const std::string body = Part(dir_, docx, "word/document.xml");
  pugi::xml_document parsed;
  ASSERT_TRUE(parsed.load_string(body.c_str()));
  // Finds a run by its whole text, so it also checks where runs are split: the sentence must fall
  // into "被告：李", "㐀", "，王", "㵘" and "，张𰀀。". A run split elsewhere is not found and gives an empty
  // name, which equals neither family.
  auto face_of = [&](const char* text) {
    const pugi::xpath_node run = parsed.select_node((std::string("//w:r[w:t='") + text + "']").c_str());
    return std::string(run.node().select_node("w:rPr/w:rFonts").node().attribute("w:eastAsia").value());
  };
  EXPECT_EQ(face_of("㐀"), kLegalDocxFallbackFamily) << body;
  EXPECT_EQ(face_of("㵘"), kLegalDocxFallbackFamily) << body;
  EXPECT_EQ(face_of("，张𰀀。"), kLegalDocxFontFamily) << body;
  EXPECT_EQ(face_of("被告：李"), kLegalDocxFontFamily) << body;

  // Common text carries no second face.
  const std::string common = Docx("标题\n\n正文。");
  EXPECT_EQ(Part(dir_, common, "word/fontTable.xml").find(kLegalDocxFallbackFamily), std::string::npos);
}

// A plain TEST without the fixture, so the malformed inputs are tried even where the fonts are not
// installed; only the last check needs a real font.
TEST(LegalFontSubsetTest, RefusesWhatIsNoFontFace) {
  const std::set<char32_t> used = {U'甲'};
  struct Case {
    std::string file;
    unsigned face;
  } cases[] = {{"", 0}, {"not a font at all", 0}, {std::string(64, '\0'), 0}};
  for (const Case& c : cases) EXPECT_FALSE(subsetLegalFont(c.file, c.face, used).ok()) << c.file.size();
  const auto fonts = legalDeliveryFonts();
  if (!fonts.ok()) GTEST_SKIP() << "Noto Serif CJK is not installed";
  // A real font file with a face index far beyond its end must be refused too, not replaced by
  // another face.
  EXPECT_FALSE(subsetLegalFont((*fonts)->regular, 999, used).ok());
}

TEST_F(LegalDocxTest, HostileTextStaysWellFormed) {
  // Each kind of trouble has its place: markup and quotes in the title, a control character and
  // "]]>" in the body, a table row shorter than its header, and an invalid byte in the creator.
  const std::string docx = Docx("标题 <&>\"'\n\n正文\x07含<w:p>与]]>和&amp;，\n\n| a\x01 | <b> |\n|---|---|\n| 1 |\n",
                                "作者\xff\x01<", "公司&\"");
  for (const char* part : {"word/document.xml", "docProps/core.xml", "docProps/app.xml", "word/styles.xml",
                           "word/settings.xml", "word/fontTable.xml", "word/footer1.xml", "[Content_Types].xml"}) {
    const std::string xml = Part(dir_, docx, part);
    pugi::xml_document parsed;
    EXPECT_TRUE(parsed.load_string(xml.c_str())) << part;
  }
  const std::string body = Part(dir_, docx, "word/document.xml");
  // Markdown turns the entity "&amp;" into a bare "&" first, and the writer escapes that once, so
  // the part shows "&amp;" and not "&amp;amp;".
  EXPECT_NE(body.find("正文\uFFFD含&lt;w:p&gt;与]]&gt;和&amp;"), std::string::npos);
  // Tab, CR and LF become references because an XML reader would otherwise turn them into spaces
  // in attributes and fold CR LF into one LF in text. The last byte opens a two-byte sequence that
  // never ends, and counts as one invalid byte.
  EXPECT_EQ(xmlEscape("a\tb\r\n\"'\x01\xc3"), "a&#x9;b&#xD;&#xA;&#34;&#39;\uFFFD\uFFFD");
}

TEST_F(LegalDocxTest, LayoutOfBlocks) {
  // A short header row, as a table of uneven rows may come.
  LegalDocument uneven{.title = "表", .blocks = {}};
  // Set up directly in the model, as rows of cells of runs, with two cells in the header and three
  // below; the widest row sets the number of columns.
  LegalBlock table{.kind = LegalBlockKind::kTable, .tableHead = true};
  table.table = {{{LegalRun{.text = "a"}}, {LegalRun{.text = "b"}}},
                 {{LegalRun{.text = "1"}}, {LegalRun{.text = "2"}}, {LegalRun{.text = "3"}}}};
  uneven.blocks.push_back(table);
  const std::string padded = Part(dir_, *buildLegalDocumentDOCXWithMetadata(uneven, "", "", "Office"), "word/document.xml");
  // The columns share one width evenly: three of 2768 make 8304 twentieths of a point.
  EXPECT_NE(padded.find(R"(<w:gridCol w:w="2768"/>)"), std::string::npos);
  // The header's missing third cell is filled in with a single space and keeps the header's
  // shading and bold; the closing row tag in the pattern shows it is the last cell.
  EXPECT_NE(padded.find(R"(<w:tc><w:tcPr><w:tcW w:w="2768" w:type="dxa"/><w:shd w:val="clear" w:color="auto" w:fill="EDEDED"/><w:vAlign w:val="center"/></w:tcPr><w:p><w:pPr><w:spacing w:before="60" w:after="60" w:line="300" w:lineRule="auto"/><w:ind w:firstLine="0"/><w:jc w:val="left"/></w:pPr><w:r><w:rPr><w:rFonts w:ascii="AR PL UMing CN" w:hAnsi="AR PL UMing CN" w:eastAsia="AR PL UMing CN" w:cs="AR PL UMing CN" w:hint="eastAsia"/><w:sz w:val="21"/><w:szCs w:val="21"/><w:lang w:val="zh-CN" w:eastAsia="zh-CN"/><w:b/><w:bCs/></w:rPr><w:t xml:space="preserve"> </w:t></w:r></w:p></w:tc></w:tr>)"),
            std::string::npos);

  const std::string body = Part(dir_, Docx("标题\n\n"
                                           "| 1 | 2 | 3 | 4 | 5 | 6 | 7 |\n|-|-|-|-|-|-|-|\n\n"
                                           "申请人：某公司\n\n此致\n\n某某区人民法院\n\n### 三级\n\n#### 四级\n\n"
                                           "[判决](https://example.com/j)\n\n甲\\\n乙\\\n丙\n"),
                                "word/document.xml");
  pugi::xml_document parsed;
  ASSERT_TRUE(parsed.load_string(body.c_str()));
  auto tables = parsed.select_nodes("//w:tbl");
  ASSERT_EQ(tables.size(), 1u);
  // The same width over seven columns: 8304 / 7 is 1186 after rounding down.
  EXPECT_EQ(std::string(tables[0].node().select_node(".//w:gridCol").node().attribute("w:w").value()), "1186");
  EXPECT_NE(body.find(R"(<w:ind w:left="4320" w:firstLine="0"/><w:jc w:val="left"/></w:pPr>)"), std::string::npos);
  // As pleadings set them: "此致" two characters in, the court flush left.
  const std::string run_props = R"(</w:pPr><w:r><w:rPr><w:rFonts w:ascii="AR PL UMing CN" w:hAnsi="AR PL UMing CN" w:eastAsia="AR PL UMing CN" w:cs="AR PL UMing CN" w:hint="eastAsia"/><w:sz w:val="24"/><w:szCs w:val="24"/><w:lang w:val="zh-CN" w:eastAsia="zh-CN"/></w:rPr><w:t xml:space="preserve">)";
  // Text of size 24 is in half-points, so 12 points or 240 twentieths a character, and two
  // characters make 480. The second attribute says the same in hundredths of a character, 200.
  EXPECT_NE(body.find(R"(<w:ind w:firstLine="480" w:firstLineChars="200"/><w:jc w:val="both"/>)" + run_props + "此致"),
            std::string::npos);
  // The indent in characters takes precedence over the one in twentieths where both are given, so
  // flush left needs both at zero.
  EXPECT_NE(body.find(R"(<w:ind w:firstLine="0" w:firstLineChars="0"/><w:jc w:val="both"/>)" + run_props + "某某区人民法院"),
            std::string::npos);
  // Looks only at bold set on the run itself; bold that comes from a paragraph style does not
  // count.
  auto heading_bold = [&](const char* text) {
    const pugi::xpath_node run = parsed.select_node(
        (std::string("//w:r[w:t='") + text + "']").c_str());
    return !run.node().select_node("w:rPr/w:b").node().empty();
  };
  EXPECT_FALSE(heading_bold("三级"));
  EXPECT_TRUE(heading_bold("四级"));
  // The address is written into the run's own text after the link's words, so it can still be read
  // on paper.
  EXPECT_NE(body.find(R"(<w:u w:val="single"/><w:color w:val="0563C1"/></w:rPr><w:t xml:space="preserve">判决（https://example.com/j）</w:t>)"),
            std::string::npos);
  // A backslash at the end of a Markdown line is a hard break, which stays inside the run as a
  // break element and starts no new paragraph.
  EXPECT_NE(body.find(R"(甲</w:t><w:br/><w:t xml:space="preserve">乙</w:t><w:br/>)"), std::string::npos);
}

// A complaint's claims stay body text under their heading; a short line without closing
// punctuation is still a heading.
TEST_F(LegalDocxTest, APleadingsClaimsAreBodyTextUnderTheirHeading) {
  // The first two numbered lines end in "；" and "。" and so are claims; the third has the same kind
  // of number but no closing punctuation, which makes it a heading.
  const std::string body = Part(dir_, Docx("民事起诉状\n\n## 诉讼请求\n\n"
                                           "一、判令被告支付货款人民币386,400元及逾期付款利息；\n\n"
                                           "二、判令被告王美玲承担连带清偿责任。\n\n三、其他事项\n\n事实与理由：略。\n"),
                                "word/document.xml");
  pugi::xml_document parsed;
  ASSERT_TRUE(parsed.load_string(body.c_str()));
  // Joins the text of all runs before comparing, since a paragraph may be split into several. A
  // paragraph without a style gives an empty string and a missing paragraph gives "(none)", so the
  // checks for body text can't pass on text that was lost.
  auto style_of = [&](const std::string& start) -> std::string {
    for (const pugi::xpath_node& p : parsed.select_nodes("//w:p")) {
      std::string text;
      for (const pugi::xpath_node& t : p.node().select_nodes(".//w:t")) text += t.node().text().get();
      if (text.starts_with(start)) return p.node().select_node("w:pPr/w:pStyle").node().attribute("w:val").value();
    }
    return "(none)";
  };
  EXPECT_EQ(style_of("诉讼请求"), "Heading1");
  EXPECT_EQ(style_of("一、判令"), "");
  EXPECT_EQ(style_of("二、判令"), "");
  EXPECT_EQ(style_of("三、其他事项"), "Heading1");
}

// LibreOffice converts the package, once with the system's fonts and once seeing no installed
// Chinese font, so the face in its output can only come from the package itself.
TEST_F(LegalDocxTest, OpensInLibreOfficeWithItsOwnFont) {
  // "command" is built into the shell, so it has to be run through sh.
  if (RunTool({"sh", "-c", "command -v soffice"}, dir_.path()).exit_code != 0) GTEST_SKIP() << "LibreOffice missing";
  std::string md = "阶段工作报告\n\n一、已完成工作\n\n| 事项 | 日期 | 结果 |\n|---|---|---|\n| 立案 | 3月1日 | 受理 |\n\n"
                   "见[公告](https://example.com/a)。\n\nA\\*B &amp; C\n\n被告：李㐀，王㵘。\n\n";
  // Enough paragraphs to fill more than one page, which the footer checks for page 1 and page 2 of
  // 2 depend on.
  for (int i = 0; i < 40; ++i) md += "本所已向法院提交证据目录及证据材料，并与对方当事人进行了调解沟通。\n\n";
  const std::string docx = Docx(md);
  EXPECT_LT(docx.size(), size_t{1} << 20);
  WriteBytes(dir_ / "report.docx", docx);
  const std::string body = Part(dir_, docx, "word/document.xml");
  // The angle brackets round the last pattern require the whole paragraph to be in one text
  // element, with the escaped star and the entity already resolved.
  for (const char* want : {R"(<w:pStyle w:val="Title"/>)", R"(<w:pStyle w:val="Heading1"/>)", ">A*B &amp; C<"}) {
    EXPECT_NE(body.find(want), std::string::npos) << want;
  }
  // Latin fonts only: LibreOffice needs some font to start.
  WriteBytes(dir_ / "fonts.conf", "<?xml version=\"1.0\"?><fontconfig><dir>/usr/share/fonts/truetype/dejavu</dir><cachedir>" +
                                      (dir_ / "fc-cache").string() + "</cachedir></fontconfig>");
  // An empty entry stands for the system's own font setup; the other is handed to env as a
  // variable setting.
  for (const std::string& fontconfig : {std::string(), "FONTCONFIG_FILE=" + (dir_ / "fonts.conf").string()}) {
    // Without this the second pass could read the PDF left by the first and pass without
    // converting anything.
    std::filesystem::remove(dir_ / "report.pdf");
    std::vector<std::string> argv = {"env"};
    if (!fontconfig.empty()) argv.push_back(fontconfig);
    for (std::string arg : {"soffice", "--headless", "--norestore"}) argv.push_back(arg);
    // A profile inside the test's directory keeps the run apart from the user's own settings and
    // from an instance that is already open.
    argv.push_back("-env:UserInstallation=file://" + (dir_ / "profile").string());
    for (std::string arg : {"--convert-to", "pdf", "--outdir"}) argv.push_back(arg);
    argv.push_back(dir_.path().string());
    argv.push_back((dir_ / "report.docx").string());
    const testing::ToolRun converted = RunTool(argv, dir_.path(), std::chrono::seconds(240));
    ASSERT_EQ(converted.exit_code, 0) << fontconfig << converted.out;
    const testing::ToolRun text = RunTool({"pdftotext", (dir_ / "report.pdf").string(), "-"}, dir_.path());
    EXPECT_NE(text.out.find("阶段工作报告"), std::string::npos) << fontconfig << text.out;
    EXPECT_NE(text.out.find("A*B & C"), std::string::npos) << fontconfig << text.out;
    // The footer reads as the PDF export's does.
    EXPECT_NE(text.out.find("第 1 / 2 页"), std::string::npos) << fontconfig << text.out;
    EXPECT_NE(text.out.find("第 2 / 2 页"), std::string::npos) << fontconfig << text.out;
    const testing::ToolRun fonts = RunTool({"pdffonts", (dir_ / "report.pdf").string()}, dir_.path());
    // Searched for as a part of the output, since PDF font names usually carry a subset prefix.
    EXPECT_NE(fonts.out.find("UMingCN"), std::string::npos) << fontconfig << fonts.out;
    // The names of Extension A print, from the second face the package carries.
    EXPECT_NE(text.out.find("李㐀"), std::string::npos) << fontconfig << text.out;
    EXPECT_NE(text.out.find("王㵘"), std::string::npos) << fontconfig << text.out;
    EXPECT_NE(fonts.out.find("HanaMinA"), std::string::npos) << fontconfig << fonts.out;
  }
}

}  // namespace
}  // namespace vusk::desktop
