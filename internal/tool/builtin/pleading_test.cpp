/*
 * Checks the filling of Word court forms at three levels: placeholder replacement on XML strings,
 * the fill tool run against a temporary workspace, and the listing tool with its index. The
 * helpers build small .docx packages with libzip and read them back, so the expectations are on
 * run text and zip entries rather than on raw output bytes. The PleadingTools fixture points
 * VUSK_PLEADING_TEMPLATES at a temporary template folder and keeps one call context per test,
 * which lets a file observed between two fills count for the second. Error texts are mostly
 * compared by prefix, since the tail comes from the parser or the system.
 */
#include "internal/tool/builtin/pleading.h"

#include <sys/stat.h>

#include <pugixml.hpp>
#include <zip.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "internal/evidence/ledger.h"
#include "internal/filecas/filecas.h"
#include "internal/tool/builtin/confine.h"
#include "internal/fileutil/read.h"
#include "tests/support/temp_dir.h"

namespace vusk::builtin {
namespace {

namespace fs = std::filesystem;
using vusk::testing::EnvOverride;
using vusk::testing::TempDir;

// pugixml matches the literal "w:" prefix and ignores namespaces; the declaration is there to make
// the parts valid for a namespace-aware reader such as LibreOffice.
constexpr std::string_view kW =
    "xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"";

std::string Document(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<w:document " +
         std::string(kW) + "><w:body>" + body + "</w:body></w:document>";
}

// The text goes into the XML as it is, so a caller must not pass a raw "<" or "&". The font
// attribute gives the tests something to look for when they check that formatting survives a fill.
std::string WordRun(const std::string& text) {
  return "<w:r><w:rPr><w:rFonts w:eastAsia=\"Noto Serif CJK SC\"/></w:rPr><w:t "
         "xml:space=\"preserve\">" + text + "</w:t></w:r>";
}

std::string Para(const std::string& runs) { return "<w:p>" + runs + "</w:p>"; }

// A Word form with the placeholders split over runs as Word leaves them after editing.
std::string FormBody() {
  // Joined, the first paragraph reads 原告：{{T:原告.姓名}}，性别：{{C:原告.性别=男}}男 {{C:原告.性别=女}}女, with the
  // name placeholder cut in two by a run border and a w:proofErr element. The table cell checks
  // that paragraphs below the top level are found. In the last paragraph {{T:未提供}} has no value in
  // these tests and becomes empty, while {{其他}} has neither T: nor C: and stays.
  return Para(WordRun("原告：") + WordRun("{{T:原告") + "<w:proofErr w:type=\"spellStart\"/>" +
              WordRun(".姓名}}") + WordRun("，性别：") + WordRun("{{C:原告.性别=男}}男 ") +
              WordRun("{{C:原告.性别=女}}女")) +
         "<w:tbl><w:tr><w:tc>" + Para(WordRun("诉讼请求：{{T:facts.请求}}")) +
         "</w:tc></w:tr></w:tbl>" + Para(WordRun("{{T:未提供}}保留{{其他}}"));
}

// Writes the files in order; names under word/media/ are stored, the rest deflated.
void WriteZip(const fs::path& path, const std::vector<std::pair<std::string, std::string>>& files) {
  // An ASSERT in here returns from this helper alone; the calling test goes on with the failure
  // recorded.
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& [name, data] : files) {
    // The final 0 means libzip neither copies nor frees the buffer. It is read as late as
    // zip_close, so `files` must stay alive until then.
    zip_source_t* s = zip_source_buffer(z, data.data(), data.size(), 0);
    zip_int64_t i = zip_file_add(z, name.c_str(), s, ZIP_FL_ENC_UTF_8);
    ASSERT_GE(i, 0);
    const bool stored = name.rfind("word/media/", 0) == 0;
    zip_set_file_compression(z, i, stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
  }
  ASSERT_EQ(zip_close(z), 0);
}

void WriteDocx(const fs::path& path, const std::string& document_xml) {
  // The footer holds a placeholder of its own to show that parts other than word/document.xml are
  // not filled. The seal's length is given as 6 because its bytes contain a NUL, at which a plain
  // C string would end after 4.
  WriteZip(path,
           {{"[Content_Types].xml",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
             "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"><Default "
             "Extension=\"rels\" "
             "ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/><Default "
             "Extension=\"xml\" ContentType=\"application/xml\"/><Override "
             "PartName=\"/word/document.xml\" "
             "ContentType=\"application/"
             "vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/></Types>"},
            {"_rels/.rels",
             "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Relationships "
             "xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\"><Relationship "
             "Id=\"rId1\" "
             "Type=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships/"
             "officeDocument\" Target=\"word/document.xml\"/></Relationships>"},
            {"word/document.xml", document_xml},
            {"word/footer1.xml", "<w:ftr " + std::string(kW) + ">{{T:原告.姓名}}</w:ftr>"},
            {"word/media/seal.bin", std::string("\x89PNG\0\x01", 6)}});
}

// Entry names in order, and the content of one entry.
std::pair<std::vector<std::string>, std::string> ReadZip(const std::string& bytes,
                                                         const std::string& want) {
  // The source reads straight from `bytes`, which must outlive the archive handle; the 0 keeps
  // libzip from freeing it.
  zip_error_t ze;
  zip_error_init(&ze);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &ze);
  zip_t* z = zip_open_from_source(src, ZIP_RDONLY, &ze);
  // ASSERT needs a function returning void, so a failed open is recorded here and the null handle
  // is handled by the early return below.
  EXPECT_NE(z, nullptr);
  std::vector<std::string> names;
  std::string content;
  if (z == nullptr) return {};
  for (zip_int64_t i = 0; i < zip_get_num_entries(z, 0); ++i) {
    names.push_back(zip_get_name(z, i, 0));
    zip_stat_t st;
    zip_stat_index(z, i, 0, &st);
    names.back() += st.comp_method == ZIP_CM_STORE ? " (stored)" : "";
    // The " (stored)" mark may already be on the name, so the comparison stops at the first blank:
    // "word/media/seal.bin (stored)" is compared as "word/media/seal.bin". An entry whose own name
    // has a blank could not be fetched this way.
    if (names.back().substr(0, names.back().find(' ')) == want) {
      zip_file_t* f = zip_fopen_index(z, i, 0);
      char buf[4096];
      // zip_fread gives 0 at the end and -1 on failure; either one ends the loop, so a read error
      // shows up as short content.
      zip_int64_t n;
      while ((n = zip_fread(f, buf, sizeof buf)) > 0) content.append(buf, n);
      zip_fclose(f);
    }
  }
  zip_close(z);
  zip_error_fini(&ze);
  return {names, content};
}

// The text of the document's runs, paragraph by paragraph, through a real XML parser.
std::string RunText(const std::string& xml) {
  pugi::xml_document doc;
  // parse_ws_pcdata keeps text nodes made of blanks alone, which the default options would drop
  // from the result.
  EXPECT_TRUE(doc.load_buffer(xml.data(), xml.size(), pugi::parse_default | pugi::parse_ws_pcdata));
  std::string out;
  // The inner query takes descendants at any depth, so text in a paragraph nested inside another
  // would appear twice. The test forms have no such nesting.
  for (pugi::xpath_node p : doc.select_nodes("//w:p")) {
    for (pugi::xpath_node t : p.node().select_nodes(".//w:t")) out += t.node().text().get();
    out += "\n";
  }
  return out;
}

TEST(ReplacePleadingPlaceholders, WorksOnTheRunText) {
  const PleadingValues no_boxes;
  // `want` is RunText output: one line per paragraph, so even an emptied paragraph leaves "\n".
  struct Case {
    const char* name;
    std::string body;
    PleadingValues fields;
    PleadingValues boxes;
    std::string want;
  };
  // Group names: "a=b=c" splits at the last "=" into group "a=b" and option "c", which is selected
  // and gives √; "a=b=d" names another option and "nogroup" has no "=", so both become empty. Kept
  // braces: matches are found in the original text once, so the {{T:b}} brought in by the value of
  // a is not filled. Nested opener: the text from the first "{{" to "}}" contains another "{{", so
  // the scan moves on and replaces just the inner {{T:a}}.
  const Case cases[] = {
      {"split over runs and proofing marks", FormBody(), {{"原告.姓名", "张三"}, {"facts.请求", "还款"}},
       {{"原告.性别", "男"}}, "原告：张三，性别：√男 女\n诉讼请求：还款\n保留{{其他}}\n"},
      {"markup characters stay text", Para(WordRun("{{T:a}}")), {{"a", "A<&>\"'B"}}, no_boxes,
       "A<&>\"'B\n"},
      {"a value's braces are kept", Para(WordRun("{{T:a}}|{{T:b}}")), {{"a", "x{{T:b}}y"}, {"b", "B"}},
       no_boxes, "x{{T:b}}y|B\n"},
      {"group names split at the last =", Para(WordRun("{{C:a=b=c}}{{C:a=b=d}}{{C:nogroup}}")),
       {}, {{"a=b", "c"}}, "√\n"},
      {"selection is exact", Para(WordRun("{{C:g=男}}")), {}, {{"g", " 男"}}, "\n"},
      {"unclosed opener stays", Para(WordRun("{{T:a}} {{T:b")), {{"a", "1"}}, no_boxes, "1 {{T:b\n"},
      {"nested opener: the inner one counts", Para(WordRun("{{T:x{{T:a}}")), {{"a", "1"}}, no_boxes,
       "{{T:x1\n"},
      {"not across paragraphs", Para(WordRun("{{T:a")) + Para(WordRun("}}")), {{"a", "1"}}, no_boxes,
       "{{T:a\n}}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = replacePleadingPlaceholders(Document(c.body), c.fields, c.boxes);
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_EQ(RunText(*out), c.want);
    // Only the text of w:t elements is rewritten, so the run properties beside it must still be
    // there.
    EXPECT_NE(out->find("w:eastAsia=\"Noto Serif CJK SC\""), std::string::npos) << "fonts kept";
  }
}

TEST(ReplacePleadingPlaceholders, RefusesWhatIsNotWellFormed) {
  // Both elements are left open, so parsing fails before any placeholder is looked at. The
  // parser's own reason follows the prefix and is not pinned.
  auto broken = replacePleadingPlaceholders("<w:document><w:p>", {}, {});
  ASSERT_FALSE(broken.ok());
  EXPECT_EQ(broken.error().Text().rfind("模板 word/document.xml 不是合法的 XML: ", 0), 0u);
  // Byte 1 counts within the filled run, "x" being byte 0. It shows that the value was caught in
  // FillParagraph before being written, since an offset into the whole document would be larger.
  auto control = replacePleadingPlaceholders(Document(Para(WordRun("{{T:a}}"))), {{"a", "x\x01y"}}, {});
  ASSERT_FALSE(control.ok());
  EXPECT_EQ(control.error().Text(),
            "填充后的 word/document.xml 不是合法的 XML: character U+0001 at byte 1 is not "
            "allowed in XML");
}

// A workspace with a template folder holding two forms, one of them broken.
class PleadingTools : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(templates_.path());
    WriteDocx(templates_ / "lihun.docx", Document(FormBody()));
    WriteDocx(templates_ / "broken.docx", "<w:document><w:p>");
    // The third entry names a file that is never written, for the cases where opening the form
    // fails. The "unknown" key shows that extra keys in an entry are tolerated, and the order here
    // differs from the byte order the listing uses.
    templates_.Write("template_index.json", R"({
      "离婚纠纷民事起诉状": {"file": "lihun.docx", "category": "民事", "text_keys": ["原告.姓名"],
        "checkbox_groups": {"原告.性别": ["男", "女"]}, "required": ["原告.姓名", "facts.请求"],
        "unknown": 1},
      "行政处罚复议申请书": {"file": "broken.docx", "category": "行政", "required": []},
      "强制执行申请书": {"file": "missing.docx", "category": "执行", "required": ["申请人"]}
    })");
    // Expected paths in the tests are built from roots_[0], the resolved name of the workspace,
    // and not from ws_.path(), which may differ when the temporary folder is reached through a
    // symlink.
    roots_ = realRoots({ws_.path().string()});
    fill_ = MakeFillPleadingTemplate(roots_, roots_[0]);
    // The tracker lives as long as the fixture, so what one call or an explicit Observe records is
    // seen by later Fill calls of the same test.
    ctx_.guard = filecas::WithTracker({}, filecas::NewTracker());
  }

  tool::CallResult Fill(const std::string& args) const { return fill_->Execute(ctx_, args); }

  // Members are initialised in declaration order: templates_root_ must come before env_, whose
  // initialiser uses its path.
  TempDir ws_, outside_, templates_root_;
  const TempDir& templates_ = templates_root_;
  // The blanks around the path are deliberate input for the trimming in pleadingTemplatesDir.
  EnvOverride env_{"VUSK_PLEADING_TEMPLATES", "  " + templates_root_.path().string() + " "};
  std::vector<std::string> roots_;
  tool::ToolPtr fill_;
  tool::CallContext ctx_;
};

