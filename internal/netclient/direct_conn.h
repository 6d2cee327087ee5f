// One TCP connection, in the clear or over TLS, for the client that reaches servers without a
// proxy. Every wait on it polls the socket beside a wake-up descriptor (the request's
// cancellation) and ends at the given time; reads take at most the caller's buffer.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/error.h"

typedef struct ssl_ctx_st SSL_CTX;
typedef struct ssl_st SSL;

namespace vusk::netclient {

using SteadyTime = std::chrono::steady_clock::time_point;

// The code of an I/O wait that ended early: woken by the request's cancellation, or its time
// was up. The caller words the error (which deadline, or the context's own error).
inline constexpr std::string_view kWaitEndedCode = "net_wait_ended";

// The trust settings of TLS connections: verifies the peer against the CA file (the system's
// bundle when empty) and the system's CA folder, and the host name or address.
class TLSSettings {
 public:
  static Result<std::shared_ptr<TLSSettings>> New(const std::string& ca_file);
  ~TLSSettings();
  SSL_CTX* ctx() const { return ctx_; }

 private:
  SSL_CTX* ctx_ = nullptr;
};

struct Endpoint {
  std::string host;  // as the URL names it (without brackets)
  std::string port;
  bool tls = false;
  bool ipv4_only = false;
  int keepalive_seconds = 30;
};

class Connection {
 public:
  // Resolves, connects and (for TLS) shakes hands, all before `until`. Failures carry the texts
  // libcurl gave for them ("Failed to connect to h port p after n ms: Couldn't connect to
  // server", "Could not resolve host: h", "SSL certificate problem: …").
  static Result<std::unique_ptr<Connection>> Open(const Endpoint& endpoint, const TLSSettings* tls, int wake_fd,
                                                  SteadyTime until);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Up to `cap` bytes; 0 at the end of the stream.
  Result<size_t> Read(char* out, size_t cap, int wake_fd, std::optional<SteadyTime> until);
  Status Write(std::string_view data, int wake_fd, std::optional<SteadyTime> until);
  // False once the peer closed an idle connection (or sent something unasked).
  bool IdleAndOpen() const;

 private:
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  int fd_ = -1;
  SSL* ssl_ = nullptr;
  // The last plain read took less than it could: the socket is most likely empty, so the next
  // read waits for it first instead of asking once in vain (a paced stream's every chunk).
  bool drained_ = false;
};

}  // namespace vusk::netclient
