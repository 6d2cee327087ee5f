// The HTTP library's server with the connection handling a server open to other processes needs.
// The library alone reads a request line or header line of any length into memory before it
// checks the length, restarts its read time-out on every byte (a client that trickles its
// headers holds a thread for ever), waits up to the keep-alive time-out for a connection that
// never sends anything, serves connections from a fixed pool (enough idle clients starve the
// rest) and listens with a backlog of 5. Here the line and headers of each request must arrive
// whole within the header time-out and within kMaxHeaderBytes, a connection that stays silent
// ends after the header time-out (before its first request) or the idle time-out (between
// requests), idle connections end as soon as the server stops, every connection runs on a thread
// of its own up to max_connections (later ones are refused at once), and the backlog is wide.
//
//   LimitedHttpServer http({.header_timeout = 10s, .idle_timeout = 120s, ...});
//   int port = http.bind_to_any_port("127.0.0.1");
//   http.WidenBacklog();
//   http.listen_after_bind();
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstddef>

namespace vusk::serve {

// A request's line and headers together; more ends the connection.
inline constexpr size_t kMaxHeaderBytes = size_t{64} << 10;

struct ConnectionLimits {
  std::chrono::milliseconds header_timeout{10000};  // the whole request line and headers
  std::chrono::milliseconds read_timeout{10000};    // each wait for body bytes
  std::chrono::milliseconds write_timeout{30000};   // each wait for the client to take bytes
  std::chrono::milliseconds idle_timeout{120000};   // between requests on one connection
  size_t max_header_bytes = kMaxHeaderBytes;
  int max_connections = 256;
};

class LimitedHttpServer : public httplib::Server {
 public:
  explicit LimitedHttpServer(ConnectionLimits limits);

  // After a bind: lets a burst of connections queue instead of waiting for SYN retries.
  void WidenBacklog();
  int OpenConnections() const { return open_.load(); }

 private:
  bool process_and_close_socket(socket_t sock) override;
  // Waits until the client sends, it goes, the server stops or `limit` passes.
  bool WaitForRequest(socket_t sock, bool buffered, std::chrono::milliseconds limit) const;

  const ConnectionLimits limits_;
  std::atomic<int> open_{0};
};

}  // namespace vusk::serve
