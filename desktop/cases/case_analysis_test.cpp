// Case analyses through a real App: the frozen materials, arming a request, validating a pasted
// result and saving it into the case domain store.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>

#include "desktop/cases/case_analysis.h"
#include "desktop/shell/app_test_support.h"
#include "internal/base/sha256.h"
#include "internal/base/strings.h"
#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

// Runs the command through the shell and returns its standard output; the exit status is not
// looked at, and a failed start gives an empty string. Callers quote the paths they put in.
std::string OutputOf(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

std::string Upper(std::string s) {
  // toupper is undefined for negative values, which a plain char may hold in UTF-8 text, hence the
  // cast to unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The separator goes before each part but the first, so nothing trails and an empty list gives an
// empty string.
std::string Join(const std::vector<std::string>& parts, const std::string& sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? sep : "") + parts[i];
  return out;
}

// The same names as the columns of the evidence-catalog mode. A header lacking one of them would
// not be taken as the main table.
const std::vector<std::string> kCatalogColumns = {"序号", "证据名称", "证据种类", "来源/提交方", "内容摘要",
                                                  "初步证明目的", "来源定位", "原件状态", "待核事项"};
// The four sections the evidence-catalog mode requires, each with some text, since a heading
// without text is not recorded as a section.
const std::string kCatalogSections =
    "## 证据链覆盖情况\n覆盖借贷合意与交付。\n\n## 重复/冲突材料\n无\n\n## 缺失证据建议\n催款记录\n\n"
    "## 提交前检查清单\n核对原件\n";

// A catalogue row whose purpose and location cells are given.
std::string Row(int n, const std::string& purpose, const std::string& location) {
  // Nine cells in the order of kCatalogColumns. The purpose is the sixth and the location the
  // seventh, so an empty purpose leaves just 初步证明目的 blank.
  return "| " + std::to_string(n) + " | 借条 | 书证 | 原告 | 借款十万元 | " + purpose + " | " + location +
         " | 原件 | 无 |\n";
}

// The marker goes first because a result is valid only with it on line one. The blank line after
// the rows ends the table; text directly below would be read as another row.
std::string Catalog(const std::string& marker, const std::vector<std::string>& rows,
                    const std::string& after = kCatalogSections) {
  std::string table = "| " + Join(kCatalogColumns, " | ") + " |\n|";
  for (size_t i = 0; i < kCatalogColumns.size(); ++i) table += "---|";
  table += "\n";
  for (const auto& r : rows) table += r;
  return marker + "\n# 证据目录\n\n" + table + "\n" + after;
}

// Runs a signed-in App whose material listing and redacted copies come from the members below. A
// test sets the scene by changing those members and real files in the case folder, then calls the
// App's methods by name.
class CaseAnalysisTest : public AppFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    AppOptions options;
    options.cases.listCompletedCaseMaterials = [this](const std::string&) -> Result<completedCaseMaterials> {
      // The hook runs before the listing is returned, so a change it makes on call n is already
      // seen by the step that asked for call n.
      if (on_list_) on_list_(++list_calls_);
      return materials_;
    };
    options.cases.redactedWritingMaterials = [this](const std::string&, int64_t) -> Result<caseRedactedWritingMaterials> {
      return redacted_;
    };
    StartApp(std::move(options));
    app_->account().SetWindowContext(Context::Background());
    ASSERT_TRUE(AppSignIn("good").ok());
    root_ = Owned("cases/analysis", "张三诉李四");
    // Parsed opens its files without making folders, so this one has to exist first.
    fs::create_directories(root_ + "/案件材料/解析结果");
  }
  // A completed material whose parsed Markdown file holds `text`.
  std::string Parsed(const std::string& name, const std::string& text) {
    // The file is really written because the freeze reads and hashes what is on disk. The entry is
    // appended, so a second call with the same name rewrites the file but lists it twice.
    const std::string path = root_ + "/案件材料/解析结果/" + name;
    std::ofstream(path, std::ios::binary) << text;
    completedCaseMaterial m;
    m.FileName = name;
    m.MarkdownPath = path;
    m.SemanticSHA256 = std::string(64, 'a');
    m.Semantic = {.documentId = "doc-" + name, .fileName = name, .documentType = "书证"};
    m.Report.processedAt = "2026-12-01T08:00:00Z";
    materials_.completed.push_back(m);
    return path;
  }
  // Keeps the Result, so a test can compare the text of a refusal.
  Result<json::Value> Prepare() { return AppCall("PrepareCaseAnalysisMaterials", json::Value::array({root_})); }
  json::Value Prepared() {
    // For tests that expect success: a refusal is recorded as a failure with its text, and an
    // empty object is returned, since a function with a return value cannot use ASSERT.
    auto p = Prepare();
    EXPECT_TRUE(p.ok()) << p.error().Text();
    return p.ok() ? *p : json::Value::object();
  }
  // Freezes the materials anew on each call, so the digest is that of the files as they are now. A
  // marker kept across a change of the materials becomes stale.
  std::string Marker(const std::string& mode = "evidence-catalog") {
    return "<!-- halvane-case-analysis mode=" + mode + " snapshot=" + Prepared()["sha256"].get<std::string>() + " -->";
  }
  // The request as the page builds it: marker, task, rules, manifest, then the snapshot.
  static std::string Request(const json::Value& prepared, const std::string& mode = "evidence-catalog") {
    std::string text = "<!-- halvane-case-analysis mode=" + mode + " snapshot=" + prepared["sha256"].get<std::string>() +
                       " -->\n任务：证据目录\n只能使用下列冻结材料；本轮禁用全部工具。\n\n来源清单：\n";
    // One manifest line per source, for example "- M001 | a-借条.md | SHA256 " and the digest.
    // Arming wants these lines ahead of the frozen text.
    for (const auto& s : prepared["sources"]) {
      text += "- " + s["id"].get<std::string>() + " | " + s["name"].get<std::string>() + " | SHA256 " +
              s["sha256"].get<std::string>() + "\n";
    }
    return text + "\n----- 冻结材料开始 -----\n" + prepared["content"].get<std::string>() + "\n----- 冻结材料结束 -----\n";
  }
  // Sends the flag and digest that `prepared` itself carries, so a refusal comes from the tab, the
  // request or a change since. Tests of a wrong flag or digest call the App directly.
  Status Arm(const std::string& tab, const json::Value& prepared, const std::string& request) {
    auto r = AppCall("ArmCaseAnalysisSubmission",
                     json::Value::array({tab, root_, prepared["redactionEnabled"], prepared["sha256"], request}));
    return r.ok() ? Ok() : Status(r.error());
  }
  // The method takes one object, and AppCall takes a list of arguments, hence the object inside an
  // array.
  json::Value Request3(const std::string& mode, const std::string& markdown) {
    return json::Value::array({json::Value{{"workspaceRoot", root_}, {"mode", mode}, {"markdown", markdown}}});
  }
  Result<json::Value> Validate(const std::string& markdown, const std::string& mode = "evidence-catalog") {
    return AppCall("ValidateCaseAnalysisResult", Request3(mode, markdown));
  }
  // Takes the same arguments as Validate, so one text can be checked and then saved.
  Result<json::Value> Save(const std::string& markdown, const std::string& mode = "evidence-catalog") {
    return AppCall("SaveValidatedCaseAnalysisResult", Request3(mode, markdown));
  }
  // These freeze as M001 and M002 in this order, which the rows of ValidCatalog and many cases
  // below rely on.
  void TwoMaterials() {
    Parsed("a-借条.md", "# 借条\n\n今借到李四人民币十万元。");
    Parsed("b-转账.md", "# 转账记录\n\n2026年1月2日转账十万元。");
  }
  // Cites both sources with a place in each, so coverage and location are met. Its marker holds
  // the digest of this moment; take the text before changing a material to get a stale result.
  std::string ValidCatalog() {
    return Catalog(Marker(), {Row(1, "借贷关系成立", "M001 第1页"), Row(2, "款项已交付", "M002 第2段")});
  }

  // What each listing returns, completed and unavailable materials alike. Assigning {} empties the
  // case's list but leaves the files on disk.
  completedCaseMaterials materials_;
  caseRedactedWritingMaterials redacted_;
  std::string root_;
  // Told each listing of the materials, counted from 1 (a save lists them four times).
  std::function<void(int call)> on_list_;
  // Advances only while on_list_ is set, so a test resets it to zero before the run whose listings
  // it counts.
  int list_calls_ = 0;
};

