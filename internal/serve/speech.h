// The speech branch's guard and relay address (see speech.cpp).
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace vusk::serve {

// Uploads to the speech relay may be this large (201 MiB).
inline constexpr size_t kSpeechBodyBytes = size_t{201} << 20;

struct SpeechEndpoint {
  std::string host;
  int port = 0;
};

// VUSK_ASR_ENDPOINT when it is "http://<loopback host>:<port>" and nothing more; the three
// ports of the old fixed engine are refused; host names other than localhost are never looked up.
Result<SpeechEndpoint> ConfiguredSpeechEndpoint();

// {"status":"error","error":<text>}
std::string SpeechError(std::string_view text);

// The X-VUSK-ASR-Token header equals VUSK_ASR_REQUEST_TOKEN (trimmed, read now); otherwise the
// refusal is written (503 without a token, 401 for a wrong header).
bool SpeechAllowed(const httplib::Request& req, httplib::Response& res);

}  // namespace vusk::serve
