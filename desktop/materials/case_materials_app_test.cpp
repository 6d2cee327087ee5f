// The material import through a real App: a case created at a granted folder in a temporary
// home, files picked through scripted dialogs, PickAndImportCaseMaterials as the page calls it,
// and what it leaves on disk checked with the system's own tools (iconv, sha256sum, stat).
#include <future>

#include "desktop/materials/case_materials_app_fixture.h"

namespace vusk::desktop::materialstest {
namespace {

// Follows one successful run from the source bytes to the stored files, the case records and the
// progress events. The three formats differ on purpose: encoded text, Markdown and JSON all take
// the same checks below.
TEST_F(CaseMaterialsAppTest, TextMarkdownAndJSONImportCompletedAndReachTheCaseRecords) {
  // printf expands the escapes and iconv turns the UTF-8 into GB18030, so the import has to detect
  // and decode the encoding. The amount carries thousands separators, which the Markdown check
  // further down expects to be gone: 1,200,000 becomes 1200000元.
  Shell("printf '甲方：北京某某科技有限公司\\n合同金额：人民币 1,200,000 元\\n签订日期：2024年3月5日\\n' | iconv -f UTF-8 -t GB18030 > '" +
        src_ + "/合同.txt'");
  Write(src_ + "/说明.md", "# 说明\n\n第一条 付款\n");
  Write(src_ + "/数据.json", "{\"案号\": \"（2024）京01民初1号\"}\n");
  auto imported = Import({src_ + "/合同.txt", src_ + "/说明.md", src_ + "/数据.json"});
  ASSERT_TRUE(imported.ok()) << imported.error().Text();
  ASSERT_EQ(imported->size(), 3u) << imported->dump();
  for (const json::Value& r : *imported) {
    EXPECT_EQ(r["status"], "completed") << r.dump();
    EXPECT_FALSE(r.contains("errorCode")) << r.dump();
    EXPECT_FALSE(r.contains("lastTriedAt")) << r.dump();
    const std::string n = r["fileName"].get<std::string>();
    // The semantic record carries the digests that bind the other three files together. They are
    // compared with what sha256sum computes, so a mistake in the program's own hashing cannot
    // confirm itself.
    const json::Value semantic = json::Value::parse(Read(parsed_ + "/" + n + ".semantic.json"));
    const json::Value& commit = semantic["commit"];
    EXPECT_EQ(commit["rawSha256"], Sha256sum(raw_ + "/" + n)) << n;
    // Equal digests for the stored copy and the picked file mean the raw material is kept byte for
    // byte; the GB18030 text is decoded for the Markdown, not rewritten in the raw copy.
    EXPECT_EQ(commit["rawSha256"], Sha256sum(src_ + "/" + n)) << n;
    EXPECT_EQ(commit["markdownSha256"], Sha256sum(parsed_ + "/" + n + ".md")) << n;
    EXPECT_EQ(commit["reportSha256"], Sha256sum(parsed_ + "/" + n + ".processing.json")) << n;
    // Case materials are readable by their owner alone: files are 600 here and folders 700 below,
    // whatever permissions the picked files had.
    for (const std::string& f : {raw_ + "/" + n, parsed_ + "/" + n + ".md", parsed_ + "/" + n + ".processing.json",
                                 parsed_ + "/" + n + ".semantic.json"}) {
      EXPECT_EQ(Mode(f), "600") << f;
    }
  }
  for (const std::string& d : {root_ + "/案件材料", raw_, parsed_, root_ + "/案件材料/.import-staging",
                               root_ + "/案件材料/.import-quarantine", root_ + "/案件材料/.import-recovery"}) {
    EXPECT_EQ(Mode(d), "700") << d;
  }
  // A finished import leaves no transaction folder behind. A leftover one would block later
  // imports, as the killed-commit test shows.
  EXPECT_TRUE(Names(root_ + "/案件材料/.import-staging").empty());
  const std::string md = Read(parsed_ + "/合同.txt.md");
  EXPECT_NE(md.find("甲方：北京某某科技有限公司"), std::string::npos) << md;  // decoded from GB18030
  EXPECT_NE(md.find("- 金额：1200000元"), std::string::npos) << md;
  EXPECT_NE(md.find("> 读取方式：直接读取文本；文书类型：合同"), std::string::npos) << md;

  // The files on disk are half the result; the other half is that the case's snapshot and
  // timeline, read through the same calls the page uses, know the new materials.
  auto snapshot = AppCall("GetCaseDomainSnapshot", json::Value::array({root_}));
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().Text();
  std::set<std::string> documents;
  for (const auto& d : (*snapshot)["documents"]) documents.insert(d["fileName"].get<std::string>());
  EXPECT_EQ(documents, (std::set<std::string>{"合同.txt", "说明.md", "数据.json"})) << snapshot->dump();
  auto timeline = AppCall("GetCaseActivityTimeline", json::Value::array({root_}));
  ASSERT_TRUE(timeline.ok()) << timeline.error().Text();
  EXPECT_NE(timeline->dump().find("合同.txt"), std::string::npos) << timeline->dump();

  // The events come from the account's queue on another thread and may trail the import's return,
  // so the exact sequence is compared only after the last one has arrived.
  ASSERT_TRUE(AwaitState("completed"));
  // One "started" and one "completed" frame the run, with a "processing" and "file_completed" pair
  // for each file between them. Files are handled one after another, so the pairs do not
  // interleave.
  EXPECT_EQ(States(), (std::vector<std::string>{"started", "processing", "file_completed", "processing", "file_completed",
                                                "processing", "file_completed", "completed"}));
}

TEST_F(CaseMaterialsAppTest, AnotherFileOfATakenNameKeepsItsFolderAndAnUnknownFormatIsListedWithoutACopy) {
  Write(src_ + "/合同.txt", "借款合同\n甲方 乙方\n");
  ASSERT_TRUE(Import({src_ + "/合同.txt"}).ok());
  // Same file name, different folder and different text: the import must neither overwrite the
  // first contract nor take this one for a repeat of it.
  Write(src_ + "/补充/合同.txt", "补充协议\n甲方 乙方\n");
  // The length is given explicitly, 4 bytes and then 7 for " binary", so the string is built from
  // a byte count and not from a search for a terminator.
  Write(src_ + "/扫描.doc", std::string("\xd0\xcf\x11\xe0 binary", 11));
  auto again = Import({src_ + "/补充/合同.txt", src_ + "/扫描.doc"});
  ASSERT_TRUE(again.ok()) << again.error().Text();
  ASSERT_EQ(again->size(), 2u);
  // The name is taken, so the source's folder goes into the stored name ahead of the extension:
  // 补充/合同.txt becomes 合同（补充）.txt. The derived files follow the stored name, not the picked one.
  EXPECT_EQ((*again)[0]["fileName"], "合同（补充）.txt");
  EXPECT_EQ((*again)[0]["rawRelativePath"], "案件材料/原始材料/合同（补充）.txt");
  EXPECT_TRUE(fs::exists(parsed_ + "/合同（补充）.txt.semantic.json"));

  // No program version can read it, so no copy is kept and no retry offered.
  const json::Value& doc = (*again)[1];
  EXPECT_EQ(doc["status"], "failed");
  EXPECT_EQ(doc["errorCode"], "unsupported_format");
  EXPECT_EQ(doc["error"], "暂不支持的材料格式：.doc，请另存为 PDF、DOCX 或文本后导入");
  EXPECT_EQ(doc["retryable"], false);
  EXPECT_FALSE(doc.contains("rawRelativePath")) << doc.dump();
  EXPECT_TRUE(Names(root_ + "/案件材料/.import-quarantine").empty());
  // The id of a failure without a kept copy is the first 16 hex digits of the SHA-256 of "unkept",
  // a NUL byte and the file name. It depends on nothing that changes between tries, which is what
  // lets a repeated failure find and replace its earlier entry.
  const std::string id = Shell("printf 'unkept\\000扫描.doc' | sha256sum | cut -c1-16");
  EXPECT_EQ(doc["id"], id);
  const json::Value queue = json::Value::parse(Read(parsed_ + "/.import-failures.json"));
  ASSERT_EQ(queue.size(), 1u) << queue.dump();
  EXPECT_EQ(queue[0]["id"], id);
  EXPECT_EQ(Mode(parsed_ + "/.import-failures.json"), "600");

  // The same failure again replaces its entry instead of adding one.
  ASSERT_TRUE(Import({src_ + "/扫描.doc"}).ok());
  EXPECT_EQ(json::Value::parse(Read(parsed_ + "/.import-failures.json")).size(), 1u);

  auto timeline = AppCall("GetCaseActivityTimeline", json::Value::array({root_}));
  ASSERT_TRUE(timeline.ok()) << timeline.error().Text();
  // The timeline names the failure by the queue entry's id, so the two can be matched. The next
  // check makes sure the queue itself was readable and not reported as an unavailable source.
  EXPECT_NE(timeline->dump().find("material-failure:" + id), std::string::npos) << timeline->dump();
  EXPECT_EQ(timeline->dump().find("material_failure_queue\",\"status\":\"unavailable"), std::string::npos);
}

// Files that can never import each say why, after the fixed text; none offers a retry, none is
// kept as a copy, and each can be dismissed from the list. A damaged PDF or image never reaches
// the engine, so a cut-off judgment is never imported as a few empty pages.
TEST_F(CaseMaterialsAppTest, HostileFilesEachGetTheirOwnReasonAndCanBeDismissed) {
  Shell("truncate -s 0 '" + src_ + "/空白.txt'");
  // 21 MB of chat log: past the 20 MB of text a material may hold.
  Shell("yes '2023-03-01 10:00 张三：借款五万元何时归还？' | head -c 22020096 > '" + src_ + "/微信聊天记录导出.txt'");
  // A DOCX whose one part inflates to 100 MB from about 100 KB.
  ASSERT_EQ(Shell("cd '" + src_ + "' && python3 -c \"import zipfile; z=zipfile.ZipFile('炸弹.docx','w',zipfile.ZIP_DEFLATED); "
                  "z.writestr('word/document.xml', b'0'*100*1024*1024); z.close()\" && echo ok"),
            "ok");
  // A real PDF is saved and then renamed to .docx, so content and extension disagree. The trailing
  // "echo ok" runs only if every step before it succeeded; a missing tool therefore stops the test
  // here instead of showing up as a strange import result.
  ASSERT_EQ(Shell("cd '" + src_ + "' && /usr/bin/python3.11 -c \"import fitz; d=fitz.open(); p=d.new_page(); "
                  "p.insert_text((72, 72), 'judgment', fontname='helv'); d.save('x.pdf')\" && mv x.pdf 判决书.docx && echo ok"),
            "ok");
  // Noise under the names of a scan, a photo and a screenshot, and a real judgment cut to a third.
  for (const char* name : {"证据材料.pdf", "照片.jpg", "截图.png"}) {
    // The fixed seed gives the same 300000 bytes on each run, so a failure can be repeated. The
    // same noise serves three extensions, which shows that the reason given follows the expected
    // type.
    ASSERT_EQ(Shell("python3 -c \"import random, sys; random.seed(7); sys.stdout.buffer.write(random.randbytes(300000))\" > '" +
                    src_ + "/" + name + "' && echo ok"),
              "ok");
  }
  // Six pages are saved and the first third of the bytes kept. A PDF's cross-reference data
  // normally sits at its end, so the header survives while the page index is lost.
  ASSERT_EQ(Shell("cd '" + src_ + "' && /usr/bin/python3.11 -c \"import fitz; d=fitz.open(); "
                  "[d.new_page().insert_text((72, 72), 'judgment page %d' % i, fontname='helv') for i in range(6)]; "
                  "d.save('whole.pdf')\" && head -c $(( $(stat -c %s whole.pdf) / 3 )) whole.pdf > 残缺判决书.pdf && echo ok"),
            "ok");
  // Both names get the same 8 bytes, so the differing messages in the table below can come only
  // from the extension: unpack an archive, save a spreadsheet as CSV.
  for (const char* name : {"证据.zip", "还款明细.xlsx"}) Write(src_ + "/" + name, std::string("PK\x03\x04 zip", 8));
  // What the engine alone can tell: a bank statement with a user password, a PDF whose body is
  // garbage between a header and "%%EOF", a phone photo cut off in transfer (its header whole)
  // and a photo of steel rods with no writing on it.
  ASSERT_EQ(Shell("cd '" + src_ + "' && /usr/bin/python3.11 -c \"import fitz; d=fitz.open(); "
                  "d.new_page().insert_text((72, 72), 'statement', fontname='helv'); "
                  "d.save('enc.pdf', encryption=fitz.PDF_ENCRYPT_AES_256, user_pw='u', owner_pw='o')\" && "
                  "mv enc.pdf 银行流水（加密）.pdf && { printf '%%PDF-1.4\\n'; head -c 20000 /dev/urandom; "
                  "printf '\\n%%%%EOF\\n'; } > 合同（损坏）.pdf && echo ok"),
            "ok");
  // Two images: blurred discs on grey, a valid picture without writing, and a JPEG of noise cut to
  // 40 percent of its size. The first must fail for having no text and the second for being
  // incomplete.
  ASSERT_EQ(Shell("cd '" + src_ + "' && /usr/bin/python3.11 -c \"from PIL import Image, ImageDraw, ImageFilter; "
                  "im = Image.new('RGB', (1600, 1200), (120, 124, 130)); d = ImageDraw.Draw(im); "
                  "[d.ellipse((100 + 140 * i, 500, 220 + 140 * i, 620), fill=(70, 72, 76)) for i in range(10)]; "
                  "im = im.filter(ImageFilter.GaussianBlur(6)); im.save('rods.jpg', quality=90); "
                  "import random; random.seed(3); n = Image.frombytes('RGB', (1600, 1200), random.randbytes(1600 * 1200 * 3)); "
                  "n.save('whole.jpg', quality=90)\" && mv rods.jpg 钢材照片.jpg && "
                  "head -c $(( $(stat -c %s whole.jpg) * 4 / 10 )) whole.jpg > 借条照片（传输中断）.jpg && echo ok"),
            "ok");
  // The order of this table is the order of picking. The results and the failure list are both
  // compared with it by index, so a new row needs only its file made above.
  const struct {
    std::string name, code, error;
  } cases[] = {
      {"银行流水（加密）.pdf", "encrypted_pdf", "材料解析失败：PDF 文件已加密，请取得无密码的版本后重新导入"},
      {"合同（损坏）.pdf", "damaged_file", "材料解析失败：PDF 文件已损坏，无法打开，请取得完整的文件后重新导入"},
      {"借条照片（传输中断）.jpg", "damaged_file", "材料解析失败：图片文件不完整或已损坏，请取得完整的文件后重新导入"},
      {"钢材照片.jpg", "no_writing", "材料解析失败：图片中没有可识别的文字（如现场或实物照片），不能作为文字材料导入"},
      {"证据材料.pdf", "damaged_file", "材料解析失败：文件已损坏或不是有效的 PDF"},
      {"照片.jpg", "damaged_file", "材料解析失败：文件已损坏或不是有效的图片"},
      {"截图.png", "damaged_file", "材料解析失败：文件已损坏或不是有效的图片"},
      {"残缺判决书.pdf", "damaged_file", "材料解析失败：PDF 文件不完整或已损坏，请取得完整的文件后重新导入"},
      {"空白.txt", "empty_material", "材料解析失败：文件为空（0 字节）"},
      {"微信聊天记录导出.txt", "text_too_large", "材料解析失败：提取的文字超过 20MB 上限，请拆分后分别导入"},
      {"炸弹.docx", "archive_over_limit", "材料解析失败：DOCX 解压后的内容超过安全上限，文件可能已损坏或被刻意构造"},
      {"判决书.docx", "format_mismatch", "材料解析失败：文件内容是 PDF，与扩展名 .docx 不符，请改回正确的扩展名后重新导入"},
      {"证据.zip", "unsupported_format", "压缩包不能直接导入，请解压后导入其中的文件"},
      {"还款明细.xlsx", "unsupported_format", "表格文件暂不能直接导入，请另存为 CSV 后导入"},
  };
  std::vector<std::string> picked;
  for (const auto& c : cases) picked.push_back(src_ + "/" + c.name);
  auto imported = Import(picked);
  // A file that fails does not fail the call: the import returns ok with one result for each
  // picked file, and the reason sits in that result.
  ASSERT_TRUE(imported.ok()) << imported.error().Text();
  ASSERT_EQ(imported->size(), std::size(cases));
  auto listed = AppCall("ListCaseMaterialFailures", json::Value::array({root_}));
  ASSERT_TRUE(listed.ok()) << listed.error().Text();
  ASSERT_EQ(listed->size(), std::size(cases)) << listed->dump();
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    const json::Value& r = (*imported)[i];
    EXPECT_EQ(r["errorCode"], cases[i].code) << r.dump();
    EXPECT_EQ(r["error"], cases[i].error);
    EXPECT_EQ(r["retryable"], false);
    // 重试 means "retry". A message that suggested it would contradict retryable being false.
    EXPECT_EQ(r["error"].get<std::string>().find("重试"), std::string::npos);
    EXPECT_EQ((*listed)[i]["error"], cases[i].error);
    EXPECT_EQ((*listed)[i]["retryable"], false);
    // The page offers no retry for these entries, but the call can still be made with a valid id.
    // It has to refuse and leave the entry in place, since each one is dismissed further down.
    auto retried = AppCall("RetryCaseMaterialFailure", json::Value::array({root_, r["id"]}));
    ASSERT_FALSE(retried.ok());
    EXPECT_EQ(retried.error().Text(), "重试不会改变这份材料的结果，请处理文件后重新选择导入");
  }
  EXPECT_TRUE(Names(root_ + "/案件材料/.import-quarantine").empty());
  EXPECT_TRUE(Names(raw_).empty());
  EXPECT_TRUE(Names(root_ + "/案件材料/.import-staging").empty());

