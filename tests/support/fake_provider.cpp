/*
 * Builds canned model replies in two layers. The lower layer formats single server-sent events as
 * strings: ChatDelta and ChatUsage wrap JSON text in an OpenAI-style chunk and pass it to Data for
 * framing. The functions that return vectors string such events into whole scripted streams, and
 * the upper layer turns event lists into StreamedResponse objects, setting the fields that make
 * the test server drop or stall. Nothing is shared between calls, so scripts can be built in any
 * order.
 */
#include "tests/support/fake_provider.h"

#include <nlohmann/json.hpp>

namespace vusk::testing::fake {
namespace {

// Yields a complete JSON string literal, quotes included, so callers splice it in without adding
// their own. dump() throws on invalid UTF-8, so a multi-byte character must not be split between
// two deltas.
std::string Quoted(std::string_view text) { return nlohmann::json(std::string(text)).dump(); }

}  // namespace

// The payload must stay on one line, since a raw newline would end the data field early. Text that
// goes through Quoted is fine because dump() escapes newlines.
std::string Data(std::string_view payload) { return "data: " + std::string(payload) + "\n\n"; }

std::string ChatDelta(std::string_view delta_json, std::string_view finish_reason) {
  // JSON null has to stay unquoted, while a real reason such as stop becomes a quoted string.
  std::string finish = finish_reason.empty() ? "null" : Quoted(finish_reason);
  // delta_json is spliced in verbatim, so it must already be a valid JSON object.
  return Data(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1700000000,"model":"m",)"
              R"("choices":[{"index":0,"delta":)" +
              std::string(delta_json) + R"(,"logprobs":null,"finish_reason":)" + finish + "}]}");
}

std::string ChatContent(std::string_view text) { return ChatDelta(R"({"content":)" + Quoted(text) + "}"); }

std::string ChatReasoning(std::string_view text) {
  return ChatDelta(R"({"content":null,"reasoning_content":)" + Quoted(text) + "}");
}

std::string ChatUsage(std::string_view usage_json) {
  return Data(R"({"id":"chatcmpl-1","object":"chat.completion.chunk","choices":[],"usage":)" +
              std::string(usage_json) + "}");
}

std::vector<std::string> DeepSeekReasoningEvents() {
  return {
      ChatDelta(R"({"role":"assistant","content":""})"),
      ChatReasoning("Let me "),
      ChatReasoning("think."),
      ChatContent("Hello"),
      ChatContent(" world"),
      ChatDelta(R"({"content":""})", "stop"),
      ChatUsage(R"({"prompt_tokens":1000,"completion_tokens":50,"total_tokens":1050,)"
                R"("prompt_tokens_details":{"cached_tokens":600},"prompt_cache_hit_tokens":600,)"
                R"("prompt_cache_miss_tokens":400,"completion_tokens_details":{"reasoning_tokens":20}})"),
      std::string(kDone),
  };
}

// The deltas join to "<think>abc</think>\n\nHello". Both markers straddle a delta boundary, so a
// parser that looks at one delta at a time finds neither.
std::vector<std::string> MiniMaxThinkEvents() {
  return {
      ChatContent("<thi"),
      ChatContent("nk>ab"),
      ChatContent("c</th"),
      ChatContent("ink>\n\nHello"),
      ChatDelta(R"({})", "stop"),
      ChatUsage(R"({"prompt_tokens":10,"completion_tokens":5,"total_tokens":15})"),
      std::string(kDone),
  };
}

// The two cache fields disagree: prompt_cache_hit_tokens is 0 while cached_tokens is 600. A client
// that stops at the first field present would count no cached tokens.
std::vector<std::string> MiMoUsageEvents() {
  return {
      ChatContent("Hi"),
      ChatDelta(R"({})", "stop"),
      ChatUsage(R"({"prompt_tokens":1000,"completion_tokens":9,"total_tokens":1009,)"
                R"("prompt_cache_hit_tokens":0,"prompt_tokens_details":{"cached_tokens":600},)"
                R"("completion_tokens_details":{"reasoning_tokens":7}})"),
      std::string(kDone),
  };
}

// Fragments of the two calls alternate, so only the index ties them together. For index 0, {"pa
// and th":"a.txt"} join to {"path":"a.txt"}.
std::vector<std::string> ParallelToolCallEvents() {
  return {
      ChatDelta(R"({"tool_calls":[{"index":1,"id":"call_b","type":"function","function":{"name":"grep","arguments":""}}]})"),
      ChatDelta(R"({"tool_calls":[{"index":0,"type":"function","function":{"name":"read_file","arguments":"{\"pa"}}]})"),
      ChatDelta(R"({"tool_calls":[{"index":1,"function":{"arguments":"{\"q\":\"x\"}"}}]})"),
      ChatDelta(R"({"tool_calls":[{"index":0,"function":{"arguments":"th\":\"a.txt\"}"}}]})"),
      ChatDelta(R"({})", "tool_calls"),
      std::string(kDone),
  };
}

std::vector<std::string> ManyChunkEvents(size_t n) {
  std::vector<std::string> events;
  // Two extra slots hold the finish event and the end marker: n = 3 gives five events, n = 0 just
  // those two.
  events.reserve(n + 2);
  for (size_t i = 0; i < n; i++) events.push_back(ChatContent("word "));
  events.push_back(ChatDelta(R"({})", "stop"));
  events.push_back(std::string(kDone));
  return events;
}

