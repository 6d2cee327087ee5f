// Tool servers written with the protocol's own SDK, over Streamable HTTP: what they send outside
// a call's stream is answered, calls queued behind a long one keep their deadline, and the edge
// answers of small scripted servers give the texts callers match.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "internal/config/child_env.h"
#include "internal/plugin/client.h"
#include "internal/proc/capped_run.h"
#include "internal/proc/proc.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace vusk::plugin {
namespace {

using namespace std::chrono_literals;
using testing::CapturedRequest;
using testing::FreePort;
using testing::HttpResponse;
using testing::HttpTestServer;
using testing::Reply;
using testing::StreamedResponse;

// @SDK@ is replaced by the SDK's folder. Tools: "global_sample" asks us for a sampling outside
// its call's stream (no related request), "slow" takes 8 s, "fast" answers at once.
constexpr const char* kSdkServer = R"JS(
import http from "node:http";
import { randomUUID } from "node:crypto";
import { Server } from "@SDK@/dist/esm/server/index.js";
import { StreamableHTTPServerTransport } from "@SDK@/dist/esm/server/streamableHttp.js";
import { ListToolsRequestSchema, CallToolRequestSchema } from "@SDK@/dist/esm/types.js";

const transports = {};
function makeServer() {
  const server = new Server({ name: "sdk-test", version: "1.0.0" }, { capabilities: { tools: {} } });
  server.setRequestHandler(ListToolsRequestSchema, async () => ({
    tools: ["global_sample", "slow", "fast"].map((name) => ({ name, inputSchema: { type: "object" } })),
  }));
  server.setRequestHandler(CallToolRequestSchema, async (req) => {
    let text = req.params.name;
    if (text === "global_sample") {
      try {
        await server.createMessage(
          { messages: [{ role: "user", content: { type: "text", text: "hi" } }], maxTokens: 5 },
          { timeout: 8000 });
        text = "answered";
      } catch (e) {
        text = "code=" + e.code;
      }
    }
    if (text === "slow") await new Promise((r) => setTimeout(r, 8000));
    return { content: [{ type: "text", text }] };
  });
  return server;
}

http.createServer(async (req, res) => {
  const id = req.headers["mcp-session-id"];
  if (id && transports[id]) return transports[id].handleRequest(req, res);
  const transport = new StreamableHTTPServerTransport({
    sessionIdGenerator: () => randomUUID(),
    onsessioninitialized: (sid) => { transports[sid] = transport; },
  });
  await makeServer().connect(transport);
  await transport.handleRequest(req, res);
}).listen(Number(process.env.PORT), "127.0.0.1");
)JS";

class SdkHttpTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string sdk = std::string(VUSK_NPM_DIR) + "/node_modules/@modelcontextprotocol/sdk";
    ASSERT_TRUE(std::filesystem::exists(sdk)) << "run scripts/install-deps.sh";
    std::string js = kSdkServer;
    for (size_t at; (at = js.find("@SDK@")) != std::string::npos;) js.replace(at, 5, sdk);
    const std::string script = dir_.Write("server.mjs", js).string();
    port_ = FreePort();
    node_ = std::make_unique<proc::Command>("node", std::vector<std::string>{script});
    node_->env = config::ChildEnvironment({{"PORT", std::to_string(port_)}});
    node_->stdout_mode = proc::Stdio::kNull;
    node_->stderr_mode = proc::Stdio::kNull;
    proc::SetProcessGroupKill(node_.get());
    ASSERT_TRUE(node_->Start().ok());
    Spec s;
    s.Name = "sdk";
    s.Type = "http";
    s.URL = "http://127.0.0.1:" + std::to_string(port_) + "/mcp";
    // The server listens a moment after it starts.
    ASSERT_TRUE(testing::WaitUntil([&] {
      auto c = Client::Start(Context::Background(), Context::Background(), s);
      if (c.ok()) client_ = *c;
      return client_ != nullptr;
    }, 60s, 100ms));
  }
  void TearDown() override {
    if (client_) client_->Close();
    proc::KillTree(node_.get());
    (void)node_->Wait();
  }
  testing::TempDir dir_;
  int port_ = 0;
  std::unique_ptr<proc::Command> node_;
  std::shared_ptr<Client> client_;
};

// The SDK sends a request without a related call on the server's own stream; unanswered, the
// tool would wait for the SDK's time-out.
TEST_F(SdkHttpTest, RequestsOutsideACallAreRefusedAtOnce) {
  auto out = client_->CallTool(Context::Background(), "global_sample", "{}", nullptr);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ(*out, "code=-32601");
}

