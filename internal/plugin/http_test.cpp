/*
 * Checks the HTTP side of the plugin client against a local test server that scripts each reply.
 * The fixture plays a small MCP server with sessions; a test starts a Client from HttpSpec(),
 * makes a call and compares the result, the error text or the requests the server recorded.
 * Several tests put another handler on the same path after the client is set up, so that only the
 * later call meets the odd reply. The final test runs a real node server and goes through Host in
 * place of the bare client.
 */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>

#include <gtest/gtest.h>

#include "internal/config/child_env.h"
#include "internal/plugin/client.h"
#include "internal/plugin/host.h"
#include "internal/proc/proc.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::plugin {
namespace {

using testing::CapturedRequest;
using testing::HttpResponse;
using testing::HttpTestServer;
using testing::Reply;
using testing::StreamedResponse;

// The id is written as JSON, so a number, a fraction or null keeps its form. The result is pasted
// in as it is and has to be valid JSON already.
std::string Answer(const json::Value& id, const std::string& result) {
  return R"({"jsonrpc":"2.0","id":)" + id.dump() + R"(,"result":)" + result + "}";
}

// A server whose session expires once, at the first tools/call, and whose answers to calls
// come as event streams with a notification and a roots request ahead of the answer.
class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.On("POST", "/mcp", [this](const CapturedRequest& req) -> Reply {
      auto msg = json::Value::parse(req.body);
      std::string method = msg.value("method", "");
      if (method == "initialize") {
        HttpResponse r = HttpResponse::Json(Answer(msg["id"], R"({"capabilities":{"tools":{}}})"));
        // Every initialize opens a new session, numbered s1, s2 and so on, which lets a test tell
        // from a request's header which setup it belongs to.
        r.headers = {{"Mcp-Session-Id", "s" + std::to_string(++sessions_)}};
        return r;
      }
      // A message without a method is the client's answer to a request of ours. Like a
      // notification it expects no result, so 202 with an empty body is enough.
      if (method.empty() || method.rfind("notifications/", 0) == 0) {
        return HttpResponse::Text("", 202);
      }
      // exchange gives back the old value while it clears the flag, so exactly one tools/call gets
      // the 404, even if two arrive together.
      if (method == "tools/call" && expire_once_.exchange(false)) {
        return HttpResponse::Json(
            R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Session not found"}})",
            404);
      }
      if (method == "tools/call") {
        // The answer comes third, and its JSON is spread over two data lines, which an event
        // stream reader has to join with a newline before parsing. The client must pass over the
        // notification and reply to the roots request on the way.
        return StreamedResponse::Sse({
            "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}\n\n",
            "data: {\"jsonrpc\":\"2.0\",\"id\":9,\"method\":\"roots/list\"}\n\n",
            "data: {\"jsonrpc\":\"2.0\",\"id\":" + msg["id"].dump() + ",\n" +
                "data: \"result\":{\"content\":[{\"type\":\"text\",\"text\":\"好\"}]}}\n\n",
        });
      }
      return HttpResponse::Text("no such method " + method, 400);
    });
  }
  Spec HttpSpec() {
    Spec s;
    s.Name = "remote";
    s.Type = "http";
    s.URL = server_.Url() + "/mcp";
    return s;
  }
  HttpTestServer server_;
  std::atomic<int> sessions_{0};
  std::atomic<bool> expire_once_{true};
};

TEST_F(HttpClientTest, ExpiredSessionIsSetUpAgainAndTheCallRepeatedOnce) {
  auto client = Client::Start(Context::Background(), Context::Background(), HttpSpec());
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto out = (*client)->CallTool(Context::Background(), "t", "{}", nullptr);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, "好");
  auto reqs = server_.Requests();
  // The stream requests are kept apart from the posted messages, so their place among the posts
  // does not matter to the comparison of the order.
  std::vector<std::string> seen, streams;
  for (const auto& r : reqs) {
    if (r.method == "GET") {  // the server's own stream, opened for each session
      streams.push_back(r.Header("Mcp-Session-Id"));
      continue;
    }
    auto m = json::Value::parse(r.body);
    std::string what = m.contains("method") ? m["method"].get<std::string>() : "answer";
    seen.push_back(what + "|" + r.Header("Mcp-Session-Id"));
  }
  // The first initialize has no session yet. After the 404 the client starts over without the old
  // id, then repeats the call under s2. The refusal of the roots request belongs to that session
  // too.
  std::vector<std::string> want = {
      "initialize|",         "notifications/initialized|s1", "tools/call|s1", "initialize|",
      "notifications/initialized|s2", "tools/call|s2", "answer|s2"};
  EXPECT_EQ(seen, want);
  EXPECT_EQ(streams, (std::vector<std::string>{"s1", "s2"}));
  // The roots request inside the stream was refused.
  auto refusal = json::Value::parse(reqs.back().body);
  EXPECT_EQ(refusal["id"], 9);
  EXPECT_EQ(refusal["error"]["code"], -32601);
}