TEST_F(PleadingTools, FillWritesADocumentLibreOfficeOpens) {
  // The output path has no extension and names a folder that does not exist yet, and one value
  // carries "<", ">" and "&". The call must add .docx, create the folder and keep the value as
  // text.
  const std::string args =
      R"({"template":"离婚纠纷民事起诉状","output_path":"案件/起诉状","fields":{"原告.姓名":"张三","facts.请求":"判令被告返还借款 <10万元> & 利息"},"checkboxes":{"原告.性别":"男"}})";
  tool::CallResult r = Fill(args);
  const std::string out = roots_[0] + "/案件/起诉状.docx";
  ASSERT_TRUE(r.ok()) << r.Err->Text();
  EXPECT_EQ(r.Text, "已用模板「离婚纠纷民事起诉状」生成 Word 文书：" + out +
                        "（表格与字体已保留原模板格式）。");
  // Exactly mode 0644.
  EXPECT_EQ(fs::status(out).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                fs::perms::others_read);

  const std::string bytes = vusk::testing::ReadFile(out);
  auto [names, xml] = ReadZip(bytes, "word/document.xml");
  // Checks that entry order and compression method carry over from the template: the seal stays
  // stored, the other parts do not.
  EXPECT_EQ(names, (std::vector<std::string>{"[Content_Types].xml", "_rels/.rels",
                                             "word/document.xml", "word/footer1.xml",
                                             "word/media/seal.bin (stored)"}));
  // 男 gets its mark, the placeholder before 女 becomes empty, and the unsupplied field leaves
  // nothing before 保留.
  EXPECT_EQ(RunText(xml),
            "原告：张三，性别：√男 女\n诉讼请求：判令被告返还借款 <10万元> & 利息\n保留{{其他}}\n");
  EXPECT_EQ(ReadZip(bytes, "word/footer1.xml").second,
            "<w:ftr " + std::string(kW) + ">{{T:原告.姓名}}</w:ftr>")
      << "other parts are copied unchanged";

  // The written file counts as a write of its real name for the evidence checks, with or
  // without the tool at hand to report it.
  auto artifacts = tool::ReportedArtifactPaths(fill_, args);
  EXPECT_EQ(artifacts, std::vector<std::string>{out});
  auto ledger = evidence::NewLedger();
  ledger->Record(
      evidence::ReceiptFromToolCall(fill_->Name(), args, true, fill_->ReadOnly(), artifacts));
  EXPECT_TRUE(ledger->HasSuccessfulWrite({out}));
  auto from_args = evidence::NewLedger();
  from_args->Record(evidence::ReceiptFromToolCall(fill_->Name(), args, true, fill_->ReadOnly()));
  EXPECT_TRUE(from_args->HasSuccessfulWrite({"案件/起诉状.docx"}));
  // The name as typed, without the added .docx, must not count as written.
  EXPECT_FALSE(from_args->HasSuccessfulWrite({"案件/起诉状"}));

  // Skipping leaves the test here, after the checks above have run; only the conversion through
  // LibreOffice depends on the installed program.
  if (std::system("command -v soffice >/dev/null 2>&1") != 0) GTEST_SKIP() << "no soffice";
  TempDir profile, pdf_dir;
  // A private profile folder keeps the run apart from any LibreOffice already using the default
  // one, and the timeout bounds a conversion that hangs.
  const std::string cmd = "timeout 180 soffice -env:UserInstallation=file://" +
                          profile.path().string() + " --headless --convert-to pdf --outdir '" +
                          pdf_dir.path().string() + "' '" + out + "' >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  const fs::path pdf = pdf_dir / "起诉状.pdf";
  ASSERT_TRUE(fs::exists(pdf));
  // Without pdftotext the test still passes on the strength of the PDF having been produced.
  if (std::system("command -v pdftotext >/dev/null 2>&1") != 0) return;
  const std::string txt = (pdf_dir / "out.txt").string();
  ASSERT_EQ(std::system(("pdftotext '" + pdf.string() + "' '" + txt + "'").c_str()), 0);
  // The layout engine may add spacing between Latin and CJK text, so compare without blanks.
  auto squeeze = [](std::string s) {
    std::erase_if(s, [](char c) { return c == ' ' || c == '\n'; });
    return s;
  };
  const std::string text = squeeze(vusk::testing::ReadFile(txt));
  for (const char* want : {"张三", "√男", "判令被告返还借款<10万元>&利息"}) {
    EXPECT_NE(text.find(want), std::string::npos) << want << " in:\n" << text;
  }
}

