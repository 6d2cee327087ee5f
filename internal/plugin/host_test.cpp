/*
 * Runs the plugin host against real child processes and checks what it offers, reports and leaves
 * behind. Most tests describe one small python3 server in a Spec and pass it to Host::Start, which
 * yields the host together with its tools. Variables in the Spec's environment choose what that
 * server lists, and the arguments of a call choose how it answers, so one script serves many
 * cases. Calls go through the tool objects and come back as plain strings, while the state around
 * them is read from the host's views, failures and name owners. The final test checks transport
 * choice and message parsing without a server.
 */
#include "internal/plugin/host.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/config/child_env.h"
#include "internal/plugin/listing.h"
#include "internal/tool/registry.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::plugin {
namespace {

using namespace std::chrono_literals;

std::string EverythingScript() {
  return std::string(VUSK_NPM_DIR) +
         "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

// Type stays unset, and the Command is run as a stdio server. The second argument selects that
// mode in the script, which can also serve HTTP.
Spec EverythingSpec() {
  Spec s;
  s.Name = "everything";
  s.Command = "node";
  s.Args = {EverythingScript(), "stdio"};
  return s;
}

// A small server in python3: pages its tool list, asks us for roots and sampling before it
// answers a call, and reports its own environment and pid.
constexpr const char* kFakeServer = R"PY(
import json, os, sys, time
tool_name = os.environ.get("FAKE_TOOL", "t")
def send(m):
    sys.stdout.write(json.dumps(m) + "\n"); sys.stdout.flush()
def read():
    line = sys.stdin.readline()
    if not line: sys.exit(0)
    return json.loads(line)
while True:
    m = read()
    meth, mid = m.get("method"), m.get("id")
    if meth == "initialize":
        send({"jsonrpc": "2.0", "id": mid, "result": {"capabilities": {"tools": {}}}})
    elif meth == "tools/list" and os.path.exists(os.environ.get("FAKE_GATE", "") + ".armed"):
        while not os.path.exists(os.environ["FAKE_GATE"] + ".open"): time.sleep(0.01)
        send({"jsonrpc": "2.0", "id": mid, "result": {"tools": [{"name": "late"}]}})
    elif meth == "tools/list" and os.environ.get("FAKE_LIST_FILE"):
        send({"jsonrpc": "2.0", "id": mid, "result": {"tools": json.load(open(os.environ["FAKE_LIST_FILE"]))}})
    elif meth == "tools/list" and os.environ.get("FAKE_LIST"):
        send({"jsonrpc": "2.0", "id": mid, "result": {"tools": json.loads(os.environ["FAKE_LIST"])}})
    elif meth == "tools/list":
        cur = (m.get("params") or {}).get("cursor")
        if cur is None:
            send({"jsonrpc": "2.0", "id": mid, "result": {"tools": [{"name": tool_name, "description": "first"}], "nextCursor": "p2"}})
        else:
            send({"jsonrpc": "2.0", "id": mid, "result": {"tools": [{"name": "z_" + cur, "annotations": {"readOnlyHint": True}}]}})
    elif meth == "tools/call":
        args = m["params"].get("arguments") or {}
        if args.get("ask"):
            send({"jsonrpc": "2.0", "method": "notifications/progress", "params": {}})
            send({"jsonrpc": "2.0", "id": "r1", "method": "roots/list", "params": {}})
            send({"jsonrpc": "2.0", "id": 77, "method": "sampling/createMessage", "params": {}})
            send({"jsonrpc": "2.0", "id": "p", "method": "ping"})
            got = [read(), read(), read()]
            text = ";".join("%s=%s" % (g["id"], g["error"]["code"] if "error" in g else "ok") for g in got)
        elif args.get("env"):
            text = ";".join("%s=%s" % (n, os.environ.get(n, "-")) for n in args["env"])
        elif args.get("die"):
            sys.stderr.write("fatal: gone\n"); sys.stderr.flush(); os._exit(3)
        else:
            text = "pid=%d" % os.getpid()
        send({"jsonrpc": "2.0", "id": mid, "result": {"content": [{"type": "text", "text": text}]}})
)PY";

class HostTest : public ::testing::Test {
 protected:
  // The script is written afresh for each test, and Fake() reads script_, so Fake() gives a usable
  // Spec only once SetUp has run.
  void SetUp() override { script_ = dir_.Write("fake.py", kFakeServer).string(); }
  // With no further variables the server lists two tools over two pages: the one named here and
  // "z_p2", built from the cursor "p2". Tests that expect two tools per server count on this.
  Spec Fake(std::string name, std::string tool = "t") {
    Spec s;
    s.Name = std::move(name);
    s.Command = "python3";
    s.Args = {script_};
    s.Env = {{"FAKE_TOOL", tool}};
    return s;
  }
  // Compares the full offered name, prefix included, and gives nullptr when nothing matches, so
  // callers assert on the result before they use it.
  tool::ToolPtr Find(const std::vector<tool::ToolPtr>& tools, const std::string& name) {
    for (const auto& t : tools) {
      if (t->Name() == name) return t;
    }
    return nullptr;
  }
  // Folds both outcomes into one string, so a single comparison covers success and failure. A
  // failed call gets "error: " in front, which the host's own failure texts do not have.
  std::string Run(const tool::ToolPtr& t, const std::string& args) {
    tool::CallContext cc;
    auto r = t->Execute(cc, args);
    if (!r.ok()) return "error: " + r.Err->Text();
    return r.Text;
  }
  // Members are constructed in the order they are declared, and cache_home_ builds its path from
  // dir_, so dir_ has to stay ahead of it.
  testing::TempDir dir_;
  // Schema caches and start statistics of the starts stay inside the test.
  testing::EnvOverride cache_home_{"BRIMLOW_CACHE_HOME", (dir_ / "cache").string()};
  std::string script_;
};

// Needs node and the installed npm package. It follows one server through both stages: tools are
// there when Start returns, prompts and resources are announced later through the sink given to
// StartPhaseB.
TEST_F(HostTest, EverythingOverStdio) {
  ASSERT_TRUE(std::filesystem::exists(EverythingScript())) << "run scripts/install-deps.sh --tests";
  auto started = Host::Start(Context::Background(), {EverythingSpec()},
                             {.PerPluginTimeout = 30s});
  ASSERT_TRUE(started.ok()) << started.error().Text();
  auto& [host, tools] = *started;
  ASSERT_FALSE(tools.empty());
  // The strict comparison proves more than sorting: two equal names next to each other would fail
  // it as well.
  for (size_t i = 0; i < tools.size(); ++i) {
    EXPECT_EQ(tools[i]->Name().rfind("mcp__everything__", 0), 0u) << tools[i]->Name();
    if (i > 0) EXPECT_LT(tools[i - 1]->Name(), tools[i]->Name());
  }
  auto echo = Find(tools, "mcp__everything__echo");
  ASSERT_NE(echo, nullptr);
  // The message is not ASCII, so this also shows that UTF-8 text survives the way to the server
  // and back.
  EXPECT_NE(Run(echo, R"({"message":"合同第三条"})").find("合同第三条"), std::string::npos);

  // The sink can be called from another thread while the test polls the size, so mu guards each
  // use of events.
  std::mutex mu;
  std::vector<std::string> events;
  host->StartPhaseB(Context::Background(), std::make_shared<event::FuncSink>([&](const event::Event& e) {
    std::lock_guard lock(mu);
    EXPECT_EQ(e.Kind, event::Kind::MCPSurfaceReady);
    events.push_back(e.Text);
  }));
  (void)testing::WaitUntil([&] {
    std::lock_guard lock(mu);
    return events.size() >= 2;
  });
  std::lock_guard lock(mu);
  // The result of the wait is dropped because this count takes its place: after a timeout it fails
  // and shows how many events came.
  ASSERT_EQ(events.size(), 2u);
  // Prompts and resources may become ready in either order. Sorting puts "everything: prompts"
  // ahead of "everything: resources", so the two checks can use fixed positions.
  std::sort(events.begin(), events.end());
  EXPECT_EQ(events[0].rfind("everything: prompts ready (", 0), 0u) << events[0];
  EXPECT_EQ(events[1].rfind("everything: resources ready (", 0), 0u) << events[1];
  auto prompts = host->Prompts();
  ASSERT_FALSE(prompts.empty());
  for (const auto& p : prompts) {
    // Get is given no values here, so the loop looks for a prompt that declares no arguments. One
    // such prompt is enough, and the loop stops after it.
    if (p.Raw != "simple-prompt" && p.Args.empty()) {
      auto text = p.Get(Context::Background(), {});
      ASSERT_TRUE(text.ok()) << text.error().Text();
      EXPECT_FALSE(text->empty());
      break;
    }
  }
  auto resources = host->Resources();
  ASSERT_FALSE(resources.empty());
  auto text = host->ReadResource(Context::Background(), "everything", resources[0].URI);
  ASSERT_TRUE(text.ok()) << text.error().Text();
  EXPECT_FALSE(text->empty());
}

// The first page holds "t" and the cursor "p2"; the second, asked for with that cursor, holds
// "z_p2". Seeing both tools proves that the cursor was sent back and the pages were joined.
TEST_F(HostTest, ServerRequestsAreRefusedAndPagesFollowed) {
  auto started = Host::Start(Context::Background(), {Fake("fake")}, {});
  ASSERT_TRUE(started.ok()) << started.error().Text();
  auto& tools = started->tools;
  ASSERT_EQ(tools.size(), 2u);
  EXPECT_EQ(tools[0]->Name(), "mcp__fake__t");
  EXPECT_EQ(tools[1]->Name(), "mcp__fake__z_p2");
  // Only the second page's tool carries readOnlyHint. A tool without the annotation has to count
  // as one that may write.
  EXPECT_FALSE(tools[0]->ReadOnly());
  EXPECT_TRUE(tools[1]->ReadOnly());
  // Before it answers, the server sends a notification and three requests, then reads exactly
  // three lines. An answer to the notification would take one of those reads and change the text.
  // Each reply keeps the id it was asked with, string or number: roots and sampling get -32601,
  // the JSON-RPC code for an unknown method, and ping succeeds.
  EXPECT_EQ(Run(tools[0], R"({"ask":true})"), "r1=-32601;77=-32601;p=ok");
  // Arguments have to be a JSON object. An array is valid JSON but is still turned down as invalid
  // args.
  EXPECT_EQ(Run(tools[0], "[1]").rfind("error: invalid args", 0), 0u);
}

// Server "a" with tool "b__c" and server "a__b" with tool "c" would both give "mcp__a__b__c" if
// the parts were simply joined. Likewise "mcp__github__" would be the start of every name of
// "github__x".
TEST_F(HostTest, NamesStayUnambiguousAcrossServers) {
  auto started = Host::Start(Context::Background(),
                             {Fake("a", "b__c"), Fake("a__b", "c"), Fake("github"),
                              Fake("github__x")},
                             {});
  ASSERT_TRUE(started.ok()) << started.error().Text();
  auto& [host, tools] = *started;
  EXPECT_TRUE(host->Failures().empty());
  ASSERT_NE(Find(tools, "mcp__a__b__c"), nullptr);
  // A set drops duplicates, so equal sizes mean that no two tools share a name, including the
  // "z_p2" that all four servers list.
  std::set<std::string> names;
  for (const auto& t : tools) names.insert(t->Name());
  EXPECT_EQ(names.size(), tools.size());
  // The plain joined name belongs to "a", so the tool of "a__b" has to be offered under another
  // one.
  EXPECT_EQ(host->OwnerOf("mcp__a__b__c"), "a");

  auto removed = host->Remove("github");
  ASSERT_TRUE(removed.found);
  // Whoever cleans up by prefix would take the tools of "github__x" along if one of them began
  // with the prefix reported for "github".
  for (const auto& t : tools) {
    if (host->OwnerOf(t->Name()) == "github__x") {
      EXPECT_NE(t->Name().rfind(removed.prefix, 0), 0u) << t->Name();
    }
  }
  EXPECT_TRUE(host->HasClient("github__x"));
  EXPECT_FALSE(host->Remove("github").found);

  // A second server under a connected name is refused and does not replace the first. Code can
  // recognise the case through IsServerAlreadyConnected without comparing the text.
  auto again = host->Add(Context::Background(), Fake("a"));
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(IsServerAlreadyConnected(again.error()));
  EXPECT_EQ(again.error().Text(), "plugin server already connected: \"a\"");
}

// A server that dies fails its call with its stderr, is listed as failed with that reason, and
// its next call starts it again.
TEST_F(HostTest, KilledServerIsShownFailedWithItsStderrAndTheNextCallStartsItAgain) {
  auto started = Host::Start(Context::Background(), {Fake("fake")}, {});
  ASSERT_TRUE(started.ok()) << started.error().Text();
  Host& host = *started->host;
  auto t = started->tools[0];
  // The pid is kept to tell processes apart later: the same tool object is called again after the
  // crash, and a different pid proves that a new process answered.
  std::string pid_text = Run(t, "{}");
  ASSERT_EQ(pid_text.rfind("pid=", 0), 0u);
  // The server writes its last line to stderr and exits without an answer, so the read meets the
  // end of the stream. The stderr text is added to that error, since "EOF" alone would not tell
  // why.
  EXPECT_EQ(Run(t, R"({"die":true})"),
            "error: plugin \"fake\": read: EOF: stderr: fatal: gone");
  // A dead server moves from one view to the other: it leaves Servers() and appears in Failures(),
  // with the text the call returned minus the prefix that Run() adds.
  EXPECT_TRUE(host.Servers().empty());
  ASSERT_EQ(host.Failures().size(), 1u);
  EXPECT_EQ(host.Failures()[0].Name, "fake");
  EXPECT_EQ(host.Failures()[0].Error, "plugin \"fake\": read: EOF: stderr: fatal: gone");
  const std::string again = Run(t, "{}");
  ASSERT_EQ(again.rfind("pid=", 0), 0u) << again;
  EXPECT_NE(again, pid_text);
  // The successful restart also clears the recorded failure, so the server is not listed as
  // running and failed at once.
  EXPECT_TRUE(host.Failures().empty());
  EXPECT_EQ(host.Servers().size(), 1u);
  host.Close();
  // A closed host starts nothing again.
  EXPECT_NE(Run(t, "{}").rfind("pid=", 0), 0u);
}

TEST_F(HostTest, KillNineMidCallAndCloseLeavesNoProcess) {
  Spec s;
  s.Name = "slow";
  s.Command = "python3";
  // The branch that answers with the pid is swapped for one that sends a notification and sleeps
  // for 30 seconds, which keeps the call open until the kill. The searched text has to match the
  // script exactly: otherwise find gives npos and replace throws std::out_of_range.
  s.Args = {"-c", std::string(kFakeServer).replace(
                      std::string(kFakeServer).find("text = \"pid=%d\" % os.getpid()"),
                      std::string("text = \"pid=%d\" % os.getpid()").size(),
                      "import time; print(json.dumps({'jsonrpc':'2.0','method':'x','params':{'pid':os.getpid()}}), flush=True); time.sleep(30); text = ''")};
  // Our own pid makes the mark differ between test runs on one machine. The searches add a NUL,
  // which ends an entry in a process environment, so a mark ending in 12 does not match one ending
  // in 123.
  const std::string mark = "VUSK_PLUGIN_KILL9=" + std::to_string(getpid());
  s.Env = {{"VUSK_PLUGIN_KILL9", std::to_string(getpid())}};
  auto client = Client::Start(Context::Background(), Context::Background(), s);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  // The server is the one process with our mark in its environment.
  auto marked = testing::ProcessesWithEnv(mark + std::string(1, '\0'));
  ASSERT_EQ(marked.size(), 1u);
  pid_t child = std::stoi(marked[0]);
  // The pause lets the call reach the server before the signal does; the server itself would stay
  // silent far longer.
  std::thread killer([&] {
    std::this_thread::sleep_for(300ms);
    kill(child, SIGKILL);
  });
  auto out = (*client)->CallTool(Context::Background(), "t", "{}", nullptr);
  // Joined before the first ASSERT after the call, because a failing ASSERT returns from the test
  // and destroying a joinable std::thread terminates the program.
  killer.join();
  ASSERT_FALSE(out.ok());
  EXPECT_EQ(out.error().Text().rfind("plugin \"slow\": read: ", 0), 0u) << out.error().Text();
  (*client)->Close();
  // Checks the whole system for the mark, not just the known pid, so a helper process that
  // inherited the environment would be found too.
  EXPECT_TRUE(testing::ProcessesWithEnvEnd(mark + std::string(1, '\0')));
}

// Both variables are set in our own environment and noted as credentials. The one the Spec does
// not mention must be absent in the server, which prints "-" for it; the other arrives with the
// Spec's value, not ours.
TEST_F(HostTest, StoredKeysDoNotReachTheServer) {
  testing::EnvOverride stored("VUSK_PLUGIN_TEST_STORED", "secret-1");
  testing::EnvOverride named("VUSK_PLUGIN_TEST_NAMED", "secret-2");
  config::noteCredentialEnvName("VUSK_PLUGIN_TEST_STORED");
  config::noteCredentialEnvName("VUSK_PLUGIN_TEST_NAMED");
  Spec s = Fake("envcheck");
  s.Env["VUSK_PLUGIN_TEST_NAMED"] = "own-value";
  auto started = Host::Start(Context::Background(), {s}, {});
  ASSERT_TRUE(started.ok()) << started.error().Text();
  EXPECT_EQ(Run(started->tools[0],
                R"({"env":["VUSK_PLUGIN_TEST_STORED","VUSK_PLUGIN_TEST_NAMED"]})"),
            "VUSK_PLUGIN_TEST_STORED=-;VUSK_PLUGIN_TEST_NAMED=own-value");
}

// A desktop launch inherits a bare PATH; the server's program lives where only the login
// shell's profile puts it (nvm, ~/.local/bin).
TEST_F(HostTest, ServersAreFoundOnTheLoginShellsPath) {
  const std::string bin = (dir_ / "pathprobe/bin").string();
  // The wrapper carries the script's path itself, which is why the Spec's Args are emptied further
  // down.
  auto server = dir_.Write("pathprobe/bin/my-mcp-server", "#!/bin/sh\nexec python3 " + script_ + "\n");
  std::filesystem::permissions(server, std::filesystem::perms::owner_all);
  // Stands in for a login shell. With -l first it puts the probe directory ahead of PATH, as a
  // profile would. The empty loop leaves the last argument in "last", and eval runs it, so the
  // command is found whatever flags come before it.
  auto shell = dir_.Write("fakeshell", "#!/bin/sh\n"
                                       "if [ \"$1\" = -l ]; then PATH=\"" + bin + ":$PATH\"; fi\n"
                                       "for last; do :; done\n"
                                       "eval \"$last\"\n");
  std::filesystem::permissions(shell, std::filesystem::perms::owner_all);
  testing::EnvOverride login("SHELL", shell.string());
  // The probe directory is left out, so the lookup can succeed only through the shell. The
  // wrapper's python3 has to be found in one of these two directories.
  testing::EnvOverride path("PATH", "/usr/bin:/bin");
  Spec s = Fake("local");
  s.Command = "my-mcp-server";
  s.Args = {};
  auto started = Host::Start(Context::Background(), {s}, {});
  ASSERT_TRUE(started.ok()) << started.error().Text();
  EXPECT_TRUE(started->host->Failures().empty());
  ASSERT_EQ(started->tools.size(), 2u);
  EXPECT_EQ(Run(started->tools[0], "{}").rfind("pid=", 0), 0u);
  // Not found on either: the error names the PATH the lookup used, the login shell's first.
  s.Command = "no-such-mcp-server";
  // Building the transport already looks up the program, so the error comes back here without a
  // host or a child process.
  auto missing = NewTransport(Context::Background(), s);
  ASSERT_FALSE(missing.ok());
  EXPECT_NE(missing.error().Text().find("not found on PATH; GUI launches"), std::string::npos);
  EXPECT_NE(missing.error().Text().find("PATH=\"" + bin + ":/usr/bin:/bin"), std::string::npos)
      << missing.error().Text();
}

// "my_server_809ef0" looks like the name "my server" is shown under; the two keep apart, so
// removing either (by its recorded names or by its prefix) leaves the other's tools.
TEST_F(HostTest, LookAlikeServerNamesKeepTheirOwnTools) {
  auto started = Host::Start(Context::Background(),
                             {Fake("my server", "foo"), Fake("my_server_809ef0", "bar")}, {});
  ASSERT_TRUE(started.ok()) << started.error().Text();
  auto& [host, tools] = *started;
  EXPECT_TRUE(host->Failures().empty());
  auto registry = tool::NewRegistry();
  // Four tools go in, two for each server, so that the removal has something to leave behind.
  for (const auto& t : tools) registry->Add(t);
  auto removed = host->Remove("my server");
  ASSERT_TRUE(removed.found);
  registry->RemoveNames(removed.tool_names);
  std::vector<std::string> left;
  // Owners are compared instead of names, because the exact offered names of two servers that look
  // alike are not what this test fixes. The two entries left are "bar" and "z_p2".
  for (const auto& n : registry->Names()) left.push_back(host->OwnerOf(n));
  EXPECT_EQ(left, std::vector<std::string>(2, "my_server_809ef0"));
  EXPECT_TRUE(host->HasClient("my_server_809ef0"));
}

// What a server lists reaches every request: a tool listed twice keeps its first entry, a
// schema that is not an object is offered as any object, descriptions are capped, and the
// views show control characters escaped.
TEST_F(HostTest, ListingsAreBoundedAndMadeSafe) {
  Spec s = Fake("mal");
  // Ten bytes over the cap, and of one-byte letters, so the cut can land exactly on the cap and
  // the size can be compared for equality.
  const std::string big(kMaxToolDescriptionBytes + 10, 'd');
  json::Value list = json::Value::array();
  list.push_back({{"name", "t"}, {"description", "first"}, {"inputSchema", "not-an-object"}});
  list.push_back({{"name", "t"}, {"description", "second"}});
  list.push_back({{"name", "big"}, {"description", big}, {"inputSchema", {{"type", "object"}}}});
  list.push_back({{"name", "esc\x1b[2J"}, {"description", "line\nnext\x1b]0;x\x07"}});
  // FAKE_LIST makes the server send this array as its single page in place of its usual two.
  s.Env["FAKE_LIST"] = *json::Write(list);
  ::testing::internal::CaptureStderr();
  auto started = Host::Start(Context::Background(), {s}, {});
  // Read before the first ASSERT, since a failing one would leave the test with stderr still
  // captured.
  const std::string warnings = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(started.ok()) << started.error().Text();
  auto& [host, tools] = *started;
  EXPECT_TRUE(host->Failures().empty());
  EXPECT_NE(warnings.find("server lists a tool twice; the first entry is kept\" server=mal tool=mcp__mal__t"),
            std::string::npos)
      << warnings;
  // Four entries were listed and the second "t" is dropped, which leaves three tools to offer.
  ASSERT_EQ(tools.size(), 3u);
  auto t = Find(tools, "mcp__mal__t");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->Description(), "first");
  EXPECT_EQ(t->Schema(), R"({"type":"object"})");
  auto b = Find(tools, "mcp__mal__big");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Description().size(), kMaxToolDescriptionBytes);
  auto views = host->Servers();
  ASSERT_EQ(views.size(), 1u);
  std::vector<std::string> names, descriptions;
  // The view shows what the server listed, so both "t" entries are still in it. Only the offered
  // tools are freed of duplicates.
  for (const auto& info : views[0].ToolList) {
    names.push_back(info.Name);
    if (info.Name.rfind("esc", 0) == 0) descriptions.push_back(info.Description);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"big", "esc\\x1b[2J", "t", "t"}));
  EXPECT_EQ(descriptions, std::vector<std::string>{"line\\nnext\\x1b]0;x\\x07"});
}

