// The legal research route of the active tab's workspace and the change of the primary source:
// the view over a configuration, and the bound methods through a real App whose tab has a real
// `vusk serve` child whose configuration commit can be refused.
#include "desktop/research/legal_research_routing.h"

#include <sys/stat.h>

#include <atomic>
#include <mutex>
#include <utility>
#include <fstream>

#include <gtest/gtest.h>

#include "desktop/serve/loopback_http.h"
#include "desktop/serve/tab_serve_proc.h"
#include "desktop/shell/panels_test_support.h"
#include "internal/base/format.h"
#include "internal/config/paths.h"
#include "internal/hook/trust.h"
#include "tests/support/http_test_server.h"
#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

namespace fs = std::filesystem;

config::PluginEntry Server(const std::string& name, const std::string& url, std::optional<bool> auto_start = {}) {
  config::PluginEntry e;
  e.Name = name;
  e.Type = "http";
  e.URL = url;
  e.AutoStart = auto_start;
  return e;
}

const std::string kPkulawURL = "https://mcp.pkulaw.com/mcp";
const std::string kYuandianURL = "https://mcp.chineselaw.com/mcp";
const std::string kWKURL = "https://mcp.wkinfo.com.cn/mcp";

TEST(LegalResearchRoutingViewTest, RouteOfTheConfiguredAndEnabledConnectors) {
  EXPECT_EQ(legalResearchRoutingJSON(legalResearchRoutingView(nullptr, {})),
            json::Parse(R"({"primary":"","effective":"","fallbacks":[],"sources":[]})").value());

  config::Config cfg;
  cfg.Plugins = {Server(" pk-a ", kPkulawURL), Server("notes", "https://notes.example/mcp"),
                 Server("wk", kWKURL), Server("pk-a", kPkulawURL + "?v=2"), Server("pk-b", kPkulawURL),
                 Server("yd", kYuandianURL, false)};
  struct Case {
    std::string name, configured;
    std::set<std::string> disabled;
    std::string primary;
    std::string effective;
    std::vector<std::string> fallbacks;
  } cases[] = {
      // An unrecognised choice shows as PKULaw; the other enabled sources follow in file order.
      {"unrecognised primary", "lexis", {}, "pkulaw", "pkulaw", {"wk"}},
      {"aliased primary", " 威科 ", {}, "wk", "wk", {"pkulaw"}},
      // Switched off in the tab, a source stays configured but is consulted no more.
      {"primary switched off", "pkulaw", {" pk-a ", "pk-a", "pk-b"}, "pkulaw", "wk", {}},
      {"all switched off", "", {" pk-a ", "pk-a", "pk-b", "wk"}, "pkulaw", "", {}},
      // Yuandian's one server does not start by itself: it is neither configured nor routed to.
      {"primary not starting", "yuandian", {}, "yuandian", "pkulaw", {"wk"}},
  };
  for (const Case& c : cases) {
    cfg.Desktop.PrimaryLegalSource = c.configured;
    const json::Value v = legalResearchRoutingJSON(legalResearchRoutingView(&cfg, c.disabled));
    EXPECT_EQ(v["primary"], c.primary) << c.name;
    EXPECT_EQ(v["effective"], c.effective) << c.name;
    EXPECT_EQ(v["fallbacks"], json::Value(c.fallbacks)) << c.name;
    EXPECT_EQ(v["sources"], json::Parse(R"j([
      {"id":"pkulaw","label":"北大法宝(PKULaw)","configured":true,"servers":["pk-a","pk-b"]},
      {"id":"yuandian","label":"元典(Yuandian)","configured":false,"servers":null},
      {"id":"wk","label":"威科先行(WK)","configured":true,"servers":["wk"]}])j").value())
        << c.name;
  }

  // No server on a legal database: the known sources are listed, none is consulted.
  config::Config plain;
  plain.Plugins = {Server("notes", "https://notes.example/mcp"), Server("fake", "https://pkulaw.com.example/mcp")};
  const json::Value v = legalResearchRoutingJSON(legalResearchRoutingView(&plain, {}));
  EXPECT_EQ(v["primary"], "pkulaw");
  EXPECT_EQ(v["effective"], "");
  EXPECT_EQ(v["fallbacks"], json::Value::array());
  ASSERT_EQ(v["sources"].size(), 3u);
  for (const auto& source : v["sources"]) EXPECT_EQ(source["configured"], false) << source.dump();
}

// The bytes and permission bits of a file, or nothing when it is absent.
struct FileState {
  bool present = false;
  std::string bytes;
  mode_t mode = 0;
  bool operator==(const FileState&) const = default;
};
FileState StateOf(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return {};
  return {true, vusk::testing::ReadFile(path), static_cast<mode_t>(st.st_mode & 07777)};
}

