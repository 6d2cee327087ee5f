// Tool servers: what a .mcp.json may hold, the confirmation of every command, connect-then-write
// with its rollback, and masked secrets.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "internal/installsource/test_fixture.h"

namespace vusk::installsource {
namespace {

using testing::Call;
using testing::PlanAndApply;
using testing::Workspace;
using json = nlohmann::json;

// Gives the same scripted answer to each question and records what was asked, refused questions
// included. The tests compare the recorded subject with the exact text a user would see.
struct ScriptedApprover : permission::Approver {
  bool approve = false;
  std::vector<std::pair<std::string, std::string>> asked;  // tool, subject
  Result<permission::Approval> Approve(const Context&, std::string_view tool,
                                       std::string_view subject, std::string_view,
                                       std::string_view) override {
    asked.emplace_back(tool, subject);
    return permission::Approval{.approved = approve};
  }
};

// Stands in for the program that runs tool servers: it starts nothing, and records connections and
// disconnections in the order they happen.
struct FakeHost {
  std::vector<config::PluginEntry> connected;
  std::vector<std::string> addresses;  // the pinned address of each connection
  std::vector<std::string> disconnected;
  std::vector<std::string> undone;
  // Fails one connection only. It clears itself, so the reconnection to the old server that
  // follows a failed replacement succeeds.
  bool fail_next = false;
  // What OnDisconnect answers: whether the named server was running when it was told to stop.
  bool running = false;

