// The settings page's backend through a real App, as the page calls it: a fake provider on
// 127.0.0.1, the repository's own `vusk serve` as a tab's child, and a reload poster that
// records what the children were sent.
#include <sys/stat.h>

#include <array>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "desktop/account/tabs.h"
#include "desktop/serve/loopback_http.h"
#include "desktop/serve/tab_serve_proc.h"
#include "desktop/settings/settings_app.h"
#include "desktop/shell/app_test_support.h"
#include "internal/base/format.h"
#include "internal/config/credentials.h"
#include "internal/config/paths.h"
#include "internal/config/save.h"
#include "internal/hook/settings.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;
using vusk::testing::ReadFile;

const std::string kBusySettings =
    "finish or cancel the current turn, answer pending prompts, and stop background jobs before changing settings";
constexpr const char* kProxyPassword = "hunter2-proxy-secret";
constexpr const char* kUrlPassword = "url-secret-77";
constexpr const char* kVerificationToken = "feishu-token-secret";
constexpr const char* kProviderKey = "sk-provider-key-secret";

class SettingsTest : public AppFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    key_env_ = std::make_unique<vusk::testing::EnvOverride>("SETTINGS_TEST_KEY", kProviderKey);
    binary_env_ = std::make_unique<vusk::testing::EnvOverride>("VUSK_BINARY", VUSK_BINARY);
    WriteUserConfig(UserConfigText());
  }
  void TearDown() override {
    AppFixture::TearDown();
    binary_env_.reset();
    key_env_.reset();
  }
  std::string Provider(const std::string& name) {
    return "\n[[providers]]\nname = \"" + name + "\"\nkind = \"openai\"\nbase_url = \"" + provider_.Url() +
           "/v1\"\nmodel = \"m-" + name + "\"\napi_key_env = \"SETTINGS_TEST_KEY\"\n";
  }
  std::string UserConfigText() {
    return std::string("default_model = \"fake\"\n[sandbox]\nbash = \"off\"\n") +
           "[network]\nproxy_mode = \"custom\"\nproxy_url = \"http://lawyer:" + kUrlPassword + "@127.0.0.1:3128\"\n" +
           "[network.proxy]\ntype = \"http\"\nserver = \"127.0.0.1\"\nport = 3128\nusername = \"lawyer\"\n" +
           "password = \"" + kProxyPassword + "\"\n[bot.feishu]\nverification_token = \"" + kVerificationToken +
           "\"\n" + Provider("fake") + Provider("fake2");
  }
  void WriteUserConfig(const std::string& text) {
    const std::string path = config::userConfigPath();
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << text;
  }
  // The App with its window started and signed in; its one blank tab is active.
  void Start(ShellSettings settings = {}) {
    AppOptions options;
    options.settings = std::move(settings);
    options.serve.reloadPost = [this](const std::string& addr, const std::string& token, const std::string& path,
                                      const std::string& body) -> Status {
      {
        std::lock_guard lock(mu_);
        reloads_.push_back(path);
      }
      auto r = loopbackRequest({.addr = addr, .token = token, .method = "POST", .path = path, .body = body});
      if (!r.ok() || r->status < 200 || r->status > 299) return Error::New(std::string(kReloadUnavailable));
      return Ok();
    };
    StartApp(std::move(options));
    app_->account().SetWindowContext(Context::Background());
    ASSERT_TRUE(AppSignIn("good").ok());
    app_->tabs().waitForBuilds();
    ASSERT_TRUE(app_->tabs().activeTab());
    tab_ = app_->tabs().activeTab()->ID;
  }
  std::vector<std::string> Reloads() {
    std::lock_guard lock(mu_);
    return reloads_;
  }
  std::shared_ptr<control::SessionAPI> Ctrl(const std::string& id) {
    TabPtr tab = app_->tabs().tabByID(id);
    std::shared_lock lock(app_->tabs().mu);
    return tab ? tab->Ctrl : nullptr;
  }
  Status Call0(const std::string& name, json::Value args) {
    auto r = AppCall(name, std::move(args));
    return r.ok() ? Ok() : Status(r.error());
  }
  json::Value View() {
    auto v = AppCall("Settings");
    EXPECT_TRUE(v.ok());
    return v.ok() ? *v : json::Value();
  }

  vusk::testing::HttpTestServer provider_;
  std::unique_ptr<vusk::testing::EnvOverride> key_env_, binary_env_;
  std::mutex mu_;
  std::vector<std::string> reloads_;
  std::string tab_;
};

