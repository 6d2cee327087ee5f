/*
 * Classifies code points that hide, reorder or break displayed text, and rewrites text into a
 * plain form. The string predicates share one scan that decodes UTF-8 and stops at the first
 * match. Neutralizing takes two passes: it cleans into a buffer, then trims that and copies it up
 * to the limit.
 */
#include "internal/base/display_text.h"

#include <utf8proc.h>

#include <algorithm>

#include "internal/base/format.h"
#include "internal/base/strings.h"

namespace vusk {

bool IsBidiControl(int32_t r) {
  return r == 0x061C || r == 0x200E || r == 0x200F || (r >= 0x202A && r <= 0x202E) || (r >= 0x2066 && r <= 0x2069);
}

bool IsLineBreakingControl(int32_t r) {
  // The lower bound keeps -1, the mark of an invalid byte, from counting as a C0 control.
  return (r >= 0 && r < 0x20) || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029;
}

bool IsVisibleRune(int32_t r) {
  if (r <= 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  switch (utf8proc_category(r)) {
    case UTF8PROC_CATEGORY_LU: case UTF8PROC_CATEGORY_LL: case UTF8PROC_CATEGORY_LT:
    case UTF8PROC_CATEGORY_LM: case UTF8PROC_CATEGORY_LO: case UTF8PROC_CATEGORY_MN:
    case UTF8PROC_CATEGORY_MC: case UTF8PROC_CATEGORY_ME: case UTF8PROC_CATEGORY_ND:
    case UTF8PROC_CATEGORY_NL: case UTF8PROC_CATEGORY_NO: case UTF8PROC_CATEGORY_PC:
    case UTF8PROC_CATEGORY_PD: case UTF8PROC_CATEGORY_PS: case UTF8PROC_CATEGORY_PE:
    case UTF8PROC_CATEGORY_PI: case UTF8PROC_CATEGORY_PF: case UTF8PROC_CATEGORY_PO:
    case UTF8PROC_CATEGORY_SM: case UTF8PROC_CATEGORY_SC: case UTF8PROC_CATEGORY_SK:
    case UTF8PROC_CATEGORY_SO:
      return true;
    default:
      return false;
  }
}

namespace {

// Calls `fn` with each code point; an invalid byte is -1.
template <typename Fn>
bool AnyRune(std::string_view text, Fn fn) {
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = DecodeRune(text, i);
    if (fn(r)) return true;
    // Moves at least one byte, so the loop ends even if no length is reported.
    i += n < 1 ? 1 : static_cast<size_t>(n);
  }
  return false;
}

}  // namespace

bool OnlyInvisibleRunes(std::string_view text) {
  // Empty text has no code point to match and so counts as invisible.
  return !AnyRune(text, [](int32_t r) { return r >= 0 && IsVisibleRune(r); });
}

bool HasBidiControl(std::string_view text) { return AnyRune(text, IsBidiControl); }

bool HasLineBreakingControl(std::string_view text) { return AnyRune(text, IsLineBreakingControl); }

std::string NeutralizeDisplayText(std::string_view text, size_t max_runes) {
  std::string plain;
  plain.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    auto [r, n] = DecodeRune(text, i);
    i += n < 1 ? 1 : static_cast<size_t>(n);
    // Replaced before the checks below, so AppendRune gets a real code point. One bad byte grows
    // to three, so the reserved size is not an upper bound.
    if (r < 0) r = 0xFFFD;
    if (IsBidiControl(r)) continue;
    AppendRune(plain, IsLineBreakingControl(r) ? ' ' : r);
  }
  // Trimming comes after the replacement, so spaces made from controls at the edges go too. The
  // view points into `plain`.
  const std::string_view trimmed = TrimSpace(plain);
  if (max_runes == 0) return "";
  std::string out;
  size_t runes = 0;
  for (size_t i = 0; i < trimmed.size();) {
    const size_t n = std::max<size_t>(1, ValidUtf8SequenceLength(trimmed, i));
    // With a limit of 4, four code points of three bytes reach the last at i = 9, where 9 + 3 < 12
    // is false, and all stay. With five, 12 < 15 holds and "…" takes the fourth place.
    if (++runes == max_runes && i + n < trimmed.size()) {
      out += "…";
      return out;
    }
    out.append(trimmed.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace vusk
