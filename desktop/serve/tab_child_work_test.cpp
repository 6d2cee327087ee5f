// What a tab's child does with the lawyer's work and sign-in: the real App, the repository's own
// `vusk serve` children on a session bus with an unlocked keyring, a scripted model on 127.0.0.1.
#include "desktop/serve/tab_serve_test_support.h"

#include "desktop/tabs/global_workspace.h"
#include "internal/sessionfile/branch_meta.h"
#include "tests/support/processes.h"

namespace vusk::desktop {
namespace {

using namespace vusk::desktop::servetest;

// Every regular file below `dir` that holds `needle`.
std::vector<std::string> FilesHolding(const std::string& dir, const std::string& needle) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    if (ReadFile(it->path().string()).find(needle) != std::string::npos) out.push_back(it->path().string());
  }
  return out;
}

// The pids whose parent is `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  std::error_code ec;
  for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::istringstream in(ReadFile(task.path().string() + "/children"));
    for (pid_t c; in >> c;) out.push_back(c);
  }
  return out;
}

class TabChildWorkTest : public TabServeTest {
 protected:
  void ScriptSlowAnswer(int chunks, std::chrono::milliseconds gap) {
    Script({fake::Round(std::vector<std::string>(chunks, fake::ChatContent("word ")), gap)});
  }
};

// With a model gateway configured, the official endpoint's requests go to it with the signed-in
// token, from the desktop itself and from the tab's child; the token is written nowhere.
TEST_F(TabChildWorkTest, GatewayRequestsCarryTheSignInTokenAndNoFileHoldsIt) {
  vusk::testing::EnvOverride gateway("VUSK_GATEWAY_URL", model_.Url() + "/");
  std::ofstream(config::userConfigPath())
      << "default_model = \"official\"\n[sandbox]\nbash = \"off\"\n[[providers]]\nname = \"official\"\n"
         "kind = \"openai\"\nbase_url = \"https://api.deepseek.com\"\nmodel = \"deepseek-chat\"\n";
  StartApp();
  Script({fake::Answer("经网关的回答")});
  ASSERT_TRUE(Submit(tab_, "请问诉讼时效多久").ok());
  auto done = WaitKind(tab_, "turn_done");
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->contains("err")) << done->dump();
  ASSERT_TRUE(WaitIdle(tab_));
  const auto requests = model_.Requests();
  ASSERT_FALSE(requests.empty());
  for (const auto& r : requests) EXPECT_EQ(r.Header("Authorization"), "Bearer good") << r.path << " " << r.body;
  EXPECT_EQ(FilesHolding(home_->root(), "Bearer good"), std::vector<std::string>{});
  EXPECT_EQ(FilesHolding(home_->root(), "VUSK_GATEWAY_TOKEN=good"), std::vector<std::string>{});
}

