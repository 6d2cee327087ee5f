#include "internal/provider/anthropic/text_delta.h"

#include "internal/base/format.h"
#include "internal/provider/event_fields.h"
#include "internal/provider/plain_event.h"

namespace vusk::anthropic::detail {
namespace {

using provider::plain::FirstTime;
using provider::plain::IsNull;
using provider::plain::Members;
using provider::plain::StringOrNull;

// A string member whose value is exactly `want`.
bool IsString(std::string_view value, std::string_view want) {
  std::string text;
  return StringOrNull(value, text) && !IsNull(value) && text == want;
}

// An index the parsed reading takes: absent, null, or a whole number up to the largest count.
bool PlainIndex(std::string_view value) {
  if (IsNull(value)) return true;
  if (value.empty() || value.size() > 16) return false;
  int64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  return n <= provider::event::kMaxCount && (value.size() == 1 || value.front() != '0');
}

bool ReadDelta(std::string_view v, std::string& text) {
  Members m(v, 0);
  m.set_depth(1);
  if (!m.ok()) return false;
  bool type = false, has_text = false;
  std::string key;
  std::string_view value;
  while (m.Next(key, value)) {
    if (key == "type") {
      if (!FirstTime(type) || !IsString(value, "text_delta")) return false;
    } else if (key == "text") {
      if (!FirstTime(has_text) || !StringOrNull(value, text)) return false;
    }
  }
  return m.ok() && type;
}

}  // namespace

std::optional<std::string> ReadTextDelta(std::string_view payload) {
  if (!IsValidUtf8(payload) || provider::plain::MayOverflowANumber(payload)) return std::nullopt;
  Members m(payload, 0);
  if (!m.ok()) return std::nullopt;
  bool type = false, index = false, delta = false;
  std::string text;
  std::string key;
  std::string_view value;
  while (m.Next(key, value)) {
    if (key == "type") {
      if (!FirstTime(type) || !IsString(value, "content_block_delta")) return std::nullopt;
    } else if (key == "index") {
      if (!FirstTime(index) || !PlainIndex(value)) return std::nullopt;
    } else if (key == "delta") {
      if (!FirstTime(delta) || value.empty() || value.front() != '{' || !ReadDelta(value, text)) return std::nullopt;
    }
  }
  if (!m.ok() || !type || !delta || json::SkipSpace(payload, m.end()) != payload.size()) return std::nullopt;
  return text;
}

}  // namespace vusk::anthropic::detail
