/*
 * Checks the plain reading of stored message lines against two references: a full JSON parse of
 * the same text and the encoder's own output. Lines from the tables go through
 * `DecodeMessagePlain`; when it takes one, the message must equal the one `Parsed` gives, and the
 * `as_written` flag is compared with what `EncodeMessage` produces. The tables are hand-written
 * lines, while the last test starts from a filled message and goes through encoding and back. The
 * flag matters because stored text may stand for its encoding only if the two are the same bytes.
 */
#include "internal/provider/message_plain.h"

#include <gtest/gtest.h>

namespace vusk::provider {
namespace {

// The reading through a parsed document, which the plain reading must agree with.
Result<Message> Parsed(std::string_view text) {
  json::ReadOptions options;
  // The plain reading refuses a repeated known key but skips unknown ones even when repeated, so
  // the reference parse must not fail on duplicates.
  options.allow_duplicate_keys = true;
  return MessageFromJSON(VUSK_TRY(json::Parse(text, options)));
}

// Every line is read by both readings. A plain reading, when it takes a line, gives exactly the
// parsed reading's message; the lines of a common session are all taken; anything unusual is
// left to the parsed reading, which then decides (often with an error naming the field).
TEST(MessagePlain, AgreesWithTheParsedReadingOrLeavesTheLineToIt) {
  struct Case {
    std::string line;
    bool taken;
  } cases[] = {
      {R"({"role":"user","content":"合同第5条的违约金是否过高？"})", true},
      {R"({"role":"assistant","content":"好","reasoning_content":"想\n一想","reasoning_signature":"sig",)"
       R"("tool_calls":[{"id":"c1","name":"read_file","arguments":"{\"path\":\"案卷.docx\"}","path":"a",)"
       R"("artifacts":["x","y"],"diff":"-a\n+b","added":3,"removed":-2}]})",
       true},
      {R"({"role":"tool","content":"line\ttab \"q\" \\ \u00e9","tool_call_id":"c1","name":"read_file"})", true},
      {R"({"role":"tool","content":"\ud83d\ude00"})", false},
      {R"({"role":"user","images":["data:image/png;base64,AA=="],"image_attachments":[{"attachment_id":"a1",)"
       R"("media_type":"image/png","bytes":10,"width":2,"height":3,"name":"p.png"},null]})",
       true},
      {R"(  { "role" : "user" , "content" : null , "tool_calls" : null , "images" : [ ] }  )", true},
      {R"({})", true},
      {R"({"role":"user","later":{"x":[1,2.5,true,null,"s"]},"content":"c"})", true},
      {R"({"role":"assistant","tool_calls":[null,{"id":"c2","added":null}]})", true},
      // Left to the parsed reading: it decides, the same way as before.
      {R"({"role":"user","content":"a","content":"b"})", false},
      {R"({"role":5})", false},
      {R"({"role":"user","images":["a",null]})", false},
      {R"({"role":"user","images":"a"})", false},
      {R"({"role":"assistant","tool_calls":[{"added":3.0}]})", false},
      {R"({"role":"assistant","tool_calls":[{"added":1e2}]})", false},
      {R"({"role":"assistant","tool_calls":[{"added":12345678901234567890}]})", false},
      {R"({"role":"assistant","tool_calls":[{"added":"3"}]})", false},
      {R"({"role":"assistant","tool_calls":[5]})", false},
      {R"({"role":"assistant","tool_calls":{}})", false},
      {R"({"role":"user","content":"\ud800"})", false},
      {R"({"role":"user","content":"\udc00\ud800x"})", false},
      {R"({"ro\u006ce":"user"})", true},
      {R"({"role":"user","\ud800":1})", false},
      {R"({"role":"user","later":1e999})", false},
      {R"({"role":"user","later":"\uD800"})", false},
      {"{\"role\":\"user\",\"content\":\"bad\xff\"}", false},
      {"{\"role\":\"user\",\"content\":\"\xed\xa0\x80\"}", false},
      {"{\"role\":\"user\",\"content\":\"\xc0\xaf\"}", false},
      {std::string("{\"role\":\"user\"}\0", 16), false},
      {R"({"role":"user"} {})", false},
      {R"({"role":"user")", false},
      {R"({"role":"user",})", false},
      {R"(["role"])", false},
      {R"({"role":"user","content":"a	b"})", false},
      {std::string(600, '[') + std::string(600, ']'), false},
      {R"({"later":)" + std::string(json::kMaxDepth + 1, '[') + std::string(json::kMaxDepth + 1, ']') + "}", false},
  };
  for (const Case& c : cases) {
    bool written = false;
    std::optional<Message> plain = DecodeMessagePlain(c.line, &written);
    EXPECT_EQ(plain.has_value(), c.taken) << c.line;
    // A refused line ends here: whether the parsed reading accepts it or reports an error is not
    // compared.
    if (!plain) continue;
    Result<Message> parsed = Parsed(c.line);
    ASSERT_TRUE(parsed.ok()) << c.line << ": " << parsed.error().Text();
    EXPECT_EQ(*plain, *parsed) << c.line;
    // Checked in one direction only. `{}` is taken, for example, but leaves the flag false because
    // the writer always writes `role`.
    if (written) {
      EXPECT_EQ(EncodeMessage(*plain), c.line);
    }
  }
}

// A line is said to be in the writer's form only when it is byte for byte the writer's
// encoding of what it holds; each line here reads the same but is written another way.
TEST(MessagePlain, WritersFormIsExactlyTheWritersBytes) {
  // Zeros and empty texts stay where the writer always writes the field: an image's `bytes`,
  // `width` and `height`, and `role`. The tool call has no `removed` because a zero count is left
  // out.
  const std::string written[] = {
      R"({"role":"user","content":"第一行\n\"引\"\\ \u003cb\u003e \u0026 \u2028 \u0001","name":"n"})",
      R"({"role":"assistant","tool_calls":[{"id":"c","name":"bash","arguments":"{}","added":-3}]})",
      R"({"role":"user","image_attachments":[{"attachment_id":"a","media_type":"m","bytes":0,"width":0,"height":0}]})",
      R"({"role":""})",
  };
  for (const std::string& line : written) {
    bool as_written = false;
    ASSERT_TRUE(DecodeMessagePlain(line, &as_written).has_value()) << line;
    EXPECT_TRUE(as_written) << line;
    Result<Message> parsed = Parsed(line);
    ASSERT_TRUE(parsed.ok());
    // Ties the table to the encoder itself, so a change in its output shows up here even if the
    // plain reading still agrees with the old form.
    EXPECT_EQ(EncodeMessage(*parsed), line);
  }
  const std::string other[] = {
      R"({"role": "user"})",
      R"( {"role":"user"})",
      R"({"content":"a","role":"user"})",
      R"({"content":"a"})",
      R"({"role":"user","content":null})",
      R"({"role":"user","content":""})",
      R"({"role":"user","content":"a\/b"})",
      R"({"role":"user","content":"\u0041"})",
      R"({"role":"user","content":"\u001F"})",
      R"({"role":"user","content":"\u000a"})",
      R"({"role":"user","content":"\u003C"})",
      R"({"role":"user","content":"<b>"})",
      R"({"role":"user","content":"&"})",
      "{\"role\":\"user\",\"content\":\"\xe2\x80\xa8\"}",
      R"({"role":"user","content":"\ufffd"})",
      R"({"role":"user","extra":1})",
      R"({"role":"user","images":[]})",
      R"({"role":"assistant","tool_calls":[{"id":"c","name":"b","arguments":"{}","added":0}]})",
      R"({"role":"assistant","tool_calls":[{"id":"c","name":"b","arguments":"{}","added":-0}]})",
      R"({"role":"assistant","tool_calls":[{"name":"b","arguments":"{}"}]})",
      R"({"role":"assistant","tool_calls":[null]})",
      R"({"role":"assistant","tool_calls":[{"id":"c","name":"b","arguments":"{}","path":""}]})",
      R"({"role":"user","image_attachments":[{"attachment_id":"a","media_type":"m","bytes":0,"width":0}]})",
  };
  for (const std::string& line : other) {
    // Starts as true so that the call has to clear it; a flag left untouched would fail the check.
    bool as_written = true;
    ASSERT_TRUE(DecodeMessagePlain(line, &as_written).has_value()) << line;
    EXPECT_FALSE(as_written) << line;
    Result<Message> parsed = Parsed(line);
    ASSERT_TRUE(parsed.ok());
    EXPECT_NE(EncodeMessage(*parsed), line);
  }
}