class RoutingAppTest : public AppFixture {
 protected:
  void SetUp() override {
    AccountFixture::SetUp();
    key_env_ = std::make_unique<vusk::testing::EnvOverride>("ROUTING_TEST_KEY", "sk-test");
    binary_env_ = std::make_unique<vusk::testing::EnvOverride>("VUSK_BINARY", VUSK_BINARY);
    user_ = config::userConfigPath();
    fs::create_directories(fs::path(user_).parent_path());
    std::ofstream(user_) << "default_model = \"fake\"\n[sandbox]\nbash = \"off\"\n[[providers]]\nname = \"fake\"\n"
                            "kind = \"openai\"\nbase_url = \"" + provider_.Url() + "/v1\"\nmodel = \"m1\"\n"
                            "api_key_env = \"ROUTING_TEST_KEY\"\n"
                            "[[plugins]]\nname = \"pkulaw\"\ntype = \"http\"\nurl = \"" + kPkulawURL + "\"\n"
                            "[[plugins]]\nname = \"wk\"\ntype = \"http\"\nurl = \"" + kWKURL + "\"\nauto_start = false\n";
    ::chmod(user_.c_str(), 0600);
    AppOptions options;
    options.serve.reloadPost = [this](const std::string& addr, const std::string& token, const std::string& path,
                                      const std::string& body) -> Status {
      {
        std::lock_guard lock(posts_mu_);
        posts_.push_back(path);
      }
      if (path == "/reload-config/commit" && refuse_commit_.exchange(false)) {
        return Error::New(std::string(kReloadUnavailable));
      }
      auto r = loopbackRequest({.addr = addr, .token = token, .method = "POST", .path = path, .body = body});
      if (!r.ok() || r->status < 200 || r->status > 299) return Error::New(std::string(kReloadUnavailable));
      return Ok();
    };
    StartApp(std::move(options));
    app_->account().SetWindowContext(Context::Background());
    ASSERT_TRUE(AppSignIn("good").ok());
    DropAllTabs();

    root_ = Owned("cases/检索案");
    mcpjson_ = root_ + "/.mcp.json";
    std::ofstream(mcpjson_) << R"({"mcpServers":{"yuandian":{"type":"http","url":")" + kYuandianURL + R"("}}})";
    ::chmod(mcpjson_.c_str(), 0640);
    ASSERT_TRUE(hook::Trust(root_).ok());
    auto tab = AppCall("OpenProjectTab", json::Value::array({root_, "topic_a"}));
    ASSERT_TRUE(tab.ok()) << tab.error().Text();
    app_->tabs().waitForBuilds();
    tab_ = (*tab)["id"].get<std::string>();
    ASSERT_TRUE(AppCall("SetActiveTab", json::Value::array({tab_})).ok());
  }
  void TearDown() override {
    AppFixture::TearDown();
    binary_env_.reset();
    key_env_.reset();
  }
  Result<json::Value> Set(const std::string& name) {
    return AppCall("SetPrimaryLegalResearchSource", json::Value::array({name}));
  }
  json::Value Get() {
    auto v = AppCall("GetLegalResearchRouting", json::Value::array());
    EXPECT_TRUE(v.ok()) << v.error().Text();
    return v.ok() ? *v : json::Value();
  }
  std::pair<FileState, FileState> Files() const { return {StateOf(user_), StateOf(mcpjson_)}; }
  // The reload requests since the last call.
  std::vector<std::string> TakePosts() {
    std::lock_guard lock(posts_mu_);
    return std::exchange(posts_, {});
  }

  vusk::testing::HttpTestServer provider_;
  std::unique_ptr<vusk::testing::EnvOverride> key_env_, binary_env_;
  std::atomic<bool> refuse_commit_{false};
  std::mutex posts_mu_;
  std::vector<std::string> posts_;  // paths of the reload requests to the children
  std::string user_, root_, mcpjson_, tab_;
};

TEST_F(RoutingAppTest, AChoiceIsSavedAndARefusedCommitPutsTheFilesBackAndReloadsAgain) {
  json::Value first = Get();
  EXPECT_EQ(first["primary"], "pkulaw");
  EXPECT_EQ(first["effective"], "pkulaw");
  EXPECT_EQ(first["fallbacks"], json::Value::array({"yuandian"}));
  EXPECT_EQ(first["sources"][1]["servers"], json::Value::array({"yuandian"}));
  EXPECT_EQ(first["sources"][2]["configured"], false);  // WK does not start by itself

  // Saved in the user file, reloaded into the tab, and shown by a second read.
  ASSERT_TRUE(app_->tabServe().ensure(tab_).ok());
  (void)TakePosts();
  auto chosen = Set("元典");
  ASSERT_TRUE(chosen.ok()) << chosen.error().Text();
  EXPECT_EQ((*chosen)["primary"], "yuandian");
  EXPECT_EQ((*chosen)["effective"], "yuandian");
  EXPECT_EQ((*chosen)["fallbacks"], json::Value::array({"pkulaw"}));
  EXPECT_EQ(TakePosts(), (std::vector<std::string>{"/reload-config/prepare", "/reload-config/commit"}));
  EXPECT_NE(vusk::testing::ReadFile(user_).find("primary_legal_source = \"yuandian\""), std::string::npos);
  EXPECT_EQ(Get(), *chosen);

  // The child refuses the commit: both files byte for byte and mode as they were, and the
  // runtime reloaded once more from them.
  const auto before = Files();
  ASSERT_TRUE(before.first.present && before.second.present);
  refuse_commit_ = true;
  auto refused = Set("北大法宝");
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().Text(), std::string(kReloadUnconfirmed));
  EXPECT_EQ(Files(), before);
  // The refused commit is aborted and the child restarted on the tab's profile; the runtime is
  // then reloaded from the restored files.
  EXPECT_EQ(TakePosts(), (std::vector<std::string>{"/reload-config/prepare", "/reload-config/commit",
                                                   "/reload-config/abort", "/reload-config/prepare", "/reload-config/commit",
                                                   "/reload-config/prepare", "/reload-config/commit"}));
  EXPECT_EQ(Get()["primary"], "yuandian");

  // Accepted the next time, under another of its names.
  auto again = Set(" PKU-Law ");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ((*again)["primary"], "pkulaw");
  EXPECT_EQ(Get()["effective"], "pkulaw");
  EXPECT_EQ(StateOf(mcpjson_), before.second);
}

