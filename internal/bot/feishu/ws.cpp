/*
 * Holds one client WebSocket open on the calling thread, from dialing to closing. RunSocket picks
 * a plain or TLS stream, Handshake connects it directly or through a proxy tunnel and upgrades it,
 * and Session then pumps messages until cancellation, an error or too long a silence. All
 * completions run inside short turns of one io_context, so the shared flags and queues need no
 * locks. Those completions refer to objects on the stack, which is why each exit after
 * asynchronous work has begun first lets them run out.
 */
#include <utility>

#include "internal/bot/feishu/ws.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <deque>

#include "internal/bot/socket_url.h"
#include "internal/netclient/tunnel.h"

namespace vusk::bot::feishu {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// Read completions only fill `inbox_`; the loop calls the user's handlers between io turns, and
// their answers leave through `outbox_`.
template <typename WS>
class Session {
 public:
  Session(net::io_context& ioc, WS& ws, const SocketOptions& o, const SocketHandlers& h) : ioc_(ioc), ws_(ws), opts_(o), h_(h) {}

  // Runs the io context until `done` or the deadline; false on time-out.
  bool RunUntil(const std::function<bool()>& done, Clock::time_point deadline) {
    // `done` is tested before the clock, so work that finished right at the deadline still counts
    // as in time.
    while (!done()) {
      if (Clock::now() >= deadline) return false;
      // An io_context that ran out of work stays stopped and would return at once; restart() makes
      // it usable again.
      ioc_.restart();
      // Short slices let `done` be tested again even when no event comes, which is how a cancelled
      // context is noticed.
      ioc_.run_one_for(std::min<Clock::duration>(deadline - Clock::now(), std::chrono::milliseconds(50)));
    }
    return true;
  }

  // Each turn runs at most one completion, then checks cancellation, hands over messages, ticks
  // and tests for silence. It ends only through Finish, so no completion outlives the session.
  Status Loop(const Context& ctx) {
    ws_.binary(true);
    if (h_.OnOpen) h_.OnOpen();
    last_ = Clock::now();
    Read();
    auto next_tick = Clock::now() + opts_.TickEvery;
    while (!failed_) {
      ioc_.restart();
      ioc_.run_one_for(std::chrono::milliseconds(50));
      if (ctx.Done()) return Finish(*ctx.Err());
      // Messages read before a failure are still handed over in this turn, though their answers
      // can no longer be written.
      while (!inbox_.empty()) {
        std::string msg = std::move(inbox_.front());
        inbox_.pop_front();
        for (std::string& out : h_.OnMessage(msg)) Queue(std::move(out));
      }
      if (Clock::now() >= next_tick) {
        next_tick = Clock::now() + opts_.TickEvery;
        if (h_.OnTick) {
          for (std::string& out : h_.OnTick()) Queue(std::move(out));
        }
      }
      // Only received messages move `last_`; our own writes do not keep a silent peer alive.
      if (Clock::now() - last_ > opts_.Silence) return Finish(Error::New("feishu event stream: peer silent"));
    }
    return Finish(Error::New(reason_));
  }

 private:
  void Read() {
    buf_.clear();
    // Re-arms itself after each message, so one read is pending at a time. The text is copied out
    // first because the next Read() clears the buffer.
    ws_.async_read(buf_, [this](beast::error_code ec, size_t) {
      if (ec) return Fail(ec == websocket::error::closed ? "connection closed" : ec.message());
      last_ = Clock::now();
      inbox_.push_back(beast::buffers_to_string(buf_.data()));
      Read();
    });
  }
  // Starts a write only when none is running; otherwise the completion of the current one picks
  // the message up.
  void Queue(std::string msg) {
    outbox_.push_back(std::move(msg));
    if (!writing_) Write();
  }
  void Write() {
    if (outbox_.empty() || failed_) {
      writing_ = false;
      return;
    }
    writing_ = true;
    // Beast allows one pending write per stream. The front string must stay in place until it
    // completes; adding to the back of a deque does not move it.
    ws_.async_write(net::buffer(outbox_.front()), [this](beast::error_code ec, size_t) {
      outbox_.pop_front();
      if (ec) return Fail(ec.message());
      Write();
    });
  }
  void Fail(std::string why) {
    // The first reason is kept, so errors that follow from it do not hide the cause.
    if (failed_) return;
    failed_ = true;
    reason_ = std::move(why);
  }
  // Closes the socket and lets every pending handler run out.
  Status Finish(Status why) {
    beast::error_code ec;
    // Closing makes the pending read and write complete with errors. They capture `this`, so they
    // have to run before the session is destroyed; run_for returns early once nothing is left.
    beast::get_lowest_layer(ws_).socket().close(ec);
    ioc_.restart();
    ioc_.run_for(std::chrono::milliseconds(200));
    return why;
  }

