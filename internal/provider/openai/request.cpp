#include <fmt/format.h>

#include <mutex>
#include <vector>

#include "internal/base/json.h"
#include "internal/base/json_raw.h"
#include "internal/provider/normalize.h"
#include "internal/provider/openai/internal.h"
#include "internal/provider/schema.h"

namespace vusk::openai::detail {
namespace {

using provider::Message;

json::Value ChatContent(const Settings& s, const Message& m) {
  if (s.vision && m.Role == provider::kRoleUser && !m.Images.empty()) {
    json::Value parts = json::Value::array();
    if (!m.Content.empty()) parts.push_back({{"type", "text"}, {"text", m.Content}});
    for (const auto& image : m.Images) {
      json::Value url = {{"url", image}};
      if (!s.vision_detail.empty()) url["detail"] = s.vision_detail;
      parts.push_back({{"type", "image_url"}, {"image_url", std::move(url)}});
    }
    return parts;
  }
  if (m.Role == provider::kRoleAssistant && !m.ToolCalls.empty() && m.Content.empty()) return nullptr;
  return m.Content;
}

json::Value ChatMessage(const Settings& s, const Message& m) {
  json::Value out = json::Value::object();
  out["role"] = m.Role;
  out["content"] = ChatContent(s, m);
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

// Messages written while sizing the body are kept for sending up to this many bytes in all;
// past it the rest are written again as they are sent, so a long conversation is never held
// encoded whole in memory.
constexpr size_t kKeptMessageBytes = size_t{1} << 20;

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
  auto message = [s, list](size_t i) -> Result<std::string> {
    std::string out = i > 0 ? "," : "";
    out += VUSK_TRY(json::Write(ChatMessage(s, (*list)[i])));
    return out;
  };
  std::vector<size_t> sizes(list->size() + 2);
  sizes.front() = head->size();
  sizes.back() = tail->size();
  auto kept = std::make_shared<std::vector<std::string>>();
  size_t kept_bytes = 0;
  for (size_t i = 0; i < list->size(); ++i) {
    std::string text = VUSK_TRY(message(i));
    sizes[i + 1] = text.size();
    kept_bytes += text.size();
    if (kept_bytes <= kKeptMessageBytes) kept->push_back(std::move(text));
  }
  std::shared_ptr<const std::vector<std::string>> kept_view = std::move(kept);
  return netclient::BodyOfPieces(std::move(sizes), [message, head, tail, kept_view, n = list->size()](size_t i) {
    if (i == 0) return *head;
    if (i == n + 1) return *tail;
    if (i - 1 < kept_view->size()) return (*kept_view)[i - 1];
    Result<std::string> text = message(i - 1);
    return text.ok() ? std::move(text).value() : std::string();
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
