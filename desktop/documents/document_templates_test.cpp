// A case's own templates through a real App: the import through the open-file dialog (files made
// by LibreOffice, zip, python3 and the shell), the pairs it leaves, the listing's checks against
// the kept source, the preparation with and without redaction, and the refusals of hostile
// files, which leave nothing behind.
#include <sys/stat.h>
#include <unistd.h>

#include <future>

#include "desktop/documents/document_templates.h"
#include "desktop/materials/case_materials_app_fixture.h"

namespace vusk::desktop::materialstest {
namespace {

// Calls the bound methods with root_ as the case and files made in src_ as the lawyer's choice.
// dialogs_ stands in for the open-file dialog and keeps the answers queued for it.
class DocumentTemplatesTest : public CaseMaterialsAppTest {
 protected:
  std::string Folder() const { return root_ + "/案件材料/文书模板"; }
  Result<json::Value> ImportFile(const std::string& path) {
    // The answer has to be queued first, because the dialog is asked inside the call below.
    dialogs_.Answer(path);
    return AppCall("PickAndImportDocumentTemplate", json::Value::array({root_}));
  }
  // Writes `text` as a file of the picked folder and imports it.
  Result<json::Value> ImportText(const std::string& name, const std::string& text) {
    Write(src_ + "/" + name, text);
    return ImportFile(src_ + "/" + name);
  }
  json::Value List() {
    auto list = AppCall("ListUserDocumentTemplates", json::Value::array({root_}));
    EXPECT_TRUE(list.ok()) << list.error().Text();
    // ASSERT cannot be used in a function that returns a value, so a failed listing is recorded
    // above and a null value lets the test go on.
    return list.ok() ? *list : json::Value();
  }
  Result<json::Value> Prepare(const std::string& id) {
    return AppCall("PrepareUserDocumentTemplateForWriting", json::Value::array({root_, id}));
  }
  void Redaction(bool on) {
    auto set = AppCall("SetCaseRedactionEnabled", json::Value::array({root_, on}));
    ASSERT_TRUE(set.ok()) << set.error().Text();
  }
  // LibreOffice's DOCX of a small HTML page (LibreOffice is given ASCII names).
  std::string LibreOfficeDOCX(const std::string& body) {
    Write(src_ + "/t.html", "<html><head><meta charset=\"utf-8\"></head><body>" + body + "</body></html>");
    // A profile of its own keeps this run apart from a LibreOffice already open, which could
    // otherwise take over the conversion.
    const std::string log = Shell("cd '" + src_ + "' && soffice -env:UserInstallation=file://" + home_->root() +
                                  "/lo --headless --convert-to 'docx:MS Word 2007 XML' --outdir '" + src_ +
                                  "' t.html 2>&1");
    // The exit code is not looked at: the presence of the output file decides, and the converter's
    // log explains a failure.
    EXPECT_TRUE(fs::exists(src_ + "/t.docx")) << log;
    return src_ + "/t.docx";
  }
};

// The text repeats one label, pads another with spaces and ends a paragraph with a placeholder
// after "地址：", beside a phone number and an address written out as case data.
TEST_F(DocumentTemplatesTest, LibreOfficeDOCXImportsAndPreparesWithNeutralFieldsWhenRedacted) {
  const std::string docx = LibreOfficeDOCX(
      "<p>民事起诉状</p><p>原告 {{原告}}，联系电话13800138000。</p><p>被告 {{ 被告 }}，地址：{{地址}}</p>"
      "<p>送达地址：北京市朝阳区建国路88号</p><p>具状人 {{原告}}</p>");
  // The converter names its output after t.html, so the file gets its Chinese name only now. The
  // template's name and description are taken from it.
  fs::rename(docx, src_ + "/起诉状模板.docx");
  auto imported = ImportFile(src_ + "/起诉状模板.docx");
  ASSERT_TRUE(imported.ok()) << imported.error().Text();
  ASSERT_FALSE((*imported)["canceled"].get<bool>());
  const json::Value tpl = (*imported)["template"];
  const std::string id = tpl["id"];
  EXPECT_EQ(tpl["name"], "起诉状模板");
  EXPECT_EQ(tpl["sourceType"], "docx");
  EXPECT_TRUE(tpl["hasSourceDocument"].get<bool>());
  EXPECT_EQ(tpl["description"], "从 起诉状模板.docx 显式导入；不会自动学习或修改");
  // "原告" stands twice in the text but gives one field, the spaces around "被告" are gone, and the
  // order is that of first appearance.
  EXPECT_EQ(tpl["fields"], json::Value::parse(R"([{"id":"原告","label":"原告","type":"textarea","required":false},
                                                  {"id":"被告","label":"被告","type":"textarea","required":false},
                                                  {"id":"地址","label":"地址","type":"textarea","required":false}])"));
  EXPECT_EQ(tpl["createdAt"], tpl["updatedAt"]);
  const auto asked = dialogs_.asked();
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0].title, "导入文书模板");
  EXPECT_EQ(asked[0].filter, "文书模板");

