// A one-shot run hashes a few kilobytes (audit records, the files it reads, a cache key), and
// opening libcrypto for them costs more than the hashing itself (about a millisecond with its
// configuration). libsodium is linked into the program already, but its portable code hashes
// about four times slower: it hashes until the time it has lost would have paid for opening
// libcrypto, which hashes everything after that. A processor with SHA instructions hashes on
// them, faster than either, and neither is used.
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>

#include "internal/base/sha256.h"
#include "internal/base/sha256_ni.h"

namespace vusk {
namespace {

// The bytes libsodium hashes in a process before libcrypto takes over: about what libcrypto's
// opening costs in the time libsodium loses on them. An input that does not fit in what is left
// opens libcrypto at once.
constexpr size_t kShortBudget = 256 * 1024;
std::atomic<size_t> short_bytes{0};

// Whether `size` more bytes fit in what is left of the budget; taken from it when they do.
bool TakeShort(size_t size) {
  size_t used = short_bytes.load(std::memory_order_relaxed);
  while (size <= kShortBudget - std::min(used, kShortBudget)) {
    if (short_bytes.compare_exchange_weak(used, used + size, std::memory_order_relaxed)) return true;
  }
  return false;
}

bool FitsShort(size_t size) {
  return size <= kShortBudget - std::min(short_bytes.load(std::memory_order_relaxed), kShortBudget);
}

// Once libcrypto is open, it hashes everything: it is the faster one.
void SpendAll() { short_bytes.store(kShortBudget, std::memory_order_relaxed); }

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

std::string Digest(std::string_view bytes) {
  if (sha256ni::Available()) {
    sha256ni::Hasher hasher;
    hasher.Update(bytes);
    const auto digest = hasher.Final();
    return HexOf(digest.data(), digest.size());
  }
  if (TakeShort(bytes.size())) {
    static const int ready = sodium_init();  // once; the library asks for it before any use
    (void)ready;
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    return HexOf(digest, sizeof digest);
  }
  SpendAll();
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
  return HexOf(digest, len);
}

}  // namespace

std::string Sha256Hex(std::string_view bytes) { return Digest(bytes); }

Sha256Stream::~Sha256Stream() {
  if (ctx_ != nullptr) EVP_MD_CTX_free(ctx_);  // a call, even with nothing, would open the library
}

void Sha256Stream::Update(std::string_view bytes) {
  if (ni_ == nullptr && ctx_ == nullptr && pending_.empty() && sha256ni::Available()) {
    ni_ = std::make_unique<sha256ni::Hasher>();
  }
  if (ni_ != nullptr) {
    ni_->Update(bytes);
    return;
  }
  if (ctx_ == nullptr) {
    if (FitsShort(pending_.size() + bytes.size())) {
      pending_.append(bytes);
      return;
    }
    SpendAll();
    ctx_ = EVP_MD_CTX_new();
    EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr);
    EVP_DigestUpdate(ctx_, pending_.data(), pending_.size());
    std::string().swap(pending_);
  }
  EVP_DigestUpdate(ctx_, bytes.data(), bytes.size());
}

std::string Sha256Stream::Hex() {
  if (ni_ != nullptr) {
    const auto digest = ni_->Final();
    return HexOf(digest.data(), digest.size());
  }
  if (ctx_ == nullptr) return Digest(pending_);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx_, digest, &len);
  return HexOf(digest, len);
}

}  // namespace vusk
