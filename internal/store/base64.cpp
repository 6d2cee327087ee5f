/*
 * Converts between bytes and base64 with OpenSSL's block functions, sizing the buffer first and
 * cutting it to the real length afterwards.
 */
#include "internal/store/base64.h"

#include <openssl/evp.h>

namespace vusk::store {

std::string Base64Encode(std::string_view raw) {
  // Every started group of three bytes takes four characters, so 4 bytes give 4 * (6 / 3) = 8.
  std::string out(4 * ((raw.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()), static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  if (text.size() % 4 != 0) return Error::New("not base64");
  std::string out(text.size() / 4 * 3, '\0');
  int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
  if (n < 0) return Error::New("not base64");
  // The block decoder counts the padding as zero bytes.
  size_t pad = text.ends_with("==") ? 2 : text.ends_with("=") ? 1 : 0;
  // "TQ==" decodes to 3 bytes, and removing 2 for the padding leaves "M".
  out.resize(static_cast<size_t>(n) - pad);
  return out;
}

}  // namespace vusk::store
