/*
 * Cursor reads a JSON text in one forward pass, and the free functions at the end judge value
 * spans that were already cut out. Its methods share one position, a nesting depth and an ok flag
 * that stays false after the first fault, so a caller may run a whole chain of reads and ask ok()
 * or Done() at the end. Strings take a quick path that copies or views the bytes in place, and go
 * to json::DecodeString only when an escape or odd byte turns up.
 */
#include "internal/provider/plain_event.h"

#include "internal/base/byte_scan.h"
#include "internal/base/json.h"

namespace vusk::provider::plain {
namespace {

// Escaped surrogates are left to the parsed reading, which repairs lone ones its own way.
bool HasEscapedSurrogate(std::string_view literal) {
  for (size_t i = literal.find("\\u"); i != std::string_view::npos; i = literal.find("\\u", i + 2)) {
    if (i + 2 < literal.size() && (literal[i + 2] == 'd' || literal[i + 2] == 'D')) return true;
  }
  return false;
}

// The end of the plain string literal at `pos` (just past its closing quote), or npos when it
// holds an escape or a byte JSON does not allow unescaped.
size_t PlainStringEnd(std::string_view s, size_t pos) {
  constexpr bytescan::Stops kStops{bytescan::kControls, {'"', '\\'}};
  // The bytes from the landing point on are tested again, so a skip that lands early is merely
  // slower.
  for (size_t i = bytescan::SkipToStop<kStops>(s.data(), s.size(), pos + 1); i < s.size(); ++i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == '"') return i + 1;
    if (c == '\\' || c < 0x20) return std::string_view::npos;
  }
  return std::string_view::npos;
}

}  // namespace

bool Cursor::Enter(char open) {
  pos_ = json::SkipSpace(s_, pos_);
  // The depth limit also keeps the shift below within the 64 bits of fresh_.
  if (!ok_ || pos_ >= s_.size() || s_[pos_] != open || depth_ >= kMaxWalked) return Fail();
  ++pos_;
  fresh_ |= uint64_t{1} << depth_;
  ++depth_;
  return true;
}

// For [1,2] the first call finds the fresh bit, clears it and stays at 1; the second steps over
// the comma to 2; the third steps over the bracket and lowers the depth. The caller must have read
// the whole value in between.
bool Cursor::More(char close) {
  if (!ok_ || depth_ == 0) return Fail();
  pos_ = json::SkipSpace(s_, pos_);
  if (pos_ >= s_.size()) return Fail();
  const uint64_t bit = uint64_t{1} << (depth_ - 1);
  if (s_[pos_] == close) {
    ++pos_;
    --depth_;
    return false;
  }
  if ((fresh_ & bit) != 0) {
    fresh_ &= ~bit;
    return true;
  }
  if (s_[pos_] != ',') return Fail();
  pos_ = json::SkipSpace(s_, pos_ + 1);
  return true;
}

bool Cursor::NextKey(std::string_view& key) {
  if (!More('}')) return false;
  // Also refuses a comma before the first member and one before the end.
  if (pos_ >= s_.size() || s_[pos_] != '"') return Fail();
  const size_t end = PlainStringEnd(s_, pos_);
  if (end != std::string_view::npos) {
    // With "id" opening at 5, end is 9 and the length 9 - 5 - 2 = 2.
    key = s_.substr(pos_ + 1, end - pos_ - 2);
    pos_ = end;
  } else {
    auto decoded = json::DecodeString(s_, pos_);
    if (!decoded.ok()) return Fail();
    // The view handed out points into key_ here, so it holds only until the next escaped key is
    // read.
    key_ = std::move(*decoded);
    key = key_;
  }
  pos_ = json::SkipSpace(s_, pos_);
  if (pos_ >= s_.size() || s_[pos_] != ':') return Fail();
  pos_ = json::SkipSpace(s_, pos_ + 1);
  return true;
}

bool Cursor::String(std::string& out) {
  if (!ok_) return false;
  if (Null()) {
    out.clear();
    return true;
  }
  if (Peek() != '"') return Fail();
  const size_t end = PlainStringEnd(s_, pos_);
  if (end != std::string_view::npos) {
    out.assign(s_.data() + pos_ + 1, end - pos_ - 2);
    pos_ = end;
    return true;
  }
  // The raw literal is checked after decoding, since the decoded text no longer shows how a
  // character was written.
  const size_t start = pos_;
  auto decoded = json::DecodeString(s_, pos_);
  if (!decoded.ok() || HasEscapedSurrogate(s_.substr(start, pos_ - start))) return Fail();
  out = std::move(*decoded);
  return true;
}

bool Cursor::StringIs(std::string_view want) {
  if (!ok_ || Peek() != '"') return Fail();
  // The length test keeps both reads in range, and the closing quote stops "delta" from matching
  // "delta_x".
  if (s_.size() - pos_ >= want.size() + 2 && s_.compare(pos_ + 1, want.size(), want) == 0 &&
      s_[pos_ + 1 + want.size()] == '"') {
    pos_ += want.size() + 2;
    return true;
  }
  // Another string is stepped over and gives false with ok() still true; an escaped spelling of
  // `want` still matches.
  std::string text;
  return String(text) && text == want;
}

bool Cursor::Null() {
  if (!ok_ || Peek() != 'n' || s_.compare(pos_, 4, "null") != 0) return false;
  pos_ += 4;
  return true;
}

bool Cursor::Skip(std::string_view& raw) {
  if (!ok_) return false;
  pos_ = json::SkipSpace(s_, pos_);
  auto end = json::ScanValue(s_, pos_, depth_);
  if (!end.ok()) return Fail();
  raw = s_.substr(pos_, *end - pos_);
  if (MayOverflowANumber(raw)) return Fail();
  pos_ = *end;
  return true;
}

char Cursor::Peek() {
  pos_ = json::SkipSpace(s_, pos_);
  return pos_ < s_.size() ? s_[pos_] : '\0';
}

bool IsNull(std::string_view v) { return v == "null"; }

bool StringOrNull(std::string_view v, std::string& out, bool valid_utf8) {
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
  if (HasEscapedSurrogate(body)) return false;
  // The span was scanned whole as it was found (Members, ScanValue): only the body is decoded.
  out = valid_utf8 ? json::DecodeValidStringBody(body) : json::DecodeStringBody(body);
  return true;
}

bool FirstTime(bool& seen) {
  if (seen) return false;
  seen = true;
  return true;
}

bool MayOverflowANumber(std::string_view s) {
  size_t digits = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      // A run of 300 digits stays below 1e300, within a double's range of about 1.8e308.
      if (++digits > 300) return true;
      continue;
    }
    // The digit test lets the e of true and false pass, while 1.5e3 is caught at its e.
    if ((c == 'e' || c == 'E') && digits > 0) return true;
    digits = 0;
  }
  return false;
}

}  // namespace vusk::provider::plain
