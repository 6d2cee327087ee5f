#include "internal/provider/message.h"

#include <gtest/gtest.h>

#include <thread>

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

// The message encoder spells its document itself: every field, with any text in it, must come
// out as the general writer gives MessageToJSON's document.
TEST(MessageJSON, EncodingIsTheGeneralWritersBytes) {
  std::string cjk;
  for (int i = 0; i < 400; ++i) cjk += "合";
  const std::vector<std::string> texts = {
      "",
      "plain ascii text that runs past eight bytes",
      "条<款>&\"\\/\n\r\t\b\f" + std::string(1, '\0') + "\x1f\x7f",
      cjk + "\xe2\x80\xa8" + cjk + "\xe2\x80\xa9" + cjk,  // line separators inside a long run
      cjk + "\xe5\x90" + cjk + "\xff" + cjk + "\x80",       // cut-off and stray bytes in a run
      "\xe0\x9f\xbf\xed\xa0\x80\xed\x9f\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x9f\x98\x80é",  // overlong, surrogate, edges
      "合\xe2\x80\xa7“引号”、。《》" + cjk + "\"" + cjk,
  };
  for (const std::string& t : texts) {
    Message m{.Role = t,
              .Content = t,
              .Images = {t, "data:image/png;base64,AAAA"},
              .ImageAttachments = {{t, "image/png", -1, 0, 7, t}, {"a", "b", 1, 2, 3, ""}},
              .ReasoningContent = t,
              .ReasoningSignature = t,
              .ToolCalls = {{t, t, t, t, {t, t}, t, 0, -9}, {"c", "n", "{}", "", {}, "", 3, 0}},
              .ToolCallID = t,
              .Name = t};
    EXPECT_EQ(EncodeMessage(m), json::Write(MessageToJSON(m)).value()) << t;
    Message bare{.Role = "user", .Content = t};
    EXPECT_EQ(EncodeMessage(bare), json::Write(MessageToJSON(bare)).value()) << t;
  }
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

// A pulled stream runs its steps on the consumer's thread, only while no chunk is waiting, and
// lets go of the step once the reply ended or the stream was dropped.
TEST(ChunkStream, PulledStepsRunOnTheConsumersThread) {
  struct Case {
    const char* name;
    std::optional<Error> end;
    std::string want;
  } cases[] = {{"done", std::nullopt, "0|12|3|done"}, {"error", Error::New("boom"), "0|12|3|error:boom"}};
  for (const auto& c : cases) {
    auto held = std::make_shared<int>(0);
    std::vector<std::thread::id> threads;
    int step = 0;
    auto stream = ChunkStream::Pull([] {}, [&, held, c](ChunkSink& sink) -> Result<bool> {
      threads.push_back(std::this_thread::get_id());
      switch (step++) {
        case 0:
          sink.Send({.Type = ChunkText, .Text = "0|"});
          return true;
        case 1:
          return true;  // a read that gave no chunk
        case 2:
          sink.Send({.Type = ChunkText, .Text = "1"});
          sink.Send({.Type = ChunkText, .Text = "2|"});
          return true;
        default:
          sink.Send({.Type = ChunkText, .Text = "3|"});
          if (c.end) return *c.end;
          return false;
      }
    });
    std::string got;
    while (auto chunk = stream.Recv()) {
      if (chunk->Type == ChunkText) got += chunk->Text;
      if (chunk->Type == ChunkDone) got += "done";
      if (chunk->Type == ChunkError) got += "error:" + chunk->Err->Text();
      if (got == "0|") EXPECT_EQ(step, 1) << "a step ran ahead of the consumer";
    }
    EXPECT_EQ(got, c.want) << c.name;
    EXPECT_EQ(held.use_count(), 1) << c.name;
    EXPECT_EQ(threads, std::vector<std::thread::id>(4, std::this_thread::get_id())) << c.name;
    EXPECT_FALSE(stream.Recv().has_value());
  }

  bool cancelled = false;
  auto held = std::make_shared<int>(0);
  {
    auto stream = ChunkStream::Pull([&] { cancelled = true; }, [held](ChunkSink& sink) -> Result<bool> {
      sink.Send({.Type = ChunkText, .Text = "a"});
      return true;
    });
    EXPECT_EQ(stream.Recv()->Text, "a");
  }
  EXPECT_TRUE(cancelled);
  EXPECT_EQ(held.use_count(), 1);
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