  // The pair: the chosen file byte for byte and its record, both private.
  const std::string source = Folder() + "/" + id + ".source.docx", record = Folder() + "/" + id + ".template.json";
  // The exact list also shows that no passing name from the write is left in the folder.
  EXPECT_EQ(Names(Folder()), (std::vector<std::string>{id + ".source.docx", id + ".template.json"}));
  EXPECT_EQ(Sha256sum(source), Sha256sum(src_ + "/起诉状模板.docx"));
  // The recorded hash is compared with an outside sha256sum, not with the program's own hashing.
  EXPECT_EQ(tpl["sourceSha256"], Sha256sum(source));
  EXPECT_EQ(Mode(source), "600");
  EXPECT_EQ(Mode(record), "600");
  const std::string stored = Read(record);
  // The raw text is compared because parsing would hide the key order and the two-space indent.
  EXPECT_TRUE(stored.starts_with("{\n  \"version\": 1,\n  \"id\": \"" + id + "\",\n")) << stored;
  EXPECT_TRUE(stored.ends_with("\"\n}\n")) << stored;

  const json::Value list = List();
  ASSERT_EQ(list["templates"].size(), 1u);
  // The import builds its view from memory and the listing from the files, so equality shows that
  // the record survives being written and read back.
  EXPECT_EQ(list["templates"][0], tpl);
  EXPECT_EQ(list["skippedCount"], 0);
  EXPECT_FALSE(list["truncated"].get<bool>());

  // Redaction has not been switched on yet, so the content comes back as stored, with its own
  // labels and name.
  auto plain = Prepare(id);
  ASSERT_TRUE(plain.ok()) << plain.error().Text();
  EXPECT_EQ((*plain)["name"], "起诉状模板");
  EXPECT_EQ((*plain)["content"], tpl["content"]);
  EXPECT_EQ((*plain)["redactedCount"], 0);
  EXPECT_FALSE((*plain)["redactionEnabled"].get<bool>());

