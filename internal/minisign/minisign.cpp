/*
 * Checks minisign signatures with libsodium. ParsePublicKey turns key text into a key id and an
 * Ed25519 key, which Verify applies to data and a signature file. Verify first checks the
 * signature over the data, then a second one over that signature plus the comment, and returns the
 * comment when both pass. Both functions start libsodium through Init before they use it.
 */
#include "internal/minisign/minisign.h"

#include <sodium.h>

#include <cstring>
#include <vector>

#include "internal/base/strings.h"

namespace vusk::minisign {
namespace {

constexpr size_t kMaxSignatureFile = 8 << 10;
constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

Result<std::vector<uint8_t>> DecodeBase64(std::string_view text, size_t want) {
  std::vector<uint8_t> out(want + 3);
  size_t len = 0;
  // The null ignore list refuses spaces and line breaks, and the null end pointer makes an unread
  // rest an error, which is why callers trim first.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      len != want)
    return Error::New("minisign: malformed base64 value");
  out.resize(len);
  return out;
}

// The views point into text, which must outlive them. "a\r\nb\n" gives "a" and "b": a final
// newline adds no empty line.
std::vector<std::string_view> Lines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return lines;
}

Status Init() {
  // The static runs sodium_init once, even with several threads. It returns 1 if the library was
  // already started, so just negative values are failures.
  static const int rc = sodium_init();
  if (rc < 0) return Error::New("minisign: libsodium could not start");
  return Ok();
}

}  // namespace

Result<PublicKey> ParsePublicKey(std::string_view text) {
  VUSK_TRY(Init());
  std::string_view line;
  for (std::string_view l : Lines(TrimSpace(text))) {
    l = TrimSpace(l);
    if (l.empty() || l.starts_with(kUntrusted)) continue;
    line = l;
    break;
  }
  // If no key line was found, line is empty and fails the length check. The 42 bytes are 2 of
  // algorithm, 8 of key id and 32 of key.
  auto raw = DecodeBase64(line, 2 + 8 + 32);
  if (!raw.ok()) return Error::New("minisign: not a public key");
  if ((*raw)[0] != 'E' || (*raw)[1] != 'd') return Error::New("minisign: unsupported key algorithm");
  PublicKey key;
  std::memcpy(key.key_id.data(), raw->data() + 2, 8);
  std::memcpy(key.key.data(), raw->data() + 10, 32);
  return key;
}

Result<std::string> Verify(const PublicKey& key, std::string_view data, std::string_view signature_file) {
  VUSK_TRY(Init());
  if (signature_file.size() > kMaxSignatureFile) return Error::New("minisign: signature file too large");
  std::vector<std::string_view> lines = Lines(signature_file);
  if (lines.size() < 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted))
    return Error::New("minisign: malformed signature file");
  auto sig = DecodeBase64(TrimSpace(lines[1]), 2 + 8 + 64);
  if (!sig.ok()) return Error::New("minisign: malformed signature");
  const bool prehashed = (*sig)[0] == 'E' && (*sig)[1] == 'D';
  if (!prehashed && !((*sig)[0] == 'E' && (*sig)[1] == 'd'))
    return Error::New("minisign: unsupported signature algorithm");
  if (std::memcmp(sig->data() + 2, key.key_id.data(), 8) != 0)
    return Error::New("minisign: signed with a different key");
  const uint8_t* signature = sig->data() + 10;

  std::vector<uint8_t> message;
  // "ED" signatures cover the 64-byte BLAKE2b hash of the data, "Ed" signatures the data itself.
  if (prehashed) {
    message.resize(crypto_generichash_BYTES_MAX);
    crypto_generichash(message.data(), message.size(), reinterpret_cast<const uint8_t*>(data.data()),
                       data.size(), nullptr, 0);
  } else {
    message.assign(data.begin(), data.end());
  }
  if (crypto_sign_verify_detached(signature, message.data(), message.size(), key.key.data()) != 0)
    return Error::New("minisign: signature verification failed");

  // Left untrimmed: the signature covers the exact bytes, so dropping a trailing space would make
  // a genuine comment fail.
  std::string_view comment = lines[2].substr(kTrusted.size());
  auto global = DecodeBase64(TrimSpace(lines[3]), 64);
  if (!global.ok()) return Error::New("minisign: malformed comment signature");
  // The data signature goes in front, which ties the comment to it: a comment moved over from
  // another signature file fails here.
  std::vector<uint8_t> signed_comment(signature, signature + 64);
  signed_comment.insert(signed_comment.end(), comment.begin(), comment.end());
  if (crypto_sign_verify_detached(global->data(), signed_comment.data(), signed_comment.size(),
                                  key.key.data()) != 0)
    return Error::New("minisign: trusted comment verification failed");
  return std::string(comment);
}

}  // namespace vusk::minisign
