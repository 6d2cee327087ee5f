#include "internal/provider/message_plain.h"

#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#include "internal/base/byte_scan.h"
#include "internal/base/format.h"
#include "internal/base/json_raw.h"
#include "internal/provider/plain_event.h"

namespace vusk::provider {
namespace {

// Calls `each` with the span of every element of the array `v` (already scanned whole); false
// when `v` is not an array or `each` refuses an element.
template <typename Each>
bool Elements(std::string_view v, Each&& each) {
  if (v.empty() || v.front() != '[') return false;
  size_t pos = json::SkipSpace(v, 1);
  if (pos < v.size() && v[pos] == ']') return true;
  for (;;) {
    auto end = json::ScanValue(v, pos);
    if (!end.ok() || !each(v.substr(pos, *end - pos))) return false;
    pos = json::SkipSpace(v, *end);
    if (pos >= v.size()) return false;
    if (v[pos] == ']') return true;
    if (v[pos] != ',') return false;
    pos = json::SkipSpace(v, pos + 1);
  }
}

// One object's reading: its fields, and whether what was read so far is the writer's form
// (the members in the writer's order, none it leaves out, none it never writes).
struct Reading {
  bool written = true;
  int last = -1;      // the writer's place of the member before
  uint64_t seen = 0;  // the known members read, by place