// A schema is bounded as a whole: nested texts past their size and long enums are cut, a schema
// still too large leaves its tool out, and a server offers kMaxToolsPerServer tools at most.
TEST_F(HostTest, SchemasAndToolCountsAreBounded) {
  Spec s = Fake("wide");
  json::Value values = json::Value::array();
  for (int i = 0; i < 100000; ++i) values.push_back("v" + std::to_string(i));
  json::Value huge_props = json::Value::object();
  // Each property is tiny, so there is no long text or enum to shorten. The size comes from the
  // number of fields, and the whole tool has to go.
  for (int i = 0; i < 3000; ++i) huge_props["field_number_" + std::to_string(i)] = {{"type", "string"}};
  json::Value list = json::Value::array();
  json::Value q = {{"type", "string"}, {"description", std::string(3000000, 'd')}, {"enum", values}};
  q["examples"] = json::Value::array({std::string(5000, 'e')});
  json::Value cut_schema = {{"type", "object"}};
  cut_schema["properties"]["q"] = q;
  list.push_back({{"name", "a_cut"}, {"inputSchema", cut_schema}});
  list.push_back({{"name", "b_huge"}, {"inputSchema", {{"type", "object"}, {"properties", huge_props}}}});
  for (int i = 0; i < 200; ++i) {
    // Counting from 1000 keeps the digits at one width, so these tools have the same order by name
    // as by number.
    list.push_back({{"name", "t" + std::to_string(1000 + i)}, {"description", std::string(400, 'x')}});
  }
  // The list runs to millions of bytes, too much for an environment variable, so the server is
  // given a file to read.
  s.Env["FAKE_LIST_FILE"] = dir_.Write("list.json", *json::Write(list)).string();
  auto started = Host::Start(Context::Background(), {s}, {});
  ASSERT_TRUE(started.ok()) << started.error().Text();
  auto& [host, tools] = *started;
  // The server lists 202 tools. The cap is filled with the too large one still counted, so
  // dropping it leaves one fewer and no later tool moves up.
  EXPECT_EQ(tools.size(), kMaxToolsPerServer - 1);  // the too large one left out
  EXPECT_EQ(Find(tools, "mcp__wide__b_huge"), nullptr);
  auto cut = Find(tools, "mcp__wide__a_cut");
  ASSERT_NE(cut, nullptr);
  EXPECT_LE(cut->Schema().size(), kMaxToolSchemaBytes);
  auto schema = json::Parse(cut->Schema());
  ASSERT_TRUE(schema.ok());
  const json::Value& offered = (*schema)["properties"]["q"];
  EXPECT_EQ(offered["description"].get<std::string>().size(), kMaxSchemaTextBytes);
  EXPECT_EQ(offered["enum"].size(), kMaxSchemaEnumValues);
  EXPECT_FALSE(offered.contains("examples"));
  // The bound is 200 * 1024 = 204800 bytes for schemas and descriptions together. The descriptions
  // of the plain tools can take up to 200 * 400 = 80000 of them.
  size_t bytes = 0;
  for (const auto& t : tools) bytes += t->Schema().size() + t->Description().size();
  EXPECT_LT(bytes, 200u << 10);
}