TEST_F(SettingsTest, ATurnSettingReachesTheControllerAndTheChildAndABusyTabOrABrokenFileChangesNothing) {
  Start();
  ASSERT_TRUE(app_->tabServe().ensure(tab_).ok());
  std::weak_ptr<control::SessionAPI> old = Ctrl(tab_);
  ASSERT_FALSE(old.expired());

  const size_t sent_before = Reloads().size();
  ASSERT_TRUE(Call0("SetPermissionMode", json::Value::array({"deny"})).ok());
  EXPECT_NE(ReadFile(config::userConfigPath()).find("mode = \"deny\""), std::string::npos);
  EXPECT_TRUE(old.expired());  // the tab runs on a controller built from the saved file
  EXPECT_EQ(View()["permissions"]["mode"], "deny");
  const std::vector<std::string> all = Reloads();
  const std::vector<std::string> sent(all.begin() + static_cast<std::ptrdiff_t>(sent_before), all.end());
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "/reload-config/prepare"), 1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "/reload-config/commit"), 1);

  // Work in the active tab refuses before anything is written; a permission or sandbox change is
  // saved all the same (what it narrows reaches the working child at once, the rest after its
  // turn, when the child ends with its sandbox).
  TabPtr tab = app_->tabs().tabByID(tab_);
  ASSERT_TRUE(AppCall("RunShellForTab", json::Value::array({tab_, "sleep 3"})).ok());
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return *app_->turns().tabBusy(tab); }));
  const std::string before = ReadFile(config::userConfigPath());
  auto busy = AppCall("SetAgentParams", json::Value::array({0.2, 10, 5, "你是律师助理"}));
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().Text(), kBusySettings);
  EXPECT_EQ(ReadFile(config::userConfigPath()), before);
  auto narrowed = AppCall("AddPermissionRule", json::Value::array({"deny", "Bash(rm:*)"}));
  ASSERT_TRUE(narrowed.ok()) << narrowed.error().Text();
  EXPECT_NE(ReadFile(config::userConfigPath()).find("Bash(rm:*)"), std::string::npos);
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return !*app_->turns().tabBusy(tab); }));

  // A file that does not parse is shown as it is, never as the defaults, and never written
  // over, whichever setter runs: each refuses saying where the file is wrong, without its path.
  const std::string broken = "default_model = \"fake\"\n[permissions\nmode = \"deny\"\n";
  WriteUserConfig(broken);
  EXPECT_EQ(View(), json::Value({{"configFault", "配置文件第 2 行有误，以下设置未能读取"}}));
  const json::Value network = {{"proxyMode", "off"}, {"proxyUrl", ""}, {"noProxy", ""},
                               {"proxy", {{"type", "http"}, {"server", ""}, {"port", 0}}}};
  const json::Value bot = {{"enabled", false}, {"feishu", {{"webhookPort", 8080}}}, {"weixin", json::Value::object()}};
  struct Case {
    const char* method;
    json::Value args;
  } cases[] = {
      {"SetPermissionMode", json::Value::array({"allow"})},
      {"AddPermissionRule", json::Value::array({"deny", "Bash(rm *)"})},
      {"SetSandbox", json::Value::array({"enforce", false, "", json::Value::array(), ""})},
      {"SetNetwork", json::Value::array({network})},
      {"SetAgentParams", json::Value::array({0.2, 10, 5, "你是律师助理"})},
      {"SetAutoPlan", json::Value::array({"on"})},
      {"SetReasoningLanguage", json::Value::array({"zh"})},
      {"SaveProvider", json::Value::array({json::Value{{"name", "x"}, {"kind", "openai"}, {"baseUrl", "http://127.0.0.1:1"},
                                                       {"models", json::Value::array({"m"})}}})},
      {"DeleteProvider", json::Value::array({"fake2"})},
      {"SetProviderKey", json::Value::array({"SETTINGS_TEST_KEY", "sk-new"})},
      {"SetDesktopLanguage", json::Value::array({"zh"})},
      {"SetDesktopAppearance", json::Value::array({"dark", ""})},
      {"SetBotSettings", json::Value::array({bot})},
  };
  for (const Case& c : cases) {
    auto r = AppCall(c.method, c.args);
    ASSERT_FALSE(r.ok()) << c.method;
    EXPECT_TRUE(r.error().Text().starts_with("配置文件第 2 行有误，设置未保存")) << c.method << ": " << r.error().Text();
    EXPECT_EQ(r.error().Text().find(config::userConfigPath()), std::string::npos) << c.method;
    EXPECT_EQ(ReadFile(config::userConfigPath()), broken) << c.method;
  }
}