  // The setting is read at each preparation, so the same stored template now comes out redacted
  // without a new import.
  Redaction(true);
  auto redacted = Prepare(id);
  ASSERT_TRUE(redacted.ok()) << redacted.error().Text();
  const std::string content = (*redacted)["content"];
  EXPECT_EQ((*redacted)["templateId"], id);
  EXPECT_EQ((*redacted)["name"], "我的自定义模板");
  EXPECT_TRUE((*redacted)["redactionEnabled"].get<bool>());
  // Only a lower bound, since the count is the number of distinct finding ids and depends on how
  // the detectors split the text.
  EXPECT_GE((*redacted)["redactedCount"].get<int>(), 1);
  // Numbers follow first appearance: "原告" gets 1 here and again in the signature line, "被告" gets 2
  // and "地址" gets 3.
  EXPECT_NE(content.find("原告 {{模板字段1}}"), std::string::npos) << content;
  EXPECT_NE(content.find("被告 {{模板字段2}}"), std::string::npos) << content;
  EXPECT_NE(content.find("具状人 {{模板字段1}}"), std::string::npos) << content;
  // A detector that would run over a placeholder (an address takes anything up to a comma)
  // leaves it whole; the address written out is redacted.
  EXPECT_NE(content.find("地址：{{模板字段3}}"), std::string::npos) << content;
  EXPECT_EQ(content.find("建国路88号"), std::string::npos) << content;
  EXPECT_EQ(content.find("13800138000"), std::string::npos) << content;
  // The masked phone number keeps its first three and last four digits: 138 0013 8000 becomes
  // 138****8000.
  EXPECT_NE(content.find("138****8000"), std::string::npos) << content;
  EXPECT_EQ(content.find("{{原告}}"), std::string::npos) << content;
  EXPECT_EQ((*redacted)["fields"],
            json::Value::parse(R"([{"id":"模板字段1","label":"模板字段1","type":"textarea","required":false},
                                   {"id":"模板字段2","label":"模板字段2","type":"textarea","required":false},
                                   {"id":"模板字段3","label":"模板字段3","type":"textarea","required":false}])"));
  // The hash covers the redacted content that was returned, not the stored one, so that text is
  // written to a file and hashed from outside.
  Write(src_ + "/content.txt", content);
  EXPECT_EQ((*redacted)["contentSha256"], Sha256sum(src_ + "/content.txt"));
}

TEST_F(DocumentTemplatesTest, CancelledDialogAndNamesExtensionsAndEncodings) {
  dialogs_.Answer("");
  auto cancelled = AppCall("PickAndImportDocumentTemplate", json::Value::array({root_}));
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().Text();
  // The whole value is compared: a cancelled import succeeds and carries no template key.
  EXPECT_EQ(*cancelled, json::Value::parse(R"({"canceled":true})"));

  auto md = ImportText("合同.MARKDOWN", "# 合同\n\n甲方：{{甲方}}\n");
  ASSERT_TRUE(md.ok()) << md.error().Text();
  const json::Value m = (*md)["template"];
  EXPECT_EQ(m["name"], "合同");
  EXPECT_EQ(m["sourceType"], "md");
  // The suffix is matched without regard to case. ".MARKDOWN" is stored in lower case as
  // ".markdown", while the type is shortened to "md".
  EXPECT_EQ(m["sourceStoredName"], m["id"].get<std::string>() + ".source.markdown");
  EXPECT_FALSE(m["hasSourceDocument"].get<bool>());

  // A GB18030 text is kept as it came; its content is UTF-8.
  ASSERT_EQ(Shell("printf '委托书：{{委托人}}\\n' | iconv -f UTF-8 -t GB18030 > '" + src_ + "/gb.txt' && echo ok"), "ok");
  auto gb = ImportFile(src_ + "/gb.txt");
  ASSERT_TRUE(gb.ok()) << gb.error().Text();
  const json::Value g = (*gb)["template"];
  // The source ends with a newline and the content does not: extraction trims it.
  EXPECT_EQ(g["content"], "委托书：{{委托人}}");
  // Equal hashes show that the GB18030 bytes were stored, not their UTF-8 conversion.
  EXPECT_EQ(Sha256sum(Folder() + "/" + g["sourceStoredName"].get<std::string>()), Sha256sum(src_ + "/gb.txt"));

  // A long name is cut to its first 120 characters.
  const std::string long_name = "合同" + std::string(123, 'a');
  auto cut = ImportText(long_name + ".txt", "正文");
  ASSERT_TRUE(cut.ok()) << cut.error().Text();
  // The name has 2 + 123 = 125 characters, and cutting to 120 leaves 2 + 118. A cut at 120 bytes
  // would leave only 114 letters, since "合同" takes 6 bytes.
  EXPECT_EQ((*cut)["template"]["name"], "合同" + std::string(118, 'a'));

  // A name that is not UTF-8 is stored readable.
  auto odd = ImportText("\xff合同.txt", "正文");
  ASSERT_TRUE(odd.ok()) << odd.error().Text();
  // The file is opened under its raw name. Only the stored name has the one bad byte replaced by
  // U+FFFD.
  EXPECT_EQ((*odd)["template"]["sourceOriginalName"], "\uFFFD合同.txt");
  EXPECT_EQ((*odd)["template"]["name"], "\uFFFD合同");

  // The file the lawyer picked may be a link to a regular file: it is the file they chose.
  fs::create_symlink(src_ + "/gb.txt", src_ + "/link.txt");
  auto linked = ImportFile(src_ + "/link.txt");
  ASSERT_TRUE(linked.ok()) << linked.error().Text();
  // The name comes from the link that was picked, not from its target gb.txt.
  EXPECT_EQ((*linked)["template"]["sourceOriginalName"], "link.txt");

  // 50,000 characters are accepted.
  auto full = ImportText("满.txt", std::string(50000, 'a'));
  ASSERT_TRUE(full.ok()) << full.error().Text();
  // Six imports succeeded and the cancelled one added nothing. gb.txt and the link to it hold the
  // same bytes yet count as two templates, as equal sources are not merged.
  EXPECT_EQ(List()["templates"].size(), 6u);
}

