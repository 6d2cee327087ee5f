// Legal research and the citation check through a real App's bound methods, as the page calls
// them: a case made at a granted folder, materials imported through scripted dialogs, and an
// HTTPS fake of the law database on 127.0.0.1 admitted by the test's exemption.
#include <gtest/gtest.h>
#include <httplib.h>
#include <re2/re2.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <mutex>

#include "desktop/materials/case_materials_app_fixture.h"
#include "desktop/materials/case_redaction_outbound.h"
#include "desktop/research/law_database_test_fake.h"
#include "desktop/research/legal_research.h"
#include "internal/base/listen_socket.h"

namespace vusk::desktop {
namespace {

using namespace std::chrono_literals;
using materialstest::CaseMaterialsAppTest;

// Puts an HTTPS fake of the law database behind a real App. The base SetUp comes last, because
// Configure needs the port and certificate the fake has by then. Handlers run on the server's own
// threads and share the counters, bodies_ and slow_ with the test body.
class LegalResearchAppTest : public CaseMaterialsAppTest {
 protected:
  void SetUp() override {
    // A skip here leaves server_ null and thread_ unstarted, and gtest still runs TearDown, so
    // StopFake checks both.
    if (std::system("command -v openssl >/dev/null") != 0) GTEST_SKIP() << "openssl missing";
    cert_ = std::make_unique<vusk::testing::TempDir>();
    const std::string d = cert_->path().string();
    ASSERT_EQ(std::system(("cd " + d + " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes "
                           "-keyout key.pem -out cert.pem -days 2 -subj /CN=127.0.0.1 "
                           "-addext subjectAltName=IP:127.0.0.1 2>/dev/null").c_str()),
              0);
    server_ = std::make_unique<httplib::SSLServer>((d + "/cert.pem").c_str(), (d + "/key.pem").c_str());
    server_->Post("/law-search/search/list", [this](const httplib::Request& req, httplib::Response& res) {
      // Counted before the delay below, so a test can tell that a search has arrived while its
      // answer is still held back.
      ++searches_;
      {
        std::lock_guard lock(mu_);
        bodies_.push_back(json::Value::parse(req.body).dump());
      }
      if (slow_) std::this_thread::sleep_for(3s);
      const json::Value body = json::Value::parse(req.body);
      // Whatever is asked, the answer is this one row. Several searches for one question therefore
      // all find the same id, and the research has one statute to show for them.
      json::Value rows = json::Value::array({json::Value{{"bbbs", "mfd"}, {"title", "中华人民共和国民法典"}, {"flxz", "法律"},
                                                         {"sxx", 3}, {"score", 100}}});
      res.set_content(json::Value{{"code", 200}, {"msg", "ok"}, {"rows", rows}}.dump(), "application/json");
    });
    server_->Get("/law-search/search/flfgDetails", [this](const httplib::Request& req, httplib::Response& res) {
      ++details_;
      // The only heading is a part of the code, not a 第…条, so this statute has an outline but no
      // article text to look anything up in.
      json::Value content = {{"title", ""}, {"children", {{{"title", "第三编 合同"}}}}};
      res.set_content(json::Value{{"code", 200},
                                  {"data", {{"bbbs", req.get_param_value("bbbs")}, {"title", "中华人民共和国民法典"},
                                            {"sxx", 3}, {"content", content}}}}
                          .dump(),
                      "application/json");
    });
    // The routes are in place before the server starts listening, and the port it returns goes
    // into the App's options through Configure.
    port_ = StartLoopbackLawDatabase(*server_, thread_);
    ASSERT_GT(port_, 0);
    CaseMaterialsAppTest::SetUp();
  }
  void Configure(AppOptions& options) override {
    options.legalResearch = LoopbackLawDatabase(port_, cert_->path().string() + "/cert.pem");
  }
  // The App goes first, while the fake can still answer a request in progress. Only then is the
  // server stopped, and its thread must be joined before the members are destroyed, since
  // destroying a joinable std::thread ends the process.
  void TearDown() override {
    CaseMaterialsAppTest::TearDown();
    StopFake();
  }
  // One test calls this halfway to make the source unreachable, and TearDown then calls it again.
  // After the first join the thread is no longer joinable, so the second call does not join twice.
  void StopFake() {
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
  }

