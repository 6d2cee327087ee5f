// Tool servers and skills of a live controller against the real "everything" tool server and
// real configuration files, read back with Python's own TOML reader; the balance query against
// a small endpoint on 127.0.0.1.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/config/accessors.h"
#include "internal/config/paths.h"
#include "internal/control/control_test_util.h"
#include "internal/billing/balance.h"
#include "internal/config/edit.h"
#include "internal/config/save.h"
#include "internal/plugin/entry_settings.h"
#include "internal/plugin/lazy.h"
#include "internal/plugin/naming.h"
#include "tests/support/http_test_server.h"

namespace vusk::control {
namespace {

using namespace testpeer;
namespace fs = std::filesystem;

// The [[plugins]] names of a TOML file as Python's tomllib reads them, one per line.
std::string PluginNames(const std::string& path) {
  // Python's print ends its output with a newline even when the list is empty, so a file without
  // plugins gives "\n" rather than "". The removal tests compare against exactly that, while a
  // single entry gives "everything\n".
  return agent::testpeer::RunCommand(
      "python3 -c 'import sys,tomllib; d=tomllib.load(open(sys.argv[1],\"rb\")); "
      "print(\"\\n\".join(p[\"name\"] for p in d.get(\"plugins\", [])))' " +
      path);
}

// Counts by name prefix alone, whoever registered the tool. A leftover placeholder therefore
// raises the count above the number a connect call returned, which is how several tests detect
// one.
size_t ToolsUnder(const tool::Registry& reg, const std::string& prefix) {
  size_t n = 0;
  for (auto& name : reg.Names()) n += name.starts_with(prefix) ? 1 : 0;
  return n;
}

// Starts the real server through node over stdio. Tests that need several servers copy this entry
// and change only Name, because both the tool prefix and the configuration entry follow from the
// name.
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
  // Having this file makes ConfigEditPath name the project file; the next test shows where edits
  // go without it. Its leading comment is a probe: it must still be there after AddMCPServer has
  // saved the new entry.
  h.dir.Write("work/vusk.toml", "# the project's settings\n[agent]\nmax_steps = 40\n");
  h.Start();
  const std::string project = h.workspace + "/vusk.toml";
  const std::string user = config::UserConfigPath();
  ASSERT_EQ(h.c->ConfigEditPath(), project);

  Result<int> added = h.c->AddMCPServer(Everything());
  ASSERT_TRUE(added.ok()) << added.error().Text();
  EXPECT_GT(*added, 0);
  const std::string prefix = plugin::ToolPrefix("everything");
  // The returned number is the count of tools the server contributed, so the registry must hold
  // exactly that many under the prefix, no fewer and no extras.
  EXPECT_EQ(ToolsUnder(*h.registry, prefix), static_cast<size_t>(*added));
  EXPECT_EQ(PluginNames(project), "everything\n");
  EXPECT_NE(testing::ReadFile(project).find("# the project's settings"), std::string::npos);
  EXPECT_FALSE(fs::exists(user)) << "the user file is left alone";
  EXPECT_EQ(h.c->ConfiguredMCPNames(), std::vector<std::string>{"everything"});
  EXPECT_TRUE(h.c->DisconnectedMCPNames().empty());

  // Unregistering empties the registry of the server's tools but keeps the configured entry, which
  // is why the server can be connected again by name alone two lines further on.
  EXPECT_TRUE(h.c->UnregisterMCPServerTools("everything"));
  EXPECT_EQ(ToolsUnder(*h.registry, prefix), 0u);
  Result<int> again = h.c->ConnectConfiguredMCPServer("everything");
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(ToolsUnder(*h.registry, prefix), static_cast<size_t>(*again)) << "the prefix is resumed";