TEST_F(DocumentTemplatesTest, HostileChosenFilesAreRefusedAndLeaveNothing) {
  // A zip bomb: one part of 10 MiB of zeros deflated to a few kilobytes.
  ASSERT_EQ(Shell("cd '" + src_ + "' && python3 -c \"import zipfile; z=zipfile.ZipFile('bomb.docx','w',zipfile.ZIP_DEFLATED); "
                  "z.writestr('[Content_Types].xml','<Types/>'); z.writestr('word/document.xml', b'\\0'*(10<<20)); z.close()\""
                  " && echo ok"),
            "ok");
  // Four parts of 17 MiB each, deflated about 25 to 1: more than 64 MiB declared in all.
  ASSERT_EQ(Shell("cd '" + src_ + "' && python3 -c \"import zipfile, random; r=random.Random(7); "
                  "part=b''.join(bytes([r.randrange(256)]) + bytes(99) for _ in range((17<<20)//100)); "
                  "z=zipfile.ZipFile('big.docx','w',zipfile.ZIP_DEFLATED); "
                  "[z.writestr('word/p%d.xml' % i, part) for i in range(4)]; z.close()\" && echo ok"),
            "ok");
  // The extension alone decides how a file is read, so plain text named .docx fails in the ZIP
  // reader.
  Write(src_ + "/not-zip.docx", "这不是压缩包，只是一段文字而已。");
  // Nobody writes to this FIFO, so an open that blocks would hang the test here.
  ASSERT_EQ(::mkfifo((src_ + "/fifo.md").c_str(), 0600), 0);
  // The link is followed and its target judged: a device that would supply bytes without end.
  ASSERT_EQ(::symlink("/dev/zero", (src_ + "/zero.txt").c_str()), 0);
  ASSERT_EQ(::symlink((src_ + "/missing.txt").c_str(), (src_ + "/dangling.txt").c_str()), 0);
  // The folder carries an accepted suffix so that it gets past the extension check and reaches the
  // file type check.
  fs::create_directories(src_ + "/folder.txt");
  // 0xC3 followed by 0x28 is valid neither in UTF-8 nor in GB18030, so both readings of the text
  // fail.
  Write(src_ + "/invalid.txt", "合同\xc3\x28\xff\xfe\xfd无效");
  // The length is given because a plain literal would stop at the NUL: 6 bytes, the NUL and 6 more
  // make 13.
  Write(src_ + "/nul.txt", std::string("原告\0被告", 13));
  // This file has bytes and passes the size check, and is refused only once its text turns out
  // blank. The empty file below is refused on reading.
  Write(src_ + "/blank.md", " \n\t\n");
  Write(src_ + "/empty.txt", "");
  Write(src_ + "/long.txt", std::string(50001, 'a'));
  // The extension is refused before the file is opened.
  Write(src_ + "/scan.pdf", "%PDF-1.4");
  // 20 MiB is 20 × 1,048,576 = 20,971,520 bytes. huge.txt is one byte over and limit.txt exactly
  // at the limit, which the size check lets through.
  ASSERT_EQ(Shell("truncate -s 20971521 '" + src_ + "/huge.txt' && head -c 20971520 /dev/zero | tr '\\0' a > '" + src_ +
                  "/limit.txt' && echo ok"),
            "ok");
  struct Case {
    std::string file, error;
  };
  const std::vector<Case> cases = {
      {"bomb.docx", "DOCX 模板部件压缩比异常：word/document.xml"},
      {"big.docx", "DOCX 模板声明的解压总量不能超过 64MB"},
      {"not-zip.docx", "DOCX 模板缺少有效的 ZIP 目录结尾"},
      {"fifo.md", "模板必须是普通文件"},
      {"zero.txt", "模板必须是普通文件"},
      {"folder.txt", "模板必须是普通文件"},
      {"dangling.txt", "所选模板文件不存在"},
      {"invalid.txt", "无法识别模板编码或文件包含二进制内容"},
      {"nul.txt", "模板包含二进制内容"},
      {"blank.md", "模板中没有可用文字"},
      {"empty.txt", "模板文件为空"},
      {"long.txt", "模板正文不能超过 50000 个字符"},
      {"scan.pdf", "仅支持 DOCX、Markdown 和 TXT 模板"},
      {"huge.txt", "模板文件不能超过 20MB"},
      // Accepted by size, refused only for its text.
      {"limit.txt", "模板正文不能超过 50000 个字符"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    auto got = ImportFile(src_ + "/" + c.file);
    ASSERT_FALSE(got.ok()) << got->dump();
    // The exact message shows which check refused the file. big.docx, for one, must pass the ratio
    // check that stops bomb.docx to reach the one on the total.
    EXPECT_EQ(got.error().Text(), c.error);
    // All these refusals come before the import creates the template folder or writes a file.
    EXPECT_TRUE(Names(Folder()).empty()) << Names(Folder()).size();
  }
  EXPECT_EQ(List()["templates"].size(), 0u);
}

TEST_F(DocumentTemplatesTest, OneHundredTemplatesPerCaseThenTheListingIsTruncated) {
  // 99 templates leave a single free place for the race below.
  for (int i = 1; i <= 99; ++i) {
    auto got = ImportText("模板" + std::to_string(i) + ".txt", "第" + std::to_string(i) + "号模板：{{当事人}}");
    ASSERT_TRUE(got.ok()) << i << ": " << got.error().Text();
  }
  // Two imports at once for the last place: one gets it, the other is refused.
  Write(src_ + "/模板100.txt", "第100号模板");
  Write(src_ + "/模板101.txt", "第101号模板");
  // Both answers are queued before either call starts. Which call takes which file is left open,
  // so only the number of successes is checked.
  dialogs_.Answer(src_ + "/模板100.txt");
  dialogs_.Answer(src_ + "/模板101.txt");
  auto call = [&] { return AppCall("PickAndImportDocumentTemplate", json::Value::array({root_})); };
  // The async policy gives each call its own thread. A deferred one would run them one after the
  // other in get().
  auto first = std::async(std::launch::async, call), second = std::async(std::launch::async, call);
  std::vector<Result<json::Value>> results;
  results.push_back(first.get());
  results.push_back(second.get());
  int ok = 0;
  for (const auto& r : results) {
    if (r.ok()) ++ok;
    else EXPECT_EQ(r.error().Text(), "每个案件最多保存 100 个自定义模板");
  }
  // The loser counts the templates only after the winner has left the mutex, so it finds 100 and
  // not 99.
  EXPECT_EQ(ok, 1);
  // 100 pairs of two files: the refused import left no source behind.
  EXPECT_EQ(Names(Folder()).size(), 200u);
  auto refused = ImportText("模板102.txt", "第102号模板");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "每个案件最多保存 100 个自定义模板");

  json::Value list = List();
  EXPECT_EQ(list["templates"].size(), 100u);
  EXPECT_FALSE(list["truncated"].get<bool>());
  // A 101st pair copied by hand under another identifier: the listing reads 100 and says it
  // stopped.
  const std::string id = list["templates"][0]["id"], copy = "user-ffffffffffffffffffffffffffffffff";
  std::string record = Read(Folder() + "/" + id + ".template.json");
  // The id stands both in the id key and in the stored source name, and both must match the new
  // file name. The loop ends because the replacement does not contain the old id.
  for (size_t at; (at = record.find(id)) != std::string::npos;) record.replace(at, id.size(), copy);
  Write(Folder() + "/" + copy + ".template.json", record);
  fs::copy_file(Folder() + "/" + id + ".source.txt", Folder() + "/" + copy + ".source.txt");
  list = List();
  EXPECT_EQ(list["templates"].size(), 100u);
  // The extra pair is sound, so it is reported through truncated and not counted as skipped.
  EXPECT_EQ(list["skippedCount"], 0);
  EXPECT_TRUE(list["truncated"].get<bool>());
}

