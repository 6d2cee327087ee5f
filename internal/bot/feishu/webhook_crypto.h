// The open platform's event encryption: with an Encrypt Key configured, every webhook body is
// {"encrypt": base64(iv ‖ AES-256-CBC(event))} under SHA-256(key), and each request is signed
// with SHA-256(timestamp ‖ nonce ‖ key ‖ body).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace vusk::bot::feishu {

// The event's JSON text; an error for bad base64, a short or ragged text, or a wrong key.
Result<std::string> DecryptEvent(std::string_view encrypt_key, std::string_view encrypted);

// The lowercase hexadecimal signature the platform sends in X-Lark-Signature.
std::string EventSignature(std::string_view timestamp, std::string_view nonce, std::string_view encrypt_key,
                           std::string_view body);

// The other side of DecryptEvent with a given IV (16 bytes), for tests and the stand-in platform;
// "" for a shorter IV.
std::string EncryptEvent(std::string_view encrypt_key, std::string_view iv, std::string_view plain);

}  // namespace vusk::bot::feishu
