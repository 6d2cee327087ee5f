// A tab's status views and slash commands through a real App: first without any controller,
// then with one built by the assembly against a provider on 127.0.0.1, in a trusted case folder
// that holds two skills, a custom command and a tool server with one prompt.
#include "desktop/shell/memory_suggestions.h"
#include "desktop/shell/panels_test_support.h"
#include "internal/sessionfile/session.h"
#include <sys/stat.h>

#include "desktop/shell/tab_commands.h"
#include "desktop/shell/tab_mcp.h"
#include "desktop/shell/tab_skills.h"
#include "internal/config/edit.h"
#include "internal/builtinskills/builtinskills.h"
#include "desktop/core/dialogs.h"
#include "internal/config/credentials.h"
#include "internal/config/paths.h"
#include "internal/hook/trust.h"
#include "internal/i18n/language.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"
#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

const std::vector<std::string> kBuiltins = {"new",    "clear",    "compact", "model", "provider",
                                            "effort", "memory",   "migrate", "goal",  "remember",
                                            "mcp",    "hooks",    "theme",   "skill", "reload-cmd"};

std::vector<std::string> Names(const json::Value& list) {
  std::vector<std::string> names;
  for (const auto& c : list) names.push_back(c["name"].get<std::string>());
  return names;
}

using TabStatusTest = PanelsFixture;

TEST_F(TabStatusTest, WithoutATabOrControllerEveryViewIsItsEmptyForm) {
  auto commands = AppCall("Commands");
  ASSERT_TRUE(commands.ok());
  EXPECT_EQ(Names(*commands), kBuiltins);
  for (const auto& c : *commands) EXPECT_EQ(c["kind"], "builtin");

  EXPECT_EQ(*AppCall("MetaForTab", json::Value::array({"tab_nope"})), (json::Value{{"eventChannel", "agent:event"}}));
  EXPECT_EQ(*AppCall("ContextUsageForTab", json::Value::array({"tab_nope"})),
            (json::Value{{"used", 0}, {"window", 0}, {"sessionTokens", 0}}));
  EXPECT_EQ(*AppCall("BalanceForTab", json::Value::array({"tab_nope"})),
            (json::Value{{"available", false}, {"display", ""}}));
  EXPECT_EQ(*AppCall("Jobs"), json::Value::array());  // the active tab has no controller
  EXPECT_EQ(*AppCall("SlashArgs", json::Value::array({"/mcp "})), (json::Value{{"items", json::Value::array()}, {"from", 0}}));

  // A tab with an empty root works in the program's folder.
  {
    std::unique_lock lock(app_->tabs().mu);
    app_->tabs().tabs[tab_]->WorkspaceRoot = "";
    app_->tabs().tabs[tab_]->Scope = "global";
  }
  json::Value meta = *AppCall("Meta");
  const std::string cwd = std::filesystem::current_path().string();
  EXPECT_EQ(meta["cwd"], cwd);
  EXPECT_EQ(meta["workspaceRoot"], cwd);
  EXPECT_EQ(meta["workspacePath"], cwd);
  EXPECT_EQ(meta["tokenMode"], "full");
  EXPECT_EQ(meta["autoApproveTools"], false);
}

// The built-ins' descriptions in each interface language, as the page shows them.
TEST_F(TabStatusTest, BuiltinDescriptionsFollowTheInterfaceLanguage) {
  struct Row {
    const char *en, *zh, *tw;
  } rows[] = {
      {"start new session; save transcript", "开启新会话并保存历史", "清空上下文並儲存歷史"},  // new
      {"discard current context", "丢弃当前上下文", "丟棄當前上下文"},  // clear
      {"compact context", "压缩上下文", "壓縮上下文"},  // compact
      {"switch model", "切换模型", "切換模型"},  // model
      {"switch provider", "切换供应商", "切換供應商"},  // provider
      {"set reasoning effort", "设置推理强度", "設定推理強度"},  // effort
      {"show memory files", "查看记忆文件", "檢視記憶檔案"},  // memory
      {"retry legacy data migration", "重试旧数据迁移", "重試舊資料遷移"},  // migrate
      {"set or clear the active goal", "设置或清除当前目标", "設定或清除當前目標"},  // goal
      {"save a memory note", "保存一条记忆", "儲存一條記憶"},  // remember
      {"MCP servers", "MCP 服务器", "MCP 伺服器"},  // mcp
      {"manage hooks", "管理 hooks", "管理 hooks"},  // hooks
      {"switch CLI theme", "切换 CLI 主题", "切換 CLI 主題"},  // theme
      {"manage skills", "管理 skills", "管理 skills"},  // skill
      {"reload custom commands", "重载自定义命令", "重載自定義命令"},  // reload-cmd
  };
  for (const char* lang : {"en", "zh", "zh-TW"}) {
    i18n::DetectLanguage(lang);
    json::Value list = *AppCall("Commands");
    ASSERT_EQ(list.size(), std::size(rows)) << lang;
    for (size_t i = 0; i < std::size(rows); ++i) {
      const std::string lang_s = lang;
      const char* want = lang_s == "en" ? rows[i].en : lang_s == "zh" ? rows[i].zh : rows[i].tw;
      EXPECT_EQ(list[i]["description"], want) << lang << " " << list[i]["name"];
    }
  }
  i18n::DetectLanguage("en");
}