// Six templates are imported, the first five are each broken in another way, and the sixth stays
// whole as the control.
TEST_F(DocumentTemplatesTest, PairsThatNoLongerAgreeAreSkippedAndRefused) {
  std::vector<std::string> ids;
  for (const char* name : {"甲.txt", "乙.txt", "丙.txt", "丁.txt", "戊.txt", "己.txt"}) {
    auto got = ImportText(name, std::string("模板正文 ") + name);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    ids.push_back((*got)["template"]["id"]);
  }
  auto record = [&](size_t i) { return Folder() + "/" + ids[i] + ".template.json"; };
  auto source = [&](size_t i) { return Folder() + "/" + ids[i] + ".source.txt"; };
  // 0: content edited by hand.
  std::string text = Read(record(0));
  text.replace(text.find("模板正文"), std::string("模板正文").size(), "篡改正文");
  // The record is still well formed and its hash still fits the source, so only extracting the
  // source again reveals the edit.
  Write(record(0), text);
  // 1: the kept source altered; 2: the kept source removed.
  Write(source(1), "另一段文字");
  fs::remove(source(2));
  // 3: a record whose id is another template's.
  text = Read(record(3));
  // Only the first match is replaced, which is the id key, as it comes before the stored source
  // name. The new id is well formed but belongs to another file name.
  text.replace(text.find(ids[3]), ids[3].size(), ids[4]);
  Write(record(3), text);
  // 4: the source swapped for a link to a copy of itself.
  fs::copy_file(source(4), src_ + "/copy.txt");
  fs::remove(source(4));
  // The target holds the same bytes, so the hash would agree. It is the link itself that gets the
  // pair refused.
  fs::create_symlink(src_ + "/copy.txt", source(4));
  // Not records: a source a crash left without its record, an upper-case suffix, a folder, and a
  // FIFO opened without blocking.
  Write(Folder() + "/user-33333333333333333333333333333333.source.txt", "孤立的原文件");
  Write(Folder() + "/user-00000000000000000000000000000000.TEMPLATE.JSON", "{}");
  fs::create_directories(Folder() + "/user-11111111111111111111111111111111.template.json");
  ASSERT_EQ(::mkfifo((Folder() + "/user-22222222222222222222222222222222.template.json").c_str(), 0600), 0);

  const json::Value list = List();
  ASSERT_EQ(list["templates"].size(), 1u) << list.dump();
  EXPECT_EQ(list["templates"][0]["id"], ids[5]);
  // The broken pairs 0 to 4 make five, so just one of the four extra entries adds to the count.
  EXPECT_EQ(list["skippedCount"], 6);

  struct Case {
    std::string id, error;
  };
  // The last three ids are refused by their form before the folder is touched: nothing is trimmed
  // or lowered to fit. ids[3] gives the same message for another reason, its record disagreeing
  // with the file name.
  const std::vector<Case> cases = {
      {ids[0], "模板正文与保留的原文件不一致"},
      {ids[1], "模板原文件校验失败"},
      {ids[2], "模板原文件不可用: 文件不存在"},
      {ids[3], "模板标识无效"},
      {ids[4], "模板原文件不可用: 无法安全打开"},
      {"user-22222222222222222222222222222222", "模板元数据必须是受限大小的普通文件"},
      {"USER-" + ids[5].substr(5), "模板标识无效"},
      {" " + ids[5], "模板标识无效"},
      {"user-ABCDEF00000000000000000000000000", "模板标识无效"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto got = Prepare(c.id);
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Text(), c.error);
  }
  // The untouched template can still be prepared beside the broken ones.
  EXPECT_TRUE(Prepare(ids[5]).ok());
}

