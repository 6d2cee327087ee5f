// The daily claim's bound methods through a real App: a signed-in account, project tabs, the
// user's configuration naming (or not) a PKULaw tool server, and a console that answers as
// scripted.
#include "desktop/shell/pkulaw_methods.h"

#include <atomic>
#include <fstream>

#include "desktop/shell/app_test_support.h"
#include "internal/config/paths.h"
#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

// The fingerprint the scripted console reports, and the one the hidden claim must later be given
// as `expected`.
const std::string kA(64, 'a');

// Stands in for the real console: it notes each call's arguments and returns whatever `answer`
// holds. The claim may call it from a background thread, so `mu` covers both the list and the
// reply.
class ScriptedConsole : public pkulawConsoleRunner {
 public:
  pkulawConsoleResult Run(const Context&, const std::string& user_key, bool visible,
                          const std::string& expected) override {
    std::lock_guard lock(mu);
    calls.push_back({user_key, visible, expected});
    // Runs before the answer is returned, so a test can change the tab or the user while the
    // console is still open. The lock is held here, so the hook must not lock `mu` or start
    // another console run: the mutex is not recursive.
    if (during) during();
    return answer;
  }
  struct Call {
    std::string user_key;
    bool visible;
    std::string expected;
  };
  std::mutex mu;
  std::vector<Call> calls;
  pkulawConsoleResult answer;
  std::function<void()> during;
};

class PkulawMethodsTest : public AppFixture {
 protected:
  // The console goes into the options before StartApp, so the bound methods meet the scripted one
  // from the start. The tests take `a_` to be the active tab afterwards, since switching to `b_`
  // counts as a change of workspace.
  void SetUp() override {
    AccountFixture::SetUp();
    console_ = std::make_shared<ScriptedConsole>();
    AppOptions options;
    options.pkulawConsole = console_;
    StartApp(std::move(options));
    ASSERT_TRUE(AppSignIn("good").ok());
    DropAllTabs();
    a_root_ = Owned("cases/甲案");
    b_root_ = Owned("cases/乙案");
    a_ = AddTab("project", a_root_, KeyOf(42));
    b_ = AddTab("project", b_root_, KeyOf(42));
  }
  // Opening the stream truncates the file, so each call replaces the earlier configuration and
  // leaves one tool server in it. The name is padded with spaces on purpose: the source's name is
  // expected without them.
  void Configure(const std::string& url) {
    const std::string path = config::userConfigPath();
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "[[plugins]]\nname = \" 北大法宝 \"\ntype = \"http\"\nurl = \"" + url +
                               "\"\n";
  }
  json::Value Status() {
    auto s = AppCall("GetPkulawDailyClaimStatus");
    EXPECT_TRUE(s.ok()) << s.error().Text();
    // A failed call yields null after the failure is recorded, so the comparisons that follow do
    // not read a result that is not there.
    return s.ok() ? *s : json::Value();
  }
  // An empty string means the call succeeded, which lets a test expect success and error texts in
  // the same way.
  std::string CallError(const std::string& name, json::Value args = json::Value::array()) {
    auto r = AppCall(name, std::move(args));
    return r.ok() ? std::string() : r.error().Text();
  }

  std::shared_ptr<ScriptedConsole> console_;
  std::string a_root_, b_root_, a_, b_;
};

