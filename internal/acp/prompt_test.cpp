/*
 * Checks the prompt decoders and the flattening with literal input, without a connection or a
 * session. Blocks are built directly for FlattenPrompt, while decoding starts from JSON text and,
 * for content blocks, is followed by encoding to show what survives the round trip. The
 * environment cases run through one table that holds either an expected value or an expected
 * error.
 */
#include "internal/acp/prompt.h"

#include <gtest/gtest.h>

namespace vusk::acp {
namespace {

TEST(FlattenPrompt, KeepsTextAndResourceText) {
  std::vector<ContentBlock> blocks = {
      {.Type = "text", .Text = "a"},
      {.Type = "image", .MimeType = "image/png", .Data = "AAAA"},
      {.Type = "resource", .Resource = ResourceContents{.URI = "file:///x", .Text = "b"}},
      {.Type = "resource_link", .Text = "ignored"},
  };
  EXPECT_EQ(FlattenPrompt(blocks), "a\n\nb");
  // Blocks of a kept kind with nothing in them add no part, so no stray separators appear.
  EXPECT_EQ(FlattenPrompt({{.Type = "text"}, {.Type = "resource"}, {.Type = "audio", .Data = "x"}}), "");
  EXPECT_EQ(FlattenPrompt({{.Type = "text", .Text = "  \n"}, {.Type = "text", .Text = "c \n"}}), "c");
}

TEST(ContentBlock, DecodesAndRefusesWrongTypes) {
  auto ok = DecodeContentBlock(json::Value::parse(
      R"({"type":"resource","resource":{"uri":"file:///a","text":"t"},"extra":1})"));
  ASSERT_TRUE(ok.ok()) << ok.error().Text();
  EXPECT_EQ(ok->Resource->Text, "t");
  // The unknown member "extra" was dropped on decoding, so it does not return here.
  EXPECT_EQ(json::Write(EncodeContentBlock(*ok)).value(),
            R"({"type":"resource","resource":{"uri":"file:///a","text":"t"}})");
  for (const char* bad : {R"({"type":1})", R"({"type":"text","resource":"x"})", R"([1])"}) {
    EXPECT_FALSE(DecodeContentBlock(json::Value::parse(bad)).ok()) << bad;
  }
}

TEST(MCPEnv, DecodesBothFormsAndRefusesOthers) {
  struct Case {
    const char* raw;
    // nullopt means no map was given; MCPEnv{} means an empty one was. The "null" and "[]" cases
    // keep the two apart.
    std::optional<MCPEnv> want;
    const char* error;
  };
  const Case cases[] = {
      {R"([{"name":"A","value":"1"},{"name":"A","value":"2"}])", MCPEnv{{"A", "2"}}, nullptr},
      {R"({"A":"1"})", MCPEnv{{"A", "1"}}, nullptr},
      {R"([{"name":" ","value":"1"}])", std::nullopt, "env[0].name is required"},
      {R"([{"name":"B","value":"1"},{"value":"2"}])", std::nullopt, "env[1].name is required"},
      {R"("A=1")", std::nullopt, "env must be an array of {name,value} objects"},
      {R"({"A":1})", std::nullopt, "env must be an array of {name,value} objects"},
      {R"([{"name":"A","value":3}])", std::nullopt, "env must be an array of {name,value} objects"},
      {"null", std::nullopt, nullptr},
      {"  ", std::nullopt, nullptr},
      {"[]", MCPEnv{}, nullptr},
  };
  for (const Case& c : cases) {
    auto got = DecodeMCPEnv(c.raw);
    // A null error marks a case that must succeed.
    if (c.error != nullptr) {
      ASSERT_FALSE(got.ok()) << c.raw;
      EXPECT_EQ(got.error().Text(), c.error) << c.raw;
      continue;
    }
    ASSERT_TRUE(got.ok()) << c.raw << ": " << got.error().Text();
    EXPECT_EQ(*got, c.want) << c.raw;
  }
}

}  // namespace
}  // namespace vusk::acp