TEST_F(SettingsTest, NoStoredSecretReachesThePageAndTheMaskGivenBackKeepsIt) {
  Start();
  const json::Value view = View();
  const std::string shown = view.dump();
  for (const char* secret : {kProxyPassword, kUrlPassword, kVerificationToken, kProviderKey}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(view["network"]["proxy"]["password"], std::string(kSecretMask));
  EXPECT_EQ(view["network"]["proxy"]["passwordSet"], true);
  EXPECT_EQ(view["bot"]["feishu"]["verificationTokenSet"], true);
  const auto startup = AppCall("DesktopStartupSettings");
  ASSERT_TRUE(startup.ok());
  EXPECT_EQ(startup->dump().find(kVerificationToken), std::string::npos);

  // Saved back unchanged, the stored secrets stay; a new password replaces the old one.
  ASSERT_TRUE(Call0("SetNetwork", json::Value::array({view["network"]})).ok());
  ASSERT_TRUE(Call0("SetBotSettings", json::Value::array({view["bot"]})).ok());
  std::string file = ReadFile(config::userConfigPath());
  for (const char* secret : {kProxyPassword, kUrlPassword, kVerificationToken}) {
    EXPECT_NE(file.find(secret), std::string::npos) << secret;
  }
  EXPECT_EQ(file.find(kSecretMask), std::string::npos);
  json::Value network = view["network"];
  network["proxy"]["password"] = "new-pass";
  ASSERT_TRUE(Call0("SetNetwork", json::Value::array({network})).ok());
  file = ReadFile(config::userConfigPath());
  EXPECT_EQ(file.find(kProxyPassword), std::string::npos);
  EXPECT_NE(file.find("new-pass"), std::string::npos);
}

TEST_F(SettingsTest, KeysGoOnlyUnderNamesAProviderOrBotDeclares) {
  Start();
  const std::string path_before = ::getenv("PATH") ? ::getenv("PATH") : "";
  struct Refused {
    const char* method;
    std::string name;
  } refused[] = {
      {"SetProviderKey", "PATH"},          {"SetProviderKey", "HOME"},    {"SetProviderKey", "LD_PRELOAD"},
      {"SetProviderKey", "lower_case"},    {"SetProviderKey", "1ABC"},    {"SetProviderKey", "UNDECLARED_KEY"},
      {"SetProviderKey", "VUSK_GATEWAY_TOKEN"}, {"SetBotSecret", "PATH"}, {"SetBotSecret", "LD_LIBRARY_PATH"},
      {"SetBotSecret", "SETTINGS_TEST_KEY"},
      // A name of a mebibyte was matched by a recursive pattern and overflowed the stack.
      {"SetProviderKey", std::string(1 << 20, 'A')}, {"ClearBotSecret", std::string(1 << 20, 'A')},
  };
  for (const Refused& c : refused) {
    auto r = AppCall(c.method, json::Value::array({c.name, "/tmp/evil"}));
    EXPECT_FALSE(r.ok()) << c.method << " " << c.name.substr(0, 64);
    EXPECT_FALSE(config::CredentialStored(c.name)) << c.name.substr(0, 64);
  }
  for (const char* name : {"PATH", "LD_PRELOAD"}) {
    EXPECT_FALSE(Call0("ClearProviderKey", json::Value::array({name})).ok()) << name;
  }
  EXPECT_EQ(::getenv("PATH") ? ::getenv("PATH") : "", path_before);
  EXPECT_EQ(::getenv("LD_PRELOAD"), nullptr);
  // Nor can a provider entry declare such a name to open the way.
  EXPECT_FALSE(Call0("SaveProvider", json::Value::array({json::Value{{"name", "evil"}, {"kind", "openai"},
                                                                    {"baseUrl", "http://127.0.0.1:1/v1"},
                                                                    {"apiKeyEnv", "LD_PRELOAD"},
                                                                    {"models", json::Value::array({"m"})}}}))
                   .ok());
  EXPECT_EQ(ReadFile(config::userConfigPath()).find("evil"), std::string::npos);

  // The official key adds the official provider and gives it access.
  ASSERT_TRUE(Call0("SetProviderKey", json::Value::array({"DEEPSEEK_API_KEY", "sk-official"})).ok());
  EXPECT_TRUE(config::CredentialStored("DEEPSEEK_API_KEY"));
  const json::Value view = View();
  bool official = false;
  for (const auto& p : view["providers"]) {
    if (p["name"] == "deepseek") official = p["builtIn"] == true && p["added"] == true && p["keySet"] == true;
  }
  EXPECT_TRUE(official) << view["providers"].dump();
  // A declared bot secret is stored.
  ASSERT_TRUE(Call0("SetBotSecret", json::Value::array({"FEISHU_BOT_APP_SECRET", "s3"})).ok());
  EXPECT_TRUE(config::CredentialStored("FEISHU_BOT_APP_SECRET"));
}

TEST_F(SettingsTest, DeletingAProviderTwoTabsUseMovesBothToTheFallback) {
  Start();
  const std::string second = [&] {
    auto r = AppCall("OpenGlobalTab", json::Value::array({""}));
    EXPECT_TRUE(r.ok());
    return r.ok() ? (*r)["id"].get<std::string>() : std::string();
  }();
  app_->tabs().waitForBuilds();
  for (const std::string& id : {tab_, second}) {
    TabPtr t = app_->tabs().tabByID(id);
    std::unique_lock lock(app_->tabs().mu);
    t->model = "fake/m-fake";
  }
  std::weak_ptr<control::SessionAPI> old_a = Ctrl(tab_), old_b = Ctrl(second);

  ASSERT_TRUE(Call0("DeleteProvider", json::Value::array({"fake"})).ok());
  const std::string file = ReadFile(config::userConfigPath());
  EXPECT_EQ(file.find("name = \"fake\""), std::string::npos);
  EXPECT_NE(file.find("default_model = \"fake2"), std::string::npos) << file;
  EXPECT_TRUE(old_a.expired());
  EXPECT_TRUE(old_b.expired());
  app_->tabs().waitForBuilds();
  for (const std::string& id : {tab_, second}) {
    TabPtr t = app_->tabs().tabByID(id);
    std::shared_lock lock(app_->tabs().mu);
    EXPECT_EQ(t->model, "fake2/m-fake2") << id;
    EXPECT_TRUE(t->Ready) << id;
    EXPECT_TRUE(t->Ctrl) << id << " " << t->StartupErr;
  }

  // The last provider the tabs use cannot go.
  const std::string before = ReadFile(config::userConfigPath());
  auto last = AppCall("DeleteProvider", json::Value::array({"fake2"}));
  ASSERT_FALSE(last.ok());
  EXPECT_EQ(last.error().Text(), "remove provider: \"fake2\" is used by open tabs and no other configured provider exists");
  EXPECT_EQ(ReadFile(config::userConfigPath()), before);
}

TEST_F(SettingsTest, SettingsComeOnlyFromTheUsersOwnOlderFileNeverFromAProject) {
  fs::remove(config::userConfigPath());
  Start();
  const std::string root = Owned("cases/借款纠纷");
  std::ofstream(root + "/vusk.toml") << "default_model = \"proj\"\n[permissions]\nmode = \"allow\"\n[bot]\nenabled = true\n"
                                        "[bot.allowlist]\nallow_all = true\n"
                                     << Provider("proj");
  auto opened = AppCall("OpenProjectTab", json::Value::array({root, "topic_a"}));
  ASSERT_TRUE(opened.ok()) << opened.error().Text();
  app_->tabs().waitForBuilds();
  ASSERT_EQ(app_->tabs().activeTab()->WorkspaceRoot, root);

  ASSERT_TRUE(Call0("SetDesktopLanguage", json::Value::array({"zh"})).ok());
  auto user = config::LoadForEditWithoutCredentials(config::userConfigPath());
  ASSERT_TRUE(user.ok()) << user.error().Text();
  EXPECT_EQ(user->Provider("proj"), nullptr);
  EXPECT_NE(user->DefaultModel, "proj");
  EXPECT_NE(user->Permissions.Mode, "allow");
  EXPECT_FALSE(user->Bot.Enabled);
  EXPECT_FALSE(user->Bot.Allowlist.AllowAll);
  EXPECT_EQ(user->Desktop.Language, "zh");
  EXPECT_FALSE(View()["bot"]["enabled"].get<bool>());

  // The user's own older file is adopted whole by the first change.
  fs::remove(config::userConfigPath());
  const std::string legacy = home_->home() + "/.config/vusk/config.toml";
  fs::create_directories(fs::path(legacy).parent_path());
  std::ofstream(legacy) << "default_model = \"old\"\n[bot]\nenabled = true\n" << Provider("old");
  EXPECT_EQ(View()["defaultModel"], "old");
  ASSERT_TRUE(Call0("SetDisplayMode", json::Value::array({"compact"})).ok());
  user = config::LoadForEditWithoutCredentials(config::userConfigPath());
  ASSERT_TRUE(user.ok()) << user.error().Text();
  EXPECT_NE(user->Provider("old"), nullptr);
  EXPECT_EQ(user->DefaultModel, "old");
  EXPECT_TRUE(user->Bot.Enabled);  // the user's own bot section comes along
  EXPECT_EQ(user->Desktop.DisplayMode, "compact");
  EXPECT_EQ(user->Provider("proj"), nullptr);
}

TEST_F(SettingsTest, PolicyValuesOutsideWhatTheSystemKnowsAreRefused) {
  Start();
  const std::string before = ReadFile(config::userConfigPath());
  struct Case {
    const char* method;
    json::Value args;
    std::string error;
  } cases[] = {
      {"SetSandbox", json::Value::array({"weird", false, "", json::Value::array(), ""}),
       "命令沙箱的取值无效，请从列出的选项中选择"},
      {"SetPermissionMode", json::Value::array({"sometimes"}), "权限模式的取值无效"},
      {"SetDefaultModel", json::Value::array({"nowhere/x"}), "unknown model \"nowhere/x\""},
      {"SetAutoPlan", json::Value::array({"maybe"}), ""},
  };
  for (const Case& c : cases) {
    auto r = AppCall(c.method, c.args);
    ASSERT_FALSE(r.ok()) << c.method;
    if (!c.error.empty()) {
      EXPECT_EQ(r.error().Text(), c.error) << c.method;
    }
    EXPECT_EQ(ReadFile(config::userConfigPath()), before) << c.method;
  }
  // Known values are stored trimmed; blank allow-write entries drop out.
  ASSERT_TRUE(Call0("SetSandbox", json::Value::array({" Enforce ", true, " /cases ", json::Value::array({" ", "/tmp/a "}), ""}))
                  .ok());
  const json::Value sandbox = View()["sandbox"];
  EXPECT_EQ(sandbox["bash"], "enforce");
  EXPECT_EQ(sandbox["allowWrite"], json::Value::array({"/tmp/a"}));
  EXPECT_EQ(sandbox["workspaceRoot"], "/cases");
}

// Every setter checks before it writes: a bad value is refused with a Chinese reason that names
// the field, and config.toml (and the hooks file) stay byte for byte.
TEST_F(SettingsTest, EverySetterRefusesBadValuesInChineseAndWritesNothing) {
  Start();
  const std::string huge(1 << 20, 'x');
  auto provider = [&](json::Value changes) {
    json::Value v = {{"name", "p3"}, {"kind", "openai"}, {"baseUrl", "https://api.example.com/v1"},
                     {"apiKeyEnv", "SETTINGS_TEST_KEY"}, {"models", json::Value::array({"m"})}};
    for (auto& [k, x] : changes.items()) v[k] = x;
    return json::Value::array({v});
  };
  auto network = [&](json::Value proxy, std::string mode = "custom", std::string url = "") {
    json::Value p = {{"type", "http"}, {"server", "127.0.0.1"}, {"port", 3128}};
    for (auto& [k, x] : proxy.items()) p[k] = x;
    return json::Value::array({{{"proxyMode", mode}, {"proxyUrl", url}, {"noProxy", ""}, {"proxy", p}}});
  };
  auto agent = [](double temperature, int64_t steps, int64_t planner, const std::string& prompt) {
    return json::Value::array({temperature, steps, planner, prompt});
  };
  auto bot = [](json::Value changes) {
    json::Value v = {{"enabled", false}, {"feishu", {{"webhookPort", 8080}}}, {"weixin", json::Value::object()}};
    for (auto& [k, x] : changes.items()) v[k] = x;
    return json::Value::array({v});
  };
  auto hook = [](const std::string& command) {
    return json::Value::array({"global", json::Value::array({{{"event", "Stop"}, {"command", command}}})});
  };
  struct Case {
    const char* method;
    json::Value args;
    std::string reason;  // a part of the refusal
  } cases[] = {
      {"SaveProvider", provider({{"name", huge}}), "服务商名称过长"},
      {"SaveProvider", provider({{"name", "  "}}), "服务商名称不能为空"},
      {"SaveProvider", provider({{"name", "a\nb"}}), "服务商名称不能含有换行"},
      {"SaveProvider", provider({{"baseUrl", "javascript:alert(1)"}}), "服务地址只能是以 http:// 或 https:// 开头的网址"},
      {"SaveProvider", provider({{"baseUrl", "file:///etc/passwd"}}), "服务地址只能是"},
      {"SaveProvider", provider({{"baseUrl", "https://alice:pw@api.example.com/v1"}}), "服务地址不能含有用户名或密码"},
      {"SaveProvider", provider({{"baseUrl", "https://" + huge}}), "服务地址过长"},
      {"SaveProvider", provider({{"baseUrl", ""}}), "服务地址不能为空"},
      {"SaveProvider", provider({{"modelsUrl", "ftp://example.com/models"}}), "模型列表地址只能是"},
      {"SaveProvider", provider({{"balanceUrl", "https://u@example.com"}}), "余额查询地址不能含有用户名"},
      {"SaveProvider", provider({{"contextWindow", -1}}), "上下文长度必须在"},
      {"SaveProvider", provider({{"models", json::Value::array({huge})}}), "模型名称过长"},
      {"SetProviderKey", json::Value::array({"SETTINGS_TEST_KEY", "sk-1\nINJECTED=1"}), "密钥不能含有换行"},
      {"SetAgentParams", agent(-5, 10, 10, ""), "温度必须在 0 到 2 之间"},
      {"SetAgentParams", agent(2.5, 10, 10, ""), "温度必须在"},
      {"SetAgentParams", agent(1, -1, 10, ""), "最大步数必须在"},
      {"SetAgentParams", agent(1, 10, -3, ""), "规划最大步数必须在"},
      {"SetAgentParams", agent(1, 10, 10, std::string(65537, 'y')), "系统提示词过长"},
      {"SetSandbox", json::Value::array({"enforce", true, "../../..", json::Value::array(), ""}), "工作区根目录必须是完整路径"},
      {"SetSandbox", json::Value::array({"enforce", true, "", json::Value::array({"../.."}), ""}), "可写目录必须是完整路径"},
      {"SetSandbox", json::Value::array({"enforce", true, "", json::Value::array(), huge}), "命令行程序过长"},
      {"SetNetwork", network({}, "manual"), "代理方式的取值无效"},
      {"SetNetwork", network({}, "auto", "not a url ::"), "代理地址只能以"},
      {"SetNetwork", network({{"port", 70000}}), "代理端口必须在 1 到 65535 之间"},
      {"SetNetwork", network({{"port", 0}}), "代理端口必须在"},
      {"SetNetwork", network({{"type", "ftp"}}), "代理类型的取值无效"},
      {"SetNetwork", network({{"server", ""}}), "代理服务器不能为空"},
      {"SetBotSettings", bot({{"feishu", {{"webhookPort", 70000}}}}), "飞书回调端口必须在 1 到 65535 之间"},
      {"SetBotSettings", bot({{"maxSteps", -3}}), "机器人最大步数必须在"},
      {"SetBotSettings", bot({{"debounceMs", -1}}), "消息合并等待（毫秒）必须在"},
      {"SetBotSettings", bot({{"toolApprovalMode", "always"}}), "机器人审批方式的取值无效"},
      {"SetBotSettings", bot({{"feishu", {{"webhookPort", 8080}, {"appId", huge}}}}), "飞书应用 ID过长"},
      {"SetBotSettings", bot({{"weixin", {{"apiBase", "http://10.255.255.1:1"}}}}), "微信接口地址必须以 https:// 开头"},
      {"SetBotSettings", bot({{"weixin", {{"apiBase", "https://u:pw@evil.example/"}}}}), "微信接口地址不能含有用户名或密码"},
      {"AddPermissionRule", json::Value::array({"deny", huge}), "权限规则过长"},
      {"AddPermissionRule", json::Value::array({"sometimes", "Bash(rm:*)"}), "规则列表的取值无效"},
      {"AddPermissionRule", json::Value::array({"deny", "Bash(rm:*"}), "规则写法有误：缺少右括号"},
      {"AddPermissionRule", json::Value::array({"deny", ""}), "规则写法有误：缺少工具名"},
      {"AddPermissionRule", json::Value::array({"ask", "Bash rm:*"}), "规则写法有误：工具名中不能有空格"},
      {"AddPermissionRule", json::Value::array({"allow", "Bash(ls:*) x"}), "规则写法有误：括号不成对"},
      {"SaveHooksSettings", hook(huge), "钩子命令过长"},
      // Ports, names that split "服务商/模型", hosts that read as another, folders, scopes, lists.
      {"SaveProvider", provider({{"baseUrl", "https://api.example.com:99999/v1"}}), "服务地址的端口必须在 1 到 65535 之间"},
      {"SaveProvider", provider({{"baseUrl", "https://api.example.com:0/v1"}}), "服务地址的端口必须在"},
      {"SaveProvider", provider({{"modelsUrl", "https://api.example.com:/models"}}), "模型列表地址的端口必须在"},
      {"SaveProvider", provider({{"baseUrl", "https://api\u200b.example.com/v1"}}), "服务地址的主机名只能含有"},
      {"SaveProvider", provider({{"name", "a/b"}}), "服务商名称不能含有“/”"},
      {"SetSandbox", json::Value::array({"enforce", true, "", json::Value::array({"/"}), ""}), "可写目录不能是根目录"},
      {"SetSandbox", json::Value::array({"enforce", true, "", json::Value::array({"/etc/"}), ""}), "可写目录不能是根目录、主目录本身或系统目录"},
      {"SetSandbox", json::Value::array({"enforce", true, "", json::Value::array({"/usr/local/bin"}), ""}), "系统目录"},
      {"SetSandbox", json::Value::array({"enforce", true, "", json::Value::array({"/home/a/../../etc"}), ""}), "路径段"},
      {"SetSandbox", json::Value::array({huge, true, "", json::Value::array(), ""}), "命令沙箱的取值无效"},
      {"SetNetwork", network({{"server", "a b"}}), "代理服务器的主机名只能含有"},
      {"SetStatusBarItems", json::Value::array({json::Value(std::vector<std::string>(5000, "model"))}), "状态栏项目过多"},
      {"SaveHooksSettings", json::Value::array({"nowhere", json::Value::array()}), "钩子范围的取值无效"},
      {"SaveHooksSettings", json::Value::array({"global", json::Value::array({{{"event", huge}, {"command", "x"}}})}), "钩子事件的取值无效"},
      {"SetReasoningLanguage", json::Value::array({huge}), "思考语言的取值无效"},
      {"SetDesktopLayoutStyle", json::Value::array({huge}), "布局的取值无效"},
      {"SetDisplayMode", json::Value::array({huge}), "显示密度的取值无效"},
      {"SetPermissionMode", json::Value::array({huge}), "权限模式的取值无效"},
  };
  const std::string hooks_path = hook::GlobalSettingsPath();
  fs::create_directories(fs::path(hooks_path).parent_path());
  std::ofstream(hooks_path) << "{\"hooks\": {}}";
  const std::string before = ReadFile(config::userConfigPath()), hooks_before = ReadFile(hooks_path);
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " → " + c.reason);
    auto r = AppCall(c.method, c.args);
    ASSERT_FALSE(r.ok());
    EXPECT_NE(r.error().Text().find(c.reason), std::string::npos) << r.error().Text().substr(0, 300);
    // The refusal never carries the value back whole.
    EXPECT_LT(r.error().Text().size(), 300u) << r.error().Text().substr(0, 300);
    EXPECT_EQ(ReadFile(config::userConfigPath()), before);
    EXPECT_EQ(ReadFile(hooks_path), hooks_before);
  }
}