TEST_F(PleadingTools, FillErrors) {
  const std::string outside = outside_.path().string() + "/x.docx";
  struct Case {
    const char* name;
    std::string args;
    std::string want;
  };
  // The case outside the roots uses the form whose file is missing: if the output path were
  // checked after opening the form, the error would be 打开模板失败. Its own prefix is too short to
  // tell, so the loop below checks for that text separately.
  const Case cases[] = {
      {"bad args", R"({"template":1})", "fill_pleading_template: invalid args: "},
      {"blank output", R"({"template":"离婚纠纷民事起诉状","output_path":"  "})",
       "fill_pleading_template: template 和 output_path 必填"},
      {"leading space in name", R"({"template":" 离婚纠纷民事起诉状","output_path":"a"})",
       "fill_pleading_template: 未找到模板 \" 离婚纠纷民事起诉状\"，请先用 list_pleading_templates 查名称"},
      {"outside the roots before the form is opened",
       R"({"template":"强制执行申请书","output_path":")" + outside + "\"}",
       "fill_pleading_template: "},
      {"missing form", R"({"template":"强制执行申请书","output_path":"a"})",
       "fill_pleading_template: 打开模板失败: "},
      {"broken form", R"({"template":"行政处罚复议申请书","output_path":"b"})",
       "fill_pleading_template: 模板 word/document.xml 不是合法的 XML: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tool::CallResult r = Fill(c.args);
    ASSERT_FALSE(r.ok());
    // Comparing a cut string instead of testing for a prefix makes a failure print both texts.
    EXPECT_EQ(r.Err->Text().substr(0, c.want.size()), c.want) << r.Err->Text();
    if (c.want.find("打开模板失败") == std::string::npos) {
      EXPECT_EQ(r.Err->Text().find("打开模板失败"), std::string::npos) << "the form was opened";
    }
  }
  // Checked once after all cases, so a file left behind by any of them fails the test.
  EXPECT_TRUE(fs::is_empty(ws_.path())) << "nothing written";
  EXPECT_FALSE(fs::exists(outside));
  // ArtifactPaths has to apply the same root check without running the tool, or a refused path
  // could be reported as a written one.
  auto artifacts = dynamic_cast<const tool::ArtifactReporter&>(*fill_).ArtifactPaths(
      R"({"output_path":")" + outside + "\"}");
  EXPECT_FALSE(artifacts.ok());
  auto empty = dynamic_cast<const tool::ArtifactReporter&>(*fill_).ArtifactPaths(R"({})");
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "output_path is required");
}