TEST_F(SdkHttpTest, AQueuedCallKeepsItsOwnDeadline) {
  std::atomic<bool> slow_done{false};
  std::thread slow([&] {
    (void)client_->CallTool(Context::Background(), "slow", "{}", nullptr);
    slow_done = true;
  });
  std::this_thread::sleep_for(300ms);
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 1s);
  auto out = client_->CallTool(ctx, "fast", "{}", nullptr);
  cancel();
  ASSERT_FALSE(out.ok());
  EXPECT_TRUE(out.error().Has(kDeadlineCode)) << out.error().Text();
  EXPECT_FALSE(slow_done);
  client_->Close();  // ends the slow call too
  slow.join();
}

// Scripted servers: answers at the edges keep the texts that name what went wrong, and a
// server without a stream of its own (405) is asked once.
TEST(HttpEdgeTest, EdgeAnswersAndNoServerStream) {
  HttpTestServer server;
  std::atomic<int> gets{0};
  server.On("GET", "/mcp", [&](const CapturedRequest&) -> Reply {
    ++gets;
    return HttpResponse::Text("", 405);
  });
  server.On("POST", "/mcp", [](const CapturedRequest& req) -> Reply {
    auto msg = json::Value::parse(req.body);
    const std::string method = msg.value("method", "");
    if (method == "initialize") {
      HttpResponse r = HttpResponse::Json(
          R"({"jsonrpc":"2.0","id":)" + msg["id"].dump() + R"(,"result":{"capabilities":{}}})");
      r.headers = {{"Mcp-Session-Id", "s1"}};
      return r;
    }
    if (method.rfind("notifications/", 0) == 0) return HttpResponse::Text("", 202);
    if (method == "empty") return StreamedResponse::Sse({});
    return HttpResponse::Json(
        R"({"jsonrpc":"2.0","id":null,"error":{"code":-32602,"message":"Invalid params: x"}})");
  });
  Spec s;
  s.Name = "edge";
  s.Type = "http";
  s.URL = server.Url() + "/mcp";
  auto client = Client::Start(Context::Background(), Context::Background(), s);
  ASSERT_TRUE(client.ok()) << client.error().Text();
  auto empty = (*client)->Call(Context::Background(), "empty", json::Value::object());
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Text(), "plugin \"edge\": SSE stream ended without a response to id 2");
  auto null_id = (*client)->Call(Context::Background(), "other", json::Value::object());
  ASSERT_FALSE(null_id.ok());
  EXPECT_EQ(null_id.error().Text(), "plugin \"edge\": rpc error -32602: Invalid params: x");
  (*client)->Close();
  EXPECT_EQ(gets, 1);
}

// The conformance package's client scenarios for tools, and its elicitation scenario: the Parts
// have us refuse elicitation, so there the check is that the refusal reaches the server at once
// instead of the call hanging until the scenario gives up. (Its "initialize" scenario wants a
// later protocol version than the one this client announces.)
TEST(ConformanceTest, ClientScenarios) {
  const std::string cli =
      std::string(VUSK_NPM_DIR) + "/node_modules/@modelcontextprotocol/conformance/dist/index.js";
  ASSERT_TRUE(std::filesystem::exists(cli)) << "run scripts/install-deps.sh";
  for (const std::string scenario : {"tools_call", "elicitation-sep1034-client-defaults"}) {
    SCOPED_TRACE(scenario);
    testing::TempDir dir;
    auto run = proc::RunCapped("node",
                               {cli, "client", "--command", VUSK_CONFORMANCE_CLIENT, "--scenario",
                                scenario, "--timeout", "20000"},
                               {.timeout = 60s, .max_output = 1 << 20,
                                .env = config::ChildEnvironment(), .dir = dir.path().string()});
    ASSERT_TRUE(run.ok()) << run.error().Text();
    ASSERT_FALSE(run->timed_out);
    const std::string out = run->out.text + run->err.text;  // the summary goes to either
    if (scenario.rfind("elicitation", 0) == 0) {
      EXPECT_NE(out.find("Elicitation failed: MCP error -32601: Method not found"), std::string::npos)
          << out;
    } else {
      EXPECT_TRUE(run->status.Success()) << out;
      EXPECT_NE(out.find("OVERALL: PASSED"), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace vusk::plugin