  // Notes the member at `place` in the writer's order (-1: one it never writes); false when it
  // was read before.
  bool Member(int place) {
    if (place <= last) written = false;
    last = place;
    if (place < 0) return true;
    if (seen & (uint64_t{1} << place)) return false;
    seen |= uint64_t{1} << place;
    return true;
  }
  // The writer always writes the members at the first `n` places.
  bool HasFirst(int n) const { return (seen & ((uint64_t{1} << n) - 1)) == (uint64_t{1} << n) - 1; }
};

// A plain integer literal of at most 18 digits, or null (the field keeps its zero value).
bool Integer(std::string_view v, int64_t& out, Reading& r, bool written_when_zero) {
  if (plain::IsNull(v)) {
    r.written = false;
    return true;
  }
  const bool negative = !v.empty() && v.front() == '-';
  std::string_view digits = v.substr(negative ? 1 : 0);
  if (digits.empty() || digits.size() > 18) return false;
  int64_t n = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + (c - '0');
  }
  out = negative ? -n : n;
  if ((n == 0 && negative) || (n == 0 && !written_when_zero)) r.written = false;
  return true;
}

// A string or null; the writer leaves empty texts out unless it always writes the field.
// (The message text was checked to be valid UTF-8 before it is read.)
bool Text(std::string_view v, std::string& out, Reading& r, bool written_when_empty = false) {
  if (!plain::StringOrNull(v, out, /*valid_utf8=*/true)) return false;
  if (plain::IsNull(v) || (out.empty() && !written_when_empty)) r.written = false;
  return true;
}

bool StringList(std::string_view v, std::vector<std::string>& out, Reading& r) {
  if (plain::IsNull(v)) {
    r.written = false;
    return true;
  }
  out.clear();
  const bool read = Elements(v, [&](std::string_view item) {
    if (item.empty() || item.front() != '"') return false;  // the parsed reading names the fault
    return plain::StringOrNull(item, out.emplace_back(), /*valid_utf8=*/true);
  });
  if (out.empty()) r.written = false;
  return read;
}

// A member the message does not know: skipped, as the parsed reading skips it, unless that
// reading would refuse it (a number past a double).
bool Skippable(std::string_view v, Reading& r) {
  r.written = false;
  return !plain::MayOverflowANumber(v);
}

// An escaped surrogate anywhere, in a key too: the parsed reading judges those its own way.
bool HasEscapedSurrogate(std::string_view s) {
  for (size_t i = s.find("\\u"); i != std::string_view::npos; i = s.find("\\u", i + 2)) {
    if (i + 2 < s.size() && (s[i + 2] == 'd' || s[i + 2] == 'D')) return true;
  }
  return false;
}

// The writer's place of `key` among `order`; -1 for a key it never writes.
template <size_t N>
int Place(const std::array<std::string_view, N>& order, std::string_view key) {
  for (size_t i = 0; i < N; ++i) {
    if (order[i] == key) return static_cast<int>(i);
  }
  return -1;
}

// Reads the members of the object `v` with `field(place, value, reading)`; a repeated key or a
// refused value ends the reading with false.
template <size_t N, typename Field>
bool Object(std::string_view v, const std::array<std::string_view, N>& order, Reading& r, Field&& field) {
  plain::Members members(v, 0);
  std::string key;
  std::string_view value;
  while (members.Next(key, value)) {
    const int place = Place(order, key);
    if (!r.Member(place)) return false;
    if (!(place < 0 ? Skippable(value, r) : field(place, value, r))) return false;
  }
  return members.ok() && json::SkipSpace(v, members.end()) == v.size();
}

constexpr std::array<std::string_view, 8> kToolCallOrder = {"id",        "name", "arguments", "path",
                                                            "artifacts", "diff", "added",     "removed"};
constexpr std::array<std::string_view, 6> kImageRefOrder = {"attachment_id", "media_type", "bytes",
                                                            "width",         "height",     "name"};
constexpr std::array<std::string_view, 9> kMessageOrder = {
    "role", "content", "images", "image_attachments", "reasoning_content", "reasoning_signature",
    "tool_calls", "tool_call_id", "name"};

bool ToolCallPlain(std::string_view v, ToolCall& call, Reading& outer) {
  if (plain::IsNull(v)) {
    outer.written = false;
    return true;
  }
  Reading r;
  const bool read = Object(v, kToolCallOrder, r, [&](int place, std::string_view value, Reading& in) {
    switch (place) {
      case 0: return Text(value, call.ID, in, true);
      case 1: return Text(value, call.Name, in, true);
      case 2: return Text(value, call.Arguments, in, true);
      case 3: return Text(value, call.Path, in);
      case 4: return StringList(value, call.Artifacts, in);
      case 5: return Text(value, call.Diff, in);
      case 6: return Integer(value, call.Added, in, false);
      default: return Integer(value, call.Removed, in, false);
    }
  });
  if (!r.written || !r.HasFirst(3)) outer.written = false;
  return read;
}

bool ImageRefPlain(std::string_view v, ImageAttachmentRef& ref, Reading& outer) {
  if (plain::IsNull(v)) {
    outer.written = false;
    return true;
  }
  Reading r;
  const bool read = Object(v, kImageRefOrder, r, [&](int place, std::string_view value, Reading& in) {
    switch (place) {
      case 0: return Text(value, ref.AttachmentID, in, true);
      case 1: return Text(value, ref.MediaType, in, true);
      case 2: return Integer(value, ref.Bytes, in, true);
      case 3: return Integer(value, ref.Width, in, true);
      case 4: return Integer(value, ref.Height, in, true);
      default: return Text(value, ref.Name, in);
    }
  });
  if (!r.written || !r.HasFirst(5)) outer.written = false;
  return read;
}

template <typename T, typename Read>
bool List(std::string_view v, std::vector<T>& out, Reading& r, Read read) {
  if (plain::IsNull(v)) {
    r.written = false;
    return true;
  }
  out.clear();
  const bool ok = Elements(v, [&](std::string_view item) { return read(item, out.emplace_back(), r); });
  if (out.empty()) r.written = false;
  return ok;
}

// The escapes the writer uses: the short ones, \u00XX in lower case for the other controls,
// and the HTML characters and line separators it always escapes.
bool WrittenEscape(std::string_view s, size_t i, size_t& length) {
  const char e = s[i + 1];
  if (e == '"' || e == '\\' || e == 'b' || e == 'f' || e == 'n' || e == 'r' || e == 't') {
    length = 2;
    return true;
  }
  if (e != 'u' || i + 6 > s.size()) return false;
  length = 6;
  const std::string_view hex = s.substr(i + 2, 4);
  if (hex == "003c" || hex == "003e" || hex == "0026" || hex == "2028" || hex == "2029") return true;
  if (hex.substr(0, 3) != "000" && hex.substr(0, 3) != "001") return false;
  const char last = hex[3];
  if (!((last >= '0' && last <= '9') || (last >= 'a' && last <= 'f'))) return false;
  const int code = (hex[2] - '0') * 16 + (last <= '9' ? last - '0' : last - 'a' + 10);
  return code != '\b' && code != '\f' && code != '\n' && code != '\r' && code != '\t';
}

// The bytes inside a string that the writer's form may spell otherwise.
constexpr bytescan::Stops kWrittenStops{0, {'"', '\\', '<', '>', '&', 0xE2}};

// True when no byte outside strings is white space and every string is written as the writer
// writes it (`text` is valid JSON in valid UTF-8).
bool WrittenBytes(std::string_view s) {
  bool in_string = false;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (!in_string) {
      if (c == ' ' || c == '\t' || c == '\n' || c == '\r') return false;
      in_string = c == '"';
      ++i;
      continue;
    }
    // Sixteen bytes at a time past those that stand for themselves in the writer's form.
    if (const size_t stop = bytescan::SkipToStop<kWrittenStops>(s.data(), s.size(), i); stop != i) {
      i = stop;
      continue;
    }
    if (c == '"') {
      in_string = false;
      ++i;
    } else if (c == '\\') {
      size_t n = 0;
      if (!WrittenEscape(s, i, n)) return false;
      i += n;
    } else if (c == '<' || c == '>' || c == '&') {
      return false;
    } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
               (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
      return false;
    } else {
      ++i;
    }
  }
  return true;
}

}  // namespace

std::optional<Message> DecodeMessagePlain(std::string_view text, bool* as_written) {
  if (!IsValidUtf8(text) || HasEscapedSurrogate(text)) return std::nullopt;
  const size_t start = json::SkipSpace(text, 0);
  if (start >= text.size() || text[start] != '{') return std::nullopt;
  Message m;
  Reading r;
  const bool read = Object(text.substr(start), kMessageOrder, r, [&](int place, std::string_view value, Reading& in) {
    switch (place) {
      case 0: return Text(value, m.Role, in, true);
      case 1: return Text(value, m.Content, in);
      case 2: return StringList(value, m.Images, in);
      case 3: return List(value, m.ImageAttachments, in, ImageRefPlain);
      case 4: return Text(value, m.ReasoningContent, in);
      case 5: return Text(value, m.ReasoningSignature, in);
      case 6: return List(value, m.ToolCalls, in, ToolCallPlain);
      case 7: return Text(value, m.ToolCallID, in);
      default: return Text(value, m.Name, in);
    }
  });
  if (!read) return std::nullopt;
  if (as_written) *as_written = r.written && r.HasFirst(1) && WrittenBytes(text);
  return m;
}

}  // namespace vusk::provider
