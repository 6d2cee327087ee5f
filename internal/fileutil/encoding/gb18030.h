// GB18030 conversion through the C library's iconv. Internal to the encoding package.
#pragma once

#include <string>
#include <string_view>

namespace vusk::encoding::internal {

struct GbDecoded {
  std::string text;          // UTF-8; each malformed sequence became U+FFFD
  bool malformed = false;    // some input was not valid GB18030
  bool failed = false;       // the converter itself failed (not available, out of memory)
  size_t pending = 0;        // bytes of an incomplete last sequence left unconverted (!final)
};

// Decodes `data`. With `final` false an incomplete sequence at the end is left unconverted and
// counted in `pending`; with `final` true it becomes U+FFFD.
GbDecoded DecodeGB18030(std::string_view data, bool final);

// Encodes UTF-8 `text`; false when the text is not valid UTF-8 or the converter fails.
bool EncodeGB18030(std::string_view text, std::string& out);

}  // namespace vusk::encoding::internal
