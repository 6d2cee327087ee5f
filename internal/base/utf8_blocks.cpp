#include "internal/base/utf8_blocks.h"

#include <cstdint>

#if defined(__x86_64__)
#include <sys/platform/x86.h>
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
constexpr uint8_t kTooShort = 1 << 0;      // a lead not followed by a continuation
constexpr uint8_t kTooLong = 1 << 1;       // ASCII followed by a continuation
constexpr uint8_t kOverlong3 = 1 << 2;     // E0 80..9F
constexpr uint8_t kTooLarge = 1 << 3;      // F4 90.. and above
constexpr uint8_t kSurrogate = 1 << 4;     // ED A0..BF
constexpr uint8_t kOverlong2 = 1 << 5;     // C0, C1
constexpr uint8_t kTooLarge1000 = 1 << 6;  // F5.. 80..8F
constexpr uint8_t kOverlong4 = 1 << 6;     // F0 80..8F
constexpr uint8_t kTwoConts = 1 << 7;      // a continuation after a continuation
constexpr uint8_t kCarry = kTooShort | kTooLong | kTwoConts;
constexpr uint8_t kLarge = kCarry | kTooLarge | kTooLarge1000;

alignas(16) constexpr uint8_t kFirstHigh[16] = {
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,
    kTooLong,  // ASCII
    kTwoConts,
    kTwoConts,
    kTwoConts,
    kTwoConts,                                            // continuations
    kTooShort | kOverlong2,                               // C_
    kTooShort,                                            // D_
    kTooShort | kOverlong3 | kSurrogate,                  // E_
    kTooShort | kTooLarge | kTooLarge1000 | kOverlong4};  // F_
alignas(16) constexpr uint8_t kFirstLow[16] = {kCarry | kOverlong3 | kOverlong2 | kOverlong4,  // _0
                                               kCarry | kOverlong2,                            // _1
                                               kCarry,
                                               kCarry,              // _2, _3
                                               kCarry | kTooLarge,  // _4
                                               kLarge,
                                               kLarge,
                                               kLarge,
                                               kLarge,
                                               kLarge,
                                               kLarge,
                                               kLarge,
                                               kLarge,
                                               kLarge | kSurrogate,  // _D
                                               kLarge,
                                               kLarge};
alignas(16) constexpr uint8_t kSecondHigh[16] = {
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort,                                                                    // ASCII
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge1000 | kOverlong4,  // 8_
    kTooLong | kOverlong2 | kTwoConts | kOverlong3 | kTooLarge,                   // 9_
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                   // A_
    kTooLong | kOverlong2 | kTwoConts | kSurrogate | kTooLarge,                   // B_
    kTooShort,
    kTooShort,
    kTooShort,
    kTooShort};  // leads

__attribute__((target("ssse3"))) size_t BlocksSSSE3(std::string_view s) {
  const __m128i first_high = _mm_load_si128(reinterpret_cast<const __m128i*>(kFirstHigh));
  const __m128i first_low = _mm_load_si128(reinterpret_cast<const __m128i*>(kFirstLow));
  const __m128i second_high = _mm_load_si128(reinterpret_cast<const __m128i*>(kSecondHigh));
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
    const __m128i c =
        _mm_shuffle_epi8(second_high, _mm_and_si128(_mm_srli_epi16(input, 4), nibble));
    // The third and fourth bytes of a sequence must be continuations, and only those may
    // follow a continuation.
    const __m128i must_continue = _mm_and_si128(
        _mm_or_si128(_mm_subs_epu8(prev2, third_lead), _mm_subs_epu8(prev3, fourth_lead)),
        high_bit);
    const __m128i error = _mm_xor_si128(must_continue, _mm_and_si128(_mm_and_si128(a, b), c));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(error, _mm_setzero_si128())) != 0xFFFF) break;
    prev = input;
  }
  return CharacterStart(s, i);
}

// The same, 32 bytes a step.
__attribute__((target("avx2"))) size_t BlocksAVX2(std::string_view s) {
  const __m256i first_high =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kFirstHigh)));
  const __m256i first_low =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kFirstLow)));
  const __m256i second_high =
      _mm256_broadcastsi128_si256(_mm_load_si128(reinterpret_cast<const __m128i*>(kSecondHigh)));
  const __m256i nibble = _mm256_set1_epi8(0x0F);
  const __m256i third_lead = _mm256_set1_epi8(static_cast<char>(0xE0 - 0x80));
  const __m256i fourth_lead = _mm256_set1_epi8(static_cast<char>(0xF0 - 0x80));
  const __m256i high_bit = _mm256_set1_epi8(static_cast<char>(0x80));
  __m256i prev = _mm256_setzero_si256();
  size_t i = 0;
  for (; i + 32 <= s.size(); i += 32) {
    const __m256i input = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s.data() + i));
    // The 16 bytes before each half: the previous block's high half, then this one's low half.
    const __m256i before = _mm256_permute2x128_si256(prev, input, 0x21);
    const __m256i prev1 = _mm256_alignr_epi8(input, before, 15);
    const __m256i prev2 = _mm256_alignr_epi8(input, before, 14);
    const __m256i prev3 = _mm256_alignr_epi8(input, before, 13);
    const __m256i a =
        _mm256_shuffle_epi8(first_high, _mm256_and_si256(_mm256_srli_epi16(prev1, 4), nibble));
    const __m256i b = _mm256_shuffle_epi8(first_low, _mm256_and_si256(prev1, nibble));
    const __m256i c =
        _mm256_shuffle_epi8(second_high, _mm256_and_si256(_mm256_srli_epi16(input, 4), nibble));
    const __m256i must_continue = _mm256_and_si256(
        _mm256_or_si256(_mm256_subs_epu8(prev2, third_lead), _mm256_subs_epu8(prev3, fourth_lead)),
        high_bit);
    const __m256i error =
        _mm256_xor_si256(must_continue, _mm256_and_si256(_mm256_and_si256(a, b), c));
    if (!_mm256_testz_si256(error, error)) break;
    prev = input;
  }
  return CharacterStart(s, i);
}

struct Features {
  bool ssse3 = false;
  bool avx2 = false;
};

// The C library's record of the processor's features, read at its start: the cpuid
// instruction itself is a trap to the hypervisor on a virtual machine (6 µs each on ours).
// "Active" features are those the system also keeps the registers of (AVX2's wide ones).
Features Detect() {
  Features f;
  f.ssse3 = CPU_FEATURE_ACTIVE(SSSE3);
  f.avx2 = CPU_FEATURE_ACTIVE(AVX2);
  return f;
}

const Features& Available() {
  static const Features f = Detect();
  return f;
}

#endif

}  // namespace

size_t ValidPrefix(std::string_view s) {
#if defined(__x86_64__)
  const Features& f = Available();
  if (f.avx2) return BlocksAVX2(s);
  if (f.ssse3) return BlocksSSSE3(s);
#endif
  (void)s;
  return 0;
}

std::vector<size_t (*)(std::string_view)> Checkers() {
  std::vector<size_t (*)(std::string_view)> out;
#if defined(__x86_64__)
  if (Available().ssse3) out.push_back(BlocksSSSE3);
  if (Available().avx2) out.push_back(BlocksAVX2);
#endif
  return out;
}

}  // namespace vusk::utf8blocks