  // Dismissal works by the id the import returned, so a caller need not read the list first.
  for (const json::Value& r : *imported) {
    auto dismissed = AppCall("DismissCaseMaterialFailure", json::Value::array({root_, r["id"]}));
    ASSERT_TRUE(dismissed.ok()) << dismissed.error().Text();
  }
  EXPECT_TRUE(AppCall("ListCaseMaterialFailures", json::Value::array({root_}))->empty());
  // Dismissing an entry twice is an error and not a silent success; the caller learns that its
  // list is out of date.
  auto again = AppCall("DismissCaseMaterialFailure", json::Value::array({root_, (*imported)[0]["id"]}));
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().Text(), "该失败记录已不存在");
}

// A chat log within the 20 MB of text a material may hold imports, however many dates and
// amounts its lines carry.
TEST_F(CaseMaterialsAppTest, ALargeChatLogImportsWhole) {
  // 12582912 bytes are 12 MiB, under the limit of 20 MiB. Each line holds two dates and one
  // amount, so the finds run far past what a semantic record keeps.
  Shell("yes '2023-03-01 10:00 张三：借款人民币5万元，2023年3月1日前归还？' | head -c 12582912 > '" + src_ + "/聊天记录.txt'");
  auto imported = Import({src_ + "/聊天记录.txt"});
  ASSERT_TRUE(imported.ok()) << imported.error().Text();
  EXPECT_EQ((*imported)[0]["status"], "completed") << (*imported)[0].dump();
  const json::Value semantic = json::Value::parse(Read(parsed_ + "/聊天记录.txt.semantic.json"));
  // The finds are capped while the text is not: the entities stop at exactly 2000 and the key
  // dates at 100 or fewer, and the import still completes.
  EXPECT_EQ(semantic["entities"].size(), 2000u);
  EXPECT_LE(semantic["keyDates"].size(), 100u);
}

