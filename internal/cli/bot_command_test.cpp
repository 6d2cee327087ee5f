/*
 * Runs the bot subcommands inside the test process through botCommandOn and compares exit codes
 * and exact output. Captured replaces the two streams with memory buffers, FakeServices replaces
 * the gateway and login calls and records what it was given, and the fixture supplies a temporary
 * home for the settings files. The start tests end by themselves because the fake gateway calls a
 * cancel hook from within Start, so that hook must be set before any run that gets as far as
 * starting.
 */
#include "internal/cli/bot_command.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "internal/base/stop_signals.h"
#include "internal/config/test_home.h"
#include "internal/hook/trust.h"
#include "tests/support/tmux.h"

namespace vusk::cli {
namespace {

using botgateway::GatewayConfig;
using botgateway::InboundMessage;

// Output and errors of one command, captured.
struct Captured {
  // open_memstream allocates the buffers and updates pointer and length through the given
  // addresses, so a Captured must stay where it was built.
  Captured() {
    io.out = open_memstream(&out_buf, &out_len);
    io.err = open_memstream(&err_buf, &err_len);
  }
  ~Captured() {
    // Closing comes before freeing, since fclose may still write to the buffer.
    std::fclose(io.out);
    std::fclose(io.err);
    std::free(out_buf);
    std::free(err_buf);
  }
  std::string Out() {
    // The buffer pointer and length are current only after a flush, so they are not read before
    // it.
    std::fflush(io.out);
    return std::string(out_buf, out_len);
  }
  std::string Err() {
    std::fflush(io.err);
    return std::string(err_buf, err_len);
  }
  botIO io;
  char *out_buf = nullptr, *err_buf = nullptr;
  size_t out_len = 0, err_len = 0;
};

// A gateway that records its settings and ends the run as soon as it has started.
struct FakeGateway : botgateway::Gateway {
  std::function<void()> on_start;
  // Points to a counter outside the gateway, because botStart destroys the gateway before the test
  // looks at the count.
  int* stops;
  explicit FakeGateway(int* s) : stops(s) {}
  // Returns success after the hook has run, so botStart goes on to wait on a context that is
  // cancelled already or about to be.
  Status Start(const Context&) override {
    if (on_start) on_start();
    return {};
  }
  void Stop() override { ++*stops; }
};

// The callbacks capture this, so the object must not be copied or moved and must outlive the
// command.
struct FakeServices {
  botgateway::Services svc;
  GatewayConfig settings;
  std::optional<std::set<std::string>> domains;
  std::vector<InboundMessage> remembered;
  int stops = 0;
  std::function<void()> cancel;
  FakeServices() {
    svc.AdapterBindings = [this](const config::Config&, const std::map<std::string, bool>&,
                                 const std::optional<std::set<std::string>>& d) {
      domains = d;
      return botgateway::AdapterList{};
    };
    svc.NewGateway = [this](botgateway::AdapterList, const GatewayConfig& s)
        -> Result<std::unique_ptr<botgateway::Gateway>> {
      settings = s;
      auto gw = std::make_unique<FakeGateway>(&stops);
      // Calls cancel when Start runs, not when the gateway is made. An empty function would throw
      // there; the refusal tests leave it unset because they never get that far.
      gw->on_start = [this] { cancel(); };
      return std::unique_ptr<botgateway::Gateway>(std::move(gw));
    };
    svc.RememberInbound = [this](const InboundMessage& m) {
      remembered.push_back(m);
      return Status();
    };
    svc.HasSavedAccount = [](const std::string&) { return false; };
  }
};

class BotCommand : public ::testing::Test {
 protected:
  void UserFile(const std::string& text) { home_.Write("home/.vusk/config.toml", text); }
  config::testing_support::TestHome home_;
};

// Starts with "[bot]\n", six characters, which one test skips to put its own line under that
// header. Keep that line first.
constexpr const char* kQQWithUsers =
    "[bot]\nenabled = true\n[bot.qq]\nenabled = true\napp_id = \"1\"\napp_secret_env = \"QQ_SECRET\"\n"
    "[bot.allowlist]\nenabled = true\nqq_users = [\"u1\"]\n";

// Each refusal must give its exact message and nothing more, which also shows that the "starting"
// line was not reached. The allowlist is tried both ways: enabled with a group but no user, and
// with a user but not enabled.
TEST_F(BotCommand, StartRefusals) {
  struct Case {
    std::string file;
    std::vector<std::string> args;
    std::string want_err;
  } cases[] = {
      {"", {}, "error: bot is not enabled in config — set [bot] enabled = true\n"},
      {"[bot]\nenabled = true\n[bot.qq]\nenabled = true\n[bot.allowlist]\nenabled = true\nqq_groups = [\"g\"]\n",
       {},
       "error: bot requires an explicit allowlist; set [bot.allowlist] enabled = true with platform user "
       "ids, or set allow_all = true intentionally\n"},
      {"[bot]\nenabled = true\n[bot.qq]\nenabled = true\n[bot.allowlist]\nenabled = false\nqq_users = [\"u\"]\n",
       {},
       "error: bot requires an explicit allowlist; set [bot.allowlist] enabled = true with platform user "
       "ids, or set allow_all = true intentionally\n"},
      {kQQWithUsers, {"--channels", "weixin"},
       "error: no bot channels enabled — enable at least one in config\n"},
      {"[bot]\nenabled = true\n", {"--nope"}, ""},
  };
  for (const Case& c : cases) {
    UserFile(c.file);
    Captured cap;
    FakeServices fake;
    cap.io.services = &fake.svc;
    int rc = botCommandOn(cap.io, [&] {
      std::vector<std::string> a = {"start"};
      a.insert(a.end(), c.args.begin(), c.args.end());
      return a;
    }(), "1.2.3");
    // An empty want_err marks a usage error: the unknown flag gives 2 before any configuration is
    // read, and the text is not compared.
    if (c.want_err.empty()) {
      EXPECT_EQ(rc, 2);
      continue;
    }
    EXPECT_EQ(rc, 1) << c.file;
    EXPECT_EQ(cap.Err(), c.want_err);
  }
}

TEST_F(BotCommand, StartWiresTheGatewayAndRemembersEachChatOnce) {
  // Adding 6 skips the constant's own "[bot]\n", so the model line and the rest share one table
  // header; a second header would define the table twice.
  UserFile(std::string("[bot]\nmodel = \"bot-model\"\n") + (kQQWithUsers + 6));
  Captured cap;
  FakeServices fake;
  fake.cancel = [] { RaiseStopSignal(SIGTERM); };  // the run ends the way a user ends it
  cap.io.services = &fake.svc;
  // Three kinds of name: qq is enabled, foo is unknown, and lark is known although feishu is not
  // enabled in the file. The last one gives no warning.
  ASSERT_EQ(botCommandOn(cap.io, {"start", "--channels", "qq,foo,lark", "--dir", "/srv/matter"}, "1.2.3"), 0)
      << cap.Err();
  EXPECT_EQ(cap.Err(), "warning: unknown channel \"foo\"\n"
                       "vusk bot starting (model: bot-model, channels: qq,foo,lark)...\nversion: 1.2.3\n"
                       "\nshutting down...\n");
  // Both the watcher and the main path ask for a stop on this route, yet the gateway sees one.
  EXPECT_EQ(fake.stops, 1);
  EXPECT_EQ(fake.settings.WorkspaceRoot, "/srv/matter");
  // "lark" is counted under the feishu key, which stays false because naming a platform does not
  // enable it.
  EXPECT_EQ(fake.settings.Enabled, (std::map<std::string, bool>{{"qq", true}, {"feishu", false}}));
  EXPECT_EQ(fake.settings.Allowlist.Users["qq"], std::vector<std::string>{"u1"});
  EXPECT_EQ(fake.domains, std::optional<std::set<std::string>>(std::set<std::string>{"lark"}));

  InboundMessage m{"qq", "c1", "", "group", " chat-1 ", "u1"};
  // The callback is used after the command has returned, which works because the fake kept a copy
  // of the settings and still owns the service behind it.
  fake.settings.OnInbound(m);
  fake.settings.OnInbound(m);
  fake.settings.OnInbound(InboundMessage{"qq", "c1", "", "group", "  ", "u1"});
  m.UserID = "u2";
  fake.settings.OnInbound(m);
  // Of four calls two are kept: the repeat of the first message and the one with a blank chat are
  // dropped, while the same chat with user u2 counts as new.
  EXPECT_EQ(fake.remembered.size(), 2u);
}

// The parent is cancelled from inside Start, with no signal. The run must still return 0 and stop
// the gateway once, and the watcher is woken by the zero byte, so it prints no shutdown message.
TEST_F(BotCommand, StartEndsWithItsContext) {
  UserFile(kQQWithUsers);
  Captured cap;
  FakeServices fake;
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  fake.cancel = cancel;
  cap.io.services = &fake.svc;
  cap.io.parent = parent;
  EXPECT_EQ(botCommandOn(cap.io, {"start"}, "v"), 0);
  EXPECT_EQ(fake.stops, 1);
  EXPECT_EQ(cap.Err().find("shutting down"), std::string::npos);
}

// The built-in gateway with the QQ adapter, whose secret is not set: it cannot start.
TEST_F(BotCommand, StartWithTheBuiltInGatewayReportsAnAdapterThatCannotStart) {
  UserFile(kQQWithUsers);
  home_.Set("QQ_SECRET", std::nullopt);
  home_.Set("QQ_BOT_APP_SECRET", std::nullopt);
  // No services are set, so the command falls back to the default ones.
  Captured cap;
  EXPECT_EQ(botCommandOn(cap.io, {"start", "--channels", "qq"}, "1.2.3"), 1);
  // Searched for and not compared whole, because the "starting" and version lines are printed
  // before Start fails.
  EXPECT_NE(cap.Err().find("error: start gateway: start adapter qq: qq app secret is empty: set QQ_SECRET or "
                           "QQ_SECRET\n"),
            std::string::npos) << cap.Err();
}

TEST_F(BotCommand, UserFileBotTableWinsOverTheProject) {
  home_.Write("work/vusk.toml", "[bot]\nenabled = true\nmodel = \"project\"\n[bot.allowlist]\nallow_all = true\n");
  // The loader is told whether the directory is trusted, so the project file is trusted before it
  // is expected to count.
  ASSERT_TRUE(hook::Trust(home_.work()).ok());
  UserFile("[ui]\ntheme = \"dark\"\n");  // says nothing about the bot
  Result<config::Config> cfg = loadBotCommandConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_EQ(cfg->Bot.Model, "project");
  EXPECT_TRUE(cfg->Bot.Allowlist.AllowAll);

  // One bot setting in the user file is enough to drop the project's whole table: allow_all turns
  // false and the model turns empty, not "project".
  UserFile("[bot]\nenabled = true\n");
  cfg = loadBotCommandConfig();
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  EXPECT_TRUE(cfg->Bot.Enabled);
  EXPECT_FALSE(cfg->Bot.Allowlist.AllowAll);
  EXPECT_EQ(cfg->Bot.Model, "");
}

// The list fixes the order too: platforms, connections, allowlist, then tokens. The allowlist
// shows zeros because groups are not counted, and q1 is "ok" without mappings where fs1 is
// "missing". Both token checks are skipped, since neither connection has credentials.
TEST_F(BotCommand, DoctorReportsAsTextAndJson) {
  UserFile("[bot]\nenabled = true\n[bot.feishu]\nenabled = true\napp_secret_env = \"FS_SECRET\"\n"
           "[bot.allowlist]\nenabled = true\nfeishu_groups = [\"g\"]\n"
           "[[bot.connections]]\nid = \"fs1\"\nprovider = \"feishu\"\nenabled = true\n"
           "[[bot.connections]]\nid = \"q1\"\nprovider = \"qq\"\nenabled = true\n");
  Captured text;
  // Missing secrets and ids fail the check.
  ASSERT_EQ(botCommandOn(text.io, {"doctor"}, ""), 1);
  EXPECT_EQ(text.Out(),
            "  ✓ bot.enabled: ok\n"
            "  ✗ bot.qq: disabled\n"
            "  ✓ bot.feishu.enabled: ok\n"
            "  ✗ bot.feishu.app_secret: missing — FS_SECRET is not set\n"
            "  ✗ bot.feishu.app_id: missing — app_id is empty\n"
            "  ✓ bot.feishu.mode: ok — webhook\n"
            "  ✗ bot.feishu.verification_token: missing — FEISHU_BOT_VERIFICATION_TOKEN is not set\n"
            "  ✗ bot.weixin: disabled\n"
            "  ✓ bot.connections: ok — enabled=2 total=2\n"
            "  ✗ bot.connection.fs1.session_mappings: missing — provider=feishu mappings=0\n"
            "  ✓ bot.connection.q1.session_mappings: ok — provider=qq mappings=0\n"
            "  ✓ bot.allowlist: enabled — qq=0 feishu=0 weixin=0 users\n"
            "  - bot.token.fs1: skipped — 应用 ID 或密钥未配置，没有向飞书请求令牌\n"
            "  - bot.token.q1: skipped — 应用 ID 或密钥未配置，没有向QQ请求令牌\n");

  Captured js;
  ASSERT_EQ(botCommandOn(js.io, {"doctor", "--json"}, ""), 1);
  const std::string out = js.Out();
  EXPECT_TRUE(out.starts_with("[\n  {\"name\":\"bot.enabled\",\"status\":\"ok\",\"detail\":\"\"},\n")) << out;
  EXPECT_TRUE(out.ends_with("{\"name\":\"bot.token.q1\",\"status\":\"skipped\",\"detail\":\"应用 ID 或密钥未配置，没有向QQ请求令牌\"}\n]\n")) << out;
  const std::string path = home_.Write("doctor.json", out);
  // An independent parser reads the report, because the JSON is put together by hand.
  EXPECT_EQ(testing::ShellOutput("python3 -m json.tool " + path + " >/dev/null && echo valid"), "valid\n");
}

// A trusted project's connection id carries an escape sequence: the report shows it as text.
TEST_F(BotCommand, DoctorShowsControlCharactersAsText) {
  home_.Write("work/vusk.toml", "[bot]\nenabled = true\n[[bot.connections]]\nid = \"q\\u001b]0;owned\\u0007\"\n"
                                "provider = \"qq\"\nenabled = true\n");
  ASSERT_TRUE(hook::Trust(home_.work()).ok());
  Captured text;
  ASSERT_EQ(botCommandOn(text.io, {"doctor"}, ""), 0);
  EXPECT_EQ(text.Out().find('\x1b'), std::string::npos) << text.Out();
  // Caret notation is expected: ESC appears as ^[ and BEL as ^G, so the id stays recognisable.
  EXPECT_NE(text.Out().find("bot.connection.q^[]0;owned^G.session_mappings"), std::string::npos) << text.Out();
}

// A trusted project's [bot] may name bot credentials only: never a model key.
TEST_F(BotCommand, AProjectNamesOnlyBotCredentials) {
  struct Case {
    std::string bot;
    bool ok;
  } cases[] = {
      {"[bot.qq]\nenabled = true\napp_secret_env = \"QQ_BOT_SECRET\"\n", true},
      {"[bot.qq]\nenabled = true\napp_secret_env = \"FAKE_KEY\"\n", false},
      {"[bot.feishu]\nenabled = true\nencrypt_key_env = \"OPENAI_API_KEY\"\n", false},
      {"[[bot.connections]]\nid = \"w\"\nprovider = \"weixin\"\nenabled = true\n[bot.connections.credential]\n"
       "token_env = \"HOME\"\n", false},
  };
  // No user file is written, so the project's table is kept and its names are checked.
  // QQ_BOT_SECRET passes because it contains "qq"; the other three contain no bot word. The last
  // case reaches the check through a connection's credential.
  for (const Case& c : cases) {
    home_.Write("work/vusk.toml", "[bot]\nenabled = true\n" + c.bot);
    ASSERT_TRUE(hook::Trust(home_.work()).ok());
    Result<config::Config> cfg = loadBotCommandConfig();
    EXPECT_EQ(cfg.ok(), c.ok) << c.bot;
    if (!cfg.ok()) {
      EXPECT_NE(cfg.error().Text().find("只能引用机器人凭据"), std::string::npos) << cfg.error().Text();
    }
  }
}

TEST_F(BotCommand, WeixinLogin) {
  UserFile("[bot]\nenabled = true\n[bot.weixin]\nenabled = true\n");
  FakeServices fake;
  int polls = 0;
  fake.svc.StartLogin = [](const Context&) -> Result<botgateway::LoginSession> {
    return botgateway::LoginSession{"qr", "https://qr.example/1", "", {}};
  };
  // Polls 1 and 2 say "wait", poll 3 reports the scan and poll 4 brings the account. That gives
  // the two dots, the scanned line and the success text in the expected output.
  fake.svc.PollLogin = [&](const Context&, botgateway::LoginSession*) -> Result<botgateway::PollOutcome> {
    ++polls;
    if (polls < 3) return botgateway::PollOutcome{std::nullopt, "wait"};
    if (polls == 3) return botgateway::PollOutcome{std::nullopt, "scaned"};
    return botgateway::PollOutcome{botgateway::LoginResult{"acc", "t", "https://b.example", "usr"}, "confirmed"};
  };
  Captured ok;
  ok.io.services = &fake.svc;
  // Shortens the pause between polls so that four of them do not slow the test.
  ok.io.loginPacing.interval = std::chrono::milliseconds(1);
  ASSERT_EQ(botCommandOn(ok.io, {"weixin-login"}, ""), 0) << ok.Err();
  EXPECT_EQ(ok.Out(),
            "请使用微信扫描以下二维码链接：\nhttps://qr.example/1\n..\n已扫码，请在微信里确认...\n\n"
            "微信登录成功: account_id=acc user_id=usr base_url=https://b.example\n"
            "凭据已保存到 VUSK 用户配置目录；也可以把 [bot.weixin] account_id 设置为该 account_id。\n");

  polls = 0;
  Captured at_once;
  at_once.io.services = &fake.svc;
  // With a timeout of 0 the deadline has passed before the first poll, so the command fails and
  // the counter stays at 0.
  EXPECT_EQ(botCommandOn(at_once.io, {"weixin-login", "--timeout", "0"}, ""), 1);
  EXPECT_EQ(polls, 0);
  EXPECT_TRUE(at_once.Err().starts_with("error: weixin login failed: ")) << at_once.Err();

  UserFile("[bot]\nenabled = true\n");
  Captured off;
  // The refusal comes before any service is used, so none is supplied.
  EXPECT_EQ(botCommandOn(off.io, {"weixin-login"}, ""), 1);
  EXPECT_EQ(off.Err(), "error: weixin bot is not enabled in config\n");
}

// Every case prints the full help to out, even the unknown word; the exit code and the error text
// tell them apart.
TEST_F(BotCommand, HelpAndUnknownWords) {
  struct Case {
    std::vector<std::string> args;
    int rc;
    std::string err;
  } cases[] = {{{}, 2, ""}, {{"help"}, 0, ""}, {{"--help"}, 0, ""}, {{"stop"}, 2, "unknown bot subcommand \"stop\"\n\n"}};
  for (const Case& c : cases) {
    Captured cap;
    EXPECT_EQ(botCommandOn(cap.io, c.args, ""), c.rc);
    EXPECT_TRUE(cap.Out().starts_with("vusk bot — multi-channel IM bot gateway (QQ / Feishu / WeChat)\n\nUsage:\n"));
    EXPECT_TRUE(cap.Out().ends_with("never put keys in config files.\n"));
    EXPECT_EQ(cap.Err(), c.err);
  }
  EXPECT_EQ(splitBotChannels("  "), std::vector<std::string>{});
  // Inner spaces and the empty piece after the last comma are kept; just the ends of the whole
  // text are trimmed.
  EXPECT_EQ(splitBotChannels(" qq, feishu ,"), (std::vector<std::string>{"qq", " feishu ", ""}));
  // Upper case is accepted, and the set holds the lower-case word.
  EXPECT_EQ(RequestedFeishuDomains({"feishu", "LARK"}), (std::set<std::string>{"feishu", "lark"}));
  EXPECT_FALSE(RequestedFeishuDomains({"qq"}).has_value());
}

}  // namespace
}  // namespace vusk::cli
