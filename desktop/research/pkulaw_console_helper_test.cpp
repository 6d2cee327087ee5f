// The console helper's run with a window that the test plays the page of: the bindings, the
// nonce, the rewards service's word on a hidden claim, the time limit and the result's bounds;
// and the parent's runner against small programs that stand in for the helper.
#include "desktop/research/pkulaw_console_helper.h"

#include <sys/stat.h>

#include <condition_variable>
#include <filesystem>

#include "desktop/research/pkulaw_test_realm.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The window: Run waits for Terminate (or the test's "close"); bindings are called by the test.
class PageDouble : public pkulawHelperWebView {
 public:
  // The helper's thread fills the map while the test's thread reads it, so both sides take mu.
  Status Bind(const std::string& name, Binding fn) override {
    std::lock_guard lock(mu);
    bindings[name] = std::move(fn);
    return Ok();
  }
  void Destroy() override {}
  // Runs at once on the calling thread, so a Finish called from a binding reaches Terminate inside
  // that same call.
  void Dispatch(std::function<void()> fn) override { fn(); }
  void Init(const std::string& s) override { script = s; }
  void Navigate(const std::string& url) override {
    // The helper's last step before Run: once navigated is set, the bindings and the script are in
    // place. script itself is written without mu, before this lock.
    std::lock_guard lock(mu);
    navigated = url;
    cv.notify_all();
  }
  void Run() override {
    std::unique_lock lock(mu);
    // ended is never reset, so a Terminate that comes before Run lets Run return at once instead
    // of hanging.
    cv.wait(lock, [&] { return ended; });
  }
  void SetSize(int w, int h, int hint) override { size = {w, h, hint}; }
  void SetTitle(const std::string& t) override { title = t; }
  void Terminate() override {
    std::lock_guard lock(mu);
    ended = true;
    cv.notify_all();
  }
  // Once the helper has set up the page and loaded the console.
  void AwaitLoad() {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return !navigated.empty(); });
  }
  Result<json::Value> Call(const std::string& name, const json::Value& arg) {
    Binding fn;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return !navigated.empty(); });
      fn = bindings.at(name);
    }
    // Called without mu: a binding that finishes the run enters Terminate on this thread, which
    // locks mu and would deadlock.
    return fn(arg);
  }
  // The nonce the script carries.
  std::string Nonce() {
    // Skips the 9 characters of the key, its colon and the opening quote, then takes the 64 hex
    // digits of a 32-byte nonce. The script must be there already, so tests use this after
    // AwaitLoad or a first Call.
    const size_t at = script.find("\"nonce\":\"");
    return script.substr(at + 9, 64);
  }

  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, Binding> bindings;
  std::string navigated, script, title;
  std::array<int, 3> size{};
  bool ended = false;
};

class HelperTest : public PkulawRealmFake {
 protected:
  void SetUp() override {
    PkulawRealmFake::SetUp();
    if (IsSkipped()) return;
    now_ = std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
               .count();
    token_ = Token(Claims());
    fingerprint_ = pkulawAccountFingerprint(Issuer(), "lawyer-42");
  }
  // Runs the helper on a thread of its own while `page` plays the console.
  pkulawConsoleResult RunWith(PkulawHelperOptions options,
                              const std::function<void(PageDouble&)>& page) {
    auto view = std::make_unique<PageDouble>();
    PageDouble* p = view.get();
    PkulawSettings settings = Settings();
    settings.consoleOrigin = "https://console.example";
    pkulawConsoleResult result;
    std::thread helper([&] {
      result = runPkulawConsoleHelper(options, settings, [&](const std::string&, bool) {
        return Result<std::unique_ptr<pkulawHelperWebView>>(std::move(view));
      });
    });
    page(*p);
    // runPkulawConsoleHelper blocks until the run ends, hence the thread, and result is read only
    // after the join. If the page ends nothing, this waits for the time limit.
    helper.join();
    return result;
  }
  json::Value Report(PageDouble& p, json::Value r) {
    // Overwrites any nonce in r with the real one; the wrong-nonce check passes its object to Call
    // directly.
    r["nonce"] = p.Nonce();
    return r;
  }
  void SetState(const std::string& body) {
    std::lock_guard lock(mu_);
    stateBody_ = body;
    stateStatus_ = 200;
  }
  static std::string Error(const Result<json::Value>& r) {
    // Success gives an empty string, so comparing with an expected text also fails when the call
    // wrongly succeeds.
    return r.ok() ? std::string() : r.error().Text();
  }

