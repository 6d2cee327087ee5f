// Reading the common events of a provider stream straight from their text, without building a
// parsed document: after a wait for the network a reader runs cold, and a parsed document's
// allocations and code cost several times what a few words of text do. A plain reading takes an
// event only when it reads it exactly as the parsed reading would; anything unusual (a repeated
// key, a value of another type, a lone surrogate, invalid UTF-8, a number a double may not hold)
// is left to the parsed reading.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/json_raw.h"

namespace vusk::provider::plain {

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

// The JSON null literal.
bool IsNull(std::string_view v);
// A string value, or null as "": false for any other type, and for an escaped surrogate (the
// parsed reading repairs those its own way). `v` is a value's span as Members, Elements or
// json::ScanValue found it, so a string literal in it is whole and well-formed; `valid_utf8`:
// it lies in text already known to be valid UTF-8.
bool StringOrNull(std::string_view v, std::string& out, bool valid_utf8 = false);
// Marks a key seen; false when it was seen before (a repeated key: the parsed reading decides).
bool FirstTime(bool& seen);
// Whether a number in `s` might be too large for a double, which the parsed reading refuses:
// an exponent, or more digits than any double has. Looks at the bytes in strings too, which only
// sends a few more events to the parsed reading.
bool MayOverflowANumber(std::string_view s);

}  // namespace vusk::provider::plain
