// The plain text reading of stream events agrees with the parsed reading: on every event it
// takes, it reads what the parsed reading reads; everything else it leaves to that reading.
#include "internal/provider/openai/text_delta.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/provider/event_fields.h"

namespace vusk::openai::detail {
namespace {

using nlohmann::json;

// What the parsed reading makes of a plain text event; nothing when it refuses the event or
// would read more than text from it (an error, usage, tool calls).
std::optional<TextDelta> ParsedReading(std::string_view payload) {
  try {
    json ev = provider::event::Parse(payload);
    if (!ev.is_object()) return std::nullopt;
    if (provider::event::Object(ev, "error") || provider::event::Object(ev, "usage")) return std::nullopt;
    TextDelta out;
    auto it = ev.find("choices");
    if (it != ev.end() && !it->is_null()) {
      if (!it->is_array()) return std::nullopt;
      if (!it->empty()) {
        const json& choice = (*it)[0];
        out.has_choice = true;
        out.finish_reason = provider::event::Text(choice, "finish_reason");
        if (const json* delta = provider::event::Object(choice, "delta")) {
          out.has_delta = true;
          out.reasoning = provider::event::Text(*delta, "reasoning_content");
          out.content = provider::event::Text(*delta, "content");
          auto calls = delta->find("tool_calls");
          if (calls != delta->end() && !calls->is_null()) return std::nullopt;
        }
      }
    }
    return out;
  } catch (const json::exception&) {
    return std::nullopt;
  }
}

void ExpectSameReading(const std::string& payload, const TextDelta& got) {
  auto want = ParsedReading(payload);
  ASSERT_TRUE(want.has_value()) << "taken by the plain reading only: " << payload;
  EXPECT_EQ(got.has_choice, want->has_choice) << payload;
  EXPECT_EQ(got.finish_reason, want->finish_reason) << payload;
  EXPECT_EQ(got.has_delta, want->has_delta) << payload;
  EXPECT_EQ(got.content, want->content) << payload;
  EXPECT_EQ(got.reasoning, want->reasoning) << payload;
}

const std::vector<std::string> kEvents = {
    R"({"id":"chatcmpl-1","object":"chat.completion.chunk","created":1718000000,"model":"m","choices":[{"index":0,"delta":{"content":"word "},"logprobs":null,"finish_reason":null}]})",
    R"({"id":"1","choices":[{"index":0,"delta":{"role":"assistant","content":"","reasoning_content":"先看合同第三条"}}]})",
    R"({"choices":[{"delta":{"content":"第一行\n\"引号\" \\ 反斜杠 \u4f60\u597d\t"},"finish_reason":null}],"usage":null})",
    R"({"choices":[{"delta":{},"finish_reason":" stop "}]})",
    R"( { "choices" : [ { "delta" : { "content" : "空白 " } } , {"delta":{"content":"第二个选择"}} ] } )",
    R"({"choices":[],"system_fingerprint":"fp","extra":{"a":[1,2.5,-0,true,false,null,{"b":"c"}]}})",
    R"({"choices":null,"error":null})",
    R"({"choices":[{"delta":null,"finish_reason":"length"}]})",
    R"({"choices":[{"delta":{"content":null,"tool_calls":null}}]})",
    // Escaped keys and values, and members stepped over whole.
    R"({"ch\u006fices":[{"d\u0065lta":{"cont\u0065nt":"\u0041\/\b","reasoning_content":"1234567890123456789012345"}}]})",
    R"({"choices":[{"logprobs":{"content":[{"token":"a","bytes":[97],"top":[]}]},"delta":{"content":"合同"}},7,"x",[{}]]})",
};

TEST(TextDelta, PlainTextEventsAreReadAsTheParsedReadingReadsThem) {
  for (const std::string& e : kEvents) {
    auto got = ReadTextDelta(e);
    ASSERT_TRUE(got.has_value()) << "left to the parsed reading: " << e;
    ExpectSameReading(e, *got);
  }
}

TEST(TextDelta, OtherEventsAreLeftToTheParsedReading) {
  const char* cases[] = {
      R"({"error":{"message":"overloaded"}})",
      R"({"choices":[],"usage":{"prompt_tokens":3,"completion_tokens":5}})",
      R"({"choices":[{"delta":{"tool_calls":[{"index":0,"id":"c1","function":{"name":"read","arguments":""}}]}}]})",
      R"({"choices":[{"delta":{"content":"a","content":"b"}}]})",         // repeated key
      R"({"choices":[{"delta":{"content":5}}]})",                         // wrong type
      R"({"choices":[{"delta":{"content":"\ud83d\ude00"}}]})",            // escaped surrogates
      R"({"choices":[{"delta":{"content":"x"}}]} trailing)",
      R"({"choices":[{"delta":{"content":"x"}}])",
      "\xEF\xBB\xBF{\"choices\":[]}",                                     // byte-order mark
      "{\"choices\":[{\"delta\":{\"content\":\"\xff\"}}]}",               // invalid UTF-8
      R"({"created":1e400,"choices":[]})",                               // out of a double's range
      R"([1,2])",
      R"({"choices":{"0":{}}})",
      R"({"choices":[7]})",
      R"({"choices":[{"delta":{"content":"a"}},{"delta":]})",           // a later choice broken
      R"({"choices":[{"delta":{"content":"a"}}],"model":{"n":1e999}})",  // inside a skipped member
      R"({,"choices":[]})",
      R"({"choices":[],})",
      R"({"choices":[{"delta":{"content":"a"},}]})",
      R"({"choices":[{"delta":{"content":"a"}},]})",
      "{\"choices\":[{\"delta\":{\"content\":\"a\tb\"}}]}",             // a raw control character
      R"({"choices":[{"delta":{"content":"a"}}]}})",
      "",
  };
  for (const char* c : cases) EXPECT_FALSE(ReadTextDelta(c).has_value()) << c;
  const char nul[] = "{\"choices\":[{\"delta\":{\"content\":\"a\0b\"}}]}";
  const std::string with_nul(nul, sizeof nul - 1);
  EXPECT_FALSE(ReadTextDelta(with_nul).has_value());
}

// Damaged copies of the events: whatever the plain reading takes, it reads as the parsed
// reading does.
TEST(TextDelta, DamagedEventsAreReadAlikeOrLeftToTheParsedReading) {
  std::mt19937 rng(20261228);
  const std::string alphabet = "{}[]\":,\\ \n0123456789.eE+-truefalsnul\x80\xe4\xbd\xa0uU";
  int taken = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string e = kEvents[rng() % kEvents.size()];
    for (int edits = 1 + static_cast<int>(rng() % 3); edits > 0 && !e.empty(); --edits) {
      const size_t at = rng() % e.size();
      const char c = alphabet[rng() % alphabet.size()];
      switch (rng() % 3) {
        case 0: e[at] = c; break;
        case 1: e.insert(e.begin() + static_cast<std::ptrdiff_t>(at), c); break;
        default: e.erase(at, 1); break;
      }
    }
    auto got = ReadTextDelta(e);
    if (!got) continue;
    ++taken;
    ExpectSameReading(e, *got);
    if (HasFailure()) return;
  }
  EXPECT_GT(taken, 1000);  // the damage leaves many events whole enough to read
}

}  // namespace
}  // namespace vusk::openai::detail
