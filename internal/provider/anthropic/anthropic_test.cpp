/*
 * Checks the client in both directions: the HTTP request built from a provider request, and the
 * chunks, errors and retries that come out of the reply. A test first sets the server's reply for
 * a route, then builds a provider through the fixture and runs one request, which flattens the
 * stream into a list of short strings. Those strings, the requests the server recorded and the
 * last stream error are what the expectations read. The reply must be set before the run, and
 * request counts add up within a test unless they are cleared. Stalls and time-outs run in real
 * time, so server delays are chosen much longer than the client limits they must trip.
 */
#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/provider/anthropic/client.h"
#include "internal/provider/stream_test_util.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"

namespace vusk::anthropic {
namespace {

using provider::testing::Drain;
using vusk::testing::HttpTestServer;
namespace fake = vusk::testing::fake;
using Strings = std::vector<std::string>;

// GoogleTest builds a new fixture for each test, so the server's request list and the last error
// start empty every time.
class AnthropicClientTest : public ::testing::Test {
 protected:
  // An empty base stands for the local server plus "/v1/". The idle default of five seconds is
  // long enough not to cut off replies that are sent without delay; the stall tests pass a shorter
  // one.
  std::shared_ptr<provider::Provider> Make(std::map<std::string, std::any> extra = {}, std::string base = "",
                                           std::chrono::milliseconds idle = std::chrono::seconds(5)) {
    provider::Config config{.Name = "an", .BaseURL = base.empty() ? server.Url() + "/v1/" : base, .Model = "m",
                            .APIKey = "sk-ant", .Extra = std::move(extra)};
    ClientOptions options;
    options.IdleTimeout = idle;
    // Returns at once instead of waiting, so retries follow each other without back-off and the
    // tests stay fast. The result still tells whether the context is done.
    options.Retry.Sleep = [](const Context& ctx, std::chrono::milliseconds) { return ctx.Done(); };
    auto p = NewWithOptions(config, options);
    EXPECT_TRUE(p.ok()) << p.error().Text();
    return *p;
  }

  // Turns the whole exchange into strings, so one list comparison covers content, order and
  // ending. A request that fails before any stream exists gives a single "stream failed: ..."
  // entry and leaves last_error as it was.
  Strings Run(provider::Provider& p, const provider::Request& req = Hello()) {
    auto stream = p.Stream(Context::Background(), req);
    if (!stream.ok()) return {"stream failed: " + stream.error().Text()};
    return Drain(*stream, &last_error);
  }

  static provider::Request Hello() {
    provider::Request r;
    r.Messages = {{.Role = "user", .Content = "hi"}};
    return r;
  }

  // Needs at least one recorded request with a valid JSON body, since neither is checked here. It
  // returns a value, so indexing into the result is good for the full expression only.
  json::Value LastBody() { return *json::Parse(server.Requests().back().body); }

