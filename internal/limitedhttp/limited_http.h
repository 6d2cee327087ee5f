// The HTTP library's server with the connection handling a server open to other processes needs.
// The library alone reads a request line or header line of any length into memory before it
// checks the length, restarts its read time-out on every byte (a client that trickles its
// headers holds a thread for ever), waits up to the keep-alive time-out for a connection that
// never sends anything, serves connections from a fixed pool (enough idle clients starve the
// rest) and listens with a backlog of 5. Here the line and headers of each request must arrive
// whole within the header time-out and within kMaxHeaderBytes, a connection that stays silent
// ends after the first-byte time-out (before its first request) or the idle time-out (between
// requests), idle connections end as soon as the server stops, every connection runs on a thread
// of its own up to max_connections (later ones are refused at once), and the backlog is wide.
// Connections that have not authenticated (at their head, refused and draining, or idle after a
// refusal) share a smaller budget of their own: one more of them ends the oldest that waits,
// so clients that trickle their heads, send nothing or hold refused sockets can never hold the
// slots a client with a credential needs. A
// request body is read only up to the limit `body_limit` gives for its head. With
// `request_timeout` a request's line, headers and body together must arrive within it; with
// `max_per_peer` one address holds at most that many connections: one more ends the oldest of
// that address's untrusted connections that has waited a while for bytes that do not come, and
// is turned away when none does.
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
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vusk::limitedhttp {

// A request's line and headers together; more ends the connection.
inline constexpr size_t kMaxHeaderBytes = size_t{64} << 10;

struct ConnectionLimits {
  std::chrono::milliseconds header_timeout{10000};  // the whole request line and headers
  std::chrono::milliseconds read_timeout{10000};    // each wait for body bytes
  std::chrono::milliseconds write_timeout{30000};   // each wait for the client to take bytes
  std::chrono::milliseconds idle_timeout{120000};   // between requests on one connection
  std::chrono::milliseconds first_byte_timeout{2000};  // a new connection's wait for its first byte
  size_t max_header_bytes = kMaxHeaderBytes;
  int max_connections = 256;
  int max_heads = 64;  // connections reading a request head, of max_connections
  std::chrono::milliseconds request_timeout{0};  // line, headers and body together; 0: none
  int max_per_peer = 0;                          // connections of one address; 0: no bound
  // Bytes on the wire a request's body may take (chunk framing included); none: no limit.
  std::function<size_t(const httplib::Request&)> body_limit;
};

class LimitedHttpServer : public httplib::Server {
 public:
  explicit LimitedHttpServer(ConnectionLimits limits);

  // After a bind: lets a burst of connections queue instead of waiting for SYN retries.
  void WidenBacklog();
  int OpenConnections() const { return open_.load(); }

  // For a handler, on its connection's thread: the connection ends after this reply (a body left
  // unread, a client that was refused).
  static void CloseAfterReply();
  // On the connection's thread: the current request's body went past its limit and was cut.
  static bool BodyCut();
  // For a handler, on its connection's thread: the request carried a valid credential, so the
  // connection leaves the budget of connections that have not authenticated.
  static void MarkTrusted();
  // On the connection's thread: its socket (-1 elsewhere).
  static int CurrentSocket();

 private:
  // The waits of a connection's thread for the client's next bytes, counted as they begin and as
  // they end (odd while one lasts), so that whoever looks at the socket meanwhile can tell one
  // wait lasted through the look: a wait that ended may have taken the bytes the look missed.
  using WaitCount = std::atomic<uint64_t>;
  // What the server knows of one connection. `counted`: it still counts among the open ones (an
  // ended head stops counting at once, not when its thread gets round to leaving, so ended heads
  // cannot fill the budget). `waiting`: its thread's waits for the client's next bytes.
  struct ConnState {
    std::atomic<bool> counted{false};
    WaitCount waiting{0};
    WaitCount body_waiting{0};  // its thread's waits for more of a request's body
    std::atomic<bool> draining{false};  // refused, dropping what the client still sends
    std::string peer;                       // its address, with max_per_peer
    bool peer_counted = false;              // under heads_mu_
  };
  using Conn = std::shared_ptr<ConnState>;
  struct Head {
    uint64_t id;
    int sock;
    Conn conn;
    std::chrono::steady_clock::time_point since;
  };
  // Puts `sock` among the connections at their head, first ending a slow one when the budget
  // is full.
  uint64_t EnterHead(int sock, const Conn& conn);
  // Ends the oldest connection that has waited at least `min_wait` for the rest of its head with
  // nothing unread, or that drains a refusal (heads_mu_ held). A head whose bytes have arrived is
  // about to be served and is never ended. False when no head is slow.
  bool EndSlowHeadLocked(std::chrono::steady_clock::duration min_wait);
  // Whether the connection waits for bytes that have not come (`in_body`: a body's too) or drains.
  static bool Stalled(const Head& h, bool in_body);
  // Ends the oldest listed connection `which` picks (heads_mu_ held); false when it picks none.
  bool EndFirstLocked(const std::function<bool(const Head&)>& which);
  // Counts a new connection in, making room by ending a slow head when the server is full;
  // false when nothing can make room.
  bool Admit(const Conn& conn);
  // Counts a connection in for its address (heads_mu_ held by the caller of the Locked form),
  // making room by ending one of that address's stalled untrusted connections; false when the
  // address holds its bound of connections that all make progress.
  bool AdmitPeer(socket_t sock, const Conn& conn);
  bool EndStalledOfPeerLocked(const std::string& peer);
  void ReleasePeerLocked(ConnState& conn);
  // Stops counting a connection (once).
  void Release(ConnState& conn);
  // Takes the entry out, unless a newer head ended it already.
  void LeaveHead(std::optional<uint64_t>& id);

  bool process_and_close_socket(socket_t sock) override;
  // Waits until the client sends, it goes, the server stops or `limit` passes.
  bool WaitForRequest(socket_t sock, bool buffered, std::chrono::milliseconds limit, WaitCount& waiting) const;

  const ConnectionLimits limits_;
  std::atomic<int> open_{0};
  std::mutex heads_mu_;  // guards heads_; a socket is shut down through it only while listed
  std::list<Head> heads_;  // oldest first
  uint64_t next_head_ = 0;
  std::map<std::string, int> peers_;  // guarded by heads_mu_: open connections per address
};

}  // namespace vusk::limitedhttp