TEST_F(CaseMaterialsAppTest, ALongFileNameIsStoredShortenedAndCompletes) {
  // A judgment's full title runs to 80 characters and more; every file the import makes from
  // the name (a digest in front, ".processing.json" behind) overran the 255 bytes a name may have.
  const std::string title = [] {
    // 判 takes 3 bytes in UTF-8, so 83 of them make 249 bytes, and 253 with ".txt": a name the file
    // system accepts, with no room left for a suffix.
    std::string t;
    for (int i = 0; i < 83; ++i) t += "判";
    return t;
  }();
  // The stored names here fit in 180 bytes, extension included, and a character is never split.
  // For ".txt" 176 bytes remain for the title; 58 characters take 174 and a 59th would need 177.
  // For ".md" 177 one-byte characters fit, and without an extension 180.
  struct Case {
    std::string name, stored;
  } cases[] = {
      {title + ".txt", title.substr(0, 174) + ".txt"},        // 253 bytes, 58 characters kept
      {std::string(251, 'x') + ".md", std::string(177, 'x') + ".md"},
      {std::string(200, 'y'), std::string(180, 'y')},         // no extension: listed, no copy kept
      {"短名.txt", "短名.txt"},
  };
  for (const Case& c : cases) {
    Write(src_ + "/" + c.name, "借款合同\n" + c.name);
    auto imported = Import({src_ + "/" + c.name});
    ASSERT_TRUE(imported.ok()) << imported.error().Text();
    ASSERT_EQ(imported->size(), 1u);
    const json::Value& r = (*imported)[0];
    EXPECT_EQ(r["fileName"], c.stored) << r.dump();
    // The name without a dot has no known format, so it ends as a failure. It is still listed
    // under its shortened name, and the checks on stored files do not apply to it.
    if (c.name.find('.') == std::string::npos) {
      EXPECT_EQ(r["errorCode"], "unsupported_format") << r.dump();
      EXPECT_FALSE(r.contains("rawRelativePath")) << r.dump();
      continue;
    }
    EXPECT_EQ(r["status"], "completed") << r.dump();
    // The copy is found under the shortened name and the source under the full one; equal digests
    // show that only the name was cut.
    EXPECT_EQ(Sha256sum(raw_ + "/" + c.stored), Sha256sum(src_ + "/" + c.name));
    EXPECT_NE(Read(parsed_ + "/" + c.stored + ".md").find("借款合同"), std::string::npos);
  }
  const completedCaseMaterials all = Listed();
  EXPECT_TRUE(all.unavailable.empty());
  std::set<std::string> listed;
  // The completed list holds the three readable files. The one without an extension was refused
  // and must not appear, either here or among the unavailable ones.
  for (const auto& m : all.completed) listed.insert(m.FileName);
  EXPECT_EQ(listed, (std::set<std::string>{title.substr(0, 174) + ".txt", std::string(177, 'x') + ".md", "短名.txt"}));
}

