// SHA-256 as lower-case hex, of bytes whole or given in pieces. Short inputs are hashed without
// opening libcrypto (see sha256.cpp).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "internal/base/sha256_ni.h"

struct evp_md_ctx_st;

namespace vusk {

std::string Sha256Hex(std::string_view bytes);

// The same digest of bytes given in pieces, so that a long text need not be built whole.
class Sha256Stream {
 public:
  Sha256Stream() = default;
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view bytes);
  // The digest of everything given; the stream is spent afterwards.
  std::string Hex();

 private:
  std::unique_ptr<sha256ni::Hasher> ni_;  // the processor's instructions, where it has them
  std::string pending_;             // everything given while it stays short
  ::evp_md_ctx_st* ctx_ = nullptr;  // OpenSSL's EVP_MD_CTX once it is long
};

}  // namespace vusk
