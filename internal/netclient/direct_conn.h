// One TCP connection, in the clear or over TLS, for the client that reaches servers without a
// proxy. Every wait on it ends at the given time. A read (in the clear, or of TLS records) waits
// inside recv itself, so a paced stream costs one system call per segment, and is ended by
// EndReads; the other waits (connect, the handshake, room to write) poll the socket beside a
// wake-up descriptor (the request's cancellation). Reads take at most the caller's buffer.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <sys/types.h>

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

  // Up to `cap` bytes; 0 at the end of the stream. Fails with kWaitEndedCode once `until` has
  // passed (also with bytes waiting) or the wait was ended (cancellation); bytes that came
  // before the cancellation still come through.
  Result<size_t> Read(char* out, size_t cap, int wake_fd, std::optional<SteadyTime> until);
  // Ends the reads, the one under way and all later ones, after the bytes already received
  // (from any thread; the request's cancellation). The connection is not reusable then.
  void EndReads();
  bool ReadsEnded() const { return reads_ended_.load(std::memory_order_acquire); }
  Status Write(std::string_view data, int wake_fd, std::optional<SteadyTime> until);
  // False once the peer closed an idle connection (or sent something unasked).
  bool IdleAndOpen() const;

  // What Receive returns when the time was up or the reads were ended.
  static constexpr ssize_t kWaitOver = -2;
  // One recv from the socket, waiting at most until `until`: the bytes received, 0 at the end of
  // the stream, kWaitOver, or -1 with errno set. For Read and the TLS layer under it.
  ssize_t Receive(char* out, size_t cap, int wake_fd, std::optional<SteadyTime> until);

 private:
  Connection(int fd, SSL* ssl) : fd_(fd), ssl_(ssl) {}
  // Lets the socket block in reads (every other call on it asks not to wait); false if it cannot.
  bool MakeBlocking();
  void SetReceiveTimeout(std::chrono::microseconds timeout);

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  std::atomic<bool> reads_ended_{false};
  // The socket blocks in reads (every other call on it asks not to wait).
  bool blocking_ = false;
  // The socket's receive time-out; zero: none (a read waits until data or EndReads).
  std::chrono::microseconds receive_timeout_{0};
};

}  // namespace vusk::netclient