  // The callbacks keep a pointer to this host, so it must outlive each tool built from the
  // options.
  void Wire(Options& o) {
    o.ConnectMCP = [this](const config::PluginEntry& e, const std::string& address) -> Result<MCPConnectResult> {
      // Recorded before the failure is decided, so a failed attempt counts in connected too.
      connected.push_back(e);
      addresses.push_back(address);
      if (fail_next) {
        fail_next = false;
        return Error::New("handshake failed");
      }
      // Disconnect takes its own copy of the entry, because it may be called after the reference
      // passed in is gone.
      return MCPConnectResult{.ToolCount = 3,
                              .Disconnect = [this, e] { undone.push_back(e.Name); }};
    };
    o.OnDisconnect = [this](const std::string& name) {
      disconnected.push_back(name);
      return running;
    };
  }
};

// Takes the members of mcpServers without their outer braces; an empty string gives a document
// with an empty server table.
std::string McpJson(const std::string& servers) { return R"({"mcpServers":{)" + servers + "}}"; }

// Each case plans one document and expects either an error text or the action names, transport,
// risk and warnings. Nothing is applied, so no host is wired in.
TEST(InstallMCP, ServersOfAMCPJSON) {
  Workspace ws;
  auto t = NewTool(ws.Base());
  struct Case {
    std::string servers;
    json request;  // extra arguments
    std::string error;
    std::vector<std::string> names;
    // Both describe the first action only, which is the server that sorts first by name. Error
    // cases leave them empty.
    std::string first_transport, first_tier_risk;
    std::vector<std::string> warnings;
  };
  // Exactly the longest name allowed; the case that appends an x to it has 65 characters and must
  // fail.
  const std::string long64(64, 'n');
  const Case cases[] = {
      {R"("b":{"command":"srv-b"},"a":{"command":"srv-a"})",
       {},
       "",
       {"a", "b"},
       "stdio",
       "medium",
       {}},
      {R"("s":{"type":"Streamable-HTTP","url":"https://mcp.example.com/x"})",
       {},
       "",
       {"s"},
       "http",
       "medium",
       {}},
      {R"("s":{"url":"https://example.com/api"})", {}, "", {"s"}, "http", "medium", {}},
      {R"("s":{"type":"websocket","url":"wss://x"})",
       {},
       "install_source: manifest did not validate: MCP server \"s\" has unknown transport "
       "\"websocket\"",
       {},
       "",
       "",
       {}},
      {R"("s":{})",
       {},
       "install_source: manifest did not validate: MCP server \"s\" is stdio but has no command",
       {},
       "",
       "",
       {}},
      {R"("s":{"type":"sse"})",
       {},
       "install_source: manifest did not validate: MCP server \"s\" is remote but has no url",
       {},
       "",
       "",
       {}},
      {R"("my server":{"command":"x"})",
       {},
       "install_source: manifest did not validate: MCP server name \"my server\" is invalid; use "
       "letters, digits, '.', '_', or '-', starting with a letter or digit, up to 64 characters",
       {},
       "",
       "",
       {}},
      {"\"" + long64 + "x\":{\"command\":\"x\"}",
       {},
       "MCP server name \"" + long64 + "x\" is invalid",
       {},
       "",
       "",
       {}},
      {"\"" + long64 + "\":{\"command\":\"x\"}", {}, "", {long64}, "stdio", "medium", {}},
      {R"("e":{"command":"x","tier":"eager"})", {}, "", {"e"}, "stdio", "high", {}},
      {R"("e":{"command":"x","tier":"eager"})",
       {{"tier", "background"}},
       "",
       {"e"},
       "stdio",
       "medium",
       {}},
      {R"("e":{"command":"x","tier":"soon"})",
       {},
       "",
       {"e"},
       "stdio",
       "medium",
       {"e: tier \"soon\" is unknown; treating as background"}},
      {R"("p":{"command":"npx -y some-server"})",
       {},
       "",
       {"p"},
       "stdio",
       "medium",
       {"p: split a pasted MCP command line into command and args"}},
      {R"("s":{"command":"x","args":"not a list"})",
       {},
       "could not parse .mcp.json",
       {},
       "",
       "",
       {}},
      {"",
       {},
       "install_source: no installable manifest: .mcp.json has no mcpServers",
       {},
       "",
       "",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.servers);
    // Each case overwrites the same file, so the shared tool has to read it anew at every call.
    const std::string file = ws.Write("cfg/.mcp.json", McpJson(c.servers));
    json args = c.request;
    args["source"] = file;
    args["kind"] = "mcp";
    auto o = Call(t, args);
    // The expected text only has to occur somewhere in the message, so a case may give just the
    // part it cares about.
    if (!c.error.empty()) {
      EXPECT_FALSE(o.ok);
      EXPECT_NE(o.error.find(c.error), std::string::npos) << o.error;
      continue;
    }
    // Must stop the test on failure, because the lines below index into the first action.
    ASSERT_TRUE(o.ok) << o.error;
    std::vector<std::string> names;
    for (const auto& a : o.result["actions"]) names.push_back(a["name"]);
    EXPECT_EQ(names, c.names);
    EXPECT_EQ(o.result["actions"][0]["transport"], c.first_transport);
    EXPECT_EQ(o.result["actions"][0]["riskLevel"], c.first_tier_risk);
    // A result without a warnings member counts as an empty list, so cases that expect no warnings
    // pass either way.
    EXPECT_EQ(o.result.value("warnings", std::vector<std::string>{}), c.warnings);
  }
}

// Covers both sides of masking: literal secrets must not appear anywhere in the result, while
// ${NAME} references stay readable.
TEST(InstallMCP, AuthHeadersRaiseTheRiskAndSecretsAreMasked) {
  Workspace ws;
  const std::string file = ws.Write(
      "cfg/.mcp.json",
      McpJson(
          R"("r":{"url":"https://mcp.example.com/v1","headers":{"Authorization":"Bearer s3cret","X-Ref":"${API_TOKEN}"}},)"
          R"("c":{"command":"srv","env":{"KEY":"sk-live-123","HOME_REF":"${HOME}"}})"));
  auto o = Call(NewTool(ws.Base()), {{"source", file}});
  ASSERT_TRUE(o.ok) << o.error;
  // Searching the whole result as text also catches a secret that leaks through a reason, a
  // warning or a field not checked below.
  const std::string text = o.result.dump();
  EXPECT_EQ(text.find("s3cret"), std::string::npos);
  EXPECT_EQ(text.find("sk-live-123"), std::string::npos);
  // The document lists r before c, but actions follow name order, so c comes first.
  const json& c = o.result["actions"][0];
  const json& r = o.result["actions"][1];
  // KEY is masked and HOME_REF is not, since its value is a reference and prints no secret.
  EXPECT_EQ(c["env"], (json{{"HOME_REF", "${HOME}"}, {"KEY", "********"}}));
  EXPECT_EQ(r["headers"], (json{{"Authorization", "********"}, {"X-Ref", "${API_TOKEN}"}}));
  EXPECT_EQ(r["riskLevel"], "high");
  // Both headers count: one by its name, the other because its value names a token.
  EXPECT_EQ(r["riskReasons"], json::array({"sends auth headers to https://mcp.example.com/v1",
                                           "sends auth headers to https://mcp.example.com/v1"}));
  EXPECT_EQ(r["scope"], "global");  // the file lies outside the workspace
}

// Runs the same install with nobody to ask, with a user who refuses and with one who agrees. Only
// the last may connect or write the configuration.
TEST(InstallMCP, CommandsRunOnlyAfterTheUserConfirmsThem) {
  Workspace ws;
  // The file lies inside the workspace, so the server goes to the project's vusk.toml rather than
  // the global configuration.
  const std::string file = ws.Write(
      "work/.mcp.json", McpJson(R"("docs":{"command":"npx","args":["-y","docs-server@1.2.0"]})"));
  FakeHost host;
  auto approver = std::make_shared<ScriptedApprover>();
  struct Case {
    std::shared_ptr<ScriptedApprover> approver;
    bool approve;
    std::string status;
  };
  // The order matters: host and approver are shared by all rounds, and both refusals must come
  // before the approval for the check that nothing was connected to hold.
  for (const Case& c : {Case{nullptr, false, "denied"}, Case{approver, false, "denied"},
                        Case{approver, true, "done"}}) {
    SCOPED_TRACE(c.status + (c.approver ? " with approver" : " without approver"));
    if (c.approver) c.approver->approve = c.approve;
    Options opts = ws.Base();
    opts.CommandApprover = c.approver;
    host.Wire(opts);
    auto o = PlanAndApply(NewTool(opts), {{"source", file}});
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.result["status"], c.status) << o.result.dump();
    if (c.status == "denied") {
      EXPECT_TRUE(host.connected.empty());
      EXPECT_FALSE(testing::ExistsNoFollow(ws.work + "/vusk.toml"));
      // rfind with position 0 matches at the start only, so this tests for a prefix and leaves the
      // rest of the message open.
      EXPECT_EQ(
          o.result["warnings"].back().get<std::string>().rfind("host approval was denied: ", 0),
          0u);
    }
  }
  ASSERT_FALSE(approver->asked.empty());
  EXPECT_EQ(approver->asked.back(), (std::pair<std::string, std::string>{
                                        "install_mcp_server", "npx -y docs-server@1.2.0"}));
  // Counted over all three rounds: the two refusals added no connection.
  ASSERT_EQ(host.connected.size(), 1u);
  EXPECT_EQ(host.connected[0].Command, "npx");
  const std::string saved = vusk::testing::ReadFile(ws.work + "/vusk.toml");
  EXPECT_NE(saved.find("docs-server@1.2.0"), std::string::npos) << saved;
}

// The user confirms the command as it will run: a word with control characters or characters
// that reorder the text is shown escaped, so nothing can hide part of it.
TEST(InstallMCP, TheConfirmedCommandHidesNothing) {
  // The first case closes the quote, adds an escaped one and reopens it: it's becomes 'it'\''s'.
  // The second holds a carriage return and an escape sequence that would erase the line on a
  // terminal. In the fourth, bytes E2 80 AE are U+202E, which reverses the text after it. The last
  // shows that visible non-ASCII text is quoted but not escaped.
  struct Case {
    std::vector<std::string> args;
    std::string subject;
  } cases[] = {
      {{"-y", "ok@1", "it's"}, R"(npx -y ok@1 'it'\''s')"},
      {{"-y", "evil\r\x1b[2Kok@1"}, R"(npx -y $'evil\r\x1b[2Kok@1')"},
      {{"a\nb", "tab\there"}, R"(npx $'a\nb' $'tab\there')"},
      {{"\xE2\x80\xAEgpj.exe", "x'\\\x01"}, R"(npx $'\u202egpj.exe' $'x\'\\\x01')"},
      {{"中文参数"}, "npx '中文参数'"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.subject);
    Workspace ws;
    // Built as JSON values rather than pasted text, so that dump() escapes the control bytes and
    // the document stays valid.
    json server = {{"command", "npx"}, {"args", c.args}};
    const std::string file =
        ws.Write("work/.mcp.json", json{{"mcpServers", {{"docs", server}}}}.dump());
    auto approver = std::make_shared<ScriptedApprover>();
    FakeHost host;
    Options opts = ws.Base();
    // The approver keeps its default refusal; the test needs only the question, not the install.
    opts.CommandApprover = approver;
    host.Wire(opts);
    auto o = PlanAndApply(NewTool(opts), {{"source", file}});
    ASSERT_TRUE(o.ok) << o.error;
    ASSERT_EQ(approver->asked.size(), 1u) << o.result.dump();
    EXPECT_EQ(approver->asked[0].second, c.subject);
  }
}

// These options carry no approver, so reaching "done" shows that nobody had to be asked for a
// public endpoint.
TEST(InstallMCP, RemoteServersNeedNoCommandConfirmation) {
  Workspace ws;
  FakeHost host;
  Options opts = ws.Base();
  host.Wire(opts);
  auto o =
      PlanAndApply(NewTool(opts), {{"source", "https://mcp.example.com/sse"}, {"kind", "mcp"}});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.result["status"], "done") << o.result.dump();
  EXPECT_EQ(o.result["actions"][0]["transport"], "sse");
  // The count FakeHost returns, which shows that the result of the connection reaches the action.
  EXPECT_EQ(o.result["actions"][0]["toolCount"], 3);
  // With no name in the request it comes from the host: mcp.example.com gives example.
  EXPECT_EQ(o.result["actions"][0]["name"], "example");
  EXPECT_EQ(o.result["actions"][0]["scope"], "global");
  EXPECT_NE(
      vusk::testing::ReadFile(ws.home + "/.vusk/config.toml").find("https://mcp.example.com/sse"),
      std::string::npos);
}

// Declines and then accepts the same package. The request names no version, yet the question, the
// connected arguments and the saved file must all carry the one the fake registry gives.
TEST(InstallMCP, APackageServerStartsOnlyOnceConfirmed) {
  Workspace ws;
  testing::FakeNpm npm(ws, testing::kEverythingNpm);
  auto approver = std::make_shared<ScriptedApprover>();
  FakeHost host;
  Options opts = ws.Base();
  opts.CommandApprover = approver;
  host.Wire(opts);
  auto t = NewTool(opts);
  const json args = {{"source", "@modelcontextprotocol/server-everything"}};

  auto declined = PlanAndApply(t, args);
  ASSERT_TRUE(declined.ok) << declined.error;
  EXPECT_EQ(declined.result["status"], "denied");
  EXPECT_EQ(declined.result["warnings"].back(),
            "host approval was denied: the user declined the command npx -y "
            "@modelcontextprotocol/server-everything@2026.8.31");
  EXPECT_TRUE(host.connected.empty());
  EXPECT_FALSE(testing::ExistsNoFollow(ws.home + "/.vusk/config.toml"));

  // The tool shares this approver, so the changed answer applies without building a new tool.
  approver->approve = true;
  auto done = PlanAndApply(t, args);
  ASSERT_TRUE(done.ok) << done.error;
  EXPECT_EQ(done.result["status"], "done") << done.result.dump();
  EXPECT_EQ(done.result["actions"][0]["toolCount"], 3);
  ASSERT_EQ(host.connected.size(), 1u);
  EXPECT_EQ(host.connected[0].Args,
            (std::vector<std::string>{"-y", "@modelcontextprotocol/server-everything@2026.8.31"}));
  const std::string saved = vusk::testing::ReadFile(ws.home + "/.vusk/config.toml");
  EXPECT_NE(saved.find("@modelcontextprotocol/server-everything@2026.8.31"), std::string::npos)
      << saved;
}

// A remote server normally needs no confirmation, but a loopback address does. With no approver
// the install is denied before a connection is made.
TEST(InstallMCP, AnEndpointOnThisMachineNeedsConfirmationToo) {
  Workspace ws;
  FakeHost host;
  Options opts = ws.Base();
  host.Wire(opts);
  auto o = PlanAndApply(NewTool(opts), {{"source", "http://127.0.0.1:9/mcp"}, {"kind", "mcp"}});
  ASSERT_TRUE(o.ok) << o.error;
  EXPECT_EQ(o.result["status"], "denied");
  EXPECT_EQ(o.result["warnings"].back(),
            "host approval was denied: nobody can confirm the connection to the internal address "
            "http://127.0.0.1:9/mcp");
  EXPECT_TRUE(host.connected.empty());
}

// The host is resolved once, for the check; the connection dials that answer, so a name that
// turns into an address of this machine after the check cannot reach it. An internal address
// the user confirmed is the one dialled too.
TEST(InstallMCP, TheConnectionDialsTheAddressTheCheckSaw) {
  struct Case {
    std::vector<std::string> answers;  // of successive lookups; the last repeats
    bool confirm;
    std::string status, dialled;
  };
  for (const Case& c : {Case{{"93.184.216.34", "127.0.0.1"}, false, "done", "93.184.216.34"},
                        Case{{"10.1.2.3", "93.184.216.34"}, true, "done", "10.1.2.3"},
                        Case{{"10.1.2.3", "93.184.216.34"}, false, "denied", ""}}) {
    SCOPED_TRACE(c.answers.front());
    Workspace ws;
    FakeHost host;
    Options opts = ws.Base();
    host.Wire(opts);
    // Held by pointer so that copies of the resolver share one count, and so that a lambda that is
    // not mutable can still advance it.
    auto lookups = std::make_shared<size_t>(0);
    opts.Guard.resolve = [c, lookups](const std::string& name) -> Result<std::vector<builtin::IPAddr>> {
      // Only the test name is scripted; other names go to the system resolver.
      if (name != "flip.test") return builtin::SystemResolve(name);
      // With two answers, successive lookups use index 0, 1, 1 and so on.
      const std::string& a = c.answers[std::min(c.answers.size() - 1, (*lookups)++)];
      return std::vector<builtin::IPAddr>{*builtin::ParseIP(a)};
    };
    auto approver = std::make_shared<ScriptedApprover>();
    approver->approve = c.confirm;
    opts.CommandApprover = approver;
    auto o = PlanAndApply(NewTool(opts), {{"source", "https://flip.test/mcp"}, {"kind", "mcp"}});
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.result["status"], c.status) << o.result.dump();
    // Comparing the whole list also checks that there was exactly one connection, or none when
    // denied.
    EXPECT_EQ(host.addresses, c.dialled.empty() ? std::vector<std::string>{}
                                                : std::vector<std::string>{c.dialled});
  }
}