TEST_F(CaseMaterialsAppTest, ADOCXSavedByLibreOfficeImportsWithItsHeaderAndFootnote) {
  // LibreOffice is given ASCII names: it cannot load a non-ASCII one under the tests' locale.
  fs::copy_file(std::string(VUSK_SOURCE_DIR) + "/desktop/docx/testdata/header_footnote.fodt", src_ + "/complaint.fodt");
  // The separate UserInstallation keeps LibreOffice's profile inside the temporary home, away from
  // the user's own and from a running instance. Its error output is captured too, to be shown if
  // no file comes out.
  const std::string log = Shell("cd '" + src_ + "' && soffice -env:UserInstallation=file://" + home_->root() +
                                "/lo --headless --convert-to docx --outdir '" + src_ + "' complaint.fodt 2>&1");
  ASSERT_TRUE(fs::exists(src_ + "/complaint.docx")) << log;
  // The name becomes a Chinese one only after the conversion, so the import itself still meets a
  // non-ASCII DOCX name.
  fs::rename(src_ + "/complaint.docx", src_ + "/起诉状.docx");
  // An archive whose directory lists 257 parts is refused before anything is decompressed.
  ASSERT_EQ(Shell("cd '" + src_ + "' && python3 -c \"import zipfile; z=zipfile.ZipFile('多.docx','w'); "
                  "[z.writestr('word/p%d.xml' % i, '<x/>') for i in range(257)]; z.close()\" && echo ok"),
            "ok");
  // Both archives go through one call, which also shows that refusing the second does not undo the
  // first.
  auto imported = Import({src_ + "/起诉状.docx", src_ + "/多.docx"});
  ASSERT_TRUE(imported.ok()) << imported.error().Text();
  ASSERT_EQ(imported->size(), 2u);
  const json::Value& docx = (*imported)[0];
  EXPECT_EQ(docx.value("status", ""), "completed") << docx.dump();
  const json::Value report = json::Value::parse(Read(parsed_ + "/起诉状.docx.processing.json"));
  EXPECT_EQ(report["fileType"], "docx");
  EXPECT_EQ(report["engine"], "docx_xml");
  EXPECT_EQ(report["confidence"], 0.95);
  const std::string md = Read(parsed_ + "/起诉状.docx.md");
  // A reader of the main document part alone would miss text kept in the header and footnote
  // parts, so passages from the whole document are looked for in the Markdown.
  for (const char* text : {"原告：张三，被告：李四。", "伍万元整", "北京市朝阳区人民法院", "身份证号已隐去"}) {
    EXPECT_NE(md.find(text), std::string::npos) << text << "\n" << md;
  }
  EXPECT_EQ((*imported)[1].value("errorCode", ""), "archive_over_limit") << (*imported)[1].dump();
}

