// The event stream as networks and servers really deliver it: cut at any byte, CRLF line ends,
// "data:" without its space, pings and comments, no final line feed.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/provider/anthropic/internal.h"
#include "internal/provider/stream_test_util.h"

namespace vusk::anthropic {
namespace {

using provider::testing::CutThatDiffers;
using provider::testing::ReadPieces;
using provider::testing::ReplaceAll;
using Strings = std::vector<std::string>;

// A reader of one body, as the client makes it (the settings outlive every reader).
std::unique_ptr<detail::ResponseReader> MakeReader(std::unique_ptr<netclient::HttpResponse> body) {
  // The reader keeps a reference to these settings, hence static. The name "p" is the prefix of
  // the expected error texts.
  static const detail::Settings settings{.name = "p"};
  return detail::NewResponseReader(settings, Context::Background(), std::move(body), false);
}

// A text block, then a tool call whose arguments arrive in two pieces, {"p": and "a"}. Only some
// events have an "event:" line, since the reader takes the type from the JSON.
const std::string kReply =
    "event: message_start\n"
    "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":10}}}\n\n"
    "event: content_block_start\n"
    "data: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"判决\"}}\n\n"
    "data: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "data: {\"type\":\"content_block_start\",\"index\":1,\"content_block\":{\"type\":\"tool_use\",\"id\":\"t1\","
    "\"name\":\"read\"}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\","
    "\"partial_json\":\"{\\\"p\\\":\"}}\n\n"
    "data: {\"type\":\"content_block_delta\",\"index\":1,\"delta\":{\"type\":\"input_json_delta\","
    "\"partial_json\":\"\\\"a\\\"}\"}}\n\n"
    "data: {\"type\":\"content_block_stop\",\"index\":1}\n\n"
    "data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"tool_use\"},\"usage\":{\"output_tokens\":4}}\n\n"
    "event: message_stop\n"
    "data: {\"type\":\"message_stop\"}\n\n";

// Input 10 and output 4 give prompt 10, completion 4 and total 14, with 0 cache hits and 10
// misses; "tool_use" has become "tool_calls".
const Strings kChunks = {"T:判决", "start:t1,read", "call:t1,read,{\"p\":\"a\"}", "usage:10/4/14/0/10/0/tool_calls",
                         "done"};

// Dropping the last two characters leaves the message_stop line without any line end, and it must
// still count. The last case ends before block 1 is stopped: the start of the call was already
// sent, but its half-known arguments must not come out as a call.
TEST(AnthropicFraming, EveryCutOfEveryFramingGivesTheSameChunks) {
  struct Case {
    const char* name;
    std::string body;
    Strings want;
  } cases[] = {
      {"line feeds", kReply, kChunks},
      {"carriage returns", ReplaceAll(kReply, "\n", "\r\n"), kChunks},
      {"no space after data:", ReplaceAll(kReply, "data: ", "data:"), kChunks},
      {"pings and comments", ReplaceAll(kReply, "data: ", ": c\nevent: ping\ndata: {\"type\":\"ping\"}\n\ndata: "),
       kChunks},
      {"no final line feed", kReply.substr(0, kReply.size() - 2), kChunks},
      {"cut inside the tool call", kReply.substr(0, kReply.find("data: {\"type\":\"content_block_stop\",\"index\":1")),
       {"T:判决", "start:t1,read", "error:p: stream ended before completion: unexpected EOF"}},
  };
  for (const auto& c : cases) EXPECT_EQ(CutThatDiffers(MakeReader, c.body, c.want), std::nullopt) << c.name;
}

std::string Event(const std::string& json) { return "data: " + json + "\n\n"; }

// The tool is named "w" throughout, which is the name in the expected chunks.
std::string StartCall(int index, const std::string& id) {
  return Event(R"({"type":"content_block_start","index":)" + std::to_string(index) +
               R"(,"content_block":{"type":"tool_use","id":")" + id + R"(","name":"w"}})");
}

// The text goes into a JSON string as it is, so it must not contain quotes, backslashes or control
// characters.
std::string Arguments(int index, const std::string& json) {
  return Event(R"({"type":"content_block_delta","index":)" + std::to_string(index) +
               R"(,"delta":{"type":"input_json_delta","partial_json":")" + json + R"("}})");
}

// Tool calls a server announces must come out whole or end the stream with an error.
TEST(AnthropicFraming, ToolCallsThatCannotBeDelivered) {
  // Closes block 0 only, then ends the message.
  const std::string stop = Event(R"({"type":"content_block_stop","index":0})") + Event(R"({"type":"message_stop"})");
  std::string runaway = StartCall(0, "t1");
  // 32 pieces of 524288 bytes make exactly 16777216, which still passes; the 33rd goes over the
  // limit and causes the error.
  for (int i = 0; i < 33; i++) runaway += Arguments(0, std::string(512 * 1024, 'x'));
  struct Case {
    const char* name;
    std::string body;
    Strings want;
  } cases[] = {
      {"arguments for a block never started are dropped", Arguments(3, "{}") + StartCall(0, "t1") + stop,
       {"start:t1,w", "call:t1,w,", "done"}},
      {"a second start under an open index", StartCall(0, "t1") + StartCall(0, "t2") + stop,
       {"start:t1,w", R"(error:p: stream error: tool call "t1" started again before it ended)"}},
      {"runaway arguments", runaway + stop,
       {"start:t1,w", "error:p: stream error: tool call arguments exceed 16777216 bytes"}},
  };
  // In the first case t1 ends with empty arguments, as the "{}" was meant for block 3, and no
  // usage chunk comes because no event carried usage. In the second the error names t1, the call
  // that would be lost, not the newcomer t2.
  for (const auto& c : cases) EXPECT_EQ(ReadPieces(MakeReader, {c.body}), c.want) << c.name;
}

}  // namespace
}  // namespace vusk::anthropic
