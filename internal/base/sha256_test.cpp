#include "internal/base/sha256.h"

#include <gtest/gtest.h>
#include <sodium.h>

#include <random>
#include <string>

#include "internal/base/sha256_ni.h"

namespace vusk {
namespace {

// A process hashes with one library until it has hashed a quarter megabyte, then with the other
// (here partway through the 200,000 bytes given byte by byte): the digests match the published
// vectors on both sides of the switch (the same short text before and after), whole and in
// pieces that cross it.
TEST(Sha256, DigestsAgreeWholeAndInPiecesOnBothSidesOfTheSwitch) {
  struct Case {
    std::string bytes;
    const char* want;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(200000, 'a'), "2287d207f24a941ff3b56c04c8a25ad56b63e3023207b3bb5b4ac0c9869d74be"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Sha256Hex(c.bytes), c.want) << c.bytes.size();
    for (size_t piece : {size_t{1}, size_t{999}, size_t{300000}}) {
      Sha256Stream stream;
      for (size_t at = 0; at < c.bytes.size(); at += piece) {
        stream.Update(std::string_view(c.bytes).substr(at, piece));
      }
      EXPECT_EQ(stream.Hex(), c.want) << c.bytes.size() << " in pieces of " << piece;
    }
  }
}

// The processor's instructions give the portable digest for every length around the block and
// padding edges (55, 56, 63, 64 bytes and their multiples), whole and in uneven pieces.
TEST(Sha256, ProcessorInstructionsAgreeWithThePortableDigest) {
  if (!sha256ni::Available()) GTEST_SKIP() << "no SHA instructions on this processor";
  std::mt19937 rng(47);
  for (size_t len : {0, 1, 3, 55, 56, 57, 63, 64, 65, 119, 120, 127, 128, 129, 1000, 4096, 70001}) {
    std::string bytes(len, '\0');
    for (char& c : bytes) c = static_cast<char>(rng());
    unsigned char want[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(want, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    for (size_t piece : {len + 1, size_t{1}, size_t{7}, size_t{64}, size_t{100}}) {
      sha256ni::Hasher hasher;
      for (size_t at = 0; at < len; at += piece) hasher.Update(std::string_view(bytes).substr(at, piece));
      const auto got = hasher.Final();
      EXPECT_EQ(std::string(got.begin(), got.end()), std::string(want, want + sizeof want))
          << len << " bytes in pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace vusk
