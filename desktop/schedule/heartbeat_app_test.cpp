// Recurring tasks through a real App with a host that records each step and can hold a run in
// one of them: each account sees, runs and saves only its own tasks, also when another account
// signs in while a run of the first is held.
#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>
#include <thread>

#include "desktop/schedule/heartbeat.h"
#include "desktop/shell/app_test_support.h"
#include "internal/base/format.h"
#include "tests/support/temp_dir.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;

Clock::time_point At(const char* text) { return *ParseRFC3339(text); }

enum class HoldAt { kNowhere, kTopic, kSubmit };

// Counts the topics and prompts; a run waits in the chosen step until released.
class RecordingHeartbeatHost : public HeartbeatHost {
 public:
  // The id is the count of topics so far, "topic-1" for the first. The call is recorded before the
  // hold, so a waiting test already sees it.
  Result<std::string> CreateTopic(const std::string& scope, const std::string&, const std::string& title) override {
    std::unique_lock lock(mu);
    topics.push_back(scope + ":" + title);
    const std::string id = "topic-" + std::to_string(topics.size());
    waitIfHeldLocked(lock, HoldAt::kTopic);
    return id;
  }
  Result<std::string> OpenTab(const std::string&, const std::string&, const std::string& topic) override {
    return "tab-" + topic;
  }
  bool ControllerReady(const std::string&) override { return true; }
  bool SubmitUserTurn(const std::string& tab, const std::string& prompt) override {
    std::unique_lock lock(mu);
    submits.push_back(tab + ":" + prompt);
    waitIfHeldLocked(lock, HoldAt::kSubmit);
    return true;
  }

  // `entered` is cleared too, or WaitHeld would return at once on the mark of an earlier round.
  // Call this before the run starts.
  void Hold(HoldAt at) {
    std::lock_guard lock(mu);
    hold = at;
    entered = false;
  }
  // The 30 s limit turns a run that never reaches the step into a failed assertion instead of a
  // hang.
  bool WaitHeld() {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(30), [&] { return entered; });
  }
  void Release() {
    {
      std::lock_guard lock(mu);
      hold = HoldAt::kNowhere;
    }
    cv.notify_all();
  }

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  HoldAt hold = HoldAt::kNowhere;
  bool entered = false;
  std::vector<std::string> topics, submits;

 private:
  // One condition variable serves both ways: `entered` tells the test that the run is here, and a
  // changed `hold` lets the run go on. The wait gives up mu, so the test can take it meanwhile.
  void waitIfHeldLocked(std::unique_lock<std::mutex>& lock, HoldAt here) {
    if (hold != here) return;
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return hold != here; });
  }
};

// Releases a held run before the thread running it is joined, whatever the test asserted.
struct ReleaseOnExit {
  RecordingHeartbeatHost& host;
  ~ReleaseOnExit() { host.Release(); }
};

class HeartbeatAppTest : public AppFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    AppOptions options{.settings = {.version = "dev", .channel = "qa", .supportDir = home_->root() + "/support"}};
    options.heartbeatHost = host_;
    // A fixed clock makes lastRunAt an exact value to compare.
    options.heartbeatClock = [] { return At("2027-01-04T10:00:00Z"); };
    StartApp(std::move(options));
    app_->account().SetWindowContext(Context::Background());
    ASSERT_TRUE(AppSignIn("good").ok());
  }
  std::string TaskFile(int64_t user) const {
    return home_->root() + "/support/" + KeyOf(user) + "/heartbeat-tasks.json";
  }
  // The extra array is the argument list: the handler reads the tasks from its first entry. A
  // failed ASSERT here ends this helper, not the test that called it.
  void SaveTasks(const json::Value& tasks) {
    ASSERT_TRUE(AppCall("HeartbeatSaveTasks", json::Value::array({tasks})).ok());
  }
  std::shared_ptr<RecordingHeartbeatHost> host_ = std::make_shared<RecordingHeartbeatHost>();
};