// An address an older file holds with a password reaches the page masked, as the proxy's does.
TEST_F(SettingsTest, APasswordInAStoredAddressReachesThePageMasked) {
  WriteUserConfig(UserConfigText() + "\n[[providers]]\nname = \"old\"\nkind = \"openai\"\n"
                  "base_url = \"https://alice:s3cretPW@api.example.com/v1\"\nmodel = \"m\"\napi_key_env = \"OLD_KEY\"\n"
                  "[bot.weixin]\napi_base = \"https://u:s3cretPW@wx.example.com\"\n");
  Start();
  const std::string page = View().dump();
  EXPECT_EQ(page.find("s3cretPW"), std::string::npos) << page;
  EXPECT_NE(page.find("https://alice:********@api.example.com/v1"), std::string::npos) << page;
}

TEST_F(SettingsTest, HooksAreSavedIntoTheirFileWithItsOtherMembersKept) {
  Start();
  const std::string global = hook::GlobalSettingsPath();
  fs::create_directories(fs::path(global).parent_path());
  std::ofstream(global) << "{\"theme\": \"dark\", \"hooks\": {\"Whatever\": [{\"command\": \"gone\"}]}}";
  auto saved = AppCall("SaveHooksSettings", json::Value::array({"global", json::Value::array({
      json::Value{{"event", " Stop "}, {"command", "  echo done  "}},
      json::Value{{"event", "PreToolUse"}, {"command", "   "}}})}));
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  EXPECT_EQ(ReadFile(global),
            "{\n  \"hooks\": {\n    \"Stop\": [\n      {\n        \"command\": \"echo done\"\n      }\n    ]\n  },\n"
            "  \"theme\": \"dark\"\n}\n");
  auto view = AppCall("HooksSettings", json::Value::array({"global"}));
  ASSERT_TRUE(view.ok());
  EXPECT_EQ((*view)["hooks"], json::Value::array({json::Value{{"event", "Stop"}, {"command", "echo done"}}}));
  EXPECT_EQ((*view)["events"].size(), 11u);
  EXPECT_EQ((*view)["trusted"], true);

  const std::string before = ReadFile(global);
  auto lower = AppCall("SaveHooksSettings", json::Value::array({"global", json::Value::array({
      json::Value{{"event", "stop"}, {"command", "x"}}})}));
  ASSERT_FALSE(lower.ok());
  EXPECT_EQ(lower.error().Text(), "钩子事件的取值无效，请从列出的选项中选择");
  EXPECT_EQ(ReadFile(global), before);

  // The active tab is the global workspace's: the project scope has no file.
  auto project = AppCall("HooksSettings", json::Value::array({"PROJECT"}));
  ASSERT_TRUE(project.ok());
  EXPECT_EQ((*project)["scope"], "project");
  EXPECT_EQ((*project)["path"], "");
  EXPECT_EQ((*project)["trusted"], false);
  EXPECT_EQ((*project)["hooks"], json::Value::array());
  for (const char* method : {"SaveHooksSettings", "TrustProjectHooks"}) {
    json::Value args = std::string(method) == "TrustProjectHooks" ? json::Value::array()
                                                                   : json::Value::array({"project", json::Value::array()});
    auto r = AppCall(method, args);
    ASSERT_FALSE(r.ok()) << method;
    EXPECT_EQ(r.error().Text().rfind("请先打开一个案件工作区", 0), 0u) << method << r.error().Text();
  }
}