TEST_F(HttpClientTest, OtherFailuresKeepTheirTexts) {
  // A 404 also marks an expired session, but here it meets the very first request, when there is
  // no session to renew. It is reported as a plain failure, with the spaces and the newline around
  // the body trimmed.
  server_.On("POST", "/gone", Reply(HttpResponse::Text("  nothing here \n", 404)));
  Spec s = HttpSpec();
  s.URL = server_.Url() + "/gone";
  auto client = Client::Start(Context::Background(), Context::Background(), s);
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().Text(), "plugin \"remote\": initialize: http 404: nothing here");
}


// A pinned address is what every request dials: a name that resolves nowhere reaches the
// server listening on the pinned address, and the same name unpinned reaches nothing.
TEST_F(HttpClientTest, RequestsDialThePinnedAddress) {
  Spec s = HttpSpec();
  // The .invalid ending is reserved and does not resolve, so the name cannot reach the server by
  // chance. The port is the real one, which leaves the address as the one thing missing.
  s.URL = "http://vusk-pinned.invalid:" + std::to_string(server_.Port()) + "/mcp";
  auto unpinned = Client::Start(Context::Background(), Context::Background(), s);
  EXPECT_FALSE(unpinned.ok());
  EXPECT_TRUE(server_.Requests().empty());

  s.ConnectAddress = "127.0.0.1";
  auto client = Client::Start(Context::Background(), Context::Background(), s);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto out = (*client)->CallTool(Context::Background(), "t", "{}", nullptr);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, "好");
  const auto reqs = server_.Requests();
  ASSERT_FALSE(reqs.empty());
  // Pinning changes where the connection goes, not what is asked for: the Host header still
  // carries the name from the URL with its port, not 127.0.0.1.
  for (const auto& r : reqs) EXPECT_EQ(r.Header("Host"), "vusk-pinned.invalid:" + std::to_string(server_.Port()));
}

// An address that is not http(s) is refused before anything is read or sent: a local file must
// not come back in an error text, another protocol must not reach a local service.
TEST_F(HttpClientTest, OnlyWebAddressesAreDialled) {
  testing::TempDir dir;
  // The file holds a word that occurs nowhere else, so finding it in the error text would show
  // that the file had been read.
  const std::string secret = dir.Write("secret.txt", "sk-SECRET-LINE\n").string();
  const std::string port = std::to_string(server_.Port());
  // All but the first address point at the port of the running test server, so a connection that
  // got through as a request would show in the count after the loop.
  for (const std::string& url : {"file://" + secret, "gopher://127.0.0.1:" + port + "/_x",
                                 "dict://127.0.0.1:" + port + "/x", "ftp://127.0.0.1:" + port + "/"}) {
    SCOPED_TRACE(url);
    Spec s = HttpSpec();
    s.URL = url;
    auto client = Client::Start(Context::Background(), Context::Background(), s);
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().Text().find("SECRET"), std::string::npos) << client.error().Text();
  }
  EXPECT_EQ(server_.RequestCount(), 0u);
}

// A stream that stalls before its answer, or a server that never sends its headers, ends with
// the caller's context.
TEST_F(HttpClientTest, StalledServersEndWithTheCallersContext) {
  auto client = Client::Start(Context::Background(), Context::Background(), HttpSpec());
  ASSERT_TRUE(client.ok()) << client.error().Text();
  StreamedResponse stalled_stream = StreamedResponse::Sse(
      {"data: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/progress\",\"params\":{}}\n\n"});
  // The notification is sent and then nothing more, so headers and a first event have arrived when
  // the wait begins. The second reply stalls before its headers. Both last 120 seconds, far past
  // the one-second limit, so the limit is what ends the call.
  stalled_stream.stall_after = std::chrono::seconds(120);
  StreamedResponse no_headers = StreamedResponse::Sse({});
  no_headers.stall_before = std::chrono::seconds(120);
  for (const StreamedResponse& reply : {stalled_stream, no_headers}) {
    // Replaced only after the client has connected; initialize would otherwise meet the stalled
    // reply itself.
    server_.On("POST", "/mcp", Reply(reply));
    auto [ctx, cancel] = Context::WithTimeout(Context::Background(), std::chrono::seconds(1));
    auto out = (*client)->Call(ctx, "tools/call", json::Value::object());
    cancel();
    ASSERT_FALSE(out.ok());
    EXPECT_EQ(out.error().Text(), "plugin \"remote\": tools/call: context deadline exceeded");
  }
  server_.Stop();
}