TEST_F(DocumentTemplatesTest, TemplateFolderThroughALinkIsRefused) {
  fs::create_directories(root_ + "/案件材料");
  fs::create_directories(src_ + "/elsewhere");
  // The parent is a real folder and only the last element is a link.
  fs::create_symlink(src_ + "/elsewhere", Folder());
  auto list = AppCall("ListUserDocumentTemplates", json::Value::array({root_}));
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().Text(), "文书模板不是安全的普通目录");
  auto imported = ImportText("合同.txt", "合同正文");
  ASSERT_FALSE(imported.ok());
  // The import meets the same refusal as the listing, wrapped with the step that failed.
  EXPECT_EQ(imported.error().Text(), "创建文书模板目录: 文书模板不是安全的普通目录");
  auto prepared = Prepare("user-" + std::string(32, 'a'));
  ASSERT_FALSE(prepared.ok());
  // No template has this id, yet the error names the folder: it is opened before the record is
  // looked up.
  EXPECT_EQ(prepared.error().Text(), "文书模板目录不能是符号链接：案件材料/文书模板");
  // Nothing was written through the link by any of the three calls.
  EXPECT_TRUE(fs::is_empty(src_ + "/elsewhere"));
  // The folder a listing creates when there is none.
  fs::remove(Folder());
  // Removing the link left its target in place, and with no folder in the way the listing creates
  // a real one and returns it empty.
  const json::Value empty = List();
  EXPECT_EQ(empty, json::Value::parse(R"({"templates":[],"skippedCount":0,"truncated":false})"));
  EXPECT_EQ(Mode(Folder()), "700");
}

