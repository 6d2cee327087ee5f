// Tool servers and language servers of built controllers, against small python3 servers that
// each keep a "sleep" child (so /proc shows whether anything outlived its controller), a
// server that never answers, and clangd.
#include "internal/boot/assembly_servers.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <mutex>
#include <sstream>

#include "internal/boot/assembly.h"
#include "internal/boot/server_launch.h"
#include "internal/config/load.h"
#include "internal/legalrouting/legalrouting.h"
#include "internal/plugin/cache.h"
#include "internal/plugin/naming.h"
#include "internal/plugin/startup_stats.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace vusk::boot {
namespace {

using namespace std::chrono_literals;

// Answers the handshake and the tool list (one tool, "echo"), says hello on standard error and
// keeps `sleep $FAKE_SLEEP` running as its child.
constexpr const char* kServer = R"PY(
import json, os, subprocess, sys
subprocess.Popen(["sleep", os.environ["FAKE_SLEEP"]])
sys.stderr.write("diag from %s\n" % os.environ["FAKE_NAME"]); sys.stderr.flush()
def send(m):
    sys.stdout.write(json.dumps(m) + "\n"); sys.stdout.flush()
for line in sys.stdin:
    m = json.loads(line)
    meth, mid = m.get("method"), m.get("id")
    if meth == "initialize":
        send({"jsonrpc": "2.0", "id": mid, "result": {"capabilities": {"tools": {}}}})
    elif meth == "tools/list":
        send({"jsonrpc": "2.0", "id": mid, "result": {"tools": [{"name": "echo", "description": "echo"}]}})
    elif meth == "tools/call":
        text = "%s:%s" % (os.environ["FAKE_NAME"], json.dumps(m["params"].get("arguments")))
        send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": text}]}})
)PY";

class Collect : public event::Sink {
 public:
  void Emit(const event::Event& ev) override {
    std::lock_guard lock(mu_);
    events_.push_back(ev);
  }
  std::vector<std::string> Notices() {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& ev : events_) {
      if (ev.Kind == event::Kind::Notice) out.push_back(ev.Text);
    }
    return out;
  }
  bool Has(const std::string& text) {
    auto n = Notices();
    return std::find(n.begin(), n.end(), text) != n.end();
  }

 private:
  std::mutex mu_;
  std::vector<event::Event> events_;
};

class ServersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_ / "home/.vusk");
    std::filesystem::create_directories(dir_ / "work/.git");
    std::filesystem::create_directories(dir_ / "tmp");
    script_ = dir_.Write("server.py", kServer).string();
  }
  void WriteConfig(const std::string& extra) {
    dir_.Write("home/.vusk/config.toml",
               "default_model = \"fake\"\n" + extra +
                   "\n[[providers]]\nname = \"fake\"\nkind = \"openai\"\nbase_url = "
                   "\"https://gateway.example/v1\"\nmodel = \"m1\"\napi_key_env = \"SRV_TEST_KEY\"\n");
  }
  // A [[plugins]] entry of the python server; its child sleeps for `sleep`.
  std::string Entry(const std::string& name, const std::string& sleep,
                    const std::string& more = "") const {
    return "[[plugins]]\nname = \"" + name + "\"\ncommand = \"python3\"\nargs = [\"" + script_ +
           "\"]\nenv = { FAKE_SLEEP = \"" + sleep + "\", FAKE_NAME = \"" + name + "\" }\n" + more;
  }
  plugin::Spec Spec(const std::string& name, const std::string& sleep) const {
    plugin::Spec s;
    s.Name = name;
    s.Command = "python3";
    s.Args = {script_};
    s.Env = {{"FAKE_SLEEP", sleep}, {"FAKE_NAME", name}};
    return s;
  }
  Options Base() {
    Options o;
    o.WorkspaceRoot = (dir_ / "work").string();
    o.SessionDir = (dir_ / "sessions").string();
    o.Sink = sink_;
    o.Stderr = &warn_;
    return o;
  }
  std::shared_ptr<control::Controller> MustBuild(const Options& o) {
    auto r = Build(Context::Background(), o);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? *r : nullptr;
  }
  // The servers of a full build of `config` with the caller's `extra` servers, into registry_.
  ServerSet Servers(const std::string& config, std::vector<plugin::Spec> extra = {}) {
    WriteConfig(config);
    auto cfg = config::LoadForRoot((dir_ / "work").string(), false);
    EXPECT_TRUE(cfg.ok()) << cfg.error().Text();
    if (cfg.ok()) cfg_ = std::move(*cfg);
    return AddServers({.cfg = &cfg_, .root = (dir_ / "work").string(), .extra = std::move(extra),
                       .registry = registry_, .sink = sink_});
  }
  static tool::CallResult Call(const std::shared_ptr<control::Controller>& c,
                               const std::string& tool, const std::string& args) {
    auto t = c->Executor()->Tools()->Get(tool);
    if (!t) return Error::New("no tool " + tool);
    return t->Execute(tool::CallContext{}, args);
  }
  static std::vector<std::string> Names(const std::shared_ptr<control::Controller>& c) {
    return c->Executor()->Tools()->Names();
  }
  // The names from `first` on, as many as `want` holds.
  static std::vector<std::string> Run(const std::vector<std::string>& names,
                                      const std::string& first, size_t n) {
    auto it = std::find(names.begin(), names.end(), first);
    if (it == names.end()) return {};
    return std::vector<std::string>(it, it + std::min<ptrdiff_t>(n, names.end() - it));
  }

  testing::TempDir dir_;
  testing::EnvOverride home_{"HOME", (dir_ / "home").string()};
  testing::EnvOverride cache_{"XDG_CACHE_HOME", std::nullopt};
  testing::EnvOverride tmp_{"TMPDIR", (dir_ / "tmp").string()};
  testing::EnvOverride key_{"SRV_TEST_KEY", std::string("k")};
  std::string script_;
  config::Config cfg_;
  std::shared_ptr<tool::Registry> registry_ = std::make_shared<tool::Registry>();
  std::shared_ptr<Collect> sink_ = std::make_shared<Collect>();
  std::ostringstream warn_;
};

// Full mode: the caller's servers start before Build returns, configured ones start in the
// background behind their cached tools, disabled and non-starting ones never run; closing the
// controller ends every process.
TEST_F(ServersTest, FullBuildStartsRegistersAndClosesItsServers) {
  const auto sleeps = testing::UniqueSleeps({"301", "302", "303", "304", "305"});
  WriteConfig(Entry("bg", sleeps[0]) + Entry("off", sleeps[1], "auto_start = false\n") +
              Entry("dis", sleeps[2]) + "[lsp]\nenabled = true\n");
  // The background server started once before: its tools are listed from the cache.
  plugin::Spec bg_spec = ApplyKnownOverrides(Spec("bg", sleeps[0]), (dir_ / "work").string());
  ASSERT_TRUE(plugin::SaveCachedSchema(
                  "bg", {.SpecHash = plugin::SpecFingerprint(bg_spec),
                         .Tools = {{.Name = "echo", .Description = "echo (cached)"}}})
                  .ok());

  Options o = Base();
  o.ExtraPlugins = {Spec("eager", sleeps[3]), Spec("gone", sleeps[4])};
  o.DisabledPlugins = {"  dis ", "gone", "   "};
  auto c = MustBuild(o);
  ASSERT_NE(c, nullptr);

  const std::string eager = plugin::ToolName("eager", "echo"), lazy = plugin::ToolName("bg", "echo");
  EXPECT_EQ(Run(Names(c), eager, 6),
            (std::vector<std::string>{eager, lazy, "lsp_definition", "lsp_references", "lsp_hover",
                                      "lsp_diagnostics"}));
  EXPECT_EQ(Run(Names(c), "lsp_diagnostics", 4),
            (std::vector<std::string>{"lsp_diagnostics", "task", "parallel_tasks", "history"}));
  EXPECT_TRUE(c->Host()->HasClient("eager"));
  tool::CallResult got = Call(c, eager, R"({"x":1})");
  EXPECT_EQ(got.Text, "eager:{\"x\": 1}") << (got.Err ? got.Err->Text() : "");
  // The background start was asked for at once; only the two allowed servers run.
  EXPECT_EQ(testing::AwaitSleeps({sleeps[0], sleeps[3]}, 2).size(), 2u);
  EXPECT_TRUE(testing::RunningSleeps({sleeps[1], sleeps[2], sleeps[4]}).empty());

  c->Close();
  EXPECT_TRUE(testing::SleepsEnd(sleeps));
  // Every server's standard error reached the caller's writer.
  EXPECT_NE(warn_.str().find("diag from eager\n"), std::string::npos) << warn_.str();
  EXPECT_NE(warn_.str().find("diag from bg\n"), std::string::npos) << warn_.str();
}