  HttpTestServer server;
  // Filled while a stream is drained, for checks the flattened error text cannot make. It outlives
  // a run, so a test that runs several streams has to reset it between them.
  std::optional<Error> last_error;
};

TEST_F(AnthropicClientTest, RequestBodyAndHeaders) {
  server.On("POST", "/v1/messages", fake::SseReply(fake::AnthropicToolEvents()));
  // The values are std::any, which remembers the exact type: a bare literal would be stored as
  // const char*, hence the explicit std::string.
  auto p = Make({{"thinking", std::string("adaptive")}, {"effort", std::string("high")}, {"vision", true}});
  provider::Request req;
  // Each message exercises one rule. System texts move to a top-level list and the empty one
  // vanishes; the data URL becomes base64 "AA" while the http image is left out; missing tool
  // arguments become {} and an empty tool result becomes "(no output)". Both tool results and the
  // user text after them share one user turn.
  req.Messages = {
      {.Role = "system", .Content = "S1"},
      {.Role = "system", .Content = ""},
      {.Role = "system", .Content = "S2"},
      {.Role = "user", .Content = "look", .Images = {"data:image/png;base64,AA", "http://x/y.png"}},
      {.Role = "assistant", .Content = "ok", .ReasoningContent = "why", .ReasoningSignature = "sig",
       .ToolCalls = {{.ID = "t1", .Name = "read_file"}, {.ID = "t2", .Name = "grep", .Arguments = "{\"q\": \"x\"}"}}},
      {.Role = "tool", .ToolCallID = "t1"},
      {.Role = "tool", .Content = "out", .ToolCallID = "t2"},
      {.Role = "user", .Content = "next"},
  };
  req.Tools = {{.Name = "read_file", .Parameters = "{\"type\":\"object\"}"}};
  // The expected body has no temperature field, so this value must not reach the wire.
  req.Temperature = 0.7;
  EXPECT_EQ(Run(*p, req).back(), "done");
  ASSERT_EQ(server.RequestCount(), 1u);
  auto r = server.Requests()[0];
  EXPECT_EQ(r.Header("x-api-key"), "sk-ant");
  EXPECT_EQ(r.Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(r.Header("Accept"), "text/event-stream");
  EXPECT_FALSE(r.HasHeader("Authorization"));
  // Compared as raw text, so key order and the final newline count too. With system text present,
  // the cache markers sit on the last system block and the last message block, and the tool has
  // none.
  EXPECT_EQ(r.body,
            R"({"model":"m","max_tokens":32768,"system":[{"type":"text","text":"S1"},{"type":"text","text":"S2","cache_control":{"type":"ephemeral"}}],)"
            R"("messages":[{"role":"user","content":[{"type":"text","text":"look"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AA"}}]},)"
            R"({"role":"assistant","content":[{"type":"thinking","thinking":"why","signature":"sig"},{"type":"text","text":"ok"},)"
            R"({"type":"tool_use","id":"t1","name":"read_file","input":{}},{"type":"tool_use","id":"t2","name":"grep","input":{"q":"x"}}]},)"
            R"j({"role":"user","content":[{"type":"tool_result","tool_use_id":"t1","content":"(no output)"},{"type":"tool_result","tool_use_id":"t2","content":"out"},)j"
            R"({"type":"text","text":"next","cache_control":{"type":"ephemeral"}}]}],)"
            R"("tools":[{"name":"read_file","input_schema":{"type":"object"}}],)"
            R"("thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"high"},"stream":true})"
            "\n");
}

TEST_F(AnthropicClientTest, CacheMarkersThinkingAndBaseURL) {
  // A prefix route accepts any path, so the path the client built can be checked afterwards
  // instead of ending in an unmatched route.
  server.OnPrefix("POST", "/", fake::SseReply(fake::AnthropicToolEvents()));
  provider::Request req;
  req.Messages = {{.Role = "assistant", .Content = "a", .ReasoningContent = "r"}, {.Role = "user", .Content = "u"}};
  req.Tools = {{.Name = "a"}, {.Name = "b"}, {.Name = "c", .Description = "C"}};
  req.MaxTokens = 100;
  // This base has no trailing slash while the default one has; both must end in exactly one
  // "/messages". The capital in "Adaptive" matters: the body below has no thinking field.
  auto p = Make({{"thinking", std::string("Adaptive")}}, server.Url() + "/proxy/v1");
  Run(*p, req);
  EXPECT_EQ(server.Requests().back().path, "/proxy/v1/messages");
  auto body = LastBody();
  EXPECT_EQ(body["max_tokens"], 100);
  EXPECT_FALSE(body.contains("thinking"));
  EXPECT_FALSE(body.contains("system"));
  // Without system text the cache marker moves to the tools, on the last of the three. A tool
  // without parameters gets an empty object schema.
  EXPECT_EQ(json::Write(body["tools"]).value(),
            R"([{"name":"a","input_schema":{"type":"object","properties":{}}},{"name":"b","input_schema":{"type":"object","properties":{}}},)"
            R"({"name":"c","description":"C","input_schema":{"type":"object","properties":{}},"cache_control":{"type":"ephemeral"}}])");
  // Reasoning without a signature sends no thinking block.
  EXPECT_EQ(json::Write(body["messages"]).value(),
            R"([{"role":"assistant","content":[{"type":"text","text":"a"}]},{"role":"user","content":[{"type":"text","text":"u","cache_control":{"type":"ephemeral"}}]}])");
  // With a signature but no thinking setting, none either.
  std::vector<provider::Message> with_signature = req.Messages;
  with_signature[0].ReasoningSignature = "s";
  req.Messages = with_signature;
  Run(*Make(), req);
  EXPECT_EQ(server.Requests().back().path, "/v1/messages");
  EXPECT_EQ(json::Write(LastBody()["messages"][0]).value(), R"({"role":"assistant","content":[{"type":"text","text":"a"}]})");
  // Construction fails before any request is made, and the message quotes the configured provider
  // name.
  EXPECT_EQ(New({.Name = "x"}).error().Text(), "anthropic: model is required for provider \"x\"");
}

