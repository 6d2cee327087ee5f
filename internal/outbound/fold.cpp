#include "internal/outbound/fold.h"

#include "internal/base/format.h"
#include "internal/netclient/url.h"

namespace vusk::outbound {

std::optional<int32_t> FoldRune(int32_t r) {
  switch (r) {
    case ' ': case '\t': case '\n': case '\r': case '\v': case '\f':
    case 0x00A0: case 0x3000: case 0x202F: case 0x205F:  // no-break, ideographic and narrow spaces
    case 0x200B: case 0x200C: case 0x200D: case 0x2060: case 0xFEFF: case 0x00AD:  // zero-width
    case '-': case 0xFF0D: case 0x2010: case 0x2011: case 0x2012: case 0x2013: case 0x2014: case 0x2212:
    case 0x00B7: case 0x30FB: case 0x2022: case 0x2027: case 0xFF65:  // middle dots
      return std::nullopt;
    default:
      break;
  }
  if (r >= 0x2000 && r <= 0x200A) return std::nullopt;  // the typographic spaces
  if (r >= 0xFF01 && r <= 0xFF5E) r = r - 0xFF01 + 0x21;
  if (r >= 'A' && r <= 'Z') r = r - 'A' + 'a';
  return r;
}

std::string Fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto [r, n] = DecodeRune(text, i);
    if (r < 0) {
      out.push_back(text[i]);
      ++i;
      continue;
    }
    if (const std::optional<int32_t> f = FoldRune(r)) AppendRune(out, *f);
    i += static_cast<size_t>(n);
  }
  return out;
}

size_t FoldedMatch(std::string_view text, size_t at, std::string_view key) {
  if (key.empty()) return 0;
  size_t i = at, k = 0;
  while (k < key.size()) {
    if (i >= text.size()) return 0;
    const auto [r, n] = DecodeRune(text, i);
    if (r < 0) {
      if (text[i] != key[k]) return 0;
      ++i, ++k;
      continue;
    }
    const std::optional<int32_t> f = FoldRune(r);
    i += static_cast<size_t>(n);
    if (!f) {
      if (k == 0) return 0;  // a match begins on a rune of its own
      continue;
    }
    const auto [want, m] = DecodeRune(key, k);
    if (want != *f) return 0;
    k += static_cast<size_t>(m);
  }
  return i;
}

std::string UndoPercentEscapes(std::string_view text) {
  std::string out(text);
  for (int round = 0; round < 4; ++round) {
    std::string next = netclient::PercentDecode(out);
    if (next == out) break;
    out = std::move(next);
  }
  return out;
}

}  // namespace vusk::outbound
