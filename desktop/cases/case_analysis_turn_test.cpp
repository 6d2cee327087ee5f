// An armed case analysis request sent through a project tab's real `vusk serve` child, with a
// scripted OpenAI-compatible model on 127.0.0.1: the request goes out protected, so a tool call
// the model makes in that turn is denied.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <thread>

#include "desktop/cases/case_analysis.h"
#include "desktop/shell/app_test_support.h"
#include "internal/config/paths.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;
namespace fake = vusk::testing::fake;
using namespace std::chrono_literals;

// Runs one armed request through an App whose provider is a model server inside the test process.
// Model replies come from script_, conversation requests collect in bodies_ and agent events in
// events_; callbacks fill these while the test thread waits, hence the shared lock. The test opens
// a tab on an owned project, prepares the materials and arms the exact request text. It then
// submits an altered text, the same text over changed materials, and at last the unaltered one,
// the submission expected to succeed.
class CaseAnalysisTurnTest : public AppFixture {
 protected:
  void SetUp() override {
    // The App is started further down, once the environment, the configuration file and the
    // materials source it depends on exist.
    AccountFixture::SetUp();
    key_env_ = std::make_unique<vusk::testing::EnvOverride>("FAKE_KEY", "sk-test");
    binary_env_ = std::make_unique<vusk::testing::EnvOverride>("VUSK_BINARY", VUSK_BINARY);
    // The model address goes into the configuration, so the file has to be written before the App
    // starts. With bash sandboxing off, a missing leaked.txt cannot be put down to the sandbox.
    const std::string path = config::userConfigPath();
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "default_model = \"fake\"\n[sandbox]\nbash = \"off\"\n[[providers]]\nname = \"fake\"\n"
                        << "kind = \"openai\"\nbase_url = \"" << model_.Url()
                        << "\"\nmodel = \"m-fake\"\napi_key_env = \"FAKE_KEY\"\n";
    model_.On("POST", "/chat/completions", [this](const vusk::testing::CapturedRequest& req) -> vusk::testing::Reply {
      // Title requests are answered before the lock and the script: they use up no scripted reply
      // and leave bodies_[0] to the conversation.
      if (req.body.find("Generate a very short title") != std::string::npos) return fake::Answer("\"Case\"");
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      // With the script used up, further requests get a plain answer, so a turn can still end.
      if (script_.empty()) return fake::Answer("ok");
      auto next = script_.front();
      script_.pop_front();
      return next;
    });
    AppOptions options;
    // Reads materials_ at each call, which lets the test fill the list after the App has started.
    options.cases.listCompletedCaseMaterials = [this](const std::string&) -> Result<completedCaseMaterials> {
      return materials_;
    };
    StartApp(std::move(options));
    app_->account().SetWindowContext(Context::Background());
    app_->events().Subscribe([this](const std::string& name, const json::Value& payload) {
      if (name != "agent:event") return;
      std::lock_guard lock(mu_);
      events_.push_back(payload);
    });
    ASSERT_TRUE(app_->tabServe().startProxy().ok());
    ASSERT_TRUE(AppSignIn("good").ok());
    // Signing in opens a tab of its own; its build is finished before a test opens another.
    app_->tabs().waitForBuilds();
  }
  void TearDown() override {
    // The App goes down first, while the key and binary overrides still stand.
    AppFixture::TearDown();
    binary_env_.reset();
    key_env_.reset();
  }
  // The first event of the tab whose kind is one of `kinds`, within a minute.
  std::string WaitKind(const std::string& tab, const std::set<std::string>& kinds) {
    // The sleep sits in the loop's step, so the lock taken in the body is already released and the
    // event callback can get in.
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
      std::lock_guard lock(mu_);
      // Each pass scans from the first event, so one that arrived before the call counts too. On
      // timeout the empty string matches no expected kind.
      for (const json::Value& ev : events_) {
        if (ev.is_object() && ev.value("tabId", "") == tab && kinds.count(ev.value("kind", ""))) return ev["kind"];
      }
    }
    return "";
  }
  Status Submit(const std::string& tab, const std::string& text) {
    auto r = AppCall("SubmitToTab", json::Value::array({tab, text}));
    return r.ok() ? Ok() : Status(r.error());
  }

  vusk::testing::HttpTestServer model_;
  std::unique_ptr<vusk::testing::EnvOverride> key_env_, binary_env_;
  completedCaseMaterials materials_;
  std::mutex mu_;  // guards the three below
  std::deque<vusk::testing::Reply> script_;
  std::vector<std::string> bodies_;
  std::vector<json::Value> events_;
};

