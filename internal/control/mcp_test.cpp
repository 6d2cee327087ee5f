// Tool servers and skills of a live controller against the real "everything" tool server and
// real configuration files, read back with Python's own TOML reader.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/config/paths.h"
#include "internal/control/control_test_util.h"
#include "internal/plugin/naming.h"

namespace vusk::control {
namespace {

using namespace testpeer;
namespace fs = std::filesystem;

// The [[plugins]] names of a TOML file as Python's tomllib reads them, one per line.
std::string PluginNames(const std::string& path) {
  return agent::testpeer::RunCommand(
      "python3 -c 'import sys,tomllib; d=tomllib.load(open(sys.argv[1],\"rb\")); "
      "print(\"\\n\".join(p[\"name\"] for p in d.get(\"plugins\", [])))' " +
      path);
}

size_t ToolsUnder(const tool::Registry& reg, const std::string& prefix) {
  size_t n = 0;
  for (auto& name : reg.Names()) n += name.starts_with(prefix) ? 1 : 0;
  return n;
}

config::PluginEntry Everything() {
  config::PluginEntry e;
  e.Name = "everything";
  e.Command = "node";
  e.Args = {std::string(VUSK_NPM_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js",
            "stdio"};
  return e;
}

TEST(ControlToolServers, AddWritesOnlyTheWorkspaceFileAndRemoveUndoesIt) {
  Harness h({});
  h.dir.Write("work/vusk.toml", "# the project's settings\n[agent]\nmax_steps = 40\n");
  h.Start();
  const std::string project = h.workspace + "/vusk.toml";
  const std::string user = config::UserConfigPath();
  ASSERT_EQ(h.c->ConfigEditPath(), project);

  Result<int> added = h.c->AddMCPServer(Everything());
  ASSERT_TRUE(added.ok()) << added.error().Text();
  EXPECT_GT(*added, 0);
  const std::string prefix = plugin::ToolPrefix("everything");
  EXPECT_EQ(ToolsUnder(*h.registry, prefix), static_cast<size_t>(*added));
  EXPECT_EQ(PluginNames(project), "everything\n");
  EXPECT_NE(testing::ReadFile(project).find("# the project's settings"), std::string::npos);
  EXPECT_FALSE(fs::exists(user)) << "the user file is left alone";
  EXPECT_EQ(h.c->ConfiguredMCPNames(), std::vector<std::string>{"everything"});
  EXPECT_TRUE(h.c->DisconnectedMCPNames().empty());

  EXPECT_TRUE(h.c->UnregisterMCPServerTools("everything"));
  EXPECT_EQ(ToolsUnder(*h.registry, prefix), 0u);
  Result<int> again = h.c->ConnectConfiguredMCPServer("everything");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(ToolsUnder(*h.registry, prefix), static_cast<size_t>(*again)) << "the prefix is resumed";

  // A prompt of the server, invoked by its command name.
  auto host = h.c->Host();
  ASSERT_TRUE(host);
  host->StartPhaseB(Context::Background(), nullptr);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (host->Prompts().empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(host->Prompts().empty());
  const plugin::Prompt p = host->Prompts().front();
  Result<std::optional<std::string>> text = h.c->MCPPrompt(Context::Background(), "/" + p.Name + " a b c d e");
  ASSERT_TRUE(text.ok()) << text.error().Text();
  ASSERT_TRUE(text->has_value());
  EXPECT_FALSE((*text)->empty());
  EXPECT_FALSE(h.c->MCPPrompt(Context::Background(), "/mcp__everything__nosuch")->has_value());

  auto [disconnected, err] = h.c->RemoveMCPServer("everything");
  EXPECT_TRUE(disconnected);
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(ToolsUnder(*h.registry, prefix), 0u);
  EXPECT_EQ(PluginNames(project), "\n");
  EXPECT_EQ(h.c->RemoveMCPServer("everything").second->Text(), "no MCP server named \"everything\"");
  EXPECT_EQ(h.c->ConnectConfiguredMCPServer("everything").error().Text(),
            "no configured MCP server named \"everything\"");
  EXPECT_FALSE(fs::exists(user));
}

TEST(ControlToolServers, WithoutAWorkspaceFileEditsGoToTheUserFile) {
  Harness h({});
  h.Start();
  config::PluginEntry broken;
  broken.Name = "broken";
  broken.Command = "/nonexistent/server";
  EXPECT_FALSE(h.c->AddMCPServer(broken).ok());
  EXPECT_FALSE(fs::exists(config::UserConfigPath())) << "a failed connection saves nothing";
  Result<ImportCounts> n = h.c->ImportMCPEntries({broken});
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(n->total, 1);
  EXPECT_EQ(n->added, 1);
  EXPECT_EQ(n->failed, 1);
  EXPECT_EQ(PluginNames(config::UserConfigPath()), "broken\n");
  EXPECT_FALSE(fs::exists(h.workspace + "/vusk.toml"));
  EXPECT_EQ(h.c->DisconnectedMCPNames(), std::vector<std::string>{"broken"});
}

TEST(ControlSkills, EnableAndDisableInTheEditedFile) {
  Harness h({});
  skill::Skill brief{.Name = "brief", .Description = "起草", .Body = "Draft a brief about $ARGUMENTS."};
  h.Start([&](Options& o) { o.Skills = {brief}; });
  EXPECT_TRUE(h.c->SkillEnabled("brief"));
  ASSERT_TRUE(h.c->SetSkillEnabled("brief", false).ok());
  EXPECT_FALSE(h.c->SkillEnabled("brief"));
  ASSERT_EQ(h.c->DisabledSkills().size(), 1u);
  EXPECT_EQ(h.c->SetSkillEnabled("nosuch", false).error().Text(), "unknown skill: nosuch");
  ASSERT_TRUE(h.c->SetSkillEnabled("brief", true).ok());
  EXPECT_TRUE(h.c->DisabledSkills().empty());
  auto text = h.c->RunSkill("/brief 租赁 合同");
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("租赁 合同"), std::string::npos) << *text;
  EXPECT_FALSE(h.c->RunSkill("/other x").has_value());
}

TEST(ControlCommands, ReloadedCommandsExpandAndRunAsTurns) {
  Harness h({{Text("deploying")}});
  h.dir.Write("work/.vusk/commands/deploy.md", "---\ndescription: deploy it\n---\nDeploy $1 ($ARGUMENTS)\n");
  skill::Skill brief{.Name = "brief", .Description = "起草", .Body = "Draft."};
  h.Start([&](Options& o) { o.Skills = {brief}; });
  EXPECT_TRUE(h.c->Commands().empty());
  ASSERT_TRUE(h.c->ReloadCommands(Context::Background()).ok());
  ASSERT_EQ(h.c->Commands().size(), 1u);
  EXPECT_EQ(h.c->CustomCommand("/deploy staging now"), "Deploy staging (staging now)");
  EXPECT_FALSE(h.c->CustomCommand("/nosuch").has_value());
  ASSERT_TRUE(h.registry->Get("slash_command"));
  h.c->Submit("/deploy staging now");
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  auto requests = h.provider->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Messages.back().Content, "Deploy staging (staging now)");
  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(h.c->ReloadCommands(cancelled).ok());
}

}  // namespace
}  // namespace vusk::control