// A DOCX whose parts declare entities imports as written, none expanded (no file is read), and
// says so: in its processing report and as a material to review.
TEST_F(CaseMaterialsAppTest, ADOCXDeclaringEntitiesImportsWithAWarning) {
  Write(home_->root() + "/document.xml",
        "<?xml version=\"1.0\"?><!DOCTYPE d [<!ENTITY xxe SYSTEM \"file:///etc/passwd\">]>"
        "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body><w:p><w:r>"
        "<w:t>民事起诉状&xxe;</w:t></w:r></w:p></w:body></w:document>");
  // The archive holds this one part and nothing else, which is enough for the import to complete.
  // The paths go in as arguments, so they need no quoting inside the Python code.
  ASSERT_EQ(Shell("python3 -c \"import sys, zipfile; z = zipfile.ZipFile(sys.argv[1], 'w'); "
                  "z.write(sys.argv[2], 'word/document.xml'); z.close()\" '" + src_ + "/起诉状.docx' '" + home_->root() +
                  "/document.xml' && echo ok"),
            "ok");
  auto imported = Import({src_ + "/起诉状.docx"});
  ASSERT_TRUE(imported.ok()) << imported.error().Text();
  EXPECT_EQ((*imported)[0]["status"], "completed") << (*imported)[0].dump();
  // The warning has to reach both readers: the result that the page shows at once, and the
  // processing report on disk, where it also sets reviewNeeded.
  EXPECT_EQ((*imported)[0]["warnings"], json::Value::array({kMaterialEntitiesWarning}));
  const json::Value report = json::Value::parse(Read(parsed_ + "/起诉状.docx.processing.json"));
  EXPECT_EQ(report["reviewNeeded"], true);
  EXPECT_EQ(report["warnings"], json::Value::array({kMaterialEntitiesWarning})) << report.dump();
  const std::string md = Read(parsed_ + "/起诉状.docx.md");
  // The reference stays in the text as the literal characters "&xxe;". "root:" is how an entry of
  // /etc/passwd starts, so finding it would mean the file had been read into the material.
  EXPECT_NE(md.find("民事起诉状&xxe;"), std::string::npos) << md;
  EXPECT_EQ(md.find("root:"), std::string::npos) << md;
}