// A form is read whole into memory: one that inflates far beyond any court form (a zip bomb) is
// refused before it takes the program's memory, and nothing is written.
TEST_F(PleadingTools, FormInflatingBeyondAnyCourtFormIsRefused) {
  // One byte over the limit in this entry alone, whatever the other entries add.
  const std::string zeros(fileutil::kMaxWholeFileBytes + 1, '\0');
  WriteZip(templates_ / "bomb.docx",
           {{"word/document.xml", Document(FormBody())}, {"word/embeddings/zeros.bin", zeros}});
  // Confirms the premise: the package is under 2 MiB on disk, so it is the inflated size that gets
  // it refused.
  ASSERT_LT(fs::file_size(templates_ / "bomb.docx"), 2u << 20);
  // Replaces the index from SetUp. The entry leaves out the lists and the groups, which must still
  // load.
  templates_.Write("template_index.json",
                   R"({"离婚纠纷民事起诉状": {"file": "bomb.docx", "category": "民事"}})");
  tool::CallResult r = Fill(R"({"template":"离婚纠纷民事起诉状","output_path":"起诉状"})");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err->Text(), "fill_pleading_template: 模板解压后超过 256 MB，不是正常的 Word 文书");
  EXPECT_TRUE(fs::is_empty(ws_.path())) << "nothing written";
}

