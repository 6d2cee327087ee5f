#include "internal/provider/openai/text_delta.h"

#include "internal/base/format.h"
#include "internal/base/json_raw.h"

namespace vusk::openai::detail {
namespace {

// Walks one JSON object member by member. Any fault ends the walk with ok() false.
class Members {
 public:
  Members(std::string_view s, size_t pos) : s_(s), pos_(json::SkipSpace(s, pos)) {
    ok_ = pos_ < s_.size() && s_[pos_] == '{';
    if (ok_) pos_ = json::SkipSpace(s_, pos_ + 1);
    empty_ = ok_ && pos_ < s_.size() && s_[pos_] == '}';
    if (empty_) ++pos_;
  }

  // The next member: its key and the span of its value; false at the end or on a fault.
  bool Next(std::string& key, std::string_view& value) {
    if (!ok_ || empty_ || done_) return false;
    if (pos_ >= s_.size() || s_[pos_] != '"') return Fail();
    auto k = json::DecodeString(s_, pos_);
    if (!k.ok()) return Fail();
    key = std::move(*k);
    pos_ = json::SkipSpace(s_, pos_);
    if (pos_ >= s_.size() || s_[pos_] != ':') return Fail();
    const size_t start = json::SkipSpace(s_, pos_ + 1);
    auto end = json::ScanValue(s_, start, depth_ + 1);
    if (!end.ok()) return Fail();
    value = s_.substr(start, *end - start);
    pos_ = json::SkipSpace(s_, *end);
    if (pos_ < s_.size() && s_[pos_] == ',') {
      pos_ = json::SkipSpace(s_, pos_ + 1);
    } else if (pos_ < s_.size() && s_[pos_] == '}') {
      ++pos_;
      done_ = true;
    } else {
      return Fail();
    }
    return true;
  }
  bool ok() const { return ok_; }
  size_t end() const { return pos_; }
  void set_depth(size_t depth) { depth_ = depth; }

 private:
  bool Fail() {
    ok_ = false;
    return false;
  }
  std::string_view s_;
  size_t pos_;
  size_t depth_ = 0;
  bool ok_ = false;
  bool empty_ = false;
  bool done_ = false;
};

bool IsNull(std::string_view v) { return v == "null"; }

// A string value, or null as "": false for any other type, and for an escaped surrogate (the
// full reading repairs those its own way).
bool StringOrNull(std::string_view v, std::string& out) {
  if (IsNull(v)) {
    out.clear();
    return true;
  }
  if (v.empty() || v.front() != '"') return false;
  const std::string_view body = v.substr(1, v.size() - 2);
  if (body.find('\\') == std::string_view::npos) {
    out.assign(body);
    return true;
  }
  for (size_t i = body.find("\\u"); i != std::string_view::npos; i = body.find("\\u", i + 2)) {
    if (i + 2 < body.size() && (body[i + 2] == 'd' || body[i + 2] == 'D')) return false;
  }
  size_t pos = 0;
  auto text = json::DecodeString(v, pos);
  if (!text.ok()) return false;
  out = std::move(*text);
  return true;
}

// Marks `key` seen; false when it was seen before (a repeated key: the full reading decides).
bool FirstTime(bool& seen) {
  if (seen) return false;
  seen = true;
  return true;
}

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

// Whether a number in `s` might be too large for a double, which the parsed reading refuses:
// an exponent, or more digits than any double has. Looks at the bytes in strings too, which only
// sends a few more events to the parsed reading.
bool MayOverflowANumber(std::string_view s) {
  size_t digits = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      if (++digits > 300) return true;
      continue;
    }
    if ((c == 'e' || c == 'E') && digits > 0) return true;
    digits = 0;
  }
  return false;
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