  // A prompt of the server, invoked by its command name.
  auto host = h.c->Host();
  ASSERT_TRUE(host);
  // Prompts may arrive some time after this call, so the loop polls every 20 ms for at most 60 s.
  // The assertion after the loop keeps front() from being called on an empty list when the time
  // runs out.
  host->StartPhaseB(Context::Background(), nullptr);
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (host->Prompts().empty() && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_FALSE(host->Prompts().empty());
  const plugin::Prompt p = host->Prompts().front();
  // Whichever prompt the server lists first is used, so the result is checked only for being
  // present and not empty, not for its wording.
  Result<std::optional<std::string>> text = h.c->MCPPrompt(Context::Background(), "/" + p.Name + " a b c d e");
  ASSERT_TRUE(text.ok()) << text.error().Text();
  ASSERT_TRUE(text->has_value());
  EXPECT_FALSE((*text)->empty());
  // An unknown prompt name is not an error: the Result is ok and holds an empty optional, and the
  // arrow here reads that inner optional.
  EXPECT_FALSE(h.c->MCPPrompt(Context::Background(), "/mcp__everything__nosuch")->has_value());

  // The pair tells whether a running server was disconnected and, separately, whether anything
  // went wrong. A repeated removal finds neither a connection nor an entry, so its second member
  // holds the "no MCP server named" error.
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
  // Importing keeps an entry whose server cannot start, whereas AddMCPServer above discarded the
  // same one. The single entry therefore counts twice, as added and as failed, and ends up in the
  // file.
  Result<ImportCounts> n = h.c->ImportMCPEntries({broken});
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(n->total, 1);
  EXPECT_EQ(n->added, 1);
  EXPECT_EQ(n->failed, 1);
  EXPECT_EQ(PluginNames(config::UserConfigPath()), "broken\n");
  EXPECT_FALSE(fs::exists(h.workspace + "/vusk.toml"));
  // The entry is saved but its server is not running, which is what puts it on the disconnected
  // list.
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
  // The name is checked against the known skills, so disabling one that does not exist is an error
  // and not a silent success.
  EXPECT_EQ(h.c->SetSkillEnabled("nosuch", false).error().Text(), "unknown skill: nosuch");
  ASSERT_TRUE(h.c->SetSkillEnabled("brief", true).ok());
  EXPECT_TRUE(h.c->DisabledSkills().empty());
  // The text after the skill name must reach the expanded body unchanged, including its non-ASCII
  // characters and the space between the words. An unknown skill name gives an empty optional
  // instead of an error.
  auto text = h.c->RunSkill("/brief 租赁 合同");
  ASSERT_TRUE(text.has_value());
  EXPECT_NE(text->find("租赁 合同"), std::string::npos) << *text;
  EXPECT_FALSE(h.c->RunSkill("/other x").has_value());
}

TEST(ControlCommands, ReloadedCommandsExpandAndRunAsTurns) {
  // The provider is scripted with a single reply, enough for the one turn that Submit starts
  // below.
  Harness h({{Text("deploying")}});
  h.dir.Write("work/.vusk/commands/deploy.md", "---\ndescription: deploy it\n---\nDeploy $1 ($ARGUMENTS)\n");
  skill::Skill brief{.Name = "brief", .Description = "起草", .Body = "Draft."};
  h.Start([&](Options& o) { o.Skills = {brief}; });
  // The command file is already on disk at this point, yet nothing is listed until ReloadCommands
  // reads it.
  EXPECT_TRUE(h.c->Commands().empty());
  ASSERT_TRUE(h.c->ReloadCommands(Context::Background()).ok());
  ASSERT_EQ(h.c->Commands().size(), 1u);
  // $1 takes the first word and $ARGUMENTS the whole rest of the line: "staging now" becomes
  // "staging" in the first place and "staging now" between the parentheses.
  EXPECT_EQ(h.c->CustomCommand("/deploy staging now"), "Deploy staging (staging now)");
  EXPECT_FALSE(h.c->CustomCommand("/nosuch").has_value());
  ASSERT_TRUE(h.registry->Get("slash_command"));
  h.c->Submit("/deploy staging now");
  // The provider's requests are read only after TurnDone, when the turn has sent everything it is
  // going to send.
  ASSERT_TRUE(h.sink->WaitCount(event::Kind::TurnDone, 1));
  auto requests = h.provider->Requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].Messages.back().Content, "Deploy staging (staging now)");
  // A context that is cancelled before the call must make the reload fail, even though the same
  // files loaded without trouble above.
  auto [cancelled, cancel] = Context::WithCancel(Context::Background());
  cancel();
  EXPECT_FALSE(h.c->ReloadCommands(cancelled).ok());
}

// A host of its own and the placeholders the start-up registers for a server that starts in
// the background: one connect tool, or the cached tools (here one the server no longer offers).
struct LazyFixture {
  Harness h{{}};
  std::shared_ptr<plugin::Host> host;