// A listing that stalls holds neither the host nor the last list: the views answer meanwhile.
TEST_F(HostTest, ViewsDoNotWaitForAListing) {
  Spec s = Fake("slowlist");
  const std::string gate = (dir_ / "gate").string();
  // The server looks for "gate.armed" at each tools/list and, once it exists, holds its answer
  // until "gate.open" appears. The file is missing during Start, so the first listing passes
  // normally.
  s.Env["FAKE_GATE"] = gate;
  auto started = Host::Start(Context::Background(), {s}, {});
  ASSERT_TRUE(started.ok()) << started.error().Text();
  auto& host = started->host;
  dir_.Write("gate.armed", "");
  std::atomic<bool> listed{false};
  std::thread lister([&] {
    auto tools = host->ToolsFor(Context::Background(), "slowlist");
    EXPECT_TRUE(tools.ok());
    listed = true;
  });
  // Gives the other thread time to send its request, so the calls below run while that listing is
  // still open.
  std::this_thread::sleep_for(200ms);
  auto views = host->Servers();
  host->RecordFailure(Fake("other"), Error::New("x"));
  EXPECT_FALSE(listed);  // both returned while the listing still waited
  ASSERT_EQ(views.size(), 1u);
  EXPECT_EQ(views[0].ToolList.size(), 2u);  // the last whole list
  dir_.Write("gate.open", "");
  lister.join();
  // The finished listing has replaced the two old tools with the single one named "late".
  EXPECT_EQ(host->Servers()[0].ToolList.size(), 1u);
}