// A call's answer is the answer to its own id, as plain JSON or in an event stream: one that
// names another request is refused, not taken as this call's result.
TEST_F(HttpClientTest, AnswersToAnotherRequestAreRefused) {
  auto client = Client::Start(Context::Background(), Context::Background(), HttpSpec());
  ASSERT_TRUE(client.ok()) << client.error().Text();
  // The expected texts are functions of the id because the client picks it, and a row cannot know
  // it beforehand. An error with a null id is accepted as the answer, since JSON-RPC uses null
  // when the request's id could not be read.
  struct Case {
    const char* what;
    std::function<std::string(int64_t)> body;  // the answer to the request with this id
    bool sse;
    std::function<std::string(int64_t)> want;  // the result, or the error's text
  } cases[] = {
      {"own id", [](int64_t id) { return Answer(id, R"({"n":1})"); }, false, [](int64_t) { return R"({"n":1})"; }},
      {"another id", [](int64_t id) { return Answer(id + 1, R"({"n":2})"); }, false,
       [](int64_t id) {
         return "plugin \"remote\": decode response: response id " + std::to_string(id + 1) +
                " does not match request id " + std::to_string(id);
       }},
      {"own id as a fraction", [](int64_t id) { return Answer(json::Value(id + 0.5), "{}"); }, false,
       [](int64_t id) {
         // With request id 4 the answer says 4.5. Reading it as an integer would cut it to 4 and
         // wrongly match, so the ids must be compared before any rounding.
         return "plugin \"remote\": decode response: response id " + std::to_string(id) +
                ".5 does not match request id " + std::to_string(id);
       }},
      {"another id's error", [](int64_t id) {
         return R"({"jsonrpc":"2.0","id":)" + std::to_string(id + 1) + R"(,"error":{"code":-32000,"message":"other"}})";
       }, false,
       [](int64_t id) {
         return "plugin \"remote\": decode response: response id " + std::to_string(id + 1) +
                " does not match request id " + std::to_string(id);
       }},
      {"null id", [](int64_t) { return std::string(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"parse"}})"); },
       false, [](int64_t) { return std::string("plugin \"remote\": rpc error -32700: parse"); }},
      {"stream with another id only", [](int64_t id) { return "data: " + Answer(id + 1, "{}") + "\n\n"; }, true,
       [](int64_t id) { return "plugin \"remote\": SSE stream ended without a response to id " + std::to_string(id); }},
      {"stream with both", [](int64_t id) { return "data: " + Answer(id + 1, "1") + "\n\ndata: " + Answer(id, "2") + "\n\n"; },
       true, [](int64_t) { return std::string("2"); }},
  };
  for (const Case& c : cases) {
    // Written by the server's handler and read by the test, hence atomic. It is set before the
    // reply goes out, so after the call it holds the id that was really asked with.
    std::atomic<int64_t> asked{-1};
    server_.On("POST", "/mcp", [&](const CapturedRequest& req) -> Reply {
      auto msg = json::Value::parse(req.body);
      asked = msg["id"].get<int64_t>();
      if (c.sse) return StreamedResponse::Sse({c.body(asked)});
      return HttpResponse::Json(c.body(asked));
    });
    auto out = (*client)->Call(Context::Background(), "tools/call", json::Value::object());
    // In a stream, an answer to another id is skipped and reading goes on, so the row with both
    // ends with "2". In a plain JSON body nothing can follow, so the mismatch itself is the error.
    EXPECT_EQ(out.ok() ? *out : out.error().Text(), c.want(asked)) << c.what;
  }
}

// A server that pages out tool lists without end cannot make us hold more than one message's
// worth of them: past the cap the listing fails.
TEST(HttpListTest, ListsOfOneServerAreCapped) {
  HttpTestServer server;
  // One description is 1 MiB, so sixteen of them make 16777216 bytes, the whole cap, and the
  // listing has to fail by the seventeenth page at the latest.
  const std::string big(1 << 20, 'd');
  server.On("POST", "/mcp", [&](const CapturedRequest& req) -> Reply {
    auto msg = json::Value::parse(req.body);
    std::string method = msg.value("method", "");
    if (method == "initialize") return HttpResponse::Json(Answer(msg["id"], R"({"capabilities":{}})"));
    if (method != "tools/list") return HttpResponse::Text("", 202);
    const std::string cursor = msg["params"].value("cursor", "");
    // The cursor is simply the number of the next page, and a request without one asks for page 0.
    const int page = cursor.empty() ? 0 : std::stoi(cursor);
    json::Value result = {{"tools", {{{"name", "t" + std::to_string(page)}, {"description", big}}}}};
    // The pages do end, after 41 of them, so a client without a cap would finish with a list and
    // fail the check instead of running on.
    if (page < 40) result["nextCursor"] = std::to_string(page + 1);
    return HttpResponse::Json(Answer(msg["id"], result.dump()));
  });
  Spec s;
  s.Name = "pages";
  s.Type = "http";
  s.URL = server.Url() + "/mcp";
  auto client = Client::Start(Context::Background(), Context::Background(), s);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto tools = (*client)->ListTools(Context::Background());
  ASSERT_FALSE(tools.ok());
  EXPECT_EQ(tools.error().Text(),
            "plugin \"pages\": decode tools/list: the lists exceed 16777216 bytes");
}

