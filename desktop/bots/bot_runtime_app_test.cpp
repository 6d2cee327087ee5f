// The desktop's chat bots through the App's bound methods, as the settings page calls them, with
// stand-ins for the chat platforms on 127.0.0.1.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "desktop/bots/bot_runtime_app.h"
#include "desktop/shell/app.h"
#include "internal/base/strings.h"
#include "internal/bot/weixin/accounts.h"
#include "internal/botruntime/bindings.h"
#include "internal/config/credentials.h"
#include "internal/config/paths.h"
#include "internal/config/save.h"
#include "internal/config/test_home.h"
#include "tests/support/http_test_server.h"
#include "tests/support/tmux.h"
#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;
using vusk::testing::CapturedRequest;
using vusk::testing::HttpResponse;
using vusk::testing::HttpTestServer;
using namespace std::chrono_literals;

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A window that does nothing: enough for the start-up and the refreshes it allows.
class QuietWindow : public WindowFramework {
 public:
  void SetTitle(const std::string&) override {}
  void Show() override {}
  void Hide() override {}
  void Center() override {}
  void Move(int, int) override {}
  void Maximise() override {}
  bool IsMaximised() override { return false; }
  WindowGeometry Geometry() override { return {}; }
  std::vector<ScreenSize> Screens() override { return {}; }
  void Quit() override {}
  void OpenInspector() override {}
  void InstallSystemQuitHook() override {}
};

class BotAppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.Set("VUSK_FEISHU_WEBHOOK_HOST", "127.0.0.1");
    home_.Set("VUSK_FEISHU_OPEN_ORIGIN", open_.Url());
    home_.Set("VUSK_FEISHU_ACCOUNTS_ORIGIN", accounts_.Url() + "/feishu");
    home_.Set("VUSK_LARK_ACCOUNTS_ORIGIN", accounts_.Url() + "/lark");
    home_.Set("VUSK_WEIXIN_ILINK_ORIGIN", ilink_.Url());
    home_.Set("VUSK_WEIXIN_ILINK_HOSTS", "127.0.0.1");
    open_.On("POST", "/open-apis/auth/v3/tenant_access_token/internal",
             HttpResponse::Json(R"({"code":0,"msg":"ok","tenant_access_token":"t-abc","expire":7200})"));
    open_.On("POST", "/open-apis/im/v1/messages", HttpResponse::Json(R"({"code":0,"data":{"message_id":"om_test"}})"));
    app_.reset(App::NewApp({.settings = {.version = "dev", .channel = "qa", .supportDir = home_.root() + "/support"}}));
  }
  void TearDown() override {
    app_->shutdown();
    app_.reset();
  }

  json::Value Call(const std::string& name, json::Value args = json::Value::array()) {
    Result<json::Value> r = app_->methods().Call(name, args);
    EXPECT_TRUE(r.ok()) << name << ": " << r.error().Text();
    return r.ok() ? *r : json::Value();
  }
  std::string UserPath() const { return config::userConfigPath(); }
  void WriteUserConfig(const std::string& toml) {
    fs::create_directories(fs::path(UserPath()).parent_path());
    std::ofstream(UserPath(), std::ios::binary) << toml;
  }
  config::Config Saved() {
    Result<config::Config> cfg = config::LoadForEditWithoutCredentials(UserPath());
    EXPECT_TRUE(cfg.ok()) << cfg.error().Text();
    return cfg.ok() ? *cfg : config::Config{};
  }
  json::Value RuntimeStatus() { return Call("BotRuntimeStatus"); }
  // The status once its message reads `message`, or the last one seen after 60 s.
  json::Value WaitForStatusMessage(const std::string& message) {
    json::Value s;
    (void)vusk::testing::WaitUntil([&] {
      s = RuntimeStatus();
      return s["message"] == message;
    }, 60s, 50ms);
    return s;
  }
  // curl's status and body for one POST of `body` to the webhook.
  std::string CurlWebhook(const std::string& body) {
    const std::string file = home_.Write("webhook-body.json", body);
    return vusk::testing::ShellOutput("curl -s -m 10 -w ' %{http_code}' -X POST -H 'Content-Type: application/json' --data-binary @" +
                                      file + " http://127.0.0.1:" + std::to_string(port_) + "/feishu/event");
  }
  // The webhook's answer to an empty event once it listens (it starts on a task of its own).
  std::string WaitForWebhook() {
    std::string got;
    (void)vusk::testing::WaitUntil([&] {
      got = CurlWebhook("{}");
      return got != " 000";
    }, 60s, 20ms);
    return got;
  }
  std::string WebhookConfig(const std::string& extra = "") {
    return "[bot]\nenabled = true\n[bot.allowlist]\nenabled = true\nfeishu_users = [\"ou_owner\"]\n"
           "[bot.feishu]\nenabled = true\nmode = \"webhook\"\nwebhook_port = " +
           std::to_string(port_) + "\nverification_token = \"vt-legacy\"\n" + extra;
  }

  config::testing_support::TestHome home_;
  HttpTestServer open_, accounts_, ilink_;
  int port_ = vusk::testing::FreePort();
  std::unique_ptr<App> app_;
};

