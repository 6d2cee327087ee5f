// The plain reading of text_delta events agrees with the parsed reading: on every event it
// takes, it reads what the parsed reading reads; everything else it leaves to that reading.
#include "internal/provider/anthropic/text_delta.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "internal/provider/event_fields.h"

namespace vusk::anthropic::detail {
namespace {

using nlohmann::json;

// The text the parsed reading takes from a text_delta event; nothing when it refuses the event
// or it is another event.
std::optional<std::string> ParsedReading(std::string_view payload) {
  namespace event = provider::event;
  try {
    json ev = event::Parse(payload);
    // A type that is present but no string makes Text throw, so such an event reaches the catch
    // below and counts as refused, just as one of another type does.
    if (!ev.is_object() || event::Text(ev, "type") != "content_block_delta") return std::nullopt;
    (void)event::Int(ev, "index");
    // Int above is called for its check alone: an index of -1, 1.5 or "0" throws and refuses the
    // event, though its value plays no part in the text. An absent or null index reads as 0 and
    // passes.
    const json* delta = event::Object(ev, "delta");
    if (delta == nullptr || event::Text(*delta, "type") != "text_delta") return std::nullopt;
    // An absent or null text gives an empty string, not nullopt: the event is taken and adds
    // nothing. The fourth entry of kEvents rests on this difference.
    return event::Text(*delta, "text");
  } catch (const json::exception&) {
    // Syntax errors, wrong field types and numbers too large for a double all derive from
    // json::exception, so each refusal ends as the same nullopt.
    return std::nullopt;
  }
}

// Events the plain reading has to take itself. They are also the seeds of the damage test below,
// so an entry added here widens both tests.
const std::vector<std::string> kEvents = {
    R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"根据合同第三条"}})",
    R"({"type":"content_block_delta","index":12,"delta":{"text":"第一行\n\"引号\" \\ \u4f60\u597d\t","type":"text_delta"}})",
    R"( { "type" : "content_block_delta" , "delta" : { "type" : "text_delta" , "text" : "" } } )",
    R"({"type":"content_block_delta","index":null,"delta":{"type":"text_delta","text":null},"extra":[1,2.5,-0,true,{"a":"b"}]})",
    // Keys in any order and spelling, members stepped over whole.
    R"({"index": 3, "delta": {"text": "12345678901234567890 条", "type": "text_delta"}, "type": "content_block_delta"})",
    R"({"t\u0079pe":"content_\u0062lock_delta","delta":{"meta":{"a":[1,{"b":null}]},"type":"text\u005fdelta","text":"\u00e9\/"},"usage":{}})",
};

TEST(AnthropicTextDelta, PlainTextEventsAreReadAsTheParsedReadingReadsThem) {
  for (const std::string& e : kEvents) {
    auto got = ReadTextDelta(e);
    ASSERT_TRUE(got.has_value()) << "left to the parsed reading: " << e;
    // Comparing the optionals, not their texts, also catches an event that the plain reading takes
    // and the parsed reading refuses.
    EXPECT_EQ(got, ParsedReading(e)) << e;
  }
}

TEST(AnthropicTextDelta, OtherEventsAreLeftToTheParsedReading) {
  const char* cases[] = {
      R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"想"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{"}})",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":5}})",
      R"({"type":"content_block_delta","type":"message_stop","delta":{"type":"text_delta","text":"a"}})",
      R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a","text":"b"}})",
      R"({"type":"content_block_delta","index":-1,"delta":{"type":"text_delta","text":"a"}})",
      R"({"type":"content_block_delta","index":1.5,"delta":{"type":"text_delta","text":"a"}})",
      R"({"type":"content_block_delta","index":"0","delta":{"type":"text_delta","text":"a"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":5}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\ud83d\ude00"}})",
      R"({"type":"content_block_delta","index":0,"delta":"text"})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"x"}} trailing)",
      "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"\xff\"}}",
      R"({"type":"content_block_delta","index":1e400,"delta":{"type":"text_delta","text":"a"}})",
      R"({"type":"content_block_delta"})",
      R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"},"n":[1e999]})",
      R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"},"delta":{}})",
      R"({"type":"content_block_delta","delta":null})",
      R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"},})",
      R"({,"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}})",
      R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"})",
      R"({"type":"content_block_delta","delta":{"text":"a"}})",
      R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"a"}}})",
      R"({"type":"content_block_delta","delta":{"type":"text_delta","text":"\ud83d"}})",
      "{\"type\":\"content_block_delta\",\"delta\":{\"type\":\"text_delta\",\"text\":\"a\nb\"}}",
      "",
  };
  for (const char* c : cases) EXPECT_FALSE(ReadTextDelta(c).has_value()) << c;
}

// Damaged copies of the events: whatever the plain reading takes, it reads as the parsed
// reading does.
TEST(AnthropicTextDelta, DamagedEventsAreReadAlikeOrLeftToTheParsedReading) {
  // With a fixed seed, and plain remainders instead of a library distribution, whose results
  // differ between standard libraries, every run makes the same copies and a failure can be
  // repeated.
  std::mt19937 rng(20261228);
  // Bytes that matter to a JSON reader: structure, escapes, a raw line feed, number parts and the
  // letters of true, false and null. The bytes from \x80 on are drawn singly, so they mostly break
  // the UTF-8 around them.
  const std::string alphabet = "{}[]\":,\\ \n0123456789.eE+-truefalsnul\x80\xe4\xbd\xa0uU";
  int taken = 0;
  for (int i = 0; i < 20000; ++i) {
    std::string e = kEvents[rng() % kEvents.size()];
    // One to three edits a copy. The check for an empty string keeps the remainder by e.size()
    // below from dividing by zero.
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
    // An event left to the parsed reading cannot be wrong here, so it is skipped. A reader that
    // left everything would pass this loop, which is why the taken ones are counted and checked at
    // the end.
    if (!got) continue;
    ++taken;
    ASSERT_EQ(got, ParsedReading(e)) << e;
  }
  EXPECT_GT(taken, 1000);  // the damage leaves many events whole enough to read
}

}  // namespace
}  // namespace vusk::anthropic::detail