TEST_F(CaseMaterialsAppTest, AHandEditedFailureQueueIsNeverOverwritten) {
  ASSERT_TRUE(AppCall("CaseMaterialsPath", json::Value::array({root_})).ok());
  // The entry is well-formed JSON, but its raw path climbs out of the case. That alone must make
  // the queue unacceptable; following the path or dropping the entry would both be wrong.
  const std::string queue = json::Value::array({{{"id", "0123456789abcdef"}, {"fileName", "passwd"},
                                                 {"rawRelativePath", "../../../../etc/passwd"}, {"status", "failed"},
                                                 {"errorCode", "x"}, {"error", "x"}, {"lastTriedAt", "2026-12-01T00:00:00Z"}}})
                                .dump();
  Write(parsed_ + "/.import-failures.json", queue);
  Write(src_ + "/扫描.doc", "doc");
  auto imported = Import({src_ + "/扫描.doc"});
  // Here the whole call fails, unlike an ordinary bad file, because the failure of 扫描.doc cannot
  // be recorded without rewriting the queue.
  ASSERT_FALSE(imported.ok());
  EXPECT_EQ(imported.error().Text(), "材料 \"扫描.doc\" 的失败队列未能安全更新");
  // Compared as bytes, so even a rewrite with the same entries in another layout would be noticed.
  EXPECT_EQ(Read(parsed_ + "/.import-failures.json"), queue);
  ASSERT_TRUE(AwaitState("failed"));
}

TEST_F(CaseMaterialsAppTest, LinksAndOversizedSourcesAreRefusedBeforeAnyTransaction) {
  Write(src_ + "/real.txt", "文字");
  // The link points to a readable text file in the same folder, so the refusal can only be about
  // the link itself.
  fs::create_symlink(src_ + "/real.txt", src_ + "/link.txt");
  // 209715201 is 200 * 1024 * 1024 + 1, one byte past the limit. truncate makes the file sparse,
  // so it costs almost no disk space.
  Shell("truncate -s 209715201 '" + src_ + "/big.txt'");
  Shell("truncate -s 0 '" + src_ + "/empty.txt'");
  // A plain open of a FIFO for reading waits until someone writes to it. The import has to
  // recognise the pipe without that wait, or this test would hang.
  mkfifo((src_ + "/pipe.txt").c_str(), 0600);
  auto imported = Import({src_ + "/link.txt", src_ + "/big.txt", src_ + "/pipe.txt", src_ + "/empty.txt"});
  ASSERT_TRUE(imported.ok()) << imported.error().Text();
  ASSERT_EQ(imported->size(), 4u);
  EXPECT_EQ((*imported)[0]["errorCode"], "source_symlink");
  EXPECT_EQ((*imported)[1]["errorCode"], "source_too_large");
  EXPECT_EQ((*imported)[1]["error"], "文件超过 200MB 限制");
  EXPECT_EQ((*imported)[2]["errorCode"], "source_not_regular");
  EXPECT_EQ((*imported)[3]["errorCode"], "empty_material");  // staged, then no text: listed, no copy
  // Nothing of the four files remains in the case. Names returns an empty list for a missing
  // folder as well, so these checks hold whether or not the import created the folders.
  EXPECT_TRUE(Names(root_ + "/案件材料/.import-staging").empty());
  EXPECT_TRUE(Names(raw_).empty());
  EXPECT_TRUE(Names(root_ + "/案件材料/.import-quarantine").empty());
}