// The first call must fail and leave "old" in place. After the file's current state is observed in
// the same guard, the identical call goes through.
TEST_F(PleadingTools, ExistingOutputMustHaveBeenRead) {
  ws_.Write("done.DOCX", "old");
  const std::string args = R"({"template":"离婚纠纷民事起诉状","output_path":"done.DOCX"})";
  tool::CallResult r = Fill(args);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.Err->Text().rfind("fill_pleading_template: 写文件失败: FS_NOT_OBSERVED: ", 0), 0u)
      << r.Err->Text();
  EXPECT_EQ(ws_.Read("done.DOCX"), "old");
  filecas::Observe(ctx_.guard, *filecas::Snapshot(roots_[0] + "/done.DOCX"));
  tool::CallResult again = Fill(args);
  ASSERT_TRUE(again.ok()) << again.Err->Text();
  // The "（" right after the name is what rules out a second extension: "done.DOCX.docx（" would not
  // contain this text.
  EXPECT_NE(again.Text.find(roots_[0] + "/done.DOCX（"), std::string::npos) << "no second extension";
}

TEST_F(PleadingTools, OutputPaths) {
  // HOME is put inside the workspace so that the expanded "~" paths stay within the allowed roots.
  EnvOverride home("HOME", roots_[0] + "/home");
  const auto& reporter = dynamic_cast<const tool::ArtifactReporter&>(*fill_);
  struct Case {
    std::string output;
    std::string want;
  };
  // Outer blanks are trimmed, and an extension equal to .docx in any case is kept. Another
  // extension is not replaced but extended: "/c/../d.txt" is first cleaned to "/d.txt" and then
  // becomes "/d.txt.docx". A bare "~" becomes the home folder's name plus .docx.
  const Case cases[] = {
      {" 文书/答辩状 ", roots_[0] + "/文书/答辩状.docx"},
      {"a.Docx", roots_[0] + "/a.Docx"},
      {"~/b", roots_[0] + "/home/b.docx"},
      {"~", roots_[0] + "/home.docx"},
      {roots_[0] + "/c/../d.txt", roots_[0] + "/d.txt.docx"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.output);
    auto got = reporter.ArtifactPaths(json::Write(json::Value{{"output_path", c.output}}).value());
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(*got, std::vector<std::string>{c.want});
  }
}

