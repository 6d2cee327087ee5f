#include "internal/plugin/lazy.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/plugin/known_servers.h"
#include "internal/plugin/naming.h"
#include "internal/plugin/startup_stats.h"
#include "tests/support/temp_dir.h"

namespace vusk::plugin {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kWait = 60s;  // starts under the sanitizers on a loaded machine

std::string EverythingScript() {
  return std::string(VUSK_NPM_DIR) +
         "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// A server with the tools "t" and "u" that answers "initialize" only once the file named by
// GATE exists (when GATE is set), so a test can hold a start in flight.
constexpr const char* kGatedServer = R"PY(
import json, os, sys, time
gate = os.environ.get("GATE")
for line in sys.stdin:
    m = json.loads(line); mid = m.get("id"); meth = m.get("method")
    if meth == "initialize":
        while gate and not os.path.exists(gate): time.sleep(0.01)
        r = {"capabilities": {"tools": {}}}
    elif meth == "tools/list":
        r = {"tools": [{"name": "t", "description": "tool t"}, {"name": "u", "annotations": {"readOnlyHint": True}}]}
    elif meth == "tools/call":
        r = {"content": [{"type": "text", "text": "ran " + m["params"]["name"]}]}
    else:
        continue
    sys.stdout.write(json.dumps({"jsonrpc": "2.0", "id": mid, "result": r}) + "\n"); sys.stdout.flush()
)PY";

class LazyTest : public ::testing::Test {
 protected:
  void SetUp() override { script_ = dir_.Write("gated.py", kGatedServer).string(); }

  Spec Gated(const std::string& name, bool gate) {
    Spec s{.Name = name, .Command = "python3", .Args = {script_}};
    if (gate) s.Env["GATE"] = (dir_ / "open").string();
    return s;
  }
  void OpenGate() { dir_.Write("open", ""); }

  std::unique_ptr<Host> EmptyHost() { return std::move(Host::Start(Context::Background(), {}, {})->host); }

  static std::string Call(const tool::ToolPtr& t, std::string_view args = "{}") {
    auto r = t->Execute(tool::CallContext{}, args);
    return r.ok() ? r.Text : "error: " + r.Err->Text();
  }

