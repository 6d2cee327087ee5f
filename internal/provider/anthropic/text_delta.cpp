/*
 * Reads the text of a plain text_delta event with a cursor, without building a JSON tree.
 * ReadTextDelta walks the outer object, passes "delta" to ReadDelta and checks "index" with
 * PlainIndex. On any doubt it returns nothing and the caller parses the event in full, so a
 * needless refusal costs only time.
 */
#include "internal/provider/anthropic/text_delta.h"

#include "internal/base/format.h"
#include "internal/provider/event_fields.h"
#include "internal/provider/plain_event.h"

namespace vusk::anthropic::detail {
namespace {

using provider::plain::Cursor;
using provider::plain::FirstTime;
using provider::plain::IsNull;

// An index the parsed reading takes: absent, null, or a whole number up to the largest count.
bool PlainIndex(std::string_view value) {
  if (IsNull(value)) return true;
  // At most 16 digits, so the sum below cannot overflow.
  if (value.empty() || value.size() > 16) return false;
  int64_t n = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  // "0" passes but "07" does not, as JSON allows no leading zeros.
  return n <= provider::event::kMaxCount && (value.size() == 1 || value.front() != '0');
}

bool ReadDelta(Cursor& c, std::string& text) {
  if (c.Peek() != '{' || !c.EnterObject()) return false;
  bool type = false, has_text = false;
  std::string_view key;
  while (c.NextKey(key)) {
    if (key == "type") {
      if (!FirstTime(type) || !c.StringIs("text_delta")) return false;
    } else if (key == "text") {
      if (!FirstTime(has_text) || !c.String(text)) return false;
    } else if (!c.Skip()) {
      return false;
    }
  }
  // The type is required, the text is not: without it the result is an empty string.
  return c.ok() && type;
}

}  // namespace

std::optional<std::string> ReadTextDelta(std::string_view payload) {
  if (!IsValidUtf8(payload)) return std::nullopt;
  Cursor c(payload);
  if (!c.EnterObject()) return std::nullopt;
  bool type = false, index = false, delta = false;
  std::string text;
  std::string_view key;
  while (c.NextKey(key)) {
    if (key == "type") {
      if (!FirstTime(type) || !c.StringIs("content_block_delta")) return std::nullopt;
    } else if (key == "index") {
      std::string_view value;
      if (!FirstTime(index) || !c.Skip(value) || !PlainIndex(value)) return std::nullopt;
    } else if (key == "delta") {
      if (!FirstTime(delta) || !ReadDelta(c, text)) return std::nullopt;
    } else if (!c.Skip()) {
      return std::nullopt;
    }
  }
  // Keys may come in any order, so the required ones are checked at the end.
  if (!c.Done() || !type || !delta) return std::nullopt;
  return text;
}

}  // namespace vusk::anthropic::detail
