#include "internal/base/sha256.h"

#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace vusk