// The digests come from the sha256sum tool, which checks the App against a second implementation.
// The upper-case extension of b.MD shows that case does not matter there.
TEST_F(CaseAnalysisTest, TwoParsedFilesFreezeAsM001AndM002WithTheDigestsOfSha256sum) {
  const std::string a = Parsed("a.md", "甲方借款十万元。");
  const std::string b = Parsed("b.MD", "乙方已还款。");
  const json::Value p = Prepared();
  ASSERT_EQ(p["sources"].size(), 2u) << p.dump();
  EXPECT_EQ(p["fileCount"], 2);
  EXPECT_EQ(p["redactionEnabled"], false);
  // sha256sum prints 64 hexadecimal digits and then the file name; only the digits are kept.
  const std::string digests[] = {OutputOf("sha256sum '" + a + "'").substr(0, 64), OutputOf("sha256sum '" + b + "'").substr(0, 64)};
  for (int i = 0; i < 2; ++i) {
    const json::Value& s = p["sources"][i];
    EXPECT_EQ(s["id"], i == 0 ? "M001" : "M002");
    EXPECT_EQ(s["sha256"], digests[i]);
    EXPECT_EQ(s["redacted"], false);
  }
  EXPECT_EQ(p["sources"][1]["name"], "b.MD");
  // Each block is a header line and the text, with a blank line between blocks and nothing after
  // the last. The snapshot's digest covers this whole string, headers included, so a renamed
  // source changes it too.
  EXPECT_EQ(p["content"], "===== 来源 M001 | a.md | SHA256 " + digests[0] + " =====\n甲方借款十万元。\n\n" +
                              "===== 来源 M002 | b.MD | SHA256 " + digests[1] + " =====\n乙方已还款。");
  EXPECT_EQ(p["sha256"], Sha256Hex(p["content"].get<std::string>()));

  // Unchanged files freeze alike; one more file, or a hidden or non-Markdown one, as listed.
  EXPECT_EQ(Prepared()["sha256"], p["sha256"]);
  // Both files are in the listing, yet the digest stays the same: a leading dot or another
  // extension keeps them out of the freeze. Only c.md, added next, changes it.
  Parsed(".hidden.md", "隐藏");
  Parsed("notes.txt", "无关");
  EXPECT_EQ(Prepared()["sha256"], p["sha256"]);
  Parsed("c.md", "第三份");
  EXPECT_NE(Prepared()["sha256"], p["sha256"]);
}

TEST_F(CaseAnalysisTest, UnsafeOrOversizedParsedFilesRefuseTheSnapshot) {
  const std::string dir = root_ + "/案件材料/解析结果/";
  // `make` creates the entry at the given path, and `err` is the whole text of the refusal.
  struct Case {
    std::string name;
    std::function<void(const std::string& path)> make;
    // A pipe could block its reader and /dev/zero has no end, so the kind of file must be settled
    // before reading. A link is refused even when its target is an ordinary file. An empty file
    // gets the first message; blank text and invalid UTF-8 get the second, about content.
    std::string err;
  } cases[] = {
      {"fifo.md", [](const std::string& p) { ::mkfifo(p.c_str(), 0600); }, "解析材料 \"fifo.md\" 不是可安全读取的普通文件"},
      {"zero.md", [](const std::string& p) { fs::create_symlink("/dev/zero", p); },
       "解析材料 \"zero.md\" 不是可安全读取的普通文件"},
      {"link.md", [&](const std::string& p) { std::ofstream(dir + "real.txt") << "x"; fs::create_symlink(dir + "real.txt", p); },
       "解析材料 \"link.md\" 不是可安全读取的普通文件"},
      {"empty.md", [](const std::string& p) { std::ofstream(p) << ""; }, "解析材料 \"empty.md\" 不是可安全读取的普通文件"},
      {"blank.md", [](const std::string& p) { std::ofstream(p) << " \n\t"; }, "解析材料 \"blank.md\" 读取失败或内容无效"},
      {"bad.md", [](const std::string& p) { std::ofstream(p) << "ok \xff\xfe"; }, "解析材料 \"bad.md\" 读取失败或内容无效"},
  };
  for (const Case& c : cases) {
    materials_ = {};
    // Clears what the case before left, including the real.txt behind link.md. Removing a link
    // does not touch its target.
    for (const auto& e : fs::directory_iterator(dir)) fs::remove(e.path());
    c.make(dir + c.name);
    materials_.completed.push_back({.FileName = c.name, .MarkdownPath = dir + c.name});
    auto r = Prepare();
    EXPECT_EQ(r.ok() ? "ok" : r.error().Text(), c.err) << c.name;
  }
  // A listed Markdown path outside the parsed folder is not a parsed text of this case.
  materials_ = {};
  materials_.completed.push_back({.FileName = "x.md", .MarkdownPath = home_->root() + "/x.md"});
  EXPECT_FALSE(Prepare().ok());
  materials_ = {};
  EXPECT_EQ(Prepare().error().Text(), "尚无可用于案件梳理的解析材料");
  // A material that cannot be read now is left out and named; the others are frozen.
  materials_.unavailable = {{"c.pdf", "原件已从原始材料中删除或移走"}};
  // An unavailable material does not count as something to freeze, so the refusal is the same as
  // for an empty list.
  EXPECT_EQ(Prepare().error().Text(), "尚无可用于案件梳理的解析材料");
  Parsed("a.md", "# a.pdf\n\n> 读取方式：读取 PDF 文字层\n\n## 自动提取要素\n\n- 当事人：王美玲当（保证人）\n\n"
                 "## 解析正文\n\n保证人王美玲当时在场。\n");
  // The same path is now listed as a.md and as a.pdf. The content still holds one block, as the
  // comparison below runs to its end and finds nothing after the text.
  materials_.completed.push_back({.FileName = "a.pdf", .MarkdownPath = dir + "a.md"});
  const json::Value p = Prepared();
  EXPECT_EQ(p["leftOut"], json::Value::array({{{"name", "c.pdf"}, {"reason", "原件已从原始材料中删除或移走"}}}));
  // The program's header of the copy is its own guess, not the material: only the text goes.
  EXPECT_EQ(p["content"].get<std::string>().substr(p["content"].get<std::string>().find("=====\n") + 6),
            "保证人王美玲当时在场。");
}