TEST(BotRuntimePlan, StatusesOfTheConfiguration) {
  auto with = [](const std::function<void(config::BotConfig&)>& f) {
    config::Config cfg;
    cfg.Bot.Enabled = true;
    cfg.Bot.Allowlist.Enabled = true;
    cfg.Bot.Allowlist.QQUsers = {"u1"};
    cfg.Bot.QQ.Enabled = true;
    f(cfg.Bot);
    return cfg;
  };
  struct Case {
    std::string name;
    config::Config cfg;
    bool start;
    std::string status, message;
  };
  const std::vector<Case> cases = {
      {"enabled", with([](config::BotConfig&) {}), true, "running", "bot runtime can start"},
      {"off", with([](config::BotConfig& b) { b.Enabled = false; }), false, "stopped", "bot is disabled"},
      {"only groups", with([](config::BotConfig& b) {
         b.Allowlist.QQUsers.clear();
         b.Allowlist.QQGroups = {"g1"};
       }),
       false, "blocked", "bot requires an allowlist or allow_all=true"},
      {"list off", with([](config::BotConfig& b) { b.Allowlist.Enabled = false; }), false, "blocked",
       "bot requires an allowlist or allow_all=true"},
      {"allow all, empty list", with([](config::BotConfig& b) {
         b.Allowlist = {.AllowAll = true};
       }),
       true, "running", "bot runtime can start"},
      {"no channel", with([](config::BotConfig& b) { b.QQ.Enabled = false; }), false, "stopped", "no bot channels enabled"},
  };
  for (const Case& c : cases) {
    BotRuntimePlan p = desktopBotRuntimePlan(&c.cfg);
    EXPECT_EQ(p.start, c.start) << c.name;
    EXPECT_EQ(p.status + ": " + p.message, c.status + ": " + c.message) << c.name;
  }
  BotRuntimePlan none = desktopBotRuntimePlan(nullptr);
  EXPECT_EQ(none.status + ": " + none.message, "error: config is unavailable");

  std::vector<Error> five;
  for (int i = 1; i <= 5; ++i) five.push_back(Error::New("e" + std::to_string(i)));
  EXPECT_EQ(summarizeBotRuntimeErrors(five), "e1; e2; e3; 2 more");
  EXPECT_EQ(summarizeBotRuntimeErrors({five[0], five[1]}), "e1; e2");
  EXPECT_EQ(summarizeBotRuntimeErrors({}), "");
}

TEST_F(BotAppTest, RuntimeStatusesFollowEachRefresh) {
  EXPECT_EQ(RuntimeStatus(), json::Value::parse(
                          R"({"running":false,"status":"stopped","message":"bot runtime is not started","connections":0,"startedAt":""})"));
  // A QQ section without app id fails beside a webhook that starts.
  WriteUserConfig(WebhookConfig("[bot.qq]\nenabled = true\n"));
  app_->bots().refreshBotRuntime();
  json::Value s = RuntimeStatus();
  EXPECT_EQ(s["status"], "degraded");
  EXPECT_EQ(s["running"], true);
  EXPECT_EQ(s["connections"], 1);
  EXPECT_EQ(s["message"], "1 bot connection(s) running; 1 failed to start: start adapter qq: qq app_id is empty");
  EXPECT_EQ(s["startedAt"].get<std::string>().size(), 20u);
  EXPECT_EQ(WaitForWebhook(), "forbidden 403");
  EXPECT_EQ(CurlWebhook(R"({"type":"url_verification","token":"vt-legacy","challenge":"c1"})"), "{\"challenge\":\"c1\"}\n 200");

  // Disabling the bot stops the running gateway: the webhook is gone.
  WriteUserConfig("[bot]\nenabled = false\n");
  app_->bots().refreshBotRuntime();
  EXPECT_EQ(RuntimeStatus()["status"], "stopped");
  EXPECT_EQ(RuntimeStatus()["message"], "bot is disabled");
  EXPECT_EQ(CurlWebhook("{}"), " 000");

  // Every adapter failing: an error, nothing running.
  WriteUserConfig("[bot]\nenabled = true\n[bot.allowlist]\nallow_all = true\n[bot.qq]\nenabled = true\n");
  app_->bots().refreshBotRuntime();
  s = RuntimeStatus();
  EXPECT_EQ(s["status"], "error");
  EXPECT_EQ(s["running"], false);
  EXPECT_EQ(s["connections"], 0);
  EXPECT_EQ(s["message"], "start adapter qq: qq app_id is empty");

  // A file that does not load stops the bots and says why; it is not rewritten.
  WriteUserConfig("[bot\nenabled = true\n");
  app_->bots().refreshBotRuntime();
  s = RuntimeStatus();
  EXPECT_EQ(s["status"], "error");
  EXPECT_TRUE(s["message"].get<std::string>().starts_with("config " + UserPath() + ": ")) << s["message"];
  EXPECT_EQ(ReadFile(UserPath()), "[bot\nenabled = true\n");

  app_->shutdown();
  EXPECT_EQ(RuntimeStatus()["message"], "bot runtime stopped");
}

