// Boost.Beast lives in this file alone (it is slow to compile).
#include <utility>

#include "internal/bot/qq/wss.h"

#include <openssl/ssl.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/bot/socket_url.h"
#include "internal/netclient/tunnel.h"

namespace vusk::bot::qq {
namespace {

namespace net = boost::asio;
namespace ssl = net::ssl;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// One operation's completion, waited for by the calling thread.
struct Waiter {
  // A caller and the I/O thread both hold this through a shared_ptr, and mu covers the fields
  // below until done is set.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  beast::error_code ec;
  std::string data;
  // Runs on the I/O thread, once per operation. ec and data are stored under the mutex together
  // with done, so a caller whose wait has seen done may read both without the lock.
  void Finish(beast::error_code e, std::string d = {}) {
    std::lock_guard lock(mu);
    ec = e;
    data = std::move(d);
    done = true;
    cv.notify_all();
  }
};

// Turns Beast's asynchronous calls into blocking ones: a caller makes a Waiter, posts the
// operation to the I/O thread and blocks in Wait until a handler calls Finish. Handlers capture a
// plain `this`, which holds because Wait returns only after Finish and the destructor joins the
// thread.
class Connection : public WssConnection {
 public:
  explicit Connection(const WssDialOptions& o)
      : opts_(o), tls_(ssl::context::tls_client), work_(net::make_work_guard(ioc_)) {
    // Started in the body, when every member already exists; the work guard keeps run() from
    // returning while no operation is queued.
    io_ = std::thread([this] { ioc_.run(); });
  }
  // The thread must be joined before the members go: destroying a joinable std::thread terminates
  // the program, and handlers use ws_. stop() may leave queued handlers unrun, so no other thread
  // may still be waiting in Read or Write here.
  ~Connection() override {
    Close();
    work_.reset();
    ioc_.stop();
    if (io_.joinable()) io_.join();
  }

  Status Dial(const Context& ctx) {
    SocketTarget t = VUSK_TRY(SplitSocketURL(opts_.URL));
    if (!t.tls) return Error::New("not a wss address");
    tls_.set_verify_mode(ssl::verify_peer);
    beast::error_code ec;
    if (!opts_.CAFile.empty()) {
      tls_.load_verify_file(opts_.CAFile, ec);
    } else {
      tls_.set_default_verify_paths(ec);
    }
    if (ec) return Error::New("tls: " + ec.message());
    ws_ = std::make_unique<websocket::stream<beast::ssl_stream<beast::tcp_stream>>>(ioc_, tls_);
    ws_->read_message_max(opts_.MaxMessageBytes);
    auto& tls_stream = ws_->next_layer();
    beast::error_code bad_ip;
    net::ip::make_address(t.host, bad_ip);
    // The TLS server name extension carries DNS names, not addresses: make_address fails for a
    // name, and only then is it set.
    if (bad_ip && !SSL_set_tlsext_host_name(tls_stream.native_handle(), t.host.c_str())) {
      return Error::New("tls: cannot set the server name");
    }
    tls_stream.set_verify_callback(ssl::host_name_verification(t.host));
    const auto headers = opts_.Headers;
    const std::string origin = opts_.Origin;
    ws_->set_option(websocket::stream_base::decorator([headers, origin](websocket::request_type& req) {
      // set replaces a field of the same name, so the last pair wins for a repeated header, and a
      // non-empty Origin wins over one in Headers.
      for (const auto& [k, v] : headers) req.set(k, v);
      if (!origin.empty()) req.set(http::field::origin, origin);
    }));
    // Port 443 is the default for wss and stays out of the Host header; port 8443 gives
    // "host:8443".
    const std::string host_header = t.port == "443" ? t.host : t.host + ":" + t.port;
    const Clock::time_point deadline = Clock::now() + opts_.Deadline;
    // Through a proxy the tunnel is the connection; TLS and the upgrade run over it as directly.
    std::optional<netclient::Tunnel> tunnel;
    if (std::optional<std::string> proxy = VUSK_TRY(netclient::SocketProxy(opts_.Proxy, opts_.URL))) {
      tunnel = VUSK_TRY(netclient::OpenTunnel(ctx, *proxy, t.host, t.port, deadline));
    }
    auto w = std::make_shared<Waiter>();
    // An abort closes only what is open when it runs; a step whose completion was already queued
    // by then would open or use a socket after it, so each step looks first.
    auto tls_and_upgrade = [this, host_header, path = t.path, w] {
      if (closed_) return w->Finish(net::error::operation_aborted, "tls handshake");
      ws_->next_layer().async_handshake(ssl::stream_base::client, [this, host_header, path, w](beast::error_code ec) {
        if (ec) return w->Finish(ec, "tls handshake");
        ws_->async_handshake(host_header, path, [w](beast::error_code ec) { w->Finish(ec, "upgrade"); });
      });
    };
    if (tunnel) {
      net::post(ioc_, [this, tunnel = *tunnel, tls_and_upgrade, w] {
        if (closed_) {
          ::close(tunnel.fd);
          return w->Finish(net::error::operation_aborted, "proxy tunnel");
        }
        beast::error_code ec;
        // assign hands the descriptor to the stream, which closes it from then on. Until it
        // succeeds this code still owns the descriptor and has to close it on each early exit.
        beast::get_lowest_layer(*ws_).socket().assign(tunnel.ipv6 ? tcp::v6() : tcp::v4(), tunnel.fd, ec);
        if (ec) {
          ::close(tunnel.fd);
          return w->Finish(ec, "proxy tunnel");
        }
        tls_and_upgrade();
      });
    } else {
      net::post(ioc_, [this, t, tls_and_upgrade, w] {
        if (closed_) return w->Finish(net::error::operation_aborted, "resolve");
        resolver_ = std::make_unique<tcp::resolver>(ioc_);
        resolver_->async_resolve(t.host, t.port, [this, tls_and_upgrade, w](beast::error_code ec, tcp::resolver::results_type results) {
          // cancel() cannot recall a result that is already queued, so a lookup that succeeded
          // before an abort is turned into a failure here, before it opens a socket.
          if (!ec && closed_) ec = net::error::operation_aborted;
          if (ec) return w->Finish(ec, "resolve");
          beast::get_lowest_layer(*ws_).async_connect(results, [tls_and_upgrade, w](beast::error_code ec, const tcp::endpoint&) {
            if (ec) return w->Finish(ec, "connect");
            tls_and_upgrade();
          });
        });
      });
    }
    bool timed_out = Wait(ctx, w, deadline);
    if (timed_out) return Error::New("dial timed out after " + std::to_string(opts_.Deadline.count()) + "ms");
    // Checked before w->ec, where a cancelled context shows up only as an aborted operation. A
    // dial that finished just as the context ended fails too.
    if (ctx.Done()) return *ctx.Err();
    if (w->ec) return Error::New(w->data + ": " + w->ec.message());
    return Ok();
  }

