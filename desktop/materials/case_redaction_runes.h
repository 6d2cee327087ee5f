// The few rune walks of redaction's text handling (UTF-8 taken as valid: the materials are
// checked before they are read), shared by detection, rendering and the text-layer joins.
#pragma once

#include <algorithm>
#include <cstddef>
#include <string>
#include <string_view>

namespace vusk::desktop::redactionrunes {

inline size_t RuneLen(unsigned char c) { return c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4; }

inline size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += RuneLen(static_cast<unsigned char>(s[i]))) ++n;
  return n;
}

// Both walk only the runes they keep, so a context snippet costs the same anywhere in a long text.
inline std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (; i < s.size() && n > 0; --n) i += RuneLen(static_cast<unsigned char>(s[i]));
  return s.substr(0, std::min(i, s.size()));
}

inline std::string_view LastRunes(std::string_view s, size_t n) {
  size_t i = s.size();
  for (; i > 0 && n > 0; --n) {
    do --i;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80);
  }
  return s.substr(i);
}

inline std::string Repeat(std::string_view unit, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

// ASCII white space off both ends.
inline std::string_view TrimWhite(std::string_view s) {
  auto white = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && white(s.front())) s.remove_prefix(1);
  while (!s.empty() && white(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace vusk::desktop::redactionrunes