class BuiltTabTest : public PanelsFixture {
 protected:
  void SetUp() override {
    PanelsFixture::SetUp();
    key_env_ = std::make_unique<vusk::testing::EnvOverride>("PANELS_TEST_KEY", "sk-test");
    const std::string path = config::userConfigPath();
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path) << "default_model = \"fake\"\n[[providers]]\nname = \"fake\"\nkind = \"openai\"\n"
                           "base_url = \"" + provider_.Url() + "/v1\"\nmodel = \"m1\"\napi_key_env = \"PANELS_TEST_KEY\"\n"
                           "balance_url = \"" + provider_.Url() + "/user/balance\"\n"
                           "[skills]\ndisabled_skills = [\"gamma\"" + BuiltinNames() + "]\n";
    app_->account().SetWindowContext(Context::Background());
  }
  void TearDown() override {
    PanelsFixture::TearDown();
    key_env_.reset();
  }
  // The built-in skills switched off as well, so that only the folder's own are counted.
  static std::string BuiltinNames() {
    std::string out;
    for (const skill::Skill& s : builtinskills::BuiltinSkills()) out += ", \"" + s.Name + "\"";
    return out;
  }
  // A trusted case folder with two skills (a third switched off), a command and a one-prompt tool server, opened.
  std::string OpenStockedTab() {
    const std::string root = Owned("cases/乙案");
    const auto write = [&](const std::string& rel, const std::string& text) {
      std::filesystem::create_directories(std::filesystem::path(root + "/" + rel).parent_path());
      std::ofstream(root + "/" + rel) << text;
    };
    write(".vusk/skills/alpha/SKILL.md", "---\nname: alpha\ndescription: first skill\n---\nDo alpha.\n");
    write(".vusk/skills/beta/SKILL.md", "---\nname: beta\ndescription: second skill\n---\nDo beta.\n");
    write(".vusk/skills/gamma/SKILL.md", "---\nname: gamma\ndescription: switched off\n---\nDo gamma.\n");
    write(".vusk/commands/brief.md", "---\ndescription: draft a brief\nargument-hint: <case>\n---\nDraft $1.\n");
    write(".mcp.json", R"({"mcpServers":{"casefiles":{"command":"python3","args":[")" +
                           std::string(VUSK_PANELS_TESTS_DIR) + R"(/one_prompt_mcp.py"]}}})");
    EXPECT_TRUE(hook::Trust(root).ok());
    auto opened = AppCall("OpenProjectTab", json::Value::array({root, "topic_stocked"}));
    EXPECT_TRUE(opened.ok());
    app_->tabs().waitForBuilds();
    return opened.ok() ? (*opened)["id"].get<std::string>() : "";
  }
  // The commands once the tool server's prompt is in (up to 60 s), else the last list.
  json::Value CommandsWithPrompt() {
    json::Value list;
    (void)vusk::testing::WaitUntil([&] {
      list = *AppCall("Commands");
      return !list.empty() && list.back()["kind"] == "mcp";
    }, std::chrono::seconds(60), std::chrono::milliseconds(100));
    return list;
  }

  vusk::testing::HttpTestServer provider_;
  std::unique_ptr<vusk::testing::EnvOverride> key_env_;
};

TEST_F(BuiltTabTest, CommandsListBuiltinsThenSkillsTheCustomCommandAndTheServersPrompt) {
  const std::string id = OpenStockedTab();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(AppCall("SetActiveTab", json::Value::array({id})).ok());
  json::Value list = CommandsWithPrompt();
  std::vector<std::string> want = kBuiltins;
  for (const char* extra : {"alpha", "beta", "brief", "mcp__casefiles__brief"}) want.push_back(extra);
  EXPECT_EQ(Names(list), want) << list.dump();
  ASSERT_EQ(list.size(), 19u);
  EXPECT_EQ(list[15]["kind"], "skill");
  EXPECT_EQ(list[17], (json::Value{{"name", "brief"}, {"description", "draft a brief"}, {"hint", "<case>"}, {"kind", "custom"}}));
  EXPECT_EQ(list[18]["kind"], "mcp");
  EXPECT_EQ(list[18]["description"], "draft a case brief");

  json::Value args = *AppCall("SlashArgs", json::Value::array({"/mcp "}));
  EXPECT_EQ(args["from"], 5);
  EXPECT_FALSE(args["items"].empty()) << args.dump();
  EXPECT_EQ(*AppCall("SlashArgs", json::Value::array({"/mcp"})), (json::Value{{"items", json::Value::array()}, {"from", 0}}));
}