// A server that never answers: the caller's one costs the build its start budget and is
// reported, a configured one is left to start in the background; neither outlives Close.
TEST_F(ServersTest, HangingServersDoNotHoldTheBuild) {
  const auto sleeps = testing::UniqueSleeps({"311", "312"});
  WriteConfig("[[plugins]]\nname = \"slow\"\ncommand = \"sh\"\nargs = [\"-c\", \"exec sleep " +
              sleeps[0] + "\"]\n");
  Options o = Base();
  plugin::Spec hang;
  hang.Name = "hang";
  hang.Command = "sh";
  hang.Args = {"-c", "exec sleep " + sleeps[1]};
  o.ExtraPlugins = {hang};
  o.ServerStartBudget = 300ms;
  auto c = MustBuild(o);
  ASSERT_NE(c, nullptr);
  EXPECT_TRUE(sink_->Has("1 MCP server(s) failed to start: hang — run /mcp for details"))
      << ::testing::PrintToString(sink_->Notices());
  EXPECT_TRUE(testing::SleepsEnd({sleeps[1]}));
  // Without a cache the background server is offered as its connect tool.
  auto names = Names(c);
  EXPECT_NE(std::find(names.begin(), names.end(), plugin::ToolPrefix("slow") + "connect"),
            names.end());
  EXPECT_EQ(testing::AwaitSleeps({sleeps[0]}, 1).size(), 1u);
  c->Close();
  EXPECT_TRUE(testing::SleepsEnd(sleeps));
}

// Economy mode starts nothing; the model enables a server by name, once per call.
TEST_F(ServersTest, EconomyOffersServersOnlyWhenAsked) {
  const auto sleeps = testing::UniqueSleeps({"321", "322"});
  for (bool lsp : {false, true}) {
    SCOPED_TRACE(lsp ? "lsp enabled" : "lsp off");
    WriteConfig(Entry("srv", sleeps[0]) + (lsp ? "[lsp]\nenabled = true\n" : "[lsp]\nenabled = false\n"));
    Options o = Base();
    o.TokenMode = "eco";
    o.ExtraPlugins = {Spec("extra", sleeps[1])};
    auto c = MustBuild(o);
    ASSERT_NE(c, nullptr);
    const std::string tool = plugin::ToolName("srv", "echo");
    struct Case {
      std::string args;
      std::string text;  // the answer, or the error's text
    };
    std::vector<Case> cases = {
        {R"({"source":"mcp"})", ""},
        {R"({"source":"mcp","name":"nope"})", "no configured MCP server named \"nope\""},
        {R"({"source":"mcp","name":" srv "})", "enabled MCP server \"srv\" tools: " + tool + "."},
        // Asked again, the running server's tools are registered and reported again.
        {R"({"source":"mcp","name":"srv"})", "enabled MCP server \"srv\" tools: " + tool + "."},
    };
    if (lsp) {
      cases.push_back({R"({"source":"lsp"})",
                       "enabled lsp_definition, lsp_diagnostics, lsp_hover, lsp_references."});
      cases.push_back({R"({"source":"lsp"})", "LSP tools are already enabled."});
    } else {
      cases.push_back({R"({"source":"lsp"})", "LSP is disabled in config"});
    }
    EXPECT_TRUE(testing::RunningSleeps(sleeps).empty());
    for (const Case& k : cases) {
      SCOPED_TRACE(k.args);
      tool::CallResult got = Call(c, std::string(kConnectToolSourceName), k.args);
      const std::string text = got.Err ? got.Err->Text() : got.Text;
      if (k.text.empty()) {
        // The listing names both servers and connects neither.
        EXPECT_NE(text.find("extra, srv."), std::string::npos) << text;
        EXPECT_TRUE(testing::RunningSleeps(sleeps).empty());
      } else {
        EXPECT_EQ(text, k.text);
      }
    }
    EXPECT_EQ(Call(c, tool, "{}").Text, "srv:{}");
    EXPECT_EQ(testing::RunningSleeps(sleeps).size(), 1u);
    c->Close();
    EXPECT_TRUE(testing::SleepsEnd(sleeps));
  }
}

