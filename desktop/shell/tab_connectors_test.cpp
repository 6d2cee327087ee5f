// Changes of a legal-research connector through a real App with two tabs of one case folder
// that share the installed server-everything, and a real `vusk serve` child whose reload can be
// refused: every tab is rebuilt at once, and a refused reload or an unreadable configuration
// file leaves the files as they were.
#include <sys/stat.h>

#include <atomic>
#include <fstream>
#include <thread>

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

// Compared with the whole error text, so any change of its wording must be made here too.
const std::string kBusy =
    "finish or cancel the current turn, answer pending prompts, and stop background jobs before changing legal research connector";

// Two tabs, `a_` and `b_`, stand on the one folder `root_`, with `a_` active between steps. Reload
// posts to the serve children pass through a hook that counts them and can refuse one.
class ConnectorTest : public AppFixture {
 protected:
  // The environment and the configuration file must be in place before StartApp, and the hook must
  // be in the options handed to it. The account fixture's set-up is called directly because the
  // app is started here with those options.
  void SetUp() override {
    AccountFixture::SetUp();
    key_env_ = std::make_unique<vusk::testing::EnvOverride>("CONNECTOR_TEST_KEY", "sk-test");
    binary_env_ = std::make_unique<vusk::testing::EnvOverride>("VUSK_BINARY", VUSK_BINARY);
    const std::string path = config::userConfigPath();
    fs::create_directories(fs::path(path).parent_path());
    std::ofstream(path) << "default_model = \"fake\"\n[sandbox]\nbash = \"off\"\n[[providers]]\nname = \"fake\"\n"
                           "kind = \"openai\"\nbase_url = \"" + provider_.Url() + "/v1\"\nmodel = \"m1\"\n"
                           "api_key_env = \"CONNECTOR_TEST_KEY\"\n";
    AppOptions options;
    // Each post is counted, refused ones included. The exchange makes a refusal one-shot: the
    // first prepare after the flag is set fails without reaching the child, and later ones go
    // through. Any other failure, a transport error or a status outside 200 to 299, becomes
    // kReloadUnavailable.
    options.serve.reloadPost = [this](const std::string& addr, const std::string& token, const std::string& path,
                                      const std::string& body) -> Status {
      ++posts_;
      if (path == "/reload-config/prepare" && refuse_prepare_.exchange(false)) return Error::New("prepare refused");
      auto r = loopbackRequest({.addr = addr, .token = token, .method = "POST", .path = path, .body = body});
      if (!r.ok() || r->status < 200 || r->status > 299) return Error::New(std::string(kReloadUnavailable));
      return Ok();
    };
    StartApp(std::move(options));
    app_->account().SetWindowContext(Context::Background());
    ASSERT_TRUE(AppSignIn("good").ok());
    DropAllTabs();

    const std::string script =
        std::string(VUSK_NPM_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
    ASSERT_TRUE(fs::exists(script)) << "run scripts/install-deps.sh --tests";
    root_ = Owned("cases/研案");
    ASSERT_TRUE(hook::Trust(root_).ok());
    auto a = AppCall("OpenProjectTab", json::Value::array({root_, "topic_a"}));
    auto b = AppCall("OpenProjectTab", json::Value::array({root_, "topic_b"}));
    ASSERT_TRUE(a.ok() && b.ok());
    // Tabs get their controllers from background builds; the tests read those controllers, so the
    // builds must have ended.
    app_->tabs().waitForBuilds();
    a_ = (*a)["id"].get<std::string>();
    b_ = (*b)["id"].get<std::string>();
    // AddMCPServer names no tab, so the active one is chosen first.
    ASSERT_TRUE(AppCall("SetActiveTab", json::Value::array({a_})).ok());
    auto tools = AppCall("AddMCPServer", json::Value::array({json::Value{
        {"name", "everything"}, {"command", "node"}, {"args", json::Value::array({script, "stdio"})}}}));
    ASSERT_TRUE(tools.ok()) << tools.error().Text();
  }
  // The app goes down before the overrides, so it never runs without the variables it was started
  // with.
  void TearDown() override {
    AppFixture::TearDown();
    binary_env_.reset();
    key_env_.reset();
  }
  // The result shares ownership: a caller that keeps it keeps the old controller alive through a
  // rebuild.
  std::shared_ptr<control::SessionAPI> Ctrl(const std::string& id) {
    TabPtr tab = app_->tabs().tabByID(id);
    std::shared_lock lock(app_->tabs().mu);
    return tab ? tab->Ctrl : nullptr;
  }
  std::vector<std::string> SwitchedOff(const std::string& id) {
    TabPtr tab = app_->tabs().tabByID(id);
    std::shared_lock lock(app_->tabs().mu);
    return tab ? tab->disabledMCP : std::vector<std::string>{};
  }
  // The shared server as the tab lists it.
  json::Value Everything(const std::string& id) {
    // MCPServers takes no tab id, so the tab is made active for the reading and `a_` is put back
    // afterwards.
    EXPECT_TRUE(AppCall("SetActiveTab", json::Value::array({id})).ok());
    json::Value v = ServerNamed(*AppCall("MCPServers"), "everything");
    EXPECT_TRUE(AppCall("SetActiveTab", json::Value::array({a_})).ok());
    return v;
  }
  Result<json::Value> AddConnector() {
    return AppCall("AddMCPServer", json::Value::array({json::Value{
        {"name", "pkulaw"}, {"transport", "http"}, {"url", "https://mcp.pkulaw.com/mcp?token=abc"}}}));
  }

  vusk::testing::HttpTestServer provider_;
  std::unique_ptr<vusk::testing::EnvOverride> key_env_, binary_env_;
  // Atomic because the reload hook may run on another thread than the test body.
  std::atomic<bool> refuse_prepare_{false};
  std::atomic<int> posts_{0};
  std::string root_, a_, b_;
};

TEST_F(ConnectorTest, AChangeRebuildsEveryTabAndARefusedReloadPutsTheFilesBack) {
  // Weak pointers, so that the test itself does not keep the old controllers alive; expiry then
  // shows that nothing else holds them either.
  std::weak_ptr<control::SessionAPI> old_a = Ctrl(a_), old_b = Ctrl(b_);
  auto added = AddConnector();
  ASSERT_TRUE(added.ok()) << added.error().Text();
  EXPECT_EQ(*added, 0);
  EXPECT_NE(vusk::testing::ReadFile(config::userConfigPath()).find("mcp.pkulaw.com"), std::string::npos);
  // Both tabs run on new controllers, the old ones let go; the shared server serves both still.
  EXPECT_TRUE(old_a.expired());
  EXPECT_TRUE(old_b.expired());
  for (const std::string& id : {a_, b_}) {
    json::Value v = Everything(id);
    EXPECT_EQ(v["status"], "connected") << v.dump();
    EXPECT_GT(v["tools"].get<int64_t>(), 0);
  }

  // With a child whose reload is refused, an edit leaves the files and the shared server as
  // they were.
  ASSERT_TRUE(app_->tabServe().ensure(a_).ok());
  // Taken after the successful add, so the text to be restored already contains the connector with
  // its first address.
  const std::string before = vusk::testing::ReadFile(config::userConfigPath());
  refuse_prepare_ = true;
  auto refused = AppCall("UpdateMCPServer", json::Value::array({"pkulaw", json::Value{
      {"transport", "http"}, {"url", "https://mcp.pkulaw.com/v2"}}}));
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().Text().find("prepare refused"), std::string::npos) << refused.error().Text();
  EXPECT_EQ(vusk::testing::ReadFile(config::userConfigPath()), before);
  EXPECT_EQ(Everything(a_)["status"], "connected");