  std::string token_, fingerprint_;
};

// The service answers CLAIMABLE throughout, so the page's success must not become the run's. The
// calls before the last one are refused or only verify the sign-in, and the run stays open through
// them.
TEST_F(HelperTest, AHiddenClaimCountsOnlyWhenTheRewardsServiceConfirmsIt) {
  SetState(R"({"code":0,"data":{"state":"CLAIMABLE"}})");
  const auto started = std::chrono::steady_clock::now();
  pkulawConsoleResult r =
      RunWith({.expected = fingerprint_, .profile = "/tmp/p"}, [&](PageDouble& p) {
        p.AwaitLoad();
        EXPECT_EQ(p.navigated, "https://console.example/console/points");
        EXPECT_EQ(p.title, "北大法宝控制台 · VUSKHalvane");
        EXPECT_EQ(p.size, (std::array<int, 3>{1120, 820, 0}));
        EXPECT_NE(
            p.script.find(R"({"visible":false,"expected":")" + fingerprint_ + R"(","nonce":")"),
            std::string::npos);
        // Nothing is taken before the sign-in is verified, nor without the nonce.
        EXPECT_EQ(Error(p.Call("__halvanePkulawReport", Report(p, {{"success", true}}))),
                  "unverified PKULaw console identity");
        EXPECT_EQ(Error(p.Call("__halvanePkulawValidateSession", "not-a-token")),
                  "北大法宝登录身份校验失败");
        auto fp = p.Call("__halvanePkulawValidateSession", token_);
        ASSERT_TRUE(fp.ok()) << fp.error().Text();
        EXPECT_EQ(*fp, fingerprint_);
        EXPECT_EQ(Error(p.Call("__halvanePkulawReport",
                               {{"success", true}, {"nonce", std::string(64, '0')}})),
                  "untrusted PKULaw console result");
        EXPECT_EQ(Error(p.Call("__halvanePkulawReport", Report(p, {{"needLogin", true}}))),
                  "remote PKULaw status cannot change native identity state");
        // The binding answers ok even though the claim is not confirmed; the verdict is in the
        // run's result.
        EXPECT_TRUE(
            p.Call("__halvanePkulawReport",
                   Report(p, {{"success", true}, {"attempted", true}, {"pointsBefore", "9"}}))
                .ok());
      });
  EXPECT_FALSE(r.Success);
  EXPECT_EQ(r.Message, "北大法宝官方状态尚未确认领取成功，请稍后重试");
  std::lock_guard lock(mu_);
  // Three checks for the one accepted report: the refused ones return before asking the service.
  // The two pauses of 500 ms between them give the 1000 ms below.
  EXPECT_EQ(stateRequests_, 3);
  EXPECT_GE(std::chrono::steady_clock::now() - started, 1000ms);
}