std::vector<std::string> AnthropicToolEvents() {
  auto ev = [](std::string_view type, std::string_view json) {
    // Data supplies the blank line that ends the event, so the event name must come before it.
    return "event: " + std::string(type) + "\n" + Data(json);
  };
  return {
      ev("message_start", R"({"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],"model":"m","stop_reason":null,"usage":{"input_tokens":100,"cache_creation_input_tokens":20,"cache_read_input_tokens":300,"output_tokens":1}}})"),
      ev("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})"),
      ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"Plan."}})"),
      ev("content_block_delta", R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig-1"}})"),
      ev("content_block_stop", R"({"type":"content_block_stop","index":0})"),
      ev("ping", R"({"type":"ping"})"),
      ev("content_block_start", R"({"type":"content_block_start","index":1,"content_block":{"type":"text","text":""}})"),
      ev("content_block_delta", R"({"type":"content_block_delta","index":1,"delta":{"type":"text_delta","text":"Reading."}})"),
      ev("content_block_stop", R"({"type":"content_block_stop","index":1})"),
      ev("content_block_start", R"({"type":"content_block_start","index":2,"content_block":{"type":"tool_use","id":"toolu_1","name":"read_file","input":{}}})"),
      ev("content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"{\"path\":"}})"),
      ev("content_block_delta", R"({"type":"content_block_delta","index":2,"delta":{"type":"input_json_delta","partial_json":"\"a.txt\"}"}})"),
      ev("content_block_stop", R"({"type":"content_block_stop","index":2})"),
      ev("message_delta", R"({"type":"message_delta","delta":{"stop_reason":"tool_use","stop_sequence":null},"usage":{"output_tokens":50}})"),
      ev("message_stop", R"({"type":"message_stop"})"),
  };
}

std::vector<std::string> AnthropicCutEvents() {
  auto all = AnthropicToolEvents();
  // Picks by position, so adding or moving an event in AnthropicToolEvents changes this script. It
  // keeps message_start, the start and delta of text block 1, then the start of tool block 2 and
  // its first input fragment, {"path":, which is not yet parseable JSON. Neither block is closed.
  return {all[0], all[6], all[7], all[9], all[10]};
}

std::string GatewayErrorBody(std::string_view code, std::string_view message) {
  return R"({"error":{"code":)" + Quoted(code) + R"(,"message":)" + Quoted(message) + "}}";
}

std::string AuthErrorBody() {
  // The j delimiter is needed because the message contains a closing parenthesis followed by a
  // quote, which would end a plain raw string.
  return R"j({"error":{"message":"Authentication Fails (invalid api key)","type":"authentication_error","param":null,"code":"invalid_request_error"}})j";
}

HttpResponse Status(int status, std::string body, HeaderList headers) {
  HttpResponse r = HttpResponse::Json(std::move(body), status);
  // Replaces the whole header list; the content type lives in its own field and is unaffected.
  r.headers = std::move(headers);
  return r;
}

StreamedResponse SseReply(std::vector<std::string> events) { return StreamedResponse::Sse(std::move(events)); }

StreamedResponse DropBeforeFirstByte() {
  StreamedResponse r;
  r.drop_before_first_byte = true;
  return r;
}

StreamedResponse DropAfter(std::vector<std::string> events, size_t keep) {
  StreamedResponse r = StreamedResponse::Sse(std::move(events));
  // The server compares this with the chunk index before each send and once after the last. With 3
  // events, 0 drops before the first and 3 after the last, while 4 never matches and the stream
  // ends normally.
  r.drop_after_chunks = keep;
  return r;
}

StreamedResponse StallAfter(std::vector<std::string> events, std::chrono::milliseconds stall) {
  StreamedResponse r = StreamedResponse::Sse(std::move(events));
  // The server waits this long before it finishes the response, and stopping the server cuts the
  // wait short.
  r.stall_after = stall;
  return r;
}

// Callers must leave out the usage and end events, which are appended here. The delay precedes
// those too: Answer makes four events, so 10 ms each takes about 40 ms.
StreamedResponse Round(std::vector<std::string> events, std::chrono::milliseconds delay) {
  events.push_back(ChatUsage(R"({"prompt_tokens":100,"completion_tokens":10,"total_tokens":110})"));
  events.push_back(std::string(kDone));
  return StreamedResponse::Sse(std::move(events), delay);
}

StreamedResponse Answer(std::string_view text) { return Round({ChatContent(text), ChatDelta("{}", "stop")}); }

StreamedResponse ToolCall(std::string_view name, std::string_view args_json) {
  // The arguments go in as a JSON string rather than a nested object, so dump() escapes their
  // quotes. The extra brace level makes tool_calls an array holding one call. The id is fixed, so
  // calls from several rounds share it.
  const nlohmann::json call = {{"tool_calls",
                                {{{"index", 0},
                                  {"id", "call_1"},
                                  {"type", "function"},
                                  {"function", {{"name", name}, {"arguments", args_json}}}}}}};
  return Round({ChatDelta(call.dump(), "tool_calls")});
}

StreamedResponse BashCall(std::string_view command) {
  // Encoding the command here keeps its quotes and newlines intact; ToolCall then escapes the
  // resulting text a second time as a string.
  return ToolCall("bash", nlohmann::json{{"command", command}}.dump());
}

}  // namespace vusk::testing::fake