TEST_F(BotAppTest, TwoRefreshesAtOnceLeaveOneGateway) {
  WriteUserConfig(WebhookConfig());
  std::jthread a([&] { app_->bots().refreshBotRuntime(); });
  std::jthread b([&] { app_->bots().refreshBotRuntime(); });
  a.join();
  b.join();
  // A second gateway would have found the webhook's port taken.
  EXPECT_EQ(RuntimeStatus()["message"], "1 bot connection(s) running");
  EXPECT_EQ(WaitForWebhook(), "forbidden 403");
  EXPECT_EQ(CurlWebhook(R"({"type":"url_verification","token":"vt-legacy","challenge":"c2"})"), "{\"challenge\":\"c2\"}\n 200");
}

TEST_F(BotAppTest, ALegacyTokenStaysUntilAFeishuInstallMovesIt) {
  const std::string original = WebhookConfig() + "# the lawyer's own note\n";
  WriteUserConfig(original);
  Result<UserConfigForEdit> loaded = loadDesktopUserConfigForEdit();
  ASSERT_TRUE(loaded.ok()) << loaded.error().Text();
  EXPECT_EQ(loaded->cfg.Bot.Feishu.VerificationToken, "vt-legacy");
  app_->bots().refreshBotRuntime();
  EXPECT_EQ(RuntimeStatus()["status"], "running");
  EXPECT_EQ(WaitForWebhook(), "forbidden 403");
  EXPECT_EQ(CurlWebhook(R"({"type":"url_verification","token":"vt-legacy","challenge":"ok"})"), "{\"challenge\":\"ok\"}\n 200");
  EXPECT_EQ(CurlWebhook(R"({"type":"url_verification","token":"vt-other","challenge":"ok"})"), "forbidden 403");
  const std::string copy = home_.Write("config-before.toml", original);
  EXPECT_EQ(vusk::testing::ShellOutput("cmp '" + copy + "' '" + UserPath() + "' && echo same"), "same\n");

  // The install: pending, then a Lark tenant seen at the Feishu endpoint, then done at Lark's.
  accounts_.OnSequence(
      "POST", "/feishu/oauth/v1/app/registration",
      {HttpResponse::Json(R"({"device_code":"dc-1","user_code":"UC-1","interval":"7","expire_in":0,"expires_in":600,
          "verification_uri_complete":"https://open.feishu.cn/page/launcher?user_code=UC-1&from=web"})"),
       HttpResponse::Json(R"({"error":"authorization_pending"})"),
       HttpResponse::Json(R"({"user_info":{"tenant_brand":"Lark","open_id":"ou_lawyer"}})")});
  accounts_.On("POST", "/lark/oauth/v1/app/registration",
               HttpResponse::Json(R"({"client_id":"cli_lark","client_secret":"lark-s3cret",
                   "user_info":{"tenant_brand":"lark","open_id":"ou_lawyer"}})"));
  json::Value start = Call("StartBotConnectionInstall", json::Value::array({"feishu", ""}));
  EXPECT_EQ(start["ok"], true) << start.dump();
  EXPECT_EQ(start["interval"], 7);
  EXPECT_EQ(start["expireIn"], 300);
  EXPECT_EQ(start["userCode"], "UC-1");
  EXPECT_EQ(start["url"], "https://open.feishu.cn/page/launcher?from=sdk&source=vusk-desktop&tp=sdk&user_code=UC-1");
  const json::Value id = json::Value::array({start["installId"]});
  json::Value p = Call("PollBotConnectionInstall", id);
  EXPECT_EQ(p["status"], "pending");
  EXPECT_EQ(p["message"], "等待扫码授权。");
  p = Call("PollBotConnectionInstall", id);
  EXPECT_EQ(p["message"], "已识别为 Lark 授权，继续等待授权完成。");
  p = Call("PollBotConnectionInstall", id);
  EXPECT_EQ(p["done"], true) << p.dump();
  EXPECT_EQ(p["status"], "connected");
  EXPECT_EQ(p["message"], "Lark 已连接。");
  EXPECT_EQ(p["connection"]["id"], "feishu-lark");
  EXPECT_EQ(p["connection"]["label"], "Lark");
  EXPECT_EQ(p["connection"]["credential"]["secretSet"], true);
  EXPECT_EQ(Call("PollBotConnectionInstall", id)["error"], "install session not found");

  std::vector<CapturedRequest> reqs = accounts_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].body, "action=begin&archetype=PersonalAgent&auth_method=client_secret&request_user_info=open_id");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/x-www-form-urlencoded");
  EXPECT_EQ(reqs[1].body, "action=poll&device_code=dc-1");
  EXPECT_EQ(reqs[3].path, "/lark/oauth/v1/app/registration");

  const std::string toml = ReadFile(UserPath());
  EXPECT_EQ(toml.find("vt-legacy"), std::string::npos) << toml;
  EXPECT_EQ(toml.find("lark-s3cret"), std::string::npos) << toml;
  EXPECT_NE(toml.find("# the lawyer's own note"), std::string::npos) << toml;
  const std::string env_path = config::UserCredentialsPath();
  const std::string env = ReadFile(env_path);
  EXPECT_NE(env.find("LARK_BOT_APP_SECRET=lark-s3cret"), std::string::npos);
  EXPECT_NE(env.find("FEISHU_BOT_VERIFICATION_TOKEN=vt-legacy"), std::string::npos);
  EXPECT_EQ(ModeOf(env_path), 0600u);
  EXPECT_FALSE(std::getenv("LARK_BOT_APP_SECRET"));
  config::Config saved = Saved();
  EXPECT_EQ(saved.Bot.Feishu.Domain, "lark");
  EXPECT_EQ(saved.Bot.Feishu.AppID, "cli_lark");
  EXPECT_EQ(saved.Bot.Feishu.AppSecretEnv, "LARK_BOT_APP_SECRET");
  EXPECT_EQ(saved.Bot.Feishu.Mode, "websocket");
  EXPECT_TRUE(saved.Bot.Feishu.RequireMention);
  EXPECT_EQ(saved.Bot.Feishu.VerificationTokenEnv, "FEISHU_BOT_VERIFICATION_TOKEN");
  EXPECT_EQ(saved.Bot.Allowlist.FeishuUsers, (config::StringList{"ou_owner", "ou_lawyer"}));
}