TEST_F(AnthropicClientTest, ChunkOrderPerFixture) {
  auto tool_events = fake::AnthropicToolEvents();
  // The leading letter or word gives the chunk kind: R reasoning, S signature, T text. In the
  // usage entry the first two figures add up to the third, 420 + 50 = 470, and the next two make
  // up the first, 300 + 120 = 420.
  Strings tool_chunks = {"R:Plan.", "S:sig-1", "T:Reading.", "start:toolu_1,read_file",
                         R"(call:toolu_1,read_file,{"path":"a.txt"})", "usage:420/50/470/300/120/0/tool_calls", "done"};
  std::string stop = fake::Data(R"({"type":"message_stop"})");
  std::string text = fake::Data(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}})");
  std::string end_turn = fake::Data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"}})");
  // A tool call announced, the message ended, but its block never closed.
  std::vector<std::string> open_call = {tool_events[0], tool_events[9], tool_events[10], tool_events[13],
                                        tool_events[14]};
  // One row is a reply and the exact chunks it must give. In the invalid UTF-8 row each bad byte
  // becomes its own replacement character: ff, e4 and b8 give three. The literal is split before
  // "b" because a hex escape would otherwise take that letter as another digit.
  struct Case {
    const char* name;
    std::vector<std::string> events;
    // When set, a usage chunk comes even if the reply had no figures, and message_stop without a
    // stop reason is an error.
    bool require_explicit;
    Strings want;
    // True for rows where the reply breaks off or leaves a tool call open. Errors reported by the
    // service and decoding errors stay false.
    bool interrupted = false;
  } cases[] = {
      {"tool use", tool_events, false, tool_chunks},
      {"tool use, explicit", tool_events, true, tool_chunks},
      {"no usage: none sent", {text, end_turn, stop}, false, {"T:x", "done"}},
      {"explicit: usage always sent", {text, end_turn, stop}, true, {"T:x", "usage:0/0/0/0/0/0/stop", "done"}},
      {"explicit: no stop reason", {text, stop}, true, {"T:x", "error:an: stream ended before explicit completion"}},
      {"error event without message", {text, fake::Data(R"({"type":"error","error":{"type":"overloaded_error"}})")}, false,
       {"T:x", "error:an: stream error"}},
      {"error event", {fake::Data(R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})")}, false,
       {"error:an: Overloaded"}},
      {"max tokens", {fake::Data(R"({"type":"message_delta","delta":{"stop_reason":"max_tokens"},"usage":{"output_tokens":3}})"), stop}, false,
       {"usage:0/3/3/0/0/0/length", "done"}},
      {"open tool call at message_stop", open_call, false,
       {"start:toolu_1,read_file", R"(error:an: message stopped with tool call "toolu_1" still open)"}, true},
      {"open tool call at message_stop, explicit", open_call, true,
       {"start:toolu_1,read_file", R"(error:an: message stopped with tool call "toolu_1" still open)"}, true},
      {"open tool call at the end of the body, explicit", {tool_events[9], tool_events[13]}, true,
       {"start:toolu_1,read_file", "error:an: stream ended before completion: unexpected EOF"}, true},
      {"invalid UTF-8 in a text", {fake::Data("{\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
                                              "{\"type\":\"text_delta\",\"text\":\"a\xff\xe4\xb8" "b\"}}"),
                                   end_turn, stop},
       false, {"T:a\uFFFD\uFFFD\uFFFDb", "done"}},
      {"usage figure out of range: not known", {fake::Data(R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":1e300}})"), stop}, false,
       {"usage:0/0/0/0/0/0/stop", "done"}},
      {"index out of range", {fake::Data(R"({"type":"content_block_start","index":-1,"content_block":{"type":"text"}})"), stop}, false,
       {"error:an: decode stream: [json.exception.type_error.302] want a whole number from 0 to 10^15 for "
        "index, got -1"}},
      {"no message_stop: interrupted", fake::AnthropicCutEvents(), false,
       {"T:Reading.", "start:toolu_1,read_file", "error:an: stream ended before completion: unexpected EOF"}, true},
  };
  auto p = Make();
  for (const auto& c : cases) {
    server.On("POST", "/v1/messages", fake::SseReply(c.events));
    provider::Request req = Hello();
    req.RequireExplicitStreamCompletion = c.require_explicit;
    // Without this, an interruption from an earlier row would still be seen by a later row that
    // ends well.
    last_error.reset();
    EXPECT_EQ(Run(*p, req), c.want) << c.name;
    // The has_value test comes first because reading an empty optional is undefined.
    EXPECT_EQ(last_error.has_value() && provider::IsStreamInterrupted(*last_error), c.interrupted) << c.name;
  }

  // Reading ends at message_stop, also when the server keeps the body open.
  auto held = fake::StallAfter(tool_events, std::chrono::seconds(20));
  // The body stays open for 20 seconds against an idle limit of three, so a client that read on
  // past message_stop would report a stall instead of the expected chunks.
  server.On("POST", "/v1/messages", held);
  EXPECT_EQ(Run(*Make({}, "", std::chrono::seconds(3))), tool_chunks);

  server.On("POST", "/v1/messages", fake::SseReply({"data: {bad\n\n"}));
  auto bad = Run(*p);
  ASSERT_EQ(bad.size(), 1u);
  // Only the prefix is compared, as the rest is the JSON parser's wording.
  EXPECT_EQ(bad[0].rfind("error:an: decode stream: ", 0), 0u);
}

