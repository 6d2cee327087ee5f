// The HTTP client every outbound request of the engine goes through (model streams, model lists,
// balances, web fetches). It is built from the user's proxy settings and a few transport
// time-outs, speaks HTTP/1.1 (and HTTP/2 over TLS through a proxy), and hands back the response as soon as the
// headers are in, so that event streams are read piece by piece and never buffered whole.
// Cancelling the request's context aborts the transfer promptly, also while the body is read.
//
//   auto client = VUSK_TRY(netclient::NewHTTPClient(spec, {.DialTimeout = 30s}));
//   auto resp = VUSK_TRY(client->Do(ctx, {.Method = "GET", .URL = url}));
//   std::string body = VUSK_TRY(netclient::ReadAll(*resp, 1 << 16));
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/netclient/proxy.h"
#include "internal/netclient/proxy_settings.h"

namespace vusk::netclient {

using HeaderList = std::vector<std::pair<std::string, std::string>>;
using Millis = std::chrono::milliseconds;

// Transport time-outs; zero keeps the base value (dial 30 s, keep-alive 30 s, TLS 10 s, no
// response-header limit). Timeout bounds a whole request including its body (zero: none).
struct TransportOptions {
  Millis DialTimeout{0};
  Millis KeepAlive{0};
  Millis TLSHandshakeTimeout{0};
  Millis ResponseHeaderTimeout{0};
  bool ForceIPv4 = false;
  Millis Timeout{0};
  // PEM file of the certificate authorities to trust instead of the system's (private mirrors,
  // tests); empty: the system's.
  std::string CAFile;
};

// Codes carried by transport errors, for the dropped-connection test of the model clients.
inline constexpr std::string_view kEOFCode = "io_eof";
inline constexpr std::string_view kUnexpectedEOFCode = "io_unexpected_eof";
inline constexpr std::string_view kConnResetCode = "net_conn_reset";
inline constexpr std::string_view kConnAbortedCode = "net_conn_aborted";
inline constexpr std::string_view kClosedConnCode = "net_closed_conn";
// A request refused before anything was sent (a header that would split it); sending it again
// cannot help.
inline constexpr std::string_view kInvalidRequestCode = "net_invalid_request";
// A Read whose deadline passed before any data came.
inline constexpr std::string_view kReadDeadlineCode = "net_read_deadline";

// Attached to every error of the network layer (connect, TLS, reset, time-out ...).
struct NetError : ErrorDetail {
  bool timeout = false;
};

// The error "unexpected EOF" as a dropped connection reports it.
Error UnexpectedEOF();

// A request body made piece by piece while it is sent, so that it is never whole in memory (a
// model request that carries a long conversation). `Size` is its exact length in bytes. `Open`
// gives a reader at the first byte; it is called again whenever the body must be sent again.
struct BodySource {
  // Fills up to `cap` bytes of `out` and gives how many; 0 at the end.
  using Reader = std::function<size_t(char* out, size_t cap)>;
  int64_t Size = 0;
  std::function<Reader()> Open;
};

// A source that sends `body` as it is, shared instead of copied for each attempt.
std::shared_ptr<const BodySource> BodyOf(std::shared_ptr<const std::string> body);

// A source that sends the pieces in order, each made when the one before it is sent; `sizes`
// gives the length of each piece beforehand. `make(i)` must give the same bytes every time.
std::shared_ptr<const BodySource> BodyOfPieces(std::vector<size_t> sizes, std::function<std::string(size_t)> make);

struct HttpRequest {
  std::string Method = "GET";
  std::string URL;
  HeaderList Headers;
  std::string Body;
  // When set, the body sent instead of `Body`.
  std::shared_ptr<const BodySource> Source;
};

class HttpResponse {
 public:
  virtual ~HttpResponse() = default;
  virtual int Status() const = 0;
  virtual const HeaderList& Headers() const = 0;
  // First value of a header, any letter case; empty when absent.
  std::string Header(std::string_view name) const;

  // Appends the body bytes that have arrived to `out`, waiting for some if none are there; false
  // at the end of the body. With a deadline, fails with kReadDeadlineCode once it passes.
  virtual Result<bool> Read(std::string& out,
                            std::optional<std::chrono::steady_clock::time_point> deadline = {}) = 0;
  // Ends the transfer; later reads report the end of the body. Idempotent.
  virtual void Close() = 0;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Sends the request and returns once the response headers arrived. `ctx` stays bound to the
  // transfer until the response is closed.
  virtual Result<std::unique_ptr<HttpResponse>> Do(const Context& ctx, const HttpRequest& req) = 0;
};

// A client whose requests go through the proxy the settings choose for each URL.
Result<std::shared_ptr<HttpClient>> NewTransport(const ProxySpec& spec, const TransportOptions& options);
Result<std::shared_ptr<HttpClient>> NewHTTPClient(const ProxySpec& spec, const TransportOptions& options);
// A client over an explicit proxy choice (an empty selector: always direct).
std::shared_ptr<HttpClient> NewClientWithSelector(ProxySelector selector, const TransportOptions& options);

// Reads the body until its end, keeping at most `limit` bytes. With `drain` up to 64 KiB more are
// read and dropped, so that the connection can serve the next request; the rest is left unread
// (closing the response then ends the connection). Past `deadline` it fails with
// kReadDeadlineCode.
Result<std::string> ReadAll(HttpResponse& response, size_t limit, bool drain = false,
                            std::optional<std::chrono::steady_clock::time_point> deadline = {});

// `text` (a failed answer's body, say) with every key the request carried in its
// "Authorization" or "x-api-key" header blanked out as "[redacted]", also a key cut off at the
// end of the text: some servers echo the key they refused.
std::string WithoutKeys(std::string text, const HttpRequest& request);

}  // namespace vusk::netclient
