/*
 * Checks that the request body sent piece by piece equals, byte for byte, the one the general JSON
 * writer makes from a whole document value. ReferenceBody builds that value, with ReferenceMessage
 * giving each message, while the code under test gets the same settings and request. History
 * supplies a conversation chosen to reach the message branches, with Awkward's text for the
 * escapes. Each settings case then compares the declared size, the built body, and a second
 * reading of the same source in odd-sized chunks.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/json.h"
#include "internal/provider/normalize.h"
#include "internal/provider/openai/internal.h"

namespace vusk::openai::detail {
namespace {

using provider::Message;

// The request as the general writer spells it from one whole document value: what was sent
// before messages were written directly and sized by counting.
json::Value ReferenceMessage(const Settings& s, const Message& m) {
  // Keys are assigned in the order WriteChatMessage emits them. The comparison is on bytes, so
  // swapping two assignments here would fail the test though the JSON meant the same.
  json::Value out = json::Value::object();
  out["role"] = m.Role;
  if (s.vision && m.Role == provider::kRoleUser && !m.Images.empty()) {
    json::Value parts = json::Value::array();
    if (!m.Content.empty()) parts.push_back({{"type", "text"}, {"text", m.Content}});
    for (const auto& image : m.Images) {
      json::Value url = {{"url", image}};
      // The detail belongs inside the image_url object after the url, giving
      // {"url":"...","detail":"high"}; with an empty setting the key is absent, not an empty
      // string.
      if (!s.vision_detail.empty()) url["detail"] = s.vision_detail;
      parts.push_back({{"type", "image_url"}, {"image_url", std::move(url)}});
    }
    out["content"] = std::move(parts);
  } else if (m.Role == provider::kRoleAssistant && !m.ToolCalls.empty() && m.Content.empty()) {
    // Null is only for an assistant message that calls tools and says nothing; a tool result with
    // empty text still gets "".
    out["content"] = nullptr;
  } else {
    out["content"] = m.Content;
  }
  if (s.deepseek && m.Role == provider::kRoleAssistant && !m.ToolCalls.empty() && !m.ReasoningContent.empty()) {
    out["reasoning_content"] = m.ReasoningContent;
  }
  if (!m.ToolCalls.empty()) {
    json::Value calls = json::Value::array();
    for (const auto& c : m.ToolCalls) {
      json::Value call = json::Value::object();
      if (!c.ID.empty()) call["id"] = c.ID;
      call["type"] = "function";
      call["function"] = {{"name", c.Name}, {"arguments", c.Arguments}};
      calls.push_back(std::move(call));
    }
    out["tool_calls"] = std::move(calls);
  }
  if (!m.ToolCallID.empty()) out["tool_call_id"] = m.ToolCallID;
  if (!m.Name.empty()) out["name"] = m.Name;
  return out;
}

std::string ReferenceBody(const Settings& s, const provider::Request& req) {
  std::vector<Message> storage;
  // The view may refer to storage, so storage has to outlive list. Both sides normalize the same
  // way, so this test compares the encoding and would not notice a change in normalization itself.
  const auto& list = provider::NormalizeMessagesView(req.Messages.Get(), storage);
  json::Value body = json::Value::object();
  body["model"] = s.model;
  body["messages"] = json::Value::array();
  for (const auto& m : list) body["messages"].push_back(ReferenceMessage(s, m));
  if (!req.Tools.empty()) {
    json::Value tools = json::Value::array();
    for (const auto& t : req.Tools) {
      json::Value fn = {{"name", t.Name}};
      if (!t.Description.empty()) fn["description"] = t.Description;
      // Raw keeps the schema as JSON instead of quoting it as a string; the writer compacts it,
      // which ToolsJSON has to match with its own Compact call.
      if (!t.Parameters.empty()) fn["parameters"] = json::Raw(t.Parameters);
      tools.push_back({{"type", "function"}, {"function", std::move(fn)}});
    }
    body["tools"] = std::move(tools);
  }
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  if (req.Temperature != 0) body["temperature"] = req.Temperature;
  if (req.MaxTokens != 0) body["max_tokens"] = req.MaxTokens;
  if (!s.effort.empty() && !s.minimax) body["reasoning_effort"] = s.effort;
  // No case sets minimax, so deepseek alone decides whether "thinking" appears in the expected
  // text.
  if (s.deepseek) body["thinking"] = {{"type", "enabled"}};
  json::WriteOptions options;
  options.trailing_newline = true;
  auto out = json::Write(body, options);
  EXPECT_TRUE(out.ok()) << out.error().Text();
  // A failed write is recorded above and yields an empty string, so the caller's size comparison
  // then stops the test.
  return out.ok() ? *out : std::string();
}

// Text that exercises every escape the writer knows, and bytes that are no UTF-8.
std::string Awkward() {
  std::string text = "纯文本 ASCII \"quoted\" \\ C:\\cases\\1.docx <b>&amp;</b> tab\there\r\n";
  text += "\x01\x1f\x7f\b\f";
  text += "\xe2\x80\xa8\xe2\x80\xa9";          // U+2028, U+2029
  text += "\xf0\x9f\x93\x9c 😀";               // four-byte characters
  text += "\xff\xfe bad \xc0\xaf overlong";    // not UTF-8 at all, an overlong slash
  text += "\xed\xa0\x80 surrogate \xe4\xb8";   // an encoded surrogate, a character cut short
  // The explicit length keeps the zero byte and what follows: 3 + 1 + 6 = 10. Built from the bare
  // literal, the string would end after "nul".
  text += std::string("nul\0inside", 10);
  return text;
}

std::vector<Message> History() {
  const std::string awkward = Awkward();
  std::string long_text;
  // At least 3 MiB of text, so a single message spans many reads of the source, with quotes,
  // backslashes and markup characters throughout to make its escaped size differ from its raw
  // size.
  while (long_text.size() < (size_t{3} << 20)) {
    long_text += "第1条 合同约定的违约金过分高于造成的损失的 Clause 1: liquidated damages \"q\" \\ <&>\n";
  }
  long_text += awkward;
  std::vector<Message> list;
  list.push_back({.Role = "system", .Content = "你是一名协助律师的助手。"});
  list.push_back({.Role = "user", .Content = awkward,
                  .Images = {"data:image/png;base64,iVBORw0KGgo=", "data:image/jpeg;base64,/9j/4A=="}});
  // Images without text: the content array must start directly with an image part, with no empty
  // text part or stray comma before it.
  list.push_back({.Role = "user", .Images = {"data:image/png;base64,AAAA"}});
  // Content stays unset beside the tool calls, which selects the null branch; the reasoning is
  // written only under the deepseek settings.
  Message calls{.Role = "assistant", .ReasoningContent = "先读文件 " + awkward};
  calls.ToolCalls.push_back({.ID = "call_1", .Name = "read_file", .Arguments = R"({"path":"案卷/起诉状.docx"})"});
  calls.ToolCalls.push_back({.ID = "call_2", .Name = "grep", .Arguments = "{\"pattern\":\"" + awkward + "\"}"});
  list.push_back(calls);
  list.push_back({.Role = "tool", .Content = long_text, .ToolCallID = "call_1", .Name = "read_file"});
  list.push_back({.Role = "tool", .Content = "", .ToolCallID = "call_2", .Name = "grep"});
  // The counterpart of the calls above: text and tool calls together, so the content is a string
  // and not null.
  Message spoken{.Role = "assistant", .Content = "我先查一下 <法条>", .ReasoningContent = "想法"};
  spoken.ToolCalls.push_back({.ID = "call_3", .Name = "bash", .Arguments = R"({"command":"ls"})"});
  list.push_back(spoken);
  list.push_back({.Role = "tool", .Content = awkward, .ToolCallID = "call_3", .Name = "bash"});
  list.push_back({.Role = "assistant", .Content = long_text});
  list.push_back({.Role = "user", .Content = ""});
  return list;
}

TEST(RequestBody, IsByteForByteWhatTheGeneralWriterGivesForTheWholeRequest) {
  struct Case {
    const char* name;
    Settings settings;
    // Also switches on the temperature and token limit, so the cases without it check that zero
    // values are left out.
    bool tools;
  };
  const Case cases[] = {
      {"plain", {.model = "gpt-x"}, false},
      {"tools and limits", {.model = "模型 <1>", .effort = "high"}, true},
      {"deepseek thinking", {.model = "deepseek-reasoner", .deepseek = true}, true},
      {"vision with detail", {.model = "vl", .vision = true, .vision_detail = "high"}, false},
      {"vision without detail", {.model = "vl", .vision = true}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    provider::Request req;
    req.Messages = History();
    if (c.tools) {
      // The first schema has spaces that must vanish on writing; the second tool has only a name,
      // so its description and parameters keys must be missing. Later cases with tools pass an
      // equal list, which ToolsJSON can answer from its kept text.
      req.Tools = {{.Name = "read_file", .Description = "读取 <文件> & more",
                    .Parameters = R"({ "type": "object", "properties": {"path": {"type": "string"}} })"},
                   {.Name = "grep"}};
      req.Temperature = 0.25;
      req.MaxTokens = 4096;
    }
    auto source = BuildRequestSource(c.settings, req);
    ASSERT_TRUE(source.ok()) << source.error().Text();
    auto body = BuildRequestBody(c.settings, req);
    ASSERT_TRUE(body.ok()) << body.error().Text();
    const std::string want = ReferenceBody(c.settings, req);
    // The declared length is the length sent: a count that differed would cut or pad the body.
    EXPECT_EQ(static_cast<size_t>((*source)->Size), want.size());
    ASSERT_EQ(body->size(), want.size());
    // Equal lengths were asserted just before, so mismatch cannot run past the end of want.
    EXPECT_TRUE(*body == want) << "first difference at byte "
                               << std::mismatch(body->begin(), body->end(), want.begin()).first - body->begin();
    // A second reading (a retried request) gives the same bytes.
    std::string again(want.size() + 16, '\0');
    // The 16 spare bytes leave room to ask for more once the expected length is reached, so the
    // loop ends on a read of 0 and a longer body would show up. Chunks of 4093 bytes cut the long
    // messages at places unrelated to their pieces.
    auto read = (*source)->Open();
    size_t at = 0;
    for (size_t n; (n = read(again.data() + at, std::min<size_t>(4093, again.size() - at))) != 0;) at += n;
    again.resize(at);
    EXPECT_TRUE(again == want);
  }
}

}  // namespace
}  // namespace vusk::openai::detail
