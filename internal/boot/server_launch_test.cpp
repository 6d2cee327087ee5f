#include "internal/boot/server_launch.h"

#include <gtest/gtest.h>

#include <fstream>

#include "internal/config/load.h"
#include "internal/config/test_home.h"
#include "tests/support/temp_dir.h"

namespace vusk::boot {
namespace {

using Strings = std::vector<std::string>;

TEST(PluginSpecTest, EntryIsExpandedAndCopiedWithoutTierOrAutoStart) {
  vusk::testing::EnvOverride set("VUSK_LAUNCH_TEST_TOKEN", "from-env");
  vusk::testing::EnvOverride unset("VUSK_LAUNCH_TEST_UNSET", std::nullopt);
  config::PluginEntry e;
  e.Name = "files";
  e.Command = "${VUSK_LAUNCH_TEST_UNSET:-npx}";
  e.Args = {"--token=${VUSK_LAUNCH_TEST_TOKEN}", "${VUSK_LAUNCH_TEST_UNSET}", "${DOTENV_ONLY}"};
  e.Env = {{"A", "${VUSK_LAUNCH_TEST_TOKEN}"}};
  e.Headers = {{"X-H", "v"}};
  e.Tier = "eager";
  e.AutoStart = false;
  e.expansionEnv = {{"DOTENV_ONLY", "from-dotenv"}};
  plugin::Spec s = PluginSpecFromEntry(e, "/ws");
  EXPECT_EQ(s.Name, "files");
  EXPECT_EQ(s.Command, "npx");
  EXPECT_EQ(s.Args, (Strings{"--token=from-env", "", "from-dotenv"}));
  EXPECT_EQ(s.Env.at("A"), "from-env");
  EXPECT_EQ(s.Headers.at("X-H"), "v");
  EXPECT_EQ(s.Dir, "");
  EXPECT_FALSE(s.LowPriority);
  EXPECT_TRUE(s.ReadOnlyToolNames.empty());
}

TEST(PluginSpecTest, KnownServersAreAdjusted) {
  struct Case {
    const char* name;
    plugin::Spec in;
    std::string dir;
    bool low;
    size_t read_only;
    bool idle_env;
  };
  const Case cases[] = {
      {"code graph over stdio", {.Name = " CodeGraph "}, "/ws", true, 20, true},
      {"code graph over http keeps its folder", {.Name = "codegraph", .Type = "http"}, "", true,
       20, false},
      {"codebase memory by command", {.Name = "mem", .Command = "C:\\bin\\Codebase-Memory-MCP.exe"},
       "/ws", true, 0, false},
      {"codebase memory by scoped argument",
       {.Name = "mem", .Command = "npx", .Args = {"-y", "io.github.nauvik/codebase-memory-mcp@1.2"}},
       "/ws", true, 0, false},
      {"codebase memory keeps a given folder", {.Name = "codebase-memory", .Dir = "/elsewhere"},
       "/elsewhere", true, 0, false},
      {"other server untouched", {.Name = "codegraph2", .Command = "codebase-memory-x"}, "", false,
       0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    plugin::Spec got = ApplyKnownPluginOverrides({c.in}, "  /ws ").at(0);
    EXPECT_EQ(got.Dir, c.dir);
    EXPECT_EQ(got.LowPriority, c.low);
    EXPECT_EQ(got.ReadOnlyToolNames.size(), c.read_only);
    EXPECT_EQ(got.Env.count("CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS"), c.idle_env ? 1u : 0u);
  }
  plugin::Spec set{.Name = "codegraph", .Env = {{"CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS", "9"}},
                   .ReadOnlyToolNames = {"mine"}};
  plugin::Spec got = ApplyKnownOverrides(set, "/ws");
  EXPECT_EQ(got.Env.at("CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS"), "9");
  EXPECT_EQ(got.ReadOnlyToolNames.size(), 21u);
  EXPECT_EQ(got.ReadOnlyToolNames.count("codegraph_trace"), 1u);
}

TEST(PluginSpecTest, PartitionByTierKeepsOrder) {
  std::vector<config::PluginEntry> in = {
      {.Name = "a", .Tier = " Eager "}, {.Name = "b"}, {.Name = "c", .Tier = "eager"},
      {.Name = "d", .Tier = "lazy"}};
  auto [eager, background] = PartitionByTier(in);
  Strings e, b;
  for (auto& p : eager) e.push_back(p.Name);
  for (auto& p : background) b.push_back(p.Name);
  EXPECT_EQ(e, (Strings{"a", "c"}));
  EXPECT_EQ(b, (Strings{"b", "d"}));
}

// The loader clears the tier of every entry a file gives, so configured servers start lazily.
TEST(PluginSpecTest, TierFromAFileLandsInTheBackgroundGroup) {
  config::testing_support::TestHome home;
  std::ofstream(home.work() + "/vusk.toml")
      << "[[plugins]]\nname = \"docs\"\ncommand = \"docs-server\"\ntier = \"eager\"\n";
  auto cfg = config::LoadForRoot(home.work(), true);
  ASSERT_TRUE(cfg.ok()) << cfg.error().Text();
  auto [eager, background] = PartitionByTier(cfg->Plugins);
  EXPECT_TRUE(eager.empty());
  ASSERT_EQ(background.size(), 1u);
  EXPECT_EQ(background[0].Name, "docs");
}

TEST(PluginSpecTest, StartupNotice) {
  auto fail = [](std::vector<std::string> names) {
    std::vector<plugin::Failure> out;
    for (auto& n : names) out.push_back({.Name = n, .Transport = "stdio", .Error = "x"});
    return out;
  };
  EXPECT_EQ(MCPStartupNotice({}), (std::pair<std::string, bool>{"", false}));
  EXPECT_EQ(MCPStartupNotice(fail({"a", "b"})),
            (std::pair<std::string, bool>{
                "2 MCP server(s) failed to start: a, b — run /mcp for details", true}));
  EXPECT_EQ(MCPStartupNotice(fail({"a", "b", "c", "d", "e"})),
            (std::pair<std::string, bool>{
                "5 MCP server(s) failed to start: a, b, c (+2 more) — run /mcp for details", true}));
}

TEST(PluginSpecTest, LanguageServerTableOverlaysConfiguredEntries) {
  const auto defaults = lsp::DefaultSpecs();
  ASSERT_FALSE(defaults.empty());
  const std::string known = defaults.begin()->first;
  config::LSPConfig cfg;
  cfg.Servers["vusk-test-lang"] = {.Command = "vtl"};
  cfg.Servers[known] = {.InstallHint = "install it"};
  auto got = LSPSpecs(cfg);
  EXPECT_EQ(got.at("vusk-test-lang").Command, "vtl");
  EXPECT_EQ(got.at("vusk-test-lang").LanguageID, "vusk-test-lang");
  EXPECT_EQ(got.at(known).Command, defaults.at(known).Command);
  EXPECT_EQ(got.at(known).InstallHint, "install it");
  EXPECT_EQ(got.size(), defaults.size() + 1);
}

}  // namespace
}  // namespace vusk::boot
