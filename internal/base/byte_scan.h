// Finding, sixteen bytes at a time, the first byte a text scanner has to look at: long runs of
// text that stand for themselves (string bodies, escaped texts) are skipped in one step each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vusk::bytescan {

// What stops a scan, besides the bytes given to Stops().
enum Class : unsigned {
  kControls = 1,  // bytes below 0x20
  kHigh = 2,      // bytes of 0x80 and above (multibyte UTF-8)
};

// The bytes that stop a scan: up to six given ones, and the classes above.
struct Stops {
  unsigned classes = 0;
  unsigned char bytes[6] = {};
  unsigned count = 0;

  constexpr Stops(unsigned cls, std::initializer_list<unsigned char> list) : classes(cls) {
    for (unsigned char b : list) bytes[count++] = b;
  }
};

// The offset of the first of the 16 bytes at `p` that `stops` names, or 16 when none does. The
// stops are a constant, so the compares are spelt out for each use.
template <Stops stops>
[[gnu::always_inline]] inline unsigned FirstStop16(const char* p) {
#if defined(__SSE2__)
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  __m128i hit = _mm_setzero_si128();
  if constexpr ((stops.classes & kControls) && (stops.classes & kHigh)) {
    // Signed, the high bytes are negative: one compare takes both classes.
    hit = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  } else if constexpr (stops.classes & kControls) {
    hit = _mm_andnot_si128(_mm_cmplt_epi8(v, _mm_setzero_si128()),
                           _mm_cmplt_epi8(v, _mm_set1_epi8(0x20)));
  } else if constexpr (stops.classes & kHigh) {
    hit = _mm_cmplt_epi8(v, _mm_setzero_si128());
  }
  for (unsigned i = 0; i < stops.count; ++i) {
    hit = _mm_or_si128(hit, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(stops.bytes[i]))));
  }
  const unsigned mask = static_cast<unsigned>(_mm_movemask_epi8(hit));
  return mask == 0 ? 16 : static_cast<unsigned>(__builtin_ctz(mask));
#else
  for (unsigned k = 0; k < 16; ++k) {
    const auto c = static_cast<unsigned char>(p[k]);
    if (((stops.classes & kControls) && c < 0x20) || ((stops.classes & kHigh) && c >= 0x80))
      return k;
    for (unsigned i = 0; i < stops.count; ++i) {
      if (c == stops.bytes[i]) return k;
    }
  }
  return 16;
#endif
}

// The first offset from `i` of a byte `stops` names, looking at whole blocks of 16 only: what
// is left at the end (fewer than 16 bytes) is the caller's to look at byte by byte.
template <Stops stops>
[[gnu::always_inline]] inline size_t SkipToStop(const char* data, size_t size, size_t i) {
  while (i + 16 <= size) {
    const unsigned k = FirstStop16<stops>(data + i);
    i += k;
    if (k != 16) break;
  }
  return i;
}

}  // namespace vusk::bytescan
