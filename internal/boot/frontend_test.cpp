// The controller of a full build driven as the chat screen, the desktop tabs and the bots drive
// it: let go while a prompt waits, goals that talk to the model in the controller's own words,
// and destruction after "/clear" with background work that will not stop. The model is a
// scripted endpoint on 127.0.0.1.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include "internal/boot/assembly.h"
#include "internal/boot/build_test_support.h"
#include "internal/i18n/language.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace vusk::boot {
namespace {

namespace fake = testing::fake;
using Clock = std::chrono::steady_clock;
using Collect = buildtest::CollectSink;

testing::Reply Round(std::vector<std::string> events) {
  events.push_back(fake::ChatUsage(R"({"prompt_tokens":10,"completion_tokens":2,"total_tokens":12})"));
  events.push_back(std::string(fake::kDone));
  return fake::SseReply(std::move(events));
}
testing::Reply Answer(const std::string& text) {
  return Round({fake::ChatContent(text), fake::ChatDelta("{}", "stop")});
}
testing::Reply Bash(const std::string& args_json) {
  std::string quoted;
  for (char c : args_json) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return Round({fake::ChatDelta(
      R"({"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"bash","arguments":")" +
          quoted + R"("}}]})",
      "tool_calls")});
}

class FrontEndTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "home/.vusk");
    std::filesystem::create_directories(dir_ / "work/.git");
    home_ = std::make_unique<testing::EnvOverride>("HOME", (dir_ / "home").string());
    key_ = std::make_unique<testing::EnvOverride>("FRONTEND_TEST_KEY", "k");
    dir_.Write("home/.vusk/config.toml",
               "default_model = \"fake\"\n[permissions]\nmode = \"ask\"\n[sandbox]\nbash = \"off\"\n"
               "[[providers]]\nname = \"fake\"\nkind = \"openai\"\nbase_url = \"" +
                   model_.Url() + "\"\nmodel = \"m1\"\napi_key_env = \"FRONTEND_TEST_KEY\"\n");
    model_.On("POST", "/chat/completions", [this](const testing::CapturedRequest&) -> testing::Reply {
      std::lock_guard lock(mu_);
      if (script_.empty()) return Answer("ok\n[goal:complete]");
      auto next = std::move(script_.front());
      script_.pop_front();
      return next;
    });
  }
  // Replaces what is left of the script.
  void Script(std::vector<testing::Reply> replies) {
    std::lock_guard lock(mu_);
    script_.clear();
    for (auto& r : replies) script_.push_back(std::move(r));
  }
  std::shared_ptr<control::Controller> Build(std::chrono::milliseconds approval_timeout = {}) {
    Options o = buildtest::BuildOptions(dir_, sink_, &warn_);
    o.ApprovalTimeout = approval_timeout;
    auto r = boot::Build(Context::Background(), o);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().Text());
    if (!r.ok()) return nullptr;
    (*r)->EnableInteractiveApproval();
    EXPECT_TRUE((*r)->PrepareSessionPersistence().ok());
    return *r;
  }
  bool SawNotice(const std::string& text) {
    for (const auto& ev : sink_->Of(event::Kind::Notice)) {
      if (ev.Text == text) return true;
    }
    return false;
  }
  bool WaitNotice(const std::string& text) {
    for (auto until = Clock::now() + std::chrono::seconds(30); Clock::now() < until;) {
      if (SawNotice(text)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

  testing::TempDir dir_;
  std::unique_ptr<testing::EnvOverride> home_, key_;
  std::shared_ptr<Collect> sink_ = std::make_shared<Collect>();
  std::ostringstream warn_;
  testing::HttpTestServer model_;
  std::mutex mu_;
  std::deque<testing::Reply> script_;
};

// A front end that quits while the approval waits: the prompt holds no reference, so the
// controller goes at once, withdraws the prompt and ends the turn.
TEST_F(FrontEndTest, ControllerLetGoWhileAnApprovalWaitsEndsTheTurnAndIsGone) {
  for (auto timeout : {std::chrono::milliseconds(0), std::chrono::milliseconds(500)}) {
    SCOPED_TRACE("approval time-out " + std::to_string(timeout.count()) + " ms");
    sink_ = std::make_shared<Collect>();
    Script({Bash(R"({"command":"touch drafted.txt"})"), Answer("done")});
    auto c = Build(timeout);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->Submit("run it"));
    ASSERT_FALSE(sink_->WaitFor(event::Kind::ApprovalRequest).empty());
    std::weak_ptr<control::Controller> weak = c;
    const auto start = Clock::now();
    c.reset();
    // Gone: the turn has ended and nothing of the build holds the front end's sink any more.
    while ((sink_->Of(event::Kind::TurnDone).empty() || sink_.use_count() > 1) &&
           Clock::now() - start < std::chrono::seconds(2)) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(weak.expired());
    EXPECT_EQ(sink_->Of(event::Kind::TurnDone).size(), 1u);
    EXPECT_EQ(sink_.use_count(), 1);
    EXPECT_TRUE(SawNotice("approval request 1 withdrawn: session controller closed"));
  }
}

// The goal's start and continuation texts are the controller's own, never "User wrote: …", and
// the goal notices come from the catalogue of the interface language.
TEST_F(FrontEndTest, GoalTurnsSpeakInTheControllersOwnWordsAndNoticesInChinese) {
  i18n::DetectLanguage("zh_CN.UTF-8");
  struct English {
    ~English() { i18n::DetectLanguage("en"); }
  } english;
  auto c = Build();
  ASSERT_TRUE(c);
  c->Submit("/goal status");
  EXPECT_TRUE(SawNotice("目标：无 — 用 /goal <目标> 设置"));

  Script({Answer("checked the numbering\n[goal:continue]"), Answer("renumbered\n[goal:complete]")});
  EXPECT_TRUE(c->Submit("/goal --strict 修复条款编号"));
  EXPECT_TRUE(SawNotice("目标已设置 → 修复条款编号"));
  ASSERT_FALSE(sink_->WaitFor(event::Kind::TurnDone).empty());
  c->SetGoal("审查合同");
  c->Submit("/goal");
  EXPECT_TRUE(SawNotice("目标：审查合同"));
  c->Submit("/goal clear");
  EXPECT_TRUE(SawNotice("目标已清除"));

  bool started = false, continued = false;
  for (const auto& req : model_.Requests()) {
    EXPECT_EQ(req.body.find("User wrote:"), std::string::npos) << req.body.substr(0, 2000);
    started = started || req.body.find("Start pursuing the active goal now.") != std::string::npos;
    continued = continued || req.body.find("Continue pursuing the active goal.") != std::string::npos;
  }
  EXPECT_TRUE(started);
  EXPECT_TRUE(continued);
  c->Close();
}

// "/clear" with a background job that ignores SIGTERM, then the last reference let go: the
// clean-up and the job manager wait within their bounds, so destruction ends in time.
TEST_F(FrontEndTest, DestructionAfterClearWithAStubbornJobEndsWithinTheGrace) {
  Script({Bash(R"({"command":"trap '' TERM; sleep 60","run_in_background":true})"), Answer("started")});
  auto c = Build();
  ASSERT_TRUE(c);
  c->SetToolApprovalMode("yolo");
  EXPECT_TRUE(c->Submit("start the watcher"));
  ASSERT_FALSE(sink_->WaitFor(event::Kind::TurnDone).empty());
  ASSERT_EQ(c->Jobs().size(), 1u);
  EXPECT_TRUE(c->Submit("/clear"));
  ASSERT_TRUE(WaitNotice("context cleared"));
  const auto start = Clock::now();
  c.reset();
  EXPECT_LT(Clock::now() - start, jobs::kDefaultTeardownGrace + std::chrono::seconds(5));
}

}  // namespace
}  // namespace vusk::boot