TEST(DocumentTemplateRecords, EachCheckHasItsMessage) {
  const std::string id = "user-" + std::string(32, 'a');
  // The valid record that the cases below start from. Its stored suffix ".markdown" goes with the
  // type "md".
  documentTemplateRecord good{.version = 1, .id = id, .name = "起诉状", .description = "", .category = "custom",
                              .content = "正文", .sourceOriginalName = "起诉状.md", .sourceStoredName = id + ".source.markdown",
                              .sourceSha256 = std::string(64, 'b'), .sourceType = "md",
                              .createdAt = "2026-12-20T10:00:00+08:00", .updatedAt = "2026-12-20T10:00:00+08:00"};
  const std::string name = id + ".template.json";
  // The starting record must pass, or a case below could fail for a reason other than its own
  // edit.
  ASSERT_TRUE(validateDocumentTemplateRecord(name, good).ok());
  using Edit = std::function<void(documentTemplateRecord&)>;
  // An edit spoils one field, and several share a message: a wrong version, a malformed id and an
  // id that differs from the file name are reported alike.
  const std::vector<std::pair<Edit, std::string>> cases = {
      {[](auto& r) { r.version = 2; }, "模板标识无效"},
      {[](auto& r) { r.id = "user-" + std::string(32, 'A'); }, "模板标识无效"},
      {[](auto& r) { r.id = "user-" + std::string(32, 'c'); }, "模板标识无效"},  // not the file's name
      {[](auto& r) { r.category = "builtin"; }, "模板名称或分类无效"},
      {[](auto& r) { r.name = " \u3000"; }, "模板名称或分类无效"},
      {[](auto& r) {
         r.name.clear();
         // 121 characters, one over the limit, which counts characters and not the 363 bytes they
         // take.
         for (int i = 0; i < 121; ++i) r.name += "名";
       }, "模板名称或分类无效"},
      {[](auto& r) { r.content = "\n "; }, "模板正文无效"},
      {[](auto& r) { r.content = std::string(50001, 'a'); }, "模板正文无效"},
      {[](auto& r) { r.sourceSha256 = std::string(64, 'B'); }, "模板原文件校验值无效"},
      {[&](auto& r) { r.sourceStoredName = "user-" + std::string(32, 'c') + ".source.md"; }, "模板原文件名无效"},
      {[&](auto& r) { r.sourceStoredName = id + ".source.MD"; }, "模板原文件名无效"},
      {[&](auto& r) { r.sourceStoredName = id + ".source.pdf"; }, "模板原文件名无效"},
      {[](auto& r) { r.sourceType = "markdown"; }, "模板原文件类型无效"},
      {[](auto& r) { r.sourceOriginalName = "材料/起诉状.md"; }, "模板原始文件名无效"},
      {[](auto& r) { r.sourceOriginalName = " "; }, "模板原始文件名无效"},
      {[](auto& r) { r.createdAt = "2026-12-20 10:00:00"; }, "模板创建时间无效"},
      {[](auto& r) { r.updatedAt = ""; }, "模板更新时间无效"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(i);
    // A fresh copy for each case keeps the edits from adding up.
    documentTemplateRecord r = good;
    cases[i].first(r);
    const Status s = validateDocumentTemplateRecord(name, r);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), cases[i].second);
  }
}

