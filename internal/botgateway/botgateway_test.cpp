#include "internal/botgateway/botgateway.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>

#include "internal/botgateway/weixin_login.h"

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

TEST(Services, TheGatewayIsBuiltInTheWeixinLoginIsNot) {
  Services& svc = DefaultServices();
  Result<LoginSession> login = svc.StartLogin(Context::Background());
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error().Text(), kUnavailable);
  Result<std::unique_ptr<Gateway>> gw = svc.NewGateway({}, GatewayConfig{});
  ASSERT_TRUE(gw.ok());
  EXPECT_TRUE((*gw)->Start(Context::Background()).ok());  // no adapter: nothing to start
  (*gw)->Stop();
  EXPECT_FALSE(svc.HasSavedAccount(""));
}

}  // namespace
}  // namespace vusk::botgateway