// What the session writer stores reads back plainly, whatever the texts hold.
TEST(MessagePlain, TakesEveryLineTheWriterStores) {
  Message m;
  m.Role = "assistant";
  // The space before `end` is needed: a hex escape takes every hex digit that follows, so `\xa8e`
  // would be read as one value too large for a char.
  m.Content = std::string("控制\x01字符 \"引号\" \\ </script> \xe2\x80\xa8 end");
  m.ReasoningContent = "思考";
  m.Images = {"data:image/png;base64,AAAA"};
  m.ImageAttachments = {{"id", "image/png", 12, 3, 4, "图.png"}};
  // Both counts are nonzero and the optional texts are filled, so every tool call key appears in
  // the line.
  m.ToolCalls = {{"c1", "bash", R"({"command":"ls -la"})", "p", {"a"}, "d", 1, 2}};
  m.ToolCallID = "c0";
  m.Name = "n";
  const std::string line = EncodeMessage(m);
  bool as_written = false;
  std::optional<Message> plain = DecodeMessagePlain(line, &as_written);
  ASSERT_TRUE(plain.has_value()) << line;
  EXPECT_TRUE(as_written);
  EXPECT_EQ(*plain, m);
  Result<Message> decoded = DecodeMessage(line);
  ASSERT_TRUE(decoded.ok());
  EXPECT_EQ(*decoded, m);
}

}  // namespace
}  // namespace vusk::provider