TEST_F(BotAppTest, FeishuInstallFailures) {
  struct Case {
    std::string name;
    HttpResponse begin;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"refused", {.status = 400, .body = R"({"error_description":"bad app"})"}, "HTTP 400: bad app"},
      {"no code", HttpResponse::Json(R"({"verification_uri_complete":"https://x/"})"),
       "飞书/Lark 授权响应缺少 device_code 或二维码 URL。"},
      {"not json", HttpResponse::Json("<html>"), ""},
  };
  for (const Case& c : cases) {
    accounts_.On("POST", "/feishu/oauth/v1/app/registration", c.begin);
    json::Value start = Call("StartBotConnectionInstall", json::Value::array({"lark", ""}));
    EXPECT_EQ(start["ok"], false) << c.name;
    EXPECT_EQ(start["domain"], "lark") << c.name;
    if (!c.message.empty()) EXPECT_EQ(start["message"], c.message) << c.name;
    EXPECT_NE(start["message"], "") << c.name;
  }
  // Figures past reason (a day's interval, a lifetime past the clock's range) are held to a QR
  // login's, and the install still polls.
  accounts_.OnSequence("POST", "/feishu/oauth/v1/app/registration",
                       {HttpResponse::Json(R"({"device_code":"d","verification_uri_complete":"https://x/",
                           "interval":"86400","expire_in":9000000000000000000})"),
                        HttpResponse::Json(R"({"error":"authorization_pending"})")});
  json::Value slow = Call("StartBotConnectionInstall", json::Value::array({"", ""}));
  EXPECT_EQ(slow["interval"], 60) << slow.dump();
  EXPECT_EQ(slow["expireIn"], 1800) << slow.dump();
  EXPECT_EQ(Call("PollBotConnectionInstall", json::Value::array({slow["installId"]}))["status"], "pending");
  // A platform error ends the install; the next poll finds nothing.
  accounts_.OnSequence("POST", "/feishu/oauth/v1/app/registration",
                       {HttpResponse::Json(R"({"device_code":"d","verification_uri_complete":"https://x/"})"),
                        HttpResponse::Json(R"({"error":"access_denied","error_description":"用户拒绝"})")});
  const json::Value id = json::Value::array({Call("StartBotConnectionInstall", json::Value::array({"", ""}))["installId"]});
  json::Value p = Call("PollBotConnectionInstall", id);
  EXPECT_EQ(p["status"], "error");
  EXPECT_EQ(p["error"], "用户拒绝");
  EXPECT_EQ(Call("PollBotConnectionInstall", id)["error"], "install session not found");
  // A secret that would add a line to the credentials file is refused; nothing is saved.
  accounts_.OnSequence("POST", "/feishu/oauth/v1/app/registration",
                       {HttpResponse::Json(R"({"device_code":"d","verification_uri_complete":"https://x/"})"),
                        HttpResponse::Json(R"({"client_id":"cli","client_secret":"s\nOPENAI_API_KEY=stolen"})")});
  const json::Value bad = json::Value::array({Call("StartBotConnectionInstall", json::Value::array({"", ""}))["installId"]});
  p = Call("PollBotConnectionInstall", bad);
  EXPECT_EQ(p["status"], "error");
  EXPECT_EQ(p["error"], "credential value for FEISHU_BOT_APP_SECRET contains a newline");
  EXPECT_EQ(ReadFile(config::UserCredentialsPath()).find("stolen"), std::string::npos);
  EXPECT_FALSE(fs::exists(UserPath()));
}

TEST_F(BotAppTest, WeixinInstallEndsConnectedAndTheRuntimeStarts) {
  HttpTestServer moved;
  ilink_.On("GET", "/ilink/bot/get_bot_qrcode", HttpResponse::Json(R"({"qrcode":"Q1","qrcode_img_content":"https://img/q"})"));
  ilink_.OnSequence("GET", "/ilink/bot/get_qrcode_status",
                    {HttpResponse::Json(R"({"status":"wait"})"), HttpResponse::Json(R"({"status":"scaned"})"),
                     HttpResponse::Json(R"({"status":"scaned_but_redirect","redirect_host":"127.0.0.1:)" +
                                        std::to_string(moved.Port()) + "\"}")});
  moved.On("GET", "/ilink/bot/get_qrcode_status",
           HttpResponse::Json(R"({"status":"confirmed","ilink_bot_id":"bot-7","bot_token":"tok-7","ilink_user_id":"wx-lawyer"})"));
  ilink_.On("POST", "/ilink/bot/getupdates", HttpResponse::Json(R"({"ret":0,"errcode":0,"longpolling_timeout_ms":200})"));

  json::Value start = Call("StartBotConnectionInstall", json::Value::array({"weixin", ""}));
  ASSERT_EQ(start["ok"], true) << start.dump();
  EXPECT_EQ(start["url"], "https://img/q");
  EXPECT_EQ(start["deviceCode"], "Q1");
  EXPECT_EQ(start["interval"], 3);
  EXPECT_EQ(start["expireIn"], 120);
  EXPECT_EQ(start["message"], "请使用微信扫码完成连接。");
  const json::Value id = json::Value::array({start["installId"]});
  std::vector<std::string> statuses;
  json::Value p = json::Value::object();
  for (int i = 0; i < 6 && p.value("done", false) != true; ++i) {
    p = Call("PollBotConnectionInstall", id);
    statuses.push_back(p["status"]);
  }
  EXPECT_EQ(statuses, (std::vector<std::string>{"wait", "scaned", "scaned_but_redirect", "connected"}));
  EXPECT_EQ(p["message"], "微信已连接。");
  EXPECT_EQ(p["connection"]["id"], "weixin-weixin");
  EXPECT_EQ(p["connection"]["credential"]["accountId"], "bot-7");
  EXPECT_EQ(p["connection"]["credential"]["secretSet"], true);
  EXPECT_EQ(moved.RequestCount(), 1u);
  EXPECT_EQ(ModeOf(bot::weixin::savedAccountPath("bot-7")), 0600u);
  EXPECT_EQ(ModeOf(bot::weixin::savedAccountPath("default")), 0600u);

  config::Config saved = Saved();
  ASSERT_EQ(saved.Bot.Connections.size(), 1u);
  EXPECT_EQ(saved.Bot.Connections[0].ID, "weixin-weixin");
  EXPECT_EQ(saved.Bot.Connections[0].Label, "微信");
  EXPECT_EQ(saved.Bot.Connections[0].Credential.TokenEnv, "WEIXIN_BOT_TOKEN");
  EXPECT_TRUE(saved.Bot.Enabled);
  EXPECT_TRUE(saved.Bot.Weixin.Enabled);
  EXPECT_EQ(saved.Bot.Weixin.AccountID, "bot-7");
  EXPECT_EQ(saved.Bot.Weixin.APIBase, ilink_.Url());
  EXPECT_EQ(saved.Bot.Allowlist.WeixinUsers, (config::StringList{"wx-lawyer"}));
  EXPECT_TRUE(saved.Bot.Allowlist.Enabled);

  app_->bots().refreshBotRuntime();
  json::Value s = RuntimeStatus();
  EXPECT_EQ(s["status"], "running") << s.dump();
  EXPECT_EQ(s["connections"], 1);

  // A second install with the same account keeps one connection, one entry and its creation time.
  const std::string created = saved.Bot.Connections[0].CreatedAt;
  ilink_.On("GET", "/ilink/bot/get_qrcode_status",
            HttpResponse::Json(R"({"status":"confirmed","ilink_bot_id":"bot-7","bot_token":"tok-8","ilink_user_id":"wx-lawyer"})"));
  const json::Value again = json::Value::array({Call("StartBotConnectionInstall", json::Value::array({"wechat", ""}))["installId"]});
  EXPECT_EQ(Call("PollBotConnectionInstall", again)["status"], "connected");
  saved = Saved();
  ASSERT_EQ(saved.Bot.Connections.size(), 1u);
  EXPECT_EQ(saved.Bot.Connections[0].CreatedAt, created);
  EXPECT_EQ(saved.Bot.Allowlist.WeixinUsers.size(), 1u);
}

TEST_F(BotAppTest, TheWindowStartAndAFinishedInstallRefreshTheRuntime) {
  WriteUserConfig(WebhookConfig());
  QuietWindow window;
  app_->startup(&window);
  EXPECT_EQ(WaitForStatusMessage("1 bot connection(s) running")["status"], "running");
  ilink_.On("GET", "/ilink/bot/get_bot_qrcode", HttpResponse::Json(R"({"qrcode":"Q1"})"));
  ilink_.On("GET", "/ilink/bot/get_qrcode_status",
            HttpResponse::Json(R"({"status":"confirmed","ilink_bot_id":"bot-7","bot_token":"tok-7","ilink_user_id":"wx-lawyer"})"));
  ilink_.On("POST", "/ilink/bot/getupdates", HttpResponse::Json(R"({"ret":0,"errcode":0,"longpolling_timeout_ms":200})"));
  const json::Value id = json::Value::array({Call("StartBotConnectionInstall", json::Value::array({"weixin", ""}))["installId"]});
  EXPECT_EQ(Call("PollBotConnectionInstall", id)["status"], "connected");
  EXPECT_EQ(WaitForStatusMessage("2 bot connection(s) running")["connections"], 2);
  // The install was an explicit bot save: the older file's token moved to the credentials.
  EXPECT_EQ(ReadFile(UserPath()).find("vt-legacy"), std::string::npos);
  EXPECT_EQ(WaitForWebhook(), "forbidden 403");
  EXPECT_EQ(CurlWebhook(R"({"type":"url_verification","token":"vt-legacy","challenge":"c3"})"), "{\"challenge\":\"c3\"}\n 200");
  app_->shutdown();
  EXPECT_EQ(RuntimeStatus()["message"], "bot runtime stopped");
  EXPECT_EQ(CurlWebhook("{}"), " 000");
}

TEST_F(BotAppTest, AnInstallNotFinishedInTimeExpires) {
  ilink_.On("GET", "/ilink/bot/get_bot_qrcode", HttpResponse::Json(R"({"qrcode":"Q1"})"));
  ilink_.On("GET", "/ilink/bot/get_qrcode_status", HttpResponse::Json(R"({"status":"wait"})"));
  json::Value start = Call("StartBotConnectionInstall", json::Value::array({"weixin", ""}));
  EXPECT_EQ(start["url"], "Q1");  // no image link: the code itself
  const auto later = std::chrono::system_clock::now() + 121s;
  app_->bots().now = [later] { return later; };
  const json::Value id = json::Value::array({start["installId"]});
  json::Value p = Call("PollBotConnectionInstall", id);
  EXPECT_EQ(p["status"], "expired");
  EXPECT_EQ(p["error"], "install session expired");
  EXPECT_EQ(Call("PollBotConnectionInstall", id)["error"], "install session not found");
  ilink_.On("GET", "/ilink/bot/get_bot_qrcode", HttpResponse{.status = 500, .body = "down"});
  json::Value failed = Call("StartBotConnectionInstall", json::Value::array({"weixin", ""}));
  EXPECT_EQ(failed["ok"], false);
  EXPECT_NE(failed["message"], "");
}

TEST_F(BotAppTest, TestSendRemembersTheChatAndDiagnosisNamesWhatIsMissing) {
  WriteUserConfig(R"([bot.feishu]
verification_token = "vt-legacy"
[[bot.connections]]
id = "feishu-feishu"
provider = "feishu"
domain = "feishu"
label = "飞书"
enabled = false
status = "connected"
[bot.connections.credential]
app_id = "cli_1"
app_secret_env = "FEISHU_TEST_SECRET"
)");
  ASSERT_TRUE(config::SetCredential("FEISHU_TEST_SECRET", "s3cret-value").ok());
  // A disabled connection still sends its test.
  json::Value d = Call("TestBotConnection", json::Value::array({" feishu-feishu ", "oc_1"}));
  EXPECT_EQ(d["code"], "test_send_ok") << d.dump();
  EXPECT_EQ(d["status"], "ok");
  EXPECT_EQ(d["messageId"], "om_test");
  EXPECT_EQ(d["message"], "测试消息已发送。 Message ID: om_test");
  EXPECT_EQ(d["reportKind"], "");
  std::vector<CapturedRequest> reqs = open_.Requests();
  ASSERT_EQ(reqs.size(), 2u);
  const json::Value create = json::Value::parse(reqs[1].body);
  EXPECT_EQ(create["receive_id"], "oc_1");
  config::Config saved = Saved();
  ASSERT_EQ(saved.Bot.Connections[0].SessionMappings.size(), 1u);
  const std::string first_update = saved.Bot.Connections[0].SessionMappings[0].UpdatedAt;
  EXPECT_EQ(saved.Bot.Connections[0].SessionMappings[0].RemoteID, "oc_1");
  EXPECT_EQ(saved.Bot.Connections[0].SessionMappings[0].Scope, "global");
  EXPECT_EQ(saved.Bot.Feishu.VerificationToken, "vt-legacy");  // remembering a chat moves nothing
  // Without a target the remembered chat is used; it stays one mapping.
  EXPECT_EQ(Call("TestBotConnection", json::Value::array({"feishu-feishu", ""}))["code"], "test_send_ok");
  EXPECT_EQ(Saved().Bot.Connections[0].SessionMappings.size(), 1u);
  EXPECT_EQ(json::Value::parse(open_.Requests().back().body)["receive_id"], "oc_1");
  EXPECT_GE(Saved().Bot.Connections[0].SessionMappings[0].UpdatedAt, first_update);

  EXPECT_EQ(Call("DiagnoseBotConnection", json::Value::array({"feishu-feishu"}))["code"], "connection_disabled");
  // The platform refusing: the error is reported, scrubbed in the report.
  open_.On("POST", "/open-apis/im/v1/messages", HttpResponse::Json(R"({"code":230002,"msg":"Bot is not in the chat"})"));
  d = Call("TestBotConnection", json::Value::array({"feishu-feishu", "oc_2"}));
  EXPECT_EQ(d["code"], "test_send_failed");
  EXPECT_EQ(d["message"], "feishu send error: Bot is not in the chat (code 230002)");
  EXPECT_EQ(d["reportKind"], "bot");
  EXPECT_EQ(Saved().Bot.Connections[0].SessionMappings.size(), 1u);

  ASSERT_TRUE(config::EditFile(UserPath(), [](config::Config* cfg) {
                cfg->Bot.Connections[0].Enabled = true;
                return Ok();
              }).ok());
  EXPECT_EQ(Call("DiagnoseBotConnection", json::Value::array({"feishu-feishu"}))["code"], "config_ok");
  ASSERT_TRUE(config::RemoveCredential("FEISHU_TEST_SECRET").ok());
  d = Call("DiagnoseBotConnection", json::Value::array({"feishu-feishu"}));
  EXPECT_EQ(d["code"], "secret_missing");
  EXPECT_EQ(d["status"], "warning");
  EXPECT_EQ(d["phase"], "credential");
  EXPECT_EQ(d["message"], "FEISHU_TEST_SECRET 未设置。");
  EXPECT_EQ(d["reportKind"], "bot");
  const std::string detail = d["reportDetail"];
  EXPECT_EQ(detail.find("s3cret-value"), std::string::npos);
  const std::string text = json::Value::parse(detail)["message"];
  EXPECT_NE(text.find("app_secret_env_configured: true\ntoken_env_configured: false\nsecret_available: false\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("summary: required bot credential is not available"), std::string::npos);
}

TEST_F(BotAppTest, DiagnosisAndTestFindings) {
  ASSERT_TRUE(bot::weixin::saveAccount("bot-saved", {.Token = "tok", .BaseURL = ilink_.Url()}).ok());
  WriteUserConfig(R"([[bot.connections]]
id = "feishu-feishu"
provider = "feishu"
enabled = true
status = "connected"
[[bot.connections]]
id = "wx-saved"
provider = "weixin"
enabled = true
status = "connected"
[bot.connections.credential]
account_id = "bot-saved"
token_env = "WEIXIN_UNSET_TOKEN"
[[bot.connections]]
id = "wx-none"
provider = "weixin"
enabled = true
status = "connected"
[bot.connections.credential]
account_id = "bot-none"
token_env = "WEIXIN_UNSET_TOKEN"
[[bot.connections]]
id = "wx-plain"
provider = "weixin"
enabled = true
status = "connected"
[bot.connections.credential]
account_id = "bot-other"
[[bot.connections]]
id = "broken"
provider = "feishu"
enabled = true
status = "error"
last_error = "token rejected: Authorization: Bearer sk-abcdefghijklmnopqrstuvwxyz0123"
[[bot.connections]]
id = "waiting"
provider = "feishu"
enabled = true
[[bot.connections]]
id = "qq-1"
provider = "qq"
enabled = true
)");
  struct Case {
    std::string method, id, target, code, status, message;
    bool report;
  };
  const std::vector<Case> cases = {
      {"DiagnoseBotConnection", " feishu-feishu", "", "connection_missing", "missing", "未找到连接。", true},
      {"TestBotConnection", " feishu-feishu", "", "test_target_missing", "warning", "请输入测试会话 ID 后再发送测试消息。", false},
      {"DiagnoseBotConnection", "feishu-feishu", "", "config_ok", "ok", "连接配置已保存。", false},
      {"DiagnoseBotConnection", "wx-saved", "", "config_ok", "ok", "连接配置已保存。", false},
      {"DiagnoseBotConnection", "wx-none", "", "secret_missing", "warning",
       "WEIXIN_UNSET_TOKEN 未设置，且未找到已保存的登录凭据。", true},
      {"DiagnoseBotConnection", "wx-plain", "", "secret_missing", "warning", "未找到已保存的微信登录凭据。", true},
      {"DiagnoseBotConnection", "waiting", "", "connection_not_connected", "pending", "连接还未完成。", false},
      {"TestBotConnection", "qq-1", "c", "test_send_unsupported", "warning",
       "当前渠道暂不支持桌面端主动发送测试消息，可使用诊断检查基础配置。", false},
      {"TestBotConnection", "nobody", "c", "connection_missing", "missing", "未找到连接。", true},
  };
  for (const Case& c : cases) {
    json::Value d = Call(c.method, json::Value::array({c.id, c.target}));
    const std::string what = c.method + " " + c.id;
    EXPECT_EQ(d["code"], c.code) << what;
    EXPECT_EQ(d["status"], c.status) << what;
    EXPECT_EQ(d["message"], c.message) << what;
    EXPECT_EQ(d["reportKind"], c.report ? "bot" : "") << what;
    EXPECT_EQ(d["occurredAt"].get<std::string>().size(), 20u) << what;
  }
  json::Value broken = Call("DiagnoseBotConnection", json::Value::array({"broken"}));
  EXPECT_EQ(broken["status"], "error");
  EXPECT_EQ(broken["message"], "token rejected: Authorization: Bearer sk-abcdefghijklmnopqrstuvwxyz0123");
  const std::string detail = broken["reportDetail"];
  EXPECT_EQ(detail.find("abcdefghijklmnop"), std::string::npos) << detail;
  EXPECT_TRUE(json::Value::parse(detail)["errorMessage"].get<std::string>().starts_with("bot connection is not connected: token rejected"));

  WriteUserConfig("[[bot.connections]\n");
  json::Value failed = Call("DiagnoseBotConnection", json::Value::array({"x"}));
  EXPECT_EQ(failed["code"], "config_load_failed");
  EXPECT_EQ(failed["phase"], "config");
  EXPECT_EQ(Call("TestBotConnection", json::Value::array({"x", "c"}))["code"], "config_load_failed");
  EXPECT_EQ(ReadFile(UserPath()), "[[bot.connections]\n");
}

}  // namespace
}  // namespace vusk::desktop