TEST_F(CaseAnalysisTest, FiveHundredFilesFreezeAndTheNextOneAsksWhichToFreeze) {
  // The numbers 1000 to 1499 all have four digits, so ordering by name and by number agree, and
  // index 499 is the last file, M500.
  for (int i = 0; i < 500; ++i) Parsed("m" + std::to_string(1000 + i) + ".md", "材料" + std::to_string(i));
  auto all = Prepare();
  ASSERT_TRUE(all.ok()) << all.error().Text();
  EXPECT_EQ((*all)["sources"][499]["id"], "M500");
  Parsed("m9999.md", "再一份");
  // Going past the limit is not an error: the call succeeds with the counts and one choice per
  // material, and without any content to send.
  const json::Value over = Prepared();
  EXPECT_EQ(over["overLimit"]["materials"], 501);
  EXPECT_EQ(over["overLimit"]["maxMaterials"], 500);
  EXPECT_EQ(over["choices"].size(), 501u);
  EXPECT_FALSE(over.contains("content"));
}

// Past the text limit nothing is frozen until she chooses: materials, or some pages of a scan.
// Her choice holds for the case, so arming and the check of an answer freeze the same.
TEST_F(CaseAnalysisTest, PastItsLimitsSheChoosesMaterialsOrPagesAndEveryStepFreezesTheSame) {
  // 700,000 and 400,000 bytes together pass 1 << 20, which is 1,048,576, while either one alone
  // stays below it. That is why choosing the first with two short pages fits.
  Parsed("聊天记录.txt.md", "# 聊天记录.txt\n\n## 解析正文\n\n" + std::string(700000, 'a'));
  Parsed("聊天记录二.txt.md", std::string(400000, 'b'));
  Parsed("卷宗.pdf.md", "# 卷宗.pdf\n\n> 读取方式：文字识别\n\n## 解析正文\n\n### 第 1 页\n\n第一页的文字\n\n"
                        "### 第 2 页\n\n第二页的文字\n\n### 第 3 页\n\n第三页的文字\n");
  const json::Value over = Prepared();
  EXPECT_EQ(over["overLimit"]["materials"], 3);
  EXPECT_GT(over["overLimit"]["bytes"].get<int64_t>(), 1 << 20);
  // Keyed by name, so the checks do not depend on the order of the choices.
  std::map<std::string, json::Value> choices;
  for (const auto& c : over["choices"]) choices[c["name"].get<std::string>()] = c;
  // Counts only the text below 解析正文; the title and heading lines before it are not part of the
  // 700,000.
  EXPECT_EQ(choices["聊天记录.txt.md"]["bytes"], 700000);
  EXPECT_EQ(choices["卷宗.pdf.md"]["pages"], 3);
  EXPECT_FALSE(choices["卷宗.pdf.md"].contains("overAlone"));
  const std::string tab = AddTab("project", root_, KeyOf(42));
  // The digest is made up and the request is "x", yet the refusal is about the limit: arming
  // freezes the materials before it looks at either.
  EXPECT_EQ(Arm(tab, {{"redactionEnabled", false}, {"sha256", std::string(64, 'a')}}, "x").error().Text(), "所选材料超过案件梳理一次可冻结的上限，请在案件梳理中选择本次冻结的材料");

  auto set = [&](json::Value picks) { return AppCall("SetCaseAnalysisSelection", json::Value::array({root_, picks})); };
  // An end before the start is refused by the check in caseAnalysisSelectionFromJSON.
  EXPECT_EQ(set(json::Value::array({{{"name", "卷宗.pdf.md"}, {"from", 3}, {"to", 1}}})).error().Text(), "案件梳理所选材料无效");
  ASSERT_TRUE(set(json::Value::array({{{"name", "聊天记录.txt.md"}}, {{"name", "卷宗.pdf.md"}, {"from", 2}, {"to", 3}}})).ok());
  const json::Value chosen = Prepared();
  ASSERT_EQ(chosen["sources"].size(), 2u) << chosen.dump().substr(0, 400);
  // The scan comes first although it was picked second, so the order of the picks does not decide
  // the numbering. The name carries the page range, which tells the model's reader what part was
  // frozen.
  EXPECT_EQ(chosen["sources"][0]["name"], "卷宗.pdf.md（第 2–3 页）");
  EXPECT_EQ(chosen["selected"], true);
  const std::string content = chosen["content"];
  // Page 2 is in and page 1 is not. The line on how the scan was read stands before the first
  // page, so a page range leaves it out as well.
  EXPECT_NE(content.find("第二页的文字"), std::string::npos);
  EXPECT_EQ(content.find("第一页的文字"), std::string::npos);
  EXPECT_EQ(content.find("读取方式"), std::string::npos);
  EXPECT_EQ(chosen["leftOut"], json::Value::array({{{"name", "聊天记录二.txt.md"}, {"reason", "未选入本次梳理"}}}));
  // The request made of her choice arms; the check of an answer freezes the same snapshot.
  ASSERT_TRUE(Arm(tab, chosen, Request(chosen)).ok());
  // This text has no table and cannot be valid; only the match of the snapshot matters here. It
  // holds because the check freezes by the same stored choice as Marker did.
  auto checked = Validate(Marker() + "\n# 证据目录\n");
  ASSERT_TRUE(checked.ok()) << checked.error().Text();
  EXPECT_EQ((*checked)["snapshotMatched"], true) << checked->dump();

  // Cleared, every material counts again.
  ASSERT_TRUE(set(nullptr).ok());
  EXPECT_TRUE(Prepared().contains("overLimit"));
}

