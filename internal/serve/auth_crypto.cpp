/*
 * Wraps libxcrypt and OpenSSL for the access gate, turning their failures into errors or, when
 * verifying a password, into false. HashPassword makes the string that VerifyPassword later
 * checks. LoadOrCreateKeySalt supplies the salt that DeriveKey mixes with a secret into a session
 * key, and HmacSha256Hex signs with that key. No state is kept between calls; only the salt file
 * outlives the process.
 */
#include "internal/serve/auth_crypto.h"

#include <crypt.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/read.h"

namespace vusk::serve {
namespace {

// A stored salt of another length is refused, so changing this makes existing salt files unusable.
constexpr size_t kSaltLen = 32;
constexpr size_t kBcryptMaxPassword = 72;

}  // namespace

Result<std::string> RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1) {
    return Error::New("serve/auth: random source failed");
  }
  return out;
}

std::string Base64URL(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  // Rounds up to the unpadded length: 32 bytes give (128 + 2) / 3 = 43 characters.
  out.reserve((bytes.size() * 4 + 2) / 3);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to uint8_t stop bytes of 0x80 and above from being sign-extended and spilling into
    // the neighbouring bits.
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8) | uint8_t(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One left-over byte becomes two characters and two become three, their missing low bits zero.
  // For 32 bytes, ten full groups give 40 characters and the last two bytes give 3.
  size_t rest = bytes.size() - i;
  if (rest == 1) {
    uint32_t v = uint8_t(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
  } else if (rest == 2) {
    uint32_t v = (uint8_t(bytes[i]) << 16) | (uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

Result<std::string> GenerateToken() {
  auto bytes = VUSK_TRY(RandomBytes(32));
  return Base64URL(bytes);
}

Result<std::string> HashPassword(std::string_view password) {
  // crypt_r takes a C string, so anything after a NUL would be ignored and the shorter password
  // would match too.
  if (password.find('\0') != std::string_view::npos) {
    return Error::New("password must not contain a NUL byte");
  }
  if (password.size() > kBcryptMaxPassword) {
    return Error::New("password longer than 72 bytes");
  }
  char setting[CRYPT_GENSALT_OUTPUT_SIZE];
  // With a null pointer and zero length for the random bytes, libxcrypt draws the salt from the
  // system itself.
  if (crypt_gensalt_rn("$2b$", kBcryptCost, nullptr, 0, setting, sizeof setting) == nullptr) {
    return Error::New("serve/auth: bcrypt salt: " + fileutil::ErrnoText(errno));
  }
  // crypt_data is many kilobytes, so it lives on the heap; make_unique also zeroes it, as crypt_r
  // needs before first use. A buffer per call keeps concurrent calls apart.
  auto data = std::make_unique<crypt_data>();
  std::string pw(password);
  const char* hashed = crypt_r(pw.c_str(), setting, data.get());
  // libxcrypt may report failure by a string starting with "*" instead of null; such a string must
  // never be stored as a hash.
  if (hashed == nullptr || hashed[0] == '*') return Error::New("serve/auth: bcrypt failed");
  return std::string(hashed);
}

bool VerifyPassword(std::string_view password, std::string_view hash) {
  // crypt_r picks its algorithm from the prefix, so this check keeps other hash kinds out.
  if (password.find('\0') != std::string_view::npos || hash.rfind("$2", 0) != 0) return false;
  auto data = std::make_unique<crypt_data>();
  std::string pw(password), setting(hash);
  // The stored hash doubles as the setting: crypt_r reads the cost and salt from its front, so
  // hashes made with another cost still verify.
  const char* hashed = crypt_r(pw.c_str(), setting.c_str(), data.get());
  if (hashed == nullptr || hashed[0] == '*') return false;
  return ConstantTimeEqual(hashed, hash);
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty values count as equal, so callers for whom an empty credential must fail have to
  // test for that themselves.
  if (a.empty()) return true;
  return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string HmacSha256Hex(const SessionKey& key, std::string_view data) {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), mac, &len);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out += kHex[mac[i] >> 4];
    out += kHex[mac[i] & 15];
  }
  return out;
}

Result<SessionKey> DeriveKey(std::string_view secret, std::string_view salt) {
  SessionKey key{};
  if (PKCS5_PBKDF2_HMAC(secret.data(), static_cast<int>(secret.size()),
                        reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()),
                        kPbkdf2Iterations, EVP_sha256(), static_cast<int>(key.size()), key.data()) != 1) {
    return Error::New("serve/auth: key derivation failed");
  }
  return key;
}

Result<std::string> LoadOrCreateKeySalt(const std::string& path) {
  // Without a path nothing is stored, so keys derived from this salt cannot be reproduced by a
  // later process.
  if (path.empty()) return RandomBytes(kSaltLen);
  fileutil::ReadOptions opts;
  opts.max_bytes = kSaltLen;
  opts.follow_links = false;
  auto existing = fileutil::ReadRegularFile(path, opts);
  if (existing.ok()) {
    if (existing->size() == kSaltLen) return *existing;
    return Error::New("serve/auth: session key salt " + path + ": not " + std::to_string(kSaltLen) + " bytes");
  }
  // Only a missing file leads to a new salt. On any other failure, or a wrong size above, the file
  // is left as it is, since overwriting it would change the derived key and end every session
  // signed with it.
  if (fileutil::ErrnoOf(existing.error()) != ENOENT) {
    return Error::Wrap("serve/auth: session key salt", existing.error());
  }
  auto salt = VUSK_TRY(RandomBytes(kSaltLen));
  auto st = fileutil::AtomicWriteFile(path, salt, 0600);
  if (!st.ok()) return Error::Wrap("serve/auth: session key salt", st.error());
  return salt;
}

}  // namespace vusk::serve
