#include "internal/provider/openai/text_delta.h"

#include "internal/base/format.h"
#include "internal/base/json_raw.h"
#include "internal/provider/plain_event.h"

namespace vusk::openai::detail {
namespace {

using provider::plain::FirstTime;
using provider::plain::IsNull;
using provider::plain::MayOverflowANumber;
using provider::plain::Members;
using provider::plain::StringOrNull;

bool ReadDelta(std::string_view v, size_t depth, TextDelta& out) {
  Members m(v, 0);
  m.set_depth(depth);
  if (!m.ok()) return false;
  bool content = false, reasoning = false;
  std::string key;
  std::string_view value;
  while (m.Next(key, value)) {
    if (key == "content") {
      if (!FirstTime(content) || !StringOrNull(value, out.content)) return false;
    } else if (key == "reasoning_content") {
      if (!FirstTime(reasoning) || !StringOrNull(value, out.reasoning)) return false;
    } else if (key == "tool_calls") {
      if (!IsNull(value)) return false;
    }
  }
  return m.ok();
}

bool ReadChoice(std::string_view v, TextDelta& out) {
  Members m(v, 0);
  m.set_depth(2);
  if (!m.ok()) return false;
  bool finish = false, delta = false;
  std::string key;
  std::string_view value;
  while (m.Next(key, value)) {
    if (key == "finish_reason") {
      if (!FirstTime(finish) || !StringOrNull(value, out.finish_reason)) return false;
    } else if (key == "delta") {
      if (!FirstTime(delta)) return false;
      if (IsNull(value)) continue;
      if (value.front() != '{' || !ReadDelta(value, 3, out)) return false;
      out.has_delta = true;
    }
  }
  return m.ok();
}

// The first element of the array `v`; empty when the array is.
std::optional<std::string_view> FirstElement(std::string_view v) {
  size_t pos = json::SkipSpace(v, 1);
  if (pos < v.size() && v[pos] == ']') return std::string_view();
  auto end = json::ScanValue(v, pos, 2);
  if (!end.ok()) return std::nullopt;
  return v.substr(pos, *end - pos);
}

}  // namespace

std::optional<TextDelta> ReadTextDelta(std::string_view payload) {
  if (!IsValidUtf8(payload) || MayOverflowANumber(payload)) return std::nullopt;
  Members m(payload, 0);
  if (!m.ok()) return std::nullopt;
  TextDelta out;
  bool choices = false;
  std::string key;
  std::string_view value;
  while (m.Next(key, value)) {
    if (key == "error" || key == "usage") {
      if (!IsNull(value)) return std::nullopt;
    } else if (key == "choices") {
      if (!FirstTime(choices)) return std::nullopt;
      if (IsNull(value)) continue;
      if (value.front() != '[') return std::nullopt;
      auto first = FirstElement(value);
      if (!first) return std::nullopt;
      if (first->empty()) continue;
      if (first->front() != '{' || !ReadChoice(*first, out)) return std::nullopt;
      out.has_choice = true;
    }
  }
  if (!m.ok() || json::SkipSpace(payload, m.end()) != payload.size()) return std::nullopt;
  return out;
}

}  // namespace vusk::openai::detail