TEST_F(CaseAnalysisTest, WithRedactionOnTheVerifiedCopiesAreFrozenUnderNeutralNames) {
  TwoMaterials();
  const std::string settings = root_ + "/案件材料/.redaction-settings.json";
  // An undeclared key and a value that is no object are both refused. Damaged settings stop the
  // freeze instead of counting as redaction off, which would send the plain texts.
  for (const char* damaged : {R"({"enabled": true, "extra": 1})", "[true]"}) {
    std::ofstream(settings, std::ios::trunc) << damaged;
    EXPECT_EQ(Prepare().error().Text(), "读取脱敏设置: 案件私有数据 JSON 损坏") << damaged;
  }
  // Well-formed JSON with declared keys, but redaction switched on with the policy "none" is
  // refused, and with another message than the damaged files.
  std::ofstream(settings, std::ios::trunc) << R"({"enabled": true, "policy": "none"})";
  EXPECT_EQ(Prepare().error().Text(), "脱敏设置文件损坏");
  std::ofstream(settings, std::ios::trunc) << R"({"enabled": true, "policy": "external_client", "revision": 1})";
  // The first copy has spaces around it. The digest checked below is that of the trimmed text, so
  // outer blanks do not reach the frozen source.
  redacted_ = {.texts = {" 张某借款十万元。 ", "李某已还款。"}, .fileCount = 2};
  const json::Value p = Prepared();
  EXPECT_EQ(p["redactionEnabled"], true);
  // The files a-借条.md and b-转账.md are still listed, but their names may tell who is involved, so
  // redacted sources carry a number instead.
  EXPECT_EQ(p["sources"][0]["name"], "脱敏材料 1");
  EXPECT_EQ(p["sources"][1]["redacted"], true);
  EXPECT_EQ(p["sources"][0]["sha256"], Sha256Hex("张某借款十万元。"));
  // A request prepared while redaction was off no longer arms.
  const std::string tab = AddTab("project", root_, KeyOf(42));
  // The digest and the request are current; only the flag says false, and that alone is enough to
  // refuse.
  auto armed = AppCall("ArmCaseAnalysisSubmission", json::Value::array({tab, root_, false, p["sha256"], Request(p)}));
  EXPECT_EQ(armed.error().Text(), "案件材料或程序化脱敏设置已变化，请重新准备案件梳理");
  EXPECT_TRUE(Arm(tab, p, Request(p)).ok());
  struct Case {
    caseRedactedWritingMaterials copies;
    // The count must equal the number of texts, there must be at least one, and none may be blank.
    // Otherwise the numbering of the sources could not be relied on.
    std::string err;
  } cases[] = {{{.texts = {"a"}, .fileCount = 2}, "脱敏快照结构无效，无法建立稳定来源清单"},
               {{.texts = {}, .fileCount = 0}, "脱敏快照结构无效，无法建立稳定来源清单"},
               {{.texts = {"a", " \n"}, .fileCount = 2}, "脱敏快照包含空材料"}};
  for (const Case& c : cases) {
    redacted_ = c.copies;
    EXPECT_EQ(Prepare().error().Text(), c.err);
  }
}

TEST(CaseAnalysisSnapshotTest, NamesAreMadeSafeAndRedactedCopiesAreNumbered) {
  struct Case {
    // "|" parts the fields of a source's header line, so a name may not keep it; runs of blanks
    // and control characters shrink to one space. A bad byte becomes U+FFFD. The limit is 200
    // characters, not bytes: 案 takes three bytes but counts as one, leaving room for 199 more.
    std::string name, shown;
  } cases[] = {{"a|b\tc.md", "a b c.md"}, {"  ", "未命名材料.md"}, {"a\xff.md", "a\uFFFD.md"}, {" x \x7f  y ", "x y"},
               {std::string(150, 'z') + std::string(100, 'w'), std::string(150, 'z') + std::string(50, 'w')},
               {"案" + std::string(200, 'z'), "案" + std::string(199, 'z')}};
  for (const Case& c : cases) EXPECT_EQ(safeCaseAnalysisSourceName(c.name), c.shown) << c.name;

  // Redacted texts need no names, as they are numbered. Plain ones need one name per text, and no
  // texts at all is refused.
  auto redacted = buildCaseAnalysisSnapshot({"一", "二"}, {}, true);
  ASSERT_TRUE(redacted.ok());
  EXPECT_EQ(redacted->sources[1].name, "脱敏材料 2");
  EXPECT_TRUE(redacted->sources[0].redacted && redacted->redactionEnabled);
  EXPECT_EQ(buildCaseAnalysisSnapshot({}, {}, false).error().Text(), "案件梳理来源清单无效");
  EXPECT_EQ(buildCaseAnalysisSnapshot({"a"}, {"x", "y"}, false).error().Text(), "案件梳理来源清单无效");
}

