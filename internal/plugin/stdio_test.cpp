// Standard-I/O servers that misbehave: they stop reading what we send, flood us with requests,
// print noise around their answers or leave processes behind. Every call ends with its context
// and nothing the server started outlives Close.
#include <gtest/gtest.h>

#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "internal/plugin/client.h"
#include "tests/support/processes.h"
#include "tests/support/temp_dir.h"

namespace vusk::plugin {
namespace {

using namespace std::chrono_literals;

// Answers initialize, then behaves as MODE says at the first request after it.
constexpr const char* kRudeServer = R"PY(
import json, os, subprocess, sys, time
mode = os.environ["MODE"]
def send(text):
    sys.stdout.write(text); sys.stdout.flush()
def read():
    line = sys.stdin.readline()
    if not line: sys.exit(0)
    return json.loads(line)
init = read()
if mode == "daemon":
    subprocess.Popen(["sleep", os.environ["SLEEP"]], start_new_session=True,
                     stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
send(json.dumps({"jsonrpc": "2.0", "id": init["id"], "result": {"capabilities": {}}}) + "\n")
read()  # notifications/initialized
if mode == "deaf":
    time.sleep(600)
if mode == "flood":
    req = json.dumps({"jsonrpc": "2.0", "id": 5, "method": "roots/list"}) + "\n"
    while True: send(req * 1000)
m = read()
if mode == "noisy":
    send("x" * (1 << 20) + "\n")
    send("not json\n{\"jsonrpc\":\"2.0\"\n[1,2]\n\n")
    send(json.dumps({"jsonrpc": "2.0", "id": m["id"] + 100, "result": {"wrong": 1}}) + "\n")
    send(json.dumps({"jsonrpc": "2.0", "id": str(m["id"]), "result": {"wrong": 2}}) + "\n")
    send(json.dumps({"jsonrpc": "2.0", "method": "notifications/message", "params": {}}) + "\n")
    send(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": {"ok": "答复"}}) + "\n")
    time.sleep(600)
if mode == "nice":
    send(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": {"nice": os.nice(0)}}) + "\n")
    time.sleep(600)
if mode == "endless":
    while True: send("y" * 65536)
if mode in ("latin1", "surrogate", "broken"):
    while True:
        raw = {"latin1": b'{"jsonrpc":"2.0","id":%d,"result":{"text":"caf\xe9"}}\n',
               "surrogate": b'{"jsonrpc":"2.0","id":%d,"result":{"text":"\\ud800x\\ud83d\\ude00"}}\n',
               "broken": b'{"jsonrpc":"2.0","id":%d,"result":{"text":"a"}\n'}[mode]
        sys.stdout.buffer.write(raw % m["id"]); sys.stdout.flush()
        if mode == "broken": mode = "latin1"  # the next answer is whole again
        m = read()
if mode == "queue":
    while True:
        if m["params"].get("slow"): time.sleep(8)
        send(json.dumps({"jsonrpc": "2.0", "id": m["id"], "result": {"id": m["id"]}}) + "\n")
        m = read()
time.sleep(600)
)PY";

class StdioTest : public ::testing::Test {
 protected:
  Spec Rude(const std::string& mode) {
    Spec s;
    s.Name = "rude";
    s.Command = "python3";
    s.Args = {script_};
    s.Env = {{"MODE", mode}, {"SLEEP", sleeps_[0]}};
    return s;
  }
  testing::TempDir dir_;
  std::string script_ = dir_.Write("rude.py", kRudeServer).string();
  std::vector<std::string> sleeps_ = testing::UniqueSleeps({"731"});
};

TEST_F(StdioTest, CallsEndWithTheirContextWhateverTheServerDoes) {
  struct Case {
    std::string mode;
    size_t argument_bytes;  // the size of the request we send
    std::chrono::seconds timeout;
    std::string want;  // the error text's start, "" for success
  } cases[] = {
      // It never reads the request: the write waits on a full pipe.
      {"deaf", 4u << 20, 1s, "context deadline exceeded"},
      // It floods requests and never reads our refusals.
      {"flood", 16, 1s, "context deadline exceeded"},
      {"stall", 16, 1s, "context deadline exceeded"},
      // Noise, wrong ids and notifications ahead of the answer are skipped.
      {"noisy", 16, 60s, ""},
      // One line that never ends fails the connection instead of growing without bound.
      {"endless", 16, 60s, "plugin \"rude\": read: line exceeds 16777216 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    auto client = Client::Start(Context::Background(), Context::Background(), Rude(c.mode));
    ASSERT_TRUE(client.ok()) << client.error().Text();
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), c.timeout);
    json::Value params = {{"text", std::string(c.argument_bytes, 'a')}};
    auto out = (*client)->Call(ctx, "tools/call", params);
    cancel();
    if (c.want.empty()) {
      ASSERT_TRUE(out.ok()) << out.error().Text();
      EXPECT_EQ(*out, R"({"ok":"答复"})");
    } else {
      ASSERT_FALSE(out.ok());
      EXPECT_EQ(out.error().Text().rfind(c.want, 0), 0u) << out.error().Text();
    }
    (*client)->Close();
  }
}

// Answers a peer's decoder would take: bytes that are not UTF-8 and lone surrogate escapes
// arrive as U+FFFD; an answer that cannot be parsed fails its call at once, not at the time-out.
TEST_F(StdioTest, LenientAnswersAndBrokenOnesFailAtOnce) {
  for (const std::string mode : {"latin1", "surrogate"}) {
    SCOPED_TRACE(mode);
    auto client = Client::Start(Context::Background(), Context::Background(), Rude(mode));
    ASSERT_TRUE(client.ok()) << client.error().Text();
    auto out = (*client)->Call(Context::Background(), "tools/call", json::Value::object());
    ASSERT_TRUE(out.ok()) << out.error().Text();
    EXPECT_EQ(*out, mode == "latin1" ? "{\"text\":\"caf\xef\xbf\xbd\"}"
                                     : "{\"text\":\"\xef\xbf\xbdx\xf0\x9f\x98\x80\"}");
    (*client)->Close();
  }
  auto client = Client::Start(Context::Background(), Context::Background(), Rude("broken"));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30s);
  auto out = (*client)->Call(ctx, "tools/call", json::Value::object());
  ASSERT_FALSE(out.ok());
  EXPECT_FALSE(ctx.Done());
  EXPECT_EQ(out.error().Text().rfind("plugin \"rude\": decode response: ", 0), 0u)
      << out.error().Text();
  auto next = (*client)->Call(ctx, "tools/call", json::Value::object());
  ASSERT_TRUE(next.ok()) << next.error().Text();  // the connection stays usable
  cancel();
  (*client)->Close();
}

// Calls to one server run one at a time, but one waiting behind a long call still ends by its
// own deadline or cancel.
TEST_F(StdioTest, AQueuedCallKeepsItsOwnDeadlineAndCancel) {
  auto client = Client::Start(Context::Background(), Context::Background(), Rude("queue"));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  std::atomic<bool> slow_done{false};
  std::thread slow([&] {
    (void)(*client)->Call(Context::Background(), "tools/call", {{"slow", true}});
    slow_done = true;
  });
  std::this_thread::sleep_for(300ms);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
  auto out = (*client)->Call(ctx, "tools/call", json::Value::object());
  cancel();
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().Has(kDeadlineCode)) << out.error().Text();
  EXPECT_FALSE(slow_done);  // it returned while the slow call still held the server
  auto [cancelled, stop] = Context::WithCancel(Context::Background());
  std::thread canceller([stop = stop] {
    std::this_thread::sleep_for(200ms);
    stop();
  });
  out = (*client)->Call(cancelled, "tools/call", json::Value::object());
  canceller.join();
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().Has(kCanceledCode)) << out.error().Text();
  EXPECT_FALSE(slow_done);
  (*client)->Close();
  slow.join();
}

