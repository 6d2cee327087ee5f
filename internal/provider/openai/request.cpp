#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/json_quote.h"
#include "internal/base/json_raw.h"
#include "internal/provider/normalize.h"
#include "internal/provider/openai/internal.h"
#include "internal/provider/schema.h"

namespace vusk::openai::detail {
namespace {

using provider::Message;

// Where a message's JSON text goes: into a string, or only counted, so that the body's size is
// known before it is sent without encoding a long conversation twice.
struct TextOut {
  std::string& out;
  void Raw(std::string_view text) { out.append(text); }
  void Quoted(std::string_view text) { json::AppendQuoted(out, text); }
};
struct CountOut {
  size_t n = 0;
  void Raw(std::string_view text) { n += text.size(); }
  void Quoted(std::string_view text) { n += json::QuotedSize(text); }
};

template <class Out>
void WriteContent(Out& out, const Settings& s, const Message& m) {
  if (s.vision && m.Role == provider::kRoleUser && !m.Images.empty()) {
    out.Raw("[");
    if (!m.Content.empty()) {
      out.Raw(R"({"type":"text","text":)");
      out.Quoted(m.Content);
      out.Raw("},");
    }
    for (size_t i = 0; i < m.Images.size(); ++i) {
      out.Raw(i > 0 ? R"(,{"type":"image_url","image_url":{"url":)" : R"({"type":"image_url","image_url":{"url":)");
      out.Quoted(m.Images[i]);
      if (!s.vision_detail.empty()) {
        out.Raw(R"(,"detail":)");
        out.Quoted(s.vision_detail);
      }
      out.Raw("}}");
    }
    out.Raw("]");
    return;
  }
  if (m.Role == provider::kRoleAssistant && !m.ToolCalls.empty() && m.Content.empty()) {
    out.Raw("null");
    return;
  }
  out.Quoted(m.Content);
}

// One message of "messages", spelled as the general writer spells its record: keys in this
// order, empty optional fields left out, strings escaped as everywhere else.
template <class Out>
void WriteChatMessage(Out& out, const Settings& s, const Message& m) {
  out.Raw(R"({"role":)");
  out.Quoted(m.Role);
  out.Raw(R"(,"content":)");
  WriteContent(out, s, m);
  if (s.deepseek && m.Role == provider::kRoleAssistant && !m.ToolCalls.empty() && !m.ReasoningContent.empty()) {
    out.Raw(R"(,"reasoning_content":)");
    out.Quoted(m.ReasoningContent);
  }
  if (!m.ToolCalls.empty()) {
    out.Raw(R"(,"tool_calls":[)");
    for (size_t i = 0; i < m.ToolCalls.size(); ++i) {
      const auto& c = m.ToolCalls[i];
      if (i > 0) out.Raw(",");
      out.Raw("{");
      if (!c.ID.empty()) {
        out.Raw(R"("id":)");
        out.Quoted(c.ID);
        out.Raw(",");
      }
      out.Raw(R"("type":"function","function":{"name":)");
      out.Quoted(c.Name);
      out.Raw(R"(,"arguments":)");
      out.Quoted(c.Arguments);
      out.Raw("}}");
    }
    out.Raw("]");
  }
  if (!m.ToolCallID.empty()) {
    out.Raw(R"(,"tool_call_id":)");
    out.Quoted(m.ToolCallID);
  }
  if (!m.Name.empty()) {
    out.Raw(R"(,"name":)");
    out.Quoted(m.Name);
  }
  out.Raw("}");
}

// The "tools" array as JSON text. The steps of a turn send the same tools, so the text last
// built is kept and shared while the list is the same.
Result<std::shared_ptr<const std::string>> ToolsJSON(const std::vector<provider::ToolSchema>& list) {
  static std::mutex mu;
  static std::vector<provider::ToolSchema> last_list;
  static std::shared_ptr<const std::string> last_json;
  std::lock_guard lock(mu);
  if (last_json && last_list == list) return last_json;
  // Spelled as the writer spells the array of {"type":"function","function":{...}}: the
  // parameters go in compacted once, not compacted again as a raw value inside a written one.
  std::string tools = "[";
  for (const auto& t : list) {
    if (tools.size() > 1) tools += ',';
    tools += R"({"type":"function","function":{"name":)";
    tools += json::QuoteString(t.Name);
    if (!t.Description.empty()) {
      tools += R"(,"description":)";
      tools += json::QuoteString(t.Description);
    }
    if (!t.Parameters.empty()) {
      auto compact = json::Compact(t.Parameters, /*escape_html=*/true);
      if (!compact.ok()) return compact.error();
      tools += R"(,"parameters":)";
      tools += *compact;
    }
    tools += "}}";
  }
  tools += ']';
  last_json = std::make_shared<const std::string>(std::move(tools));
  last_list = list;
  return last_json;
}

}  // namespace

Result<std::shared_ptr<const netclient::BodySource>> BuildRequestSource(const Settings& s,
                                                                        const provider::Request& req) {
  std::shared_ptr<const std::vector<Message>> list = req.Messages.Share();
  if (!list) list = std::make_shared<const std::vector<Message>>();
  std::vector<Message> storage;
  if (&provider::NormalizeMessagesView(*list, storage) != list.get()) {
    list = std::make_shared<const std::vector<Message>>(std::move(storage));
  }
  json::Value body = json::Value::object();
  body["model"] = s.model;
  body["messages"] = json::Raw("[]");
  std::shared_ptr<const std::string> tools;
  if (!req.Tools.empty()) {
    tools = VUSK_TRY(ToolsJSON(req.Tools));
    // A place for the kept tools text, spliced in below: the writer would only compact again
    // what it wrote itself.
    body["tools"] = json::Raw("[]");
  }
  body["stream"] = true;
  body["stream_options"] = {{"include_usage", true}};
  if (req.Temperature != 0) body["temperature"] = req.Temperature;
  if (req.MaxTokens != 0) body["max_tokens"] = req.MaxTokens;
  if (!s.effort.empty() && !s.minimax) body["reasoning_effort"] = s.effort;
  if (s.deepseek) {
    body["thinking"] = {{"type", "enabled"}};
  } else if (s.minimax) {
    body["thinking"] = {{"type", s.effort.empty() ? std::string("adaptive") : s.effort}};
  }
  json::WriteOptions options;
  options.trailing_newline = true;
  // The frame around the messages; each message is written as the whole document would write
  // it, so a long conversation is never encoded whole in memory. The key comes right after the
  // model's string, in which no unescaped quote can stand, and the tools right after them.
  const std::string frame = VUSK_TRY(json::Write(body, options));
  constexpr std::string_view kSlot = R"(,"messages":[])";
  const size_t slot = frame.find(kSlot);
  if (slot == std::string::npos) return Error::New("request frame lacks its messages");
  auto head = std::make_shared<const std::string>(frame.substr(0, slot + kSlot.size() - 1));
  std::string tail_text = frame.substr(slot + kSlot.size() - 1);
  if (tools) {
    constexpr std::string_view kToolsSlot = R"(],"tools":[])";
    if (tail_text.compare(0, kToolsSlot.size(), kToolsSlot) != 0) {
      return Error::New("request frame lacks its tools");
    }
    std::string spliced;
    spliced.reserve(tail_text.size() + tools->size());
    spliced.append(kToolsSlot.substr(0, kToolsSlot.size() - 2));
    spliced.append(*tools);
    spliced.append(tail_text, kToolsSlot.size());
    tail_text = std::move(spliced);
  }
  auto tail = std::make_shared<const std::string>(std::move(tail_text));
  // Sized by counting, then each message written once, as it is sent: a long conversation is
  // neither held encoded whole in memory nor encoded twice.
  std::vector<size_t> sizes(list->size() + 2);
  sizes.front() = head->size();
  sizes.back() = tail->size();
  for (size_t i = 0; i < list->size(); ++i) {
    CountOut count;
    if (i > 0) count.Raw(",");
    WriteChatMessage(count, s, (*list)[i]);
    sizes[i + 1] = count.n;
  }
  auto counted = std::make_shared<const std::vector<size_t>>(sizes);
  return netclient::BodyOfPieces(std::move(sizes), [s, list, head, tail, counted](size_t i) {
    const size_t n = list->size();
    if (i == 0) return *head;
    if (i == n + 1) return *tail;
    std::string text;
    text.reserve((*counted)[i]);
    TextOut out{text};
    if (i > 1) out.Raw(",");
    WriteChatMessage(out, s, (*list)[i - 1]);
    return text;
  });
}

Result<std::string> BuildRequestBody(const Settings& s, const provider::Request& req) {
  auto source = VUSK_TRY(BuildRequestSource(s, req));
  std::string out(static_cast<size_t>(source->Size), '\0');
  netclient::BodySource::Reader read = source->Open();
  size_t at = 0;
  while (at < out.size()) {
    const size_t n = read(out.data() + at, out.size() - at);
    if (n == 0) break;
    at += n;
  }
  out.resize(at);
  return out;
}

}  // namespace vusk::openai::detail
