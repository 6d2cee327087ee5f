#include "internal/botgateway/botgateway.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <deque>

#include "internal/botgateway/weixin_login.h"

namespace vusk::botgateway {
namespace {

config::Config BotWith(bool qq, bool feishu, bool weixin) {
  config::Config cfg;
  cfg.Bot.QQ.Enabled = qq;
  cfg.Bot.Feishu.Enabled = feishu;
  cfg.Bot.Weixin.Enabled = weixin;
  return cfg;
}

TEST(EnabledPlatforms, MarksNamedPlatformsAndReportsUnknownNames) {
  config::Config cfg = BotWith(true, true, false);
  struct Case {
    std::vector<std::string> names;
    std::map<std::string, bool> enabled;
    std::vector<std::string> unknown;
  } cases[] = {
      {{}, {{"qq", true}, {"feishu", true}, {"weixin", false}}, {}},
      {{"LaRk"}, {{"feishu", true}}, {}},
      {{" qq ", "foo", ""}, {{"qq", true}}, {"foo"}},
      {{"weixin"}, {{"weixin", false}}, {}},
      {{"Feishu"}, {}, {"Feishu"}},  // only "lark" ignores case
  };
  for (const Case& c : cases) {
    PlatformMarks marks = EnabledPlatforms(cfg, c.names);
    EXPECT_EQ(marks.Enabled, c.enabled);
    EXPECT_EQ(marks.Unknown, c.unknown);
  }
}

TEST(EnabledPlatforms, AnEnabledConnectionConfiguresItsPlatform) {
  config::Config cfg = BotWith(false, false, false);
  config::BotConnectionConfig conn;
  conn.ID = "c1";
  conn.Provider = "weixin";
  conn.Model = "m-conn";
  conn.WorkspaceRoot = "/srv/case";
  cfg.Bot.Connections.push_back(conn);
  EXPECT_FALSE(PlatformConfigured(cfg, kWeixin));
  cfg.Bot.Connections[0].Enabled = true;
  EXPECT_TRUE(PlatformConfigured(cfg, kWeixin));
  EXPECT_FALSE(PlatformConfigured(cfg, kQQ));

  auto channels = ConnectionChannelConfigs(cfg, true, false);
  ASSERT_TRUE(channels.contains("c1"));
  EXPECT_EQ(channels["c1"].Model, "m-conn");
  EXPECT_EQ(channels["c1"].WorkspaceRoot, "");  // --dir was given
  EXPECT_EQ(ChannelConfigs(cfg, false, true)["weixin"].Model, "");
}

TEST(ModelName, FlagThenBotModelThenDefault) {
  config::Config cfg;
  cfg.DefaultModel = " deepseek-flash ";
  EXPECT_EQ(ModelName(cfg, "  "), "deepseek-flash");
  cfg.Bot.Model = " deepseek-pro";
  EXPECT_EQ(ModelName(cfg, ""), "deepseek-pro");
  EXPECT_EQ(ModelName(cfg, " mine "), "mine");
}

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

TEST(Services, DefaultsRefuseUntilAGatewayIsBuiltIn) {
  Services& svc = DefaultServices();
  Result<LoginSession> login = svc.StartLogin(Context::Background());
  ASSERT_FALSE(login.ok());
  EXPECT_EQ(login.error().Text(), kUnavailable);
  EXPECT_FALSE(svc.NewGateway({}, GatewayConfig{}).ok());
  EXPECT_FALSE(svc.HasSavedAccount(""));
}

}  // namespace
}  // namespace vusk::botgateway
