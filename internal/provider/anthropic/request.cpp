/*
 * Turns a provider request into the JSON body in one pass over the normalised messages. System
 * messages collect in an array of their own, while user, tool and assistant messages go through
 * Append, which joins neighbours of the same role. Cache markers are set once all blocks exist,
 * and only then are the arrays moved into the body. Arguments or a schema that json::Compact
 * refuses fail the whole build.
 */
#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/base/json_raw.h"
#include "internal/provider/anthropic/internal.h"
#include "internal/provider/normalize.h"
#include "internal/provider/provider.h"
#include "internal/provider/schema.h"

namespace vusk::anthropic::detail {
namespace {

using provider::Message;

const json::Value kEphemeral = {{"type", "ephemeral"}};

struct ApiMessage {
  std::string role;
  json::Value blocks = json::Value::array();
};

// Two tool results followed by a user text become one "user" message with three blocks. A message
// is created only together with its first block, so none is ever empty.
void Append(std::vector<ApiMessage>& out, const std::string& role, json::Value block) {
  if (out.empty() || out.back().role != role) out.push_back(ApiMessage{role});
  out.back().blocks.push_back(std::move(block));
}

json::Value TextBlock(const std::string& text) { return {{"type", "text"}, {"text", text}}; }

// Arguments are stored as text but sent as a JSON value, so they are inserted raw, not as a quoted
// string. A call without arguments sends an empty object.
Result<json::Value> RawInput(const std::string& raw) {
  if (raw.empty()) return json::Raw("{}");
  auto compact = VUSK_TRY(json::Compact(raw, /*escape_html=*/true));
  return json::Raw(compact);
}

}  // namespace

Result<std::string> BuildRequestBody(const Settings& s, const provider::Request& req) {
  std::vector<Message> storage;
  // The returned reference may point into storage, which therefore has to live as long as the
  // messages are used.
  const auto& messages = provider::NormalizeMessagesView(req.Messages, storage);
  json::Value system = json::Value::array();
  std::vector<ApiMessage> api;
  for (const auto& m : messages) {
    if (m.Role == provider::kRoleSystem) {
      if (!m.Content.empty()) system.push_back(TextBlock(m.Content));
    } else if (m.Role == provider::kRoleUser) {
      if (!m.Content.empty()) Append(api, "user", TextBlock(m.Content));
      if (s.vision) {
        for (const auto& image : m.Images) {
          auto parsed = provider::ParseImageDataURL(image);
          // An image that cannot be parsed is left out, and the rest of the message still goes.
          if (!parsed) continue;
          json::Value source = {{"type", "base64"}, {"media_type", parsed->first}, {"data", parsed->second}};
          Append(api, "user", {{"type", "image"}, {"source", std::move(source)}});
        }
      }
    } else if (m.Role == provider::kRoleTool) {
      json::Value block = json::Value::object();
      block["type"] = "tool_result";
      block["tool_use_id"] = m.ToolCallID;
      block["content"] = m.Content.empty() ? std::string("(no output)") : m.Content;
      Append(api, "user", std::move(block));
    } else if (m.Role == provider::kRoleAssistant) {
      std::vector<json::Value> blocks;
      // A thinking block needs both its text and its signature, and it comes before the text and
      // tool calls of its turn.
      if (!s.thinking.empty() && !m.ReasoningContent.empty() && !m.ReasoningSignature.empty()) {
        blocks.push_back({{"type", "thinking"}, {"thinking", m.ReasoningContent}, {"signature", m.ReasoningSignature}});
      }
      if (!m.Content.empty()) blocks.push_back(TextBlock(m.Content));
      for (const auto& c : m.ToolCalls) {
        json::Value block = json::Value::object();
        block["type"] = "tool_use";
        if (!c.ID.empty()) block["id"] = c.ID;
        if (!c.Name.empty()) block["name"] = c.Name;
        auto input = RawInput(c.Arguments);
        if (!input.ok()) return input.error();
        block["input"] = std::move(*input);
        blocks.push_back(std::move(block));
      }
      // An assistant message with no blocks adds nothing, so the user messages around it merge
      // into one.
      for (auto& b : blocks) Append(api, "assistant", std::move(b));
    }
  }
  json::Value tools = json::Value::array();
  for (const auto& t : req.Tools) {
    json::Value tool = json::Value::object();
    tool["name"] = t.Name;
    if (!t.Description.empty()) tool["description"] = t.Description;
    if (t.Parameters.empty()) {
      tool["input_schema"] = json::Raw("{\"type\":\"object\",\"properties\":{}}");
    } else {
      auto compact = json::Compact(t.Parameters, /*escape_html=*/true);
      if (!compact.ok()) return compact.error();
      tool["input_schema"] = json::Raw(*compact);
    }
    tools.push_back(std::move(tool));
  }
  // The API caches a prefix in the order tools, system, messages, so a marker on the last system
  // block covers the tools as well. This has to run before the arrays are moved out below.
  if (!system.empty()) {
    system.back()["cache_control"] = kEphemeral;
  } else if (!tools.empty()) {
    tools.back()["cache_control"] = kEphemeral;
  }
  if (!api.empty() && !api.back().blocks.empty()) api.back().blocks.back()["cache_control"] = kEphemeral;

  json::Value body = json::Value::object();
  body["model"] = s.model;
  // Zero and negative values mean the default of 32768.
  body["max_tokens"] = req.MaxTokens < 1 ? kDefaultMaxTokens : req.MaxTokens;
  if (!system.empty()) body["system"] = std::move(system);
  json::Value list = json::Value::array();
  for (auto& m : api) list.push_back({{"role", m.role}, {"content", std::move(m.blocks)}});
  body["messages"] = std::move(list);
  if (!tools.empty()) body["tools"] = std::move(tools);
  if (s.thinking == "adaptive") {
    body["thinking"] = {{"type", "adaptive"}, {"display", "summarized"}};
    // An effort is sent only along with adaptive thinking.
    if (!s.effort.empty()) body["output_config"] = {{"effort", s.effort}};
  }
  body["stream"] = true;
  json::WriteOptions options;
  options.trailing_newline = true;
  return json::Write(body, options);
}

}  // namespace vusk::anthropic::detail
