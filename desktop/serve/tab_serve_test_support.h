// The App with real `vusk serve` children and a scripted OpenAI-compatible model on 127.0.0.1,
// shared by the tests of the tabs' children.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "desktop/account/account_test_support.h"
#include "desktop/serve/loopback_http.h"
#include "desktop/serve/serve_hook.h"
#include "desktop/serve/tab_serve_proc.h"
#include "desktop/sessions/sessions.h"
#include "desktop/shell/app.h"
#include "internal/config/paths.h"
#include "internal/control/controller.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/sessionfile/session.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::desktop::servetest {

namespace fs = std::filesystem;
namespace fake = vusk::testing::fake;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A file that can't be opened reads as an empty string, with no error reported.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// What `ps -o args=` shows every local user of the process.
inline std::string CommandLineOf(pid_t pid) {
  std::string out;
  if (FILE* p = ::popen(("ps -o args= -p " + std::to_string(pid)).c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

// Signal 0 delivers nothing and only tests that the pid can be signalled. A zombie still passes
// that test, so the state field in /proc is read as well. If the stat file can't be read, ReadFile
// gives an empty string, " Z " isn't found and kill alone decides.
inline bool Alive(pid_t pid) { return ::kill(pid, 0) == 0 && ReadFile("/proc/" + std::to_string(pid) + "/stat").find(" Z ") == std::string::npos; }

using vusk::testing::WaitUntil;

// SetUp writes the config and arms the scripted model but starts no App. A test first makes the
// changes that must precede startup (UseSandbox, restoreSavedTabs_), then calls StartApp. From
// there it queues replies with Script, starts a turn with Submit and follows the turn through the
// recorded events.
class TabServeTest : public AccountFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    key_env_ = std::make_unique<vusk::testing::EnvOverride>("FAKE_KEY", "sk-test");
    binary_env_ = std::make_unique<vusk::testing::EnvOverride>("VUSK_BINARY", VUSK_BINARY);
    std::string providers;
    // Both providers point at the same server and differ only in name and model, "m-fake" and
    // "m-fake2", so a captured request body shows which one was used.
    for (const char* name : {"fake", "fake2"}) {
      providers += std::string("\n[[providers]]\nname = \"") + name + "\"\nkind = \"openai\"\nbase_url = \"" +
                   model_.Url() + "\"\nmodel = \"m-" + name + "\"\napi_key_env = \"FAKE_KEY\"\n" +
                   "supported_efforts = [\"low\", \"medium\", \"high\"]\n";
    }
    const std::string path = config::userConfigPath();
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "default_model = \"fake\"\n[sandbox]\nbash = \"off\"\n" << providers;
    model_.On("POST", "/chat/completions", [this](const vusk::testing::CapturedRequest& req) -> vusk::testing::Reply {
      // Title requests are answered before the lock and the queue, so they neither use up a
      // scripted reply nor count in turn_requests_.
      if (req.body.find("Generate a very short title") != std::string::npos) return fake::Answer("\"Case\"");
      std::lock_guard lock(mu_);
      ++turn_requests_;
      // With nothing scripted the turn still gets a plain answer and can end.
      if (script_.empty()) return fake::Answer("ok");
      auto next = script_.front();
      script_.pop_front();
      return next;
    });
  }
  void TearDown() override {
    // The App goes first, while the environment overrides and the base fixture's state still
    // exist. It is null in a test that never called StartApp.
    if (app_) app_->shutdown();
    app_.reset();
    binary_env_.reset();
    key_env_.reset();
    AccountFixture::TearDown();
  }
  // The shell sandbox on, as a lawyer's computer has it (before StartApp).
  void UseSandbox() {
    const std::string path = config::userConfigPath();
    std::string cfg = ReadFile(path);
    const std::string off = "bash = \"off\"";
    // The text must be present: if find returns npos, replace throws. So this works once per test,
    // on the config as SetUp wrote it.
    cfg.replace(cfg.find(off), off.size(), "bash = \"enforce\"");
    std::ofstream(path) << cfg;
  }
  void StartApp(AppOptions options = {}) {
    // Replaces any settings the caller put into options; the other options pass through.
    options.settings = {.version = "dev", .channel = "qa", .supportDir = home_->root() + "/support"};
    app_.reset(App::NewApp(std::move(options)));
    if (restoreSavedTabs_) app_->tabs().restoreSavedTabs();  // as a program start does
    app_->account().SetWindowContext(Context::Background());
    // Subscribed before the proxy starts and the token is synced, so agent events from those steps
    // are recorded too.
    app_->events().Subscribe([this](const std::string& name, const json::Value& payload) {
      if (name != "agent:event") return;
      std::lock_guard lock(mu_);
      events_seen_.push_back(payload);
    });
    ASSERT_TRUE(app_->tabServe().startProxy().ok());
    auto r = AppCall("SyncGatewayToken", json::Value::array({"good"}));
    ASSERT_TRUE(r.ok()) << r.error().Text();
    // The active tab's id is read only after pending builds have finished.
    app_->tabs().waitForBuilds();
    tab_ = app_->tabs().activeTab()->ID;
  }
  Result<json::Value> AppCall(const std::string& name, json::Value args = json::Value::array()) {
    return app_->methods().Call(name, args);
  }
  Status Submit(const std::string& tab, const std::string& text) {
    auto r = AppCall("SubmitToTab", json::Value::array({tab, text}));
    return r.ok() ? Ok() : Status(r.error());
  }
  // Replies are used in order, one per model request, not per turn: a turn with one shell call
  // needs two, the call and then the closing answer. All tabs share the queue, so when two work at
  // once the first to ask gets the next reply.
  void Script(std::vector<vusk::testing::Reply> replies) {
    std::lock_guard lock(mu_);
    for (auto& r : replies) script_.push_back(std::move(r));
  }
  // The first bridged event of the tab that `match` accepts, within `wait`.
  std::optional<json::Value> WaitEvent(const std::string& tab, const std::function<bool(const json::Value&)>& match,
                                       std::chrono::milliseconds wait = 60s, size_t from = 0) {
    std::optional<json::Value> found;
    WaitUntil([&] {
      // Locked per check, not for the whole wait, so the subscriber can append in between. `match`
      // runs under this lock and must not call EventCount or Script, which take it again.
      std::lock_guard lock(mu_);
      for (size_t i = from; i < events_seen_.size(); ++i) {
        const json::Value& ev = events_seen_[i];
        if (ev.is_object() && ev.value("tabId", "") == tab && match(ev)) {
          // Copied, because a later push_back may move the vector's elements once the lock is
          // released.
          found = ev;
          return true;
        }
      }
      return false;
    }, wait);
    return found;
  }
  std::optional<json::Value> WaitKind(const std::string& tab, const std::string& kind, size_t from = 0) {
    return WaitEvent(tab, [&](const json::Value& ev) { return ev.value("kind", "") == kind; }, 60s, from);
  }
  // Take this before Submit and pass it as `from`. If it returns 12, events 0 to 11 are skipped,
  // and an earlier turn's "turn_done" can't end the wait.
  size_t EventCount() {
    std::lock_guard lock(mu_);
    return events_seen_.size();
  }
  // Asks the tab's child itself, through the proxy, while ListedRunning reads the App's own list.
  json::Value ChildStatus(const std::string& tab) {
    auto r = app_->tabServe().get(tab, "/status");
    EXPECT_TRUE(r.ok());
    if (!r.ok()) return json::Value();
    EXPECT_EQ(r->status, 200) << r->body;
    auto v = json::Parse(r->body);
    return v.ok() ? *v : json::Value();
  }
  bool WaitIdle(const std::string& tab) {
    // A status without "running" counts as busy. ChildStatus has expectations that run on each
    // poll, so one failed request fails the test even if a later poll succeeds.
    return WaitUntil([&] { return ChildStatus(tab).value("running", true) == false; }, 60s);
  }
  std::optional<bool> ListedRunning(const std::string& tab) {
    auto list = AppCall("ListTabs");
    if (!list.ok()) return std::nullopt;
    for (const auto& meta : *list) {
      if (meta["id"] == tab) return meta["running"].get<bool>();
    }
    return std::nullopt;
  }
  // Gives 0 when the tab has no child. Check for that before calling Alive, since kill with pid 0
  // addresses the caller's own process group.
  pid_t Pid(const std::string& tab) { return app_->tabServe().pidOf(tab).value_or(0); }
  // A case of the signed-in account at `rel` below the fixture's root, listing `topic`, and its
  // tab opened on that topic; the tab's id.
  std::string OpenCaseTab(const std::string& rel, const std::string& topic) {
    auto snap = app_->account().session.authenticatedAccountStorageSnapshot();
    EXPECT_TRUE(snap.ok());
    // ASSERT macros need a void function, so helpers that return a value pair EXPECT with an early
    // return.
    if (!snap.ok()) return "";
    const std::string root = MakeFolder(rel);
    EXPECT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                  f.projects.push_back({.root = root});
                  return Ok();
                }).ok());
    // The claim uses the key and generation from the snapshot above, tying the folder to the
    // signed-in account before its topic is listed and the tab opened.
    EXPECT_TRUE(claimFreshProjectOwnership(app_->account().session, root, "", "", snap->key, snap->generation).ok());
    EXPECT_TRUE(mutateProjectsFileStrict([&](desktopProjectFile& f) -> Status {
                  for (auto& p : f.projects) {
                    if (p.root == root) p.topics = {topic};
                  }
                  return Ok();
                }).ok());
    auto opened = AppCall("OpenProjectTab", json::Value::array({root, topic}));
    EXPECT_TRUE(opened.ok()) << opened.error().Text();
    app_->tabs().waitForBuilds();
    return opened.ok() ? (*opened)["id"].get<std::string>() : "";
  }
  std::string NewGlobalTab() {
    auto r = AppCall("OpenGlobalTab", json::Value::array({""}));
    EXPECT_TRUE(r.ok()) << r.error().Text();
    app_->tabs().waitForBuilds();
    return r.ok() ? (*r)["id"].get<std::string>() : "";
  }

  vusk::testing::HttpTestServer model_;
  std::unique_ptr<vusk::testing::EnvOverride> key_env_;
  std::unique_ptr<vusk::testing::EnvOverride> binary_env_;
  std::unique_ptr<App> app_;
  bool restoreSavedTabs_ = false;  // StartApp reads the tabs file first
  std::string tab_;
  std::mutex mu_;  // guards the three below
  std::deque<vusk::testing::Reply> script_;
  // Only ever appended to, so an index from EventCount stays valid for the whole test.
  std::vector<json::Value> events_seen_;
  // Counts model requests, not turns: a shell call followed by an answer adds 2.
  int turn_requests_ = 0;
};

}  // namespace vusk::desktop::servetest
