// Small text helpers shared by the case analysis files.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "internal/base/strings.h"

namespace vusk::desktop {

// Code points of valid UTF-8 (every other byte counts as one).
inline size_t caseAnalysisCharCount(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text) n += (c & 0xC0) != 0x80;
  return n;
}

// The first `limit` code points.
inline std::string caseAnalysisFirstChars(std::string_view text, size_t limit) {
  size_t n = 0, at = 0;
  for (; at < text.size(); ++at) {
    if ((static_cast<unsigned char>(text[at]) & 0xC0) != 0x80 && n++ == limit) break;
  }
  return std::string(text.substr(0, at));
}

inline bool caseAnalysisHex64(std::string_view s, bool lower_only) {
  if (s.size() != 64) return false;
  for (char c : s) {
    const bool digit = c >= '0' && c <= '9', lower = c >= 'a' && c <= 'f', upper = c >= 'A' && c <= 'F';
    if (!digit && !lower && !(upper && !lower_only)) return false;
  }
  return true;
}
inline bool caseAnalysisLowerHex64(std::string_view s) { return caseAnalysisHex64(s, true); }

// Digests compare without regard to letter case.
inline bool caseAnalysisSameDigest(std::string_view a, std::string_view b) { return ToLowerASCII(a) == ToLowerASCII(b); }

}  // namespace vusk::desktop