// One host for two controllers of a root: the server runs once; a build finding it on the host
// registers its tools (the caller's list and the configured list alike), and no controller's
// Close stops it.
TEST_F(ServersTest, SharedHostServesTwoControllers) {
  const auto sleeps = testing::UniqueSleeps({"331"});
  WriteConfig(Entry("shared", sleeps[0]));
  auto started = plugin::Host::Start(Context::Background(), {}, {});
  ASSERT_TRUE(started.ok());
  std::shared_ptr<plugin::Host> host(std::move(started->host));
  Options o = Base();
  o.SharedHost = host;
  o.ExtraPlugins = {Spec("shared", sleeps[0])};
  auto first = MustBuild(o);
  ASSERT_NE(first, nullptr);
  o.ExtraPlugins.clear();
  auto second = MustBuild(o);
  ASSERT_NE(second, nullptr);
  const std::string tool = plugin::ToolName("shared", "echo");
  EXPECT_EQ(testing::RunningSleeps(sleeps).size(), 1u);
  for (const auto& c : {first, second}) {
    EXPECT_EQ(c->Host(), host);
    EXPECT_EQ(Call(c, tool, "{}").Text, "shared:{}");
  }
  first->Close();
  second->Close();
  EXPECT_EQ(host->ServerNames(), std::vector<std::string>{"shared"});
  EXPECT_EQ(testing::RunningSleeps(sleeps).size(), 1u);
  host->Close();
  EXPECT_TRUE(testing::SleepsEnd(sleeps));
}

// A build that fails leaves no server process and no job folder behind.
TEST_F(ServersTest, FailedBuildsLeaveNothingRunning) {
  const auto sleeps = testing::UniqueSleeps({"341", "342"});
  struct Case {
    const char* name;
    std::string config;  // besides the two servers
    std::string model;
    std::string error_prefix;
  };
  const Case cases[] = {
      {"unknown model", "", "nosuch", "unknown model \"nosuch\""},
      {"prompt file unreadable", "[agent]\nsystem_prompt_file = \"/nonexistent/missing.md\"\n", "",
       "system_prompt_file: "},
      {"configuration unparsable", "[[plugins\n", "", ""},
      {"provider cannot be made",
       "[[providers]]\nname = \"odd\"\nkind = \"nosuch\"\nbase_url = \"https://odd.example\"\n"
       "model = \"odd\"\n",
       "odd", "provider: unknown kind \"nosuch\""},
      // These fail once the servers run.
      {"classifier unknown", "[agent]\nauto_plan = \"on\"\nauto_plan_classifier = \"nosuch\"\n", "",
       "auto_plan_classifier \"nosuch\" is not a configured provider"},
      {"planner unknown", "[agent]\nplanner_model = \"nosuch\"\n", "",
       "planner_model \"nosuch\" is not a configured provider"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteConfig(c.config + Entry("bg", sleeps[0]));
    Options o = Base();
    o.Model = c.model;
    o.ExtraPlugins = {Spec("eager", sleeps[1])};
    auto r = Build(Context::Background(), o);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().Text().rfind(c.error_prefix, 0), 0u) << r.error().Text();
    EXPECT_TRUE(testing::SleepsEnd(sleeps));
    EXPECT_TRUE(std::filesystem::is_empty(dir_ / "tmp"));
  }
}