TEST_F(CaseMaterialsAppTest, AKilledCommitLeavesAJournalThatBlocksLaterImports) {
  ASSERT_TRUE(AppCall("CaseMaterialsPath", json::Value::array({root_})).ok());
  Write(src_ + "/合同.txt", "租赁合同");
  Write(src_ + "/其他.txt", "其他");
  // After the semantic record, the last artifact, is in place and before the journal says so.
  const std::string txn = ImportKilled(src_ + "/合同.txt", "after-semantic-record");
  const std::vector<std::string> leftover = {txn};
  // The journal still says "committing" although all the artifacts are in place. The journal, not
  // the presence of files, decides whether an import counts as finished.
  const json::Value journal = json::Value::parse(Read(root_ + "/案件材料/.import-staging/" + leftover[0] + "/journal.json"));
  EXPECT_EQ(journal["state"], "committing");

  // The state is recorded after the kill, since the dead import has already placed its raw copy.
  // What matters is that the next import changes nothing further.
  const auto raw_before = Names(raw_);
  const std::string queue_before = Read(parsed_ + "/.import-failures.json");
  auto blocked = Import({src_ + "/其他.txt", src_ + "/合同.txt"});
  ASSERT_TRUE(blocked.ok()) << blocked.error().Text();
  ASSERT_EQ(blocked->size(), 2u);
  // The unrelated 其他.txt is refused too: an unfinished transaction blocks the whole case, not just
  // the file it was importing.
  for (const auto& r : *blocked) EXPECT_EQ(r["errorCode"], "incomplete_transaction") << r.dump();
  EXPECT_EQ(Names(raw_), raw_before);
  EXPECT_EQ(Names(root_ + "/案件材料/.import-staging"), leftover);
  // A blocked import is not a fault of the material, so it adds no queue entry. Read gives an
  // empty string for a missing file, so this also notices a queue newly created.
  EXPECT_EQ(Read(parsed_ + "/.import-failures.json"), queue_before);

  const completedCaseMaterials listed = Listed();
  // The material has its raw copy, Markdown, report and semantic record, yet it is listed as
  // unavailable until its transaction is settled.
  EXPECT_TRUE(listed.completed.empty());
  ASSERT_EQ(listed.unavailable.size(), 1u);
  EXPECT_EQ(listed.unavailable[0].Message, "材料的导入尚未完成，请先处理材料页上的恢复提示");
  EXPECT_EQ(listed.unavailable[0].Reason, "incomplete_commit");
}

TEST_F(CaseMaterialsAppTest, AChangedArtifactAndATextTooLargeToReadBackAreNeverCompleted) {
  Write(src_ + "/合同.txt", "买卖合同");
  ASSERT_TRUE(Import({src_ + "/合同.txt"}).ok());
  // One byte at offset 3 is overwritten and notrunc keeps the rest, so the size stays the same and
  // only the digest in the semantic record can reveal the change.
  Shell("printf X | dd of='" + parsed_ + "/合同.txt.md' bs=1 seek=3 conv=notrunc 2>/dev/null");
  completedCaseMaterials listed = Listed();
  ASSERT_EQ(listed.unavailable.size(), 1u);
  EXPECT_EQ(listed.unavailable[0].Reason, "committed_artifact_hash_mismatch");
  EXPECT_EQ(listed.unavailable[0].Message, "清单绑定的材料哈希不匹配，需重新导入");

  // 20 MiB of text leaves no room for its Markdown copy's header: it is refused for good, as more
  // text is, never a commit that fails on every retry.
  Shell("yes abcdefg | head -c 20971520 > '" + src_ + "/长文.txt'");
  auto big = Import({src_ + "/长文.txt"});
  ASSERT_TRUE(big.ok()) << big.error().Text();
  ASSERT_EQ(big->size(), 1u);
  EXPECT_EQ((*big)[0]["errorCode"], "text_too_large") << (*big)[0].dump();
  EXPECT_EQ((*big)[0]["retryable"], false);
  EXPECT_FALSE(fs::exists(raw_ + "/长文.txt"));
  EXPECT_FALSE(fs::exists(parsed_ + "/长文.txt.md"));
  const json::Value queue = json::Value::parse(Read(parsed_ + "/.import-failures.json"));
  // The queue holds the long text alone. The altered contract is found when the materials are
  // listed, and is not turned into an import failure.
  ASSERT_EQ(queue.size(), 1u) << queue.dump();
  EXPECT_EQ(queue[0]["errorCode"], "text_too_large");
  EXPECT_FALSE(queue[0].contains("rawRelativePath")) << queue.dump();
}