TEST_F(CaseAnalysisTest, ArmingAcceptsOnlyTheExactRequestForATabOfThisCase) {
  TwoMaterials();
  const json::Value p = Prepared();
  const std::string digest = p["sha256"], content = p["content"];
  const std::string good = Request(p);
  const std::string tab = AddTab("project", root_, KeyOf(42));
  const std::string other = AddTab("project", Owned("cases/other"), KeyOf(42));
  auto upper = good;
  // Replaces the first occurrence of the digest, the one in the marker; the rest of the request
  // stays as it was.
  upper.replace(upper.find(digest), 64, Upper(digest));
  // Holds the frozen text a second time after the end line. Arming wants it exactly once, so that
  // what was checked is what is sent.
  auto twice = good + content;
  auto after = Request(p);
  // Takes the manifest lines whole, with the newline of the last, and moves them behind the frozen
  // text. Each line is still there unaltered, so only the position can cause the refusal.
  const std::string manifest_start = after.substr(after.find("- M001"), after.find("\n----- 冻结材料开始") - after.find("- M001"));
  after.erase(after.find(manifest_start), manifest_start.size());
  after += manifest_start;
  struct Case {
    // An empty `err` means the request must be accepted. The cases share the same materials and
    // differ from the good request in one respect each.
    std::string what, tab, request, err;
  } cases[] = {
      {"exact request", tab, good, ""},
      {"trial simulation", tab, Request(p, "trial-simulation"), ""},
      {"upper-case marker", tab, upper, "案件梳理请求与冻结快照标记不匹配"},
      {"marker not first", tab, "前言\n" + good, "案件梳理请求与冻结快照标记不匹配"},
      {"marker with trailing text", tab, good.substr(0, good.find('\n')) + " x" + good.substr(good.find('\n')),
       "案件梳理请求与冻结快照标记不匹配"},
      {"snapshot twice", tab, twice, "案件梳理请求未完整包含唯一的冻结材料正文"},
      {"manifest after the snapshot", tab, after, "案件梳理请求的冻结来源清单不完整"},
      {"blank", tab, " \n ", "案件梳理请求为空或超过安全上限"},
      {"too long", tab, good + std::string(1548576, 'x'), "案件梳理请求为空或超过安全上限"},
      {"tab of another case", other, good, "案件梳理会话与当前案件不匹配"},
      {"no such tab", "tab_gone", good, "案件梳理会话与当前案件不匹配"},
  };
  for (const Case& c : cases) {
    Status st = Arm(c.tab, p, c.request);
    EXPECT_EQ(st.ok() ? "" : st.error().Text(), c.err) << c.what;
  }
  // A stale digest or redaction flag is refused before the request is looked at.
  auto stale = AppCall("ArmCaseAnalysisSubmission", json::Value::array({tab, root_, false, std::string(64, 'a'), good}));
  EXPECT_EQ(stale.error().Text(), "案件材料或程序化脱敏设置已变化，请重新准备案件梳理");
  auto redacted = AppCall("ArmCaseAnalysisSubmission", json::Value::array({tab, root_, true, digest, good}));
  EXPECT_EQ(redacted.error().Text(), "案件材料或程序化脱敏设置已变化，请重新准备案件梳理");
  auto bad = AppCall("ArmCaseAnalysisSubmission", json::Value::array({tab, root_, false, Upper(digest), good}));
  // Upper-case hexadecimal is refused as malformed, with a different message from a well-formed
  // digest that no longer fits.
  EXPECT_EQ(bad.error().Text(), "案件梳理快照校验值无效");

  ASSERT_TRUE(Arm(tab, p, good).ok());
  // The guard binds the tab to the digests of this snapshot and of this exact request, so a
  // changed character in the prompt would no longer agree with promptSHA256.
  auto guard = app_->submissionGuards().peek(tab);
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->purpose, "case-analysis");
  EXPECT_TRUE(guard->protectLocalFiles);
  EXPECT_EQ(guard->snapshotSHA256, digest);
  EXPECT_EQ(guard->promptSHA256, Sha256Hex(good));
  // The stored root is the canonical path, so two spellings of one folder compare equal.
  EXPECT_EQ(guard->workspaceRoot, fs::canonical(root_).string());
  EXPECT_TRUE(guard->ownedAccess);
}

TEST_F(CaseAnalysisTest, AResultIsCheckedForItsMarkerTableLocationsAndCoverage) {
  TwoMaterials();
  const std::string marker = Marker();
  const std::string row1 = Row(1, "借贷关系成立", "M001 第1页"), row2 = Row(2, "款项已交付", "M002 第2段");
  // Matching the snapshot and being valid are separate: a marker on line three matches but is
  // invalid, while two markers do not match at all. A cell with an identifier and no place fails
  // twice, once for the cell and once for coverage. "M001-M003" is reported as a single unknown
  // identifier. An empty list is dumped as "null".
  struct Case {
    std::string what, markdown, mode;
    bool valid, matched;
    std::string missing_sources, unknown, fields, issues;  // dumped lists
  } cases[] = {
      {"valid", Catalog(marker, {row1, row2}), "evidence-catalog", true, true, "null", "null", "null", "null"},
      {"without the M002 row", Catalog(marker, {row1}), "evidence-catalog", false, true, R"(["M002"])", "null", "null",
       R"(["并非所有冻结材料来源都已在结果中覆盖"])"},
      {"marker on line three", "前言\n\n" + Catalog(marker, {row1, row2}), "evidence-catalog", false, true, "null", "null",
       "null", R"(["Halvane 案件梳理快照标记必须位于成果第一行"])"},
      {"two markers", Catalog(marker + "\n" + marker, {row1, row2}), "evidence-catalog", false, false, "null", "null",
       "null", R"(["缺少唯一的 Halvane 案件梳理快照标记"])"},
      {"mode mismatch", Catalog(Marker("trial-simulation"), {row1, row2}), "evidence-catalog", false, true, "null",
       "null", "null", R"(["结果标记的梳理模式与当前选择不一致"])"},
      {"identifier alone", Catalog(marker, {Row(1, "借贷关系成立", "M001"), row2}), "evidence-catalog", false, true,
       R"(["M001"])", "null", R"(["第1行来源定位"])",
       R"(["并非所有冻结材料来源都已在结果中覆盖","结果缺少当前模式要求的字段或章节"])"},
      {"identifier between 见 and 材料", Catalog(marker, {Row(1, "借贷关系成立", "见M001材料"), row2}), "evidence-catalog",
       false, true, R"(["M001"])", "null", R"(["第1行来源定位"])",
       R"(["并非所有冻结材料来源都已在结果中覆盖","结果缺少当前模式要求的字段或章节"])"},
      {"identifier in inline code", Catalog(marker, {Row(1, "借贷关系成立", "`M001` 第1页"), row2}), "evidence-catalog",
       false, true, R"(["M001"])", "null", R"(["第1行来源定位"])",
       R"(["并非所有冻结材料来源都已在结果中覆盖","结果缺少当前模式要求的字段或章节"])"},
      {"range and unknown ids", Catalog(marker, {row1, row2}, kCatalogSections + "\n另见 M001-M003 与 M009。\n"),
       "evidence-catalog", false, true, "null", R"(["M001-M003","M009"])", "null",
       R"(["结果引用了冻结清单之外的来源编号"])"},
      {"blank cell and missing section",
       Catalog(marker, {Row(1, "", "M001 第1页"), row2}, "## 证据链覆盖情况\n完整\n"), "evidence-catalog", false, true,
       "null", "null", R"(["第1行初步证明目的","重复/冲突材料","缺失证据建议","提交前检查清单"])",
       R"(["结果缺少当前模式要求的字段或章节"])"},
      {"table in a fenced block", marker + "\n```\n" + Catalog("", {row1, row2}) + "```\n" + kCatalogSections,
       "evidence-catalog", false, true, R"(["M001","M002"])", "null",
       R"(["序号、证据名称、证据种类、来源/提交方、内容摘要、初步证明目的、来源定位、原件状态、待核事项","至少一条非空数据行"])",
       R"(["并非所有冻结材料来源都已在结果中覆盖","结果缺少当前模式要求的字段或章节"])"},
  };
  // The four lists are compared as dumped text, so the order of the findings is checked along with
  // their wording.
  for (const Case& c : cases) {
    auto r = Validate(c.markdown, c.mode);
    ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().Text();
    EXPECT_EQ((*r)["valid"], c.valid) << c.what;
    EXPECT_EQ((*r)["snapshotMatched"], c.matched) << c.what;
    EXPECT_EQ((*r)["sourceCount"], 2) << c.what;
    EXPECT_EQ((*r)["missingSourceIds"].dump(), c.missing_sources) << c.what;
    EXPECT_EQ((*r)["unknownSourceIds"].dump(), c.unknown) << c.what;
    EXPECT_EQ((*r)["missingFields"].dump(), c.fields) << c.what;
    EXPECT_EQ((*r)["issues"].dump(), c.issues) << c.what;
  }
  // A pasted table of thousands of blank rows is judged row by row, each finding once.
  auto big = Validate(Catalog(marker, std::vector<std::string>(8000, "| | | | | | | | | |\n")));
  ASSERT_TRUE(big.ok()) << big.error().Text();
  // Nine blank cells in each of 8,000 rows give 72,000 findings in row order, so the last index,
  // 71,999, is the ninth column of row 8,000.
  EXPECT_EQ((*big)["missingFields"].size(), 8000u * 9);
  EXPECT_EQ((*big)["missingFields"][8000 * 9 - 1], "第8000行待核事项");
  // Refused requests are errors, not findings.
  EXPECT_EQ(Validate(" ").error().Text(), "待核验结果为空或超过安全上限");
  EXPECT_EQ(Validate(std::string(500001, 'x')).error().Text(), "待核验结果为空或超过安全上限");
  // This mode can be armed, as the test above shows, but it has no entry in Modes, so there are no
  // columns or sections to check a result against.
  EXPECT_EQ(Validate(ValidCatalog(), "trial-simulation").error().Text(), "案件梳理模式无效");
  // A changed parsed file makes the result stale.
  const std::string before = ValidCatalog();
  Parsed("c.md", "新材料");
  auto stale = Validate(before);
  ASSERT_TRUE(stale.ok());
  EXPECT_EQ((*stale)["snapshotMatched"], false);
}