  std::unique_ptr<vusk::testing::TempDir> cert_;
  std::unique_ptr<httplib::SSLServer> server_;
  std::thread thread_;
  int port_ = 0;
  // Atomic because the handlers raise them on server threads while the test body polls them.
  std::atomic<int> searches_{0}, details_{0};
  std::mutex mu_;  // guards bodies_
  std::vector<std::string> bodies_;  // every search the fake received
  std::atomic<bool> slow_{false};
};

// Two researches of the same case overlap: the older is held in the fake for three seconds, the
// newer starts meanwhile. The newer must finish normally and the older must come back with the
// cancellation text rather than a late result.
TEST_F(LegalResearchAppTest, ANewerResearchOfTheCaseCancelsTheOlder) {
  slow_ = true;
  // Written by the older thread and read only after join(), which is what makes the unguarded
  // access well ordered.
  std::optional<Result<json::Value>> first;
  std::thread older([&] { first = AppCall("SearchLegalResearch", json::Value::array({root_, "民法典"})); });
  // Without this wait the second call could start first, and then it would be the one cancelled.
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return searches_.load() > 0; }, 10s));
  // The newer research gets its answers without the delay.
  slow_ = false;
  auto second = AppCall("SearchLegalResearch", json::Value::array({root_, "民法典"}));
  older.join();
  ASSERT_TRUE(second.ok()) << second.error().Text();
  EXPECT_EQ((*second)["sources"][1]["status"], "completed");
  ASSERT_FALSE(first->ok());
  EXPECT_EQ(first->error().Text(), "法律调研已取消");
}

// Follows one question through both sources in a case without materials, then imports a file to
// show that the snapshot digest depends on the materials.
TEST_F(LegalResearchAppTest, BothSourcesAnswerWithTheSnapshotTheResearchSaw) {
  auto r = AppCall("SearchLegalResearch", json::Value::array({root_, "  请帮我查询《民法典》第五百七十七条 "}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The spaces around the question are trimmed, while its wording, with the polite opening, comes
  // back unchanged.
  EXPECT_EQ((*r)["query"], "请帮我查询《民法典》第五百七十七条");
  // One question becomes eight searches. Their eight identical rows are merged by the time details
  // are fetched, hence one detail request and a count of 1 below.
  EXPECT_EQ(searches_.load(), 8);
  EXPECT_EQ(details_.load(), 1);
  // A case without materials is a completed search with nothing found, not a failed one.
  EXPECT_EQ((*r)["sources"][0], (json::Value{{"id", "case"}, {"name", "当前案件材料"}, {"status", "completed"}, {"count", 0}}));
  EXPECT_EQ((*r)["sources"][1]["status"], "completed");
  EXPECT_EQ((*r)["sources"][1]["count"], 1);
  EXPECT_EQ((*r)["officialResults"][0]["outline"], json::Value::array({"第三编 合同"}));
  EXPECT_EQ((*r)["caseResults"], json::Value::array());
  EXPECT_EQ((*r)["redactionEnabled"], false);
  // Arming a submission accepts exactly this form, 64 lowercase hex digits, so a change of format
  // here would make each snapshot unusable there.
  EXPECT_TRUE(RE2::FullMatch((*r)["materialSnapshotSha256"].get<std::string>(), "[0-9a-f]{64}"));
  EXPECT_TRUE(RE2::FullMatch((*r)["researchedAt"].get<std::string>(), "\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\dZ"));

  // One more material changes the snapshot.
  materialstest::Write(src_ + "/借款合同.txt", "甲方向乙方借款十万元。\n");
  // Import returning ok does not mean the material is ready. The waits that follow let it reach
  // the completed list before the snapshot is taken again.
  ASSERT_TRUE(Import({src_ + "/借款合同.txt"}).ok());
  ASSERT_TRUE(AwaitState("completed") || AwaitState("done"));
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return Listed().completed.size() == 1; }, 20s));
  auto again = AppCall("SearchLegalResearch", json::Value::array({root_, "民法典"}));
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_NE((*again)["materialSnapshotSha256"], (*r)["materialSnapshotSha256"]);
}