TEST_F(PkulawMethodsTest, TheSourceIsAnHttpsToolServerOnAGatewayHost) {
  const std::vector<std::string> hosts = PkulawSettings{}.gatewayHosts;
  struct Case {
    std::string url;
    bool source;
  };
  // The second address checks that outer spaces, letter case and a port do not matter. The fourth
  // merely begins with the gateway's name, so a prefix match on the host would wrongly accept it.
  const Case cases[] = {
      {"https://mcp.pkulaw.com/mcp?token=abc", true},
      {"  HTTPS://MCP.PKULAW.COM:8443/mcp  ", true},
      {"http://mcp.pkulaw.com/mcp", false},
      {"https://mcp.pkulaw.com.evil.example/mcp", false},
      {"https://example.com/mcp", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Configure(c.url);
    auto src = pkulawSourceForRoot(hosts, a_root_);
    // An address that does not qualify is still a success, holding an empty optional; an error
    // would mean the lookup itself failed.
    ASSERT_TRUE(src.ok()) << src.error().Text();
    EXPECT_EQ(src->has_value(), c.source);
    if (c.source) {
      EXPECT_EQ((*src)->SourceName, "北大法宝");
    }
  }
}

TEST_F(PkulawMethodsTest, WithoutASourceOnlySwitchingOffWorks) {
  Configure("https://example.com/mcp");
  EXPECT_EQ(Status()["state"], "not_configured");
  EXPECT_EQ(CallError("SetPkulawDailyClaimEnabled", json::Value::array({true})),
            "请先在法律数据源中配置北大法宝");
  EXPECT_EQ(CallError("OpenPkulawDailyClaimConsole"), "请先在法律数据源中配置北大法宝");
  // The notice succeeds silently without a source, where switching on and opening the console
  // report an error.
  EXPECT_EQ(CallError("NotifyPkulawDailyClaimLogin"), "");
  auto off = AppCall("SetPkulawDailyClaimEnabled", json::Value::array({false}));
  ASSERT_TRUE(off.ok()) << off.error().Text();
  EXPECT_EQ((*off)["state"], "not_configured");
  EXPECT_TRUE(console_->calls.empty());
}

TEST_F(PkulawMethodsTest, SwitchingOnRunsTheConsoleWhenTheAccountIsNotYetAuthorised) {
  Configure("https://mcp.pkulaw.com/mcp");
  // Closed without signing in: no fingerprint, the switch stays off.
  console_->answer = {.Message = "北大法宝控制台已关闭"};
  auto s = AppCall("SetPkulawDailyClaimEnabled", json::Value::array({true}));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ((*s)["state"], "authorization_required");
  EXPECT_EQ((*s)["lastError"], "北大法宝控制台已关闭");
  ASSERT_EQ(console_->calls.size(), 1u);
  EXPECT_TRUE(console_->calls[0].visible);
  // No account has been authorised yet, so there is no fingerprint to hold the console to.
  EXPECT_EQ(console_->calls[0].expected, "");
  EXPECT_EQ(console_->calls[0].user_key, pkulawUserKey(42));

  // Signed in: the account seen is authorised at once.
  console_->answer = {.AccountFingerprint = kA,
                      .Message = "已连接北大法宝账号，可关闭控制台返回 Halvane"};
  s = AppCall("SetPkulawDailyClaimEnabled", json::Value::array({true}));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ((*s)["state"], "ready");
  EXPECT_EQ((*s)["enabled"], true);
  EXPECT_EQ((*s)["sourceName"], "北大法宝");

  // Already authorised: no console.
  s = AppCall("SetPkulawDailyClaimEnabled", json::Value::array({true}));
  ASSERT_TRUE(s.ok());
  // The two runs are the one that was closed and the one that signed in; this third call added
  // none.
  EXPECT_EQ(console_->calls.size(), 2u);
  EXPECT_EQ((*s)["state"], "ready");
}

TEST_F(PkulawMethodsTest, AConsoleOutcomeOfAnotherWorkspaceOrUserIsDropped) {
  Configure("https://mcp.pkulaw.com/mcp");
  console_->answer = {.AccountFingerprint = kA,
                      .Message = "已连接北大法宝账号，可关闭控制台返回 Halvane"};
  // Moves from `a_` to `b_` while the console is open, so the workspace differs by the time the
  // outcome arrives.
  console_->during = [&] { ASSERT_TRUE(AppCall("SetActiveTab", json::Value::array({b_})).ok()); };
  EXPECT_EQ(CallError("OpenPkulawDailyClaimConsole"), "工作区已变化，已忽略旧的北大法宝控制台结果");
  // B's folder has the same configuration: the record is as before, only its revision moved.
  EXPECT_EQ(Status()["state"], "authorization_required");
  // A dropped outcome does not count as an attempt either.
  EXPECT_FALSE(Status().contains("lastAttemptAt"));

  // The workspace stays on `b_` this time, so the change of user alone has to cause the refusal.
  console_->during = [&] { ASSERT_TRUE(AppSignIn("other").ok()); };
  EXPECT_EQ(CallError("OpenPkulawDailyClaimConsole"),
            "Halvane 登录账号已变化，已忽略旧的北大法宝控制台结果");
  // The hook captures the fixture, so it is cleared before the test ends.
  console_->during = nullptr;
}

TEST_F(PkulawMethodsTest, ASignInStartsTheHiddenClaimForTheAuthorisedAccount) {
  Configure("https://mcp.pkulaw.com/mcp");
  console_->answer = {.AccountFingerprint = kA,
                      .Message = "已连接北大法宝账号，可关闭控制台返回 Halvane"};
  ASSERT_TRUE(AppCall("SetPkulawDailyClaimEnabled", json::Value::array({true})).ok());
  // The console run just now counts as an attempt: no claim within 15 minutes of it.
  // (A claim started would show as running at once.)
  ASSERT_TRUE(AppCall("NotifyPkulawDailyClaimLogin").ok());
  EXPECT_EQ(Status()["state"], "ready");

  // Twenty minutes later a sign-in starts the hidden claim, 4 s on.
  const std::string state = app_->settings().supportDir + "/pkulaw-daily-claim.json";
  // The time of the last attempt is moved back in the state file itself. Twenty minutes is past
  // the 15-minute gap, so the next notice may start a claim, provided it goes by the stored time.
  auto doc = json::Parse(vusk::testing::ReadFile(state));
  ASSERT_TRUE(doc.ok());
  (*doc)["users"][pkulawUserKey(42)]["lastAttemptAt"] =
      pkulawLocalTime(std::chrono::system_clock::now() - std::chrono::minutes(20));
  std::ofstream(state) << doc->dump(2) << "\n";
  console_->answer = {.Success = true,
                      .Attempted = true,
                      .AccountFingerprint = kA,
                      .Message = "北大法宝每日积分领取成功"};
  // Taken before the notice is sent, so the measured span includes the whole delay. The bound of
  // 3900 ms leaves 100 ms of slack below the 4 s.
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(AppCall("NotifyPkulawDailyClaimLogin").ok());
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return Status()["state"] == "claimed"; }));
  EXPECT_GE(std::chrono::steady_clock::now() - asked, std::chrono::milliseconds(3900));
  std::lock_guard lock(console_->mu);
  // Call 0 is the visible run that switched the claim on; call 1 is the hidden one, held to the
  // fingerprint which that first run authorised.
  ASSERT_EQ(console_->calls.size(), 2u);
  EXPECT_FALSE(console_->calls[1].visible);
  EXPECT_EQ(console_->calls[1].expected, kA);
}

TEST_F(PkulawMethodsTest, NobodySignedIn) {
  // An empty token signs the user out. This test configures no source, yet each call below names
  // the missing sign-in and not the missing source.
  ASSERT_TRUE(AppCall("SyncGatewayToken", json::Value::array({""})).ok());
  for (const char* name : {"GetPkulawDailyClaimStatus", "OpenPkulawDailyClaimConsole",
                           "NotifyPkulawDailyClaimLogin"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(CallError(name), "请重新登录 Halvane 后再管理北大法宝每日领取");
  }
}

}  // namespace
}  // namespace vusk::desktop
