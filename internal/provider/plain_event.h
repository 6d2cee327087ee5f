// Reading the common events of a provider stream straight from their text, without building a
// parsed document: after a wait for the network a reader runs cold, and a parsed document's
// allocations and code cost several times what a few words of text do. A plain reading takes an
// event only when it reads it exactly as the parsed reading would; anything unusual (a repeated
// key, a value of another type, a lone surrogate, invalid UTF-8, a number a double may not hold)
// is left to the parsed reading.
#pragma once

#include <cstddef>
#include <cstdint>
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

// Reads one JSON text front to back in a single pass: the containers a reader cares for are
// entered and walked member by member, every other value is checked and stepped over. Keys and
// strings without escapes are read in place. Any fault ends the reading with ok() false; a
// reader then leaves the event to the parsed reading.
class Cursor {
 public:
  explicit Cursor(std::string_view s) : s_(s) {}

  // Enters the object (or array) at the cursor; false when none is there.
  bool EnterObject() { return Enter('{'); }
  bool EnterArray() { return Enter('['); }
  // The key of the next member of the object entered last, the cursor then at its value; false
  // past the object's end (the cursor after its '}', ok() still true) or on a fault.
  bool NextKey(std::string_view& key);
  // Whether another element of the array entered last is at the cursor; false past its end.
  bool NextElement() { return More(']'); }

  // Reads the string or null at the cursor as StringOrNull does; false for anything else.
  bool String(std::string& out);
  // Reads the string at the cursor when it is exactly `want` (written without escapes).
  bool StringIs(std::string_view want);
  // Steps over a null at the cursor; false (the cursor unmoved) when another value is there.
  bool Null();
  // Steps over the value at the cursor, checked as json::ScanValue checks it, its text left in
  // `raw`; a number a double may not hold is a fault.
  bool Skip(std::string_view& raw);
  bool Skip() {
    std::string_view raw;
    return Skip(raw);
  }
  // The first byte of the value at the cursor (0 at the end).
  char Peek();
  // Whole and read to the end: every container left, only white space after.
  bool Done() const { return ok_ && depth_ == 0 && json::SkipSpace(s_, pos_) == s_.size(); }
  bool ok() const { return ok_; }

 private:
  bool Enter(char open);
  bool More(char close);
  bool Fail() {
    ok_ = false;
    return false;
  }
  static constexpr size_t kMaxWalked = 64;  // containers walked at once (deeper ones are skipped)
  std::string_view s_;
  size_t pos_ = 0;
  size_t depth_ = 0;
  uint64_t fresh_ = 0;  // bit d: the container at depth d+1 has given no member yet
  bool ok_ = true;
  std::string key_;  // an escaped key, decoded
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
