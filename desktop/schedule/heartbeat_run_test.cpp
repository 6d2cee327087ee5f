// "Run now" of a recurring task through the real App: its topic is made, its tab opened without
// being shown, and the prompt goes through the tab's real `vusk serve` child to a scripted model
// on 127.0.0.1. A second run posts into the same conversation.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>

#include "desktop/shell/app_test_support.h"
#include "internal/config/paths.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;
namespace fake = vusk::testing::fake;

// Takes a recurring task from saving to the model and back, with a scripted HTTP server as the
// provider. SetUp writes a user config whose provider is that server, then starts the App and
// signs in; the server's handler records the body of each conversation request. The test polls
// Bodies() and the App's own listing calls, because a run goes on in another process after the
// trigger call. The handler and the test share the list of bodies, under mu_.
class HeartbeatRunTest : public AppFixture {
 protected:
  void SetUp() override {
    // AccountFixture is set up directly, and StartApp comes later, because the key, the binary
    // path, the config file and the model's handler have to be in place before the App starts.
    AccountFixture::SetUp();
    key_env_ = std::make_unique<vusk::testing::EnvOverride>("FAKE_KEY", "sk-test");
    binary_env_ = std::make_unique<vusk::testing::EnvOverride>("VUSK_BINARY", VUSK_BINARY);
    const std::string path = config::userConfigPath();
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "default_model = \"fake\"\n[sandbox]\nbash = \"off\"\n[[providers]]\nname = \"fake\"\n"
                        << "kind = \"openai\"\nbase_url = \"" << model_.Url()
                        << "\"\nmodel = \"m-fake\"\napi_key_env = \"FAKE_KEY\"\n";
    model_.On("POST", "/chat/completions", [this](const vusk::testing::CapturedRequest& req) -> vusk::testing::Reply {
      // A title request gets its own reply and is not recorded. Otherwise it could take a place in
      // bodies_, and Bodies()[0] and the count of two would no longer stand for the first and
      // second run.
      if (req.body.find("Generate a very short title") != std::string::npos) return fake::Answer("\"晨报\"");
      std::lock_guard lock(mu_);
      bodies_.push_back(req.body);
      return fake::Answer("今天没有到期的期限");
    });
    StartApp();
    app_->account().SetWindowContext(Context::Background());
    ASSERT_TRUE(app_->tabServe().startProxy().ok());
    ASSERT_TRUE(AppSignIn("good").ok());
    app_->tabs().waitForBuilds();
  }
  void TearDown() override {
    // The App fixture goes down while the overrides still hold; the two variables are released
    // after it, in reverse order of SetUp.
    AppFixture::TearDown();
    binary_env_.reset();
    key_env_.reset();
  }
  std::vector<std::string> Bodies() {
    std::lock_guard lock(mu_);
    return bodies_;
  }
  // The global topics the tree lists with this id.
  int GlobalTopicsWithID(const std::string& id) {
    auto tree = AppCall("ListProjectTree");
    // -1 keeps a failed call apart from a tree without such a topic, which gives 0.
    if (!tree.ok()) return -1;
    int n = 0;
    for (const json::Value& node : *tree) {
      if (node.value("kind", "") != "global_folder" || !node.contains("children")) continue;
      for (const json::Value& child : node["children"]) n += child.value("topicId", "") == id ? 1 : 0;
    }
    return n;
  }

  vusk::testing::HttpTestServer model_;
  std::unique_ptr<vusk::testing::EnvOverride> key_env_, binary_env_;
  std::mutex mu_;  // guards bodies_
  std::vector<std::string> bodies_;
};

TEST_F(HeartbeatRunTest, RunNowSendsTheDisabledTasksPromptToTheModelAndTheNextRunReusesItsConversation) {
  // Disabled: the engine's own ticks never run it; "run now" does.
  json::Value task = {{"id", "k3v9q2m8x1z4"}, {"title", "晨报"}, {"prompt", "整理今天到期的诉讼期限"},
                      {"interval", "24h|daily@09:00"}, {"enabled", false}};
  ASSERT_TRUE(AppCall("HeartbeatSaveTasks", json::Value::array({json::Value::array({task})})).ok());
  ASSERT_TRUE(AppCall("HeartbeatTriggerNow", json::Value::array({"k3v9q2m8x1z4"})).ok());
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return !Bodies().empty(); })) << "the prompt never reached the model";
  EXPECT_NE(Bodies()[0].find("整理今天到期的诉讼期限"), std::string::npos);

  const json::Value listed = *AppCall("HeartbeatListTasks");
  ASSERT_EQ(listed.size(), 1u);
  const std::string topic = listed[0].value("topicId", "");
  ASSERT_FALSE(topic.empty());
  EXPECT_GT(listed[0].value("lastRunAt", int64_t{0}), 0);
  // The task was saved without times, so its first run has to stamp both with the same value.
  EXPECT_EQ(listed[0].value("createdAt", int64_t{0}), listed[0].value("lastRunAt", int64_t{0}));
  EXPECT_FALSE(listed[0]["enabled"].get<bool>());
  EXPECT_EQ(GlobalTopicsWithID(topic), 1);

  // The second run goes into the same conversation: the model sees the first exchange again.
  ASSERT_TRUE(vusk::testing::WaitUntil([&] {
    auto tabs = AppCall("ListTabs");
    if (!tabs.ok()) return false;
    for (const json::Value& t : *tabs) {
      // The topic's tab must have stopped running before the second trigger, so that the first
      // answer is already part of the conversation.
      if (t.value("topicId", "") == topic && !t.value("running", false)) return true;
    }
    return false;
  })) << "the first turn never ended";
  ASSERT_TRUE(AppCall("HeartbeatTriggerNow", json::Value::array({"k3v9q2m8x1z4"})).ok());
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return Bodies().size() >= 2; })) << "the second run never reached the model";
  const std::string second = Bodies()[1];
  // The prompt does not contain the answer's text, so finding it in the second request shows that
  // the first exchange was sent along.
  EXPECT_NE(second.find("今天没有到期的期限"), std::string::npos) << "not the first run's conversation";
  EXPECT_EQ(AppCall("HeartbeatListTasks")->at(0).value("topicId", ""), topic);
  EXPECT_EQ(GlobalTopicsWithID(topic), 1);

}

}  // namespace
}  // namespace vusk::desktop