  Result<std::string> Read(const Context& ctx, std::optional<Clock::time_point> deadline) override {
    auto w = std::make_shared<Waiter>();
    net::post(ioc_, [this, w] {
      if (!ws_ || closed_) return w->Finish(net::error::operation_aborted);
      auto buf = std::make_shared<beast::flat_buffer>();
      ws_->async_read(*buf, [buf, w](beast::error_code ec, size_t) { w->Finish(ec, beast::buffers_to_string(buf->data())); });
    });
    // No deadline becomes the largest time point. A read that times out closes the socket through
    // Wait, so the connection cannot be used afterwards.
    const bool timed_out = Wait(ctx, w, deadline.value_or(Clock::time_point::max()));
    if (timed_out) return Error::New("read timed out");
    if (ctx.Done()) return *ctx.Err();
    if (w->ec) return Error::New(w->ec == websocket::error::closed ? "connection closed" : w->ec.message());
    return std::move(w->data);
  }

  Status Write(const std::string& text, std::chrono::milliseconds timeout) override {
    auto w = std::make_shared<Waiter>();
    // A copy that the handler keeps alive until the write completes: async_write does not copy the
    // bytes net::buffer points at.
    auto data = std::make_shared<std::string>(text);
    net::post(ioc_, [this, w, data] {
      if (!ws_ || closed_) return w->Finish(net::error::operation_aborted);
      ws_->text(true);
      ws_->async_write(net::buffer(*data), [w, data](beast::error_code ec, size_t) { w->Finish(ec); });
    });
    // No caller's context applies here; Close or the time-out is what ends a stuck write.
    if (Wait(Context::Background(), w, Clock::now() + timeout)) return Error::New("write timed out");
    if (w->ec) return Error::New(w->ec.message());
    return Ok();
  }

  void Close() override {
    std::lock_guard lock(close_mu_);
    if (close_posted_) return;
    close_posted_ = true;
    Abort();
  }

 private:
  // Closes the socket on the I/O thread, which ends every operation in flight.
  void Abort() {
    net::post(ioc_, [this] {
      closed_ = true;
      if (resolver_) resolver_->cancel();
      if (ws_) {
        beast::error_code ec;
        // Closes the TCP socket directly, without a WebSocket close handshake, so nothing waits
        // for the peer.
        beast::get_lowest_layer(*ws_).socket().close(ec);
      }
    });
  }
  // Waits for the operation; true when the deadline passed first. A context that ends aborts.
  bool Wait(const Context& ctx, const std::shared_ptr<Waiter>& w, Clock::time_point deadline) {
    Context::Registration reg = ctx.OnCancel([this] { Abort(); });
    std::unique_lock lock(w->mu);
    if (w->cv.wait_until(lock, deadline, [&] { return w->done; })) return false;
    lock.unlock();
    // Closing the socket makes the pending operation complete with an error; waiting for that
    // means no handler is left to finish it after the caller has returned. The answer stays true
    // even if the operation succeeded in between.
    Abort();
    lock.lock();
    w->cv.wait(lock, [&] { return w->done; });
    return true;
  }

  WssDialOptions opts_;
  // Declared before work_ and ws_: work_ is built from it, ws_ refers to it and to tls_, and
  // members are destroyed in reverse order.
  net::io_context ioc_;
  ssl::context tls_;
  net::executor_work_guard<net::io_context::executor_type> work_;
  std::thread io_;
  // The stream and resolver are touched on the I/O thread only, after Dial made them.
  std::unique_ptr<websocket::stream<beast::ssl_stream<beast::tcp_stream>>> ws_;
  std::unique_ptr<tcp::resolver> resolver_;
  bool closed_ = false;  // I/O thread only
  std::mutex close_mu_;  // guards close_posted_
  bool close_posted_ = false;
};

}  // namespace

Result<std::unique_ptr<WssConnection>> DialWss(const Context& ctx, const WssDialOptions& options) {
  auto conn = std::make_unique<Connection>(options);
  VUSK_TRY(conn->Dial(ctx));
  return std::unique_ptr<WssConnection>(std::move(conn));
}

}  // namespace vusk::bot::qq