TEST_F(CaseAnalysisTest, LegalElementsFactSectionsMustLocateASource) {
  Parsed("a.md", "甲方于2026年1月1日签约。");
  const std::string table =
      "| 可能的法律关系/争点 | 待审查要件 | 对应事实 | 证据来源与定位 | 支持状态 | 冲突 | 缺口 |\n"
      "|---|---|---|---|---|---|---|\n| 借贷 | 合意 | 签约 | M001 第1段 | 支持 | 无 | 无 |\n";
  // All thirteen sections of the mode are present and non-empty, and the table locates M001. Only
  // 主体事实 cites nothing, so exactly one finding is expected; it names the section and adds 的来源与定位.
  std::string sections;
  for (const char* s : {"主体事实", "行为事实", "时间事实", "地点事实", "对象事实", "结果事实", "因果关系事实",
                        "主观事实", "程序事实", "争议事实", "证据不足的要素", "必须向客户追问的问题", "建议补充的材料"}) {
    sections += std::string("## ") + s + "\n" + (std::string(s) == "主体事实" ? "甲方与乙方（无出处）" : "见 M001 第1段") + "\n\n";
  }
  auto r = Validate(Marker("legal-elements") + "\n" + table + "\n" + sections, "legal-elements");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)["missingFields"].dump(), R"(["主体事实的来源与定位"])");
}

// The cells of a parsed table as the reference program prints them: the readable text of each
// cell, with code and raw HTML left out.
std::string XmlText(const pugi::xml_node& node) {
  // Follows the same rules as NodeText, but over the XML of the command-line tool: text is kept,
  // breaks become newlines, code and raw HTML vanish. Recursion is fine for the small texts of the
  // corpus.
  const std::string name = node.name();
  if (name == "text") return node.child_value();
  if (name == "softbreak" || name == "linebreak") return "\n";
  if (name == "code" || name == "html_inline" || name == "html_block" || name == "code_block") return "";
  std::string out;
  for (const pugi::xml_node& child : node.children()) out += XmlText(child);
  return out;
}

// Uses the same TrimSpace as the code under test, so a difference in a cell cannot come from
// trimming.
std::string Trim(std::string s) {
  return std::string(TrimSpace(s));
}

// Needs the cmark-gfm program on the path. It compares the header and rows of every top-level
// table with what that program prints.
TEST(CaseAnalysisStructureTest, TableCellsEqualThoseOfTheReferenceParser) {
  const std::string marker = "<!-- halvane-case-analysis mode=evidence-catalog snapshot=" + std::string(64, 'a') + " -->";
  // Covers emphasis, links, code, HTML, alignment marks, escaped pipes and entities, rows shorter
  // and longer than the header, a blank first cell, and tables inside a quotation and a fenced
  // block.
  const std::string corpus[] = {
      Catalog(marker, {Row(1, "证明借款10", "M001 第1页"), Row(2, "**款项**已交付", "M002 “转账十万元”")}),
      marker + "\n# 事实时间线\n\n| 时间 | 阶段 | 事件 | 涉及主体 | 行为性质 | 金额/标的 | 证据来源与定位 | 争议状态 | 备注 |\n"
               "|---|---|---|---|---|---|---|---|---|\n| 2026-01-02 | 履行 | 转账 | 张三、李四 | 交付 | 100,000元 | M002 第2段 | 无争议 | |\n"
               "| 2026-03-01 | 催收 | 微信催款<br>两次 | 张三 | 催告 | — | M001 结尾 | 有争议 | 见 `M003` |\n\n## 关键空白期\n无\n",
      "| 序号 | 证据名称 |\n|---|---|\n| 1 | **借条** 与 *收据* |\n| 2 | [转账](http://x) `代码` <b>粗</b> |\n",
      "| a | b | c |\n|:-|:-:|-:|\n| 短行 |\n| 1 | 2 | 3 | 多余 |\n| 转义 \\| 竖线 | <https://example.com> | M001 第3页 |\n",
      "前言\n\n| 时间 | 事件 |\n|---|---|\n| 2026年 | ~~删去~~ 签约 |\n\n> | 引用 | 表 |\n> |---|---|\n> | x | y |\n\n"
      "| 第二 | 表 |\n| --- | --- |\n| 甲\\\\ | 乙&amp;丙 |\n",
      "```\n| 代码 | 表 |\n|---|---|\n| x | y |\n```\n\n| 空 | 单元 |\n|---|---|\n|  | 1 |\n",
  };
  vusk::testing::TempDir dir;
  for (const std::string& markdown : corpus) {
    dir.Write("in.md", markdown);
    const std::string xml = OutputOf("cmark-gfm -e table -t xml '" + (dir.path() / "in.md").string() + "'");
    pugi::xml_document doc;
    // Keeps text nodes made of blanks only, which pugixml drops by default; without them a space
    // between two styled words would be lost from the expected cell.
    ASSERT_TRUE(doc.load_string(xml.c_str(), pugi::parse_default | pugi::parse_ws_pcdata)) << xml;
    std::vector<caseAnalysisTable> expected;
    // Takes direct children of the document only, matching parseCaseAnalysisStructure, so the
    // quoted table is expected in neither result.
    for (const pugi::xml_node& table : doc.child("document").children("table")) {
      caseAnalysisTable t;
      for (const pugi::xml_node& row : table.children()) {
        // Keeping blank text also leaves nodes of line breaks between the rows; these are not
        // elements and are passed over.
        if (row.type() != pugi::node_element) continue;
        std::vector<std::string> cells;
        for (const pugi::xml_node& cell : row.children("table_cell")) cells.push_back(Trim(XmlText(cell)));
        if (std::string(row.name()) == "table_header") t.header = cells;
        else t.rows.push_back(cells);
      }
      expected.push_back(t);
    }
    const caseAnalysisStructure s = parseCaseAnalysisStructure(markdown);
    // Stops the test on a difference, because the loop below indexes both lists by the same
    // number.
    ASSERT_EQ(s.tables.size(), expected.size()) << markdown;
    for (size_t i = 0; i < expected.size(); ++i) {
      EXPECT_EQ(s.tables[i].header, expected[i].header) << markdown;
      EXPECT_EQ(s.tables[i].rows, expected[i].rows) << markdown;
    }
  }
}

