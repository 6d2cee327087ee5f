#include <algorithm>
#include <cstdint>

#include "internal/base/format.h"
#include "internal/fileutil/encoding/gb18030.h"

namespace vusk::encoding::internal {
namespace {

bool IsChineseTextRune(int32_t c) {
  return (c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) ||
         (c >= 0xF900 && c <= 0xFAFF) || (c >= 0x20000 && c <= 0x3FFFF) ||  // Han
         (c >= 0x3000 && c <= 0x303F) ||                                   // CJK punctuation
         (c >= 0x2010 && c <= 0x203B) || c == 0x00B7 ||                    // “ ” — … ·
         (c >= 0xFF00 && c <= 0xFFEF);                                     // full-width forms
}

uint8_t At(std::string_view data, size_t i) {
  return i < data.size() ? static_cast<uint8_t>(data[i]) : 0;
}

// The length of the well-formed sequence at `i` (1, 2 or 4), or 0 when it is malformed; the
// decoder resynchronises one byte after a malformed start, so the walk does too.
size_t SequenceLength(std::string_view data, size_t i) {
  uint8_t lead = At(data, i);
  if (lead < 0x80) return 1;
  if (lead == 0x80 || lead == 0xFF) return 0;
  uint8_t second = At(data, i + 1);
  if (second >= 0x30 && second <= 0x39) {
    uint8_t third = At(data, i + 2), fourth = At(data, i + 3);
    bool ok = third >= 0x81 && third <= 0xFE && fourth >= 0x30 && fourth <= 0x39;
    return ok ? 4 : 0;
  }
  bool ok = (second >= 0x40 && second <= 0x7E) || (second >= 0x80 && second <= 0xFE);
  return ok ? 2 : 0;
}

}  // namespace

GbLikeness MeasureGbLikeness(std::string_view data, std::string_view text) {
  GbLikeness out;
  size_t i = 0;
  size_t j = 0;
  while (i < data.size() && j < text.size()) {
    auto [rune, rune_len] = DecodeRune(text, j);
    j += static_cast<size_t>(rune_len);
    size_t len = SequenceLength(data, i);
    // A sequence the converter refused came out as U+FFFD for its first byte alone.
    if (len == 0 || (rune == 0xFFFD && !(len == 4 && data.substr(i, 4) == "\x84\x31\xA4\x37"))) {
      ++out.malformed;
      ++i;
      continue;
    }
    if (len > 1) {
      ++out.non_ascii;
      bool gb2312_form = len == 4 || (At(data, i) >= 0xA1 && At(data, i) <= 0xF7 &&
                                      At(data, i + 1) >= 0xA1 && At(data, i + 1) <= 0xFE);
      if (gb2312_form && IsChineseTextRune(rune)) ++out.common;
    }
    i += len;
  }
  out.malformed += data.size() - std::min(i, data.size());
  return out;
}

}  // namespace vusk::encoding::internal