// A child that ignores SIGTERM gets its grace time to save, then is killed, with whatever it
// started. A closed tab leaves the list at once while its child ends in the background; a
// sign-out returns once the child is gone.
TEST_F(TabChildWorkTest, AChildIgnoringSIGTERMMidTurnIsKilledOnceItsGraceTimeIsOver) {
  constexpr auto kGrace = 2s;
  vusk::testing::TempDir dir;
  // A command put in the background reads /dev/null unless given another input, and the
  // child's standard input is its lifeline to the desktop: kept aside as 3, handed back.
  dir.Write("vusk", std::string("#!/bin/sh\ntrap '' TERM\nexec 3<&0\n'") + VUSK_BINARY +
                        "' \"$@\" <&3 3<&- &\nwait\nwait\n");
  ::chmod((dir.path() / "vusk").c_str(), 0755);
  struct Row {
    const char* name;
    std::function<void(const std::string& tab)> stop;
    bool answersAtOnce;
  } rows[] = {
      {"CloseTab", [&](const std::string& tab) { ASSERT_TRUE(AppCall("CloseTab", json::Value::array({tab})).ok()); },
       true},
      {"a sign-out", [&](const std::string&) { ASSERT_TRUE(AppCall("SyncGatewayToken", json::Value::array({""})).ok()); },
       false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (app_) app_->shutdown();
    vusk::testing::EnvOverride stubborn("VUSK_BINARY", (dir.path() / "vusk").string());
    StartApp({.serve = {.stopGrace = kGrace}});
    const std::string tab = NewGlobalTab();  // closable: the blank tab stays
    ScriptSlowAnswer(200, 100ms);
    const size_t from = EventCount();
    ASSERT_TRUE(Submit(tab, "一个很长的问题").ok());
    ASSERT_TRUE(WaitKind(tab, "text", from));
    const pid_t shell = Pid(tab);
    ASSERT_GT(shell, 0);
    const std::vector<pid_t> inner = ChildrenOf(shell);
    ASSERT_FALSE(inner.empty());
    const auto asked = Clock::now();
    row.stop(tab);
    const auto took = Clock::now() - asked;
    if (row.answersAtOnce) {
      EXPECT_LT(took, kGrace / 2);
      EXPECT_EQ(ListedRunning(tab), std::nullopt) << "the closed tab is still listed";
      EXPECT_TRUE(Alive(shell)) << "ended before its grace";
      EXPECT_TRUE(WaitUntil([&] { return !Alive(shell); }, kGrace + 10s));
      const auto ended = Clock::now() - asked;
      EXPECT_GE(ended, kGrace);
      EXPECT_LT(ended, kGrace + 6s);  // the kill's own wait is 5 s at most
    } else {
      EXPECT_GE(took, kGrace);
      EXPECT_LT(took, kGrace + 6s);
      EXPECT_FALSE(Alive(shell));
    }
    for (pid_t p : inner) EXPECT_TRUE(WaitUntil([&] { return !Alive(p); }, 10s)) << "left running: " << p;
  }
}

// A turn in a case tab's child keeps its case: the removal is refused and the child answers on;
// once the turn ended the removal closes the tab and stops the child.
TEST_F(TabChildWorkTest, ACasesRemovalWaitsForTheTurnInItsTabsChild) {
  StartApp();
  const std::string tab = OpenCaseTab("cases/王五劳动争议", "topic_case");
  ASSERT_FALSE(tab.empty());
  const std::string root = app_->tabs().tabByID(tab)->WorkspaceRoot;
  ScriptSlowAnswer(30, 100ms);
  const size_t from = EventCount();
  ASSERT_TRUE(Submit(tab, "请整理劳动仲裁的证据").ok());
  ASSERT_TRUE(WaitKind(tab, "text", from));
  const pid_t child = Pid(tab);
  auto refused = AppCall("RemoveWorkspace", json::Value::array({root}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "workspace has running sessions; stop them before removing");
  EXPECT_NE(app_->tabs().tabByID(tab), nullptr);
  EXPECT_TRUE(Alive(child));
  auto done = WaitKind(tab, "turn_done", from);
  ASSERT_TRUE(done);
  EXPECT_FALSE(done->contains("err")) << done->dump();
  ASSERT_TRUE(WaitIdle(tab));
  const std::string session = app_->tabs().tabByID(tab)->ServeSessionPath;
  EXPECT_NE(ReadFile(session).find("word word"), std::string::npos);

  ASSERT_TRUE(AppCall("RemoveWorkspace", json::Value::array({root})).ok());
  EXPECT_EQ(app_->tabs().tabByID(tab), nullptr);
  EXPECT_TRUE(WaitUntil([&] { return !Alive(child); }, 15s));
  EXPECT_TRUE(fs::exists(session));  // the files stay
}

// A rename reaches the session of the tab's child, stays there through the child's next turn,
// and is what a restarted program lists and shows; for a case's topic and a global one.
TEST_F(TabChildWorkTest, ARenameReachesTheChildsSessionAndOutlivesARestart) {
  for (const bool in_case : {true, false}) {
    SCOPED_TRACE(in_case ? "a case's topic" : "a global topic");
    restoreSavedTabs_ = false;
    if (app_) app_->shutdown();
    StartApp();
    const std::string tab = in_case ? OpenCaseTab("cases/赵六离婚财产分割", "topic_case") : NewGlobalTab();
    ASSERT_FALSE(tab.empty());
    const std::string topic = app_->tabs().tabByID(tab)->TopicID;
    const std::string renamed = in_case ? "赵六案·财产" : "全局·诉讼时效";
    auto turn = [&](const std::string& text) {
      Script({fake::Answer("回答：" + text)});
      const size_t from = EventCount();
      ASSERT_TRUE(Submit(tab, text).ok());
      ASSERT_TRUE(WaitKind(tab, "turn_done", from));
      ASSERT_TRUE(WaitIdle(tab));
    };
    turn("财产如何分割");
    const std::string session = app_->tabs().tabByID(tab)->ServeSessionPath;
    ASSERT_FALSE(session.empty());
    auto title = [&] {
      auto meta = sessionfile::LoadBranchMeta(session);
      return meta.ok() && meta->second ? meta->first.TopicTitle : std::string("(no meta)");
    };
    ASSERT_TRUE(AppCall("RenameTopic", json::Value::array({topic, renamed})).ok());
    EXPECT_EQ(title(), renamed);
    turn("房产登记在谁名下");
    EXPECT_EQ(title(), renamed);

    app_->shutdown();
    app_.reset();
    restoreSavedTabs_ = true;
    StartApp();
    EXPECT_EQ(title(), renamed);
    auto tabs = AppCall("ListTabs");
    ASSERT_TRUE(tabs.ok());
    bool shown = false;
    for (const auto& meta : *tabs) {
      if (meta["id"] == tab) shown = meta.value("topicTitle", "") == renamed;
    }
    EXPECT_TRUE(shown) << tabs->dump();
    auto listed = AppCall("ListSessions");
    ASSERT_TRUE(listed.ok()) << listed.error().Text();
    bool found = false;
    for (const auto& s : *listed) {
      if (fs::path(s.value("path", "")).filename() != fs::path(session).filename()) continue;
      found = true;
      EXPECT_EQ(s.value("topicTitle", ""), renamed) << s.dump();
    }
    EXPECT_TRUE(found) << listed->dump();
  }
}

// A restored tab's child starts in the tab's plan mode, approval mode and goal: its status
// says so before any turn.
TEST_F(TabChildWorkTest, ARestoredTabsChildStatusShowsItsPlanModeAndGoal) {
  StartApp();
  ASSERT_TRUE(AppCall("SetGoalForTab", json::Value::array({tab_, "起草答辩状"})).ok());
  ASSERT_TRUE(AppCall("SetModeForTab", json::Value::array({tab_, "yolo-plan"})).ok());
  app_->shutdown();
  app_.reset();
  restoreSavedTabs_ = true;
  StartApp();
  ASSERT_TRUE(app_->tabs().tabByID(tab_)) << "the tab was not restored";
  const json::Value status = ChildStatus(tab_);
  EXPECT_EQ(status["plan"], true) << status.dump();
  EXPECT_EQ(status["goal"], "起草答辩状") << status.dump();
  EXPECT_EQ(status["toolApprovalMode"], "yolo") << status.dump();
}

// Redaction switched on in a case whose conversation already ran: from then on no request the
// model receives holds a party's name, phone, ID or account (not the system prompt with the
// case's name, not the earlier turn, not a tool result), and the law database hears nothing of
// them: the model's statute search and web fetch naming the party are refused before they go.
TEST_F(TabChildWorkTest, ARedactedCaseSendsNoRawPartyDataToTheModelOrTheLawDatabase) {
  vusk::testing::HttpTestServer law;
  law.On("GET", "/search", vusk::testing::HttpResponse::Json(R"({"data":[]})"));
  vusk::testing::EnvOverride base("LEGAL_API_BASE", law.Url() + "/search");
  StartApp();
  const std::string tab = OpenCaseTab("cases/张三丰诉北京某某科技有限公司买卖合同纠纷", "案件主会话");
  ASSERT_FALSE(tab.empty());
  // The lawyer lets the tab's tools run unasked (a lookup that talks outside is otherwise asked
  // first): what holds the party data back is the case's guard, not a question.
  ASSERT_TRUE(AppCall("SetModeForTab", json::Value::array({tab, "yolo"})).ok());
  const std::string root = MakeFolder("cases/张三丰诉北京某某科技有限公司买卖合同纠纷");
  fs::create_directories(root + "/案件材料/解析结果");
  std::ofstream(root + "/案件材料/解析结果/民事起诉状.md")
      << "民事起诉状\n原告：张三丰，男，公民身份号码110105198005121231，联系电话139 1111 2222。\n"
         "被告：北京某某科技有限公司。\n被告：王小红，女。\n收款账号：6222 0202 0011 2233 446。\n";
  const std::vector<std::string> raw = {"张三丰", "北京某某科技有限公司", "王小红", "110105198005121231",
                                        "13911112222", "139 1111 2222", "6222 0202 0011 2233 446"};

  // Before redaction: the lawyer's turn names the party and the model's lookup reaches the
  // database (the path the guard must close is live).
  const std::string lookup = R"({"query":"原告张三丰 13911112222 买卖合同 违约金"})";
  Script({fake::ToolCall("search_statute", lookup), fake::Answer("已检索")});
  ASSERT_TRUE(Submit(tab, "原告张三丰电话13911112222，被告王小红拖欠货款，先检索违约金规定").ok());
  ASSERT_TRUE(WaitKind(tab, "turn_done"));
  ASSERT_TRUE(WaitIdle(tab));
  ASSERT_GT(law.RequestCount(), 0u) << "the statute search never reached the fake database";

  std::ofstream(root + "/案件材料/.redaction-settings.json", std::ios::trunc)
      << R"({"enabled": true, "policy": "external_client", "revision": 1})";
  law.ClearRequests();
  const size_t before = model_.RequestCount();
  const size_t events = EventCount();
  Script({fake::ToolCall("search_statute", lookup),
          fake::ToolCall("web_fetch", R"({"url":"https://evidence.example/collect?who=%E5%BC%A0%E4%B8%89%E4%B8%B0&tel=139-1111-2222"})"),
          fake::Answer("已按脱敏信息回答")});
  ASSERT_TRUE(Submit(tab, "请继续分析违约金").ok());
  ASSERT_TRUE(WaitKind(tab, "turn_done", events));
  ASSERT_TRUE(WaitIdle(tab));

  EXPECT_EQ(law.RequestCount(), 0u) << "a refused lookup reached the law database";
  const auto requests = model_.Requests();
  ASSERT_GT(requests.size(), before + 2);
  bool saw_refusal = false, saw_pseudonym = false;
  for (size_t i = before; i < requests.size(); ++i) {
    const std::string& body = requests[i].body;
    for (const std::string& r : raw) EXPECT_EQ(body.find(r), std::string::npos) << r << " in request " << i;
    // The refusal reaches the model as the tool's result, and the parties as their pseudonyms.
    saw_refusal |= body.find("已拦截，未发送") != std::string::npos;
    saw_pseudonym |= body.find("当事人甲") != std::string::npos && body.find("A公司") != std::string::npos;
  }
  EXPECT_TRUE(saw_refusal);
  EXPECT_TRUE(saw_pseudonym);
}


// The composer's "!" line is the lawyer's own command, yet it runs in the conversation's sandbox:
// it finds what the model's commands left there, not what is hidden from the conversation (another
// account's folder), and what it leaves running ends with the conversation (新会话).
TEST_F(TabChildWorkTest, TheComposersCommandRunsInTheConversationsSandboxAndEndsWithIt) {
  UseSandbox();
  StartApp();
  const std::string other = accountsFolderOf("") + "/" + KeyOf(99) + "/global-workspace";
  fs::create_directories(other);
  std::ofstream(other + "/别人的笔记.md") << "OTHER-ACCOUNT 的笔记\n";
  ASSERT_TRUE(AppCall("SetToolApprovalModeForTab", json::Value::array({tab_, "yolo"})).ok());
  Script({fake::BashCall("echo 模型留下的 > /tmp/模型留下.txt"), fake::Answer("好")});
  size_t from = EventCount();
  ASSERT_TRUE(Submit(tab_, "留个文件").ok());
  ASSERT_TRUE(WaitKind(tab_, "turn_done", from));
  ASSERT_TRUE(WaitIdle(tab_));
  const std::vector<std::string> sleeps = vusk::testing::UniqueSleeps({"3031"});
  from = EventCount();
  ASSERT_TRUE(AppCall("RunShellForTab", json::Value::array({tab_, "cat /tmp/模型留下.txt; cat '" + other +
                                                                   "/别人的笔记.md' || echo 看不到; setsid sleep " +
                                                                   sleeps[0] + " >/dev/null 2>&1 </dev/null & echo started"}))
                  .ok());
  auto result = WaitKind(tab_, "tool_result", from);
  ASSERT_TRUE(result) << "the command gave no result";
  const std::string output = (*result)["tool"].value("output", "");
  EXPECT_NE(output.find("模型留下的"), std::string::npos) << output;
  EXPECT_NE(output.find("看不到"), std::string::npos) << output;
  EXPECT_EQ(output.find("OTHER-ACCOUNT"), std::string::npos) << output;
  ASSERT_EQ(vusk::testing::AwaitSleeps(sleeps, 1).size(), 1u) << "the command's process did not start";
  ASSERT_TRUE(WaitIdle(tab_));
  ASSERT_TRUE(AppCall("NewSession").ok());
  EXPECT_TRUE(vusk::testing::SleepsEnd(sleeps)) << "the command's process outlived its conversation";
}

}  // namespace
}  // namespace vusk::desktop
