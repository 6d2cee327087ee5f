#include "internal/limitedhttp/limited_http.h"

#include <netdb.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

namespace vusk::limitedhttp {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Set while a connection runs on the accepting thread because no thread could be started for it.
thread_local bool t_no_thread = false;
// Of the request being answered on this connection's thread.
thread_local bool t_close_after = false;
thread_local bool t_body_cut = false;
// Of the connection this thread serves: what MarkTrusted takes out of the small budget.
thread_local std::function<void()> t_trust;
thread_local int t_socket = -1;

// A reply sent while the request's body is still arriving must reach the client: closing then
// makes the kernel answer the arriving bytes with a reset, which can fail the client's sending
// and throw away the reply before the client reads it. So the reply's direction is closed
// first, and what the client still sends is read and dropped for a moment.
constexpr milliseconds kDrainTime{1000};
// Long enough that a connection whose request is on its way is never taken for a stalled one.
constexpr auto kStalledAfter = std::chrono::seconds(1);
constexpr size_t kDrainBytes = 8u << 20;

void DrainBeforeClose(int sock) {
  // Shut for writing only: a new head that needs the slot shuts it down whole, which ends this.
  ::shutdown(sock, SHUT_WR);
  const Clock::time_point deadline = Clock::now() + kDrainTime;
  char buf[16384];
  for (size_t dropped = 0; dropped < kDrainBytes;) {
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return;
    pollfd p{sock, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    const ssize_t n = ::recv(sock, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return;  // the client finished, or left
    dropped += static_cast<size_t>(n);
  }
}

int PollFor(int sock, short events, milliseconds wait) {
  pollfd p{sock, events, 0};
  auto until = Clock::now() + wait;
  for (;;) {
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    int n = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(left.count(), 0)));
    if (n >= 0 || errno != EINTR) return n;
  }
}

// Counts one wait of a connection's thread for the client: begun when made, ended when gone.
class WaitingFlag {
 public:
  explicit WaitingFlag(std::atomic<uint64_t>& count) : count_(count) { count_.fetch_add(1); }
  ~WaitingFlag() { count_.fetch_add(1); }
  WaitingFlag(const WaitingFlag&) = delete;
  WaitingFlag& operator=(const WaitingFlag&) = delete;

 private:
  std::atomic<uint64_t>& count_;
};

void NumericAddress(int sock, bool peer, std::string& ip, int& port) {
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int got = peer ? ::getpeername(sock, reinterpret_cast<sockaddr*>(&addr), &len)
                 : ::getsockname(sock, reinterpret_cast<sockaddr*>(&addr), &len);
  if (got != 0) return;
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                    NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    return;
  }
  ip = host;
  port = std::atoi(serv);
}

milliseconds Until(Clock::time_point deadline) {
  return std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
}

// One connection's bytes, read through a buffer that lives as long as the connection (bytes of a
// pipelined request are kept for it). While a request's line and headers are read, every wait is
// bounded by the request's header deadline and the bytes by the header cap; with a request
// deadline every wait of the request, its body's too, ends by then.
class LimitedStream final : public httplib::Stream {
 public:
  LimitedStream(int sock, const ConnectionLimits& limits, std::atomic<uint64_t>& waiting,
                std::atomic<uint64_t>& body_waiting)
      : sock_(sock), limits_(limits), waiting_(waiting), body_waiting_(body_waiting) {}

  void BeginHeaders() {
    in_headers_ = true;
    header_bytes_ = 0;
    header_deadline_ = Clock::now() + limits_.header_timeout;
    request_deadline_ = Clock::now() + limits_.request_timeout;
    body_limit_.reset();
    t_close_after = false;
    t_body_cut = false;
  }
  void EndHeaders(const httplib::Request& req) {
    in_headers_ = false;
    body_bytes_ = 0;
    if (limits_.body_limit) body_limit_ = limits_.body_limit(req);
  }
  // The line or headers of a request were cut off (too slow, too long or the client left).
  bool HeadersFailed() const { return headers_failed_; }
  bool Buffered() const { return pos_ < len_; }