  // Switched off in a tab, the children's configuration is reloaded and no controller rebuilt;
  // a reconnect takes the switch off again and rebuilds every tab.
  const auto kept = Ctrl(a_);
  // Counting from here leaves out the earlier posts, the refused prepare among them.
  int posts = posts_;
  ASSERT_TRUE(AppCall("SetMCPServerEnabled", json::Value::array({"pkulaw", false})).ok());
  EXPECT_EQ(posts_ - posts, 2);
  // `kept` still owns the controller, so a new one cannot reuse its address; equality here and
  // inequality after the reconnect therefore tell truly whether a rebuild took place.
  EXPECT_EQ(Ctrl(a_), kept);
  EXPECT_EQ(SwitchedOff(a_), std::vector<std::string>{"pkulaw"});
  ASSERT_TRUE(AppCall("ReconnectMCPServer", json::Value::array({"pkulaw"})).ok());
  EXPECT_NE(Ctrl(a_), kept);
  EXPECT_TRUE(SwitchedOff(a_).empty());

  // Accepted, a removal reaches the child and the files.
  posts = posts_;
  ASSERT_TRUE(AppCall("RemoveMCPServer", json::Value::array({"pkulaw"})).ok());
  EXPECT_GE(posts_ - posts, 2);  // prepare and commit
  // The bare name also occurs in the connector's address, so this finds a leftover of either.
  EXPECT_EQ(vusk::testing::ReadFile(config::userConfigPath()).find("pkulaw"), std::string::npos);
  // Removing one connector must not cost the other tab its shared server.
  EXPECT_GT(Everything(b_)["tools"].get<int64_t>(), 0);
}

