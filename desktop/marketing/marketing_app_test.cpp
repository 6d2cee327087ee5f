// The marketing panel's bound methods through a real App signed in against the fake identity
// service, the account folder under BRIMLOW_HOME in a temporary home; crashes are real kills of
// a fresh process of this binary that signed in as the same account.
#include "desktop/marketing/marketing_app.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "desktop/marketing/marketing_journal.h"
#include "desktop/marketing/marketing_test_support.h"
#include "desktop/shell/app_test_support.h"
#include "tests/support/child_job.h"
#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

// Drives the methods through the bridge by name, as the page does, and reads and writes the
// account folder directly to set up and check files.
class MarketingAppTest : public AppFixture {
 protected:
  void SetUp() override {
    AppFixture::SetUp();
    // Set before the app starts and signs in, so that the store opened below lies inside the
    // temporary home.
    home_->Set("BRIMLOW_HOME", home_->root() + "/brimlow");
    StartApp();
    ASSERT_TRUE(AppSignIn("good").ok());
    // Opened once only to learn the folder and scope; the methods under test open the store for
    // themselves.
    auto store = openMarketingStore(app_->account().session);
    ASSERT_TRUE(store.ok()) << store.error().Text();
    dir_ = store->dirPath;
    scope_ = store->scopeID;
  }
  void TearDown() override {
    // The cap is set through a free function, not on the app, so it is reset here lest one test's
    // value reach the next.
    setMarketingLaunchReceiptCapForTesting(0);
    AppFixture::TearDown();
  }
  // A failed call is recorded but does not stop the test; the null returned then makes the later
  // comparisons fail as well.
  json::Value Overview() {
    auto o = AppCall("MarketingOverview");
    EXPECT_TRUE(o.ok()) << o.error().Text();
    return o.ok() ? *o : json::Value();
  }
  // A call that unexpectedly succeeds yields "(ok)", so the comparison shows that instead of
  // reading an error that is not there.
  std::string Failure(const Result<json::Value>& r) { return r.ok() ? "(ok)" : r.error().Text(); }
  void Put(const std::string& name, const std::string& text) { std::ofstream(dir_ + "/" + name, std::ios::trunc) << text; }
  std::string Get(const std::string& name) { return vusk::testing::ReadFile(dir_ + "/" + name); }
  json::Value Launch(const std::string& kind, bool reuse, const std::string& op) {
    auto tab = AppCall("MarketingLaunchSessionWithOperation", json::Value::array({kind, reuse, op}));
    EXPECT_TRUE(tab.ok()) << kind << " " << op << ": " << tab.error().Text();
    return tab.ok() ? *tab : json::Value::object();
  }
  // Pads to 32 digits, the length a valid id has: Op(7) is the prefix, 31 zeros and a 7.
  static std::string Op(int n) {
    std::string digits = std::to_string(n);
    return "marketing-launch-" + std::string(32 - digits.size(), '0') + digits;
  }
  std::string dir_, scope_;
};

