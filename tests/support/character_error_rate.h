// How far recognised text is from the text on the page: the edit distance between the two, in
// characters, over the page's length. White space is dropped and full-width ASCII forms are read
// as ASCII, since a reader of the text sees no difference there.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/format.h"

namespace vusk::testing {

inline double CharacterErrorRate(std::string_view want, std::string_view got) {
  auto fold = [](std::string_view text) {
    std::u32string out;
    for (size_t pos = 0; pos < text.size();) {
      auto [rune, width] = DecodeRune(text, pos);
      pos += static_cast<size_t>(std::max(width, 1));
      char32_t c = static_cast<char32_t>(rune);
      if (c == U' ' || c == U'\n' || c == U'\t' || c == U'\r' || c == U'\u3000') continue;
      if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
      out.push_back(c);
    }
    return out;
  };
  const std::u32string a = fold(want), b = fold(got);
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    }
    std::swap(prev, cur);
  }
  return static_cast<double>(prev[b.size()]) / static_cast<double>(a.size());
}

}  // namespace vusk::testing