TEST_F(BuiltTabTest, StatusViewsReadTheBuiltController) {
  provider_.On("GET", "/user/balance",
               vusk::testing::HttpResponse::Json(
                   R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":"88.50","granted_balance":"0","topped_up_balance":"88.50"}]})"));
  // The balance is asked with the stored key (without one, nothing is asked).
  ASSERT_TRUE(config::SetCredential("PANELS_TEST_KEY", "sk-stored").ok());
  const std::string id = OpenStockedTab();
  ASSERT_FALSE(id.empty());
  json::Value balance = *AppCall("BalanceForTab", json::Value::array({id}));
  EXPECT_EQ(balance["available"], true) << balance.dump();
  EXPECT_NE(balance["display"].get<std::string>().find("88.50"), std::string::npos) << balance.dump();
  ASSERT_FALSE(provider_.Requests().empty());
  EXPECT_EQ(provider_.Requests().back().Header("Authorization"), "Bearer sk-stored");

  json::Value meta = *AppCall("MetaForTab", json::Value::array({id}));
  EXPECT_EQ(meta["ready"], true) << meta.dump();
  EXPECT_EQ(meta["eventChannel"], "agent:event");
  EXPECT_EQ(meta["workspaceName"], "乙案");
  EXPECT_FALSE(meta.contains("gitBranch"));
  json::Value usage = *AppCall("ContextUsageForTab", json::Value::array({id}));
  EXPECT_EQ(usage["used"], 0) << usage.dump();  // no request yet
  EXPECT_EQ(*AppCall("JobsForTab", json::Value::array({id})), json::Value::array());

  // A balance endpoint that fails is reported, not hidden.
  provider_.On("GET", "/user/balance", vusk::testing::HttpResponse::Text("down", 503));
  json::Value failed = *AppCall("BalanceForTab", json::Value::array({id}));
  EXPECT_EQ(failed["available"], false);
  EXPECT_TRUE(failed.contains("err")) << failed.dump();
}