TEST_F(RoutingAppTest, RefusedChoicesLeaveTheFilesUntouched) {
  const auto before = Files();
  const std::string busy =
      "finish or cancel the current turn, answer pending prompts, and stop background jobs before changing primary "
      "legal research source";
  struct Case {
    std::string name, source, error;
    std::function<void()> plant, clear;
  } cases[] = {
      {"unknown", " lexis", "未知法律调研来源 \" lexis\""},
      {"not starting by itself", "wk", "请先启用威科先行(WK)连接器"},
      // The project's tool servers are not read through a link; the user file is, but is never
      // captured (or written) through one.
      {"project file a link", "元典",
       "mcp config " + mcpjson_ + ": open " + mcpjson_ + ": a symbolic link on the path is not followed",
       [&] {
         fs::rename(mcpjson_, mcpjson_ + ".real");
         fs::create_symlink(mcpjson_ + ".real", mcpjson_);
       },
       [&] {
         fs::remove(mcpjson_);
         fs::rename(mcpjson_ + ".real", mcpjson_);
       }},
      {"user file a link", "元典", "cannot snapshot non-regular or oversized config " + Quote(user_),
       [&] {
         fs::rename(user_, user_ + ".real");
         fs::create_symlink(user_ + ".real", user_);
       },
       [&] {
         fs::remove(user_);
         fs::rename(user_ + ".real", user_);
       }},
      {"work in the tab", "元典", busy,
       [&] {
         TabPtr tab = app_->tabs().tabByID(tab_);
         ASSERT_TRUE(AppCall("RunShellForTab", json::Value::array({tab_, "sleep 2"})).ok());
         ASSERT_TRUE(vusk::testing::WaitUntil([&] { return hasActiveRuntimeWork(tab.get()); }));
       },
       [&] {
         TabPtr tab = app_->tabs().tabByID(tab_);
         ASSERT_TRUE(vusk::testing::WaitUntil([&] { return !hasActiveRuntimeWork(tab.get()); }));
       }},
  };
  for (const Case& c : cases) {
    if (c.plant) c.plant();
    auto refused = Set(c.source);
    ASSERT_FALSE(refused.ok()) << c.name;
    EXPECT_EQ(refused.error().Text(), c.error) << c.name;
    if (c.clear) c.clear();
    EXPECT_EQ(Files(), before) << c.name;
  }

  // Switched off in the tab, PKULaw stays configured but Yuandian is consulted first.
  ASSERT_TRUE(AppCall("SetMCPServerEnabled", json::Value::array({"pkulaw", false})).ok());
  json::Value v = Get();
  EXPECT_EQ(v["primary"], "pkulaw");
  EXPECT_EQ(v["effective"], "yuandian");
  EXPECT_EQ(v["fallbacks"], json::Value::array());
  EXPECT_EQ(v["sources"][0]["configured"], true);
  EXPECT_EQ(v["sources"][0]["servers"], json::Value::array({"pkulaw"}));
}

TEST_F(RoutingAppTest, WithoutATabTheWorkingFolderIsTheWorkspace) {
  DropAllTabs();
  vusk::testing::TempDir dir;
  std::ofstream(dir / ".mcp.json") << R"({"mcpServers":{"wk-here":{"type":"http","url":")" + kWKURL + R"("}}})";
  ASSERT_TRUE(hook::Trust(dir.path().string()).ok());
  const fs::path cwd = fs::current_path();
  fs::current_path(dir.path());
  json::Value v = Get();
  auto chosen = Set("威科先行");
  fs::current_path(cwd);
  EXPECT_EQ(v["effective"], "pkulaw");
  EXPECT_EQ(v["sources"][2]["servers"], json::Value::array({"wk-here"}));
  ASSERT_TRUE(chosen.ok()) << chosen.error().Text();
  EXPECT_EQ((*chosen)["effective"], "wk");
  EXPECT_EQ((*chosen)["fallbacks"], json::Value::array({"pkulaw"}));
  EXPECT_NE(vusk::testing::ReadFile(user_).find("primary_legal_source = \"wk\""), std::string::npos);
}

}  // namespace
}  // namespace vusk::desktop