TEST(CaseAnalysisStructureTest, CellsStayApartInTheTextAndHostileNestingParses) {
  const caseAnalysisStructure s = parseCaseAnalysisStructure("| a | b |\n|---|---|\n| 证明10 | M001 第1页 |\n");
  // The cell before M001 ends in a digit. Joined without a space the text would read "证明10M001",
  // where M has no word boundary before it and the identifier would be missed.
  EXPECT_EQ(caseAnalysisSourceIdsIn(s.text), std::vector<std::string>{"M001"});
  // A hundred thousand nested quotations; a walk that called itself for each level would use a
  // stack frame for each. The identifier at the bottom must still be found.
  const caseAnalysisStructure deep = parseCaseAnalysisStructure(std::string(100000, '>') + " M001");
  EXPECT_EQ(caseAnalysisSourceIdsIn(deep.text), std::vector<std::string>{"M001"});
  // Bytes that are not valid UTF-8 in a heading and its text must not stop the parse: the heading
  // still opens its section.
  const caseAnalysisStructure bad = parseCaseAnalysisStructure("# 标题\xff\n\n正文 \xfe M002");
  EXPECT_EQ(bad.sections.size(), 1u);
}

TEST_F(CaseAnalysisTest, AValidResultSavesOnceAndTheStoreRechecksItOnEveryLoad) {
  TwoMaterials();
  // A cell ending in a digit directly before the cell that names M001 validates and saves alike.
  const std::string digits = Catalog(Marker(), {Row(1, "证明借款10", "M001 第1页"), Row(2, "款项已交付", "M002 第2段")});
  // Both texts must pass the check now, as both are saved below, the second in place of the first.
  for (const std::string& markdown : {ValidCatalog(), digits}) {
    auto v = Validate(markdown);
    ASSERT_TRUE(v.ok());
    EXPECT_EQ((*v)["valid"], true) << v->dump();
  }
  auto saved = Save(ValidCatalog());
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  const std::string digest = Prepared()["sha256"];
  // The record's id is the mode and the snapshot's digest, which is why a second text for the same
  // pair replaces the first instead of adding a record.
  EXPECT_EQ((*saved)["id"], "evidence-catalog:" + digest);
  EXPECT_EQ((*saved)["sourceIds"].dump(), R"(["M001","M002"])");
  EXPECT_EQ((*saved)["sources"].size(), 2u);
  EXPECT_EQ((*saved)["columns"].size(), 9u);
  // Stored rows are objects keyed by column name, not lists of cells.
  EXPECT_EQ((*saved)["rows"][1]["来源定位"], "M002 第2段");
  EXPECT_EQ((*saved)["sections"]["重复/冲突材料"], "无");
  // The hash is of the trimmed text, so blanks around a pasted result do not make it another text.
  EXPECT_EQ((*saved)["markdownSha256"], Sha256Hex(TrimSpace(ValidCatalog())));
  auto snapshot = AppCall("GetCaseDomainSnapshot", json::Value::array({root_}));
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().Text();
  ASSERT_EQ((*snapshot)["analyses"].size(), 1u);
  const uint64_t revision = (*snapshot)["revision"];

  // The same text again returns the stored record and writes nothing.
  auto again = Save(ValidCatalog());
  ASSERT_TRUE(again.ok());
  // An equal savedAt shows that the stored record came back, and the equal revision on the next
  // line shows that the store was not written.
  EXPECT_EQ((*again)["savedAt"], (*saved)["savedAt"]);
  EXPECT_EQ((*AppCall("GetCaseDomainSnapshot", json::Value::array({root_})))["revision"], revision);
  // Another text for the same mode and snapshot replaces it.
  auto replaced = Save(digits);
  ASSERT_TRUE(replaced.ok()) << replaced.error().Text();
  EXPECT_EQ((*replaced)["rows"][0]["初步证明目的"], "证明借款10");
  EXPECT_EQ((*AppCall("GetCaseDomainSnapshot", json::Value::array({root_})))["analyses"].size(), 1u);

  // Refusals: not valid, a mode other than the marker's, stale materials.
  EXPECT_EQ(Save(Catalog(Marker(), {Row(1, "x", "M001 第1页")})).error().Text(),
            "案件梳理结果未通过来源与结构核验，拒绝写入领域数据");
  // The marker still says evidence-catalog, so asking for timeline fails validation even though
  // the text itself is a valid catalogue.
  EXPECT_EQ(Save(ValidCatalog(), "timeline").error().Text(), "案件梳理结果未通过来源与结构核验，拒绝写入领域数据");

  // A stored Markdown edited by hand makes every load fail.
  const std::string path = (*snapshot)["path"];
  std::ifstream in(path);
  std::stringstream text;
  text << in.rdbuf();
  auto file = json::Parse(text.str());
  ASSERT_TRUE(file.ok());
  int edited = 0;
  // Searches the whole file for the Markdown, so the test does not depend on where the store nests
  // its records. It is a std::function because the lambda has to call itself.
  std::function<void(json::Value&)> edit = [&](json::Value& v) {
    if (v.is_object() && v.contains("markdown") && v["markdown"].is_string()) {
      v["markdown"] = v["markdown"].get<std::string>() + "\n补充一句。";
      ++edited;
    }
    if (v.is_structured()) {
      for (auto& child : v) edit(child);
    }
  };
  edit(*file);
  // Exactly one text must have been edited; with none, the load below would not be testing the
  // hash at all.
  ASSERT_EQ(edited, 1) << text.str();
  std::ofstream(path, std::ios::trunc) << file->dump(2) << "\n";
  auto broken = AppCall("GetCaseDomainSnapshot", json::Value::array({root_}));
  ASSERT_FALSE(broken.ok());
  // Looks for a part of the message, since the store may put its own words around it.
  EXPECT_NE(broken.error().Text().find("analysis markdown hash does not match its content"), std::string::npos)
      << broken.error().Text();
}