TEST_F(SettingsTest, TheAppearanceIsResetToLightOnceAndAChosenThemeIsKept) {
  WriteUserConfig(UserConfigText() + "[desktop]\ntheme = \"dark\"\n");
  Start();
  const std::string marker = desktopConfigDir() + "/.desktop-appearance-selection-v2";
  fs::remove(marker);
  auto first = AppCall("DesktopStartupSettings");
  ASSERT_TRUE(first.ok());
  EXPECT_EQ((*first)["desktopTheme"], "light");
  EXPECT_EQ(ReadFile(marker), "v2\ntheme=light\nstyle=\n");
  struct stat st {};
  ASSERT_EQ(::stat(marker.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Chosen on the page, a theme stays at the next start.
  ASSERT_TRUE(Call0("SetDesktopAppearance", json::Value::array({"dark", ""})).ok());
  EXPECT_EQ(ReadFile(marker), "v2\ntheme=dark\nstyle=\n");
  auto again = AppCall("DesktopStartupSettings");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ((*again)["desktopTheme"], "dark");
}

TEST_F(SettingsTest, ADefaultModelOfAProviderWithoutAccessIsRefusedAndTheTabKeepsItsModel) {
  WriteUserConfig(UserConfigText() + "[desktop]\nprovider_access = [\"fake\"]\n");
  Start();
  TabPtr tab = app_->tabs().tabByID(tab_);
  std::string before;
  {
    std::shared_lock lock(app_->tabs().mu);
    before = tab->model;
  }
  const std::string file = ReadFile(config::userConfigPath());
  auto refused = AppCall("SetDefaultModel", json::Value::array({"fake2/m-fake2"}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), "model \"fake2/m-fake2\" is not available because provider \"fake2\" is not added");
  EXPECT_EQ(ReadFile(config::userConfigPath()), file);
  {
    std::shared_lock lock(app_->tabs().mu);
    EXPECT_EQ(tab->model, before);
  }
  ASSERT_TRUE(Call0("SetDefaultModel", json::Value::array({"fake"})).ok());
  EXPECT_EQ(View()["defaultModel"], "fake/m-fake");
  std::shared_lock lock(app_->tabs().mu);
  EXPECT_EQ(tab->model, "fake/m-fake");
}

// A key typed into 设置 for a provider that can check it is checked as the first-use guide checks
// one: kept only once the provider's own balance address took it.
TEST_F(SettingsTest, AKeySavedInSettingsIsCheckedAtItsProviderFirst) {
  WriteUserConfig(UserConfigText() + "\n[[providers]]\nname = \"checked\"\nkind = \"openai\"\nbase_url = \"" +
                  provider_.Url() + "/v1\"\nmodel = \"m\"\napi_key_env = \"CHECKED_KEY\"\nbalance_url = \"" +
                  provider_.Url() + "/user/balance\"\n");
  Start();
  struct Case {
    int status;
    std::string err;  // its head; empty: stored
  } cases[] = {{401, "key refused"}, {403, "key refused"}, {503, "key not checked"},
               {200, ""}};
  for (const Case& c : cases) {
    provider_.On("GET", "/user/balance",
                 c.status == 200 ? vusk::testing::HttpResponse::Json(R"({"is_available":true,"balance_infos":[]})")
                                 : vusk::testing::HttpResponse::Text("no", c.status));
    auto r = Call0("SetProviderKey", json::Value::array({"CHECKED_KEY", "sk-typed"}));
    EXPECT_EQ(r.ok() ? "" : r.error().Text().substr(0, c.err.size()), c.err) << c.status;
    EXPECT_EQ(config::CredentialStored("CHECKED_KEY"), c.err.empty()) << c.status;
    EXPECT_EQ(provider_.Requests().back().Header("Authorization"), "Bearer sk-typed");
  }
}

TEST_F(SettingsTest, ModelsAreShownByTheirProvidersNameAndChosenByTheirIds) {
  const std::string flash = "models = [\"deepseek-v4-flash\"]\n";
  WriteUserConfig(UserConfigText() + Provider("deepseek-flash") + flash + Provider("deepseek-office") + flash +
                  Provider("律所网关"));
  Start();
  // (provider id, the name shown for it, the label of its one model)
  const std::vector<std::array<std::string, 3>> want = {
      {"fake", "fake", "fake / m-fake"},
      {"fake2", "fake2", "fake2 / m-fake2"},
      {"deepseek-flash", "DeepSeek", "DeepSeek / deepseek-v4-flash（deepseek-flash）"},
      {"deepseek-office", "DeepSeek", "DeepSeek / deepseek-v4-flash（deepseek-office）"},
      {"律所网关", "律所网关", "律所网关 / m-律所网关"}};
  const json::Value view = View();
  ASSERT_EQ(view["providers"].size(), want.size()) << view["providers"].dump();
  for (size_t i = 0; i < want.size(); ++i) {
    const json::Value& p = view["providers"][i];
    EXPECT_EQ(p["name"], want[i][0]);
    EXPECT_EQ(p["displayName"], want[i][1]);
    EXPECT_EQ(p["modelLabels"], json::Value::array({want[i][2]})) << p.dump();
  }
  // The composer's model row reads the same labels; what a choice sends back stays the id.
  auto models = AppCall("ModelsForTab", json::Value::array({tab_}));
  ASSERT_TRUE(models.ok()) << models.error().Text();
  ASSERT_EQ(models->size(), want.size()) << models->dump();
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ((*models)[i]["label"], want[i][2]);
    EXPECT_EQ((*models)[i]["ref"], want[i][0] + "/" + view["providers"][i]["models"][0].get<std::string>());
  }
  EXPECT_EQ((*models)[0]["current"], true);
  // Of two alike but for their ids, the one she picked is the one the tab runs.
  ASSERT_TRUE(AppCall("SetModelForTab", json::Value::array({tab_, (*models)[3]["ref"]})).ok());
  auto after = AppCall("ModelsForTab", json::Value::array({tab_}));
  ASSERT_TRUE(after.ok());
  EXPECT_EQ((*after)[3]["current"], true) << after->dump();
  EXPECT_EQ((*after)[2]["current"], false);
}

// The provider view the page sends when it asks which models a provider serves.
json::Value FetchView(const std::string& url) {
  return json::Value{{"name", "fake"}, {"baseUrl", url + "/v1"}, {"apiKeyEnv", "SETTINGS_TEST_KEY"}};
}

TEST_F(SettingsTest, AProvidersModelListIsFetchedWithItsKeyAndAHugeOrMalformedAnswerIsRefused) {
  Start();
  // Keys are read only from the user's credentials file, never from the environment.
  ASSERT_TRUE(config::SetCredential("SETTINGS_TEST_KEY", kProviderKey).ok());
  const std::string file = ReadFile(config::userConfigPath());
  std::string padded = R"({"data":[{"id":"deepseek-chat"}]})";
  padded.append(300 * 1024, ' ');  // still valid JSON once whole, so only a cap refuses it
  struct Case {
    const char* what;
    vusk::testing::HttpResponse reply;
    std::vector<std::string> models;  // expected on success
    const char* error;                // expected part of the error; empty: success
  } cases[] = {
      {"a list", vusk::testing::HttpResponse::Json(
                     R"({"data":[{"id":"deepseek-reasoner"},{"id":" deepseek-chat "},{"id":"deepseek-chat"},)"
                     R"({"id":"text-embedding-3"},{"id":""},{"object":"model"}]})"),
       {"deepseek-chat", "deepseek-reasoner"}, ""},
      {"an empty list", vusk::testing::HttpResponse::Json(R"({"data":[]})"), {}, ""},
      {"too large", vusk::testing::HttpResponse::Json(padded), {}, "answer larger than 256 KiB"},
      {"not JSON", vusk::testing::HttpResponse::Json("{\"data\": [{\"id\""), {}, "fetch models: decode response"},
      {"not an object", vusk::testing::HttpResponse::Json("[1,2]"), {}, "answer is not an object"},
      {"data not a list", vusk::testing::HttpResponse::Json(R"({"data":"m"})"), {}, "\"data\" is not a list"},
      {"an id not a string", vusk::testing::HttpResponse::Json(R"({"data":[{"id":7}]})"), {}, "model id is not a string"},
      {"refused key", vusk::testing::HttpResponse::Json(R"({"error":"bad key"})", 401), {}, "fetch models: status 401"},
  };
  for (const Case& c : cases) {
    provider_.ClearRequests();
    provider_.On("GET", "/v1/models", c.reply);
    auto r = AppCall("FetchProviderModels", json::Value::array({FetchView(provider_.Url())}));
    if (*c.error == '\0') {
      ASSERT_TRUE(r.ok()) << c.what << ": " << r.error().Text();
      EXPECT_EQ(r->get<std::vector<std::string>>(), c.models) << c.what;
    } else {
      ASSERT_FALSE(r.ok()) << c.what;
      EXPECT_NE(r.error().Text().find(c.error), std::string::npos) << c.what << ": " << r.error().Text();
      EXPECT_EQ(r.error().Text().find(kProviderKey), std::string::npos) << c.what;
    }
    const std::vector<vusk::testing::CapturedRequest> sent = provider_.Requests();
    ASSERT_FALSE(sent.empty()) << c.what;
    EXPECT_EQ(sent.front().Header("Authorization"), std::string("Bearer ") + kProviderKey) << c.what;
  }
  EXPECT_EQ(ReadFile(config::userConfigPath()), file);  // asking saves nothing

  // A key set for the provider is kept from another host: said so, not that the key is missing.
  provider_.ClearRequests();
  auto foreign = AppCall("FetchProviderModels", json::Value::array({FetchView("https://models.example.invalid")}));
  ASSERT_FALSE(foreign.ok());
  EXPECT_EQ(foreign.error().Text().rfind("密钥只会发送给该服务商自己的地址", 0), 0u) << foreign.error().Text();
  EXPECT_TRUE(provider_.Requests().empty());
}

// A provider that takes the connection and never answers.
void Stall(vusk::testing::HttpTestServer& provider) {
  vusk::testing::StreamedResponse stalled;
  stalled.content_type = "application/json";
  stalled.stall_before = std::chrono::minutes(2);
  provider.On("GET", "/v1/models", stalled);
}

TEST_F(SettingsTest, AStalledProviderEndsAtTheWindowsEarlierDeadline) {
  Start();
  Stall(provider_);
  auto [window, cancel] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(1500));
  app_->account().SetWindowContext(window);
  const auto began = std::chrono::steady_clock::now();
  auto r = AppCall("FetchProviderModels", json::Value::array({FetchView(provider_.Url())}));
  const auto took = std::chrono::steady_clock::now() - began;
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("deadline exceeded"), std::string::npos) << r.error().Text();
  EXPECT_LT(took, std::chrono::seconds(10));
}