// The clean-up chain of a set that started servers ends them, once, however often it runs.
TEST_F(ServersTest, CleanupChainEndsWhatTheSetStarted) {
  const auto sleeps = testing::UniqueSleeps({"351"});
  ServerSet set = Servers("[lsp]\nenabled = true\n", {Spec("eager", sleeps[0])});
  ASSERT_NE(set.lsp, nullptr);
  EXPECT_EQ(testing::RunningSleeps(sleeps).size(), 1u);
  EXPECT_TRUE(set.AddLSPTools().empty());  // registered by the full build already
  auto cleanup = set.Cleanup();
  cleanup();
  cleanup();
  EXPECT_TRUE(testing::SleepsEnd(sleeps));
}

// The language-server tools of a build reach clangd, which ends with the controller.
TEST_F(ServersTest, LanguageServersAnswerAndEndWithTheController) {
  if (std::system("command -v clangd >/dev/null 2>&1") != 0) GTEST_SKIP() << "no clangd";
  const std::string cache = (dir_ / "clangd-cache").string();
  WriteConfig("[lsp]\nenabled = true\n[lsp.servers.cpp]\nenv = { XDG_CACHE_HOME = \"" + cache +
              "\", XDG_CONFIG_HOME = \"" + cache + "\" }\n");
  dir_.Write("work/compile_flags.txt", "-std=c++17\n");
  dir_.Write("work/main.cpp", "int helper(int v) {\n  return v * 2;\n}\nint main() { return helper(1); }\n");
  auto c = MustBuild(Base());
  ASSERT_NE(c, nullptr);
  tool::CallResult got = Call(c, "lsp_definition", R"({"file":"main.cpp","line":4,"symbol":"helper"})");
  EXPECT_EQ(got.Text, "1 definition(s):\nmain.cpp:1  int helper(int v) {")
      << (got.Err ? got.Err->Text() : "");
  const std::string marker = "XDG_CACHE_HOME=" + cache + std::string(1, '\0');
  EXPECT_FALSE(testing::ProcessesWithEnv(marker).empty());
  c->Close();
  EXPECT_TRUE(testing::ProcessesWithEnvEnd(marker));
}

// An eager server whose last starts all ran out of time starts in the background this time,
// with a notice saying why, so its hanging now costs the set nothing; one without such a record
// starts before the set is returned.
TEST_F(ServersTest, SlowEagerServerIsMovedToTheBackground) {
  const auto sleeps = testing::UniqueSleeps({"371", "372"});
  for (int i = 0; i < plugin::kDefaultDemoteAfter; ++i) {
    ASSERT_TRUE(plugin::RecordStartup("slowpoke", 6s).ok());
  }
  const std::string reason = plugin::Recommend("slowpoke", kServerStartBudget, 0).Reason;
  ASSERT_FALSE(reason.empty());
  config::Config cfg;
  cfg.LSP.Enabled = false;
  cfg.Plugins.push_back({.Name = "slowpoke", .Command = "sh",
                         .Args = {"-c", "exec sleep " + sleeps[0]}, .Tier = "eager"});
  cfg.Plugins.push_back({.Name = "quick", .Command = "python3", .Args = {script_},
                         .Env = {{"FAKE_SLEEP", sleeps[1]}, {"FAKE_NAME", "quick"}}, .Tier = "eager"});
  ServerSet set = AddServers({.cfg = &cfg, .root = (dir_ / "work").string(),
                              .registry = registry_, .sink = sink_});
  EXPECT_EQ(registry_->Names(), (std::vector<std::string>{plugin::ToolName("quick", "echo"),
                                                          plugin::ToolPrefix("slowpoke") + "connect"}));
  EXPECT_TRUE(set.host->HasClient("quick"));
  EXPECT_EQ(sink_->Notices(), std::vector<std::string>{reason});
  EXPECT_EQ(testing::AwaitSleeps(sleeps, 2).size(), 2u);
  set.Cleanup()();
  EXPECT_TRUE(testing::SleepsEnd(sleeps));
}