TEST_F(MarketingAppTest, TheOverviewReadsTheAccountFolderAndEachEditIsOneCommit) {
  // Nothing has been written yet: revision 0, and lists that are null instead of empty arrays,
  // while the stage counts are an empty object.
  json::Value empty = Overview();
  EXPECT_EQ(empty["dataDirectory"], "${BRIMLOW_HOME}/marketing/accounts/" + scope_);
  EXPECT_EQ(empty["revision"], 0);
  EXPECT_EQ(empty["hasPositioning"], false);
  EXPECT_TRUE(empty["planItems"].is_null() && empty["recentLeads"].is_null() && empty["assetNames"].is_null());
  EXPECT_EQ(empty["leadsByStage"], json::Value::object());

  EXPECT_EQ(Failure(AppCall("MarketingTogglePlanItem", json::Value::array({0, true}))), "行动计划尚未建立");
  EXPECT_EQ(Failure(AppCall("MarketingAdvanceLead", json::Value::array({0, "面谈"}))), "案源台账尚未建立");
  // There is no ledger at this point, yet the stage is what gets refused, so it is checked first.
  EXPECT_EQ(Failure(AppCall("MarketingAdvanceLead", json::Value::array({0, "签约"}))), "unknown stage \"签约\"");
  // 41 characters are too many for a source.
  EXPECT_EQ(Failure(AppCall("MarketingLogLead", json::Value::array({std::string(41, 'x'), "m"}))),
            "案源来源无效: 内容过长");

  Put("positioning.md", "# 定位\n## 一句话定位\n专注建设工程的律师\n- 案由领域：建设工程\n- 执业城市：杭州（滨江）\n");
  Put("goals.md", "> 周期：2026-12 ｜ 月度\n| 指标 | 目标 |\n|---|---|\n| 咨询 | 10 |\n");
  // Windows line ends and a nested item, to show that a toggle writes plain line feeds and counts
  // nested items too.
  Put("plan.md", "# 本周计划\r\n- [ ] 写一篇文章\r\n  - [ ] 约见客户\r\n");
  fs::create_directories(dir_ + "/assets/讲座");
  Put("assets/a.pdf", "x");
  Put("assets/.hidden", "x");
  // Indexes start at 0, so 1 is the indented second item.
  ASSERT_TRUE(AppCall("MarketingTogglePlanItem", json::Value::array({1, true})).ok());
  EXPECT_EQ(Get("plan.md"), "# 本周计划\n- [ ] 写一篇文章\n  - [x] 约见客户\n");
  // An empty source is counted under 其他 below, and the bar in the matter must survive the ledger's
  // markdown and come back unchanged.
  ASSERT_TRUE(AppCall("MarketingLogLead", json::Value::array({"", "买卖合同|纠纷"})).ok());
  ASSERT_TRUE(AppCall("MarketingLogLead", json::Value::array({"转介绍（王律师）", "借款"})).ok());
  // Row 0 is the lead logged first.
  ASSERT_TRUE(AppCall("MarketingAdvanceLead", json::Value::array({0, "面谈"})).ok());
  EXPECT_EQ(Failure(AppCall("MarketingAdvanceLead", json::Value::array({5, "面谈"}))), "lead row 5 not found");

  json::Value o = Overview();
  // One toggle, two leads and one stage change make 4; the refused calls above and the missing row
  // 5 added nothing.
  EXPECT_EQ(o["revision"], 4);
  EXPECT_EQ(o["oneLiner"], "专注建设工程的律师");
  // The city loses its bracketed district, 杭州（滨江） becoming 杭州.
  EXPECT_EQ(o["subtitle"], "建设工程 · 杭州");
  EXPECT_EQ(o["goalPeriod"], "2026-12");
  EXPECT_EQ(o["goalTargets"]["咨询"], 10);
  EXPECT_EQ(o["planTitle"], "本周计划");
  EXPECT_EQ(o["planItems"][1]["done"], true);
  EXPECT_EQ(o["leadsTotal"], 2);
  EXPECT_EQ(o["leadsThisMonth"], 2);
  // The bracketed name is left out of the count's key: 转介绍（王律师） is counted as 转介绍.
  EXPECT_EQ(o["leadsBySource"], (json::Value{{"其他", 1}, {"转介绍", 1}}));
  // Recent leads come newest first, so ledger row 0 is at index 1 here.
  EXPECT_EQ(o["recentLeads"][1]["matter"], "买卖合同|纠纷");
  EXPECT_EQ(o["recentLeads"][1]["stage"], "面谈");
  // Descending by bytes: the first byte of 讲座 is above that of "a.pdf". The hidden file is not
  // listed.
  EXPECT_EQ(o["assetNames"], (json::Value{"讲座", "a.pdf"}));
  EXPECT_EQ(Get("mutation-journal.json"), R"({"version":1,"state":"idle"})");

  // The link is refused for being one, wherever it points.
  fs::create_symlink("/etc/passwd", dir_ + "/assets/link");
  EXPECT_EQ(Failure(AppCall("MarketingOverview")), "经营资产目录包含不安全链接");
  fs::remove(dir_ + "/assets/link");
  for (int i = 0; i < 1998; ++i) Put("assets/f" + std::to_string(i), "");  // 2001 entries, the hidden one too
  EXPECT_EQ(Failure(AppCall("MarketingOverview")), "经营资产数量超出安全限制");
  // The folder itself is now a link, to a real directory, and is still refused.
  fs::remove_all(dir_ + "/assets");
  fs::create_directory_symlink(dir_, dir_ + "/assets");
  EXPECT_EQ(Failure(AppCall("MarketingOverview")), "经营资产目录不是安全目录");
}

