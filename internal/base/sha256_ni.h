// SHA-256 on the processor's own SHA instructions (x86-64 with the SHA extensions), several
// times faster than a portable implementation and with nothing to load. Where the processor
// lacks them, Available() is false and the caller hashes another way.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace vusk::sha256ni {

bool Available();

// Only when Available(): bytes in pieces, then the digest once.
class Hasher {
 public:
  Hasher();
  void Update(std::string_view bytes);
  std::array<uint8_t, 32> Final();

 private:
  uint32_t state_[8];
  uint8_t block_[64];
  size_t held_ = 0;     // bytes waiting in block_
  uint64_t total_ = 0;  // bytes given in all
};

}  // namespace vusk::sha256ni