// Both Specs have the same name, so the name alone does not decide: only the one with the HTTP
// address gets the advice. An error that is not about authentication passes through unchanged even
// for that one.
TEST_F(HostTest, LegalSourceAuthFailuresSayDoNotRetry) {
  Spec legal;
  legal.Name = "pkulaw";
  legal.Type = "http";
  legal.URL = "https://mcp.pkulaw.com/mcp";
  Spec local = Fake("pkulaw");
  const Error auth = Error::New("plugin \"pkulaw\": tools/call: http 401: Unauthorized");
  EXPECT_EQ(ClassifyLegalRoutingError(legal, auth).Text(),
            "legal source authentication/quota failure (deterministic): do not retry this "
            "source; switch to the next configured legal source: " + auth.Text());
  EXPECT_EQ(ClassifyLegalRoutingError(local, auth).Text(), auth.Text());
  const Error other = Error::New("plugin tool reported error: no such statute");
  EXPECT_EQ(ClassifyLegalRoutingError(legal, other).Text(), other.Text());
}

TEST_F(HostTest, NothingIsSpawnedAfterClose) {
  auto started = Host::Start(Context::Background(), {Fake("fake")}, {});
  ASSERT_TRUE(started.ok()) << started.error().Text();
  std::atomic<int> ran{0};
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(started->host->Spawn([&] { ++ran; }));
  started->host->Close();
  // Close waits for the tasks already accepted, so the count is complete as soon as it returns.
  // That also lets tasks hold references to things that outlive the host's Close.
  EXPECT_EQ(ran, 20);
  // The return value tells the caller that the task was refused and will not run later.
  EXPECT_FALSE(started->host->Spawn([&] { ++ran; }));
  EXPECT_EQ(ran, 20);
}