// Each round kills a child at a journal stage and then lets this process carry on. Whether the
// next call is an overview or the same lead logged again, one row and one revision must come of
// it.
TEST_F(MarketingAppTest, ALeadLoggedByAKilledProcessIsFinishedOnceByTheNextOverview) {
  struct Case {
    std::string stage;
    bool repeat;  // the lawyer logs the same lead again after the crash
  } cases[] = {{"main_published", false}, {"prepared", true}, {"main_published", true}};
  int64_t revision = 0;
  int rows = 0;
  for (const Case& c : cases) {
    // A matter of its own for each round, so a repeat can match only the request its own child
    // left behind.
    const std::string matter = "借款纠纷-" + c.stage + (c.repeat ? "-再次" : "");
    ASSERT_TRUE(marketingtest::RunKilledChild(
        {.test = "MarketingChildJob.LogLeadUntilKilled", .job = "marketing-log-lead", .args = {c.stage, "讲座", matter}}))
        << c.stage;
    auto journal = json::Parse(Get("mutation-journal.json"));
    ASSERT_TRUE(journal.ok());
    // Proves that the child died at the stage asked for, and not before or after it.
    EXPECT_EQ((*journal)["stage"], c.stage);
    // The same source and matter give the same intent, so this call finishes the interrupted edit
    // and appends no second row.
    if (c.repeat) ASSERT_TRUE(AppCall("MarketingLogLead", json::Value::array({"讲座", matter})).ok()) << c.stage;
    json::Value o = Overview();
    // Rises by exactly one a round, 1, 2, 3, with or without the repeat.
    EXPECT_EQ(o["revision"], ++revision) << c.stage;
    EXPECT_EQ(o["leadsTotal"], ++rows) << c.stage;  // once, never twice
    EXPECT_EQ(o["recentLeads"][0]["matter"], matter);
    EXPECT_EQ(Get("mutation-journal.json"), R"({"version":1,"state":"idle"})");
    EXPECT_EQ(Overview()["revision"], revision) << c.stage;  // repeating applies nothing more
  }
}

// Follows one kind through its operation ids, its topic mapping and its receipts. The steps depend
// on each other: later ones reuse the ids and topics of earlier ones.
TEST_F(MarketingAppTest, ALaunchRepeatedWithItsOperationIdOpensTheSameTab) {
  const json::Value first = Launch("plan", true, Op(1));
  EXPECT_EQ(first["scope"], "global");
  const std::string topic = first.value("topicId", "");
  ASSERT_FALSE(topic.empty()) << first.dump();
  EXPECT_EQ(first.value("topicTitle", ""), "本周行动计划") << first.dump();
  EXPECT_EQ(Overview()["revision"], 1);
  const std::string mapping = Get("session-topics.json");
  EXPECT_EQ(mapping, "{\n  \"version\": 1,\n  \"topics\": {\n    \"plan\": \"" + topic + "\"\n  }\n}");

  // The receipt of Op(1) answers this, so the same tab comes back and the revision stays at 1.
  const json::Value again = Launch("plan", true, Op(1));
  EXPECT_EQ(again["id"], first["id"]);
  EXPECT_EQ(again["topicId"], topic);
  const json::Value reused = Launch(" plan", true, Op(2));  // trimmed; the mapped topic reopened
  EXPECT_EQ(reused["topicId"], topic);
  EXPECT_EQ(Overview()["revision"], 1);
  // Without reuse a new topic is made and takes over the mapping of "plan", which raises the
  // revision to 2.
  const json::Value fresh = Launch("plan", false, Op(3));
  EXPECT_NE(fresh["topicId"], topic);
  EXPECT_EQ(Overview()["revision"], 2);
  const json::Value blank = Launch("", false, Op(4));
  EXPECT_EQ(blank.value("topicTitle", ""), "品牌案源经营");

  // An id stays bound to its kind and its reuse flag: changing either is refused. The last two
  // fail validation, one for a kind of 41 letters, the other for capital letters in the id.
  struct Refusal {
    json::Value args;
    std::string want;
  } refusals[] = {
      {json::Value::array({"review", true, Op(1)}), "经营会话操作标识已绑定其他启动意图"},
      {json::Value::array({"plan", false, Op(1)}), "经营会话操作标识已绑定其他启动意图"},
      {json::Value::array({std::string(41, 'k'), true, Op(9)}), "经营会话启动请求无效"},
      {json::Value::array({"plan", true, "marketing-launch-" + std::string(32, 'A')}), "经营会话启动请求无效"},
  };
  for (const Refusal& r : refusals) {
    EXPECT_EQ(Failure(AppCall("MarketingLaunchSessionWithOperation", r.args)), r.want) << r.args.dump();
  }
  auto generated = AppCall("MarketingLaunchSession", json::Value::array({"geo", false}));
  ASSERT_TRUE(generated.ok()) << generated.error().Text();
  EXPECT_EQ(generated->value("topicTitle", ""), "GEO 问答");

  // The mapped topic deleted: a reuse launch stops rather than replace it.
  ASSERT_TRUE(AppCall("DeleteTopic", json::Value::array({fresh["topicId"]})).ok());
  EXPECT_EQ(Failure(AppCall("MarketingLaunchSessionWithOperation", json::Value::array({"plan", true, Op(5)}))),
            "经营会话索引指向不可访问会话，已停止自动替换");
  // Its receipt names a topic gone everywhere: retired, and the same operation id launches anew.
  const json::Value relaunched = Launch("plan", false, Op(3));
  EXPECT_NE(relaunched.value("topicId", ""), "");
  EXPECT_NE(relaunched["topicId"], fresh["topicId"]);
  // An archived topic is still somewhere: its receipt stays and nothing is created in its place.
  ASSERT_TRUE(AppCall("TrashTopic", json::Value::array({blank["topicId"]})).ok());
  EXPECT_EQ(Failure(AppCall("MarketingLaunchSessionWithOperation", json::Value::array({"", false, Op(4)}))),
            "经营会话回执对应的会话不可用，已停止重新创建");
}

