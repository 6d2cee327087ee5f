// The event stream as networks and servers really deliver it: cut at any byte, CRLF line ends,
// "data:" without its space, comments and other fields, no final line feed, no [DONE].
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/provider/line_reader.h"
#include "internal/provider/openai/internal.h"
#include "internal/provider/stream_test_util.h"

namespace vusk::openai {
namespace {

using provider::testing::CutThatDiffers;
using provider::testing::ReadPieces;
using provider::testing::ReplaceAll;
using Strings = std::vector<std::string>;

// A reader of one body, as the client makes it (the settings outlive every reader).
std::unique_ptr<detail::ResponseReader> MakeReader(std::unique_ptr<netclient::HttpResponse> body) {
  static const detail::Settings settings{.name = "ds"};
  return detail::NewResponseReader(settings, Context::Background(), std::move(body), false);
}

const std::string kReply =
    "data: {\"choices\":[{\"delta\":{\"content\":\"判决\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"content\":\"书\"}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"id\":\"c1\",\"function\":{\"name\":\"read\","
    "\"arguments\":\"{\\\"p\\\":\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":0,\"function\":{\"arguments\":\"\\\"a\\\"}\"}}]}}]}\n\n"
    "data: {\"choices\":[{\"finish_reason\":\"tool_calls\",\"delta\":{}}],"
    "\"usage\":{\"prompt_tokens\":3,\"completion_tokens\":2,\"total_tokens\":5}}\n\n"
    "data: [DONE]\n\n";

const Strings kChunks = {"T:判决", "T:书", "start:c1,read", "usage:3/2/5/0/0/0/tool_calls",
                         "call:c1,read,{\"p\":\"a\"}", "done"};

TEST(OpenAIFraming, EveryCutOfEveryFramingGivesTheSameChunks) {
  struct Case {
    const char* name;
    std::string body;
    Strings want;
  } cases[] = {
      {"line feeds", kReply, kChunks},
      {"carriage returns", ReplaceAll(kReply, "\n", "\r\n"), kChunks},
      {"no space after data:", ReplaceAll(kReply, "data: ", "data:"), kChunks},
      {"comments and other fields", ReplaceAll(kReply, "data: ", ": keep-alive\nevent: chunk\nid: 7\nretry: 9\ndata: "),
       kChunks},
      {"no final line feed", kReply.substr(0, kReply.size() - 2), kChunks},
      {"no [DONE] after the finish", ReplaceAll(kReply, "data: [DONE]\n\n", ""), kChunks},
      {"raw invalid UTF-8 in a string", "data: {\"choices\":[{\"delta\":{\"content\":\"a\xE4\xB8\"}}]}\n\n"
                                        "data: {\"choices\":[{\"finish_reason\":\"stop\",\"delta\":{}}]}\n\n",
       {"T:a\xEF\xBF\xBD\xEF\xBF\xBD", "done"}},  // one U+FFFD per bad byte
      {"cut before the end", kReply.substr(0, kReply.find("data: {\"choices\":[{\"finish")),
       {"T:判决", "T:书", "start:c1,read", "error:ds: stream ended before completion: unexpected EOF"}},
  };
  for (const auto& c : cases) EXPECT_EQ(CutThatDiffers(MakeReader, c.body, c.want), std::nullopt) << c.name;
}

// One line may hold up to 1 MiB, padding included; a byte more ends the stream, however the
// line arrives.
TEST(OpenAIFraming, LinesUpToTheCap) {
  auto line_of = [](size_t size) {
    std::string line = "data: {\"choices\":[{\"delta\":{\"content\":\"x\"}}]}";
    return line + std::string(size - line.size(), ' ') + "\n";
  };
  std::string finish = "data: {\"choices\":[{\"finish_reason\":\"stop\",\"delta\":{}}]}\n";
  struct Case {
    size_t size;
    Strings want;
  } cases[] = {
      {provider::kMaxStreamLine, {"T:x", "done"}},
      {provider::kMaxStreamLine + 1, {"error:ds: read stream: bufio.Scanner: token too long"}},
  };
  for (const auto& c : cases) {
    std::string body = line_of(c.size) + finish;
    std::vector<std::string> pieces;
    for (size_t at = 0; at < body.size(); at += 64 * 1024) pieces.push_back(body.substr(at, 64 * 1024));
    EXPECT_EQ(ReadPieces(MakeReader, std::move(pieces)), c.want) << c.size;
    EXPECT_EQ(ReadPieces(MakeReader, {body}), c.want) << c.size << " in one piece";
  }
}

// Argument text has a ceiling for the whole reply, however it is spread over deltas and calls.
TEST(OpenAIFraming, RunawayToolArgumentsEndTheStream) {
  std::string half_mib(512 * 1024, 'x');
  std::vector<std::string> pieces;
  for (int i = 0; i < 34; i++) {
    pieces.push_back("data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":" + std::to_string(i % 2) +
                     ",\"function\":{\"name\":\"w\",\"arguments\":\"" + half_mib + "\"}}]}}]}\n\n");
  }
  auto got = ReadPieces(MakeReader, std::move(pieces));
  EXPECT_EQ(got, (Strings{"start:,w", "start:,w", "error:ds: stream error: tool call arguments exceed 16777216 bytes"}));
}

}  // namespace
}  // namespace vusk::openai
