#include "internal/base/utf8_blocks.h"

#include <cstdint>

#if defined(__x86_64__)
#include <cpuid.h>
#include <immintrin.h>
#endif

namespace vusk::utf8blocks {
namespace {

// Where the text before `at` ends a whole character: `at`, or the start of a sequence that the
// bytes before `at` (valid so far) leave unfinished.
size_t CharacterStart(std::string_view s, size_t at) {
  for (size_t back = 1; back <= 3 && back <= at; ++back) {
    const auto c = static_cast<unsigned char>(s[at - back]);
    if ((c & 0xC0) == 0x80) continue;
    const size_t length = c < 0x80 ? 1 : c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : 2;
    return back < length ? at - back : at;
  }
  return at;
}

#if defined(__x86_64__)

// The kinds of fault a pair of neighbouring bytes shows; a pair is bad when the three tables
// (the first byte's high and low nibble, the second byte's high nibble) share a kind.
constexpr uint8_t kTooShort = 1 << 0;   // a lead not followed by a continuation
constexpr uint8_t kTooLong = 1 << 1;    // ASCII followed by a continuation
constexpr uint8_t kOverlong3 = 1 << 2;  // E0 80..9F
constexpr uint8_t kTooLarge = 1 << 3;   // F4 90.. and above
constexpr uint8_t kSurrogate = 1 << 4;  // ED A0..BF
constexpr uint8_t kOverlong2 = 1 << 5;  // C0, C1
constexpr uint8_t kTooLarge1000 = 1 << 6;  // F5.. 80..8F
constexpr uint8_t kOverlong4 = 1 << 6;     // F0 80..8F
constexpr uint8_t kTwoConts = 1 << 7;      // a continuation after a continuation
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;

__attribute__((target("ssse3"))) size_t ValidPrefixSSSE3(std::string_view s) {
  const __m128i first_high = _mm_setr_epi8(
      kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong, kTooLong,  //
      static_cast<char>(kTwoConts), static_cast<char>(kTwoConts), static_cast<char>(kTwoConts),
      static_cast<char>(kTwoConts),                                   //
      kTooShort | kOverlong2,                                         // C_
      kTooShort,                                                      // D_
      kTooShort | kOverlong3 | kSurrogate,                            // E_
      kTooShort | kTooLarge | kTooLarge1000 | kOverlong4);            // F_
  const __m128i first_low = _mm_setr_epi8(
      static_cast<char>(kCarry | kOverlong3 | kOverlong2 | kOverlong4),  // _0
      static_cast<char>(kCarry | kOverlong2),                             // _1
      static_cast<char>(kCarry), static_cast<char>(kCarry),              // _2, _3
      static_cast<char>(kCarry | kTooLarge),                              // _4
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000),              // _5
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000),              // _8
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000 | kSurrogate),  // _D
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000),
      static_cast<char>(kCarry | kTooLarge | kTooLarge1000));
  const __m128i second_high = _mm_setr_epi8(
      kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
      static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4),  // 8_
      static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge),                   // 9_
      static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge),                   // A_
      static_cast<char>(kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge),                   // B_
      kTooShort, kTooShort, kTooShort, kTooShort);
  const __m128i nibble = _mm_set1_epi8(0x0F);
  const __m128i third_lead = _mm_set1_epi8(static_cast<char>(0xE0 - 0x80));
  const __m128i fourth_lead = _mm_set1_epi8(static_cast<char>(0xF0 - 0x80));
  const __m128i high_bit = _mm_set1_epi8(static_cast<char>(0x80));

  __m128i prev = _mm_setzero_si128();  // the text starts where a character starts
  size_t i = 0;
  for (; i + 16 <= s.size(); i += 16) {
    const __m128i input = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s.data() + i));
    const __m128i prev1 = _mm_alignr_epi8(input, prev, 15);
    const __m128i prev2 = _mm_alignr_epi8(input, prev, 14);
    const __m128i prev3 = _mm_alignr_epi8(input, prev, 13);
    const __m128i a = _mm_shuffle_epi8(first_high, _mm_and_si128(_mm_srli_epi16(prev1, 4), nibble));
    const __m128i b = _mm_shuffle_epi8(first_low, _mm_and_si128(prev1, nibble));
    const __m128i c = _mm_shuffle_epi8(second_high, _mm_and_si128(_mm_srli_epi16(input, 4), nibble));
    const __m128i special = _mm_and_si128(_mm_and_si128(a, b), c);
    // The third and fourth bytes of a sequence must be continuations, and only those may
    // follow a continuation.
    const __m128i must_continue =
        _mm_and_si128(_mm_or_si128(_mm_subs_epu8(prev2, third_lead), _mm_subs_epu8(prev3, fourth_lead)), high_bit);
    const __m128i error = _mm_xor_si128(must_continue, special);
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) != 0xFFFF) break;
    prev = input;
  }
  return CharacterStart(s, i);
}

bool HasSSSE3() {
  unsigned a = 0, b = 0, c = 0, d = 0;
  return __get_cpuid(1, &a, &b, &c, &d) && (c & bit_SSSE3) != 0;
}

#endif

}  // namespace

size_t ValidPrefix(std::string_view s) {
#if defined(__x86_64__)
  static const bool ssse3 = HasSSSE3();
  if (ssse3) return ValidPrefixSSSE3(s);
#endif
  (void)s;
  return 0;
}

}  // namespace vusk::utf8blocks
