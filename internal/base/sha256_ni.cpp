/*
 * Computes SHA-256 with the x86-64 SHA instructions and reports at run time whether they can be
 * used. A Hasher carries the chaining state; Update gathers bytes into 64-byte blocks and has
 * Compress fold full ones into it, and Final pads through Update, then reads the state out.
 * Available() has to be true first: elsewhere Compress is an empty stub or would execute
 * instructions the processor lacks.
 */
#include "internal/base/sha256_ni.h"

#include <cstring>

#if defined(__x86_64__)
#include <sys/platform/x86.h>
#include <immintrin.h>
#endif

namespace vusk::sha256ni {
namespace {

constexpr uint32_t kInitial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                  0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

#if defined(__x86_64__)

alignas(16) constexpr uint32_t kRound[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2};

// The 64-byte blocks at `data` folded into `state`.
__attribute__((target("sha,sse4.1,ssse3"))) void Compress(uint32_t state[8], const uint8_t* data,
                                                          size_t blocks) {
  // Big-endian words of each 16-byte piece of the message.
  const __m128i swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  // The instructions keep the working variables as ABEF and CDGH.
  __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0])), 0xB1);
  __m128i cdgh = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4])), 0x1B);
  // Taken before the next line overwrites cdgh, which still holds E F G H here.
  __m128i abef = _mm_alignr_epi8(tmp, cdgh, 8);
  cdgh = _mm_blend_epi16(cdgh, tmp, 0xF0);
  for (; blocks > 0; --blocks, data += 64) {
    const __m128i abef_in = abef;
    const __m128i cdgh_in = cdgh;
    __m128i w[4];
    for (int group = 0; group < 16; ++group) {
      __m128i& words = w[group % 4];
      if (group < 4) {
        words = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * group)), swap);
      } else {
        // W[t] = σ1(W[t-2]) + W[t-7] + σ0(W[t-15]) + W[t-16], four at a time.
        __m128i next = _mm_sha256msg1_epu32(words, w[(group + 1) % 4]);
        // The ring w holds the last 16 words, the oldest in words; shifting the two newest groups
        // by one word yields W[t-7] to W[t-4].
        next = _mm_add_epi32(next, _mm_alignr_epi8(w[(group + 3) % 4], w[(group + 2) % 4], 4));
        words = _mm_sha256msg2_epu32(next, w[(group + 3) % 4]);
      }
      __m128i msg = _mm_add_epi32(words, _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * group])));
      // Two rounds use the low two words of msg and return the new ABEF; the old ABEF serves as
      // the new CDGH. The variables thus swap roles here, and the second call swaps them back.
      cdgh = _mm_sha256rnds2_epu32(cdgh, abef, msg);
      msg = _mm_shuffle_epi32(msg, 0x0E);
      abef = _mm_sha256rnds2_epu32(abef, cdgh, msg);
    }
    abef = _mm_add_epi32(abef, abef_in);
    cdgh = _mm_add_epi32(cdgh, cdgh_in);
  }
  // Undoes the shuffles at the top, so state is again a to h in memory order.
  tmp = _mm_shuffle_epi32(abef, 0x1B);
  cdgh = _mm_shuffle_epi32(cdgh, 0xB1);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), _mm_blend_epi16(tmp, cdgh, 0xF0));
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), _mm_alignr_epi8(cdgh, tmp, 8));
}

// The C library's record of the processor's features, read at its start: the cpuid
// instruction itself is a trap to the hypervisor on a virtual machine (6 µs each on ours).
bool Detect() {
  return CPU_FEATURE_ACTIVE(SSSE3) && CPU_FEATURE_ACTIVE(SSE4_1) && CPU_FEATURE_ACTIVE(SHA);
}

#else

void Compress(uint32_t*, const uint8_t*, size_t) {}
bool Detect() { return false; }

#endif

}  // namespace

bool Available() {
  // Detected once, on the first call; initialisation of a local static is thread-safe.
  static const bool available = Detect();
  return available;
}

Hasher::Hasher() { std::memcpy(state_, kInitial, sizeof state_); }

// Between calls held_ stays below 64. With 60 bytes held and 100 given, 4 complete the block, 64
// are compressed straight from the input and 32 are kept.
void Hasher::Update(std::string_view bytes) {
  const auto* in = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t n = bytes.size();
  total_ += n;
  if (held_ > 0) {
    const size_t take = std::min(n, sizeof block_ - held_);
    std::memcpy(block_ + held_, in, take);
    held_ += take;
    in += take;
    n -= take;
    // The input is used up; going on would reset held_ and lose the partial block.
    if (held_ < sizeof block_) return;
    Compress(state_, block_, 1);
    held_ = 0;
  }
  if (n >= 64) {
    Compress(state_, in, n / 64);
    in += n / 64 * 64;
    n %= 64;
  }
  std::memcpy(block_, in, n);
  held_ = n;
}

std::array<uint8_t, 32> Hasher::Final() {
  // The padding: a one bit, zeros, and the length in bits, big-endian, ending a block.
  const uint64_t bits = total_ * 8;
  uint8_t pad[72] = {0x80};
  // The length needs 8 bytes after the 0x80 byte: 55 held bytes take 1 + 8 and end this block, 56
  // take 64 + 8 and end the next, the most pad can hold.
  const size_t pad_len = (held_ < 56 ? 56 - held_ : 120 - held_);
  for (int i = 0; i < 8; ++i) pad[pad_len + i] = static_cast<uint8_t>(bits >> (56 - 8 * i));
  // Adds the padding to total_ too, so bits is computed beforehand. The state is not reset
  // afterwards, hence one digest per Hasher.
  Update(std::string_view(reinterpret_cast<const char*>(pad), pad_len + 8));
  std::array<uint8_t, 32> out{};
  for (int i = 0; i < 8; ++i) {
    out[4 * i] = static_cast<uint8_t>(state_[i] >> 24);
    out[4 * i + 1] = static_cast<uint8_t>(state_[i] >> 16);
    out[4 * i + 2] = static_cast<uint8_t>(state_[i] >> 8);
    out[4 * i + 3] = static_cast<uint8_t>(state_[i]);
  }
  return out;
}

}  // namespace vusk::sha256ni