  // The host starts with no servers and is shared with the controller through its options.
  // Placeholders built on this host and connections made by the controller thus meet in the same
  // host and registry.
  LazyFixture() {
    auto started = plugin::Host::Start(Context::Background(), {}, plugin::StartPolicy{});
    EXPECT_TRUE(started.ok());
    host = std::shared_ptr<plugin::Host>(std::move(started->host));
    h.Start([&](Options& o) { o.Host = host; });
  }
  // Puts the tools into the registry directly, without going through the controller. With cached
  // set, the schema names one tool, "retired", and that becomes the placeholder; without a cache
  // the placeholder is the "connect" tool.
  void Placeholders(const config::PluginEntry& entry, bool cached) {
    const plugin::Spec spec = plugin::PluginSpecFromEntry(entry, h.workspace);
    std::optional<plugin::CachedSchema> cache;
    if (cached) cache = plugin::CachedSchema{.Tools = {{.Name = "retired", .Description = "gone", .Schema = "{}"}}};
    for (auto& t : plugin::LazyToolset(spec, cache, *host, h.registry, Context::Background(), false)) {
      h.registry->Add(t);
    }
  }
};

TEST(ControlToolServers, ConnectingReplacesTheBackgroundPlaceholders) {
  const std::string prefix = plugin::ToolPrefix("everything");
  for (bool cached : {false, true}) {
    SCOPED_TRACE(cached ? "cached tools" : "connect tool");
    // A new fixture for each pass keeps the registry and host of the first case from influencing
    // the second.
    LazyFixture f;
    f.Placeholders(Everything(), cached);
    const std::string placeholder = prefix + (cached ? "retired" : "connect");
    ASSERT_TRUE(f.h.registry->Get(placeholder));
    Result<int> n = f.h.c->ConnectMCPServer(Everything());
    ASSERT_TRUE(n.ok()) << n.error().Text();
    // The real server offers no tool called "retired", so in the cached case that name could
    // remain only as a leftover. The count check below extends this to every name under the
    // prefix.
    EXPECT_FALSE(f.h.registry->Get(placeholder));
    EXPECT_EQ(ToolsUnder(*f.h.registry, prefix), static_cast<size_t>(*n));
    EXPECT_GT(*n, 0);
  }
}

TEST(ControlToolServers, DisconnectingANeverStartedServerDropsOnlyItsPlaceholders) {
  LazyFixture f;
  f.h.dir.Write("work/vusk.toml", "");
  config::PluginEntry docs = Everything();
  docs.Name = "docs";
  // The entry goes straight into the file, so "docs" is configured without the controller ever
  // having started it.
  ASSERT_TRUE(config::EditFile(f.h.workspace + "/vusk.toml",
                               [&](config::Config* cfg) { return config::UpsertPlugin(cfg, docs); })
                  .ok());
  f.Placeholders(docs, false);
  const std::string saved = testing::ReadFile(f.h.workspace + "/vusk.toml");

  // Dropping placeholders alone already counts as disconnecting, hence true although no server was
  // running. The second call finds no tools left and returns false.
  EXPECT_TRUE(f.h.c->DisconnectMCPServer("docs"));
  EXPECT_EQ(ToolsUnder(*f.h.registry, plugin::ToolPrefix("docs")), 0u);
  EXPECT_FALSE(f.h.c->DisconnectMCPServer("docs")) << "nothing left to drop";
  EXPECT_EQ(testing::ReadFile(f.h.workspace + "/vusk.toml"), saved) << "the entry stays";
  EXPECT_EQ(f.h.c->DisconnectedMCPNames(), std::vector<std::string>{"docs"});

  // Removing it drops the entry; the placeholders of a never-started server go with it.
  f.Placeholders(docs, true);
  // The flag is false here because no server was running, although placeholders disappear as well.
  // DisconnectMCPServer above answered true in the same situation, so the two results must not be
  // read alike.
  auto [disconnected, err] = f.h.c->RemoveMCPServer("docs");
  EXPECT_FALSE(disconnected);
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(ToolsUnder(*f.h.registry, plugin::ToolPrefix("docs")), 0u);
  EXPECT_EQ(PluginNames(f.h.workspace + "/vusk.toml"), "\n");
}

TEST(ControlToolServers, RemovingAConnectedServerOutsideTheConfigurationSavesNothing) {
  Harness h({});
  h.Start();
  // ConnectMCPServer starts the server without saving an entry, unlike AddMCPServer. The later
  // removal then has a connection to close but nothing to delete, which must be neither an error
  // nor a reason to create a configuration file.
  ASSERT_TRUE(h.c->ConnectMCPServer(Everything()).ok());
  auto [disconnected, err] = h.c->RemoveMCPServer("everything");
  EXPECT_TRUE(disconnected);
  EXPECT_FALSE(err.has_value());
  EXPECT_EQ(ToolsUnder(*h.registry, plugin::ToolPrefix("everything")), 0u);
  EXPECT_FALSE(fs::exists(config::UserConfigPath()));
  EXPECT_FALSE(fs::exists(h.workspace + "/vusk.toml"));
}