  net::io_context& ioc_;
  WS& ws_;
  const SocketOptions& opts_;
  const SocketHandlers& h_;
  beast::flat_buffer buf_;
  std::deque<std::string> inbox_, outbox_;
  bool writing_ = false, failed_ = false;
  std::string reason_;
  Clock::time_point last_;
};

// Starts the dial as a chain of callbacks and waits for it here. `tls_step` performs or skips TLS
// and then calls its argument; `step` names the stage reached for the error text.
template <typename WS>
Status Handshake(net::io_context& ioc, WS& ws, const SocketTarget& t, const SocketOptions& o, const Context& ctx,
                 const std::function<void(std::function<void(beast::error_code)>)>& tls_step) {
  tcp::resolver resolver(ioc);
  const Clock::time_point deadline = Clock::now() + o.DialDeadline;
  bool done = false;
  beast::error_code result;
  std::string step = "resolve";
  // Set when the dial is given up: a completion already queued then must not open or use a socket.
  bool aborted = false;
  const std::string host_header = t.host + ":" + t.port;
  auto tls_and_upgrade = [&] {
    // The connect may have succeeded just before the dial was given up, so this reports an abort
    // instead of starting TLS on a closed socket.
    if (aborted) return result = net::error::operation_aborted, done = true, void();
    step = "tls handshake";
    tls_step([&](beast::error_code ec) {
      if (ec) return result = ec, done = true, void();
      step = "upgrade";
      ws.async_handshake(host_header, t.path, [&](beast::error_code ec) { result = ec, done = true; });
    });
  };
  // Through a proxy the tunnel is the connection; TLS and the upgrade run over it as directly.
  if (std::optional<std::string> proxy = VUSK_TRY(netclient::SocketProxy(o.Proxy, o.URL))) {
    netclient::Tunnel tunnel = VUSK_TRY(netclient::OpenTunnel(ctx, *proxy, t.host, t.port, deadline).Wrap("feishu event stream"));
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().assign(tunnel.ipv6 ? tcp::v6() : tcp::v4(), tunnel.fd, ec);
    // The stream owns the descriptor only if assign() succeeds; on failure it must be closed by
    // hand.
    if (ec) {
      ::close(tunnel.fd);
      return Error::New("feishu event stream: proxy tunnel: " + ec.message());
    }
    tls_and_upgrade();
  } else {
    resolver.async_resolve(t.host, t.port, [&](beast::error_code ec, tcp::resolver::results_type results) {
      if (!ec && aborted) ec = net::error::operation_aborted;
      if (ec) return result = ec, done = true, void();
      step = "connect";
      beast::get_lowest_layer(ws).async_connect(results, [&](beast::error_code ec, const tcp::endpoint&) {
        if (ec) return result = ec, done = true, void();
        tls_and_upgrade();
      });
    });
  }
  // Used only for its RunUntil; it neither reads nor writes.
  Session<WS> waiter(ioc, ws, o, {});
  const bool in_time = waiter.RunUntil([&] { return done || ctx.Done(); }, deadline);
  // The callbacks hold references to locals of this function. Cancelling and closing makes them
  // finish, and up to five more seconds are spent running them before returning.
  if (!done) {
    aborted = true;
    resolver.cancel();
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().close(ec);
    waiter.RunUntil([&] { return done; }, Clock::now() + std::chrono::seconds(5));
    // Cancellation is reported ahead of a time-out when both hold.
    if (ctx.Done()) return *ctx.Err();
    if (!in_time) return Error::New("feishu event stream: dial timed out");
  }
  if (result) return Error::New("feishu event stream: " + step + ": " + result.message());
  return Ok();
}

}  // namespace

Status RunSocket(const Context& ctx, const SocketOptions& o, const SocketHandlers& h) {
  SocketTarget t = VUSK_TRY(SplitSocketURL(o.URL).Wrap("feishu event stream"));
  net::io_context ioc;
  websocket::stream_base::timeout idle{};
  idle.handshake_timeout = o.DialDeadline;
  // Beast's own idle timer and pings are off after the handshake, because Session measures silence
  // and the caller's OnTick decides what to send.
  idle.idle_timeout = websocket::stream_base::none();
  idle.keep_alive_pings = false;
  if (!t.tls) {
    websocket::stream<beast::tcp_stream> ws(ioc);
    ws.read_message_max(o.MaxMessageBytes);
    ws.set_option(idle);
    // Without TLS the step reports success at once, and the upgrade follows directly.
    VUSK_TRY(Handshake(ioc, ws, t, o, ctx, [](std::function<void(beast::error_code)> next) { next({}); }));
    Session<decltype(ws)> s(ioc, ws, o, h);
    return s.Loop(ctx);
  }
  ssl::context tls(ssl::context::tls_client);
  tls.set_verify_mode(ssl::verify_peer);
  beast::error_code ec;
  // A given CA file is used in place of the system's default certificates, not in addition to
  // them.
  if (!o.CAFile.empty()) {
    tls.load_verify_file(o.CAFile, ec);
  } else {
    tls.set_default_verify_paths(ec);
  }
  if (ec) return Error::New("feishu event stream: tls: " + ec.message());
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, tls);
  ws.read_message_max(o.MaxMessageBytes);
  ws.set_option(idle);
  beast::error_code bad_ip;
  net::ip::make_address(t.host, bad_ip);
  // Server name indication is for DNS names only. An IP literal parses, leaves `bad_ip` clear and
  // skips it.
  if (bad_ip && !SSL_set_tlsext_host_name(ws.next_layer().native_handle(), t.host.c_str())) {
    return Error::New("feishu event stream: tls: cannot set the server name");
  }
  // verify_peer checks the certificate chain; this adds the check that the certificate belongs to
  // the host.
  ws.next_layer().set_verify_callback(ssl::host_name_verification(t.host));
  VUSK_TRY(Handshake(ioc, ws, t, o, ctx, [&](std::function<void(beast::error_code)> next) {
    ws.next_layer().async_handshake(ssl::stream_base::client, [next](beast::error_code ec) { next(ec); });
  }));
  Session<decltype(ws)> s(ioc, ws, o, h);
  return s.Loop(ctx);
}

}  // namespace vusk::bot::feishu