// Both files contain the searched word and give one hit each. The first also shows how a hit
// carries its place in the document: the line 第三条 违约责任 becomes the heading path, and 第三条 alone the
// article number.
TEST_F(LegalResearchAppTest, CaseHitsComeFromTheCaseMaterialSearch) {
  materialstest::Write(src_ + "/合同.txt", "第三条 违约责任\n违约方应支付违约金。\n");
  materialstest::Write(src_ + "/改动.txt", "违约金另行约定。\n");
  ASSERT_TRUE(Import({src_ + "/合同.txt", src_ + "/改动.txt"}).ok());
  auto r = AppCall("SearchLegalResearch", json::Value::array({root_, "违约金"}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  ASSERT_EQ((*r)["caseResults"].size(), 2u) << r->dump();
  const json::Value& hit = (*r)["caseResults"][0];
  EXPECT_EQ(hit["fileName"], "合同.txt");
  EXPECT_EQ(hit["headingPath"], json::Value::array({"第三条 违约责任"}));
  EXPECT_EQ(hit["articleNumber"], "第三条");
  EXPECT_EQ((*r)["sources"][0], (json::Value{{"id", "case"}, {"name", "当前案件材料"}, {"status", "completed"}, {"count", 2}}));

  // A copy edited after its import is skipped, and the case source names it with its reason.
  { std::ofstream(parsed_ + "/改动.txt.md", std::ios::app) << "追加\n"; }
  // The appended line changes the copy's hash, so it no longer fits the one recorded at import.
  auto again = AppCall("SearchLegalResearch", json::Value::array({root_, "违约金"}));
  ASSERT_TRUE(again.ok()) << again.error().Text();
  // A failed status does not empty the source. The untouched 合同.txt is still found, so the count
  // drops from 2 to 1 and the message explains the other.
  EXPECT_EQ((*again)["sources"][0],
            (json::Value{{"id", "case"}, {"name", "当前案件材料"}, {"status", "failed"}, {"count", 1},
                         {"message", "案件材料 \"改动.txt\" 不可用：清单绑定的材料哈希不匹配，需重新导入"}}));
}

// Goes through the refusals of arming in turn, then arms once and checks the submission against an
// unchanged prompt, an edited prompt and changed materials.
TEST_F(LegalResearchAppTest, AnArmedPromptIsBoundToTheSnapshotAndItsText) {
  auto r = AppCall("SearchLegalResearch", json::Value::array({root_, "民法典"}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const std::string snapshot = (*r)["materialSnapshotSha256"];
  const TabPtr tab = app_->tabs().activeTab();
  ASSERT_TRUE(tab);
  const std::string prompt = "请依据下列法规回答：中华人民共和国民法典";
  // Gives an empty string when arming succeeds and the error text otherwise, so success and
  // refusal can be compared in the same way.
  auto arm = [&](bool redaction, const std::string& hash, const std::string& text) {
    auto a = AppCall("ArmLegalResearchSubmission", json::Value::array({tab->ID, root_, redaction, hash, text}));
    return a.ok() ? std::string() : a.error().Text();
  };
  // The case's own setting is off here. The flag passed by the page is enough for a refusal, and
  // it is looked at before the snapshot.
  EXPECT_EQ(arm(true, snapshot, prompt),
            "案件已启用脱敏，本次法律调研不能送入 AI；请关闭脱敏后重新调研，或等待支持经律师确认的安全查询词");
  std::string upper = snapshot;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  // Uppercase digits fail the shape check, which comes before the comparison that lowers case.
  // Cutting one digit leaves 63 and fails in the same place.
  EXPECT_EQ(arm(false, upper, prompt), "法律调研材料快照校验值无效");
  EXPECT_EQ(arm(false, snapshot.substr(1), prompt), "法律调研材料快照校验值无效");
  // Spaces around the hash get past the shape check, which trims, but not past the comparison with
  // the fresh digest, which takes the text as given. The answer is therefore the one for changed
  // materials.
  EXPECT_EQ(arm(false, " " + snapshot + " ", prompt), "案件材料快照已变化，请重新执行法律调研");
  // The snapshot is good here, so the refusal comes from the later prompt check, where a space and
  // a newline trim to nothing.
  EXPECT_EQ(arm(false, snapshot, " \n"), "法律调研请求为空或超过安全上限");
  ASSERT_EQ(arm(false, snapshot, prompt), "");

  // The guard is stored under the tab's ID. The same guard is used for all the checks below, so
  // what differs between them is the prompt or the materials.
  const auto guard = app_->submissionGuards().peek(tab->ID);
  ASSERT_TRUE(guard);
  EXPECT_EQ(guard->purpose, "legal-research");
  EXPECT_TRUE(checkLegalResearchSubmission(*guard, prompt).ok());
  // One added full stop is enough, because the guard holds a hash of the whole prompt.
  EXPECT_EQ(checkLegalResearchSubmission(*guard, prompt + "。").error().Text(),
            "法律调研请求已被修改，请回到法律调研面板重新准备");
  // One more material after arming: the send is refused, and so is arming the old snapshot.
  materialstest::Write(src_ + "/借款合同.txt", "甲方向乙方借款十万元。\n");
  ASSERT_TRUE(Import({src_ + "/借款合同.txt"}).ok());
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return Listed().completed.size() == 1; }, 20s));
  // The prompt is the armed one again, so the refusal can only come from the materials.
  EXPECT_EQ(checkLegalResearchSubmission(*guard, prompt).error().Text(),
            "案件材料快照已变化，请重新执行法律调研");
  EXPECT_EQ(arm(false, snapshot, prompt), "案件材料快照已变化，请重新执行法律调研");
}

// Covers the empty question, the length limit from both sides, a folder that is not a case, and a
// cancel with nothing to cancel.
TEST_F(LegalResearchAppTest, QuestionsAreCheckedBeforeAnythingIsSent) {
  EXPECT_EQ(AppCall("SearchLegalResearch", json::Value::array({root_, "   "})).error().Text(), "请输入法律问题或法规名称");
  std::string long_question;
  // Each 法 takes three bytes in UTF-8, so 501 of them are 1503 bytes. Dropping three bytes below
  // leaves exactly 500 characters, which pass: the limit counts characters, not bytes, and
  // includes 500.
  for (int i = 0; i < 501; ++i) long_question += "法";
  EXPECT_EQ(AppCall("SearchLegalResearch", json::Value::array({root_, long_question})).error().Text(), "调研内容不能超过 500 个字符");
  EXPECT_TRUE(AppCall("SearchLegalResearch", json::Value::array({root_, long_question.substr(3)})).ok());
  // The App's home folder exists but is not a case, so existing on disk is not enough for a root.
  EXPECT_EQ(AppCall("SearchLegalResearch", json::Value::array({home_->root(), "民法典"})).error().Text(), "本机案件当前不可用");
  auto none = AppCall("CancelLegalResearch", json::Value::array({root_}));
  ASSERT_TRUE(none.ok());
  // With no research running, cancelling succeeds and reports false; it is not an error.
  EXPECT_EQ(*none, false);
}

TEST(OfficialLawQueryGuard, IdentifyingQueriesAreRefusedStatutesPass) {
  // The rows pair shapes that lie close together. 原告张三主张的违约金 names a party and is refused, while
  // 违约金过高怎么调整 passes. A case number is refused even without its year, while an article number such
  // as 第五百七十七条 passes. A phone number is refused with hyphens as well.
  struct Case {
    const char* query;
    bool refused;
  } cases[] = {
      {"张三 13800138000 （2023）京01民初123号", true},
      {"（2023）京01民初123号 的裁判依据", true},
      {"（2024）沪0115民初5678号", true},
      {"身份证110101199003071234的效力", true},
      {"原告张三主张的违约金", true},
      {"zhangsan@example.com 借款", true},
      {"京01民初123号 的裁判依据", true},
      {"139-1111-2222 借款", true},
      {"11050161360000000123 转账", true},
      {"《民法典》第五百七十七条", false},
      {"公司法第五条", false},
      {"全国人民代表大会常务委员会关于修改《中华人民共和国公司法》的决定", false},
      {"违约金过高怎么调整", false},
  };
  // EXPECT with the query as its message lets one run report each row that goes wrong.
  for (const Case& c : cases) {
    // The shapes alone, before any word of a case: what the case's one guard refuses anywhere.
    const Status s = checkCaseOutboundQuery(c.query, {});
    EXPECT_EQ(!s.ok(), c.refused) << c.query;
  }
}

// With redaction on, the case's guard decides: a question naming a party, a phone or a case
// number is refused before anything is searched; a neutral one goes to the official source,
// also while a material has no current copy (the case's own materials are then not searched,
// and she is told so in words). An unreachable source only fails its status.
TEST_F(LegalResearchAppTest, RedactionRefusesIdentifyingQueriesAndSendsNeutralOnesToTheOfficialSource) {
  // Written straight into the parsed folder, with no import. It supplies the names the guard has
  // to recognise, and it has no redacted copy.
  materialstest::Write(parsed_ + "/起诉状.md", "民事起诉状\n原告：张三，电话13800138000。\n被告：北京某某科技有限公司。\n");
  ASSERT_TRUE(AppCall("SetCaseRedactionEnabled", json::Value::array({root_, true})).ok());
  // The name is tried whole and split by a space, so spacing does not get it through. The case
  // number at the end does not occur in the pleading and is refused for its shape.
  for (const char* q : {"张三 违约金", "张 三 的违约金", "北京某某科技有限公司 违约", "13800138000 借款",
                        "（2023）京01民初123号 的裁判依据"}) {
    auto named = AppCall("SearchLegalResearch", json::Value::array({root_, q}));
    ASSERT_FALSE(named.ok()) << q;
    EXPECT_EQ(named.error().Text(), kIdentifyingLawQuery) << q;
  }
  // Five refusals and not one request: the guard decides before the official source is contacted.
  EXPECT_EQ(searches_.load(), 0);

  auto neutral = AppCall("SearchLegalResearch", json::Value::array({root_, "承运人 货物毁损 赔偿责任"}));
  ASSERT_TRUE(neutral.ok()) << neutral.error().Text();
  EXPECT_GT(searches_.load(), 0);
  EXPECT_EQ((*neutral)["redactionEnabled"], true);
  EXPECT_EQ((*neutral)["sources"][1]["status"], "completed");
  // The two sources fail independently. The pleading has no redacted copy, so the case source
  // reports that, while the official source has completed.
  EXPECT_EQ((*neutral)["sources"][0]["status"], "failed");
  EXPECT_EQ((*neutral)["sources"][0]["message"], kRedactedCopiesMissing);
  {
    // Server threads append to bodies_, so reading it takes the same lock.
    std::lock_guard lock(mu_);
    for (const std::string& body : bodies_) {
      EXPECT_EQ(body.find("张三"), std::string::npos) << body;
      EXPECT_EQ(body.find("13800138000"), std::string::npos) << body;
    }
  }
  // The texts shown to the user must read as sentences, without a technical prefix set off by an
  // ASCII colon and space. The full-width ： is a different character and is not caught by this.
  for (const std::string_view said : {kIdentifyingLawQuery, kRedactedCopiesMissing, kRedactedCopiesUnsearchable, kRegisterUnreadable}) {
    EXPECT_EQ(said.find(": "), std::string_view::npos) << said;
  }

  // Redaction is switched off first, so that the stopped server is the only thing left to go
  // wrong.
  ASSERT_TRUE(AppCall("SetCaseRedactionEnabled", json::Value::array({root_, false})).ok());
  StopFake();
  auto failed = AppCall("SearchLegalResearch", json::Value::array({root_, "民法典"}));
  // The call itself still succeeds with the source unreachable. The failure shows in that source's
  // status, with a count of 0.
  ASSERT_TRUE(failed.ok()) << failed.error().Text();
  EXPECT_EQ((*failed)["sources"][1]["status"], "failed");
  EXPECT_EQ((*failed)["sources"][1]["count"], 0);
  // rfind from position 0 tests for a prefix. The rest of the message comes from the connection
  // error and is left open.
  EXPECT_EQ((*failed)["sources"][1]["message"].get<std::string>().rfind("官方法规源暂时不可用：", 0), 0u);
}

// With redaction on, the research and the citation check see the audited copies only, under the
// digest every redacted feature compares.
TEST_F(LegalResearchAppTest, WithRedactionOnTheAuditedCopiesAreTheMaterials) {
  // Takes one material through preview, apply and prepare, then checks that both the research and
  // the citation check read the resulting copy and that the phone number appears in neither reply.
  materialstest::Write(parsed_ + "/证据清单.md", "# 证据清单\n原告张三，电话13800138000，提交买卖合同原件。\n");
  ASSERT_TRUE(AppCall("SetCaseRedactionEnabled", json::Value::array({root_, true})).ok());
  auto preview = AppCall("PreviewCaseRedaction", json::Value::array({root_, "证据清单.md"}));
  ASSERT_TRUE(preview.ok()) << preview.error().Text();
  json::Value ids = json::Value::array();
  // Every finding is selected, the phone number among them if the preview reports it; the
  // assertions on the replies depend on that.
  for (const json::Value& f : (*preview)["findings"]) ids.push_back(f["id"]);
  // The preview's hash goes back with the selection, which ties what is applied to the text that
  // was previewed.
  ASSERT_TRUE(AppCall("ApplyCaseRedaction", json::Value::array({json::Value{{"workspaceRoot", root_},
                                                                             {"documentId", "证据清单.md"},
                                                                             {"previewHash", (*preview)["previewHash"]},
                                                                             {"selectedEntityIds", ids}}}))
                  .ok());
  auto prepared = AppCall("PrepareDocumentWritingRedactedMaterials", json::Value::array({root_}));
  ASSERT_TRUE(prepared.ok()) << prepared.error().Text();

  auto r = AppCall("SearchLegalResearch", json::Value::array({root_, "买卖合同"}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ((*r)["redactionEnabled"], true);
  // The same digest from two separate calls, so a snapshot taken by one feature can be compared by
  // the other.
  EXPECT_EQ((*r)["materialSnapshotSha256"], (*prepared)["sha256"]);
  EXPECT_EQ((*r)["sources"][1]["status"], "completed");
  // The case hits come from the copy, under its neutral name and without paths.
  ASSERT_EQ((*r)["caseResults"].size(), 1u) << r->dump();
  const json::Value& hit = (*r)["caseResults"][0];
  EXPECT_EQ(hit["fileName"], "脱敏材料 1");
  EXPECT_EQ(hit["redacted"], true);
  EXPECT_EQ(hit["sourceKind"], "redacted");
  EXPECT_FALSE(hit.contains("sourceRelativePath") || hit.contains("parsedRelativePath"));
  EXPECT_EQ((*r)["sources"][0]["count"], 1);
  // The whole reply is searched as text, so a leak in any field fails the test, including fields
  // not named here.
  EXPECT_EQ(r->dump().find("13800138000"), std::string::npos) << r->dump();

  // The copy is called 脱敏材料 1 in the hits above, yet an entry citing 证据清单 still finds it.
  auto checked = AppCall("VerifyLegalCitations",
                         json::Value::array({root_, "见[1]。\n\n参考文献：\n[1] 证据清单\n"}));
  ASSERT_TRUE(checked.ok()) << checked.error().Text();
  EXPECT_EQ(checked->dump().find("13800138000"), std::string::npos) << checked->dump();
  ASSERT_EQ((*checked)["checks"].size(), 1u) << checked->dump();
  EXPECT_EQ((*checked)["checks"][0]["matchedDocument"]["sourceKind"], "redacted") << checked->dump();
}

TEST_F(LegalResearchAppTest, CitationsAreMatchedAgainstTheCaseMaterials) {
  materialstest::Write(src_ + "/买卖合同纠纷证据清单.txt", "第一组证据：买卖合同原件。\n");
  ASSERT_TRUE(Import({src_ + "/买卖合同纠纷证据清单.txt"}).ok());
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return Listed().completed.size() == 1; }, 20s));
  // Four citations in order: one with a matching material, one to an article outside the case, a
  // range and an index of zero. The reference list has entries 1 and 2 only, and the link is
  // counted apart from the citations.
  const std::string manuscript =
      "原告已经举证[1]，相关学说见[2]，另见[1-3]与[0]，以及 https://flk.npc.gov.cn/detail?id=1。\n"
      "\n"
      "参考文献：\n"
      "[1] 买卖合同纠纷证据清单\n"
      "[2] 张三. 违约责任研究[J]. 法学期刊, 2020.\n";
  auto r = AppCall("VerifyLegalCitations", json::Value::array({root_, manuscript}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const json::Value& checks = (*r)["checks"];
  ASSERT_EQ(checks.size(), 4u) << r->dump();
  EXPECT_EQ(checks[0]["status"], "verified") << checks[0].dump();
  // The parsed copy's heading names the file, extension included: a near-exact title.
  EXPECT_GE(checks[0]["matchedDocument"]["score"].get<double>(), 0.95);
  // The path is that of the parsed copy, with .md added to the original name, while the details
  // below name the file as imported.
  EXPECT_EQ(checks[0]["matchedDocument"]["relativePath"], "案件材料/解析结果/买卖合同纠纷证据清单.txt.md");
  EXPECT_EQ(checks[0]["matchedDocument"]["sourceKind"], "original");
  EXPECT_EQ(checks[0]["details"], "[1] 已在本案材料中匹配“买卖合同纠纷证据清单.txt”；这只验证来源归属，具体引文仍需逐字核对。");
  EXPECT_EQ(checks[1]["status"], "not_found");
  EXPECT_EQ(checks[1]["details"], "[2] 在当前案件材料中未找到对应源文件。");
  // The range is expanded to 1, 2 and 3. One match does not carry it: entry 2 has no material and
  // entry 3 is absent from the list, so the whole range is not_found.
  EXPECT_EQ(checks[2]["indices"], json::Value::array({1, 2, 3}));
  EXPECT_EQ(checks[2]["status"], "not_found");
  EXPECT_NE(checks[2]["details"].get<std::string>().find("参考文献列表中缺少 [3] 对应条目。"), std::string::npos);
  EXPECT_EQ(checks[3]["status"], "invalid");
  // Zero is no valid reference number, so there are no indices to report and the field is null
  // rather than an empty array.
  EXPECT_EQ(checks[3]["indices"], nullptr);
  // The outcomes add up to the total: 1 verified, 2 not found ([2] and the range) and 1 invalid
  // make 4.
  EXPECT_EQ((*r)["stats"], (json::Value{{"totalCitations", 4}, {"verified", 1}, {"notFound", 2}, {"contentMismatch", 0},
                                        {"invalid", 1}, {"unavailable", 0}, {"externalLinks", 1}}));
  EXPECT_EQ((*r)["links"][0]["url"], "https://flk.npc.gov.cn/detail?id=1");
  EXPECT_EQ((*r)["links"][0]["status"], "authoritative_unchecked");
  EXPECT_EQ((*r)["documentCount"], 1);
  EXPECT_EQ(AppCall("VerifyLegalCitations", json::Value::array({root_, " \n "})).error().Text(), "请粘贴需要核验的文稿");
}

// A material renamed and one deleted in 原始材料, as she does in the file manager: the check
// runs over the others, names both as left out with why, and says a reference to either cites a
// material that is unavailable, not a source that is missing.
TEST_F(LegalResearchAppTest, CitationsAreCheckedOverWhatIsAvailableAndTheRestIsNamed) {
  // Each file opens with its own name, so the three differ in content although they share their
  // second line.
  for (const char* name : {"买卖合同纠纷证据清单.txt", "催告函.txt", "送货单.txt"}) {
    materialstest::Write(src_ + "/" + name, std::string(name) + "\n第一组证据：买卖合同原件。\n");
  }
  ASSERT_TRUE(Import({src_ + "/买卖合同纠纷证据清单.txt", src_ + "/催告函.txt", src_ + "/送货单.txt"}).ok());
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return Listed().completed.size() == 3; }, 20s));
  // Both changes are made on disk, past the App, which has to notice them by itself at the next
  // check.
  std::filesystem::rename(raw_ + "/催告函.txt", raw_ + "/催告函（已送达）.txt");
  std::filesystem::remove(raw_ + "/送货单.txt");
  // Entry 2 uses the new name without its extension, entry 3 the deleted file's full name, and
  // entry 4 something the case never had. The range covers one available and two unavailable
  // materials.
  const std::string manuscript =
      "原告已经举证[1]，并催告[2]，货已送达[3]，另见[4]与[1-3]。\n"
      "\n"
      "参考文献：\n"
      "[1] 买卖合同纠纷证据清单\n"
      "[2] 催告函（已送达）\n"
      "[3] 送货单.txt\n"
      "[4] 对账单\n";
  auto r = AppCall("VerifyLegalCitations", json::Value::array({root_, manuscript}));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  const json::Value& checks = (*r)["checks"];
  ASSERT_EQ(checks.size(), 5u) << r->dump();
  EXPECT_EQ(checks[0]["status"], "verified") << checks[0].dump();
  EXPECT_EQ(checks[1]["status"], "unavailable") << checks[1].dump();
  // Found by its new name, but reported under the name it was imported with; the reason gives the
  // new one.
  EXPECT_EQ(checks[1]["details"], "[2] 对应的材料“催告函.txt”当前不可用（原件已在原始材料中改名为“催告函（已送达）.txt”），未纳入本次核验。");
  EXPECT_FALSE(checks[1].contains("matchedDocument"));
  EXPECT_EQ(checks[2]["status"], "unavailable") << checks[2].dump();
  EXPECT_EQ(checks[2]["details"], "[3] 对应的材料“送货单.txt”当前不可用（原件已从原始材料中删除或移走），未纳入本次核验。");
  EXPECT_EQ(checks[3]["status"], "not_found") << checks[3].dump();
  // In a range, unavailable members outweigh the verified one. The match found for entry 1 is
  // still reported with it.
  EXPECT_EQ(checks[4]["status"], "unavailable") << "one of a range left out: " << checks[4].dump();
  EXPECT_EQ(checks[4]["matchedDocument"]["title"], "买卖合同纠纷证据清单.txt");
  EXPECT_EQ((*r)["leftOut"], (json::Value::array({{{"fileName", "催告函.txt"}, {"reason", "原件已在原始材料中改名为“催告函（已送达）.txt”"}},
                                                  {{"fileName", "送货单.txt"}, {"reason", "原件已从原始材料中删除或移走"}}})));
  // Only materials that took part are counted: three imported, two left out.
  EXPECT_EQ((*r)["documentCount"], 1);
  // These are [2], [3] and the range. With [1] verified and [4] not found, that accounts for all
  // five checks.
  EXPECT_EQ((*r)["stats"]["unavailable"], 3);
  EXPECT_EQ((*r)["stats"]["verified"], 1);
  const json::Value& advice = (*r)["recommendations"];
  EXPECT_NE(std::find(advice.begin(), advice.end(), "本案有 2 份材料当前不可用，未纳入本次核验；以上结果只对照其余 1 份材料。"),
            advice.end())
      << advice.dump();
  // The research over the case says the first of them as she left it.
  auto researched = AppCall("SearchLegalResearch", json::Value::array({root_, "买卖合同"}));
  ASSERT_TRUE(researched.ok()) << researched.error().Text();
  // Two materials are out of order, but the research message carries only the first, unlike
  // leftOut, which lists both.
  EXPECT_EQ((*researched)["sources"][0]["message"], "案件材料 \"催告函.txt\" 不可用：原件已在原始材料中改名为“催告函（已送达）.txt”");
  // Mended on the materials page, the check is whole again.
  ASSERT_TRUE(AppCall("RelinkCaseMaterial", json::Value::array({root_, "催告函.txt"})).ok());
  ASSERT_TRUE(AppCall("RemoveCaseMaterial", json::Value::array({root_, "送货单.txt"})).ok());
  auto again = AppCall("VerifyLegalCitations", json::Value::array({root_, manuscript}));
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ((*again)["checks"][1]["status"], "verified") << (*again)["checks"][1].dump();
  // Once removed, the delivery note no longer belongs to the case. The same entry therefore turns
  // from unavailable into not found, and the material leaves leftOut.
  EXPECT_EQ((*again)["checks"][2]["status"], "not_found") << (*again)["checks"][2].dump();
  EXPECT_EQ((*again)["leftOut"], json::Value::array());
  // The untouched material and the relinked one.
  EXPECT_EQ((*again)["documentCount"], 2);
}

}  // namespace
}  // namespace vusk::desktop