// The type is trimmed and its case ignored, so " HTTP " reaches the HTTP checks, as does
// "Streamable_HTTP". Each row fails on its settings alone, before anything is started or dialled.
TEST(ClientTest, TransportChoiceAndRecords) {
  struct Case {
    std::string type;
    std::string want_prefix;
  } cases[] = {
      {"sse", "plugin \"x\": legacy sse transport not yet supported"},
      {"ws", "unknown transport type \"ws\" (want stdio|http|sse)"},
      {" HTTP ", "http plugin \"x\": url is required"},
      {"Streamable_HTTP", "http plugin \"x\": url is required"},
      {"stdio", "stdio plugin \"x\": command is required"},
  };
  for (const auto& c : cases) {
    Spec s;
    s.Name = "x";
    s.Type = c.type;
    auto t = NewTransport(Context::Background(), s);
    ASSERT_FALSE(t.ok()) << c.type;
    EXPECT_EQ(t.error().Text().rfind(c.want_prefix, 0), 0u) << t.error().Text();
  }
  std::string text;
  auto r = ParseToolResult(
      R"({"content":[{"type":"text","text":"a"},{"type":"image","data":"x"},{"type":"text","text":"b"}],"isError":true})",
      &text);
  // A result flagged isError becomes an error, but the text is filled in all the same. The text
  // parts are joined without a separator and the image is passed over: "a" and "b" give "ab".
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(text, "ab");
  EXPECT_EQ(r.error().Text(), "plugin tool reported error: ab");
  // Runs of whitespace shrink to one space and the ends are trimmed, which keeps a summary on one
  // line. Longer texts are cut at 500 characters, so 600 become 500 plus three dots.
  EXPECT_EQ(SummarizeFailureError(Error::New(" a\n\tb  c ")), "a b c");
  EXPECT_EQ(SummarizeFailureError(Error::New(std::string(600, 'x'))), std::string(500, 'x') + "...");
  EXPECT_EQ(AnswerServerRequest(json::Value::parse(R"({"jsonrpc":"2.0","id":5,"method":"roots/list"})")),
            R"({"jsonrpc":"2.0","id":5,"error":{"code":-32601,"message":"Method not found"}})");
  // A message without an id is a notification, which JSON-RPC forbids answering; the empty string
  // means there is nothing to send.
  EXPECT_EQ(AnswerServerRequest(json::Value::parse(R"({"jsonrpc":"2.0","method":"notifications/x"})")),
            "");
  EXPECT_EQ(DecodeRpcResult(R"({"jsonrpc":"2.0","id":1,"error":{"code":-32000,"message":"bad"}})", "s")
                .error()
                .Text(),
            "plugin \"s\": rpc error -32000: bad");
}

}  // namespace
}  // namespace vusk::plugin
