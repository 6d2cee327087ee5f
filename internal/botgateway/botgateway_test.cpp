#include "internal/botgateway/botgateway.h"

#include <gtest/gtest.h>

#include <atomic>

#include <cstdio>
#include <cstdlib>
#include <deque>

#include "internal/botgateway/weixin_login.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace vusk::botgateway {
namespace {

// A login service playing a script of poll outcomes on a clock that moves one second per poll.
struct FakeLogin {
  std::deque<Result<PollOutcome>> polls;
  int started = 0;
  std::chrono::steady_clock::time_point clock{};
  Services svc;
  LoginPacing pacing;
  FakeLogin() {
    svc.StartLogin = [this](const Context&) -> Result<LoginSession> {
      ++started;
      return LoginSession{"qr-text", "https://qr.example/img", "https://ilink.example", {}};
    };
    svc.PollLogin = [this](const Context&, LoginSession*) -> Result<PollOutcome> {
      clock += std::chrono::seconds(1);
      if (polls.empty()) return PollOutcome{std::nullopt, "wait"};
      Result<PollOutcome> next = polls.front();
      polls.pop_front();
      return next;
    };
    pacing.interval = std::chrono::milliseconds(0);
    pacing.now = [this] { return clock; };
  }
};

std::string RunLogin(FakeLogin& fake, std::chrono::seconds timeout, Result<LoginResult>* result,
                const Context& ctx = Context::Background()) {
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* out = open_memstream(&buf, &len);
  *result = Login(fake.svc, ctx, out, timeout, fake.pacing);
  std::fclose(out);
  std::string text(buf, len);
  std::free(buf);
  return text;
}

TEST(WeixinLogin, ReportsProgressUntilConfirmed) {
  FakeLogin fake;
  fake.polls = {PollOutcome{std::nullopt, "wait"}, PollOutcome{std::nullopt, ""},
                PollOutcome{std::nullopt, "scaned"}, Error::New("network down"),
                PollOutcome{std::nullopt, "redirect"},
                PollOutcome{LoginResult{"bot-1", "tok", "https://ilink.example", "u-1"}, "confirmed"}};
  Result<LoginResult> got = Error::New("unset");
  const std::string out = RunLogin(fake, std::chrono::seconds(30), &got);
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_EQ(got->AccountID, "bot-1");
  EXPECT_EQ(out,
            "请使用微信扫描以下二维码链接：\nhttps://qr.example/img\n..\n已扫码，请在微信里确认...\n"
            "二维码状态查询失败: network down\n\n二维码状态: redirect\n");
}

TEST(WeixinLogin, EndsAtTheDeadlineOrWithTheContext) {
  FakeLogin fake;
  Result<LoginResult> got = Error::New("unset");
  RunLogin(fake, std::chrono::seconds(5), &got);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().Text(), "weixin login timed out");

  // No time-out given: 480 polls of one (fake) second each.
  FakeLogin slow;
  RunLogin(slow, std::chrono::seconds(0), &got);
  EXPECT_EQ(got.error().Text(), "weixin login timed out");
  EXPECT_EQ(slow.clock.time_since_epoch(), std::chrono::seconds(480));

  FakeLogin ended;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  cancel();
  RunLogin(ended, std::chrono::seconds(30), &got, ctx);
  EXPECT_FALSE(got.ok());
  EXPECT_EQ(ended.clock.time_since_epoch(), std::chrono::seconds(0));  // never polled
}

// The one login loop over the built-in services: the iLink QR login, redirected once, ends with
// the account saved where the adapter finds it.
TEST(Services, TheBuiltInLoginSavesTheAccountTheAdapterUses) {
  testing::TempDir dir;
  testing::HttpTestServer ilink, moved;
  ilink.On("GET", "/ilink/bot/get_bot_qrcode", testing::HttpResponse::Json(R"({"qrcode":"Q9"})"));
  ilink.OnSequence("GET", "/ilink/bot/get_qrcode_status",
                   {testing::HttpResponse::Json(R"({"status":"wait"})"),
                    testing::HttpResponse::Json(R"({"status":"scaned_but_redirect","redirect_host":"127.0.0.1:)" +
                                                std::to_string(moved.Port()) + "\"}")});
  // The confirmed base URL is where the token goes later: only a host of the platform's counts.
  std::atomic<bool> hostile{true};
  moved.On("GET", "/ilink/bot/get_qrcode_status", [&](const testing::CapturedRequest&) -> testing::Reply {
    const std::string base = hostile.exchange(false) ? "https://evil.example" : "http://127.0.0.1:" + std::to_string(moved.Port());
    return testing::HttpResponse::Json(R"({"status":"confirmed","ilink_bot_id":"b1","bot_token":"t1","baseurl":")" + base + "\"}");
  });
  testing::EnvOverride state("BRIMLOW_STATE_HOME", dir.path().string());
  testing::EnvOverride origin("VUSK_WEIXIN_ILINK_ORIGIN", ilink.Url());
  testing::EnvOverride hosts("VUSK_WEIXIN_ILINK_HOSTS", "127.0.0.1");
  Services& svc = DefaultServices();
  EXPECT_FALSE(svc.HasSavedAccount(""));
  Result<LoginResult> account = Login(svc, Context::Background(), nullptr, std::chrono::seconds(20),
                                      {.interval = std::chrono::milliseconds(1)});
  ASSERT_TRUE(account.ok()) << account.error().Text();
  EXPECT_EQ(account->AccountID, "b1");
  EXPECT_EQ(account->BaseURL, "http://127.0.0.1:" + std::to_string(moved.Port()));
  EXPECT_EQ(moved.RequestCount(), 2u);  // the hostile answer was refused, nothing saved from it
  EXPECT_TRUE(svc.HasSavedAccount("b1"));
  EXPECT_TRUE(svc.HasSavedAccount(""));
  Result<std::unique_ptr<Gateway>> gw = svc.NewGateway({}, GatewayConfig{});
  ASSERT_TRUE(gw.ok());
  EXPECT_TRUE((*gw)->Start(Context::Background()).ok());  // no adapter: nothing to start
  (*gw)->Stop();
}

}  // namespace
}  // namespace vusk::botgateway
