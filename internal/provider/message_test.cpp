#include "internal/provider/message.h"

#include <gtest/gtest.h>

#include "internal/provider/chunk_stream.h"

namespace vusk::provider {
namespace {

TEST(MessageJSON, KeysInRecordOrderAndEmptyFieldsLeftOut) {
  Message m;
  m.Role = "assistant";
  m.Content = "a<b>&c";
  m.ReasoningContent = "think";
  m.ToolCalls.push_back({.ID = "c1", .Name = "read", .Arguments = "{\"p\":1}", .Added = 2});
  m.ImageAttachments.push_back({.AttachmentID = "x", .MediaType = "image/png", .Bytes = 5,
                                .Width = 1, .Height = 2});
  EXPECT_EQ(EncodeMessage(m),
            "{\"role\":\"assistant\",\"content\":\"a\\u003cb\\u003e\\u0026c\","
            "\"image_attachments\":[{\"attachment_id\":\"x\",\"media_type\":\"image/png\","
            "\"bytes\":5,\"width\":1,\"height\":2}],\"reasoning_content\":\"think\","
            "\"tool_calls\":[{\"id\":\"c1\",\"name\":\"read\",\"arguments\":\"{\\\"p\\\":1}\","
            "\"added\":2}]}");
  EXPECT_EQ(EncodeMessage(Message{.Role = "user"}), "{\"role\":\"user\"}");
  // Empty tool call fields that are always written stay present.
  Message empty_call{.Role = "assistant", .ToolCalls = {ToolCall{}}};
  EXPECT_EQ(EncodeMessage(empty_call),
            "{\"role\":\"assistant\",\"tool_calls\":[{\"id\":\"\",\"name\":\"\",\"arguments\":\"\"}]}");
}

TEST(MessageJSON, RoundTripsEveryField) {
  Message m{.Role = "tool",
            .Content = "out",
            .Images = {"data:image/png;base64,AAAA"},
            .ImageAttachments = {{"id", "image/jpeg", 9, 3, 4, "a.jpg"}},
            .ReasoningContent = "r",
            .ReasoningSignature = "sig",
            .ToolCalls = {{"c", "n", "{}", "/p", {"/a", "/b"}, "@@", 1, 2}},
            .ToolCallID = "c",
            .Name = "n"};
  auto back = DecodeMessage(EncodeMessage(m));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  EXPECT_EQ(*back, m);
}

TEST(MessageJSON, DecodingIsLenientOnUnknownKeysAndStrictOnTypes) {
  auto ok = DecodeMessage(R"({"role":"user","content":null,"extra":{"x":1},"name":"n","name":"m"})");
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->Role, "user");
  EXPECT_EQ(ok->Name, "m");
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"role":1})", "cannot decode Message.role: want string"},
      {R"({"role":"a","tool_calls":{}})", "cannot decode Message.tool_calls: want array"},
      {R"({"role":"a","tool_calls":[{"added":1.5}]})", "cannot decode ToolCall.added: want integer"},
      {R"([1])", "cannot decode Message: want object"},
  };
  for (const auto& c : cases) {
    auto got = DecodeMessage(c.text);
    ASSERT_FALSE(got.ok()) << c.text;
    EXPECT_EQ(got.error().Text(), c.want);
  }
  EXPECT_FALSE(DecodeMessage(R"({"role":"a"} x)").ok());
}

TEST(ChunkStream, DeliversInOrderWithOneTerminalChunk) {
  auto stream = ChunkStream::Start(Context::Background(), [](const Context&, ChunkSink& sink) {
    for (int i = 0; i < 3; i++) sink.Send({.Type = ChunkText, .Text = std::to_string(i)});
    return Status(Error::New("boom"));
  });
  std::string texts;
  std::vector<ChunkType> kinds;
  while (auto c = stream.Recv()) {
    kinds.push_back(c->Type);
    texts += c->Text;
    if (c->Err) texts += c->Err->Text();
  }
  EXPECT_EQ(texts, "012boom");
  EXPECT_EQ(kinds, (std::vector<ChunkType>{ChunkText, ChunkText, ChunkText, ChunkError}));
  EXPECT_FALSE(stream.Recv().has_value());
}

TEST(ChunkStream, DroppingTheStreamReleasesABlockedTask) {
  bool second_send = true;
  {
    auto stream = ChunkStream::Start(Context::Background(), [&](const Context& ctx, ChunkSink& sink) {
      sink.Send({.Type = ChunkText, .Text = "a"});
      second_send = sink.Send({.Type = ChunkText, .Text = "b"});
      ctx.Wait();  // ends because the stream's drop cancels it
      return Ok();
    });
    auto first = stream.Recv();
    ASSERT_TRUE(first.has_value());
  }
  EXPECT_FALSE(second_send);
}

}  // namespace
}  // namespace vusk::provider