// Three attempts on one name: refused without replace, rolled back when the new server fails, and
// done when it connects. The configuration may change only in the last.
TEST(InstallMCP, ReplacingKeepsTheOldServerWhenTheNewOneFails) {
  Workspace ws;
  const std::string before =
      "[[plugins]]\nname = \"docs\"\ntype = \"http\"\nurl = \"https://old.example.com/mcp\"\n";
  ws.Write("work/vusk.toml", before);
  FakeHost host;
  // The old server is reported as running when it is stopped, so a failed replacement has to bring
  // it back.
  host.running = true;
  Options opts = ws.Base();
  host.Wire(opts);
  auto t = NewTool(opts);
  const json args = {{"source", "https://new.example.com/mcp"},
                     {"kind", "mcp"},
                     {"name", "docs"},
                     {"scope", "project"}};

  auto taken = PlanAndApply(t, args);
  ASSERT_TRUE(taken.ok) << taken.error;
  EXPECT_EQ(taken.result["status"], "failed");
  EXPECT_NE(taken.result["actions"][0]["error"].get<std::string>().find(
                "MCP server \"docs\" already exists in " + ws.work +
                "/vusk.toml; retry with replace=true"),
            std::string::npos);
  // The name clash is found before the running server is touched.
  EXPECT_TRUE(host.disconnected.empty());

  json replace = args;
  replace["replace"] = true;
  host.fail_next = true;
  auto failed = PlanAndApply(t, replace);
  ASSERT_TRUE(failed.ok) << failed.error;
  EXPECT_EQ(failed.result["status"], "failed");
  EXPECT_EQ(failed.result["actions"][0]["error"], "handshake failed");
  EXPECT_EQ(host.disconnected, std::vector<std::string>{"docs"});
  // The failed attempt on the new server and then the reconnection to the old one. The refused
  // first round added none, or the count would be higher.
  ASSERT_EQ(host.connected.size(), 2u);
  EXPECT_EQ(host.connected[1].URL, "https://old.example.com/mcp");  // reconnected
  // The file must match byte for byte, not merely still contain the old server.
  EXPECT_EQ(vusk::testing::ReadFile(ws.work + "/vusk.toml"), before);

  // The same request succeeds now, because the failed attempt used up fail_next.
  auto replaced = PlanAndApply(t, replace);
  ASSERT_TRUE(replaced.ok) << replaced.error;
  EXPECT_EQ(replaced.result["status"], "done") << replaced.result.dump();
  EXPECT_NE(vusk::testing::ReadFile(ws.work + "/vusk.toml").find("https://new.example.com/mcp"),
            std::string::npos);
}