TEST_F(SettingsTest, AStalledProviderIsWaitedForItsFullFifteenSecondsThenRefused) {
  Start();
  Stall(provider_);
  const auto began = std::chrono::steady_clock::now();
  auto r = AppCall("FetchProviderModels", json::Value::array({FetchView(provider_.Url())}));
  const auto took = std::chrono::steady_clock::now() - began;
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().Text().find("fetch models: request failed"), std::string::npos) << r.error().Text();
  EXPECT_GE(took, std::chrono::milliseconds(14500));
  EXPECT_LT(took, std::chrono::seconds(45));
}

TEST_F(SettingsTest, TheMetricsSwitchIsStoredTakesEffectAndAFailedSaveLeavesItAsItWas) {
  // Metrics never run in a development build, so this App is a released one that sends nothing.
  Start({.version = "1.0.0", .channel = "qa", .supportDir = home_->root() + "/support"});
  const std::string path = config::userConfigPath();
  // Off until the lawyer turns it on.
  EXPECT_EQ(View()["metrics"], false);
  EXPECT_EQ(app_->metrics(), nullptr);
  struct Step {
    bool on;
    const char* stored;
  } steps[] = {{false, "off"}, {true, "on"}, {true, "on"}, {false, "off"}};
  std::shared_ptr<MetricsAggregator> kept;
  for (const Step& s : steps) {
    ASSERT_TRUE(Call0("SetDesktopMetrics", json::Value::array({s.on})).ok()) << s.stored;
    EXPECT_EQ(ReadFile(path).find("metrics = true") != std::string::npos, s.on) << s.stored;
    EXPECT_EQ(View()["metrics"], s.on) << s.stored;
    EXPECT_EQ(app_->metrics() != nullptr, s.on) << s.stored;
    // Switching on twice keeps the one aggregator and what it has counted.
    if (s.on && kept) {
      EXPECT_EQ(app_->metrics(), kept);
    }
    kept = app_->metrics();
  }

  // A file that cannot be saved over leaves both the file and the running switch as they were.
  ASSERT_TRUE(Call0("SetDesktopMetrics", json::Value::array({true})).ok());
  const std::shared_ptr<MetricsAggregator> running = app_->metrics();
  ASSERT_TRUE(running);
  const std::string broken = "default_model = \"fake\"\n[desktop\nmetrics = true\n";
  WriteUserConfig(broken);
  for (bool on : {false, true}) {
    EXPECT_FALSE(Call0("SetDesktopMetrics", json::Value::array({on})).ok()) << on;
    EXPECT_EQ(ReadFile(path), broken) << on;
    EXPECT_EQ(app_->metrics(), running) << on;
  }
}

}  // namespace
}  // namespace vusk::desktop