  bool is_readable() const override { return Buffered() || PollFor(sock_, POLLIN, ReadWait()) > 0; }

  bool is_writable() const override {
    return PollFor(sock_, POLLOUT, limits_.write_timeout) > 0 && PeerStillThere();
  }

  ssize_t read(char* ptr, size_t size) override {
    if (in_headers_) {
      if (header_bytes_ >= limits_.max_header_bytes) return FailHeaders();
      size = std::min(size, limits_.max_header_bytes - header_bytes_);
    } else if (body_limit_) {
      if (body_bytes_ >= *body_limit_) {
        t_body_cut = true;
        t_close_after = true;  // the rest of the body is still on the wire
        return -1;
      }
      size = std::min(size, *body_limit_ - body_bytes_);
    }
    if (!Buffered()) {
      milliseconds wait = ReadWait();
      if (wait.count() <= 0) return in_headers_ ? FailHeaders() : -1;
      int ready;
      {
        WaitingFlag mark(in_headers_ ? waiting_ : body_waiting_);
        ready = PollFor(sock_, POLLIN, wait);
      }
      if (ready <= 0) return in_headers_ ? FailHeaders() : -1;
      ssize_t n;
      do {
        n = ::recv(sock_, buf_, sizeof buf_, 0);
      } while (n < 0 && errno == EINTR);
      if (n <= 0) return in_headers_ ? FailHeaders() : n;
      pos_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - pos_);
    std::memcpy(ptr, buf_ + pos_, n);
    pos_ += n;
    (in_headers_ ? header_bytes_ : body_bytes_) += n;
    return static_cast<ssize_t>(n);
  }

  // Takes what the socket has room for; a client that takes nothing for the write time-out fails
  // the write (a blocking send of a large frame would wait for a stalled reader for ever).
  ssize_t write(const char* ptr, size_t size) override {
    const auto until = Clock::now() + limits_.write_timeout;
    for (;;) {
      ssize_t n = ::send(sock_, ptr, size, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n >= 0) return n;
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return -1;
      auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
      if (left.count() <= 0 || PollFor(sock_, POLLOUT, left) <= 0) return -1;
    }
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override { NumericAddress(sock_, true, ip, port); }
  void get_local_ip_and_port(std::string& ip, int& port) const override { NumericAddress(sock_, false, ip, port); }
  socket_t socket() const override { return sock_; }

 private:
  ssize_t FailHeaders() {
    headers_failed_ = true;
    return -1;
  }

  milliseconds ReadWait() const {
    milliseconds wait = in_headers_ ? Until(header_deadline_) : limits_.read_timeout;
    if (limits_.request_timeout.count() > 0) wait = std::min(wait, Until(request_deadline_));
    return wait;
  }

  // A client that closed its end reads as the end of input (or an error) without blocking.
  bool PeerStillThere() const {
    if (PollFor(sock_, POLLIN, milliseconds(0)) <= 0) return true;
    char c;
    ssize_t n = ::recv(sock_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
    return n > 0 || (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR));
  }

  const int sock_;
  const ConnectionLimits& limits_;
  std::atomic<uint64_t>& waiting_;
  std::atomic<uint64_t>& body_waiting_;
  char buf_[4096];
  size_t pos_ = 0;
  size_t len_ = 0;
  bool in_headers_ = false;
  bool headers_failed_ = false;
  size_t header_bytes_ = 0;
  Clock::time_point header_deadline_;
  Clock::time_point request_deadline_;
  std::optional<size_t> body_limit_;
  size_t body_bytes_ = 0;
};

// Every connection on a thread of its own; shutdown waits for all of them.
class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(state_->mu);
      ++state_->running;
    }
    try {
      std::thread([state = state_, fn] {
        fn();
        state->Done();
      }).detach();
    } catch (const std::system_error&) {
      // No thread to be had: the connection is refused on this one.
      t_no_thread = true;
      fn();
      t_no_thread = false;
      state_->Done();
    }
  }

  void shutdown() override {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] { return state_->running == 0; });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
    void Done() {
      std::lock_guard lock(mu);
      --running;
      cv.notify_all();
    }
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace

LimitedHttpServer::LimitedHttpServer(ConnectionLimits limits) : limits_(limits) {
  new_task_queue = [] { return new ThreadPerConnection(); };
  set_read_timeout(limits_.read_timeout);
  set_write_timeout(limits_.write_timeout);
}

void LimitedHttpServer::WidenBacklog() {
  int sock = svr_sock_.load();
  if (sock != INVALID_SOCKET) ::listen(sock, 1024);
}

bool LimitedHttpServer::WaitForRequest(socket_t sock, bool buffered, milliseconds limit,
                                       WaitCount& waiting) const {
  if (buffered) return true;
  WaitingFlag mark(waiting);
  constexpr milliseconds kSlice(100);
  for (auto until = Clock::now() + limit; svr_sock_.load() != INVALID_SOCKET;) {
    auto left = std::chrono::duration_cast<milliseconds>(until - Clock::now());
    if (left.count() <= 0) return false;
    int n = PollFor(sock, POLLIN, std::min(left, kSlice));
    if (n != 0) return n > 0;
  }
  return false;
}

void LimitedHttpServer::CloseAfterReply() { t_close_after = true; }

void LimitedHttpServer::MarkTrusted() {
  if (t_trust) t_trust();
}

bool LimitedHttpServer::BodyCut() { return t_body_cut; }

int LimitedHttpServer::CurrentSocket() { return t_socket; }

uint64_t LimitedHttpServer::EnterHead(int sock, const Conn& conn) {
  std::lock_guard lock(heads_mu_);
  // Past the budget only a head that has waited a while goes: in a burst of clients (readers
  // connecting at once) the newest heads' bytes may not have come yet, and they are no sign of
  // a slow client. The budget may be passed meanwhile; the connection limit itself still holds.
  if (static_cast<int>(heads_.size()) >= limits_.max_heads) (void)EndSlowHeadLocked(kStalledAfter);
  heads_.push_back(Head{++next_head_, sock, conn, Clock::now()});
  return next_head_;
}

bool LimitedHttpServer::EndSlowHeadLocked(Clock::duration min_wait) {
  // A whole request head takes one round trip; the oldest waiting head is the slowest client's.
  const Clock::time_point now = Clock::now();
  return EndFirstLocked([&](const Head& h) {
    return Stalled(h, /*in_body=*/false) && (h.conn->draining.load() || now - h.since >= min_wait);
  });
}

bool LimitedHttpServer::Stalled(const Head& h, bool in_body) {
  if (h.conn->draining.load()) return true;  // refused: what it still sends is dropped anyway
  // Stalled: a wait of its thread lasted through a look that found nothing unread. A thread that
  // stopped waiting meanwhile may have just read its whole request.
  const uint64_t head_waits = h.conn->waiting.load(), body_waits = h.conn->body_waiting.load();
  const bool waits = (head_waits & 1) != 0 || (in_body && (body_waits & 1) != 0);
  int unread = 0;
  if (!waits || ::ioctl(h.sock, FIONREAD, &unread) != 0 || unread != 0) return false;
  return h.conn->waiting.load() == head_waits && h.conn->body_waiting.load() == body_waits;
}

bool LimitedHttpServer::EndFirstLocked(const std::function<bool(const Head&)>& which) {
  auto victim = std::find_if(heads_.begin(), heads_.end(), which);
  if (victim == heads_.end()) return false;
  ::shutdown(victim->sock, SHUT_RDWR);
  Release(*victim->conn);
  ReleasePeerLocked(*victim->conn);
  heads_.erase(victim);
  return true;
}

