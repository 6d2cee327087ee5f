// GB18030 conversion through the C library's iconv. Internal to the encoding package.
#pragma once

#include <string>
#include <string_view>

namespace vusk::encoding::internal {

struct GbDecoded {
  std::string text;          // UTF-8; each malformed sequence became U+FFFD
  bool malformed = false;    // some input was not valid GB18030
  size_t malformed_bytes = 0;  // bytes that each became one U+FFFD
  bool failed = false;       // the converter itself failed (not available, out of memory)
  size_t pending = 0;        // bytes of an incomplete last sequence left unconverted (!final)
};

// Decodes `data`. With `final` false an incomplete sequence at the end is left unconverted and
// counted in `pending`; with `final` true it becomes U+FFFD.
GbDecoded DecodeGB18030(std::string_view data, bool final);

// How much of a decoded GB18030 text looks like Chinese. Common characters are Han characters,
// CJK and general punctuation and full-width forms that GB2312 holds (two bytes from A1 up) or
// that take four bytes. Latin-1, Shift-JIS and EUC-JP read as GB18030 give kana, or characters
// whose bytes fall outside those ranges.
struct GbLikeness {
  size_t non_ascii = 0;  // characters from well-formed sequences of two or four bytes
  size_t common = 0;     // of those, common characters of Chinese text
  size_t malformed = 0;  // bytes that did not decode
};
// `data` and its decoding `text` by DecodeGB18030(data, true), walked together.
GbLikeness MeasureGbLikeness(std::string_view data, std::string_view text);

// Encodes UTF-8 `text`; false when the text is not valid UTF-8 or the converter fails.
bool EncodeGB18030(std::string_view text, std::string& out);

}  // namespace vusk::encoding::internal
