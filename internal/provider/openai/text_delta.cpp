/*
 * Walks the payload once with a cursor and fills a single TextDelta, descending from the event to
 * its first choice and that choice's delta. Any helper returning false makes ReadTextDelta give up
 * and drop the partial result, so the caller can parse the same payload from the start.
 */
#include "internal/provider/openai/text_delta.h"

#include "internal/base/format.h"
#include "internal/base/json_raw.h"
#include "internal/provider/plain_event.h"

namespace vusk::openai::detail {
namespace {

using provider::plain::Cursor;
using provider::plain::FirstTime;

bool ReadDelta(Cursor& c, TextDelta& out) {
  if (!c.EnterObject()) return false;
  bool content = false, reasoning = false;
  std::string_view key;
  while (c.NextKey(key)) {
    if (key == "content") {
      // A second "content" key is refused, not merged or overwritten, which leaves the choice
      // between the two to the full parser.
      if (!FirstTime(content) || !c.String(out.content)) return false;
    } else if (key == "reasoning_content") {
      if (!FirstTime(reasoning) || !c.String(out.reasoning)) return false;
    } else if (key == "tool_calls") {
      if (!c.Null()) return false;
    } else if (!c.Skip()) {
      return false;
    }
  }
  // The loop can also end on malformed input, so ok() decides whether the object was read.
  return c.ok();
}

bool ReadChoice(Cursor& c, TextDelta& out) {
  if (!c.EnterObject()) return false;
  bool finish = false, delta = false;
  std::string_view key;
  while (c.NextKey(key)) {
    if (key == "finish_reason") {
      if (!FirstTime(finish) || !c.String(out.finish_reason)) return false;
    } else if (key == "delta") {
      if (!FirstTime(delta)) return false;
      // A null delta leaves has_delta false, and the rest of the choice is still read.
      if (c.Null()) continue;
      if (c.Peek() != '{' || !ReadDelta(c, out)) return false;
      out.has_delta = true;
    } else if (!c.Skip()) {
      return false;
    }
  }
  return c.ok();
}

// choices[0] is read; the choices after it are only checked.
bool ReadChoices(Cursor& c, TextDelta& out) {
  if (!c.EnterArray()) return false;
  while (c.NextElement()) {
    if (out.has_choice) {
      if (!c.Skip()) return false;
      continue;
    }
    // The first element must be an object: [7] is refused, while a 7 after a good first choice is
    // skipped.
    if (c.Peek() != '{' || !ReadChoice(c, out)) return false;
    out.has_choice = true;
  }
  return c.ok();
}

}  // namespace

std::optional<TextDelta> ReadTextDelta(std::string_view payload) {
  // Checked over the whole payload, so bad bytes inside a skipped member are refused too.
  if (!IsValidUtf8(payload)) return std::nullopt;
  Cursor c(payload);
  if (!c.EnterObject()) return std::nullopt;
  TextDelta out;
  bool choices = false;
  std::string_view key;
  while (c.NextKey(key)) {
    if (key == "error" || key == "usage") {
      if (!c.Null()) return std::nullopt;
    } else if (key == "choices") {
      if (!FirstTime(choices)) return std::nullopt;
      if (c.Null()) continue;
      if (c.Peek() != '[' || !ReadChoices(c, out)) return std::nullopt;
    } else if (!c.Skip()) {
      return std::nullopt;
    }
  }
  // Text after the closing brace refuses the event, even though everything before it was read.
  if (!c.Done()) return std::nullopt;
  return out;
}

}  // namespace vusk::openai::detail
