// The cryptography of the HTTP mode's access gate: random tokens, bcrypt password hashes
// (libxcrypt), HMAC-SHA-256 and PBKDF2 (OpenSSL), and byte comparisons that take the same time
// whatever the bytes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::serve {

inline constexpr int kBcryptCost = 12;
inline constexpr int kPbkdf2Iterations = 4096;
inline constexpr size_t kSessionKeyLen = 32;

using SessionKey = std::array<uint8_t, kSessionKeyLen>;

// `n` bytes from the system's cryptographic random source.
Result<std::string> RandomBytes(size_t n);
// URL-safe base64 without padding.
std::string Base64URL(std::string_view bytes);
// 32 random bytes as URL-safe base64 (43 characters).
Result<std::string> GenerateToken();

// A bcrypt "$2b$" hash of `password` with cost kBcryptCost. Passwords holding a NUL byte or
// longer than bcrypt's 72 bytes are refused rather than silently cut.
Result<std::string> HashPassword(std::string_view password);
// True when `password` matches the bcrypt `hash` (any cost); false for a malformed hash.
bool VerifyPassword(std::string_view password, std::string_view hash);

// Equal lengths and equal bytes, the bytes compared in constant time.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Lower-case hexadecimal HMAC-SHA-256 of `data` under `key`.
std::string HmacSha256Hex(const SessionKey& key, std::string_view data);

// PBKDF2-HMAC-SHA-256 of `secret` with `salt`, kPbkdf2Iterations rounds, 32 bytes.
Result<SessionKey> DeriveKey(std::string_view secret, std::string_view salt);

// The salt of the session-cookie key: 32 random bytes kept in `path` (made once, mode 0600, never
// through a link). An empty path gives a fresh salt for this process only.
Result<std::string> LoadOrCreateKeySalt(const std::string& path);

}  // namespace vusk::serve