// Runs one accepted hidden report against each service answer. The points of the first case are
// missing from its wanted result, as Report does not copy them in a hidden run; the last case
// claims no success and so keeps the page's own message and the account.
TEST_F(HelperTest, HiddenOutcomes) {
  struct Case {
    const char* name;
    int status;
    std::string state;
    json::Value report;
    pkulawConsoleResult want;
  };
  const Case cases[] = {
      {"clicked and confirmed",
       200,
       R"({"code":0,"data":{"state":"CLAIMED"}})",
       {{"success", true}, {"attempted", true}, {"pointsBefore", "10"}, {"pointsAfter", "20"}},
       {.Success = true,
        .Attempted = true,
        .AccountFingerprint = fingerprint_,
        .Message = "北大法宝每日积分领取成功"}},
      {"claimed before",
       200,
       R"({"code":0,"data":{"state":"CLAIMED"}})",
       {{"success", true}, {"alreadyClaimed", true}},
       {.Success = true,
        .AlreadyClaimed = true,
        .AccountFingerprint = fingerprint_,
        .Message = "北大法宝今日积分已领取"}},
      {"sign-in expired",
       401,
       "{}",
       {{"success", true}},
       {.NeedLogin = true, .Message = "北大法宝控制台登录已失效，请重新登录"}},
      {"service broken",
       500,
       "{}",
       {{"success", true}},
       {.Message = "无法从北大法宝官方接口核验领取结果，请稍后重试"}},
      {"the page found no button",
       200,
       R"({"code":0,"data":{"state":"CLAIMABLE"}})",
       {{"message", "未找到北大法宝官方领取按钮，请在控制台手动检查"}},
       {.AccountFingerprint = fingerprint_,
        .Message = "未找到北大法宝官方领取按钮，请在控制台手动检查"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(mu_);
      stateStatus_ = c.status;
      stateBody_ = c.state;
    }
    pkulawConsoleResult r =
        RunWith({.expected = fingerprint_, .profile = "/tmp/p"}, [&](PageDouble& p) {
          // A failed ASSERT returns from the lambda alone; the run would then go on until the
          // 55-second limit ends it.
          ASSERT_TRUE(p.Call("__halvanePkulawValidateSession", token_).ok());
          EXPECT_TRUE(p.Call("__halvanePkulawReport", Report(p, c.report)).ok());
        });
    // Compared as JSON, where unset fields are left out, so an extra flag, fingerprint or points
    // value shows up as a difference.
    EXPECT_EQ(pkulawConsoleResultJSON(r), pkulawConsoleResultJSON(c.want));
  }
}

TEST_F(HelperTest, AnotherAccountEndsTheRunAsAccountChanged) {
  // Well formed, so it passes the argument check, but it is not the token's account.
  const std::string expected(64, 'e');
  pkulawConsoleResult r = RunWith({.expected = expected, .profile = "/tmp/p"}, [&](PageDouble& p) {
    EXPECT_EQ(Error(p.Call("__halvanePkulawValidateSession", token_)),
              "北大法宝账号与已授权账号不一致");
  });
  EXPECT_TRUE(r.AccountChanged);
  EXPECT_EQ(r.AccountFingerprint, fingerprint_);
  EXPECT_EQ(r.Message, "检测到不同的北大法宝账号，需要重新授权");
}

TEST_F(HelperTest, VisibleRunsAndTheTimeLimit) {
  // Signed in and closed: the connected message with the account, nothing claimed.
  pkulawConsoleResult closed = RunWith({.visible = true, .profile = "/tmp/p"}, [&](PageDouble& p) {
    // The report below says success, yet the wanted result has none: a visible run copies the
    // points and the message, never Success.
    ASSERT_TRUE(p.Call("__halvanePkulawValidateSession", token_).ok());
    EXPECT_TRUE(p.Call("__halvanePkulawReport",
                       Report(p, {{"success", true}, {"message", kPkulawConsoleConnected}}))
                    .ok());
    // Goes past Finish, so the provisional result is what Outcome returns.
    p.Terminate();  // the lawyer closes the window
  });
  EXPECT_EQ(pkulawConsoleResultJSON(closed),
            pkulawConsoleResultJSON({.AccountFingerprint = fingerprint_,
                                     .Message = std::string(kPkulawConsoleConnected)}));
  // Closed before anything happened.
  pkulawConsoleResult nothing =
      RunWith({.visible = true, .profile = "/tmp/p"}, [&](PageDouble& p) { p.Terminate(); });
  EXPECT_EQ(nothing.Message, "北大法宝控制台已关闭");

  // The limit replaces what a visible run stored; a hidden run never verified needs a sign-in.
  pkulawConsoleResult visible =
      RunWith({.visible = true, .profile = "/tmp/p", .timeLimit = 300ms}, [&](PageDouble& p) {
        // Both calls have to be done within the 300 ms limit; after it the timer's Finish replaces
        // the stored account and message.
        ASSERT_TRUE(p.Call("__halvanePkulawValidateSession", token_).ok());
        EXPECT_TRUE(
            p.Call("__halvanePkulawReport", Report(p, {{"message", kPkulawConsoleConnected}}))
                .ok());
      });
  EXPECT_EQ(pkulawConsoleResultJSON(visible),
            pkulawConsoleResultJSON({.Message = "北大法宝控制台操作超时，请重试"}));
  // The page does nothing, so no account is stored and TimedOut reports a needed sign-in without
  // asking the service.
  pkulawConsoleResult hidden =
      RunWith({.profile = "/tmp/p", .timeLimit = 300ms}, [](PageDouble&) {});
  EXPECT_EQ(
      pkulawConsoleResultJSON(hidden),
      pkulawConsoleResultJSON({.NeedLogin = true, .Message = "北大法宝控制台未登录，请重新登录"}));
  // Verified, and the service says today is claimed.
  SetState(R"({"code":"0","data":{"state":"claimed"}})");
  // No report is sent: TimedOut itself asks the service. The answer has a string code and a
  // lower-case state and counts as claimed all the same.
  pkulawConsoleResult claimed = RunWith(
      {.profile = "/tmp/p", .timeLimit = 300ms},
      [&](PageDouble& p) { ASSERT_TRUE(p.Call("__halvanePkulawValidateSession", token_).ok()); });
  EXPECT_EQ(pkulawConsoleResultJSON(claimed),
            pkulawConsoleResultJSON({.Success = true,
                                     .AlreadyClaimed = true,
                                     .AccountFingerprint = fingerprint_,
                                     .Message = "北大法宝今日积分已领取"}));
}

TEST(HelperArgumentsTest, BadArgumentsEndBeforeAWindow) {
  int windows = 0;
  PkulawWebViewFactory factory = [&](const std::string&, bool) {
    ++windows;
    return Result<std::unique_ptr<pkulawHelperWebView>>(Error::New("create native window"));
  };
  struct Case {
    PkulawHelperOptions options;
    std::string message;
  };
  const Case cases[] = {
      {{.profile = ""}, "北大法宝控制台会话目录无效"},
      {{.profile = "relative/dir"}, "北大法宝控制台会话目录无效"},
      {{.expected = std::string(64, 'A'), .profile = "/p"}, "北大法宝账号绑定信息无效"},
      {{.profile = "/p"}, "当前系统无法创建北大法宝内置控制台"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runPkulawConsoleHelper(c.options, {}, factory).Message, c.message);
  }
  // Only the last case passes the argument checks and reaches the factory, which fails there; an
  // empty profile, a relative one and an upper-case fingerprint stop earlier.
  EXPECT_EQ(windows, 1);
  char prog[] = "vusk-desktop", other[] = "--visible";
  char* argv[] = {prog, other, nullptr};
  // --visible is an option of the helper but not its flag, and with argc 1 argv[1] is not looked
  // at; both calls return without running the helper.
  EXPECT_FALSE(runPkulawConsoleHelperIfRequested(2, argv, {}, factory));
  EXPECT_FALSE(runPkulawConsoleHelperIfRequested(1, argv, {}, factory));
}

TEST(ConsoleResultTest, SanitisingBoundsEveryField) {
  std::string chinese;
  while (chinese.size() < 300) chinese += "北大法宝";
  // chinese grows in steps of 12 bytes to 300, past the 240 limit; the fingerprint is upper case,
  // which validation refuses.
  pkulawConsoleResult r{.Success = true,
                        .AccountFingerprint = std::string(64, 'A'),
                        .PointsBefore = "  " + std::string(40, '1'),
                        .Message = chinese,
                        .Nonce = "n"};
  pkulawConsoleResult s = sanitizePkulawConsoleResult(r);
  EXPECT_TRUE(s.Success);
  EXPECT_EQ(s.AccountFingerprint, "");
  EXPECT_EQ(s.PointsBefore, std::string(32, '1'));
  EXPECT_EQ(s.Message.size(), 240u);  // 80 whole characters of 3 bytes
  EXPECT_EQ(s.Message, chinese.substr(0, 240));
  EXPECT_EQ(s.Nonce, "");
  // Byte 7 is inside the third character, so the cut goes back to 6 bytes.
  EXPECT_EQ(truncatePkulawConsoleText("北大法宝", 7), "北大");
  // Spaces alone trim to nothing, and then the fallback message is used.
  EXPECT_EQ(sanitizePkulawConsoleResult({.Message = "   "}).Message, "北大法宝未返回领取结果");
  EXPECT_EQ(pkulawConsoleResultJSON({.Message = "x"}).dump(), R"({"success":false,"message":"x"})");
  EXPECT_FALSE(pkulawConsoleResultFromJSON(json::Value{{"success", "yes"}}).ok());
}

// The runner against shell scripts that stand in for the helper.
class RunnerTest : public ::testing::Test {
 protected:
  std::string Stub(const std::string& body) {
    const std::string path = dir_.path().string() + "/helper" + std::to_string(n_++);
    // The temporary stream closes at the end of this statement; Linux refuses to execute a file
    // that is still open for writing.
    std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
    fs::permissions(path, fs::perms::owner_all);
    return path;
  }
  std::string Support() const { return dir_.path().string() + "/support"; }
  vusk::testing::TempDir dir_;
  int n_ = 0;
};

TEST_F(RunnerTest, WhatTheHelperPrintsIsCappedAndChecked) {
  const std::string key = std::string(32, 'c');
  const std::string args_file = dir_.path().string() + "/args";
  // Placed in the parent's environment to show below that it does not reach the child; the first
  // script writes the environment it got to args_file.
  setenv("VUSK_GATEWAY_TOKEN", "secret-gateway-token", 1);
  struct Case {
    const char* name;
    std::string body;
    std::string message;
  };
  // The second script prints 70000 bytes against the cap of 65536. The last prints a valid success
  // line but exits with 3, so its output is discarded.
  const Case cases[] = {
      {"a line",
       "printf '%s\\n' \"$@\" >'" + args_file + "'; env >>'" + args_file +
           "'; echo '{\"success\":true,\"attempted\":true,\"accountFingerprint\":\"" +
           std::string(64, 'a') + "\",\"message\":\"ok\",\"nonce\":\"n\"}'",
       "ok"},
      {"more than 64 KiB", "head -c 70000 /dev/zero | tr '\\0' x", "北大法宝内置控制台启动失败"},
      {"not JSON", "echo hello", "北大法宝控制台返回了无法识别的结果"},
      {"a failing exit", "echo '{\"success\":true,\"message\":\"x\"}'; exit 3",
       "北大法宝内置控制台启动失败"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    processPkulawConsoleRunner runner(Support(), Stub(c.body));
    pkulawConsoleResult r = runner.Run(Context::Background(), key, true, std::string(64, 'a'));
    EXPECT_EQ(r.Message, c.message);
    EXPECT_TRUE(r.Nonce.empty());
  }
  unsetenv("VUSK_GATEWAY_TOKEN");
  const std::string seen = vusk::testing::ReadFile(args_file);
  const std::string profile = Support() + "/pkulaw-console-profile/" + key;
  // rfind from position 0 tests for a prefix: the arguments come first in the file and the
  // environment after them.
  EXPECT_EQ(seen.rfind("--halvane-pkulaw-console-helper\n--profile=" + profile +
                           "\n--visible\n--expected=" + std::string(64, 'a') + "\n",
                       0),
            0u)
      << seen;
  EXPECT_EQ(seen.find("secret-gateway-token"), std::string::npos);
  EXPECT_EQ(fs::status(profile).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_EQ(fs::status(Support() + "/pkulaw-console-profile.operation.lock").permissions() &
                fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // Refused before anything starts; a deadline kills the helper.
  processPkulawConsoleRunner slow(Support(), Stub("sleep 30"));
  // An upper-case fingerprint is refused before the script starts, so this returns without the
  // 30-second sleep.
  EXPECT_EQ(slow.Run(Context::Background(), key, false, std::string(64, 'A')).Message,
            "北大法宝账号绑定信息无效，请重新授权");
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 300ms);
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(slow.Run(ctx, key, false, "").Message, "北大法宝控制台操作超时，请稍后重试");
  // Well below the script's 30 seconds: Run did not wait for it to end by itself.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
  cancel();
}

}  // namespace
}  // namespace vusk::desktop