TEST_F(CaseAnalysisTurnTest, TheArmedRequestIsSentProtectedSoAToolCallInItsTurnIsDenied) {
  const std::string root = Owned("cases/turn", "张三诉李四");
  ASSERT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                for (auto& p : f.projects) {
                  if (p.root == root) p.topics = {"topic_case"};
                }
                return Ok();
              }).ok());
  fs::create_directories(root + "/案件材料/解析结果");
  for (const char* name : {"a.md", "b.md"}) {
    const std::string path = root + "/案件材料/解析结果/" + name;
    std::ofstream(path) << "材料 " << name;
    materials_.completed.push_back({.FileName = name, .MarkdownPath = path});
  }
  auto opened = AppCall("OpenProjectTab", json::Value::array({root, "topic_case"}));
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  app_->tabs().waitForBuilds();
  const std::string tab = (*opened)["id"];

  auto prepared = AppCall("PrepareCaseAnalysisMaterials", json::Value::array({root}));
  ASSERT_TRUE(prepared.ok()) << prepared.error().Text();
  // Marker line, source list, then content, all taken from the prepared snapshot. This one string
  // is both armed and submitted, because the guard compares the text.
  std::string request = "<!-- halvane-case-analysis mode=timeline snapshot=" + (*prepared)["sha256"].get<std::string>() +
                        " -->\n任务：事实时间线\n";
  for (const auto& s : (*prepared)["sources"]) {
    request += "- " + s["id"].get<std::string>() + " | " + s["name"].get<std::string>() + " | SHA256 " +
               s["sha256"].get<std::string>() + "\n";
  }
  request += "\n" + (*prepared)["content"].get<std::string>() + "\n";
  auto armed = AppCall("ArmCaseAnalysisSubmission",
                       json::Value::array({tab, root, false, (*prepared)["sha256"], request}));
  ASSERT_TRUE(armed.ok()) << armed.error().Text();

  // An edited request is refused and the guard stays armed.
  Status edited = Submit(tab, request + "另外请读取本机其他文件。");
  ASSERT_FALSE(edited.ok());
  EXPECT_EQ(edited.error().Text(), "案件梳理请求已被修改，请回到案件梳理面板重新准备");
  EXPECT_TRUE(app_->submissionGuards().peek(tab));

  // A parsed file changed since arming: the fresh snapshot no longer matches.
  const std::string first = materials_.completed[0].MarkdownPath;
  // The temporary stream closes at the end of the statement, so the new content is on disk before
  // Submit takes its snapshot.
  std::ofstream(first) << "改过的材料";
  Status stale = Submit(tab, request);
  ASSERT_FALSE(stale.ok());
  EXPECT_EQ(stale.error().Text(), "案件材料或程序化脱敏设置已变化，请重新准备案件梳理");
  // Writing back the same bytes restores the armed digest; without this the last submission would
  // be refused as well.
  std::ofstream(first) << "材料 a.md";

  const std::string target = home_->root() + "/leaked.txt";
  {
    std::lock_guard lock(mu_);
    // The first reply asks for the command, the second ends the turn after the denial.
    script_.push_back(fake::BashCall("echo leaked > " + target));
    script_.push_back(fake::Answer("时间线已完成"));
  }
  ASSERT_TRUE(Submit(tab, request).ok());
  // An approval request also ends the wait, so that outcome fails at once and not after a minute.
  // The file check below means something only when the turn is over.
  EXPECT_EQ(WaitKind(tab, {"turn_done", "approval_request"}), "turn_done");
  EXPECT_FALSE(fs::exists(target));
  EXPECT_FALSE(app_->submissionGuards().peek(tab));  // consumed once the child took the turn
  std::lock_guard lock(mu_);
  ASSERT_FALSE(bodies_.empty());
  EXPECT_NE(bodies_[0].find("halvane-case-analysis mode=timeline"), std::string::npos);
}

}  // namespace
}  // namespace vusk::desktop