TEST_F(PleadingTools, Listing) {
  const tool::ToolPtr list = NewListPleadingTemplates();
  struct Case {
    std::string args;
    std::string want;
  };
  // Names come out in UTF-8 byte order, not index order: 强 starts with E5, 离 with E7 and 行 with
  // E8. An empty `required` list leaves nothing after the colon, and arguments that are not JSON
  // list everything, as {} does.
  const Case cases[] = {
      {R"({"category":" 民事 "})",
       "共 1 个匹配模板（用 fill_pleading_template 填充，template 传模板名）:\n"
       "• 离婚纠纷民事起诉状 （类别:民事）必填字段: 原告.姓名、facts.请求\n"},
      {R"({})",
       "共 3 个匹配模板（用 fill_pleading_template 填充，template 传模板名）:\n"
       "• 强制执行申请书 （类别:执行）必填字段: 申请人\n"
       "• 离婚纠纷民事起诉状 （类别:民事）必填字段: 原告.姓名、facts.请求\n"
       "• 行政处罚复议申请书 （类别:行政）必填字段: \n"},
      {R"({"query":"申请书","category":"执行"})",
       "共 1 个匹配模板（用 fill_pleading_template 填充，template 传模板名）:\n"
       "• 强制执行申请书 （类别:执行）必填字段: 申请人\n"},
      {R"({"query":"刑事"})", "未找到匹配的诉状模板。可不带过滤再查全部。"},
      {R"(not json)",
       "共 3 个匹配模板（用 fill_pleading_template 填充，template 传模板名）:\n"
       "• 强制执行申请书 （类别:执行）必填字段: 申请人\n"
       "• 离婚纠纷民事起诉状 （类别:民事）必填字段: 原告.姓名、facts.请求\n"
       "• 行政处罚复议申请书 （类别:行政）必填字段: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args);
    tool::CallResult r = list->Execute({}, c.args);
    ASSERT_TRUE(r.ok()) << r.Err->Text();
    EXPECT_EQ(r.Text, c.want);
  }
}

TEST(PleadingIndex, Failures) {
  TempDir dir;
  struct Case {
    // An empty `setting` stands for an unset variable, an empty `index` for a folder without the
    // index file.
    std::optional<std::string> setting;
    std::optional<std::string> index;
    std::string want;
  };
  const Case cases[] = {
      {std::nullopt, std::nullopt, "list_pleading_templates: 要素式诉状模板未配置（VUSK_PLEADING_TEMPLATES 未设置）"},
      {"   ", std::nullopt, "list_pleading_templates: 要素式诉状模板未配置（VUSK_PLEADING_TEMPLATES 未设置）"},
      {dir.path().string(), std::nullopt, "list_pleading_templates: 读取模板索引失败: open "},
      {dir.path().string(), "{\"a\":", "list_pleading_templates: 解析模板索引失败: "},
      {dir.path().string(), R"({"a":{"required":"x"}})", "list_pleading_templates: 解析模板索引失败: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EnvOverride env("VUSK_PLEADING_TEMPLATES", c.setting);
    // Clears what the previous case wrote; removing a file that is not there is no error for
    // fs::remove, so the first round needs no special case.
    fs::remove(dir / "template_index.json");
    if (c.index) dir.Write("template_index.json", *c.index);
    tool::CallResult r = NewListPleadingTemplates()->Execute({}, "{}");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.Err->Text().substr(0, c.want.size()), c.want) << r.Err->Text();
  }
  // A FIFO or an endless device in place of the index fails at once.
  EnvOverride env("VUSK_PLEADING_TEMPLATES", dir.path().string());
  const std::string want = "list_pleading_templates: 读取模板索引失败: open ";
  fs::remove(dir / "template_index.json");
  // Nothing ever opens the writing end, so a plain blocking open would hang the test here instead
  // of failing it.
  ASSERT_EQ(::mkfifo((dir / "template_index.json").c_str(), 0600), 0);
  EXPECT_EQ(NewListPleadingTemplates()->Execute({}, "{}").Err->Text().substr(0, want.size()), want);
  fs::remove(dir / "template_index.json");
  // The link is followed to a device that never reports an end of file. The expected "open "
  // prefix shows it is refused when opened, not after reading up to the size limit.
  fs::create_symlink("/dev/zero", dir / "template_index.json");
  EXPECT_EQ(NewListPleadingTemplates()->Execute({}, "{}").Err->Text().substr(0, want.size()), want);
}

}  // namespace
}  // namespace vusk::builtin