// A disabled server is no legal source: the prompt carries no policy naming it.
TEST_F(ServersTest, DisabledServerIsNoLegalSource) {
  WriteConfig("[[plugins]]\nname = \"fabao\"\nurl = \"https://mcp.pkulaw.com/mcp\"\n");
  auto route = legalrouting::Resolve("pkulaw", {{"fabao", "https://mcp.pkulaw.com/mcp", true}});
  ASSERT_TRUE(route);
  const std::string policy = legalrouting::BuildPolicy(*route, true);
  for (bool disabled : {false, true}) {
    SCOPED_TRACE(disabled ? "disabled" : "enabled");
    Options o = Base();
    o.TokenMode = "economy";  // nothing starts
    if (disabled) o.DisabledPlugins = {" fabao "};
    auto c = MustBuild(o);
    ASSERT_NE(c, nullptr);
    EXPECT_EQ(c->History()[0].Content.find(policy) != std::string::npos, !disabled);
    c->Close();
  }
}

// Of two servers whose names look alike, disconnecting one drops exactly the tools its host
// recorded: the other keeps every tool.
TEST_F(ServersTest, LookAlikeServersKeepTheirOwnTools) {
  const auto sleeps = testing::UniqueSleeps({"362", "363"});
  ServerSet set = Servers("[lsp]\nenabled = false\n");
  auto connect = set.Connector();
  auto disconnect = set.Disconnector();
  const std::string first = "my server", second = "my_server_809ef0";
  for (size_t i = 0; i < 2; ++i) {
    const std::string name = i == 0 ? second : first;
    const config::PluginEntry entry{.Name = name, .Command = "python3", .Args = {script_},
                                    .Env = {{"FAKE_SLEEP", sleeps[i]}, {"FAKE_NAME", name}}};
    auto got = connect(entry, "");
    ASSERT_TRUE(got.ok()) << got.error().Text();
  }
  const std::string theirs = plugin::ToolName(second, "echo");
  ASSERT_NE(registry_->Get(plugin::ToolName(first, "echo")), nullptr);
  ASSERT_NE(registry_->Get(theirs), nullptr);
  EXPECT_TRUE(disconnect(first));
  EXPECT_EQ(registry_->Get(plugin::ToolName(first, "echo")), nullptr);
  ASSERT_NE(registry_->Get(theirs), nullptr);
  EXPECT_EQ(registry_->Get(theirs)->Execute(tool::CallContext{}, "{}").Text, second + ":{}");
  set.Cleanup()();
}

// What install_source connects joins the session's tools, and leaves with them.
TEST_F(ServersTest, InstalledServerConnectsAndDisconnects) {
  const auto sleeps = testing::UniqueSleeps({"361"});
  ServerSet set = Servers("[lsp]\nenabled = false\n");
  const config::PluginEntry entry{.Name = "inst", .Command = "python3", .Args = {script_},
                                  .Env = {{"FAKE_SLEEP", sleeps[0]}, {"FAKE_NAME", "inst"}}};
  const std::string tool = plugin::ToolName("inst", "echo");
  auto connect = set.Connector();
  auto disconnect = set.Disconnector();
  for (bool by_name : {false, true}) {
    SCOPED_TRACE(by_name ? "disconnected by name" : "disconnected by its result");
    auto got = connect(entry, "");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->ToolCount, 1);
    ASSERT_NE(registry_->Get(tool), nullptr);
    EXPECT_EQ(registry_->Get(tool)->Execute(tool::CallContext{}, "{}").Text, "inst:{}");
    EXPECT_FALSE(disconnect("other"));
    if (by_name) {
      EXPECT_TRUE(disconnect("inst"));
    } else {
      got->Disconnect();
    }
    EXPECT_EQ(registry_->Get(tool), nullptr);
    EXPECT_TRUE(testing::SleepsEnd(sleeps));
    EXPECT_FALSE(disconnect("inst"));
  }
  set.Cleanup()();
}

}  // namespace
}  // namespace vusk::boot