TEST(DocumentTemplatePlaceholders, FieldsAndNeutralNames) {
  struct Case {
    std::string text;
    std::vector<std::string> fields, neutral;
    std::string anonymized;
  };
  // A label of 100 characters is a field, while one of 101, an empty pair of braces and a label
  // broken by a newline stay as they were. With three braces the inner pair is the placeholder.
  const std::vector<Case> cases = {
      {"{{ 原告 }}诉{{原告}}与{{被告}}", {"原告", "被告"}, {"模板字段1", "模板字段2"},
       "{{模板字段1}}诉{{模板字段1}}与{{模板字段2}}"},
      {"{{}}与{{原\n告}}", {}, {}, "{{}}与{{原\n告}}"},
      {"{{" + std::string(101, 'x') + "}}", {}, {}, "{{" + std::string(101, 'x') + "}}"},
      {"{{" + std::string(100, 'x') + "}}", {std::string(100, 'x')}, {"模板字段1"}, "{{模板字段1}}"},
      // A blank label is no field, but is still replaced by a neutral one.
      {"{{ }}和{{甲}}", {"甲"}, {"模板字段1", "模板字段2"}, "{{模板字段1}}和{{模板字段2}}"},
      {"{{{甲}}}", {"甲"}, {"模板字段1"}, "{{{模板字段1}}}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    std::vector<std::string> fields;
    // Inferred fields are compared by label and the neutral ones below by id.
    for (const auto& f : inferDocumentTemplateFields(c.text)) fields.push_back(f.label);
    EXPECT_EQ(fields, c.fields);
    const anonymizedDocumentTemplate a = anonymizeDocumentTemplatePlaceholders(c.text);
    EXPECT_EQ(a.text, c.anonymized);
    std::vector<std::string> neutral;
    for (const auto& f : a.fields) neutral.push_back(f.id);
    EXPECT_EQ(neutral, c.neutral);
  }
  std::string many;
  for (int i = 0; i < 250; ++i) many += "{{f" + std::to_string(i) + "}}";
  EXPECT_EQ(inferDocumentTemplateFields(many).size(), 200u);
  // The field list stops at 200, but replacement goes on to the last placeholder. If it stopped
  // too, the labels f200 to f249 would stay readable in a redacted text.
  EXPECT_EQ(anonymizeDocumentTemplatePlaceholders(many).fields.size(), 250u);
}

}  // namespace
}  // namespace vusk::desktop::materialstest
