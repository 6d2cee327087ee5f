// Launch settings of configured tool servers: expansion of the entry and the adjustments of
// the servers known by name.
#include "internal/plugin/entry_settings.h"

#include <gtest/gtest.h>

#include "internal/plugin/known_servers.h"
#include "tests/support/temp_dir.h"

namespace vusk::plugin {
namespace {

using Strings = std::vector<std::string>;

// Covers the three ways a reference resolves: from the process environment, from the entry's own
// expansionEnv, and from a default after :-.
TEST(EntrySpec, EntryIsExpandedAndCopiedWithoutTierOrAutoStart) {
  vusk::testing::EnvOverride set("VUSK_LAUNCH_TEST_TOKEN", "from-env");
  vusk::testing::EnvOverride unset("VUSK_LAUNCH_TEST_UNSET", std::nullopt);
  config::PluginEntry e;
  e.Name = "files";
  e.Command = "${VUSK_LAUNCH_TEST_UNSET:-npx}";
  // The second argument names an unset variable without a default; it becomes an empty string and
  // keeps its place, so three arguments go in and three come out.
  e.Args = {"--token=${VUSK_LAUNCH_TEST_TOKEN}", "${VUSK_LAUNCH_TEST_UNSET}", "${DOTENV_ONLY}"};
  e.Env = {{"A", "${VUSK_LAUNCH_TEST_TOKEN}"}};
  e.Headers = {{"X-H", "v"}};
  e.Tier = "eager";
  e.AutoStart = false;
  e.expansionEnv = {{"DOTENV_ONLY", "from-dotenv"}};
  Spec s = PluginSpecFromEntry(e, "/ws");
  EXPECT_EQ(s.Name, "files");
  EXPECT_EQ(s.Command, "npx");
  EXPECT_EQ(s.Args, (Strings{"--token=from-env", "", "from-dotenv"}));
  EXPECT_EQ(s.Env.at("A"), "from-env");
  EXPECT_EQ(s.Headers.at("X-H"), "v");
  // The name files matches no known server, so the root /ws passed above must not show up as a
  // folder.
  EXPECT_EQ(s.Dir, "");
  EXPECT_FALSE(s.LowPriority);
  EXPECT_TRUE(s.ReadOnlyToolNames.empty());
}

TEST(EntrySpec, KnownServersAreAdjusted) {
  struct Case {
    const char* name;
    Spec in;
    std::string dir;
    bool low;
    size_t read_only;
    bool idle_env;
  };
  // The dir, low, read_only and idle_env columns hold the expected result. The first row shows
  // that the name is matched without regard to case or outer blanks; the last, that a longer name
  // or command is no match.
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
    // The root has outer blanks, yet the expected folder is the trimmed /ws.
    Spec got = ApplyKnownPluginOverrides({c.in}, "  /ws ").at(0);
    EXPECT_EQ(got.Dir, c.dir);
    EXPECT_EQ(got.LowPriority, c.low);
    EXPECT_EQ(got.ReadOnlyToolNames.size(), c.read_only);
    EXPECT_EQ(got.Env.count("CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS"), c.idle_env ? 1u : 0u);
  }
  // Settings already present are kept or merged: the time-out keeps its 9, and the one given
  // read-only name joins the 20 known ones, giving 21.
  Spec set{.Name = "codegraph", .Env = {{"CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS", "9"}},
                   .ReadOnlyToolNames = {"mine"}};
  Spec got = ApplyKnownOverrides(set, "/ws");
  EXPECT_EQ(got.Env.at("CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS"), "9");
  EXPECT_EQ(got.ReadOnlyToolNames.size(), 21u);
  EXPECT_EQ(got.ReadOnlyToolNames.count("codegraph_trace"), 1u);
}

}  // namespace
}  // namespace vusk::plugin