// With a cap of 3, five launches leave the receipts of 3, 4 and 5. An id whose receipt was dropped
// is no longer recognised and launches again.
TEST_F(MarketingAppTest, LaunchesGoOnPastALoweredReceiptCapDroppingTheOldest) {
  setMarketingLaunchReceiptCapForTesting(3);
  std::vector<std::string> topics;
  for (int i = 1; i <= 5; ++i) topics.push_back(Launch("content", false, Op(i)).value("topicId", ""));
  auto journal = json::Parse(Get("launch-session-journal.json"));
  ASSERT_TRUE(journal.ok());
  ASSERT_EQ((*journal)["receipts"].size(), 3u);
  EXPECT_EQ((*journal)["receipts"][0]["operationId"], Op(3));
  EXPECT_EQ(Launch("content", false, Op(5))["topicId"], topics[4]);  // kept: the same topic
  EXPECT_NE(Launch("content", false, Op(1))["topicId"], topics[0]);  // dropped: launched anew
  // Five launches and the renewed Op(1) make 6; repeating Op(5) added nothing.
  EXPECT_EQ(Overview()["revision"], 6);
}

// The child dies when the topic has been saved in the journal but the mapping has not been
// written. The next overview must finish with that same topic.
TEST_F(MarketingAppTest, ALaunchKilledAfterItsTopicIsFinishedByTheNextHubCall) {
  ASSERT_TRUE(marketingtest::RunKilledChild(
      {.test = "MarketingChildJob.LaunchUntilKilled", .job = "marketing-launch", .args = {"topic", "review", Op(7)}}));
  auto journal = json::Parse(Get("launch-session-journal.json"));
  ASSERT_TRUE(journal.ok());
  ASSERT_TRUE((*journal).contains("active")) << journal->dump();
  const std::string topic = (*journal)["active"]["topicId"];
  // No mapping yet, so the one found below can only come from recovery.
  EXPECT_FALSE(fs::exists(dir_ + "/session-topics.json"));

  EXPECT_EQ(Overview()["revision"], 1);  // mapping saved, revision raised, receipt recorded
  EXPECT_NE(Get("session-topics.json").find(topic), std::string::npos);
  // The same id, kind and flag as in the child, so the receipt made by recovery answers it.
  EXPECT_EQ(Launch("review", false, Op(7))["topicId"], topic);
  EXPECT_EQ(Overview()["revision"], 1);
}