// Two servers whose names look alike: connecting and disconnecting one touches exactly the
// tools its host recorded, never the other's.
TEST(ControlToolServers, LookAlikeServersKeepTheirOwnTools) {
  Harness h({});
  h.Start();
  config::PluginEntry first = Everything(), second = Everything();
  // Tool names built from these two server names are easy to confuse by prefix, so the test takes
  // ownership from the host, through RecordedNames and OwnerOf, and does not use ToolsUnder.
  first.Name = "my server";
  second.Name = "my_server_809ef0";
  Result<int> kept = h.c->ConnectMCPServer(second);
  ASSERT_TRUE(kept.ok()) << kept.error().Text();
  ASSERT_TRUE(h.c->ConnectMCPServer(first).ok());
  auto host = h.c->Host();
  ASSERT_TRUE(host);
  // Taken while both servers run and then held fixed as the reference; its size must equal the
  // count returned when the second server connected.
  const std::vector<std::string> theirs = host->RecordedNames(second.Name);
  ASSERT_EQ(theirs.size(), static_cast<size_t>(*kept));
  // Looks every name up in the registry afresh on each call, so the same check can follow each
  // connect and disconnect.
  auto all_present = [&] {
    for (const auto& n : theirs) {
      if (!h.registry->Get(n)) return false;
    }
    return true;
  };
  // Connecting a server that is already running must succeed and leave the other server's tools in
  // place.
  ASSERT_TRUE(h.c->ConnectMCPServer(first).ok()) << "taken as it runs";
  EXPECT_TRUE(all_present());
  EXPECT_TRUE(h.c->DisconnectMCPServer(first.Name));
  EXPECT_TRUE(all_present());
  for (const auto& n : h.registry->Names()) {
    // With the first server gone, each remaining mcp__ tool must belong to the second one. The
    // prefix test skips tools that come from no server.
    if (n.starts_with("mcp__")) EXPECT_EQ(host->OwnerOf(n), second.Name) << n;
  }
  EXPECT_FALSE(h.c->DisconnectMCPServer(first.Name)) << "nothing left to drop";
  EXPECT_TRUE(all_present());
}

TEST(ControlToolServers, ImportCountsNewUpdatedConnectedAndSkipped) {
  Harness h({});
  h.dir.Write("work/vusk.toml", "");
  h.Start();
  config::PluginEntry idle = Everything();
  idle.Name = "idle";
  config::PluginEntry live = Everything();
  live.Name = "live";
  config::PluginEntry fresh;
  fresh.Name = "fresh";
  fresh.Command = "/nonexistent/server";
  // Both entries are saved, but only "live" is connected afterwards. That gives the import one
  // configured idle server, one running server and one unknown to the file.
  ASSERT_TRUE(config::EditFile(h.workspace + "/vusk.toml", [&](config::Config* cfg) -> Status {
                VUSK_TRY(config::UpsertPlugin(cfg, idle));
                return config::UpsertPlugin(cfg, live);
              }).ok());
  ASSERT_TRUE(h.c->ConnectConfiguredMCPServer("live").ok());

  // Two tallies run over the same three entries. By file, fresh is added while idle and live are
  // updated (1 + 2 = 3); by connection, idle connects, live is skipped because it already runs,
  // and fresh fails (1 + 1 + 1 = 3).
  Result<ImportCounts> n = h.c->ImportMCPEntries({fresh, idle, live});
  ASSERT_TRUE(n.ok()) << n.error().Text();
  EXPECT_EQ(n->total, 3);
  EXPECT_EQ(n->added, 1);
  EXPECT_EQ(n->updated, 2);
  EXPECT_EQ(n->skipped, 1);
  EXPECT_EQ(n->connected, 1) << "idle starts";
  EXPECT_EQ(n->failed, 1) << "fresh cannot start";
  // Updated entries keep their place in the file and the new one is appended, although fresh came
  // first in the import list.
  EXPECT_EQ(PluginNames(h.workspace + "/vusk.toml"), "idle\nlive\nfresh\n");
  EXPECT_GT(ToolsUnder(*h.registry, plugin::ToolPrefix("idle")), 0u);
}

