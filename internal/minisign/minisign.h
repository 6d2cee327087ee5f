// Checks minisign signatures (Ed25519 over the file or over its BLAKE2b-512 hash, plus the
// signed trusted comment), for release files that the program downloads and installs.
//   auto key = VUSK_TRY(minisign::ParsePublicKey(kReleaseKey));
//   VUSK_TRY(minisign::Verify(key, sums, sums_minisig));
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::minisign {

struct PublicKey {
  std::array<uint8_t, 8> key_id{};
  std::array<uint8_t, 32> key{};
};

// The key as minisign prints it: the base64 line alone, or a minisign.pub file (an
// "untrusted comment:" line, then the base64 line).
Result<PublicKey> ParsePublicKey(std::string_view text);

// Succeeds only when `signature_file` (a .minisig file) was made by `key` over `data`, and its
// trusted comment is signed as well. Returns the trusted comment.
Result<std::string> Verify(const PublicKey& key, std::string_view data, std::string_view signature_file);

}  // namespace vusk::minisign
