// Reading CC-Switch's tool servers: its database through the real sqlite3 program, its older
// JSON files, and the recommendation of each server for the import picker.
#include "internal/config/ccswitch.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>

#include "internal/config/test_home.h"
#include "internal/proc/command.h"

namespace vusk::config {
namespace {

using testing_support::TestHome;
namespace fs = std::filesystem;

// A database made by sqlite3 itself from SQL text.
void MakeDB(const std::string& path, const std::string& sql) {
  const std::string cmd = "sqlite3 '" + path + "' \"" + sql + "\"";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
}

constexpr char kSchema[] = "CREATE TABLE mcp_servers (id TEXT, name TEXT, server_config TEXT, enabled_codex INTEGER);";

TEST(CCSwitch, DatabaseGivesTheCodexEnabledServersInNameOrder) {
  if (proc::LookPath("sqlite3").empty()) GTEST_SKIP() << "sqlite3 is not installed";
  TestHome t;
  fs::create_directories(t.home() + "/.cc-switch");
  const std::string db = t.home() + "/.cc-switch/cc-switch.db";
  MakeDB(db, std::string(kSchema) +
                 "INSERT INTO mcp_servers VALUES ('fetch', 'Fetch', '{\\\"command\\\":\\\"uvx\\\",\\\"args\\\":[\\\"mcp-server-fetch\\\"]}', 1);"
                 "INSERT INTO mcp_servers VALUES ('  ', 'docs', '{\\\"type\\\":\\\"http\\\",\\\"url\\\":\\\"https://d/mcp\\\",\\\"auto_start\\\":false}', 1);"
                 "INSERT INTO mcp_servers VALUES ('off', 'Off', '{\\\"command\\\":\\\"x\\\"}', 0);");
  const std::vector<uint8_t> before = [&] {
    std::ifstream in(db, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
  }();
  Result<std::vector<PluginEntry>> got = LoadCCSwitchMCP();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].Name, "fetch");  // ORDER BY name: "Fetch" < "docs"
  EXPECT_EQ((*got)[0].Command, "uvx");
  EXPECT_EQ((*got)[0].Args, StringList{"mcp-server-fetch"});
  EXPECT_EQ((*got)[1].Name, "docs");  // a blank id takes the name
  EXPECT_EQ((*got)[1].URL, "https://d/mcp");
  EXPECT_FALSE((*got)[1].AutoStart.has_value());  // read, not carried over
  std::ifstream in(db, std::ios::binary);
  EXPECT_EQ(std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {}), before);  // read only

  // No rows is an empty list; a bad row fails the whole read.
  MakeDB(db, "DELETE FROM mcp_servers;");
  got = LoadCCSwitchMCP();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  EXPECT_TRUE(got->empty());
  MakeDB(db, "INSERT INTO mcp_servers VALUES ('bad', 'Bad', 'not json', 1);");
  EXPECT_EQ(LoadCCSwitchMCP().error().Text().rfind("cc-switch import: server \"Bad\" config: ", 0), 0u);
  MakeDB(db, "DELETE FROM mcp_servers; INSERT INTO mcp_servers VALUES ('odd', 'Odd', '{\\\"type\\\":\\\"ws\\\"}', 1);");
  EXPECT_EQ(LoadCCSwitchMCP().error().Text().rfind("cc-switch import: ", 0), 0u);
  // Something else in the database's place: sqlite3's refusal, not a hang.
  fs::remove(db);
  t.Write("home/.cc-switch/cc-switch.db", "this is not a database");
  EXPECT_EQ(LoadCCSwitchMCP().error().Text().rfind("cc-switch import: read " + db + ": ", 0), 0u);
  // A FIFO or a device there is refused at once, never waited on or read.
  fs::remove(db);
  ASSERT_EQ(mkfifo(db.c_str(), 0600), 0);
  EXPECT_EQ(LoadCCSwitchMCP().error().Text(), "cc-switch import: read " + db + ": not a regular file");
  fs::remove(db);
  fs::create_symlink("/dev/zero", db);
  EXPECT_EQ(LoadCCSwitchMCP().error().Text(), "cc-switch import: read " + db + ": not a regular file");
}

TEST(CCSwitch, OlderJSONFilesAreTriedInOrder) {
  TestHome t;
  // config.json has no Codex-enabled server: config.json.migrated is read next.
  t.Write("home/.cc-switch/config.json", R"({"mcp":{"servers":{"a":{"server":{"command":"a"},"apps":{"codex":false}}}}})");
  t.Write("home/.cc-switch/config.json.migrated",
          R"({"mcp":{"servers":{"z":{"server":{"command":"z"},"apps":{"codex":true}},)"
          R"("k":{"id":"by-id","server":{"command":"k"},"apps":{"codex":true}},)"
          R"("n":{"name":"named","id":"x","server":{"command":"n"},"apps":{"codex":true}}}}})");
  Result<std::vector<PluginEntry>> got = LoadCCSwitchMCP();
  ASSERT_TRUE(got.ok()) << got.error().Text();
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0].Name, "by-id");  // keys in ascending order: k, n, z
  EXPECT_EQ((*got)[1].Name, "named");
  EXPECT_EQ((*got)[2].Name, "z");  // no name and no id: the key
  t.Write("home/.cc-switch/config.json", "{broken");
  EXPECT_EQ(LoadCCSwitchMCP().error().Text().rfind("cc-switch import: parse ", 0), 0u);
  fs::remove(t.home() + "/.cc-switch/config.json");
  fs::remove(t.home() + "/.cc-switch/config.json.migrated");
  EXPECT_EQ(LoadCCSwitchMCP().error().Text(), "cc-switch import: no Codex-enabled MCP servers found in " + t.home() + "/.cc-switch");
  // A FIFO in a file's place is refused, never waited on.
  ASSERT_EQ(mkfifo((t.home() + "/.cc-switch/config.json").c_str(), 0600), 0);
  EXPECT_FALSE(LoadCCSwitchMCP().ok());
}

TEST(CCSwitch, CandidatesAreRecommendedUnlessSomethingSpeaksAgainst) {
  auto entry = [](std::string name, std::string type, std::string command, StringList args, StringMap env, StringMap headers) {
    PluginEntry e;
    e.Name = std::move(name);
    e.Type = std::move(type);
    e.Command = std::move(command);
    e.Args = std::move(args);
    e.Env = std::move(env);
    e.Headers = std::move(headers);
    return e;
  };
  struct Case {
    PluginEntry e;
    bool recommended;
    std::vector<std::string> reasons;
  } cases[] = {
      {entry("fs", "", "npx", {"-y", "server"}, {}, {}), true, {"recommended"}},
      {entry("Context7", "http", "", {}, {}, {{"CONTEXT7_API_KEY", "k"}}), true, {"recommended", "auth/env"}},
      {entry("github", "", "npx", {}, {{"GITHUB_TOKEN", "t"}}, {}), false, {"auth/env"}},
      {entry("chrome-devtools", " SSE ", "", {}, {}, {}), false, {"unsupported sse", "browser/heavy"}},
      {entry("tool", "", "/usr/local/bin/NPX", {"pkg@Latest", "x@latest"}, {}, {}), false, {"@latest"}},
      {entry("my-flomo", "", "node", {}, {}, {}), false, {"personal"}},
  };
  for (const Case& c : cases) {
    MCPImportCandidate got = classifyMCPImportCandidate(c.e);
    EXPECT_EQ(got.Recommended, c.recommended) << c.e.Name;
    EXPECT_EQ(got.Reasons, c.reasons) << c.e.Name;
  }
}

}  // namespace
}  // namespace vusk::config
