/*
 * Drives the chat completions client end to end against a local HTTP server and compares what a
 * consumer receives, chunk by chunk. Most tests script a reply with server.On or OnSequence, build
 * a client through the fixture, and let Drain turn the stream into short strings such as "T:Hello"
 * or "error:ds: ...". Captured requests then show what was sent and how often, which is how
 * resends are counted. The later suites build their own clients to check error classes,
 * registration and proxies.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "internal/base/json.h"
#include "internal/i18n/language.h"
#include "internal/netclient/test_proxies.h"
#include "internal/provider/anthropic/client.h"
#include "internal/provider/openai/client.h"
#include "internal/provider/stream_test_util.h"
#include "tests/support/fake_provider.h"
#include "tests/support/http_test_server.h"
#include "tests/support/temp_dir.h"

namespace vusk::openai {
namespace {

using provider::testing::Drain;
using vusk::testing::HttpTestServer;
namespace fake = vusk::testing::fake;
using Strings = std::vector<std::string>;

// Shared set-up: a local server, a client whose retry waits cost no time, and a runner that
// flattens a stream into strings. A test that needs a credential lookup must assign it before
// calling Make, because Make copies it into the configuration at that moment.
class OpenAIClientTest : public ::testing::Test {
 protected:
  // A client of the local server; Extra entries as given.
  std::shared_ptr<provider::Provider> Make(std::map<std::string, std::any> extra = {},
                                           std::chrono::milliseconds idle = std::chrono::seconds(5),
                                           std::string base = "") {
    // Without an explicit base the client points at the server's /v1, which is the prefix Path()
    // expects. Replies registered under Path() are not found by a client with a different prefix.
    provider::Config config{.Name = "ds", .BaseURL = base.empty() ? server.Url() + "/v1" : base, .Model = "m",
                            .APIKey = "sk-config", .Extra = std::move(extra)};
    config.Credentials = lookup;
    ClientOptions options;
    options.IdleTimeout = idle;
    // Returns at once instead of waiting, so tests with several attempts stay fast, and hands back
    // ctx.Done() so that a cancelled context is still noticed between attempts.
    options.Retry.Sleep = [](const Context& ctx, std::chrono::milliseconds) { return ctx.Done(); };
    options.Retry.Jitter = [] { return 0; };
    auto p = NewWithOptions(config, options);
    EXPECT_TRUE(p.ok()) << p.error().Text();
    return p.ok() ? *p : nullptr;
  }

  // A failure returned by Stream itself becomes a single "stream failed: ..." entry, distinct from
  // the "error:..." entry that Drain makes of a failure during reading. In the first case
  // last_error is not written, so it may still hold the error of an earlier run.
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

  std::string Path() const { return "/v1/chat/completions"; }

  HttpTestServer server;
  provider::CredentialLookup lookup;
  std::optional<Error> last_error;
};

// One request that exercises nearly every field, answered first with 503 and then with a stream,
// so it also shows that a retry asks for the credential again.
TEST_F(OpenAIClientTest, RequestBodyAndHeaders) {
  std::atomic<int> lookups{0};
  // The lookup must see the base without its trailing slashes: the client is given "/v1//" and the
  // callback gets "/v1".
  lookup = [&](const std::string& env, const std::string& base) -> std::pair<std::string, bool> {
    lookups++;
    EXPECT_EQ(env, "DEEPSEEK_API_KEY");
    EXPECT_EQ(base, server.Url() + "/v1");
    return {"sk-fresh", true};
  };
  server.OnSequence("POST", Path(), {fake::Status(503, ""), fake::SseReply(fake::DeepSeekReasoningEvents())});
  // The server's local address says nothing about DeepSeek, so this setting alone turns its rules
  // on. Outer blanks and letter case are ignored, both here and in the detail level, which is sent
  // as "low".
  auto p = Make({{"reasoning_protocol", std::string(" DeepSeek ")},
                 {"api_key_env", std::string("DEEPSEEK_API_KEY")},
                 {"vision", true},
                 {"vision_detail", std::string("LOW")}},
                std::chrono::seconds(5), server.Url() + "/v1//");
  provider::Request req;
  // The messages cover different shaping rules. An image turns the content into a list of parts.
  // An assistant turn with tool calls but no text sends null content, while one without calls
  // sends an empty string. Reasoning text is sent back only next to tool calls, so the last
  // message loses it.
  req.Messages = {
      {.Role = "system", .Content = "sys <b>"},
      {.Role = "user", .Content = "look", .Images = {"data:image/png;base64,AA"}},
      {.Role = "assistant", .ReasoningContent = "why", .ToolCalls = {{.ID = "c1", .Name = "read_file", .Arguments = R"({"path":"a"})"}}},
      {.Role = "tool", .Content = "content x", .ToolCallID = "c1", .Name = "read_file"},
      {.Role = "assistant", .Content = "", .ReasoningContent = "dropped without calls"},
  };
  // The first schema has extra blanks that must be gone from the body; the second tool has no
  // schema, and its "parameters" member must be left out altogether.
  req.Tools = {{.Name = "read_file", .Description = "Read", .Parameters = "{ \"type\": \"object\" }"},
               {.Name = "note", .Description = "写 <b> \"x\"\n"}};
  req.Temperature = 0.5;
  req.TurnID = "turn-7";
  EXPECT_EQ(Run(*p, req).back(), "done");
  auto captured = server.Requests();
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(lookups.load(), 2);
  // The second request is the one that was answered. Its key is the lookup's and not the
  // configured one, so a successful lookup takes precedence.
  const auto& r = captured[1];
  EXPECT_EQ(r.path, "/v1/chat/completions");
  EXPECT_EQ(r.Header("Authorization"), "Bearer sk-fresh");
  EXPECT_EQ(r.Header("X-VUSK-Turn-Id"), "turn-7");
  EXPECT_EQ(r.Header("Accept"), "text/event-stream");
  EXPECT_EQ(r.Header("Content-Type"), "application/json");
  EXPECT_EQ(r.body,
            R"({"model":"m","messages":[{"role":"system","content":"sys \u003cb\u003e"},)"
            R"({"role":"user","content":[{"type":"text","text":"look"},{"type":"image_url","image_url":{"url":"data:image/png;base64,AA","detail":"low"}}]},)"
            R"({"role":"assistant","content":null,"reasoning_content":"why","tool_calls":[{"id":"c1","type":"function","function":{"name":"read_file","arguments":"{\"path\":\"a\"}"}}]},)"
            R"({"role":"tool","content":"content x","tool_call_id":"c1","name":"read_file"},)"
            R"({"role":"assistant","content":""}],)"
            R"("tools":[{"type":"function","function":{"name":"read_file","description":"Read","parameters":{"type":"object"}}},)"
            R"({"type":"function","function":{"name":"note","description":"写 \u003cb\u003e \"x\"\n"}}],)"
            R"("stream":true,"stream_options":{"include_usage":true},"temperature":0.5,"reasoning_effort":"high","thinking":{"type":"enabled"}})"
            "\n");
}

// A conversation far longer than one read of the transport goes out piece by piece: every
// attempt sends the same bytes, as many as the length announced, and each message arrives whole.
TEST_F(OpenAIClientTest, ALongConversationIsSentWholeOnEveryAttempt) {
  server.OnSequence("POST", Path(), {fake::Status(503, ""), fake::SseReply(fake::DeepSeekReasoningEvents())});
  auto p = Make();
  provider::Request req;
  // The angle brackets, the ampersand and U+2028 are all characters the body must write as
  // escapes; the last check of this test looks for them in the raw bytes.
  std::vector<provider::Message> messages = {{.Role = "system", .Content = "规则 <a> & \u2028"}};
  for (int i = 0; i < 40; ++i) {
    const std::string id = "c" + std::to_string(i);
    // Each question carries a control character, a byte that is not valid UTF-8, a quote and a
    // backslash. The control character, quote and backslash must come back unchanged after
    // parsing, and the bad byte must arrive as U+FFFD.
    messages.push_back({.Role = "user", .Content = "第" + std::to_string(i) + "个问题\x01\xff\"\\"});
    messages.push_back({.Role = "assistant",
                        .ToolCalls = {{.ID = id, .Name = "read_file", .Arguments = R"({"path":"合同.txt"})"}}});
    // Each result grows to at least 40000 bytes, so forty of them make over 1.6 million,
    // comfortably above the 1 MiB checked below.
    std::string result;
    while (result.size() < 40000) result += "违约金过分高于损失的，可以请求减少。\n";
    messages.push_back({.Role = "tool", .Content = result + std::to_string(i), .ToolCallID = id, .Name = "read_file"});
  }
  req.Messages = messages;
  EXPECT_EQ(Run(*p, req).back(), "done");
  auto captured = server.Requests();
  ASSERT_EQ(captured.size(), 2u);
  EXPECT_EQ(captured[0].body, captured[1].body);
  EXPECT_GT(captured[1].body.size(), size_t{1} << 20);
  EXPECT_EQ(captured[1].Header("Content-Length"), std::to_string(captured[1].body.size()));
  EXPECT_EQ(captured[1].body.back(), '\n');
  auto body = json::Parse(captured[1].body);
  ASSERT_TRUE(body.ok()) << body.error().Text();
  const auto& sent = (*body)["messages"];
  // One system message and three per round make 121. Index 1 is therefore the first question,
  // index 3 the first tool result, and the last entry is the result of call c39.
  ASSERT_EQ(sent.size(), messages.size());
  EXPECT_EQ(sent[0]["content"], messages[0].Content);
  EXPECT_EQ(sent[1]["content"], "第0个问题\x01\xef\xbf\xbd\"\\");
  EXPECT_EQ(sent[3]["content"], messages[3].Content);
  EXPECT_EQ(sent.back()["tool_call_id"], "c39");
  EXPECT_NE(captured[1].body.find(R"("content":"规则 \u003ca\u003e \u0026 \u2028")"), std::string::npos);
}

// Tables how the endpoint, the protocol setting and the effort decide the two thinking members of
// the body, including the combinations that New refuses.
TEST_F(OpenAIClientTest, EffortAndThinkingRules) {
  // A prefix match is needed because the bases differ in their path: some end in /v1 and others
  // have none.
  server.OnPrefix("POST", "/", fake::SseReply(fake::MiMoUsageEvents()));
  // Sends requests meant for the real host names to the local server. The client still sees the
  // original base URL, which it needs to recognise the endpoint.
  auto redirect = std::make_shared<provider::testing::RedirectingClient>(server.Url());
  struct Case {
    std::string base, protocol, effort;
    // A dash stands for a member that was not sent. For example, "high|-" means reasoning_effort
    // is "high" and there is no thinking member.
    std::string want;  // reasoning_effort|thinking, or the error
  } cases[] = {
      {"https://api.example.com/v1", "", "Auto", "-|-"},
      {"https://api.example.com/v1", "", "max", "high|-"},
      {"https://api.example.com/v1", "", "extreme", "openai: provider \"ds\": effort must be low, medium, or high"},
      {"https://api.deepseek.com", "", "low", "openai: provider \"ds\" uses DeepSeek thinking; effort must be high or max"},
      {"https://api.deepseek.com", "", "off", "high|enabled"},
      {"https://eu.api.deepseek.com/", "", "max", "max|enabled"},
      {"https://api.deepseek.com", "none", "low", "-|-"},
      {"https://api.minimaxi.com/v1", "", "", "-|adaptive"},
      {"https://api.minimaxi.com/v1", "", "disabled", "-|disabled"},
      {"https://api.minimaxi.com/v1", "", "high", "openai: provider \"ds\" uses MiniMax thinking; effort must be adaptive or disabled"},
      {"https://api.minimaxi.com/v1", "openai", "high", "high|-"},
  };
  // "max" is lowered to "high" on a general endpoint but kept for DeepSeek, where "off" still
  // yields high with thinking enabled. The protocol setting outranks the host: "none" on a
  // DeepSeek host sends neither member, even for the "low" that is otherwise refused there, and
  // "openai" on a MiniMax host applies the general rules.
  for (const auto& c : cases) {
    provider::Config config{.Name = "ds", .BaseURL = c.base, .Model = "m"};
    config.Extra = {{"http_transport", std::shared_ptr<netclient::HttpClient>(redirect)},
                    {"reasoning_protocol", c.protocol},
                    {"effort", c.effort}};
    auto p = New(config);
    // A refused effort shows up when the client is built, so these rows never reach the server.
    if (!p.ok()) {
      EXPECT_EQ(p.error().Text(), c.want) << c.base << " " << c.effort;
      continue;
    }
    // Cleared for each row so that the count and Requests()[0] belong to this row alone.
    server.ClearRequests();
    EXPECT_EQ(Run(**p).back(), "done");
    ASSERT_EQ(server.RequestCount(), 1u);
    auto body = *json::Parse(server.Requests()[0].body);
    std::string effort = body.contains("reasoning_effort") ? body["reasoning_effort"].get<std::string>() : "-";
    std::string thinking = body.contains("thinking") ? body["thinking"]["type"].get<std::string>() : "-";
    EXPECT_EQ(effort + "|" + thinking, c.want) << c.base << " " << c.effort;
    // These configurations have neither a key nor a lookup, and the header must then be absent,
    // not empty.
    EXPECT_FALSE(server.Requests()[0].HasHeader("Authorization"));
  }
  // The match is on the host, not on a piece of the text: a port does not matter, but the bare
  // domain and a name that merely ends in the same letters do not count. Upper case is accepted,
  // and text that is no URL gives false.
  EXPECT_TRUE(IsDeepSeek("https://api.deepseek.com:443/v1"));
  EXPECT_FALSE(IsDeepSeek("https://deepseek.com"));
  EXPECT_FALSE(IsDeepSeek("https://notdeepseek.com"));
  EXPECT_TRUE(IsMiniMax("https://API.MINIMAXI.COM"));
  EXPECT_FALSE(IsMiniMax("::not a url"));
  EXPECT_EQ(New({.Name = "x", .Model = "m"}).error().Text(), "openai: base_url is required for provider \"x\"");
  EXPECT_EQ(New({.Name = "x", .BaseURL = "http://h"}).error().Text(), "openai: model is required for provider \"x\"");
  // A custom proxy without a server is reported by New, before a stream is ever opened.
  auto bad_proxy = New({.Name = "x", .BaseURL = "http://h", .Model = "m",
                        .Extra = {{"proxy_spec", netclient::ProxySpec{.Mode = "custom"}}}});
  EXPECT_EQ(bad_proxy.error().Text(), "openai: network: network proxy server is required when proxy_mode = custom");
}

// Fixes which chunks come out, and in which order, for each shape of reply. The entries read R for
// reasoning, T for text, start for a tool call just begun, call for a complete one, and usage for
// the token figures followed by the finish reason.
TEST_F(OpenAIClientTest, ChunkOrderPerFixture) {
  // The two usages differ so that a case can tell them apart: the small one is sent before the
  // finish reason and the late one after it. Only the late one can therefore carry the reason, as
  // in "usage:2/1/3/0/0/0/length".
  std::string small_usage = fake::ChatUsage(R"({"prompt_tokens":1,"completion_tokens":0,"total_tokens":1})");
  std::string late_usage = fake::ChatUsage(R"({"prompt_tokens":2,"completion_tokens":1,"total_tokens":3})");
  struct Case {
    const char* name;
    std::vector<std::string> events;
    // With this set, the reply counts as complete only after a finish reason, and exactly one
    // usage is delivered: the last one seen, or zeros when none came. Without it a [DONE] is
    // enough, and usages are passed on as they arrive.
    bool require_explicit;
    Strings want;
  } cases[] = {
      {"deepseek reasoning", fake::DeepSeekReasoningEvents(), false,
       {"R:Let me ", "R:think.", "T:Hello", "T: world", "usage:1000/50/1050/600/400/20/stop", "done"}},
      {"minimax think block", fake::MiniMaxThinkEvents(), false,
       {"R:ab", "R:c", "T:Hello", "usage:10/5/15/0/0/0/stop", "done"}},
      {"mimo cached tokens", fake::MiMoUsageEvents(), false, {"T:Hi", "usage:1000/9/1009/600/400/7/stop", "done"}},
      {"parallel tool calls", fake::ParallelToolCallEvents(), false,
       {"start:call_b,grep", "start:,read_file", R"(call:call_0,read_file,{"path":"a.txt"})",
        R"(call:call_b,grep,{"q":"x"})", "done"}},
      {"an identifier repeated on every delta of one call", {
           fake::ChatDelta(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"ls","arguments":"{\"pa"}}]})"),
           fake::ChatDelta(R"({"tool_calls":[{"index":0,"id":"c1","function":{"arguments":"th\":1}"}}]})"),
           fake::ChatDelta(R"({"tool_calls":[{"index":1,"id":"c1","function":{"name":"ls","arguments":"{}"}}]})", "tool_calls"),
           std::string(fake::kDone)}, false,
       {"start:c1,ls", "start:c1_2,ls", R"(call:c1,ls,{"path":1})", "call:c1_2,ls,{}", "done"}},
      {"leading blank passes through", {fake::ChatContent(" Hi"), fake::ChatDelta("{}", "stop"), std::string(fake::kDone)}, false,
       {"T: Hi", "done"}},
      {"unclosed think block", {fake::ChatContent("<think>abc</th"), fake::ChatDelta("{}", "stop"), std::string(fake::kDone)}, false,
       {"R:abc", "R:</th", "done"}},
      {"usages sent as they come", {fake::ChatContent("<thi"), small_usage, fake::ChatDelta("{}", "length"), late_usage, std::string(fake::kDone)}, false,
       {"usage:1/0/1/0/0/0/", "usage:2/1/3/0/0/0/length", "T:<thi", "done"}},
      {"explicit: one usage before the flushed text", {fake::ChatContent("<thi"), small_usage, fake::ChatDelta("{}", "length"), late_usage, std::string(fake::kDone)}, true,
       {"usage:2/1/3/0/0/0/length", "T:<thi", "done"}},
      {"explicit: zero usage when none came", {fake::ChatContent("x"), fake::ChatDelta("{}", "stop"), std::string(fake::kDone)}, true,
       {"T:x", "usage:0/0/0/0/0/0/stop", "done"}},
      {"done marker without finish", {fake::ChatContent("x"), std::string(fake::kDone)}, false, {"T:x", "done"}},
      {"finish without done marker", {fake::ChatContent("x"), fake::ChatDelta("{}", "stop")}, false, {"T:x", "done"}},
      {"explicit: done marker is not enough", {fake::ChatContent("x"), std::string(fake::kDone)}, true,
       {"T:x", "error:ds: stream ended before completion: unexpected EOF"}},
      {"error event", {fake::ChatContent("x"), fake::Data(R"({"error":{"message":"overloaded"}})")}, false,
       {"T:x", "error:ds: overloaded"}},
      {"comments and other fields are skipped", {": keep-alive\n\n", "event: x\nid: 3\n" + fake::ChatContent("y"), std::string(fake::kDone)}, false,
       {"T:y", "done"}},
      {"nameless tool call", {fake::ChatDelta(R"({"tool_calls":[{"index":0,"id":"c1","function":{"arguments":"{}"}}]})", "tool_calls"),
                              std::string(fake::kDone)}, false,
       {R"(error:ds: stream error: tool call "c1" came without a name)"}},
      {"invalid UTF-8 in a text", {fake::Data("{\"choices\":[{\"delta\":{\"content\":\"ab\xe4\xb8\"}}]}"),
                                   fake::Data("{\"choices\":[{\"delta\":{\"content\":\"\xff" "c\"},\"finish_reason\":\"stop\"}]}"),
                                   std::string(fake::kDone)}, false,
       {"T:ab\uFFFD\uFFFD", "T:\uFFFDc", "done"}},
  };
  auto p = Make();
  // Text that could still turn into a tag is held back. "<thi" comes out as text only at the end,
  // and "</th" in an open block comes out as reasoning. Tool calls wait for the end as well: one
  // without an id is delivered as "call_0", and an id already used by another index gets a suffix,
  // so the second "c1" becomes "c1_2". The same id repeated on the same index stays one call.
  for (const auto& c : cases) {
    server.On("POST", Path(), fake::SseReply(c.events));
    provider::Request req = Hello();
    req.RequireExplicitStreamCompletion = c.require_explicit;
    EXPECT_EQ(Run(*p, req), c.want) << c.name;
  }
  // The refused [DONE] case runs once more on its own, because the table compares only text, and
  // here the type of the error matters: a reply without a finish reason counts as an interrupted
  // stream.
  server.On("POST", Path(), fake::SseReply({fake::ChatContent("x"), std::string(fake::kDone)}));
  provider::Request req = Hello();
  req.RequireExplicitStreamCompletion = true;
  Run(*p, req);
  ASSERT_TRUE(last_error.has_value());
  EXPECT_TRUE(provider::IsStreamInterrupted(*last_error));
}

// Feeds four events that cannot be decoded: an empty one, broken JSON, a number where text
// belongs, and a tool index of 1e20, which fits no 64-bit integer.
TEST_F(OpenAIClientTest, DecodeErrors) {
  auto p = Make();
  for (std::string bad : Strings{"data:\n\n", "data: {nope\n\n", "data: {\"choices\":[{\"delta\":{\"content\":5}}]}\n\n",
                          fake::ChatDelta(R"({"tool_calls":[{"index":1e20,"function":{"name":"x"}}]})")}) {
    server.On("POST", Path(), fake::SseReply({fake::ChatContent("a"), bad}));
    auto got = Run(*p);
    // The text before the bad event stays delivered, and the error is the last entry: no "done"
    // may follow it.
    ASSERT_EQ(got.size(), 2u) << bad;
    EXPECT_EQ(got[1].rfind("error:ds: decode stream: ", 0), 0u) << got[1];
  }
}

// A usage figure that is no count (out of range, a fraction, negative, a string) reads as not
// known: the answer it came with stands, the other figures too.
TEST_F(OpenAIClientTest, UsageFiguresThatAreNoCountReadAsNotKnown) {
  auto p = Make();
  const struct {
    const char* usage;
    const char* want;  // prompt/completion/total/hit/miss/reasoning/finish
  } cases[] = {
      {R"({"prompt_tokens":1e300,"completion_tokens":10,"total_tokens":110})", "usage:0/10/110/0/0/0/stop"},
      {R"({"prompt_tokens":1.5,"completion_tokens":10,"total_tokens":110})", "usage:0/10/110/0/0/0/stop"},
      {R"({"prompt_tokens":100,"completion_tokens":-1,"total_tokens":110})", "usage:100/0/110/0/0/0/stop"},
      {R"({"prompt_tokens":100,"completion_tokens":10,"total_tokens":18446744073709551615})",
       "usage:100/10/0/0/0/0/stop"},
      {R"({"prompt_tokens":"100","completion_tokens":10,"total_tokens":110,"prompt_cache_hit_tokens":-5})",
       "usage:0/10/110/0/0/0/stop"},
  };
  // The figures are read one by one. With a prompt of 1.5 the result is 0/10/110: the total is
  // kept as sent and not worked out again. The value 18446744073709551615 is 2^64 - 1, too large
  // for a signed 64-bit count, so it reads as 0.
  for (const auto& c : cases) {
    server.On("POST", Path(), fake::SseReply({fake::ChatContent("a"), fake::ChatDelta("{}", "stop"),
                                              fake::ChatUsage(c.usage), std::string(fake::kDone)}));
    EXPECT_EQ(Run(*p), (Strings{"T:a", c.want, "done"})) << c.usage;
  }
}

TEST_F(OpenAIClientTest, ResendsOnlyBeforeAnythingWasDelivered) {
  auto p = Make();
  auto events = fake::DeepSeekReasoningEvents();
  // Dropped right after the headers, twice: resent, and the third answer completes.
  server.OnSequence("POST", Path(), {fake::DropAfter(events, 0), fake::DropAfter(events, 0), fake::SseReply(events)});
  // Events of the dropped attempts must leave no trace; the consumer sees one ordinary reply.
  EXPECT_EQ(Run(*p).back(), "done");
  EXPECT_EQ(server.RequestCount(), 3u);

  // Four drops: the first answer and three resends, then the error.
  server.ClearRequests();
  server.On("POST", Path(), fake::DropAfter(events, 0));
  auto dropped = Run(*p);
  ASSERT_EQ(dropped.size(), 1u);
  EXPECT_EQ(dropped[0].rfind("error:ds: ", 0), 0u);
  // With nothing delivered the error keeps its nature as a connection reset and is not called
  // interrupted. Callers can thus tell a reply that never began from one that was cut.
  EXPECT_TRUE(provider::IsConnReset(*last_error));
  EXPECT_FALSE(provider::IsStreamInterrupted(*last_error));
  // One first attempt plus kMaxStreamReconnects, which is 3.
  EXPECT_EQ(server.RequestCount(), 4u);

  // A drop after data is an interrupted stream and is never resent.
  server.ClearRequests();
  server.On("POST", Path(), fake::DropAfter(events, 3));
  auto cut = Run(*p);
  // The last entry is the error, whose text depends on how the connection broke, so it is left out
  // here and checked by type below.
  EXPECT_EQ(Strings(cut.begin(), cut.end() - 1), (Strings{"R:Let me ", "R:think."}));
  EXPECT_TRUE(provider::IsStreamInterrupted(*last_error));
  EXPECT_EQ(server.RequestCount(), 1u);
}

// Lines that carry nothing keep the connection busy but bring no answer: alone they end the
// reply after sixteen idle time-outs, while an answer that comes slowly between them never does.
TEST_F(OpenAIClientTest, EventsThatCarryNothingEndInAStall) {
  // The events come 20 ms apart, so the plain idle time-out of 100 ms never fires. Only the
  // separate limit on empty events, 16 x 100 ms, can end these replies, and 150 events last about
  // 3 s, well past it.
  const auto idle = std::chrono::milliseconds(100);  // such lines may last 1.6 s
  const std::string empty_delta = fake::ChatDelta("{}");
  struct Case {
    const char* name;
    std::vector<std::string> events;  // 20 ms apart
    Strings want;
  };
  std::vector<std::string> slow_answer;
  // Every fifth event carries text, which makes 30 texts about 100 ms apart. The whole reply also
  // takes about 3 s, so it passes only if each text starts the 1.6 s allowance anew.
  for (int i = 0; i < 150; i++) slow_answer.push_back(i % 5 == 4 ? fake::ChatContent("x") : empty_delta);
  slow_answer.push_back(fake::ChatDelta("{}", "stop"));
  slow_answer.push_back(std::string(fake::kDone));
  const std::string stalled = "error:ds: stream stalled — only empty events for 1.6s, no answer arrived";
  const Case cases[] = {
      {"empty deltas", std::vector<std::string>(150, empty_delta), {stalled}},
      {"comments", std::vector<std::string>(150, ": keep-alive\n\n"), {stalled}},
      {"blank lines after text", [&] {
         std::vector<std::string> e = {fake::ChatContent("a")};
         e.insert(e.end(), 150, "\n");
         return e;
       }(), {"T:a", stalled}},
      {"a slow answer between them", slow_answer, Strings(30, "T:x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    server.On("POST", Path(), vusk::testing::StreamedResponse::Sse(c.events, std::chrono::milliseconds(20)));
    Strings got = Run(*Make({}, idle));
    // The slow answer ends in "done", which its expected list of 30 texts does not include. An
    // error would not be removed, so a stall would still fail the comparison.
    if (c.want.back() != stalled) got.erase(std::remove(got.begin(), got.end(), "done"), got.end());
    EXPECT_EQ(got, c.want);
  }
  // One request per case: a stall is not resent, not even when no chunk had been delivered yet.
  EXPECT_EQ(server.RequestCount(), 4u);
}

// Silence is judged by what came before it. Without a finish reason it is an error; after one, the
// reply already counts as complete.
TEST_F(OpenAIClientTest, StallAndKeepAlive) {
  // The error text repeats this figure, so the two must be changed together.
  auto p = Make({}, std::chrono::milliseconds(400));
  server.On("POST", Path(), fake::StallAfter({fake::ChatContent("a")}, std::chrono::seconds(20)));
  EXPECT_EQ(Run(*p), (Strings{"T:a", "error:ds: stream stalled — no data for 400ms, connection likely dropped"}));
  EXPECT_EQ(server.RequestCount(), 1u);

  // A server that keeps the body open after the finish reason, or drops it then: the reply is
  // complete, and its tool calls are delivered.
  server.On("POST", Path(),
            fake::StallAfter({fake::ChatDelta(R"({"tool_calls":[{"index":0,"id":"c1","function":{"name":"ls","arguments":"{}"}}]})"),
                              fake::ChatDelta("{}", "tool_calls")},
                             std::chrono::seconds(20)));
  // The server stays silent for 20 s after the finish reason, yet the call and "done" arrive. A
  // tool call is held until the reply ends, so an error here would have lost it.
  EXPECT_EQ(Run(*p), (Strings{"start:c1,ls", "call:c1,ls,{}", "done"}));
  server.On("POST", Path(), fake::DropAfter({fake::ChatContent("a"), fake::ChatDelta("{}", "stop"), fake::ChatContent("b")}, 2));
  // The connection drops after two events, so the "b" behind the finish reason is never sent, and
  // the drop itself is not reported.
  EXPECT_EQ(Run(*p), (Strings{"T:a", "done"}));

  auto patient = Make({}, std::chrono::milliseconds(1500));
  auto keep_alive = fake::SseReply({": ping\n\n", ": ping\n\n", ": ping\n\n", fake::ChatContent("b"), std::string(fake::kDone)});
  // Each piece comes 100 ms late, far below the 1500 ms allowed. The ping comments themselves must
  // not show up as chunks.
  for (auto& chunk : keep_alive.chunks) chunk.delay = std::chrono::milliseconds(100);
  server.On("POST", Path(), keep_alive);
  EXPECT_EQ(Run(*patient), (Strings{"T:b", "done"}));
}

TEST_F(OpenAIClientTest, CancellationEndsTheStream) {
  auto p = Make();
  // After its one event the server is silent for 20 s, so what ends these streams early is the
  // cancel or the drop, not the end of the reply.
  server.On("POST", Path(), fake::StallAfter({fake::ChatContent("a")}, std::chrono::seconds(20)));
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  auto stream = p->Stream(ctx, Hello());
  ASSERT_TRUE(stream.ok());
  auto first = stream->Recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(first->Text, "a");
  cancel();
  auto rest = Drain(*stream);
  // The cancel is reported in the context's own words, without the "ds: " that other stream errors
  // carry.
  EXPECT_EQ(rest, (Strings{"error:context canceled"}));

  // A cancel from another thread while the consumer waits for the next chunk ends that wait.
  auto [ctx2, cancel2] = Context::WithCancel(Context::Background());
  auto waiting = p->Stream(ctx2, Hello());
  ASSERT_TRUE(waiting.ok());
  EXPECT_EQ(waiting->Recv()->Text, "a");
  // The pause gives Drain below time to block first. The thread holds its own copy of the cancel
  // function and is joined when the jthread is destroyed.
  std::jthread stopper([cancel2 = cancel2] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    cancel2();
  });
  EXPECT_EQ(Drain(*waiting), (Strings{"error:context canceled"}));

  // A consumer that walks away mid-stream: dropping the stream ends its reading task.
  {
    // Leaving this scope destroys the stream after one chunk with no cancel, so the destructor
    // alone has to end the reading.
    auto abandoned = p->Stream(Context::Background(), Hello());
    ASSERT_TRUE(abandoned.ok());
    EXPECT_EQ(abandoned->Recv()->Text, "a");
  }
  // Three streams, three requests: neither a cancel nor a dropped stream leads to a resend.
  EXPECT_EQ(server.RequestCount(), 3u);

  // The stream keeps its client alive after the caller let go of it.
  server.On("POST", Path(), fake::SseReply(fake::MiMoUsageEvents()));
  auto outliving = p->Stream(Context::Background(), Hello());
  ASSERT_TRUE(outliving.ok());
  // Releases the test's only reference before anything has been read, so the stream must hold
  // whatever it still needs.
  p.reset();
  EXPECT_EQ(Drain(*outliving).back(), "done");
}

// Streams of one client at once, paced like a model, some stopped half-way and some dropped by
// their consumer: each of the others gets its whole answer, and nothing outlives its call.
TEST_F(OpenAIClientTest, ConcurrentStreamsStoppedAndDroppedMidway) {
  auto p = Make();
  server.On("POST", Path(), vusk::testing::StreamedResponse::Sse(fake::ManyChunkEvents(40), std::chrono::milliseconds(1)));
  // Failures are counted here by eight threads and checked once at the end, hence the atomic.
  std::atomic<int> wrong{0};
  {
    // The inner scope joins all callers before the checks that follow, which would otherwise read
    // the counters while streams are still running.
    std::vector<std::jthread> callers;
    for (int t = 0; t < 8; t++) {
      // The index t is captured by value, since the loop changes it while the threads run.
      callers.emplace_back([&, t] {
        for (int i = 0; i < 6; i++) {
          auto [ctx, cancel] = Context::WithCancel(Context::Background());
          auto stream = p->Stream(ctx, Hello());
          if (!stream.ok()) {
            wrong++;
            continue;
          }
          int mode = (t + i) % 3;  // 0: read to the end, 1: stop after a chunk, 2: drop after a chunk
          if (mode != 0) {
            auto first = stream->Recv();
            if (!first || first->Text != "word ") wrong++;
            // Leaves the iteration with the stream unread and its context not cancelled, so going
            // out of scope is all that stops it.
            if (mode == 2) continue;
            cancel();
            // What was read before the stop may still come, then the stop itself.
            auto rest = Drain(*stream);
            // One of the 40 texts is already taken, so at most 39 more and the closing error can
            // follow, 40 entries in all.
            if (rest.size() > 40 || rest.back() != "error:context canceled") wrong++;
            continue;
          }
          auto all = Drain(*stream);
          // 40 texts and one "done" make 41.
          if (all.size() != 41 || all.back() != "done") wrong++;
        }
      });
    }
  }
  EXPECT_EQ(wrong.load(), 0);
  // Eight callers with six streams each make 48; anything above that would be a resend.
  EXPECT_EQ(server.RequestCount(), 48u);
}

// A refused request fails in Stream itself, so the caller gets no stream and no error chunk.
TEST_F(OpenAIClientTest, FailuresBeforeTheBodyComeFromStream) {
  auto p = Make({{"api_key_env", std::string("DEEPSEEK_API_KEY")}, {"api_key_source", std::string("L")}});
  server.On("POST", Path(), fake::Status(401, fake::AuthErrorBody()));
  auto stream = p->Stream(Context::Background(), Hello());
  ASSERT_FALSE(stream.ok());
  // The message names the variable and the source given in the settings, so the user knows which
  // key to replace.
  EXPECT_EQ(stream.error().Text(),
            "authentication failed for provider \"ds\" (HTTP 401): DEEPSEEK_API_KEY from L is invalid or expired — "
            "update it (in .env or your environment) and retry, or run `vusk setup`");
  // A 401 is not retried, as opposed to the 503 in the tests above.
  EXPECT_EQ(server.RequestCount(), 1u);
  server.On("POST", Path(), fake::Status(402, R"({"error":{"message":"Insufficient Balance"}})"));
  auto poor = p->Stream(Context::Background(), Hello());
  ASSERT_FALSE(poor.ok());
  // A 402 keeps its status in a general APIError instead of becoming an authentication error.
  ASSERT_NE(poor.error().Find<provider::APIError>(), nullptr);
  EXPECT_EQ(poor.error().Find<provider::APIError>()->Status, 402);
}

TEST(ProviderRegistry, KindsAndUnknownKind) {
  Register();
  anthropic::Register();
  Register();  // idempotent
  // The kinds come back sorted, not in the order of registration. This check and the unknown-kind
  // text below must run before "nil-maker" is registered, as that would add a third name.
  EXPECT_EQ(provider::Kinds(), (Strings{"anthropic", "openai"}));
  auto bogus = provider::New("bogus", {});
  ASSERT_FALSE(bogus.ok());
  EXPECT_EQ(bogus.error().Text(), "provider: unknown kind \"bogus\" (registered: [anthropic openai])");
  auto made = provider::New("openai", {.BaseURL = "http://127.0.0.1:9", .Model = "m"});
  ASSERT_TRUE(made.ok());
  // With no name configured, the provider takes the name of its kind.
  EXPECT_EQ((*made)->Name(), "openai");
  // A factory may succeed and still hand back a null pointer; provider::New has to turn that into
  // an error, so callers never receive a null provider.
  provider::Register("nil-maker", [](const provider::Config&) -> Result<std::shared_ptr<provider::Provider>> {
    return std::shared_ptr<provider::Provider>();
  });
  EXPECT_EQ(provider::New("nil-maker", {}).error().Text(), "provider: factory \"nil-maker\" returned nil provider");
  // This style runs the test program anew for the child instead of continuing from a bare fork,
  // which is unreliable once a process has started threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Registering a kind twice directly ends the process. The repeated openai::Register() above is
  // harmless only because it does nothing after its first call.
  EXPECT_DEATH(provider::Register("openai", New), "provider: duplicate kind openai");
}

}  // namespace
}  // namespace vusk::openai

namespace vusk::openai {
namespace {

// Each failed answer becomes its typed error, and the status picks the catalogue text that the
// controller shows for it.
TEST(OpenAIErrorClasses, FixturesMapToTypedErrorsAndCatalogueTexts) {
  // The typed error and the catalogue text are looked up separately: the 403 row is a gateway
  // error, yet its status selects the authentication text. An empty text, as for 502, means the
  // catalogue has no entry for that status.
  const i18n::Messages& en = i18n::English();
  struct Case {
    int status;
    std::string body;
    std::string kind;  // api, auth, gateway
    std::string catalogue;
  } cases[] = {
      {400, R"({"error":{"message":"bad field","type":"invalid_request_error"}})", "api",
       "Malformed request (HTTP 400): the request body was rejected. This is likely a bug — please report it if it persists."},
      {401, fake::AuthErrorBody(), "auth", en.ProviderErrAuth},
      {402, R"({"error":{"message":"Insufficient Balance"}})", "api", en.ProviderErrInsufficientBalance},
      {403, fake::GatewayErrorBody("quota_exceeded", "本月额度已用完"), "gateway", en.ProviderErrAuth},
      {422, R"({"error":{"message":"bad param"}})", "api", en.ProviderErrUnprocessable},
      {429, R"({"error":{"message":"rate limited"}})", "api", en.ProviderErrRateLimited},
      {500, "upstream failure", "api", en.ProviderErrServer},
      {502, "<html>bad gateway</html>", "api", ""},
      {503, "", "api", "Server busy (HTTP 503): the provider is overloaded. Retried with backoff; please try again shortly."},
  };
  HttpTestServer server;
  // The base has no /v1 here, so the replies must be registered under "/chat/completions" alone.
  provider::Config config{.Name = "ds", .BaseURL = server.Url(), .Model = "m", .APIKey = "k"};
  ClientOptions options;
  // Some of these statuses are retried before they are reported, so the waits are skipped here
  // too.
  options.Retry.Sleep = [](const Context& ctx, std::chrono::milliseconds) { return ctx.Done(); };
  auto p = *NewWithOptions(config, options);
  for (const auto& c : cases) {
    server.On("POST", "/chat/completions", fake::Status(c.status, c.body));
    auto stream = p->Stream(Context::Background(), {.Messages = {{.Role = "user", .Content = "hi"}}});
    ASSERT_FALSE(stream.ok()) << c.status;
    const Error& err = stream.error();
    // The most specific type is tried first and the first match names the row, so an error that
    // holds several of these details counts as the earlier one.
    std::string kind = err.Find<provider::GatewayError>() ? "gateway"
                       : err.Find<provider::AuthError>() ? "auth"
                       : err.Find<provider::APIError>()  ? "api"
                                                         : "?";
    EXPECT_EQ(kind, c.kind) << c.status;
    if (auto* api = err.Find<provider::APIError>()) EXPECT_EQ(api->Status, c.status);
    // The gateway's own message is shown to the user unchanged, without a status or provider name
    // around it.
    if (c.kind == "gateway") EXPECT_EQ(err.Text(), "本月额度已用完");
    EXPECT_EQ(en.ProviderStatusMessage(c.status), c.catalogue) << c.status;
  }
  EXPECT_EQ(i18n::Chinese().ProviderStatusMessage(503), "服务器繁忙 (HTTP 503)：服务端负载过高。已退避重试，请稍后再试。");
}

}  // namespace
}  // namespace vusk::openai


namespace vusk::openai {
namespace {

// The settings' proxy carries the model request: a made-up host only the proxy can reach. An
// inherited bypass list does not change that.
TEST(OpenAIProxy, StreamsThroughTheConfiguredProxy) {
  // An asterisk in this variable means that no host goes through a proxy. Both spellings are set
  // because programs differ in which one they read.
  vusk::testing::EnvOverride upper("NO_PROXY", "*");
  vusk::testing::EnvOverride lower("no_proxy", "*");
  // HttpTestServer, fake and Drain come from the using lines near the top: an unnamed namespace
  // reopened in the same source file is the same namespace.
  HttpTestServer server;
  server.On("POST", "/v1/chat/completions", fake::SseReply(fake::MiMoUsageEvents()));
  for (auto kind : {netclient::testing::TinyProxy::Kind::kHttp, netclient::testing::TinyProxy::Kind::kSocks5}) {
    netclient::testing::TinyProxy proxy(kind);
    // With socks5h the proxy resolves the host name. Plain socks5 would try to do so locally,
    // where a .invalid name never resolves.
    std::string scheme = kind == netclient::testing::TinyProxy::Kind::kHttp ? "http" : "socks5h";
    netclient::ProxySpec spec{.Mode = "custom", .URL = scheme + "://127.0.0.1:" + std::to_string(proxy.Port())};
    auto p = New({.Name = "ds", .BaseURL = "http://model.invalid:" + std::to_string(server.Port()) + "/v1",
                  .Model = "m", .Extra = {{"proxy_spec", spec}}});
    ASSERT_TRUE(p.ok()) << p.error().Text();
    auto stream = (*p)->Stream(Context::Background(), {.Messages = {{.Role = "user", .Content = "hi"}}});
    ASSERT_TRUE(stream.ok()) << stream.error().Text();
    EXPECT_EQ(Drain(*stream).back(), "done") << scheme;
    // The proxy is new in each round, so the count of one shows that this very request went
    // through it.
    EXPECT_EQ(proxy.Seen().size(), 1u) << scheme;
  }
}

}  // namespace
}  // namespace vusk::openai