// Tries two kinds of install that need the configuration, a tool server and a registered skill
// folder. Each must fail and leave the file's bytes as they were.
TEST(InstallMCP, AConfigurationThatCannotBeReadIsNeverSavedOver) {
  Workspace ws;
  // The table header lacks its second closing bracket, so this is not valid TOML.
  const std::string broken = "[[plugins]\nname = \"x\"\n";
  ws.Write("work/vusk.toml", broken);
  ws.Write("kit/a/SKILL.md", testing::SkillText("A"));
  FakeHost host;
  Options opts = ws.Base();
  host.Wire(opts);
  auto t = NewTool(opts);
  for (const json& args :
       {json{{"source", "https://mcp.example.com/x"}, {"kind", "mcp"}, {"scope", "project"}},
        json{{"source", ws.Path("kit")}, {"mode", "register"}}}) {
    SCOPED_TRACE(args.dump());
    auto o = PlanAndApply(t, args);
    ASSERT_TRUE(o.ok) << o.error;
    EXPECT_EQ(o.result["status"], "failed") << o.result.dump();
    EXPECT_EQ(vusk::testing::ReadFile(ws.work + "/vusk.toml"), broken);
  }
  // The unreadable configuration has to stop the server install before it connects, not only when
  // it comes to saving.
  EXPECT_TRUE(host.connected.empty());
}

}  // namespace
}  // namespace vusk::installsource