TEST_F(ConnectorTest, WorkInAnyTabOrAnUnreadableConfigurationFileRefusesTheChangeBeforeAnythingIsWritten) {
  TabPtr b = app_->tabs().tabByID(b_);
  // The two seconds give the add something to collide with. The wait's result is dropped, since
  // work that never started would let the add succeed and fail the next assertion.
  ASSERT_TRUE(AppCall("RunShellForTab", json::Value::array({b_, "sleep 2"})).ok());
  (void)::vusk::testing::WaitUntil([&] { return hasActiveRuntimeWork(b.get()); });
  const std::string user = config::userConfigPath();
  const std::string before = vusk::testing::ReadFile(user);
  auto busy = AddConnector();
  ASSERT_FALSE(busy.ok());
  EXPECT_EQ(busy.error().Text(), kBusy);  // the work is in the other tab
  EXPECT_EQ(vusk::testing::ReadFile(user), before);
  (void)::vusk::testing::WaitUntil([&] { return !(hasActiveRuntimeWork(b.get())); });
  // The cases below expect a different refusal, which remaining work would hide behind the busy
  // one.
  ASSERT_FALSE(hasActiveRuntimeWork(b.get()));

  const std::string mcpjson = root_ + "/.mcp.json", project = root_ + "/vusk.toml";
  // Each case puts something unacceptable at one configuration path, and `clear` undoes it. The
  // three paths differ, so the user file, the project file and .mcp.json are each checked. The
  // large file holds 9 << 20 = 9437184 filler bytes and is refused for size alone, being a regular
  // file.
  struct Case {
    std::string name, path;
    std::function<void()> plant, clear;
  } cases[] = {
      {"a FIFO", mcpjson, [&] { ASSERT_EQ(::mkfifo(mcpjson.c_str(), 0600), 0); }, [&] { fs::remove(mcpjson); }},
      {"a link", user,
       [&] {
         // The real file is moved aside and linked back, so its contents remain readable through
         // the path; the refusal is for the link itself.
         fs::rename(user, user + ".real");
         fs::create_symlink(user + ".real", user);
       },
       [&] {
         // Removing the path deletes only the link, which frees the name for the real file.
         fs::remove(user);
         fs::rename(user + ".real", user);
       }},
      {"9 MiB", project, [&] { std::ofstream(project) << "# " << std::string(9 << 20, 'x') << "\n"; },
       [&] { fs::remove(project); }},
  };
  for (const Case& c : cases) {
    c.plant();
    auto refused = AddConnector();
    ASSERT_FALSE(refused.ok()) << c.name;
    // The error must name the planted path, which shows that this file and no other caused the
    // refusal.
    EXPECT_EQ(refused.error().Text(), "cannot snapshot non-regular or oversized config " + Quote(c.path)) << c.name;
    // Cleared before the comparison, so the user file is read as a regular file again and the next
    // case meets one obstacle only.
    c.clear();
    EXPECT_EQ(vusk::testing::ReadFile(user), before) << c.name;
  }
  // The same request now succeeds, so the refusals came from the planted files and left nothing
  // behind that blocks a change.
  ASSERT_TRUE(AddConnector().ok());
}

}  // namespace
}  // namespace vusk::desktop