TEST_F(AnthropicClientTest, NoResendAndStall) {
  server.On("POST", "/v1/messages", fake::DropAfter(fake::AnthropicToolEvents(), 0));
  auto dropped = Run(*Make());
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].rfind("error:an: read stream: ", 0), 0u) << dropped[0];
  // Once the reply has begun, a broken connection is reported to the caller and the request is not
  // sent again.
  EXPECT_EQ(server.RequestCount(), 1u);

  auto events = fake::AnthropicToolEvents();
  server.On("POST", "/v1/messages", fake::StallAfter({events[0], events[6], events[7]}, std::chrono::seconds(20)));
  EXPECT_EQ(Run(*Make({}, "", std::chrono::milliseconds(400))),
            (Strings{"T:Reading.", "error:an: stream stalled — no data for 400ms, connection likely dropped"}));

  // A complete answer whose body a gateway keeps open ends at message_stop, not in a stall.
  server.On("POST", "/v1/messages", fake::StallAfter(events, std::chrono::seconds(20)));
  auto kept_open = Run(*Make({}, "", std::chrono::milliseconds(400)));
  ASSERT_FALSE(kept_open.empty());
  EXPECT_EQ(kept_open.back(), "done");
}

// Pings alone keep the connection busy but bring no answer: they end the reply after sixteen
// idle time-outs.
TEST_F(AnthropicClientTest, PingsAloneEndInAStall) {
  auto events = fake::AnthropicToolEvents();
  std::vector<std::string> pinging = {events[0]};
  // 150 pings 20 ms apart last about 3 s, well past the limit of 16 × 100 ms = 1.6 s. Each gap is
  // shorter than the 100 ms idle limit, so the plain idle time-out does not fire first.
  pinging.insert(pinging.end(), 150, "event: ping\ndata: {\"type\":\"ping\"}\n\n");
  server.On("POST", "/v1/messages", vusk::testing::StreamedResponse::Sse(pinging, std::chrono::milliseconds(20)));
  EXPECT_EQ(Run(*Make({}, "", std::chrono::milliseconds(100))),
            (Strings{"error:an: stream stalled — only empty events for 1.6s, no answer arrived"}));
  EXPECT_EQ(server.RequestCount(), 1u);
}

