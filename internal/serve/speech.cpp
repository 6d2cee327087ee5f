// The speech branch: POST /asr and POST /v1/audio/transcriptions are passed to the desktop
// program's loopback speech relay, GET /asr-health asks the engine behind it. The relay's
// address comes from VUSK_ASR_ENDPOINT (checked once at start: plain http, loopback, a port and
// nothing else); the per-run token from VUSK_ASR_REQUEST_TOKEN guards these routes and is sent on.
#include "internal/serve/speech.h"

#include <arpa/inet.h>
#include <httplib.h>

#include <cstdlib>
#include <cstring>

#include "internal/base/json.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/serve/auth_crypto.h"
#include "internal/serve/request_util.h"
#include "internal/serve/server.h"

namespace vusk::serve {
namespace {

using Req = httplib::Request;
using Res = httplib::Response;

// The health reply is tiny JSON, so it has a far smaller cap than the 16 MiB allowed for a
// transcription.
constexpr size_t kHealthBodyBytes = 65536;
constexpr size_t kSpeechReplyBytes = size_t{16} << 20;
constexpr auto kDialTimeout = std::chrono::milliseconds(1500);
constexpr auto kHeaderWait = std::chrono::seconds(240);

// Read from the environment at each call, so the check of a request and the header sent to the
// engine use the same source. Unset and blank both come back as an empty string, which
// SpeechAllowed treats as speech being off.
std::string SpeechToken() {
  const char* v = std::getenv("VUSK_ASR_REQUEST_TOKEN");
  return v == nullptr ? "" : std::string(TrimSpace(v));
}

// Headers that belong to one connection, or that carry this server's own credentials, stay here.
bool KeptBack(const std::string& name) {
  // Applied in both directions, to the request's headers and to the engine's reply. Entries must
  // be lower case, since the name is lowered before the comparison. content-length is here because
  // the rebuilt form differs in size from what the browser sent; each side counts its own body.
  static const char* kNames[] = {"host", "connection", "keep-alive", "proxy-connection", "te", "trailer",
                                 "transfer-encoding", "upgrade", "content-length", "cookie", "authorization",
                                 "x-vusk-asr-token", "proxy-authorization", "proxy-authenticate"};
  std::string lower = ToLowerASCII(name);
  for (const char* n : kNames) {
    if (lower == n) return true;
  }
  return false;
}

// read_timeout also bounds writing, while connecting has its own short limit. Redirects are not
// followed: a 3xx comes back as the reply, and the token goes to no other address.
std::unique_ptr<httplib::Client> EngineClient(const SpeechEndpoint& ep, std::chrono::milliseconds read_timeout) {
  auto cli = std::make_unique<httplib::Client>(ep.host, ep.port);
  cli->set_connection_timeout(kDialTimeout);
  cli->set_read_timeout(read_timeout);
  cli->set_write_timeout(read_timeout);
  cli->set_follow_location(false);
  cli->set_keep_alive(false);
  return cli;
}

// The server takes a multipart upload apart into its parts and keeps no body of it, so the form
// is written again, part by part, for the engine; the parts' bytes are unchanged.
std::optional<std::pair<std::string, std::string>> RebuiltForm(const Req& req) {
  if (!req.is_multipart_form_data()) return std::nullopt;
  auto random = RandomHex(16);
  if (!random.ok()) return std::nullopt;
  // Random, so that a part's bytes do not happen to contain the delimiter, which would split that
  // part in two.
  const std::string boundary = "vusk-form-" + *random;
  std::string body;
  for (const auto& [name, part] : req.files) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"";
    if (!part.filename.empty()) body += "; filename=\"" + part.filename + "\"";
    body += "\r\n";
    if (!part.content_type.empty()) body += "Content-Type: " + part.content_type + "\r\n";
    body += "\r\n" + part.content + "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  return std::pair{"multipart/form-data; boundary=" + boundary, std::move(body)};
}

}  // namespace

// QuoteString supplies the quotes and escapes around the text, so none are written here.
std::string SpeechError(std::string_view text) {
  return "{\"status\":\"error\",\"error\":" + json::QuoteString(text) + "}";
}

Result<SpeechEndpoint> ConfiguredSpeechEndpoint() {
  const Error unavailable = Error::New("ASR endpoint is unavailable");
  const char* raw = std::getenv("VUSK_ASR_ENDPOINT");
  std::string text(TrimSpace(raw == nullptr ? "" : raw));
  while (!text.empty() && text.back() == '/') text.pop_back();
  size_t sep = text.find("://");
  if (sep == std::string::npos || ToLowerASCII(text.substr(0, sep)) != "http") return unavailable;
  std::string authority = text.substr(sep + 3);
  if (authority.empty() || authority.find_first_of("/?#@ \t") != std::string::npos) return unavailable;
  auto [host, port] = SplitHostPort(authority);
  // At most five digits and nothing else, so atoi cannot overflow; the largest input, 99999, is
  // then refused by the range check.
  if (host.empty() || port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) {
    return unavailable;
  }
  int port_number = std::atoi(port.c_str());
  if (port_number < 1 || port_number > 65535) return unavailable;
  if (port_number == 8765 || port_number == 8766 || port_number == 8787) {
    return Error::New("legacy fixed ASR endpoint is denied");
  }
  // The name localhost is taken as it is, without a lookup; any other host must be a literal
  // address, so a DNS name is refused even if it resolves to loopback.
  if (ToLowerASCII(host) != "localhost") {
    unsigned char buf[16];
    bool loopback = false;
    if (inet_pton(AF_INET, host.c_str(), buf) == 1) {
      loopback = buf[0] == 127;
    } else if (inet_pton(AF_INET6, host.c_str(), buf) == 1) {
      static const unsigned char kV6Loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
      loopback = std::memcmp(buf, kV6Loopback, 16) == 0;
    }
    if (!loopback) return Error::New("ASR endpoint is not loopback");
  }
  return SpeechEndpoint{host, port_number};
}

// On false the error reply is already written and the caller only has to return. An empty
// configured token is refused first, otherwise a request without the header would compare equal to
// it.
bool SpeechAllowed(const Req& req, Res& res) {
  std::string token = SpeechToken();
  if (token.empty()) {
    PlainError(res, 503, SpeechError("ASR unavailable"));
    return false;
  }
  if (!ConstantTimeEqual(req.get_header_value("X-VUSK-ASR-Token"), token)) {
    PlainError(res, 401, SpeechError("ASR request denied"));
    return false;
  }
  return true;
}

// The relay's endpoint is parsed here once and copied into the handler, while the token is read
// per request. A bad endpoint does not stop the start: the routes still exist and answer 503.
void Server::AddSpeechRoutes() {
  auto endpoint = ConfiguredSpeechEndpoint();
  std::optional<SpeechEndpoint> ep;
  if (endpoint.ok()) ep = *endpoint;
  auto proxy = [ep](const Req& req, Res& res) {
    if (!ep) {
      PlainError(res, 503, SpeechError("ASR unavailable"));
      return;
    }
    if (req.body.size() > kSpeechBodyBytes) {
      PlainError(res, 413, SpeechError("request body too large"));
      return;
    }
    const auto form = RebuiltForm(req);
    // A multipart request without a rebuilt form means the boundary failed; going on would relay
    // an empty body.
    if (req.is_multipart_form_data() && !form) {
      PlainError(res, 500, SpeechError("ASR unavailable"));
      return;
    }
    httplib::Headers headers;
    for (const auto& [name, value] : req.headers) {
      // The old type names the sender's boundary, which no longer occurs in the rebuilt body.
      if (form && ToLowerASCII(name) == "content-type") continue;
      // httplib's server adds REMOTE_ and LOCAL_ entries (address and port) to the request's
      // headers itself; they never came from the client.
      if (!KeptBack(name) && name.rfind("REMOTE_", 0) != 0 && name.rfind("LOCAL_", 0) != 0) headers.emplace(name, value);
    }
    // Headers is a multimap and emplace does not replace. The engine sees one token only because
    // KeptBack dropped the incoming one.
    headers.emplace("X-VUSK-ASR-Token", SpeechToken());
    // target still has the query string, path does not.
    std::string target = req.target.empty() ? req.path : req.target;
    std::string type = req.get_header_value("Content-Type");
    if (form) headers.emplace("Content-Type", form->first);
    else if (type.empty()) headers.emplace("Content-Type", "application/octet-stream");
    auto cli = EngineClient(*ep, kHeaderWait);
    httplib::Request relay;
    relay.method = "POST";
    relay.path = target;
    relay.headers = std::move(headers);
    relay.body = form ? form->second : req.body;
    // The engine's reply is read up to a cap: a transcription is text, never hundreds of MiB.
    std::string reply;
    bool too_long = false;
    // The size is tested before appending, so reply never passes the cap; returning false aborts
    // the transfer. The captured locals outlive the call because send blocks until it is done.
    relay.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      too_long = reply.size() + n > kSpeechReplyBytes;
      if (!too_long) reply.append(data, n);
      return !too_long;
    };
    auto got = cli->send(relay);
    if (!got || too_long) {
      PlainError(res, 502, SpeechError("ASR unavailable"));
      return;
    }
    // The engine's own error statuses pass through unchanged; 502 is only for a failed or
    // oversized exchange.
    res.status = got->status;
    for (const auto& [name, value] : got->headers) {
      // Content-Type is left out here because set_content sets it below.
      if (!KeptBack(name) && ToLowerASCII(name) != "content-type") res.set_header(name, value);
    }
    res.set_content(reply, got->get_header_value("Content-Type"));
  };
  HandleSpeech("POST", "/asr", proxy);
  HandleSpeech("POST", "/v1/audio/transcriptions", proxy);
  HandleSpeech("GET", "/asr-health", [](const Req&, Res& res) {
    // Read anew for each health request, unlike the relay's endpoint above.
    auto ep = ConfiguredSpeechEndpoint();
    if (!ep.ok()) {
      PlainError(res, 503, SpeechError("ASR engine unavailable"));
      return;
    }
    auto cli = EngineClient(*ep, kDialTimeout);
    std::string body;
    bool too_long = false;
    auto got = cli->Get("/health", {{"X-VUSK-ASR-Token", SpeechToken()}},
                        [&](const char* data, size_t n) {
                          // Fills up to the cap exactly: with 65000 bytes held, a chunk of 1000
                          // adds 536 and ends the transfer. The subtraction cannot wrap, as
                          // nothing is appended once the cap is reached.
                          body.append(data, std::min(n, kHealthBodyBytes - body.size()));
                          too_long = body.size() >= kHealthBodyBytes && n > 0;
                          return !too_long;
                        });
    // Stopping the receiver makes Get report a failure, so a body that hit the cap skips this
    // test; cut off in mid-object, it fails to parse and is answered as an invalid response.
    if (!too_long && (!got || got->status != 200)) {
      PlainError(res, 503, SpeechError("ASR engine unavailable"));
      return;
    }
    auto parsed = json::Parse(body, {.allow_duplicate_keys = true});
    std::string status, model;
    bool valid = parsed.ok() && parsed->is_object();
    if (valid) {
      auto s = parsed->find("status");
      auto m = parsed->find("model");
      // Missing and null are accepted and leave the string empty; a number or an object is not. A
      // missing status still fails below, where it must be "ok", but a missing model is let
      // through as "".
      valid = (s == parsed->end() || s->is_string() || s->is_null()) && (m == parsed->end() || m->is_string() || m->is_null());
      if (valid && s != parsed->end() && s->is_string()) status = s->get<std::string>();
      if (valid && m != parsed->end() && m->is_string()) model = m->get<std::string>();
    }
    // The length 3 is needed because the set begins with a NUL, which would otherwise end the
    // literal at once.
    if (!valid || status != "ok" || model.size() > 128 || model.find_first_of(std::string("\0\r\n", 3)) != std::string::npos) {
      PlainError(res, 503, SpeechError("invalid response"));
      return;
    }
    // Only these two fields reach the client: {"status":"ok","model":"m1"} becomes a models_loaded
    // list holding "m1" and the status "ok".
    json::Value reply = {{"models_loaded", json::Value::array({model})}, {"status", status}};
    res.status = 200;
    res.set_content(*json::Write(reply) + "\n", "application/json");
  });
}

}  // namespace vusk::serve
