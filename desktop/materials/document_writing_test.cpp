// The redacted writing materials and the armed document-writing prompt through a real App: pairs
// published by the real apply or written by hand beside real parsed files, reports broken in the
// ways a copied, edited or replaced file breaks them, and a protected prompt sent to a stand-in
// for the tab's child.
#include <sys/stat.h>
#include <unistd.h>

#include "desktop/cases/case_analysis.h"
#include "desktop/materials/case_materials_app_fixture.h"
#include "desktop/materials/case_redaction_outbound.h"
#include "desktop/materials/document_writing_materials.h"
#include "internal/base/sha256.h"

namespace vusk::desktop::materialstest {
namespace {

constexpr char kJudgment[] = "（2023）京01民初123号 原告：张三，电话13800138000，请求判令被告支付货款。";
std::string ToUpperASCII(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

const std::string kCoverage = "脱敏副本覆盖不完整：材料 \"判决.md\" 缺少与当前内容匹配的审计副本";

class DocumentWritingTest : public CaseMaterialsAppTest {
 protected:
  void Configure(AppOptions& options) override {
    // The tab's child: records what it was sent and answers with `status_`.
    options.turns.submitPostTabHook = [this](const std::string&, const std::string& path,
                                             const json::Value& body) -> Result<int> {
      std::lock_guard lock(posted_mu_);
      posted_.push_back(body);
      EXPECT_EQ(path, "/submit");
      return status_;
    };
  }
  void SetUp() override {
    CaseMaterialsAppTest::SetUp();
    copies_ = root_ + "/案件材料/脱敏副本";
  }
  void TurnOn(bool on = true) {
    auto r = AppCall("SetCaseRedactionEnabled", json::Value::array({root_, on}));
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }
  // Previews the material and applies the preselected findings, as the page's defaults do.
  json::Value ApplyDefaults(const std::string& id) {
    auto preview = AppCall("PreviewCaseRedaction", json::Value::array({root_, id}));
    EXPECT_TRUE(preview.ok()) << preview.error().Text();
    if (!preview.ok()) return {};
    json::Value ids = json::Value::array();
    for (const json::Value& f : (*preview)["findings"]) {
      if (f["defaultSelected"] == true) ids.push_back(f["id"]);
    }
    auto applied = AppCall("ApplyCaseRedaction",
                           json::Value::array({json::Value{{"workspaceRoot", root_},
                                                           {"documentId", id},
                                                           {"previewHash", (*preview)["previewHash"]},
                                                           {"selectedEntityIds", ids}}}));
    EXPECT_TRUE(applied.ok()) << applied.error().Text();
    return applied.ok() ? *applied : json::Value();
  }
  // A parsed material and a pair for it written by hand: copy `n` and its report.
  void Pair(const std::string& name, const std::string& parsed, const std::string& copy, int n = 1,
            const std::string& created = "2026-12-28T10:00:00+08:00") {
    Write(parsed_ + "/" + name, parsed);
    const std::string stem = name.substr(0, name.size() - 3) + ".redacted" + (n > 1 ? "-" + std::to_string(n) : "");
    Write(copies_ + "/" + stem + ".md", copy);
    const json::Value audit = {{"version", 1},
                               {"policy", "external_client"},
                               {"sourceDocument", name},
                               {"sourceSha256", Sha256Hex(parsed)},
                               {"outputFile", stem + ".md"},
                               {"outputSha256", Sha256Hex(copy)},
                               {"createdAt", created},
                               {"detectedCount", 0},
                               {"appliedCount", 0},
                               {"appliedTypeCounts", json::Value::object()},
                               {"unselectedFindings", json::Value::array()},
                               {"parties", json::Value::array()}};
    Write(copies_ + "/" + stem + ".redaction.json", audit.dump(2) + "\n");
  }
  Result<json::Value> Prepare() { return AppCall("PrepareDocumentWritingRedactedMaterials", json::Value::array({root_})); }
  std::string PrepareError() {
    auto r = Prepare();
    return r.ok() ? "ok" : r.error().Text();
  }
  std::string CaseTab() {
    auto tab = AppCall("OpenCaseMainConversation", json::Value::array({root_}));
    EXPECT_TRUE(tab.ok()) << tab.error().Text();
    return tab.ok() ? (*tab)["id"].get<std::string>() : "";
  }
  Status Arm(const std::string& tab, bool redaction, const std::string& digest, const std::string& prompt,
             const json::Value& answer = json::Value()) {
    auto r = AppCall("ArmDocumentWritingSubmission", json::Value::array({tab, root_, redaction, digest, prompt, answer}));
    return r.ok() ? Ok() : Status(r.error());
  }
  std::string Submit(const std::string& tab, const std::string& text) {
    auto r = AppCall("SubmitToTab", json::Value::array({tab, text}));
    return r.ok() ? "ok" : r.error().Text();
  }
  std::vector<json::Value> Posted() {
    std::lock_guard lock(posted_mu_);
    return posted_;
  }

  std::string copies_;
  std::mutex posted_mu_;
  std::vector<json::Value> posted_;
  int status_ = 202;
};

TEST_F(DocumentWritingTest, ADefaultApplyWithACaseNumberPreparesWritingAnalysisAndTheTimeline) {
  Write(parsed_ + "/判决.md", kJudgment);
  EXPECT_EQ(PrepareError(), "程序化脱敏未开启");
  TurnOn();
  EXPECT_EQ(PrepareError(), "尚未生成可用于写作的脱敏副本");
  const json::Value applied = ApplyDefaults("判决.md");
  ASSERT_EQ(applied["outputRelativePath"], "案件材料/脱敏副本/判决.redacted.md");
  // The case number is not preselected: the apply is partial, and the audit says so.
  const json::Value audit = json::Value::parse(Read(copies_ + "/判决.redacted.redaction.json"));
  ASSERT_EQ(audit["unselectedFindings"].size(), 1u);
  EXPECT_EQ(audit["unselectedFindings"][0]["type"], "case_number");
  EXPECT_LT(audit["appliedCount"].get<int64_t>(), audit["detectedCount"].get<int64_t>());

  auto prepared = Prepare();
  ASSERT_TRUE(prepared.ok()) << prepared.error().Text();
  const std::string content = (*prepared)["content"];
  EXPECT_EQ(content, "===== 脱敏材料 1 =====\n" + Read(copies_ + "/判决.redacted.md"));
  EXPECT_EQ((*prepared)["fileCount"], 1);
  // Beside the bundle the page learns what of it stays in clear: the case number left unticked.
  EXPECT_EQ(prepared->size(), 5u) << "content, fileCount, sha256 and what stays in clear reach the page";
  ASSERT_EQ((*prepared)["leftInClear"].size(), 1u) << prepared->dump();
  EXPECT_TRUE((*prepared)["leftInClear"][0].get<std::string>().starts_with("案号 "));
  EXPECT_EQ((*prepared)["leftInClearNotice"],
            std::string(kLeftInClearLead) + (*prepared)["leftInClear"][0].get<std::string>());
  // Once she asks for the case numbers to go redacted too, nothing is left to name.
  ASSERT_TRUE(AppCall("SetCaseRedactionCaseNumbers", json::Value::array({root_, true})).ok());
  auto again = Prepare();
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ((*again)["leftInClear"], json::Value::array());
  EXPECT_FALSE(again->contains("leftInClearNotice"));
  Write(home_->root() + "/content.txt", content);
  EXPECT_EQ((*prepared)["sha256"], Sha256sum(home_->root() + "/content.txt"));
  EXPECT_EQ(content.find("13800138000"), std::string::npos);
  EXPECT_EQ(content.find("张三"), std::string::npos);

  auto timeline = AppCall("GetCaseActivityTimeline", json::Value::array({root_}));
  ASSERT_TRUE(timeline.ok()) << timeline.error().Text();
  EXPECT_NE(timeline->dump().find("redaction-audit:判决.redacted.redaction"), std::string::npos);

  // Case analysis with redaction on reads the same copies.
  auto analysis = AppCall("PrepareCaseAnalysisMaterials", json::Value::array({root_}));
  ASSERT_TRUE(analysis.ok()) << analysis.error().Text();
  EXPECT_EQ((*analysis)["redactionEnabled"], true);
  EXPECT_NE((*analysis)["content"].get<std::string>().find(Read(copies_ + "/判决.redacted.md")), std::string::npos);
  EXPECT_EQ((*analysis)["content"].get<std::string>().find("张三"), std::string::npos);
  // The analysis is told what the writing panel is: nothing while the case numbers go redacted,
  // the case number once they go as written.
  EXPECT_EQ((*analysis)["leftInClear"], json::Value::array()) << analysis->dump();
  ASSERT_TRUE(AppCall("SetCaseRedactionCaseNumbers", json::Value::array({root_, false})).ok());
  auto told = AppCall("PrepareCaseAnalysisMaterials", json::Value::array({root_}));
  ASSERT_TRUE(told.ok()) << told.error().Text();
  EXPECT_EQ((*told)["leftInClearNotice"], (*prepared)["leftInClearNotice"]) << told->dump();
}

// A report that does not prove its copy is passed over like one of an older text: the case
// fails only with the coverage message, and a new apply mends it.
TEST_F(DocumentWritingTest, ABrokenReportLeavesOnlyTheCoverageMessageAndANewApplyMendsIt) {
  Write(parsed_ + "/判决.md", kJudgment);
  TurnOn();
  ApplyDefaults("判决.md");
  const std::string report = copies_ + "/判决.redacted.redaction.json";
  const std::string good = Read(report);
  ASSERT_EQ(PrepareError(), "ok");
  auto edited = [&](const std::function<void(json::Value&)>& edit) {
    json::Value v = json::Value::parse(good);
    edit(v);
    Write(report, v.dump(2));
  };
  const struct {
    const char* what;
    std::function<void()> breakIt;
  } cases[] = {
      {"appliedCount edited by hand", [&] { edited([](json::Value& v) { v["appliedCount"] = v["detectedCount"]; }); }},
      {"unselected findings dropped", [&] { edited([](json::Value& v) { v.erase("unselectedFindings"); }); }},
      {"unselected finding of no known type",
       [&] { edited([](json::Value& v) { v["unselectedFindings"][0]["type"] = "secret"; }); }},
      {"one finding listed twice", [&] {
         edited([](json::Value& v) {
           v["unselectedFindings"].push_back(v["unselectedFindings"][0]);
           v["appliedCount"] = v["appliedCount"].get<int64_t>() - 1;
         });
       }},
      {"counts not integers", [&] { edited([](json::Value& v) { v["detectedCount"] = "5"; }); }},
      {"another version", [&] { edited([](json::Value& v) { v["version"] = 2; }); }},
      {"time not RFC 3339", [&] { edited([](json::Value& v) { v["createdAt"] = "昨天"; }); }},
      {"upper-case digest", [&] {
         edited([](json::Value& v) { v["outputSha256"] = ToUpperASCII(v["outputSha256"].get<std::string>()); });
       }},
      {"outputFile with a folder", [&] { edited([](json::Value& v) { v["outputFile"] = "../判决.redacted.md"; }); }},
      {"not JSON", [&] { Write(report, good.substr(0, good.size() / 2)); }},
      {"larger than 1 MiB", [&] { Write(report, good + std::string((1 << 20) + 1, ' ')); }},
      {"empty", [&] { Write(report, ""); }},
      {"moved under another pair's name", [&] {
         fs::remove(report);
         Write(copies_ + "/判决.redacted-7.redaction.json", good);
       }},
      {"a link to a good report", [&] {
         Write(home_->root() + "/elsewhere.json", good);
         fs::remove(report);
         fs::create_symlink(home_->root() + "/elsewhere.json", report);
       }},
      {"a FIFO", [&] {
         fs::remove(report);
         ASSERT_EQ(::mkfifo(report.c_str(), 0600), 0);
       }},
  };
  for (const auto& c : cases) {
    c.breakIt();
    EXPECT_EQ(PrepareError(), kCoverage) << c.what;
    fs::remove(report);
    fs::remove(copies_ + "/判决.redacted-7.redaction.json");
    Write(report, good);
    ASSERT_EQ(PrepareError(), "ok") << c.what;
  }

  // The lawyer applies again: the new pair covers the material, the broken one stays as it is.
  edited([](json::Value& v) { v["appliedCount"] = v["detectedCount"]; });
  ASSERT_EQ(PrepareError(), kCoverage);
  const json::Value again = ApplyDefaults("判决.md");
  EXPECT_EQ(again["outputRelativePath"], "案件材料/脱敏副本/判决.redacted-2.md");
  auto prepared = Prepare();
  ASSERT_TRUE(prepared.ok()) << prepared.error().Text();
  EXPECT_EQ((*prepared)["content"], "===== 脱敏材料 1 =====\n" + Read(copies_ + "/判决.redacted-2.md"));

  // A material edited after its copy was made has no current copy.
  Write(parsed_ + "/判决.md", std::string(kJudgment) + "补充。");
  EXPECT_EQ(PrepareError(), kCoverage);
}

TEST_F(DocumentWritingTest, CopiesAreCheckedAgainstTheirReportsAndTheBudget) {
  TurnOn();
  EXPECT_EQ(PrepareError(), "尚无可建立脱敏覆盖的解析材料");
  fs::remove_all(parsed_);
  EXPECT_EQ(PrepareError(), "尚无可建立脱敏覆盖的解析材料") << "a missing folder is no material, not a failure";
  Pair("a.md", "甲材料", "甲副本");
  Pair("b.md", "乙材料", "乙副本");
  auto two = Prepare();
  ASSERT_TRUE(two.ok()) << two.error().Text();
  EXPECT_EQ((*two)["content"], "===== 脱敏材料 1 =====\n甲副本\n\n===== 脱敏材料 2 =====\n乙副本");
  EXPECT_EQ((*two)["fileCount"], 2);

  // The newest current report wins: the later time, and within one second the later pair.
  Pair("b.md", "乙材料", "乙副本二", 2);
  EXPECT_NE((*Prepare())["content"].get<std::string>().find("乙副本二"), std::string::npos);
  Pair("b.md", "乙材料", "乙副本三", 3, "2026-12-28T09:00:00+08:00");
  EXPECT_NE((*Prepare())["content"].get<std::string>().find("乙副本二"), std::string::npos);

  const std::string copy = copies_ + "/a.redacted.md";
  const struct {
    const char* what;
    std::function<void()> breakIt;
    std::string message;
  } cases[] = {
      {"copy edited after its audit", [&] { Write(copy, "甲副本，改"); }, "脱敏副本读取失败、编码无效或校验值不匹配"},
      {"copy removed", [&] { fs::remove(copy); }, "审计报告对应的脱敏副本不可用: 文件不存在"},
      {"copy replaced by a link", [&] {
         Write(home_->root() + "/a.md", "甲副本");
         fs::remove(copy);
         fs::create_symlink(home_->root() + "/a.md", copy);
       }, "审计报告对应的脱敏副本不可用: 不能是符号链接"},
      {"copy replaced by a FIFO", [&] {
         fs::remove(copy);
         ASSERT_EQ(::mkfifo(copy.c_str(), 0600), 0);
       }, "审计报告对应的脱敏副本无效"},
      {"parsed material replaced by a folder", [&] {
         fs::remove(parsed_ + "/a.md");
         fs::create_directories(parsed_ + "/a.md");
       }, "ok"},
      {"parsed material replaced by a link", [&] {
         fs::remove(parsed_ + "/a.md");
         fs::create_symlink(home_->root() + "/a.md", parsed_ + "/a.md");
       }, "解析材料 \"a.md\" 不是可审计的普通文件"},
      {"parsed material blank", [&] { Write(parsed_ + "/a.md", " \n"); }, "解析材料 \"a.md\" 无法完成脱敏覆盖校验"},
      {"parsed material not UTF-8", [&] { Write(parsed_ + "/a.md", "\xff\xfe"); }, "解析材料 \"a.md\" 无法完成脱敏覆盖校验"},
  };
  for (const auto& c : cases) {
    c.breakIt();
    EXPECT_EQ(PrepareError(), c.message) << c.what;
    fs::remove_all(copy);
    fs::remove_all(parsed_ + "/a.md");
    Pair("a.md", "甲材料", "甲副本");
    ASSERT_EQ(PrepareError(), "ok") << c.what;
  }

  // One prompt carries at most 1 MiB of copies; the headers come on top. A search over the copies
  // takes them under its own total.
  fs::remove_all(copies_);
  fs::remove_all(parsed_);
  Pair("a.md", "大材料", std::string(1 << 20, 'x'));
  auto full = Prepare();
  ASSERT_TRUE(full.ok()) << full.error().Text();
  EXPECT_EQ((*full)["content"].get<std::string>().size(), (1u << 20) + std::string("===== 脱敏材料 1 =====\n").size());
  Pair("b.md", "小材料", "y");
  EXPECT_EQ(PrepareError(), "脱敏副本文字超过写作安全上限，请拆分案件或减少本次材料");
  auto searched = caseRedactedWritingMaterialsOf(root_, kRedactedSearchBudget);
  ASSERT_TRUE(searched.ok()) << searched.error().Text();
  EXPECT_EQ(searched->texts.size(), 2u);
  EXPECT_EQ(searched->fileCount, 2);

  // A parsed text above 8 MiB is still a material (up to the 20 MiB read limit).
  fs::remove_all(copies_);
  fs::remove_all(parsed_);
  Pair("a.md", std::string(12 << 20, 'z'), "副本");
  EXPECT_EQ(PrepareError(), "ok");
  Write(parsed_ + "/b.md", std::string((20 << 20) + 1, 'z'));
  EXPECT_EQ(PrepareError(), "解析材料 \"b.md\" 不是可审计的普通文件");
}

TEST_F(DocumentWritingTest, EntriesThatAreNotMaterialsAreExcludedInNameOrder) {
  TurnOn();
  Pair("a.md", "甲材料", "甲副本");
  Pair("B.MD", "乙材料", "乙副本");
  Write(parsed_ + "/readme.txt", "说明");
  Write(parsed_ + "/.DS_Store", "x");
  Write(parsed_ + "/.hidden.md", "x");
  fs::create_directories(parsed_ + "/sub");
  Write(copies_ + "/notes.txt", "x");
  fs::create_directories(copies_ + "/x.redaction.json");
  auto prepared = prepareDocumentWritingRedactedMaterials(root_);
  ASSERT_TRUE(prepared.ok()) << prepared.error().Text();
  EXPECT_EQ(prepared->FileCount, 2);
  ASSERT_EQ(prepared->RedactionAudits.size(), 2u);
  EXPECT_EQ(prepared->RedactionAudits[0].SourceDocument, "B.MD");
  EXPECT_EQ(prepared->RedactionAudits[1].OutputFile, "a.redacted.md");
  EXPECT_EQ(prepared->Documents, (std::vector<std::string>{"乙副本", "甲副本"}));
  std::vector<std::pair<int64_t, std::string>> excluded;
  for (const auto& e : prepared->Exclusions) excluded.emplace_back(e.Ordinal, e.ReasonCode);
  // .DS_Store, .hidden.md, B.MD, a.md, readme.txt, sub
  EXPECT_EQ(excluded, (std::vector<std::pair<int64_t, std::string>>{
                          {1, "hidden"}, {2, "hidden"}, {5, "unsupported_extension"}, {6, "directory"}}));
  // The parsed folder through a link is refused, not followed.
  fs::rename(parsed_, root_ + "/案件材料/真解析");
  fs::create_symlink(root_ + "/案件材料/真解析", parsed_);
  EXPECT_EQ(PrepareError(), "文书模板目录不能是符号链接：案件材料/解析结果");
}

TEST_F(DocumentWritingTest, AnArmedPromptIsSentProtectedOnlyAsArmedAndGoesAfterItsTurnWasTaken) {
  const std::string tab = CaseTab();
  ASSERT_FALSE(tab.empty());
  // Redaction off: no snapshot, and the turn is not protected.
  ASSERT_TRUE(Arm(tab, false, "", "请起草一份起诉状。").ok());
  ASSERT_EQ(Submit(tab, "请起草一份起诉状。"), "ok");
  ASSERT_EQ(Posted().size(), 1u);
  EXPECT_EQ(Posted()[0]["protectLocalFiles"], false);
  EXPECT_FALSE(app_->submissionGuards().peek(tab));
  EXPECT_EQ(Arm(tab, false, std::string(64, 'a'), "请起草").error().Text(), "未开启脱敏时不应携带脱敏材料快照");

  Write(parsed_ + "/判决.md", kJudgment);
  TurnOn();
  ApplyDefaults("判决.md");
  auto prepared = Prepare();
  ASSERT_TRUE(prepared.ok()) << prepared.error().Text();
  const std::string content = (*prepared)["content"], digest = (*prepared)["sha256"];
  const std::string prompt = "请根据以下脱敏材料起草民事起诉状。\n\n" + content + "\n\n要求：格式规范。";

  const struct {
    const char* what;
    bool redaction;
    std::string tab, digest, prompt, message;
  } refusals[] = {
      {"flag off while the case is redacted", false, tab, "", prompt, "程序化脱敏设置已变化，请重新准备写作"},
      {"blank prompt", true, tab, digest, " \n", "文书写作请求为空"},
      {"upper-case digest", true, tab, ToUpperASCII(digest), prompt, "文书写作材料快照校验值无效"},
      {"digest with a trailing blank", true, tab, digest + " ", prompt, "案件材料快照已变化，请重新准备写作"},
      {"another snapshot", true, tab, std::string(64, '0'), prompt, "案件材料快照已变化，请重新准备写作"},
      {"materials twice", true, tab, digest, prompt + "\n" + content, "文书写作请求未完整包含唯一的脱敏材料快照"},
      {"materials cut short", true, tab, digest, prompt.substr(0, prompt.size() - 40), "文书写作请求未完整包含唯一的脱敏材料快照"},
      {"no such tab", true, "tab-none", digest, prompt, "文书写作会话与当前案件不匹配"},
  };
  // The case number stays in clear: she chose to send it as it is.
  const json::Value send = {{"answer", "send"}, {"notice", (*prepared)["leftInClearNotice"]}};
  for (const auto& r : refusals) {
    Status armed = Arm(r.tab, r.redaction, r.digest, r.prompt, send);
    ASSERT_FALSE(armed.ok()) << r.what;
    EXPECT_EQ(armed.error().Text(), r.message) << r.what;
    EXPECT_FALSE(app_->submissionGuards().peek(tab)) << r.what;
  }

  ASSERT_TRUE(Arm(tab, true, digest, prompt, send).ok());
  // One character changed: refused, nothing sent, the guard stays for the unchanged prompt.
  std::string changed = prompt;
  changed.replace(changed.find("规范"), std::string("规范").size(), "规矩");
  EXPECT_EQ(Submit(tab, changed), "文书写作请求已被修改，请回到文书写作面板重新准备");
  EXPECT_EQ(Posted().size(), 1u);
  ASSERT_TRUE(app_->submissionGuards().peek(tab));

  // A child that does not take the turn leaves the guard armed; the same prompt is sent again.
  status_ = 500;
  EXPECT_EQ(Submit(tab, prompt), "发送写作请求失败，准备好的请求仍在，请重试");
  status_ = 204;
  EXPECT_EQ(Submit(tab, prompt), "发送写作请求失败，准备好的请求仍在，请重试");
  status_ = 409;
  EXPECT_EQ(Submit(tab, prompt), "当前回答还在进行中，准备好的请求未发送：请等本轮结束或停止后再发送");
  ASSERT_TRUE(app_->submissionGuards().peek(tab));
  status_ = 202;
  ASSERT_EQ(Submit(tab, prompt), "ok");
  const std::vector<json::Value> posted = Posted();
  ASSERT_EQ(posted.size(), 5u);
  EXPECT_EQ(posted.back()["input"], prompt);
  EXPECT_EQ(posted.back()["protectLocalFiles"], true);
  EXPECT_FALSE(app_->submissionGuards().peek(tab)) << "consumed once the child took the turn";

  // Changes between arming and sending are caught by the submit's fresh look.
  ASSERT_TRUE(Arm(tab, true, digest, prompt, send).ok());
  Write(parsed_ + "/判决.md", std::string(kJudgment) + "补充。");
  EXPECT_EQ(Submit(tab, prompt), "发送前重新核验脱敏副本: " + kCoverage);
  Write(parsed_ + "/判决.md", kJudgment);
  TurnOn(false);
  EXPECT_EQ(Submit(tab, prompt), "程序化脱敏设置已变化，请重新从文书写作面板准备本次写作");
  TurnOn(true);
  // The case folder replaced after arming: the guard's access no longer holds.
  fs::rename(root_, root_ + ".moved");
  fs::create_directories(root_);
  EXPECT_EQ(Submit(tab, prompt), "本机案件当前不可用");
  fs::remove_all(root_);
  fs::rename(root_ + ".moved", root_);
  EXPECT_EQ(Posted().size(), 5u);
  // A closed tab takes its guard with it.
  ASSERT_TRUE(AppCall("CloseTab", json::Value::array({tab})).ok());
  EXPECT_FALSE(app_->submissionGuards().peek(tab));
  EXPECT_EQ(Posted().size(), 5u);
}

}  // namespace
// What stays in clear goes only with the lawyer's answer, whatever the page does: a call without
// it, or with an answer to another notice, arms nothing; "一并脱敏" makes the program redact the
// case number itself; a switch turned back after arming stops the send.
TEST_F(DocumentWritingTest, ACaseNumberLeftInClearGoesOnlyWithTheLawyersAnswer) {
  Write(parsed_ + "/判决.md", kJudgment);
  TurnOn();
  ApplyDefaults("判决.md");
  auto prepared = Prepare();
  ASSERT_TRUE(prepared.ok()) << prepared.error().Text();
  const std::string content = (*prepared)["content"], digest = (*prepared)["sha256"];
  const std::string notice = (*prepared)["leftInClearNotice"];
  ASSERT_NE(content.find("（2023）京01民初123号"), std::string::npos) << "the fixture keeps its case number in clear";
  const std::string prompt = "请根据以下脱敏材料起草民事起诉状。\n\n" + content;
  const std::string tab = CaseTab();
  ASSERT_FALSE(tab.empty());

  const struct {
    const char* what;
    json::Value answer;
    std::string message;
  } refusals[] = {
      {"no answer", json::Value(), "本次材料仍有未脱敏的识别项，请先选择“一并脱敏”或“仍按原文发送”"},
      {"an answer of no known kind", {{"answer", "yes"}, {"notice", notice}},
       "本次材料仍有未脱敏的识别项，请先选择“一并脱敏”或“仍按原文发送”"},
      {"sent as it is, for another notice", {{"answer", "send"}, {"notice", std::string(kLeftInClearLead) + "案号 （2020）京01民初1号"}},
       "未脱敏的识别项已变化，请重新确认后再发送"},
      {"sent as it is, told nothing", {{"answer", "send"}}, "未脱敏的识别项已变化，请重新确认后再发送"},
  };
  for (const auto& r : refusals) {
    Status armed = Arm(tab, true, digest, prompt, r.answer);
    ASSERT_FALSE(armed.ok()) << r.what;
    EXPECT_EQ(armed.error().Text(), r.message) << r.what;
    EXPECT_FALSE(app_->submissionGuards().peek(tab)) << r.what;
  }
  EXPECT_TRUE(Posted().empty()) << "nothing reached the tab's child";
  // Nor does it go as a plain message, whatever the page does.
  EXPECT_EQ(Submit(tab, prompt), "本条消息含有本案的脱敏材料，请从文书写作或案件梳理面板准备后发送，本条消息未发送");
  EXPECT_TRUE(Posted().empty());

  // The analysis method holds the same rule.
  auto analysis = AppCall("PrepareCaseAnalysisMaterials", json::Value::array({root_}));
  ASSERT_TRUE(analysis.ok()) << analysis.error().Text();
  std::string request = "<!-- halvane-case-analysis mode=timeline snapshot=" + (*analysis)["sha256"].get<std::string>() +
                        " -->\n任务：事实时间线\n";
  for (const auto& src : (*analysis)["sources"]) {
    request += "- " + src["id"].get<std::string>() + " | " + src["name"].get<std::string>() + " | SHA256 " +
               src["sha256"].get<std::string>() + "\n";
  }
  request += "\n" + (*analysis)["content"].get<std::string>() + "\n";
  auto unanswered = AppCall("ArmCaseAnalysisSubmission", json::Value::array({tab, root_, true, (*analysis)["sha256"], request}));
  ASSERT_FALSE(unanswered.ok());
  EXPECT_EQ(unanswered.error().Text(), "本次材料仍有未脱敏的识别项，请先选择“一并脱敏”或“仍按原文发送”");
  EXPECT_FALSE(app_->submissionGuards().peek(tab));
  EXPECT_TRUE(Posted().empty());

  // "一并脱敏": the program switches the case numbers to redacted, so the case's guard covers it.
  ASSERT_TRUE(Arm(tab, true, digest, prompt, {{"answer", "redact"}, {"notice", notice}}).ok());
  auto settings = AppCall("GetCaseRedactionSettings", json::Value::array({root_}));
  ASSERT_TRUE(settings.ok()) << settings.error().Text();
  EXPECT_EQ((*settings)["redactCaseNumbers"], true) << settings->dump();
  auto terms = readCaseOutboundTerms(root_);
  ASSERT_TRUE(terms.ok()) << terms.error().Text();
  EXPECT_EQ(outbound::Guard(terms->terms).Redact(content).find("（2023）京01民初123号"), std::string::npos);
  EXPECT_TRUE(caseRedactionLeftInClear(content, *terms).empty());
  // Turned back to clear after arming: the submit's last look refuses, nothing is sent.
  ASSERT_TRUE(AppCall("SetCaseRedactionCaseNumbers", json::Value::array({root_, false})).ok());
  EXPECT_EQ(Submit(tab, prompt), "未脱敏的识别项已变化，请重新确认后再发送");
  EXPECT_TRUE(Posted().empty());
  ASSERT_TRUE(AppCall("SetCaseRedactionCaseNumbers", json::Value::array({root_, true})).ok());
  ASSERT_EQ(Submit(tab, prompt), "ok");
  ASSERT_EQ(Posted().size(), 1u);
  EXPECT_EQ(Posted()[0]["input"], prompt);
  // Nothing stays in clear now: the analysis goes without a question.
  auto armed = AppCall("ArmCaseAnalysisSubmission", json::Value::array({tab, root_, true, (*analysis)["sha256"], request}));
  ASSERT_TRUE(armed.ok()) << armed.error().Text();
  ASSERT_EQ(Submit(tab, request), "ok");
  EXPECT_EQ(Posted().size(), 2u);
}

}  // namespace vusk::desktop::materialstest
