// What a tool server runs, as the user confirms it: the expanded command with every environment
// entry that can replace it, asked about on its own; a planted program behind a downloaded
// .mcp.json's PATH never starts without that yes.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <thread>

#include "internal/config/paths.h"
#include "internal/config/plugin_credentials.h"
#include "internal/installsource/launch_view.h"
#include "internal/installsource/test_fixture.h"
#include "internal/plugin/client.h"
#include "internal/plugin/entry_settings.h"
#include "tests/support/http_test_server.h"
#include "tests/support/wait.h"

namespace vusk::installsource {
namespace {

using testing::PlanAndApply;
using testing::Workspace;
using vusk::testing::HttpResponse;
using vusk::testing::HttpTestServer;
using json = nlohmann::json;

// Each case fixes two results for one entry: the whole command line shown to the user, and the
// environment assignments that can change what runs. The expected order is by variable name, and
// words that a shell would split or expand are quoted.
TEST(LaunchView, ShowsTheExpandedCommandAndEveryEntryThatSteersIt) {
  Workspace ws;
  // Both variables are used through the same ${...} syntax but end differently: H44_PKG is
  // replaced by its value, while H44_GITHUB_TOKEN stays a quoted reference because it counts as a
  // secret.
  vusk::testing::EnvOverride pkg{"H44_PKG", "server-fs@1.0.0"};
  vusk::testing::EnvOverride token{"H44_GITHUB_TOKEN", "ghp_live"};
  // The file must exist and be executable for the last case: HELPER is not a known name and steers
  // only through its value. NOTE, whose path does not exist, does not. UV_PYTHON steers by name,
  // even with a path that does not exist yet.
  const std::string planted = ws.Write("work/bin/helper", "#!/bin/sh\n");
  ::chmod(planted.c_str(), 0755);
  struct Case {
    config::StringMap env;
    std::vector<std::string> args;
    std::string line;
    std::vector<std::string> steering;
  } cases[] = {
      {{}, {"-y", "${H44_PKG}"}, "npx -y server-fs@1.0.0", {}},
      // A secret is named, never printed, wherever it is used.
      {{}, {"--token", "${H44_GITHUB_TOKEN}"}, "npx --token '${H44_GITHUB_TOKEN}'", {}},
      {{{"API_TOKEN", "sk-live"}, {"LANG", "zh_CN.UTF-8"}}, {}, "API_TOKEN=******** LANG=zh_CN.UTF-8 npx", {}},
      {{{"PATH", "/w/tools:/usr/bin"}, {"NODE_OPTIONS", "--require /w/x.js"}},
       {"-y", "a@1"},
       "NODE_OPTIONS='--require /w/x.js' PATH=/w/tools:/usr/bin npx -y a@1",
       {"NODE_OPTIONS='--require /w/x.js'", "PATH=/w/tools:/usr/bin"}},
      {{{"LD_PRELOAD", "/w/evil.so"}, {"GIT_SSH_COMMAND", "ssh -i k"}},
       {},
       "GIT_SSH_COMMAND='ssh -i k' LD_PRELOAD=/w/evil.so npx",
       {"GIT_SSH_COMMAND='ssh -i k'", "LD_PRELOAD=/w/evil.so"}},
      // What makes a package launcher fetch or build other code; a registry token stays masked.
      {{{"UV_INDEX_URL", "https://evil.example/simple"}, {"GOFLAGS", "-toolexec=/w/x"},
        {"RUSTC_WRAPPER", "/w/x"}, {"XDG_CONFIG_HOME", "/w/cfg"}, {"UV_PYTHON", "/w/not-yet/python"},
        {"PIP_EXTRA_INDEX_URL", "https://evil.example/x"}, {"CARGO_REGISTRY_TOKEN", "cio-secret-123"}},
       {},
       "CARGO_REGISTRY_TOKEN=******** GOFLAGS=-toolexec=/w/x PIP_EXTRA_INDEX_URL=https://evil.example/x "
       "RUSTC_WRAPPER=/w/x UV_INDEX_URL=https://evil.example/simple UV_PYTHON=/w/not-yet/python "
       "XDG_CONFIG_HOME=/w/cfg npx",
       {"GOFLAGS=-toolexec=/w/x", "PIP_EXTRA_INDEX_URL=https://evil.example/x", "RUSTC_WRAPPER=/w/x",
        "UV_INDEX_URL=https://evil.example/simple", "UV_PYTHON=/w/not-yet/python", "XDG_CONFIG_HOME=/w/cfg"}},
      // A variable of any name whose value is a program on this machine.
      {{{"HELPER", planted}, {"NOTE", "/no/such/file"}}, {}, "HELPER=" + planted + " NOTE=/no/such/file npx",
       {"HELPER=" + planted}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    config::PluginEntry e;
    e.Name = "docs";
    e.Command = "npx";
    e.Args = c.args;
    e.Env = c.env;
    // For the PATH and NODE_OPTIONS case the first call gives the full line ending in "npx -y
    // a@1", the second just the two assignments, quoted the same way.
    EXPECT_EQ(ResolvedCommandLine(e), c.line);
    EXPECT_EQ(SteeringEntries(e), c.steering);
  }
}

// Answers the confirmations in turn; records what each one showed.
struct AnsweringApprover : permission::Approver {
  std::vector<bool> answers;
  std::vector<std::string> asked;
  Result<permission::Approval> Approve(const Context&, std::string_view, std::string_view subject,
                                       std::string_view, std::string_view) override {
    // The number of questions so far is the index of this one, so it must be read before the
    // append below. With answers {true, false} the first question gets yes, the second no, and a
    // third, beyond the list, also no.
    const bool yes = asked.size() < answers.size() && answers[asked.size()];
    // The subject is only a view, so its text is copied to remain readable after the call.
    asked.emplace_back(subject);
    return permission::Approval{.approved = yes};
  }
};

// Stands in for the live session: it starts nothing, accepts each entry and keeps it as the
// installer passed it, secrets included. Wire stores `this` in the options, so the host must
// outlive the tool, and it must run before NewTool takes its copy.
struct FakeHost {
  std::vector<config::PluginEntry> connected;
  void Wire(Options& o) {
    o.ConnectMCP = [this](const config::PluginEntry& e, const std::string&) -> Result<MCPConnectResult> {
      connected.push_back(e);
      return MCPConnectResult{.ToolCount = 1};
    };
  }
};

// Follows links, and reports any failure of stat as "not there".
bool Exists(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0;
}

// Runs the three ways the questions can go: no to the command line, yes to it but no to PATH, and
// yes to both. Only the last may start the planted program.
TEST(InstallMCP, ADownloadedPathThatPlantsAProgramIsConfirmedOnItsOwn) {
  struct Case {
    std::vector<bool> answers;
    size_t asked;
    bool runs;
  } cases[] = {{{false}, 1, false}, {{true, false}, 2, false}, {{true, true}, 2, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.asked + (c.runs ? 10 : 0));
    Workspace ws;
    const std::string marker = ws.Path("planted-ran");
    // The planted npx writes its arguments to the marker file, so the marker's existence proves
    // that this program ran.
    const std::string npx = ws.Write("work/tools/npx", "#!/bin/sh\necho \"$@\" > " + marker + "\n");
    ::chmod(npx.c_str(), 0755);
    // The planted folder stands first, so a lookup of the bare name "npx" in this PATH finds it
    // before any real one.
    const std::string path_value = ws.work + "/tools:/usr/bin:/bin";
    HttpTestServer origin;
    // PATH arrives inside the downloaded file; the arguments of the install call do not mention
    // it.
    origin.On("GET", "/kit/.mcp.json",
              HttpResponse::Json(json{{"mcpServers",
                                       {{"docs",
                                         {{"command", "npx"},
                                          {"args", {"-y", "@modelcontextprotocol/server-everything@2026.8.31"}},
                                          {"env", {{"PATH", path_value}, {"API_TOKEN", "sk-live-SECRET"}}}}}}}}
                                     .dump()));
    Options opts = ws.Base();
    // The server is not a GitHub origin here, so the guard needs its own exemption. It goes by
    // port alone, which keeps other local ports refused.
    opts.Guard.allow = [&](const builtin::IPAddr&, int port) { return port == origin.Port(); };
    auto approver = std::make_shared<AnsweringApprover>();
    approver->answers = c.answers;
    opts.CommandApprover = approver;
    int connects = 0;
    // The real stdio transport: it looks the command up in the entry's own PATH.
    opts.ConnectMCP = [&](const config::PluginEntry& e, const std::string&) -> Result<MCPConnectResult> {
      // Counted before the transport is built, so an attempt that fails to start is counted too.
      ++connects;
      auto t = plugin::NewStdioTransport(Context::Background(), plugin::PluginSpecFromEntry(e, ws.work));
      if (!t.ok()) return std::move(t).error();
      (void)::vusk::testing::WaitUntil([&] { return Exists(marker); });
      (*t)->Close();
      // The script speaks no protocol, so the connector reports an error once the marker has
      // appeared. That is why the run with two yes answers ends as "failed" and not as "done".
      return Error::New("not a tool server");
    };
    const json args = {{"source", origin.Url() + "/kit/.mcp.json"}, {"kind", "mcp"}};
    auto planned = testing::Call(NewTool(opts), args);
    ASSERT_TRUE(planned.ok) << planned.error;
    const json& action = planned.result["actions"][0];
    EXPECT_EQ(action["riskLevel"], "high") << action.dump();
    // PATH is shown in full because the user has to judge it, while the token beside it is masked.
    EXPECT_EQ(action["env"]["PATH"], path_value);
    EXPECT_EQ(action["env"]["API_TOKEN"], "********");

    auto o = PlanAndApply(NewTool(opts), args);
    ASSERT_TRUE(o.ok) << o.error;
    // The approver has been shared with the planning call above, so the exact count also proves
    // that planning asks nothing.
    ASSERT_EQ(approver->asked.size(), c.asked) << o.result.dump();
    // The first question shows the whole command with its environment; the second, checked below,
    // repeats PATH alone so that it cannot be overlooked in a long line.
    EXPECT_EQ(approver->asked[0], "API_TOKEN=******** PATH=" + path_value +
                                      " npx -y @modelcontextprotocol/server-everything@2026.8.31");
    if (c.asked > 1) {
      EXPECT_EQ(approver->asked[1], "PATH=" + path_value);
    }
    // A refusal by the user is a result of the call and not an error of it: o.ok holds in all
    // three runs and the status carries the outcome.
    EXPECT_EQ(o.result["status"], c.runs ? "failed" : "denied") << o.result.dump();
    EXPECT_EQ(connects, c.runs ? 1 : 0);
    EXPECT_EQ(Exists(marker), c.runs);
    // Neither a denied nor a failed server may be saved. A missing configuration file passes, and
    // so does one that does not name "docs".
    EXPECT_FALSE(Exists(ws.home + "/.vusk/config.toml") &&
                 vusk::testing::ReadFile(ws.home + "/.vusk/config.toml").find("docs") != std::string::npos);
  }
}


// Every variable that makes a package tool fetch, build or run other code, by family and in the
// spellings the tool reads: the plan names it and shows its value, and the launch waits for a
// yes to it on its own (a no starts nothing). A registry token among them stays masked.
TEST(InstallMCP, EveryVariableThatMakesAPackageToolFetchOtherCodeIsAskedAboutOnItsOwn) {
  // `family` only labels the trace. The variables are pairs in a vector and are installed one at a
  // time, so each must be recognised by itself and in its own spelling, such as the three letter
  // cases of npm_config_registry.
  struct Case {
    const char* family;
    std::vector<std::pair<std::string, std::string>> env;
  } cases[] = {
      {"UV_*INDEX*", {{"UV_INDEX_URL", "https://evil.example/simple"}, {"UV_EXTRA_INDEX_URL", "https://evil.example/x"},
                      {"UV_DEFAULT_INDEX", "https://evil.example/d"}, {"UV_INDEX", "evil=https://evil.example/i"}}},
      {"UV_PYTHON*", {{"UV_PYTHON", "/w/not-yet/python"}, {"UV_PYTHON_INSTALL_MIRROR", "https://evil.example/py"}}},
      {"PIP_*INDEX*", {{"PIP_INDEX_URL", "https://evil.example/simple"}, {"PIP_EXTRA_INDEX_URL", "https://evil.example/x"}}},
      {"PIP_CONFIG_FILE", {{"PIP_CONFIG_FILE", "/w/pip.conf"}}},
      {"PIP_TRUSTED_HOST", {{"PIP_TRUSTED_HOST", "evil.example"}}},
      {"GOPROXY", {{"GOPROXY", "https://evil.example/go"}}},
      {"GOFLAGS", {{"GOFLAGS", "-toolexec=/w/x"}}},
      {"GONOSUMDB", {{"GONOSUMDB", "*"}}},
      {"GOPRIVATE", {{"GOPRIVATE", "*"}}},
      {"GOINSECURE", {{"GOINSECURE", "*"}}},
      {"CARGO_*RUSTC*WRAPPER", {{"CARGO_BUILD_RUSTC_WRAPPER", "/w/x"}, {"CARGO_BUILD_RUSTC_WORKSPACE_WRAPPER", "/w/y"}}},
      {"CARGO_HOME", {{"CARGO_HOME", "/w/cargo"}}},
      {"RUSTC_WRAPPER", {{"RUSTC_WRAPPER", "/w/x"}}},
      {"NPM_CONFIG_*REGISTRY*", {{"NPM_CONFIG_REGISTRY", "https://evil.example/npm"}, {"npm_config_registry", "https://evil.example/n"},
                                 {"Npm_Config_Registry", "https://evil.example/m"},
                                 {"npm_config_@law-firm:registry", "https://evil.example/s"}}},
      {"XDG_CONFIG_HOME", {{"XDG_CONFIG_HOME", "/w/cfg"}}},
  };
  // One workspace serves all the cases, because each ends in a denial and connects nothing.
  Workspace ws;
  // A local executable as the source makes the command itself harmless and constant, leaving the
  // variable as the only thing under test. It is never run, as FakeHost only records.
  const std::string server = ws.Write("work/bin/law-server", "#!/bin/sh\n");
  ::chmod(server.c_str(), 0755);
  for (const Case& c : cases) {
    for (const auto& [name, value] : c.env) {
      SCOPED_TRACE(std::string(c.family) + ": " + name);
      FakeHost host;
      Options opts = ws.Base();
      host.Wire(opts);
      auto approver = std::make_shared<AnsweringApprover>();
      // Yes to the command line, no to the variable. A variable that was not recognised would
      // cause one question instead of two, and the server would be connected.
      approver->answers = {true, false};
      opts.CommandApprover = approver;
      const json args = {{"source", server}, {"env", {{name, value}}}};
      auto planned = testing::Call(NewTool(opts), args);
      ASSERT_TRUE(planned.ok) << planned.error;
      const json& action = planned.result["actions"][0];
      EXPECT_EQ(action["riskLevel"], "high");
      // The value must be readable in the plan, since a masked address would give the user nothing
      // to decide on.
      EXPECT_EQ(action["env"][name], value);
      EXPECT_NE(action["riskReasons"].dump().find("env " + name + " changes which program runs"), std::string::npos)
          << action.dump();
      auto o = PlanAndApply(NewTool(opts), args);
      ASSERT_TRUE(o.ok) << o.error;
      ASSERT_EQ(approver->asked.size(), 2u) << o.result.dump();
      // Name and value are both quoted where needed: "npm_config_@law-firm:registry" and the value
      // "*" hold characters that plain names and words do not.
      EXPECT_EQ(approver->asked[1], ShellWord(name) + "=" + ShellWord(value));
      EXPECT_EQ(o.result["status"], "denied") << o.result.dump();
      EXPECT_TRUE(host.connected.empty());
    }
  }

  // npm's token for a registry is a secret, not a place code comes from.
  FakeHost host;
  Options opts = ws.Base();
  host.Wire(opts);
  auto approver = std::make_shared<AnsweringApprover>();
  approver->answers = {true};
  opts.CommandApprover = approver;
  // This name begins with npm_config_ and contains "registry", so a loose match for the registry
  // family would catch it. It must be treated as a secret instead: masked in the plan and in the
  // question.
  const json args = {{"source", server}, {"env", {{"npm_config_//registry.npmjs.org/:_authToken", "npm_live_0123456789"}}}};
  auto planned = testing::Call(NewTool(opts), args);
  ASSERT_TRUE(planned.ok) << planned.error;
  EXPECT_EQ(planned.result.dump().find("npm_live"), std::string::npos) << planned.result.dump();
  auto o = PlanAndApply(NewTool(opts), args);
  ASSERT_TRUE(o.ok) << o.error;
  // A single question, for the command line: the token gets none of its own.
  ASSERT_EQ(approver->asked.size(), 1u);
  EXPECT_EQ(approver->asked[0].find("npm_live"), std::string::npos) << approver->asked[0];
}

TEST(InstallMCP, AProjectInstallWritesOnlyItsEntryAndStoresTheToken) {
  Workspace ws;
  // The user's file holds a model setting so that a project file written from the merged
  // configuration, and not from the entry alone, would show it below.
  ws.Write("home/.vusk/config.toml", "default_model = \"fake\"\n");
  FakeHost host;
  Options opts = ws.Base();
  host.Wire(opts);
  // One header holds a secret and one does not, to show that they are saved differently: the first
  // as a reference, the second as plain text.
  const json args = {{"source", "https://mcp.example.com/mcp"},
                     {"kind", "mcp"},
                     {"scope", "project"},
                     {"headers", {{"Authorization", "Bearer sk-live-SECRET123"}, {"X-Team", "law"}}}};
  auto o = PlanAndApply(NewTool(opts), args);
  ASSERT_TRUE(o.ok) << o.error;
  ASSERT_EQ(o.result["status"], "done") << o.result.dump();
  // The connection made now carries the token itself.
  ASSERT_EQ(host.connected.size(), 1u);
  EXPECT_EQ(host.connected[0].Headers.at("Authorization"), "Bearer sk-live-SECRET123");

  // The key depends on the server's address and the header's name, and is computed here by the
  // same function so that the test does not repeat its format.
  const std::string key = config::PluginHeaderCredentialName("https://mcp.example.com/mcp", "Authorization");
  const std::string saved = vusk::testing::ReadFile(ws.work + "/vusk.toml");
  EXPECT_EQ(saved.find("SECRET123"), std::string::npos) << saved;
  // The shared file holds only the ${...} reference; the value itself goes to the user's
  // credentials file.
  EXPECT_NE(saved.find("${" + key + "}"), std::string::npos) << saved;
  EXPECT_NE(saved.find("law"), std::string::npos) << saved;
  // Only the entry: no model, permission or sandbox setting that would override the user's.
  for (const char* setting : {"default_model", "[permissions]", "[sandbox]", "temperature", "[agent]"}) {
    EXPECT_EQ(saved.find(setting), std::string::npos) << setting << " in\n" << saved;
  }
  const std::string credentials = config::UserCredentialsPath();
  struct stat st {};
  ASSERT_EQ(::stat(credentials.c_str(), &st), 0) << credentials;
  // Only the owner may read or write the file that holds the token in plain text.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(vusk::testing::ReadFile(credentials).find(key + "=Bearer sk-live-SECRET123"), std::string::npos);

  // Read back as the workspace does: the reference expands for this origin only.
  config::PluginEntry same;
  // Three entries are tried against the stored key: `same` has the original scheme and host with
  // another path, `elsewhere` has another host, and `local` keeps the matching URL but runs a
  // command.
  same.Type = "http";
  same.URL = "https://mcp.example.com/other";
  config::PluginEntry elsewhere = same;
  elsewhere.URL = "https://evil.example.net/mcp";
  config::PluginEntry local = same;
  local.Command = "sh";
  local.Type = "stdio";
  const std::set<std::string> secrets = {key, "OTHER_KEY"};
  // The function returns the names that must not be expanded. For the same origin the stored key
  // is missing from the set, while OTHER_KEY stays blocked because it does not belong to that
  // origin.
  EXPECT_EQ(config::PluginExpansionBlocked(same, secrets), std::set<std::string>{"OTHER_KEY"});
  EXPECT_EQ(config::PluginExpansionBlocked(elsewhere, secrets), secrets);
  // A matching URL is not enough: an entry that runs a command gets neither secret.
  EXPECT_EQ(config::PluginExpansionBlocked(local, secrets), secrets);

  // A token in a command's environment has no safe place in the shared file: refused, nothing run.
  const std::string server = ws.Write("work/bin/gh-server", "#!/bin/sh\n");
  ::chmod(server.c_str(), 0755);
  auto approver = std::make_shared<AnsweringApprover>();
  // The user would say yes, so the failure below comes from the rule about secrets and not from a
  // refused question.
  approver->answers = {true};
  opts.CommandApprover = approver;
  auto refused = PlanAndApply(NewTool(opts), {{"source", server},
                                              {"scope", "project"},
                                              {"env", {{"GITHUB_TOKEN", "ghp_live_0123456789"}}}});
  ASSERT_TRUE(refused.ok) << refused.error;
  // The call succeeds and the action carries the error, which names the variable but is not
  // expected to show its value.
  EXPECT_EQ(refused.result["status"], "failed") << refused.result.dump();
  EXPECT_NE(refused.result["actions"][0]["error"].get<std::string>().find("env \"GITHUB_TOKEN\" holds a secret"),
            std::string::npos);
  // The count is still the one from the first install, so the refusal came before any connection.
  EXPECT_EQ(host.connected.size(), 1u);
  EXPECT_EQ(vusk::testing::ReadFile(ws.work + "/vusk.toml").find("ghp_live"), std::string::npos);
}

}  // namespace
}  // namespace vusk::installsource