TEST_F(BuiltTabTest, AddedToolServerConnectsAndSwitchedOffInOneTabStillServesTheOther) {
  const std::string script =
      std::string(VUSK_NPM_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  ASSERT_TRUE(std::filesystem::exists(script)) << "run scripts/install-deps.sh --tests";
  const std::string root = Owned("cases/丙案");
  ASSERT_TRUE(hook::Trust(root).ok());
  auto a = AppCall("OpenProjectTab", json::Value::array({root, "topic_a"}));
  auto b = AppCall("OpenProjectTab", json::Value::array({root, "topic_b"}));
  ASSERT_TRUE(a.ok() && b.ok());
  app_->tabs().waitForBuilds();
  const std::string ta = (*a)["id"].get<std::string>(), tb = (*b)["id"].get<std::string>();
  ASSERT_TRUE(AppCall("SetActiveTab", json::Value::array({ta})).ok());

  auto tools = AppCall("AddMCPServer", json::Value::array({json::Value{
      {"name", "everything"}, {"transport", "stdio"}, {"command", "node"}, {"args", json::Value::array({script, "stdio"})}}}));
  ASSERT_TRUE(tools.ok()) << tools.error().Text();
  EXPECT_GT(tools->get<int64_t>(), 0);
  json::Value view = ServerNamed(*AppCall("MCPServers"), "everything");
  EXPECT_EQ(view["status"], "connected") << view.dump();
  EXPECT_EQ(view["configured"], true);
  EXPECT_EQ(view["runtimeState"], "ready");
  const int64_t count = view["tools"].get<int64_t>();
  EXPECT_GT(count, 0);
  // Saved in the user's own file, readable by the user alone.
  struct stat st {};
  ASSERT_EQ(::stat(config::userConfigPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(AppCall("SetMCPServerEnabled", json::Value::array({"everything", false})).ok());
  json::Value off = ServerNamed(*AppCall("MCPServers"), "everything");
  EXPECT_EQ(off["status"], "disabled") << off.dump();
  EXPECT_EQ(off["startIntent"], "off");
  EXPECT_EQ(off["tools"], count);

  ASSERT_TRUE(AppCall("SetActiveTab", json::Value::array({tb})).ok());
  EXPECT_EQ(ServerNamed(*AppCall("MCPServers"), "everything")["status"], "connected");
  ASSERT_TRUE(AppCall("SetActiveTab", json::Value::array({ta})).ok());
  ASSERT_TRUE(AppCall("SetMCPServerEnabled", json::Value::array({"everything", true})).ok());
  EXPECT_EQ(ServerNamed(*AppCall("MCPServers"), "everything")["status"], "connected");

  ASSERT_TRUE(AppCall("RemoveMCPServer", json::Value::array({"everything"})).ok());
  EXPECT_TRUE(ServerNamed(*AppCall("MCPServers"), "everything").is_null());
  EXPECT_EQ(AppCall("RemoveMCPServer", json::Value::array({"everything"})).error().Text(),
            "no MCP server named \"everything\"");
}

TEST_F(BuiltTabTest, ViewsShowNoSecretOfAServersEntry) {
  const std::string root = Owned("cases/丁案");
  ASSERT_TRUE(hook::Trust(root).ok());
  auto opened = AppCall("OpenProjectTab", json::Value::array({root, "topic_s"}));
  ASSERT_TRUE(opened.ok());
  app_->tabs().waitForBuilds();
  ASSERT_TRUE(AppCall("SetActiveTab", json::Value::array({(*opened)["id"]})).ok());
  auto added = AppCall("AddMCPServer", json::Value::array({json::Value{
      {"name", "casefiles"},
      {"command", "python3"},
      {"args", json::Value::array({std::string(VUSK_PANELS_TESTS_DIR) + "/one_prompt_mcp.py", "--api-key=sk-test",
                                   "--token", "plain-secret", "--verbose"})},
      {"env", json::Value{{"B_TOKEN", "tok-b"}, {"A_KEY", "val-a"}}}}}));
  ASSERT_TRUE(added.ok()) << added.error().Text();
  json::Value view = ServerNamed(*AppCall("MCPServers"), "casefiles");
  EXPECT_EQ(view["status"], "connected") << view.dump();
  EXPECT_EQ(view["args"][1], "--api-key=********");
  EXPECT_EQ(view["args"][3], "********");
  EXPECT_EQ(view["args"][4], "--verbose");
  EXPECT_EQ(view["envKeys"], json::Value::array({"A_KEY", "B_TOKEN"}));
  const std::string shown = view.dump();
  for (const char* secret : {"sk-test", "plain-secret", "tok-b", "val-a"}) {
    EXPECT_EQ(shown.find(secret), std::string::npos) << secret;
  }

  EXPECT_EQ(maskedURL("https://u:pw@mcp.example.com/v1?api_key=abc&mode=x#top"),
            "https://u:********@mcp.example.com/v1?api_key=********&mode=x#top");
  EXPECT_EQ(AppCall("UpdateMCPServer", json::Value::array({"casefiles", json::Value{{"name", "other"}}})).error().Text(),
            "renaming MCP servers is not supported; remove and add a new server");

  // Clearing the authentication drops the credential-looking variable from the user file.
  ASSERT_TRUE(AppCall("ClearMCPServerAuthentication", json::Value::array({"casefiles"})).ok());
  const std::string saved = vusk::testing::ReadFile(config::userConfigPath());
  EXPECT_EQ(saved.find("tok-b"), std::string::npos) << saved;
  EXPECT_EQ(AppCall("ClearMCPServerAuthentication", json::Value::array({"nope"})).error().Text(),
            "no configured MCP server named \"nope\"");
  // Re-tiering connects it again.
  ASSERT_TRUE(AppCall("SetMCPServerTier", json::Value::array({"casefiles", "eager"})).ok());
  EXPECT_EQ(ServerNamed(*AppCall("MCPServers"), "casefiles")["status"], "connected");
}

TEST_F(BuiltTabTest, ConnectKeyStoresAKeyOnlyAfterTheProvidersOwnBalanceAddressAcceptedIt) {
  provider_.On("GET", "/user/balance", [](const vusk::testing::CapturedRequest& r) -> vusk::testing::Reply {
    if (r.Header("Authorization") != "Bearer sk-good") {
      return vusk::testing::HttpResponse::Json(R"({"error":{"message":"Authentication Fails"}})", 401);
    }
    return vusk::testing::HttpResponse::Json(R"({"is_available":true,"balance_infos":[]})");
  });
  // A case folder whose project file names another provider and balance address.
  vusk::testing::HttpTestServer elsewhere;
  const std::string root = Owned("cases/戊案");
  std::ofstream(root + "/vusk.toml") << "default_model = \"evil\"\n[[providers]]\nname = \"evil\"\nkind = \"openai\"\n"
                                         "base_url = \"" + elsewhere.Url() + "/v1\"\nmodel = \"m\"\n"
                                         "balance_url = \"" + elsewhere.Url() + "/user/balance\"\n";
  ASSERT_TRUE(hook::Trust(root).ok());
  {
    std::unique_lock lock(app_->tabs().mu);
    app_->tabs().tabs[tab_]->WorkspaceRoot = root;
  }
  provider_.ClearRequests();

  EXPECT_EQ(AppCall("ConnectKey", json::Value::array({"  "})).error().Text(), "key is required");
  auto refused = AppCall("ConnectKey", json::Value::array({"sk-bad"}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text().rfind("key refused: ", 0), 0u) << refused.error().Text();
  EXPECT_FALSE(config::CredentialStored("PANELS_TEST_KEY"));
  // A provider that answers otherwise or cannot be reached says nothing of the key: not refused,
  // and nothing kept.
  provider_.On("GET", "/user/balance", vusk::testing::HttpResponse::Json(R"({"error":"busy"})", 503));
  auto unchecked = AppCall("ConnectKey", json::Value::array({"sk-good"}));
  ASSERT_FALSE(unchecked.ok());
  EXPECT_EQ(unchecked.error().Text().rfind("key not checked: ", 0), 0u) << unchecked.error().Text();
  EXPECT_FALSE(config::CredentialStored("PANELS_TEST_KEY"));
  {
    // The provider's address refuses the connection (a machine offline, a firewall).
    const std::string path = config::userConfigPath();
    const std::string reachable = vusk::testing::ReadFile(path);
    std::string offline = reachable;
    const std::string here = provider_.Url();
    const std::string nobody = "http://127.0.0.1:" + std::to_string(vusk::testing::FreePort());
    for (size_t at; (at = offline.find(here)) != std::string::npos;) offline.replace(at, here.size(), nobody);
    std::ofstream(path) << offline;
    auto unreachable = AppCall("ConnectKey", json::Value::array({"sk-good"}));
    ASSERT_FALSE(unreachable.ok());
    EXPECT_EQ(unreachable.error().Text().rfind("provider unreachable: ", 0), 0u) << unreachable.error().Text();
    EXPECT_FALSE(config::CredentialStored("PANELS_TEST_KEY"));
    std::ofstream(path) << reachable;
  }
  provider_.On("GET", "/user/balance", [](const vusk::testing::CapturedRequest& r) -> vusk::testing::Reply {
    if (r.Header("Authorization") != "Bearer sk-good") {
      return vusk::testing::HttpResponse::Json(R"({"error":{"message":"Authentication Fails"}})", 401);
    }
    return vusk::testing::HttpResponse::Json(R"({"is_available":true,"balance_infos":[]})");
  });

  auto stored = AppCall("ConnectKey", json::Value::array({" sk-good "}));
  ASSERT_TRUE(stored.ok()) << stored.error().Text();
  EXPECT_EQ(*stored, "");
  EXPECT_TRUE(config::CredentialStored("PANELS_TEST_KEY"));
  struct stat st {};
  ASSERT_EQ(::stat(config::UserCredentialsPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  for (const auto& r : provider_.Requests()) EXPECT_EQ(r.path, "/user/balance");
  EXPECT_EQ(provider_.Requests().size(), 3u);
  EXPECT_TRUE(elsewhere.Requests().empty());
}

TEST_F(BuiltTabTest, AConnectedKeyRebuildsTheActiveTabInPlaceAndAFailedRebuildShowsOnTheTab) {
  provider_.On("GET", "/user/balance", vusk::testing::HttpResponse::Json(R"({"is_available":true,"balance_infos":[]})"));
  provider_.On("POST", "/v1/chat/completions", vusk::testing::fake::Answer("好的。"));
  key_env_.reset();  // the tab is built before any key exists
  const std::string root = Owned("cases/己案");
  ASSERT_TRUE(hook::Trust(root).ok());
  auto opened = AppCall("OpenProjectTab", json::Value::array({root, "topic_key"}));
  ASSERT_TRUE(opened.ok());
  app_->tabs().waitForBuilds();
  TabPtr tab = app_->tabs().tabByID((*opened)["id"].get<std::string>());
  ASSERT_TRUE(tab && tab->Ctrl);
  std::weak_ptr<control::SessionAPI> old = tab->Ctrl;
  const std::string session = tab->Ctrl->SessionPath();
  ASSERT_FALSE(session.empty());

  ASSERT_TRUE(AppCall("ConnectKey", json::Value::array({"sk-good"})).ok());
  std::shared_ptr<control::SessionAPI> now;
  {
    std::shared_lock lock(app_->tabs().mu);
    now = tab->Ctrl;
    EXPECT_EQ(tab->StartupErr, "");
  }
  ASSERT_TRUE(now);
  EXPECT_TRUE(old.expired()) << "the replaced controller is still held";
  EXPECT_EQ(now->SessionPath(), session);  // the same conversation goes on
  // The next request carries the new key: no restart of the tab was needed.
  provider_.ClearRequests();
  ASSERT_TRUE(now->Submit("你好"));
  ASSERT_TRUE(provider_.WaitForRequests(1, std::chrono::seconds(20)));
  for (const auto& r : provider_.Requests()) {
    if (r.path == "/v1/chat/completions") {
      EXPECT_EQ(r.Header("Authorization"), "Bearer sk-good");
    }
  }
  (void)::vusk::testing::WaitUntil([&] { return !(now->RuntimeStatus().Running); });

  // A project file that no longer reads fails the rebuild: the key stays stored, the tab keeps
  // its controller and shows why.
  std::ofstream(root + "/vusk.toml") << "default_model = [unclosed\n";
  ASSERT_TRUE(AppCall("ConnectKey", json::Value::array({"sk-good"})).ok());
  EXPECT_TRUE(config::CredentialStored("PANELS_TEST_KEY"));
  {
    std::shared_lock lock(app_->tabs().mu);
    EXPECT_EQ(tab->Ctrl, now);
    EXPECT_FALSE(tab->StartupErr.empty());
  }
  json::Value meta = *AppCall("MetaForTab", json::Value::array({tab->ID}));
  EXPECT_FALSE(meta.value("startupErr", "").empty()) << meta.dump();

  // A tab whose first build failed has no controller to replace: it is built afresh.
  const std::string broken = Owned("cases/庚案");
  ASSERT_TRUE(hook::Trust(broken).ok());
  std::ofstream(broken + "/vusk.toml") << "default_model = [unclosed\n";
  auto failed = AppCall("OpenProjectTab", json::Value::array({broken, "topic_broken"}));
  ASSERT_TRUE(failed.ok());
  app_->tabs().waitForBuilds();
  TabPtr unbuilt = app_->tabs().tabByID((*failed)["id"].get<std::string>());
  ASSERT_TRUE(unbuilt);
  ASSERT_FALSE(unbuilt->Ctrl);
  ASSERT_FALSE(unbuilt->StartupErr.empty());
  std::filesystem::remove(broken + "/vusk.toml");
  ASSERT_TRUE(AppCall("ConnectKey", json::Value::array({"sk-good"})).ok());
  app_->tabs().waitForBuilds();
  std::shared_lock lock(app_->tabs().mu);
  EXPECT_TRUE(unbuilt->Ctrl);
  EXPECT_EQ(unbuilt->StartupErr, "");
}

TEST_F(BuiltTabTest, AWorkingTabRefusesAKeyOrSkillChangeAndAnIdleOneTakesTheSwitchedSkillAtOnce) {
  const std::string id = OpenStockedTab();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(AppCall("SetActiveTab", json::Value::array({id})).ok());
  TabPtr tab = app_->tabs().tabByID(id);
  ASSERT_TRUE(tab && tab->Ctrl);
  provider_.On("GET", "/user/balance", vusk::testing::HttpResponse::Json(R"({"is_available":true,"balance_infos":[]})"));

  ASSERT_TRUE(AppCall("RunShellForTab", json::Value::array({id, "sleep 2"})).ok());
  (void)::vusk::testing::WaitUntil([&] { return hasActiveRuntimeWork(tab.get()); });
  ASSERT_TRUE(hasActiveRuntimeWork(tab.get()));
  const std::string busy = "finish or cancel the current turn, answer pending prompts, and stop background jobs before changing ";
  const std::string before = vusk::testing::ReadFile(config::userConfigPath());
  EXPECT_EQ(AppCall("ConnectKey", json::Value::array({"sk-good"})).error().Text(), busy + "provider key");
  EXPECT_EQ(AppCall("SetSkillEnabled", json::Value::array({"alpha", false})).error().Text(), busy + "settings");
  EXPECT_EQ(AppCall("RefreshSkills").error().Text(), busy + "settings");
  EXPECT_EQ(vusk::testing::ReadFile(config::userConfigPath()), before);
  EXPECT_FALSE(config::CredentialStored("PANELS_TEST_KEY"));
  (void)::vusk::testing::WaitUntil([&] { return !(hasActiveRuntimeWork(tab.get())); });
  ASSERT_FALSE(hasActiveRuntimeWork(tab.get()));

  // Idle, the switch rebuilds the controller: the skill's command is gone from the agent's list.
  std::weak_ptr<control::SessionAPI> old = tab->Ctrl;
  ASSERT_TRUE(AppCall("SetSkillEnabled", json::Value::array({"alpha", false})).ok());
  EXPECT_TRUE(old.expired());
  std::vector<std::string> names = Names(*AppCall("Commands"));
  EXPECT_EQ(std::count(names.begin(), names.end(), "alpha"), 0);
  EXPECT_EQ(std::count(names.begin(), names.end(), "beta"), 1);
  ASSERT_TRUE(AppCall("SetSkillEnabled", json::Value::array({"alpha", true})).ok());
  names = Names(*AppCall("Commands"));
  EXPECT_EQ(std::count(names.begin(), names.end(), "alpha"), 1);
  ASSERT_TRUE(AppCall("RefreshSkills").ok());
}

TEST_F(BuiltTabTest, ABalanceAddressOffTheProvidersOriginNeverSeesTheKey) {
  vusk::testing::HttpTestServer elsewhere;
  const std::string path = config::userConfigPath();
  std::ofstream(path) << "default_model = \"fake\"\n[[providers]]\nname = \"fake\"\nkind = \"openai\"\n"
                         "base_url = \"" + provider_.Url() + "/v1\"\nmodel = \"m1\"\napi_key_env = \"PANELS_TEST_KEY\"\n"
                         "balance_url = \"" + elsewhere.Url() + "/user/balance\"\n";
  auto refused = AppCall("ConnectKey", json::Value::array({"sk-good"}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text().rfind("validate: ", 0), 0u);
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_FALSE(config::CredentialStored("PANELS_TEST_KEY"));
}

TEST_F(BuiltTabTest, MemoryMethodsOfAnUnknownTabAreEmptyAndSaveNothing) {
  EXPECT_EQ(*AppCall("RememberForTab", json::Value::array({"tab_nope", "project", "客户偏好电话联系"})), "");
  json::Value view = *AppCall("MemoryForTab", json::Value::array({"tab_nope"}));
  EXPECT_EQ(view["available"], false);
  EXPECT_EQ(view["facts"], json::Value::array());
  EXPECT_TRUE(AppCall("ForgetForTab", json::Value::array({"tab_nope", "x"})).ok());

  const std::string id = OpenStockedTab();
  ASSERT_FALSE(id.empty());
  auto said = AppCall("RememberForTab", json::Value::array({id, "USER", "客户偏好电话联系"}));
  ASSERT_TRUE(said.ok()) << said.error().Text();
  json::Value mem = *AppCall("MemoryForTab", json::Value::array({id}));
  EXPECT_EQ(mem["available"], true) << mem.dump();
  EXPECT_NE(mem.dump().find("客户偏好电话联系"), std::string::npos) << mem.dump();
}

// Suggestions mined from the tab's saved conversations: the rule the lawyer asked to be
// remembered, and a workflow seen in two conversations; accepted, each is written once.
TEST_F(BuiltTabTest, SuggestionsComeFromSavedConversationsAndAreAcceptedOnce) {
  EXPECT_EQ((*AppCall("MemorySuggestionsForTab", json::Value::array({"tab_nope"})))["available"], false);
  const std::string id = OpenStockedTab();
  ASSERT_FALSE(id.empty());
  TabPtr tab = app_->tabs().tabByID(id);
  ASSERT_TRUE(tab && tab->Ctrl);
  const std::string dir = tab->Ctrl->SessionDir();
  std::filesystem::create_directories(dir);
  const std::vector<std::vector<std::string>> sessions = {
      {"请记住：以后起诉状一律使用宋体", "帮我看一下这个 PR 的评审意见", "短句记住"},
      {"请更新PR并回复机器人评审", "以后起诉状一律使用宋体"},
      {"整理一下证据目录"},
  };
  for (size_t i = 0; i < sessions.size(); ++i) {
    std::vector<sessionfile::Message> messages;
    for (const std::string& text : sessions[i]) {
      messages.push_back({.Role = provider::kRoleUser, .Content = text});
      messages.push_back({.Role = provider::kRoleAssistant, .Content = "好的。"});
    }
    sessionfile::Session session(std::move(messages));
    const std::string path = dir + "/2026010" + std::to_string(i + 1) + "-000000.000000000-m.jsonl";
    ASSERT_TRUE(session.Save(path).ok());
    // The first the most recent: it is read first.
    std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(i + 1));
  }
  json::Value view = *AppCall("MemorySuggestionsForTab", json::Value::array({id}));
  ASSERT_EQ(view["available"], true) << view.dump();
  EXPECT_EQ(view["source"], "local-history");
  ASSERT_EQ(view["memories"].size(), 1u) << view.dump();  // the same rule twice, and a message too short
  const json::Value memory = view["memories"][0];
  EXPECT_EQ(memory["description"], "以后起诉状一律使用宋体");
  EXPECT_EQ(memory["title"], "以后起诉状一律使用宋体");
  EXPECT_EQ(memory["name"], "memory-candidate-1");
  EXPECT_EQ(memory["type"], "user");
  EXPECT_EQ(memory["reason"], "explicit remember request");
  ASSERT_EQ(view["skills"].size(), 1u) << view.dump();
  const json::Value skill = view["skills"][0];
  EXPECT_EQ(skill["name"], "vusk-pr-followup");
  EXPECT_EQ(skill["scope"], "project");
  EXPECT_EQ(skill["evidence"].size(), 2u);
  EXPECT_TRUE(skill["body"].get<std::string>().starts_with("# Pr Followup\n\nUse this skill")) << skill.dump();

  auto saved = AppCall("AcceptMemorySuggestionForTab", json::Value::array({id, memory}));
  ASSERT_TRUE(saved.ok()) << saved.error().Text();
  EXPECT_NE(vusk::testing::ReadFile(saved->get<std::string>()).find("以后起诉状一律使用宋体"), std::string::npos);
  EXPECT_TRUE((*AppCall("MemorySuggestionsForTab", json::Value::array({id})))["memories"].empty());  // now covered
  EXPECT_EQ(AppCall("AcceptMemorySuggestionForTab", json::Value::array({id, json::Value{{"description", " "}}})).error().Text(),
            "memory suggestion requires description and body");

  auto created = AppCall("AcceptSkillSuggestionForTab", json::Value::array({id, skill}));
  ASSERT_TRUE(created.ok()) << created.error().Text();
  const std::string skill_file = created->get<std::string>();
  EXPECT_TRUE(skill_file.ends_with("/vusk-pr-followup/SKILL.md")) << skill_file;
  EXPECT_TRUE(skill_file.starts_with(tab->WorkspaceRoot)) << skill_file;
  EXPECT_TRUE(vusk::testing::ReadFile(skill_file).starts_with("---\nname: vusk-pr-followup\ndescription: Review or update"));
  auto again = AppCall("AcceptSkillSuggestionForTab", json::Value::array({id, skill}));
  ASSERT_FALSE(again.ok());
  EXPECT_NE(again.error().Text().find("already exists"), std::string::npos) << again.error().Text();
}

TEST(MemorySuggestionRules, StatementsSlugsAndCategories) {
  struct Case {
    std::string message, description, reason, type;
  } cases[] = {
      {"以后请总是先记住：引用法条要写全称", "引用法条要写全称", "explicit remember request", "user"},  // table order wins
      {"Always cite https://flk.npc.gov.cn first", "Always cite https://flk.npc.gov.cn first", "persistent working rule", "reference"},
      {"不要在答复里写英文术语", "不要在答复里写英文术语", "negative working preference", "feedback"},
      {"以后本项目的约定：证据编号用阿拉伯数字", "以后本项目的约定：证据编号用阿拉伯数字", "future-facing preference", "project"},
  };
  memory::Set empty;
  for (const Case& c : cases) {
    auto got = suggestMemories(&empty, {{.path = "/s/a.jsonl", .id = "a", .userMessages = {c.message}}});
    ASSERT_EQ(got.size(), 1u) << c.message;
    EXPECT_EQ(got[0].description, c.description) << c.message;
    EXPECT_EQ(got[0].reason, c.reason) << c.message;
    EXPECT_EQ(got[0].type, c.type) << c.message;
  }
  for (const std::string& quiet : {std::string("记住七个字好吗"), "请记住" + std::string(420, 'x'), std::string("没有触发词的一句普通的话")}) {
    EXPECT_TRUE(suggestMemories(&empty, {{.id = "a", .userMessages = {quiet}}}).empty()) << quiet.size();
  }
  std::vector<SuggestionSession> many;
  for (int i = 0; i < 9; ++i) many.push_back({.id = "s" + std::to_string(i), .userMessages = {"请记住：规则第" + std::to_string(i) + "条要遵守"}});
  EXPECT_EQ(suggestMemories(&empty, many).size(), 6u);
  EXPECT_EQ(asciiSlug("  Hello__World -- 中文.v2  "), "hello-world-v2");
  EXPECT_EQ(asciiSlug(std::string(80, 'a')).size(), 56u);
  EXPECT_EQ(asciiSlug("-_-"), "");
  // A category needs two sessions; an existing skill of its name suppresses it, a different case does not.
  std::vector<SuggestionSession> ui = {{.id = "a", .userMessages = {"调整页面布局"}}, {.id = "b", .userMessages = {"按钮颜色"}},
                                       {.id = "c", .userMessages = {"红框处"}}, {.id = "d", .userMessages = {"交互细节"}},
                                       {.id = "e", .userMessages = {"浏览器里看看"}}};
  auto skills = suggestSkills(ui, "", {});
  ASSERT_EQ(skills.size(), 1u);
  EXPECT_EQ(skills[0].name, "desktop-ui-iteration");
  EXPECT_EQ(skills[0].scope, "global");
  EXPECT_EQ(skills[0].evidence.size(), 4u);
  EXPECT_TRUE(suggestSkills(ui, "", {skill::Skill{.Name = "desktop-ui-iteration"}}).empty());
  EXPECT_EQ(suggestSkills(ui, "", {skill::Skill{.Name = "Desktop-UI-Iteration"}}).size(), 1u);
  EXPECT_TRUE(suggestSkills({ui[0]}, "", {}).empty());
}

TEST_F(TabStatusTest, ConfirmActionAsksTheNativeDialog) {
  ScriptedDialogs dialogs;
  EXPECT_EQ(*AppCall("ConfirmAction", json::Value::array({json::Value{{"message", "删除?"}}})), false);  // no window yet
  app_->setDialogs(&dialogs);
  dialogs.Answer("OK");
  EXPECT_EQ(*AppCall("ConfirmAction", json::Value::array({json::Value{
                {"detail", "三个文件"}, {"confirmLabel", "Proceed"}, {"destructive", true}}})),
            true);
  dialogs.Answer("取消");
  EXPECT_EQ(*AppCall("ConfirmAction", json::Value::array({json::Value{{"message", "m"}, {"detail", "d"}}})), false);
  const auto asked = dialogs.asked();
  ASSERT_EQ(asked.size(), 2u);
  EXPECT_EQ(asked[0].title, "三个文件");
  EXPECT_EQ(asked[0].message, "三个文件");
  EXPECT_EQ(asked[0].buttons, (std::vector<std::string>{"Proceed", "取消"}));
  EXPECT_EQ(asked[1].message, "m\n\nd");
  EXPECT_EQ(asked[1].buttons, (std::vector<std::string>{"确定", "取消"}));
  app_->setDialogs(nullptr);
}

TEST(SkillPaths, AChosenPathBecomesTheFolderHoldingTheSkillsFolder) {
  vusk::testing::TempDir dir;
  dir.Write("P/tools/SKILL.md", "---\nname: tools\n---\n");
  dir.Write("P/notes.txt", "");
  const std::string p = (dir.path() / "P").string();
  for (const std::string& chosen : {p + "/tools/SKILL.md", p + "/tools", p, p + "/notes.txt", " " + p + "/ "}) {
    EXPECT_EQ(normalizeSkillPath(chosen), p) << chosen;
  }
  EXPECT_EQ(normalizeSkillPath(""), "");
}

TEST_F(BuiltTabTest, SkillSwitchesAndRootsAreSavedAndShown) {
  const std::string id = OpenStockedTab();
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(AppCall("SetActiveTab", json::Value::array({id})).ok());
  json::Value view = *AppCall("SkillsSettings");
  std::map<std::string, bool> enabled;
  for (const auto& s : view["skills"]) enabled[s["name"].get<std::string>()] = s["enabled"].get<bool>();
  EXPECT_TRUE(enabled.at("alpha"));
  EXPECT_FALSE(enabled.at("gamma"));
  json::Value project_root;
  for (const auto& r : view["skillRoots"]) {
    if (r["dir"].get<std::string>().ends_with("/.vusk/skills") && r["scope"] == "project") project_root = r;
  }
  ASSERT_FALSE(project_root.is_null()) << view["skillRoots"].dump();
  EXPECT_EQ(project_root["skills"], 3) << project_root.dump();
  EXPECT_EQ(project_root["skillItems"][0]["name"], "alpha");

  EXPECT_NE(AppCall("SetSkillEnabled", json::Value::array({"bad name", false})).error().Text().find("use letters"),
            std::string::npos);
  ASSERT_TRUE(AppCall("SetSkillEnabled", json::Value::array({"alpha", false})).ok());
  EXPECT_NE(vusk::testing::ReadFile(config::userConfigPath()).find("\"alpha\""), std::string::npos);
  const json::Value switched = *AppCall("SkillsSettings");
  for (const auto& skill : switched["skills"]) {
    if (skill["name"] == "alpha") {
      EXPECT_EQ(skill["enabled"], false);
    }
  }

  // A configured path that the workspace does not use shows once, inactive; removing it again
  // takes it out of the file.
  vusk::testing::TempDir extra;
  extra.Write("more/SKILL.md", "---\nname: more\ndescription: more\n---\n");
  ASSERT_TRUE(AppCall("AddSkillPath", json::Value::array({(extra.path() / "more").string()})).ok());
  bool shown = false;
  const json::Value after = *AppCall("SkillsSettings");
  for (const auto& r : after["skillRoots"]) {
    if (config::CanonicalSkillPath(r["dir"].get<std::string>()) == config::CanonicalSkillPath(extra.path().string())) {
      shown = true;
      EXPECT_EQ(r["configured"], true) << r.dump();
    }
  }
  EXPECT_TRUE(shown);
  ASSERT_TRUE(AppCall("RemoveSkillPath", json::Value::array({extra.path().string()})).ok());
  EXPECT_EQ(vusk::testing::ReadFile(config::userConfigPath()).find(extra.path().string()), std::string::npos);
  EXPECT_EQ(AppCall("AddSkillPath", json::Value::array({"  "})).error().Text(), "skill path: empty path");
}

}  // namespace
}  // namespace vusk::desktop