// A redirect is not followed: the server's headers (its token) never reach another host.
TEST_F(HttpClientTest, RedirectsAreNotFollowed) {
  HttpTestServer other;
  // The second server would answer if it were asked, so its count of zero shows that the client
  // did not come, not that it was turned away.
  other.On("POST", "/mcp", Reply(HttpResponse::Json("{}")));
  // 307 tells a client to repeat the same method and body at the new address, so following it
  // would send the whole POST again.
  HttpResponse moved = HttpResponse::Text("", 307);
  moved.headers = {{"Location", other.Url() + "/mcp"}};
  server_.On("POST", "/moved", Reply(moved));
  Spec s = HttpSpec();
  s.URL = server_.Url() + "/moved";
  s.Headers = {{"Authorization", "Bearer tok-1"}};
  auto client = Client::Start(Context::Background(), Context::Background(), s);
  ASSERT_FALSE(client.ok());
  // The body is empty, so the text ends right after the status and its colon.
  EXPECT_EQ(client.error().Text(), "plugin \"remote\": initialize: http 307: ");
  EXPECT_EQ(other.RequestCount(), 0u);
}

// server-everything in its Streamable HTTP mode on a free loopback port.
TEST(HttpEverythingTest, ToolsAndEcho) {
  std::string script = std::string(VUSK_NPM_DIR) +
                       "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
  const int port = testing::FreePort();
  ASSERT_NE(port, 0);
  proc::Command node("node", {script, "streamableHttp"});
  // The port travels to the server in its environment, on top of what a child process is normally
  // given.
  auto env = config::ChildEnvironment({{"PORT", std::to_string(port)}});
  node.env = env;
  node.stdout_mode = proc::Stdio::kNull;
  node.stderr_mode = proc::Stdio::kNull;
  // Set before Start, since the child's process group is arranged when it is launched; KillTree at
  // the end is meant to take its children along.
  proc::SetProcessGroupKill(&node);
  ASSERT_TRUE(node.Start().ok());
  testing::TempDir cache;
  testing::EnvOverride cache_home("BRIMLOW_CACHE_HOME", cache.path().string());
  Spec s;
  s.Name = "everything";
  s.Type = "http";
  s.URL = "http://127.0.0.1:" + std::to_string(port) + "/mcp";
  // The server listens a moment after it starts.
  std::optional<Host::Started> started;
  // An ok result is not enough: a host can start while its server is still unreachable and then
  // has no tools. Such a try is dropped and repeated, and only a start with tools is kept.
  ASSERT_TRUE(testing::WaitUntil([&] {
    auto r = Host::Start(Context::Background(), {s}, {.PerPluginTimeout = std::chrono::seconds(10)});
    if (r.ok() && !r->tools.empty()) started = std::move(*r);
    return started.has_value();
  }, std::chrono::seconds(60), std::chrono::milliseconds(100)));
  const auto& tools = started->tools;
  for (size_t i = 1; i < tools.size(); ++i) EXPECT_LT(tools[i - 1]->Name(), tools[i]->Name());
  tool::ToolPtr echo;
  for (const auto& t : tools) {
    if (t->Name() == "mcp__everything__echo") echo = t;
  }
  ASSERT_NE(echo, nullptr);
  tool::CallContext cc;
  auto r = echo->Execute(cc, R"({"message":"证据目录"})");
  ASSERT_TRUE(r.ok()) << r.Err->Text();
  EXPECT_NE(r.Text.find("证据目录"), std::string::npos) << r.Text;
  // The host is closed while the server still runs, so it can end its session in order. Then the
  // server is killed, and Wait collects it so that no zombie process remains.
  started->host->Close();
  proc::KillTree(&node);
  (void)node.Wait();
}
}  // namespace
}  // namespace vusk::plugin