// A server started at low priority runs at nice 10 itself, not only whatever started it.
TEST_F(StdioTest, ALowPriorityServerRunsNiced) {
  if (getpriority(PRIO_PROCESS, 0) > 10) GTEST_SKIP() << "this test already runs above nice 10";
  Spec s = Rude("nice");
  s.LowPriority = true;
  auto client = Client::Start(Context::Background(), Context::Background(), s);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto out = (*client)->Call(Context::Background(), "tools/call", json::Value::object());
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, R"({"nice":10})");
  (*client)->Close();
}

// Servers are started on threads that end soon after (the host's workers, a lazy start); the
// server must outlive the thread that started it.
TEST_F(StdioTest, AServerOutlivesTheThreadThatStartedIt) {
  Result<std::shared_ptr<Client>> client = Error::New("not started");
  std::thread([&] {
    client = Client::Start(Context::Background(), Context::Background(), Rude("noisy"));
  }).join();
  ASSERT_TRUE(client.ok()) << client.error().Text();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  auto out = (*client)->Call(Context::Background(), "tools/call", json::Value::object());
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, R"({"ok":"答复"})");
  (*client)->Close();
}

TEST_F(StdioTest, ProcessesThatLeftTheSessionEndWithTheServer) {
  auto client = Client::Start(Context::Background(), Context::Background(), Rude("daemon"));
  ASSERT_TRUE(client.ok()) << client.error().Text();
  ASSERT_EQ(testing::AwaitSleeps(sleeps_, 1).size(), 1u);
  (*client)->Close();
  EXPECT_TRUE(testing::SleepsEnd(sleeps_));
}

}  // namespace
}  // namespace vusk::plugin