TEST_F(CaseMaterialsAppTest, CancelStopsTheRunAndASecondImportIsRefusedSilently) {
  // 150000000 bytes stay under the size limit but take a while to process, which keeps the run
  // inside its first file while the calls below are made.
  Shell("truncate -s 150000000 '" + src_ + "/大.txt'");
  Write(src_ + "/小.txt", "小");
  std::promise<void> first;
  bool fired = false;
  // Set before the import starts, since the events arrive on another thread. The fixture calls
  // this while holding events_mu_, so it must not call States(), which locks the same mutex. The
  // flag is needed because a promise throws when set twice.
  on_progress_ = [&](const json::Value& e) {
    if (e["state"] == "processing" && !fired) {
      fired = true;
      first.set_value();
    }
  };
  // The import blocks until it ends, so it runs on its own thread. The future from std::async
  // waits in its destructor, so a failed assertion below does not leave the run behind.
  auto running = std::async(std::launch::async, [&] { return Import({src_ + "/大.txt", src_ + "/小.txt"}); });
  ASSERT_EQ(first.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  const size_t events_before = States().size();
  // Picking nothing is a success even during a run. The refusal comes only when files were chosen,
  // which is why the next call gets an answer.
  auto second = AppCall("PickAndImportCaseMaterials", json::Value::array({root_}));  // the dialog answers nothing
  EXPECT_TRUE(second.ok());
  dialogs_.Answer(src_ + "/小.txt");
  auto refused = AppCall("PickAndImportCaseMaterials", json::Value::array({root_}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "该案件已有材料导入任务");
  auto cancelled = AppCall("CancelCaseMaterialImport", json::Value::array({root_}));
  ASSERT_TRUE(cancelled.ok());
  // The result tells whether there was a run to cancel: true here, and false at the end of the
  // test when none is left.
  EXPECT_EQ(*cancelled, true);
  auto result = running.get();
  ASSERT_FALSE(result.ok());
  EXPECT_NE(result.error().Text().find("材料导入已取消"), std::string::npos) << result.error().Text();
  ASSERT_TRUE(AwaitState("cancelled"));
  const auto states = States();
  // A single "processing" event means the run stopped within the first file and never reached the
  // small one.
  EXPECT_EQ(std::count(states.begin(), states.end(), "processing"), 1) << states.size();
  EXPECT_EQ(std::count(states.begin(), states.end(), "failed"), 0);  // the refused call sent nothing
  EXPECT_GE(states.size(), events_before);
  EXPECT_EQ(*AppCall("CancelCaseMaterialImport", json::Value::array({root_})), false);
}

TEST_F(CaseMaterialsAppTest, ASignInChangeDropsTheRestOfTheImport) {
  Shell("truncate -s 150000000 '" + src_ + "/大.txt'");
  Write(src_ + "/小.txt", "小");
  std::promise<void> first;
  bool fired = false;
  on_progress_ = [&](const json::Value& e) {
    if (e["state"] == "processing" && !fired) {
      fired = true;
      first.set_value();
    }
  };
  auto running = std::async(std::launch::async, [&] { return Import({src_ + "/大.txt", src_ + "/小.txt"}); });
  ASSERT_EQ(first.get_future().wait_for(std::chrono::seconds(20)), std::future_status::ready);
  // Another account signs in while the first file is being processed; the import belongs to the
  // earlier sign-in and may not go on under the new one.
  ASSERT_TRUE(AppSignIn("other").ok());
  // Counted after the sign-in has returned. Events from before it are legitimate, but from here on
  // the number must not grow, not even by a closing "failed" or "cancelled".
  const size_t seen = States().size();
  auto result = running.get();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.error().Text(), "本机案件当前不可用");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // nothing more may arrive
  EXPECT_EQ(States().size(), seen);
  EXPECT_FALSE(fs::exists(raw_ + "/小.txt"));
}

TEST_F(CaseMaterialsAppTest, RevealShowsOnlyFilesInsideTheCase) {
  testing::TempDir bin;
  const std::string log = bin.path().string() + "/calls";
  const auto gdbus = bin.Write("gdbus", "#!/bin/sh\necho \"gdbus $*\" >> '" + log + "'\n");
  fs::permissions(gdbus, fs::perms::owner_all);
  const char* old = std::getenv("PATH");
  // The temporary folder comes first, so its gdbus is found before the system's. The old PATH
  // stays behind it because other commands are still needed.
  testing::EnvOverride path("PATH", bin.path().string() + ":" + (old ? old : ""));
  ASSERT_TRUE(AppCall("CaseMaterialsPath", json::Value::array({root_})).ok());
  // The link lies inside the case but leads out of it, so a check of the path's text alone would
  // pass it; it has to be resolved first.
  fs::create_symlink("/etc", root_ + "/案件材料/外部");
  // Three kinds of refusal: paths that are invalid as written (climbing, absolute, the case root
  // itself, blank), a valid path with no file, and one that resolves outside the case.
  for (const auto& [rel, message] : std::vector<std::pair<std::string, std::string>>{
           {"../x", "案件文件路径无效"}, {"/etc", "案件文件路径无效"}, {".", "案件文件路径无效"},
           {"  ", "案件文件路径无效"}, {"案件材料/没有.txt", "案件文件不可用"},
           {"案件材料/外部", "案件文件超出已登记案件目录"}}) {
    auto r = AppCall("RevealCasePath", json::Value::array({root_, rel}));
    ASSERT_FALSE(r.ok()) << rel;
    EXPECT_EQ(r.error().Text(), message) << rel;
  }
  // The log is created by the first call of the script, so its absence proves that no refused path
  // got as far as starting the command.
  EXPECT_FALSE(fs::exists(log));
  ASSERT_TRUE(AppCall("RevealCasePath", json::Value::array({root_, "案件材料"})).ok());
  // The command may write its line after the call has returned, so the log is read again until the
  // expected method name shows up.
  std::string calls;
  (void)testing::WaitUntil([&] {
    calls = Read(log);
    return calls.find("ShowItems") != std::string::npos;
  });
  EXPECT_NE(calls.find("ShowItems"), std::string::npos) << calls;
  EXPECT_NE(calls.find("%E6%A1%88%E4%BB%B6%E6%9D%90%E6%96%99"), std::string::npos) << calls;  // 案件材料

  // The parent folder was granted by the user but is not itself a case, so it gets the same answer
  // as a case that is not available.
  auto other = AppCall("RevealCasePath", json::Value::array({parent_, "x"}));
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().Text(), "本机案件当前不可用");
}

// Run only as the child of ImportKilled: imports one file into the case at its root and kills
// itself where it was told to.
TEST(MaterialsChildJob, ImportUntilKilled) {
  // Without the job's arguments this is an ordinary run of the test binary, and the test skips
  // itself. With them, the order is the one ImportKilled passes: case root, source file, kill
  // point.
  auto args = testing::ChildJobArgs("import-killed");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  caseMaterialImportHooks hooks;
  // The hooks must be armed before the import receives them. If the chosen point is never reached,
  // the process ends normally with status 0, and ImportKilled reports that it did not die by
  // SIGKILL.
  ArmKillPoint(hooks, (*args)[2]);
  (void)importCaseMaterialsWithProgressAndHooks(Context::Background(), (*args)[0], {(*args)[1]}, hooks, nullptr);
  ::_exit(0);
}

}  // namespace
}  // namespace vusk::desktop::materialstest
