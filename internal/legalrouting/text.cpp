/*
 * Trims white space by decoding runes inward from both ends, and lowers ASCII letters in a copy.
 */
#include "internal/legalrouting/text.h"

#include "internal/base/format.h"

namespace vusk::legalrouting {

namespace {

bool IsSpaceRune(int32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

// The result views the caller's buffer and must not outlive it.
std::string_view TrimSpace(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size()) {
    auto [rune, len] = DecodeRune(text, begin);
    if (!IsSpaceRune(rune)) break;
    begin += len;
  }
  size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last rune.
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    auto [rune, len] = DecodeRune(text, start);
    // A rune that stops short of end has stray continuation bytes after it: in "a \x80" the space
    // at 1 has length 1, 1 + 1 is not 3, so nothing is trimmed.
    if (!IsSpaceRune(rune) || start + len != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string ToLowerAscii(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // Bytes of multi-byte UTF-8 runes are 0x80 or above, so they pass unchanged.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace vusk::legalrouting
