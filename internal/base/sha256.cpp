// A one-shot run hashes a few kilobytes (audit records, the files it reads, a cache key), and
// opening libcrypto for them costs more than the hashing itself (about a millisecond with its
// configuration); libsodium is linked into the program already, but its portable code hashes
// about four times slower, so a long input (a large file, a whole conversation) still goes to
// libcrypto, opened then.
#include <openssl/evp.h>
#include <sodium.h>

#include "internal/base/sha256.h"

namespace vusk {
namespace {

// Below this, hashing with libsodium takes less time than opening libcrypto.
constexpr size_t kShortInput = 256 * 1024;

std::string HexOf(const unsigned char* digest, unsigned int len) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 0x0f];
  }
  return out;
}

std::string ShortDigest(std::string_view bytes) {
  static const int ready = sodium_init();  // once; the library asks for it before any use
  (void)ready;
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  return HexOf(digest, sizeof digest);
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) {
  if (bytes.size() < kShortInput) return ShortDigest(bytes);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return HexOf(digest, len);
}

Sha256Stream::~Sha256Stream() {
  if (ctx_ != nullptr) EVP_MD_CTX_free(ctx_);  // a call, even with nothing, would open the library
}

void Sha256Stream::Update(std::string_view bytes) {
  if (ctx_ == nullptr) {
    if (pending_.size() + bytes.size() < kShortInput) {
      pending_.append(bytes);
      return;
    }
    ctx_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx_, pending_.data(), pending_.size());
    std::string().swap(pending_);
  }
  EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

std::string Sha256Stream::Hex() {
  if (ctx_ == nullptr) return ShortDigest(pending_);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, digest, &len);
  return HexOf(digest, len);
}

}  // namespace vusk