TEST_F(HeartbeatAppTest, TasksBelongToTheirAccountAndRunOnceAtATime) {
  json::Value task = {{"id", "abc123def456"}, {"title", "晨报"}, {"prompt", "整理今天的期限"},
                      {"interval", "30m"},    {"enabled", true}};
  SaveTasks(json::Value::array({task}));
  const std::string file = TaskFile(42);
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(fs::path(file).parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // A tick holds the task inside its submission; "run now" of the same task is skipped.
  host_->Hold(HoldAt::kSubmit);
  {
    std::jthread tick([&] { app_->heartbeat().tick(); });
    // Declared after `tick` and so destroyed before it: the run is let go and then joined, also
    // when an assertion below returns early. In the other order the join would wait forever.
    ReleaseOnExit release{*host_};
    ASSERT_TRUE(host_->WaitHeld());
    // The running mark must make this return at once. Were the task run again, this thread would
    // itself wait in the held submission and never reach the release.
    ASSERT_TRUE(AppCall("HeartbeatTriggerNow", json::Value::array({"abc123def456"})).ok());
  }
  // The thread is joined by now, so the host's lists can be read without its lock.
  EXPECT_EQ(host_->submits, std::vector<std::string>{"tab-topic-1:整理今天的期限"});
  // The conversation's title is the lawyer's words, not the engine's name.
  EXPECT_EQ(host_->topics, std::vector<std::string>{"global:定时任务：晨报"});
  const json::Value listed = *AppCall("HeartbeatListTasks");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0]["topicId"], "topic-1");
  EXPECT_EQ(listed[0]["lastRunAt"], std::chrono::duration_cast<std::chrono::milliseconds>(
                                        At("2027-01-04T10:00:00Z").time_since_epoch()).count());
  // File and list both go through heartbeatTaskJSON, so they must match field for field.
  EXPECT_EQ(*json::Parse(vusk::testing::ReadFile(file)), (json::Value{{"tasks", listed}}));

  // Another account neither sees nor runs them, and signed out there is nothing to save.
  ASSERT_TRUE(AppSignIn("other").ok());
  EXPECT_EQ(*AppCall("HeartbeatListTasks"), json::Value::array());
  ASSERT_TRUE(AppCall("HeartbeatTriggerNow", json::Value::array({"abc123def456"})).ok());
  app_->heartbeat().tick();
  EXPECT_EQ(host_->submits.size(), 1u);
  ASSERT_TRUE(AppSignIn("good").ok());
  // The other account's empty list had replaced the tasks in memory, so this one comes from the
  // file again.
  EXPECT_EQ(AppCall("HeartbeatListTasks")->size(), 1u);
  const json::Value id = *AppCall("HeartbeatGenerateID");
  EXPECT_EQ(id.get<std::string>().size(), 12u);
}

TEST_F(HeartbeatAppTest, ARunOutlastingItsAccountsSignInIsDroppedAndEachFileKeepsItsOwnTasks) {
  struct Case {
    const char* name;
    bool tick;  // else "run now"
    HoldAt at;
    std::vector<const char*> signIns;  // while the run is held
    bool resultSaved, promptSubmitted;
  };
  // A prompt held in its submission is already recorded, so it counts as submitted even where the
  // result is dropped. A run held at its topic meets the next sign-in check before opening a tab
  // and stops there. The last row is saved because the run's own account is signed in again when
  // the results are merged.
  const Case cases[] = {
      {"a tick, the other account signs in", true, HoldAt::kSubmit, {"other"}, false, true},
      {"run now, the other account signs in", false, HoldAt::kSubmit, {"other"}, false, true},
      {"run now held making its topic: the prompt never goes out", false, HoldAt::kTopic, {"other"}, false, false},
      {"a tick, the other account and then the run's own", true, HoldAt::kSubmit, {"other", "good"}, true, true},
  };
  const json::Value mine = {{"id", "asecret00001"}, {"title", "甲的机密任务"},
                            {"prompt", "A-SECRET 请整理张三案的和解底线"}, {"interval", "30m"}};
  const json::Value theirs = {{"id", "bowntask0001"}, {"title", "乙的复核"}, {"prompt", "复核乙的案件"},
                              {"interval", "24h|daily@09:00"}, {"enabled", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(AppSignIn("other").ok());
    SaveTasks(json::Value::array({theirs}));
    const std::string theirs_before = vusk::testing::ReadFile(TaskFile(7));
    ASSERT_TRUE(AppSignIn("good").ok());
    json::Value task = mine;
    // The "run now" rows store the task disabled, so they also show that TriggerNow does not look
    // at that flag.
    task["enabled"] = c.tick;
    // Stored without topicId and lastRunAt, so finding them afterwards proves that this round's
    // run was saved.
    SaveTasks(json::Value::array({task}));
    {
      std::lock_guard lock(host_->mu);
      // `topics` is not cleared and keeps growing, so topic ids differ between rounds; the checks
      // below ask just whether one is there.
      host_->submits.clear();
    }

    host_->Hold(c.at);
    {
      std::jthread run([&] {
        if (c.tick) {
          app_->heartbeat().tick();
        } else {
          (void)AppCall("HeartbeatTriggerNow", json::Value::array({"asecret00001"}));
        }
      });
      ReleaseOnExit release{*host_};
      ASSERT_TRUE(host_->WaitHeld());
      // The sign-ins fall inside the held step. The end of the block releases and joins the run,
      // so the files read after it are final.
      for (const char* token : c.signIns) ASSERT_TRUE(AppSignIn(token).ok());
    }

    EXPECT_EQ(vusk::testing::ReadFile(TaskFile(7)), theirs_before) << "the other account's file was written";
    const json::Value saved = *json::Parse(vusk::testing::ReadFile(TaskFile(42)));
    ASSERT_EQ(saved["tasks"].size(), 1u);
    EXPECT_EQ(saved["tasks"][0]["id"], "asecret00001");
    EXPECT_EQ(saved["tasks"][0].contains("lastRunAt"), c.resultSaved);
    EXPECT_EQ(saved["tasks"][0].contains("topicId"), c.resultSaved);
    {
      std::lock_guard lock(host_->mu);
      EXPECT_EQ(host_->submits.size(), c.promptSubmitted ? 1u : 0u);
    }
    ASSERT_TRUE(AppSignIn("other").ok());
    // A dropped result must not turn up in the other account's list either.
    const json::Value listed = *AppCall("HeartbeatListTasks");
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0]["id"], "bowntask0001");
  }
}

}  // namespace
}  // namespace vusk::desktop
