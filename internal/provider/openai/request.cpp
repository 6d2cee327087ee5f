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
// built is kept and reused while the list is the same.
Result<std::string> ToolsJSON(const std::vector<provider::ToolSchema>& list) {
  static std::mutex mu;
  static std::vector<provider::ToolSchema> last_list;
  static std::string last_json;
  std::lock_guard lock(mu);
  if (!last_json.empty() && last_list == list) return last_json;
  json::Value tools = json::Value::array();
  for (const auto& t : list) {
    json::Value fn = json::Value::object();
    fn["name"] = t.Name;
    if (!t.Description.empty()) fn["description"] = t.Description;
    if (!t.Parameters.empty()) {
      auto compact = json::Compact(t.Parameters, /*escape_html=*/true);
      if (!compact.ok()) return compact.error();
      fn["parameters"] = json::Raw(*compact);
    }
    tools.push_back({{"type", "function"}, {"function", std::move(fn)}});
  }
  last_json = VUSK_TRY(json::Write(tools));
  last_list = list;
  return last_json;
}

}  // namespace

Result<std::string> BuildRequestBody(const Settings& s, const provider::Request& req) {
  std::vector<Message> storage;
  const auto& messages = provider::NormalizeMessagesView(req.Messages, storage);
  json::Value body = json::Value::object();
  body["model"] = s.model;
  json::Value list = json::Value::array();
  for (const auto& m : messages) list.push_back(ChatMessage(s, m));
  body["messages"] = std::move(list);
  if (!req.Tools.empty()) body["tools"] = json::Raw(VUSK_TRY(ToolsJSON(req.Tools)));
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
  return json::Write(body, options);
}

}  // namespace vusk::openai::detail