// A server the system knows by name is started with its adjustments, also when it is
// connected while the conversation is open.
TEST(ControlToolServers, LiveConnectionsGetTheKnownServerSettings) {
  Harness h({});
  h.Start();
  config::PluginEntry graph = Everything();
  // The process is still the "everything" server; only the name changes, so any adjustment seen
  // below was chosen by name.
  graph.Name = "codegraph";
  ASSERT_TRUE(h.c->ConnectMCPServer(graph).ok());
  tool::ToolPtr env;
  for (const std::string& name : h.registry->Names()) {
    // Finds the server's tool for showing its environment by a part of its name, without relying
    // on the exact spelling.
    if (name.starts_with(plugin::ToolPrefix("codegraph")) && name.find("env") != std::string::npos) {
      env = h.registry->Get(name);
    }
  }
  ASSERT_TRUE(env);
  // The tool reports the environment of the server process itself, so finding the variable there
  // proves that the setting reached the child process.
  tool::CallResult out = env->Execute(tool::CallContext{}, "{}");
  EXPECT_NE(out.Text.find("CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS"), std::string::npos) << out.Text;
}

TEST(ControlBalance, AsksTheEndpointWithTheKeyOrReportsWhy) {
  struct Case {
    const char* name;
    bool configured;
    testing::HttpResponse reply;
    bool ok;
    std::string display;  // of the answer, when ok
    std::string error;    // start of the error, when not ok
  } cases[] = {
      {"not configured", false, {}, true, "", ""},
      {"credit", true,
       testing::HttpResponse::Json(R"({"is_available":true,"balance_infos":[{"currency":"CNY","total_balance":"110.00",)"
                                   R"("granted_balance":"10.00","topped_up_balance":"100.00"}]})"),
       true, "¥110.00", ""},
      {"refused key", true, testing::HttpResponse::Json(R"({"error":"bad key"})", 401), false, "",
       "balance: status 401"},
      {"not a balance", true, testing::HttpResponse::Json(R"({"is_available":"yes"})"), false, "", ""},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    testing::HttpTestServer server;
    server.On("GET", "/user/balance", tc.reply);
    Harness h({});
    h.Start([&](Options& o) {
      // Without this URL the balance query is switched off. The key is set in every case, so a key
      // alone must not cause a request.
      if (tc.configured) o.BalanceURL = server.Url() + "/user/balance";
      o.BalanceKey = "sk-test-key";
    });
    auto got = h.c->Balance(Context::Background());
    ASSERT_EQ(got.ok(), tc.ok) << (got.ok() ? "" : got.error().Text());
    if (tc.ok) {
      // No configured endpoint is a success with an empty optional, which Display turns into "".
      // With an answer, the total balance is shown, 110.00 with the yen sign for CNY, and not the
      // granted 10.00 or the topped-up 100.00.
      EXPECT_EQ(got->has_value(), tc.configured);
      EXPECT_EQ(billing::Display(*got), tc.display);
    } else {
      // The "not a balance" case leaves the expected start empty, which matches any text, so there
      // only the failure itself is checked.
      EXPECT_TRUE(got.error().Text().starts_with(tc.error)) << got.error().Text();
    }
    if (!tc.configured) {
      EXPECT_EQ(server.RequestCount(), 0u);
      continue;
    }
    ASSERT_EQ(server.RequestCount(), 1u);
    // The key travels as a bearer token, also in the cases where the reply is then rejected.
    EXPECT_EQ(server.Requests()[0].Header("Authorization"), "Bearer sk-test-key");
  }
}

TEST(ControlBalance, AStalledEndpointEndsWithTheCallersDeadline) {
  testing::HttpTestServer server;
  testing::StreamedResponse stalled;
  stalled.stall_before = std::chrono::seconds(60);
  server.On("GET", "/user/balance", stalled);
  Harness h({});
  h.Start([&](Options& o) { o.BalanceURL = server.Url() + "/user/balance"; });
  // The endpoint holds its reply back for 60 s while the context expires after 300 ms, so the
  // query can fail in time only if it observes the caller's context.
  auto [ctx, stop] = Context::WithTimeout(Context::Background(), std::chrono::milliseconds(300));
  auto got = h.c->Balance(ctx);
  stop();
  EXPECT_FALSE(got.ok());
  server.Stop();
}

}  // namespace
}  // namespace vusk::control
