// Recorded-shape replies of model endpoints for tests of the model clients: OpenAI-compatible
// streams as DeepSeek, MiniMax and MiMo send them, Anthropic Messages streams, and the error
// bodies of gateways and authentication failures. Serve them with HttpTestServer:
//
//   server.On("POST", "/chat/completions", fake::DeepSeekReasoningReply());
//   server.OnSequence("POST", "/chat/completions", {fake::DropBeforeFirstByte(), fake::...});
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "tests/support/http_test_server.h"

namespace vusk::testing::fake {

// One server-sent event line pair: "data: <payload>\n\n".
std::string Data(std::string_view payload);
// An OpenAI-compatible event with the given delta object (JSON text) and finish reason (or
// none when empty).
std::string ChatDelta(std::string_view delta_json, std::string_view finish_reason = "");
std::string ChatContent(std::string_view text);
std::string ChatReasoning(std::string_view text);
std::string ChatUsage(std::string_view usage_json);
inline constexpr std::string_view kDone = "data: [DONE]\n\n";

// DeepSeek: reasoning_content deltas, then answer text, usage with cache hit/miss counts.
// Delivers reasoning "Let me think." and text "Hello world"; usage prompt 1000 (hit 600,
// miss 400), completion 50, reasoning 20; finish "stop".
std::vector<std::string> DeepSeekReasoningEvents();
// MiniMax: reasoning inside a leading <think> block, markers cut across deltas. Reasoning "ab"
// then "c", text "Hello".
std::vector<std::string> MiniMaxThinkEvents();
// MiMo: usage with prompt_tokens_details.cached_tokens (600 of 1000) and reasoning tokens 7.
std::vector<std::string> MiMoUsageEvents();
// Two tool calls streamed by index, index 1 first; index 0 has no id. Finish "tool_calls".
// Index 0: read_file {"path":"a.txt"}; index 1: id "call_b", grep {"q":"x"}.
std::vector<std::string> ParallelToolCallEvents();
// A long reply of `n` one-word content deltas, then finish and [DONE].
std::vector<std::string> ManyChunkEvents(size_t n);

// Anthropic Messages: thinking with signature, text, one tool call, stop reason tool_use with
// usage input 100, cache creation 20, cache read 300, output 50.
std::vector<std::string> AnthropicToolEvents();
// An Anthropic stream cut after a text delta (no message_stop).
std::vector<std::string> AnthropicCutEvents();

// {"error":{"code":<code>,"message":<message>}}
std::string GatewayErrorBody(std::string_view code, std::string_view message);
// {"error":{"message":"Authentication Fails (invalid api key)","type":"authentication_error"}}
std::string AuthErrorBody();

HttpResponse Status(int status, std::string body, HeaderList headers = {});
StreamedResponse SseReply(std::vector<std::string> events);
// The connection is reset before the status line.
StreamedResponse DropBeforeFirstByte();
// The first `keep` events are sent, then the connection is reset.
StreamedResponse DropAfter(std::vector<std::string> events, size_t keep);
// The events are sent and then the connection stays silent for `stall` before it ends.
StreamedResponse StallAfter(std::vector<std::string> events, std::chrono::milliseconds stall);

// Scripted rounds of an OpenAI-compatible model for program tests: the events, then a usage
// chunk (100 prompt, 10 completion tokens) and [DONE]; `delay` paces the events.
StreamedResponse Round(std::vector<std::string> events, std::chrono::milliseconds delay = {});
// A round that answers `text` and stops.
StreamedResponse Answer(std::string_view text);
// A round that calls one tool `name` with the JSON text `args_json`.
StreamedResponse ToolCall(std::string_view name, std::string_view args_json);
// A round that calls the bash tool with `command`.
StreamedResponse BashCall(std::string_view command);

// A user config.toml whose only provider, "fake", is the model endpoint at `base_url` (key in
// FAKE_KEY) with the sandbox off: `top_level` holds keys that must stand before the first table,
// and a caller may add tables after it.
inline std::string UserConfigToml(const std::string& base_url, const std::string& top_level = "") {
  return "default_model = \"fake\"\n" + top_level + "\n[sandbox]\nbash = \"off\"\n[[providers]]\nname = \"fake\"\n"
         "kind = \"openai\"\nbase_url = \"" + base_url + "\"\nmodel = \"m-fake\"\napi_key_env = \"FAKE_KEY\"\n";
}

}  // namespace vusk::testing::fake