// No wait is without a limit: a server that never answers, and a failed answer whose body stalls.
TEST_F(AnthropicClientTest, HeaderAndErrorBodyWaitsAreBounded) {
  ClientOptions options;
  options.HeaderTimeout = std::chrono::milliseconds(300);
  options.Retry.Sleep = [](const Context& ctx, std::chrono::milliseconds) { return ctx.Done(); };
  options.Retry.ErrorBodyTimeout = std::chrono::milliseconds(100);
  // The base has no path here, yet the requests arrive at /v1/messages, so the client adds the
  // version segment itself.
  auto p = NewWithOptions({.Name = "an", .BaseURL = server.Url(), .Model = "m"}, options);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  auto start = std::chrono::steady_clock::now();

  server.On("POST", "/v1/messages", vusk::testing::StreamedResponse{.stall_before = std::chrono::seconds(60)});
  auto silent = (*p)->Stream(Context::Background(), Hello());
  ASSERT_FALSE(silent.ok());
  EXPECT_NE(silent.error().Text().find("timeout awaiting response headers"), std::string::npos)
      << silent.error().Text();
  // The first attempt plus ten retries. At 300 ms each, the silent server costs about 3.3 s.
  EXPECT_EQ(server.RequestCount(), 11u);

  vusk::testing::StreamedResponse stalled{.status = 500, .chunks = {{.data = "overloaded"}}};
  // The status and a first piece of the body arrive, then nothing for 60 s. ErrorBodyTimeout must
  // end that wait after 100 ms so that the retry can get the good reply.
  stalled.stall_after = std::chrono::seconds(60);
  server.OnSequence("POST", "/v1/messages", {stalled, fake::SseReply(fake::AnthropicToolEvents())});
  EXPECT_EQ(Run(**p).back(), "done");
  // Less than either 60 s stall, so waiting out even one of them fails the test.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
}

// The key header goes also when there is no key (the network client sends an empty value).
TEST_F(AnthropicClientTest, EmptyKeyIsStillSent) {
  // Stands in for the network: it keeps the headers it was given and then fails, so no request
  // leaves the process.
  struct Recorder : netclient::HttpClient {
    Result<std::unique_ptr<netclient::HttpResponse>> Do(const Context&, const netclient::HttpRequest& req) override {
      headers = req.Headers;
      return Error::New("recorded");
    }
    netclient::HeaderList headers;
  };
  auto recorder = std::make_shared<Recorder>();
  // The cast to the base pointer type is needed because std::any matches exact types; a stored
  // shared_ptr<Recorder> would not be found as shared_ptr<HttpClient>.
  auto p = NewWithOptions({.Name = "an", .BaseURL = server.Url(), .Model = "m",
                           .Extra = {{"http_transport", std::shared_ptr<netclient::HttpClient>(recorder)}}},
                          {.Retry = {.Sleep = [](const Context&, std::chrono::milliseconds) { return true; }}});
  ASSERT_TRUE(p.ok());
  EXPECT_FALSE((*p)->Stream(Context::Background(), Hello()).ok());
  auto key = std::find_if(recorder->headers.begin(), recorder->headers.end(),
                          [](const auto& h) { return h.first == "x-api-key"; });
  // Stops the test if the header is absent, since the end iterator must not be read. Absent and
  // present but empty are different outcomes here.
  ASSERT_NE(key, recorder->headers.end());
  EXPECT_EQ(key->second, "");
}

// The same provider must serve all three steps, because it remembers whether a request has
// succeeded. Before that a 401 is final; afterwards it is tried again.
TEST_F(AnthropicClientTest, AuthenticationRetriesOnlyAfterASuccess) {
  auto p = Make({{"api_key_env", std::string("ANTHROPIC_API_KEY")}});
  server.On("POST", "/v1/messages", fake::Status(401, R"({"type":"error"})"));
  auto first = p->Stream(Context::Background(), Hello());
  ASSERT_FALSE(first.ok());
  ASSERT_NE(first.error().Find<provider::AuthError>(), nullptr);
  // The error carries the name of the environment variable from the configuration, so a caller can
  // say which key to set.
  EXPECT_EQ(first.error().Find<provider::AuthError>()->KeyEnv, "ANTHROPIC_API_KEY");
  EXPECT_EQ(server.RequestCount(), 1u);
  server.On("POST", "/v1/messages", fake::SseReply(fake::AnthropicToolEvents()));
  EXPECT_EQ(Run(*p).back(), "done");
  // Drops the two earlier requests, so the final count of two is just the 401 and its retry.
  server.ClearRequests();
  server.OnSequence("POST", "/v1/messages", {fake::Status(401, ""), fake::SseReply(fake::AnthropicToolEvents())});
  EXPECT_EQ(Run(*p).back(), "done");
  EXPECT_EQ(server.RequestCount(), 2u);
}

}  // namespace
}  // namespace vusk::anthropic