// The child dies at the intent phase, before any mapping exists. A mapping written by hand then
// differs from the state the launch started from, and both reading and editing must stop without
// touching it.
TEST_F(MarketingAppTest, ALaunchStopsRatherThanOverwriteAMappingChangedByHandAndDamagedJournalsStopTheHub) {
  ASSERT_TRUE(marketingtest::RunKilledChild(
      {.test = "MarketingChildJob.LaunchUntilKilled", .job = "marketing-launch", .args = {"intent", "plan", Op(8)}}));
  const std::string hand = "{\"version\":1,\"topics\":{\"plan\":\"topic_by_hand\"}}";
  Put("session-topics.json", hand);
  EXPECT_EQ(Failure(AppCall("MarketingOverview")), "经营会话索引在恢复期间发生分叉");
  EXPECT_EQ(Failure(AppCall("MarketingLogLead", json::Value::array({"文章", "m"}))), "经营会话索引在恢复期间发生分叉");
  EXPECT_EQ(Get("session-topics.json"), hand);  // nothing overwritten
  fs::remove(dir_ + "/session-topics.json");    // put right outside the hub: as before the launch
  // With the mapping absent again, recovery completes the launch and leaves the one receipt that
  // the cases below damage.
  EXPECT_EQ(Overview()["revision"], 1);
  const std::string good = Get("launch-session-journal.json");

  auto journal = json::Parse(good);
  ASSERT_TRUE(journal.ok());
  // Each case changes one field of a good receipt: an altered title, a replaced hash, an unknown
  // key, and an id with 33 digits in place of 32.
  struct Case {
    std::string key;
    json::Value value;
    std::string want;
  } cases[] = {
      {"topicTitle", "改过的标题", "经营会话启动回执损坏"},
      {"receiptHash", std::string(64, '0'), "经营会话启动回执损坏"},
      {"extra", 1, "经营会话启动回执损坏"},
      {"operationId", Op(8) + "0", "经营会话启动回执损坏"},
  };
  for (const Case& c : cases) {
    json::Value bad = *journal;
    bad["receipts"][0][c.key] = c.value;
    Put("launch-session-journal.json", bad.dump());
    EXPECT_EQ(Failure(AppCall("MarketingOverview")), c.want) << c.key;
  }
  // Both copies are sound by themselves; it is the repeated operation id that the journal as a
  // whole may not contain, hence the different message.
  json::Value twice = *journal;
  twice["receipts"].push_back(twice["receipts"][0]);
  Put("launch-session-journal.json", twice.dump());
  EXPECT_EQ(Failure(AppCall("MarketingOverview")), "经营会话启动日志损坏");
  // The saved bytes put back make the hub work again, so the refused calls left no lasting damage.
  Put("launch-session-journal.json", good);
  EXPECT_EQ(Overview()["revision"], 1);
}

// Run only as the child of the kill tests: signs in as the parent's account and logs a lead
// through the bound method, dying right after the journal stage it was given.
TEST(MarketingChildJob, LogLeadUntilKilled) {
  // In an ordinary run of the test binary there are no job arguments, and the test is skipped.
  auto args = testing::ChildJobArgs("marketing-log-lead");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  App* app = marketingtest::SignedInChildApp();
  const std::string stage = (*args)[0];
  // Installed after sign-in and before the call. SIGKILL cannot be caught, so no destructor or
  // handler tidies up, and the journal stays as the stage left it.
  setMarketingJournalStageHookForTesting([stage](std::string_view written) {
    if (written == stage) ::raise(SIGKILL);
  });
  (void)app->methods().Call("MarketingLogLead", json::Value::array({(*args)[1], (*args)[2]}));
  ::_exit(0);
}

// Arguments are phase, kind and operation id; reuse is always false, so a parent repeating the
// launch must pass false too or its id is refused.
TEST(MarketingChildJob, LaunchUntilKilled) {
  auto args = testing::ChildJobArgs("marketing-launch");
  if (!args) GTEST_SKIP() << "runs only as a child job";
  App* app = marketingtest::SignedInChildApp();
  const std::string phase = (*args)[0];
  setMarketingLaunchPhaseHookForTesting([phase](std::string_view saved) {
    if (saved == phase) ::raise(SIGKILL);
  });
  (void)app->methods().Call("MarketingLaunchSessionWithOperation", json::Value::array({(*args)[1], false, (*args)[2]}));
  ::_exit(0);
}

}  // namespace
}  // namespace vusk::desktop