bool LimitedHttpServer::AdmitPeer(socket_t sock, const Conn& conn) {
  if (limits_.max_per_peer <= 0) return true;
  int port = 0;
  NumericAddress(sock, true, conn->peer, port);
  std::lock_guard lock(heads_mu_);
  auto count = [&] {
    auto it = peers_.find(conn->peer);
    return it == peers_.end() ? 0 : it->second;
  };
  if (count() >= limits_.max_per_peer && !EndStalledOfPeerLocked(conn->peer)) return false;
  ++peers_[conn->peer];
  conn->peer_counted = true;
  return true;
}

bool LimitedHttpServer::EndStalledOfPeerLocked(const std::string& peer) {
  const Clock::time_point now = Clock::now();
  return EndFirstLocked([&](const Head& h) {
    return h.conn->peer == peer && now - h.since >= kStalledAfter && Stalled(h, /*in_body=*/true);
  });
}

void LimitedHttpServer::ReleasePeerLocked(ConnState& conn) {
  if (!conn.peer_counted) return;
  conn.peer_counted = false;
  auto it = peers_.find(conn.peer);
  if (it != peers_.end() && --it->second <= 0) peers_.erase(it);
}

bool LimitedHttpServer::Admit(const Conn& conn) {
  for (int n = open_.load();;) {
    if (n < limits_.max_connections) {
      if (!open_.compare_exchange_weak(n, n + 1)) continue;
      conn->counted.store(true);
      return true;
    }
    // Full: a slow head makes room, as one more head would end it anyway; a server full of
    // clients that are being served turns the new one away.
    std::lock_guard lock(heads_mu_);
    if (!EndSlowHeadLocked(Clock::duration::zero())) return false;
    n = open_.load();
  }
}

void LimitedHttpServer::Release(ConnState& conn) {
  if (conn.counted.exchange(false)) open_.fetch_sub(1);
}

void LimitedHttpServer::LeaveHead(std::optional<uint64_t>& id) {
  if (!id) return;
  std::lock_guard lock(heads_mu_);
  heads_.remove_if([&](const Head& h) { return h.id == *id; });
  id.reset();
}

bool LimitedHttpServer::process_and_close_socket(socket_t sock) {
  bool ok = false;
  auto conn = std::make_shared<ConnState>();
  t_close_after = false;
  if (!t_no_thread && Admit(conn) && AdmitPeer(sock, conn)) {
    t_socket = sock;
    LimitedStream strm(sock, limits_, conn->waiting, conn->body_waiting);
    // A new connection is at its head from the start: one that sends nothing counts too. It
    // stays in the small budget until a request of it proves its credential (MarkTrusted):
    // refused, draining or idle after a refusal, it can be ended for a newcomer.
    std::optional<uint64_t> head = EnterHead(sock, conn);
    t_trust = [this, &head] { LeaveHead(head); };
    for (size_t left = keep_alive_max_count_; left > 0; --left) {
      bool first = left == keep_alive_max_count_;
      if (!WaitForRequest(sock, strm.Buffered(), first ? limits_.first_byte_timeout : limits_.idle_timeout,
                          conn->waiting)) {
        break;
      }
      if (!head) head = EnterHead(sock, conn);
      strm.BeginHeaders();
      bool closed = false;
      ok = process_request(strm, left == 1, closed, [&](httplib::Request& req) { strm.EndHeaders(req); });
      if (!ok || closed || strm.HeadersFailed() || t_close_after) break;
    }
    if (t_close_after) {
      conn->draining.store(true);
      DrainBeforeClose(sock);
    }
    t_trust = nullptr;
    LeaveHead(head);
    t_socket = -1;
  } else {
    static constexpr char kBusy[] =
        "HTTP/1.1 503 Service Unavailable\r\nConnection: close\r\nContent-Length: 0\r\n\r\n";
    (void)!::send(sock, kBusy, sizeof kBusy - 1, MSG_NOSIGNAL | MSG_DONTWAIT);
  }
  Release(*conn);
  {
    std::lock_guard lock(heads_mu_);
    ReleasePeerLocked(*conn);
  }
  ::shutdown(sock, SHUT_RDWR);
  ::close(sock);
  return ok;
}

}  // namespace vusk::limitedhttp
