/*
 * Seals, opens and signs event bodies with OpenSSL. Both directions hash the configured key to 32
 * bytes and run the same cipher helper, with the IV carried in front of the ciphertext inside the
 * base64. Signing is separate: it hashes the joined request fields and needs no cipher. No state
 * is kept between calls.
 */
#include "internal/bot/feishu/webhook_crypto.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

#include "internal/store/base64.h"

namespace vusk::bot::feishu {
namespace {

// The AES block size, which is also the length of the CBC IV.
constexpr size_t kBlock = 16;

// Returns the 32 raw digest bytes, not hex, which is exactly the key length AES-256 takes.
std::string Sha256(std::string_view bytes) {
  unsigned char out[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), out);
  return std::string(reinterpret_cast<const char*>(out), sizeof out);
}

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

// One whole AES-256-CBC pass with PKCS#7 padding; nullopt when OpenSSL refuses (bad padding).
std::optional<std::string> Cipher(bool encrypt, std::string_view key, std::string_view iv, std::string_view in) {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  if (!ctx) return std::nullopt;
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  const auto* v = reinterpret_cast<const unsigned char*>(iv.data());
  if (EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, k, v, encrypt ? 1 : 0) != 1) return std::nullopt;
  // Padding can add up to a whole block: 16 bytes in give 32 out, so the buffer has one block to
  // spare.
  std::string out(in.size() + kBlock, '\0');
  int n = 0, tail = 0;
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  if (EVP_CipherUpdate(ctx.get(), o, &n, reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size())) != 1)
    return std::nullopt;
  // The final call writes the last block behind the `n` bytes already produced. When decrypting,
  // this is where bad padding shows.
  if (EVP_CipherFinal_ex(ctx.get(), o + n, &tail) != 1) return std::nullopt;
  out.resize(static_cast<size_t>(n + tail));
  return out;
}

}  // namespace

Result<std::string> DecryptEvent(std::string_view encrypt_key, std::string_view encrypted) {
  Result<std::string> raw = store::Base64Decode(encrypted);
  if (!raw.ok()) return Error::New("feishu event: encrypt is not base64");
  // The least valid input is an IV plus one block, since padding makes even an empty text fill
  // one. So 48 bytes pass as IV plus two blocks, while 40 are refused.
  if (raw->size() < 2 * kBlock || raw->size() % kBlock != 0) return Error::New("feishu event: encrypt has a bad length");
  std::optional<std::string> plain =
      Cipher(false, Sha256(encrypt_key), std::string_view(*raw).substr(0, kBlock), std::string_view(*raw).substr(kBlock));
  if (!plain) return Error::New("feishu event: cannot decrypt (wrong encrypt key?)");
  return *plain;
}

std::string EventSignature(std::string_view timestamp, std::string_view nonce, std::string_view encrypt_key,
                           std::string_view body) {
  // The fields are joined without separators in this fixed order; any other order gives a
  // different signature.
  std::string joined;
  joined.reserve(timestamp.size() + nonce.size() + encrypt_key.size() + body.size());
  joined.append(timestamp).append(nonce).append(encrypt_key).append(body);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string hex;
  // The unsigned type keeps the shift in range for bytes above 127: 0xaf gives indexes 10 and 15,
  // so "af".
  for (unsigned char c : Sha256(joined)) {
    hex += kHex[c >> 4];
    hex += kHex[c & 15];
  }
  return hex;
}

std::string EncryptEvent(std::string_view encrypt_key, std::string_view iv, std::string_view plain) {
  if (iv.size() < kBlock) return "";  // the cipher reads a whole block of IV
  // Bytes of the IV beyond the first 16 are ignored. A 5-byte text becomes one 16-byte block, so
  // 32 bytes go into the base64.
  std::optional<std::string> sealed = Cipher(true, Sha256(encrypt_key), iv.substr(0, kBlock), plain);
  return store::Base64Encode(std::string(iv.substr(0, kBlock)) + sealed.value_or(""));
}

}  // namespace vusk::bot::feishu