TEST_F(CaseAnalysisTest, ASaveRefusesMaterialsOrOwnershipThatMovedWhileItRan) {
  TwoMaterials();
  const std::string first = materials_.completed[0].MarkdownPath;
  // Built from the original texts, so its marker fits only while the first file holds them. Each
  // case puts them back before saving.
  const std::string markdown = ValidCatalog();
  // The stream is a temporary, closed at the end of the statement, so the new text is on disk
  // before the listing returns.
  auto change_file = [&] { std::ofstream(first) << "# 借条\n\n改过的借条。"; };
  auto hide_case = [&] {
    // An ASSERT here leaves only the lambda, not the test; the save's expected message would then
    // fail to appear.
    ASSERT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                  for (auto& p : f.projects) p.hidden = true;
                  return Ok();
                }).ok());
  };
  // Listings of one save: its validation's, the first freeze's, the rebuild's, the second freeze's.
  struct Case {
    std::string what;
    // The number of the listing at which the change is made. At 2 the validation has seen the old
    // file and the first freeze sees the new one. At 3 the first freeze still matches, and the
    // second, listing 4, notices.
    int at;
    std::function<void()> change;
    std::string err;
  } cases[] = {
      {"a file changed after validation", 2, change_file, "案件材料在核验后已变化，拒绝保存过期梳理结果"},
      {"a file changed during the rebuild", 3, change_file, "案件材料或脱敏状态在保存前已变化，请重新核验"},
      {"the case hidden during the rebuild", 3, hide_case, "本机案件当前不可用"},
  };
  for (const Case& c : cases) {
    // The same words as in TwoMaterials, so the digest in `markdown` fits again after a case that
    // changed the file.
    std::ofstream(first) << "# 借条\n\n今借到李四人民币十万元。";
    list_calls_ = 0;
    on_list_ = [&](int call) {
      if (call == c.at) c.change();
    };
    auto saved = Save(markdown);
    // Taken off at once, so that later listings neither count nor set off the change again.
    on_list_ = nullptr;
    EXPECT_EQ(saved.ok() ? "saved" : saved.error().Text(), c.err) << c.what;
  }
  // Nothing was written by any of them.
  ASSERT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                // The last case left the project hidden, and a hidden case cannot be read, so it
                // is shown again before looking at the store.
                for (auto& p : f.projects) p.hidden = false;
                return Ok();
              }).ok());
  auto snapshot = AppCall("GetCaseDomainSnapshot", json::Value::array({root_}));
  ASSERT_TRUE(snapshot.ok()) << snapshot.error().Text();
  EXPECT_TRUE((*snapshot)["analyses"].empty());
}

// Calls the record check directly, without an App or files: a hand-made record that passes is
// altered in one place per case.
TEST(CaseAnalysisRecordTest, TheRecordCheckRefusesWhatDoesNotMatchItsMarkdown) {
  const std::string digest(64, 'a');
  const std::string markdown = Catalog("<!-- halvane-case-analysis mode=evidence-catalog snapshot=" + digest + " -->",
                                       {Row(1, "借贷关系成立", "M001 第1页")});
  // The columns, rows, sections and source ids are taken from the Markdown by projection, so the
  // unaltered record agrees with what the check works out again.
  auto projected = projectCaseDomainAnalysis("evidence-catalog", markdown);
  ASSERT_TRUE(projected.ok());
  // The fields depend on each other: the id repeats the mode and snapshot, the hash covers the
  // Markdown, and the manifest must list exactly the cited ids.
  const json::Value good = {{"id", "evidence-catalog:" + digest}, {"mode", "evidence-catalog"},
                            {"snapshotSha256", digest},          {"markdownSha256", Sha256Hex(markdown)},
                            {"markdown", markdown},              {"columns", projected->columns},
                            {"rows", projected->rows},           {"sections", projected->sections},
                            {"sourceIds", projected->sourceIds},
                            {"sources", json::Value::array({{{"id", "M001"}, {"name", "a.md"}, {"sha256", digest},
                                                             {"bytes", 3}, {"redacted", false}}})},
                            {"savedAt", "2026-12-28T01:00:00Z"}};
  struct Case {
    std::string what;
    // Alters a copy of the good record. An empty `err` means it must pass; otherwise `err` is a
    // part of the message, which shows that the intended check refused it and not some other one.
    std::function<void(json::Value&)> change;
    std::string err;
  } cases[] = {
      {"as saved", [](json::Value&) {}, ""},
      {"undeclared field", [](json::Value& v) { v["extra"] = 1; }, "record"},
      {"unknown mode", [](json::Value& v) { v["mode"] = "trial-simulation"; }, "analysis id or mode is invalid"},
      {"id of another snapshot", [&](json::Value& v) { v["snapshotSha256"] = std::string(64, 'b'); },
       "analysis id is not bound to mode and snapshot"},
      {"bad time", [](json::Value& v) { v["savedAt"] = "yesterday"; }, "analysis hashes, markdown, or savedAt are invalid"},
      {"no rows", [](json::Value& v) { v["rows"] = json::Value::array(); }, "analysis requires columns, rows, and source ids"},
      {"edited markdown", [](json::Value& v) { v["markdown"] = v["markdown"].get<std::string>() + "x"; },
       "analysis markdown hash does not match its content"},
      {"manifest short", [](json::Value& v) { v["sources"] = json::Value::array(); },
       "analysis requires a complete frozen source manifest"},
      {"manifest of another id", [](json::Value& v) { v["sources"][0]["id"] = "M002"; },
       "analysis source ids do not match the frozen manifest"},
      {"negative bytes", [](json::Value& v) { v["sources"][0]["bytes"] = -1; }, "analysis frozen source manifest is invalid"},
      {"edited projection", [](json::Value& v) { v["rows"][0]["证据名称"] = "收据"; },
       "analysis structured fields do not match the markdown projection"},
      {"sections emptied", [](json::Value& v) { v["sections"] = json::Value::object(); },
       "analysis structured fields do not match the markdown projection"},
  };
  for (const Case& c : cases) {
    // A fresh copy each time, so the change of one case does not carry over to the next.
    json::Value v = good;
    c.change(v);
    // The id passed in is the record's own, so a clash between id, mode and snapshot is found
    // within the record, not between it and its key.
    Status st = validateCaseDomainAnalysis(v.value("id", ""), v.dump());
    if (c.err.empty()) {
      EXPECT_TRUE(st.ok()) << c.what << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st.ok()) << c.what;
      EXPECT_NE(st.error().Text().find(c.err), std::string::npos) << c.what << ": " << st.error().Text();
    }
  }
}

}  // namespace
}  // namespace vusk::desktop