  // Waits until the registry holds `name` as a real tool of a connected server.
  static bool AwaitReal(const tool::Registry& reg, const std::string& name) {
    const auto limit = std::chrono::steady_clock::now() + kWait;
    while (std::chrono::steady_clock::now() < limit) {
      if (std::dynamic_pointer_cast<const RemoteTool>(reg.Get(name))) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  testing::TempDir dir_;
  testing::EnvOverride cache_home_{"BRIMLOW_CACHE_HOME", (dir_ / "cache").string()};
  std::string script_;
};

// A session that starts everything eagerly leaves its tools in the cache; the next session's
// placeholders carry them, and the background start swaps the real tools in.
TEST_F(LazyTest, EverythingCachedThenLazy) {
  ASSERT_TRUE(fs::exists(EverythingScript())) << "run scripts/install-deps.sh --tests";
  const Spec spec{.Name = "everything", .Command = "node", .Args = {EverythingScript(), "stdio"}};
  std::vector<std::string> eager_names;
  {
    auto started = Host::Start(Context::Background(), {spec}, {.PerPluginTimeout = 30s});
    ASSERT_TRUE(started.ok()) << started.error().Text();
    for (const auto& t : started->tools) eager_names.push_back(t->Name());
    started->host->Close();  // waits for the cache write
  }
  auto doc = json::Parse(dir_.Read("cache/mcp/everything.json"));
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ((*doc)["spec_hash"], SpecFingerprint(spec));
  EXPECT_EQ((*doc)["capabilities"]["prompts"], true);
  EXPECT_EQ(LoadStartupStats(StatsPath("everything")).SamplesMs.size(), 1u);

  auto cache = LoadCachedSchema("everything", SpecFingerprint(spec));
  ASSERT_TRUE(cache);
  const std::string echo = "mcp__everything__echo";
  for (bool kick : {true, false}) {
    SCOPED_TRACE(kick ? "background start" : "start on first call");
    auto host = EmptyHost();
    auto reg = tool::NewRegistry();
    std::vector<std::string> names;
    for (const auto& t : LazyToolset(spec, cache, *host, reg, Context::Background(), kick)) {
      names.push_back(t->Name());
      reg->Add(t);
    }
    EXPECT_EQ(names, eager_names);
    tool::ToolPtr placeholder = reg->Get(echo);
    ASSERT_TRUE(placeholder);
    EXPECT_NE(placeholder->Schema().find("message"), std::string::npos);
    if (kick) {
      ASSERT_TRUE(AwaitReal(*reg, echo));
    } else {
      EXPECT_FALSE(std::dynamic_pointer_cast<const RemoteTool>(placeholder));
    }
    // The placeholder runs the real tool (starting the server first when nothing started it).
    EXPECT_NE(Call(placeholder, R"({"message":"起诉状"})").find("起诉状"), std::string::npos);
    EXPECT_TRUE(std::dynamic_pointer_cast<const RemoteTool>(reg->Get(echo)));
    EXPECT_EQ(reg->Names().size(), eager_names.size());
    host->Close();
  }
}

TEST_F(LazyTest, WithoutCacheOneConnectToolThenRealTools) {
  const Spec spec = Gated("srv", true);
  EXPECT_FALSE(LoadCachedSchema("srv", SpecFingerprint(spec)));
  auto host = EmptyHost();
  auto reg = tool::NewRegistry();
  auto tools = LazyToolset(spec, std::nullopt, *host, reg, Context::Background(), true);
  ASSERT_EQ(tools.size(), 1u);
  reg->Add(tools[0]);
  EXPECT_EQ(tools[0]->Name(), "mcp__srv__connect");
  EXPECT_EQ(tools[0]->Schema(), R"({"type":"object"})");
  EXPECT_FALSE(tools[0]->ReadOnly());
  EXPECT_EQ(Call(tools[0]), "error: MCP server \"srv\" is still initializing — call this tool "
                            "again on the next turn");
  OpenGate();
  ASSERT_TRUE(AwaitReal(*reg, "mcp__srv__u"));  // the swap adds the real tools in name order
  EXPECT_EQ(reg->Names(), (std::vector<std::string>{"mcp__srv__t", "mcp__srv__u"}));
  EXPECT_TRUE(reg->Get("mcp__srv__u")->ReadOnly());
  host->Close();
  // The lazy start wrote the cache for the next session, without capabilities.
  auto cache = LoadCachedSchema("srv", SpecFingerprint(spec));
  ASSERT_TRUE(cache);
  EXPECT_TRUE(cache->Capabilities.empty());
  ASSERT_EQ(cache->Tools.size(), 2u);
  EXPECT_EQ(cache->Tools[0].Name, "t");
  EXPECT_TRUE(cache->Tools[1].ReadOnly);
}

TEST_F(LazyTest, ConnectToolStartsOnFirstUse) {
  auto host = EmptyHost();
  auto reg = tool::NewRegistry();
  auto tools = LazyToolset(Gated("srv", false), std::nullopt, *host, reg, Context::Background(), false);
  reg->Add(tools[0]);
  EXPECT_EQ(Call(tools[0]), "error: MCP server \"srv\" is initializing on first use — call again on "
                            "the next turn for its real tools");
  ASSERT_TRUE(AwaitReal(*reg, "mcp__srv__u"));
  EXPECT_FALSE(reg->Get("mcp__srv__connect"));
  // A stale session still holding the connect tool reaches nothing real through it.
  EXPECT_EQ(Call(tools[0]), "error: MCP server \"srv\" did not expose tool \"mcp__srv__connect\" "
                            "(the cached schema may be stale)");
  host->Close();
}

// A cached tool the server no longer offers stays and says so; the others are replaced.
TEST_F(LazyTest, StaleCachedPlaceholder) {
  const Spec spec = Gated("srv", false);
  CachedSchema cache{.SpecHash = SpecFingerprint(spec),
                     .Tools = {{"gone", "", "", false}, {"t", "cached t", "", false}}};
  auto host = EmptyHost();
  auto reg = tool::NewRegistry();
  for (const auto& t : LazyToolset(spec, cache, *host, reg, Context::Background(), true)) reg->Add(t);
  ASSERT_TRUE(AwaitReal(*reg, "mcp__srv__t"));
  EXPECT_EQ(Call(reg->Get("mcp__srv__t")), "ran t");
  EXPECT_EQ(Call(reg->Get("mcp__srv__gone")),
            "error: MCP server \"srv\" did not expose tool \"mcp__srv__gone\" (the cached schema "
            "may be stale)");
  host->Close();
}

TEST_F(LazyTest, FailuresAreKeptAndReported) {
  auto host = EmptyHost();
  auto reg = tool::NewRegistry();
  Spec broken{.Name = "broken", .Command = "/nonexistent/server"};
  auto tools = LazyToolset(broken, std::nullopt, *host, reg, Context::Background(), false);
  const std::string first = Call(tools[0]);
  EXPECT_EQ(first.rfind("error: MCP server \"broken\" is initializing on first use", 0), 0u) << first;
  const auto limit = std::chrono::steady_clock::now() + kWait;
  std::string later = Call(tools[0]);
  while (later.find("still initializing") != std::string::npos && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(10ms);
    later = Call(tools[0]);
  }
  EXPECT_EQ(later.rfind("error: MCP server \"broken\" failed to start: ", 0), 0u) << later;
  ASSERT_EQ(host->Failures().size(), 1u);
  EXPECT_EQ(host->Failures()[0].Name, "broken");

  host->Close();
  auto after = LazyToolset(Gated("srv", false), std::nullopt, *host, reg, Context::Background(), false);
  EXPECT_EQ(Call(after[0]), "error: MCP server \"srv\" failed to start: plugin host is closed");
}

// Closing the host cancels a start still in flight and waits for it.
TEST_F(LazyTest, CloseEndsAStartInFlight) {
  auto host = EmptyHost();
  auto reg = tool::NewRegistry();
  auto tools = LazyToolset(Gated("srv", true), std::nullopt, *host, reg, Context::Background(), true);
  host->Close();
  EXPECT_EQ(Call(tools[0]).rfind("error: MCP server \"srv\" failed to start: ", 0), 0u);
  EXPECT_FALSE(reg->Get("mcp__srv__t"));
}

// A code-graph server holds one of the process-wide slots while its process runs; a launch that
// fails gives its slot back at once.
TEST_F(LazyTest, CodeGraphSlotFollowsTheServerProcess) {
  for (int i = 0; i < kMaxCodeGraphInstances + 1; ++i) {
    EXPECT_FALSE(Client::Start(Context::Background(), Context::Background(),
                               Spec{.Name = "codegraph", .Command = "/nonexistent/codegraph"})
                     .ok());
  }
  auto client = Client::Start(Context::Background(), Context::Background(), Gated(" CodeGraph ", false));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  std::vector<std::function<void()>> held;
  for (int i = 0; i + 1 < kMaxCodeGraphInstances; ++i) held.push_back(*AcquireCodeGraphSlot());
  EXPECT_FALSE(AcquireCodeGraphSlot().ok()) << "the running server holds the fourth slot";
  (*client)->Close();
  // The slot comes back once the transport has seen the process end.
  std::optional<std::function<void()>> last;
  for (const auto limit = std::chrono::steady_clock::now() + kWait; !last && std::chrono::steady_clock::now() < limit;) {
    if (auto slot = AcquireCodeGraphSlot(); slot.ok()) last = *slot; else std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(last.has_value());
  if (last) (*last)();
  for (auto& release : held) release();
}

}  // namespace
}  // namespace vusk::plugin
