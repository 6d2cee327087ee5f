#include "internal/provider/normalize.h"

#include <nlohmann/json.hpp>

#include <map>
#include <set>

namespace vusk::provider {
namespace {

bool ValidJSON(std::string_view text) { return nlohmann::json::accept(text); }

bool HasCalls(const Message& m) { return m.Role == kRoleAssistant && !m.ToolCalls.empty(); }

// [begin, end) of the tool run after the message at `i`.
size_t RunEnd(const std::vector<Message>& msgs, size_t i) {
  size_t j = i + 1;
  while (j < msgs.size() && msgs[j].Role == kRoleTool) j++;
  return j;
}

bool NeedsArgRepair(const std::vector<ToolCall>& calls) {
  for (const auto& c : calls) {
    if (!c.Arguments.empty() && !ValidJSON(c.Arguments)) return true;
  }
  return false;
}

bool TurnWellFormed(const std::vector<Message>& msgs, size_t i, size_t end) {
  const auto& calls = msgs[i].ToolCalls;
  if (end - i - 1 != calls.size()) return false;
  for (size_t k = 0; k < calls.size(); k++) {
    if (calls[k].Name.empty() || msgs[i + 1 + k].ToolCallID != calls[k].ID) return false;
  }
  return true;
}

bool FastPath(const std::vector<Message>& msgs, bool drop_orphans) {
  for (size_t i = 0; i < msgs.size();) {
    if (HasCalls(msgs[i])) {
      size_t end = RunEnd(msgs, i);
      if (!TurnWellFormed(msgs, i, end) || NeedsArgRepair(msgs[i].ToolCalls)) return false;
      i = end;
      continue;
    }
    if (drop_orphans && msgs[i].Role == kRoleTool) return false;
    i++;
  }
  return true;
}

bool IDsDistinct(const std::vector<ToolCall>& calls) {
  std::set<std::string_view> seen;
  for (const auto& c : calls) {
    if (c.ID.empty() || !seen.insert(c.ID).second) return false;
  }
  return true;
}

Message Synthetic(const ToolCall& call) {
  Message m;
  m.Role = kRoleTool;
  m.ToolCallID = call.ID;
  m.Name = call.Name;
  m.Content = std::string(kInterruptedToolResult);
  return m;
}

std::vector<ToolCall> BackfillNames(const std::vector<ToolCall>& in, const Message* results, size_t n) {
  std::vector<ToolCall> calls = in;
  bool any_missing = false;
  for (const auto& c : calls) any_missing = any_missing || c.Name.empty();
  if (!any_missing) return calls;
  if (IDsDistinct(calls)) {
    std::map<std::string, std::string> names;
    for (size_t k = 0; k < n; k++) {
      if (!results[k].Name.empty()) names[results[k].ToolCallID] = results[k].Name;
    }
    for (auto& c : calls) {
      if (!c.Name.empty()) continue;
      if (auto it = names.find(c.ID); it != names.end()) c.Name = it->second;
    }
    return calls;
  }
  size_t k = 0;
  for (auto& c : calls) {
    if (!c.Name.empty()) continue;
    if (k < n) c.Name = results[k].Name;
    k++;
  }
  return calls;
}

void RepairArgs(std::vector<ToolCall>& calls) {
  for (auto& c : calls) {
    if (!c.Arguments.empty() && !ValidJSON(c.Arguments)) c.Arguments = CloseTruncatedJSON(c.Arguments);
  }
}

void PairResults(const std::vector<ToolCall>& calls, const Message* results, size_t n,
                 std::vector<Message>& out) {
  if (IDsDistinct(calls)) {
    std::map<std::string_view, const Message*> by_id;
    for (size_t k = 0; k < n; k++) by_id[results[k].ToolCallID] = &results[k];
    for (const auto& c : calls) {
      auto it = by_id.find(c.ID);
      out.push_back(it != by_id.end() ? *it->second : Synthetic(c));
    }
    return;
  }
  for (size_t k = 0; k < calls.size(); k++) {
    if (k < n) {
      Message m = results[k];
      m.ToolCallID = calls[k].ID;
      out.push_back(std::move(m));
    } else {
      out.push_back(Synthetic(calls[k]));
    }
  }
}

void SessionResults(const std::vector<ToolCall>& calls, const Message* results, size_t n,
                    std::vector<Message>& out) {
  for (size_t k = 0; k < n; k++) out.push_back(results[k]);
  if (IDsDistinct(calls)) {
    std::set<std::string_view> answered;
    for (size_t k = 0; k < n; k++) answered.insert(results[k].ToolCallID);
    for (const auto& c : calls) {
      if (answered.count(c.ID) == 0) out.push_back(Synthetic(c));
    }
    return;
  }
  for (size_t k = n; k < calls.size(); k++) out.push_back(Synthetic(calls[k]));
}

std::vector<Message> FullPass(const std::vector<Message>& msgs, bool drop_orphans) {
  std::vector<Message> out;
  out.reserve(msgs.size());
  for (size_t i = 0; i < msgs.size();) {
    const Message& m = msgs[i];
    if (HasCalls(m)) {
      size_t end = RunEnd(msgs, i);
      const Message* results = msgs.data() + i + 1;
      size_t n = end - i - 1;
      Message assistant = m;
      assistant.ToolCalls = BackfillNames(m.ToolCalls, results, n);
      RepairArgs(assistant.ToolCalls);
      std::vector<ToolCall> calls = assistant.ToolCalls;
      out.push_back(std::move(assistant));
      if (drop_orphans) {
        PairResults(calls, results, n, out);
      } else {
        SessionResults(calls, results, n, out);
      }
      i = end;
      continue;
    }
    if (m.Role == kRoleTool && drop_orphans) {
      i++;
      continue;
    }
    out.push_back(m);
    i++;
  }
  return out;
}

std::vector<Message> Normalize(std::vector<Message> msgs, bool drop_orphans) {
  if (FastPath(msgs, drop_orphans)) return msgs;
  return FullPass(msgs, drop_orphans);
}

}  // namespace

std::vector<Message> NormalizeMessages(std::vector<Message> messages) {
  return Normalize(std::move(messages), true);
}

std::vector<Message> SanitizeToolPairing(std::vector<Message> messages) {
  return Normalize(std::move(messages), true);
}

std::vector<Message> NormalizeSessionMessages(std::vector<Message> messages) {
  return Normalize(std::move(messages), false);
}

const std::vector<Message>& NormalizeMessagesView(const std::vector<Message>& in,
                                                  std::vector<Message>& storage,
                                                  bool drop_orphan_results) {
  if (FastPath(in, drop_orphan_results)) return in;
  storage = FullPass(in, drop_orphan_results);
  return storage;
}

std::string CloseTruncatedJSON(std::string_view text) {
  bool in_string = false;
  bool escaped = false;
  std::string stack;
  for (char c : text) {
    if (in_string) {
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    if (c == '"') {
      in_string = true;
    } else if (c == '{') {
      stack.push_back('}');
    } else if (c == '[') {
      stack.push_back(']');
    } else if ((c == '}' || c == ']') && !stack.empty()) {
      stack.pop_back();
    }
  }
  std::string out(text);
  if (in_string && escaped) out.pop_back();
  if (in_string) out.push_back('"');
  size_t end = out.find_last_not_of(" \t\r\n");
  std::string_view trimmed = end == std::string::npos ? std::string_view() : std::string_view(out).substr(0, end + 1);
  if (!trimmed.empty() && trimmed.back() == ',') {
    out = std::string(trimmed.substr(0, trimmed.size() - 1));
  } else if (!trimmed.empty() && trimmed.back() == ':') {
    out = std::string(trimmed) + "null";
  }
  for (auto it = stack.rbegin(); it != stack.rend(); ++it) out.push_back(*it);
  if (ValidJSON(out)) return out;
  return "{}";
}

}  // namespace vusk::provider
