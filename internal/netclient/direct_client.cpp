#include "internal/netclient/direct_client.h"

// Boost.Asio's headers want <utility> first under g++ 12 in C++20.
#include <utility>

#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <fmt/format.h>
#include <openssl/evp.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <mutex>
#include <vector>

#include "internal/base/strings.h"
#include "internal/netclient/direct_conn.h"
#include "internal/netclient/failure.h"

namespace vusk::netclient {

namespace http = boost::beast::http;
using Clock = std::chrono::steady_clock;

namespace {

// Response headers beyond this size end the transfer (libcurl's bound).
constexpr std::uint32_t kMaxHeaderBytes = 100 * 1024;
constexpr size_t kReadChunk = 64 * 1024;
constexpr size_t kMaxIdle = 4;
constexpr auto kMaxIdleAge = std::chrono::seconds(90);

std::optional<SteadyTime> Earliest(std::optional<SteadyTime> a, std::optional<SteadyTime> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

bool Passed(std::optional<SteadyTime> t) { return t && Clock::now() >= *t; }

int64_t MillisSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Where a response parsed by Beast leaves what it read.
struct Parsed {
  int status = 0;
  HeaderList headers;
  std::string body;  // body bytes not yet handed to the caller
  std::string* reader = nullptr;  // while set, where body bytes go instead (the caller's buffer)
  std::optional<std::uint64_t> content_length;
  std::uint64_t body_bytes = 0;
};

class ResponseParser final : public http::basic_parser<false> {
 public:
  explicit ResponseParser(Parsed& out, bool head) : out_(out) {
    header_limit(kMaxHeaderBytes);
    // Event streams have no end known beforehand. Not boost::none: 1.74 compares a length
    // against the empty limit as "over" it.
    body_limit(std::numeric_limits<std::uint64_t>::max());
    eager(true);
    skip(head);
  }

 private:
  void on_request_impl(http::verb, boost::beast::string_view, boost::beast::string_view, int,
                       boost::beast::error_code&) override {}
  void on_response_impl(int code, boost::beast::string_view, int, boost::beast::error_code&) override {
    out_.status = code;
    out_.headers.clear();
  }
  void on_field_impl(http::field, boost::beast::string_view name, boost::beast::string_view value,
                     boost::beast::error_code&) override {
    out_.headers.emplace_back(std::string(name), std::string(value));
  }
  void on_header_impl(boost::beast::error_code&) override {}
  void on_body_init_impl(const boost::optional<std::uint64_t>& length, boost::beast::error_code&) override {
    if (length) out_.content_length = *length;
  }
  std::size_t on_body_impl(boost::beast::string_view body, boost::beast::error_code&) override {
    (out_.reader != nullptr ? *out_.reader : out_.body).append(body.data(), body.size());
    out_.body_bytes += body.size();
    return body.size();
  }
  void on_chunk_header_impl(std::uint64_t, boost::beast::string_view, boost::beast::error_code&) override {}
  std::size_t on_chunk_body_impl(std::uint64_t, boost::beast::string_view body, boost::beast::error_code& ec) override {
    return on_body_impl(body, ec);
  }
  void on_finish_impl(boost::beast::error_code&) override {}

  Parsed& out_;
};

// Wakes the waits of one request when its context ends: the polled ones through `fd`, a read
// in the clear by ending the reads of the connection the request holds. The connection is
// watched only while the request holds it, under the lock the wake-up takes, so a wake-up never
// reaches a connection that went back to the pool or was closed.
class Waker {
 public:
  const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  ~Waker() {
    if (fd >= 0) close(fd);
  }
  void Wake() {
    uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
    std::lock_guard lock(mu_);
    woken_ = true;
    if (watched_ != nullptr) watched_->EndReads();
  }
  // The connection the request now holds (nullptr: none); one taken after the wake-up has its
  // reads ended at once.
  void Watch(Connection* conn) {
    std::lock_guard lock(mu_);
    watched_ = conn;
    if (woken_ && conn != nullptr) conn->EndReads();
  }

 private:
  std::mutex mu_;  // guards woken_, watched_
  bool woken_ = false;
  Connection* watched_ = nullptr;
};

std::string PoolKey(const ParsedURL& target, bool ipv4_only) {
  return target.scheme + "://" + ToLowerASCII(target.host) + ":" + PortOrDefault(target) + (ipv4_only ? "/4" : "");
}

}  // namespace

class DirectConnections {
 public:
  explicit DirectConnections(const TransportOptions& options) : options_(options) {}

  const TransportOptions& options() const { return options_; }

  std::unique_ptr<Connection> Take(const std::string& key) {
    std::lock_guard lock(mu_);
    while (true) {
      auto it = std::find_if(idle_.begin(), idle_.end(), [&](const Idle& i) { return i.key == key; });
      if (it == idle_.end()) return nullptr;
      std::unique_ptr<Connection> conn = std::move(it->conn);
      bool fresh = Clock::now() - it->since < kMaxIdleAge;
      idle_.erase(it);
      if (fresh && conn->IdleAndOpen()) return conn;
    }
  }

  void Give(const std::string& key, std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mu_);
    if (idle_.size() >= kMaxIdle) idle_.erase(idle_.begin());
    idle_.push_back({key, std::move(conn), Clock::now()});
  }

  Result<const TLSSettings*> TLS() {
    std::lock_guard lock(mu_);
    if (!tls_) tls_ = VUSK_TRY(TLSSettings::New(options_.CAFile));
    return tls_.get();
  }

 private:
  struct Idle {
    std::string key;
    std::unique_ptr<Connection> conn;
    Clock::time_point since;
  };
  const TransportOptions options_;
  std::mutex mu_;  // guards idle_ and tls_
  std::vector<Idle> idle_;
  std::shared_ptr<TLSSettings> tls_;
};

std::shared_ptr<DirectConnections> NewDirectConnections(const TransportOptions& options) {
  return std::make_shared<DirectConnections>(options);
}

namespace {

bool HasHeader(const HeaderList& headers, std::string_view name) {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return ToLowerASCII(h.first) == name; });
}

// The request's head as libcurl wrote it: Host and "Accept: */*" unless the caller gave its
// own, the caller's headers in order, a length for every method but GET.
std::string RequestHead(const HttpRequest& req, const ParsedURL& target, int64_t body_size) {
  std::string head = req.Method + " " + target.path + (target.has_query ? "?" + target.query : "") + " HTTP/1.1\r\n";
  if (!HasHeader(req.Headers, "host")) {
    std::string host = target.host.find(':') != std::string::npos ? "[" + target.host + "]" : target.host;
    if (!target.port.empty() && target.port != (target.scheme == "https" ? "443" : "80")) host += ":" + target.port;
    head += "Host: " + host + "\r\n";
  }
  // Credentials in the URL are sent as Basic authorization unless the caller chose its own.
  if ((!target.user.empty() || target.has_password) && !HasHeader(req.Headers, "authorization")) {
    const std::string pair = target.user + ":" + target.password;
    std::string encoded(4 * ((pair.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(encoded.data()),
                                  reinterpret_cast<const unsigned char*>(pair.data()), static_cast<int>(pair.size()));
    encoded.resize(static_cast<size_t>(std::max(n, 0)));
    head += "Authorization: Basic " + encoded + "\r\n";
  }
  if (!HasHeader(req.Headers, "accept")) head += "Accept: */*\r\n";
  for (const auto& [name, value] : req.Headers) {
    const std::string lower = ToLowerASCII(name);
    // The length is ours to tell; "Expect" would stall the body on a server that never answers 100.
    if (lower == "content-length" || lower == "transfer-encoding" || lower == "expect") continue;
    head += value.empty() ? name + ":\r\n" : name + ": " + value + "\r\n";
  }
  if (req.Method != "GET") head += "Content-Length: " + std::to_string(body_size) + "\r\n";
  head += "\r\n";
  return head;
}

class DirectResponse final : public HttpResponse {
 public:
  DirectResponse(const Context& ctx, const HttpRequest& req, const ParsedURL& target, std::string what,
                 DirectConnections& connections)
      : ctx_(ctx), req_(req), head_only_(req.Method == "HEAD"), target_(target), what_(std::move(what)), connections_(connections),
        key_(PoolKey(target, connections.options().ForceIPv4)), start_(Clock::now()) {
    const TransportOptions& opts = connections.options();
    if (opts.Timeout.count() > 0) total_deadline_ = start_ + opts.Timeout;
    cancel_reg_ = ctx_.OnCancel([w = waker_] { w->Wake(); });
  }
  ~DirectResponse() override { Close(); }

  vusk::Status Start() {
    const TransportOptions& opts = connections_.options();
    std::optional<SteadyTime> header_deadline;
    if (opts.ResponseHeaderTimeout.count() > 0) header_deadline = start_ + opts.ResponseHeaderTimeout;
    // A kept connection the server closed meanwhile fails before any byte of the answer: the
    // request then goes once more on a new one, as libcurl did.
    for (int attempt = 0;; attempt++) {
      bool reused = false;
      if (attempt == 0) {
        conn_ = connections_.Take(key_);
        reused = conn_ != nullptr;
      }
      if (!conn_) {
        if (vusk::Status opened = OpenConnection(); !opened.ok()) return Error::Wrap(what_, opened.error());
      }
      waker_->Watch(conn_.get());
      vusk::Status sent = SendRequest();
      vusk::Status headers = sent.ok() ? AwaitHeaders(header_deadline) : sent;
      if (headers.ok()) return Ok();
      if (reused && received_ == 0 && !ctx_.Err() && !headers.error().Has(kInvalidRequestCode) &&
          headers.error().Find<NetError>() != nullptr && !headers.error().Find<NetError>()->timeout) {
        waker_->Watch(nullptr);
        conn_.reset();
        failure_.reset();
        parsed_ = Parsed{};
        parser_.reset();
        inbuf_.clear();
        finished_ = false;
        continue;
      }
      return Error::Wrap(what_, headers.error());
    }
  }

  int Status() const override { return parsed_.status; }
  const HeaderList& Headers() const override { return parsed_.headers; }

  Result<bool> Read(std::string& out, std::optional<SteadyTime> deadline) override {
    while (true) {
      if (!parsed_.body.empty()) {
        if (out.empty()) {
          out.swap(parsed_.body);
        } else {
          out.append(parsed_.body);
        }
        parsed_.body.clear();
        return true;
      }
      if (closed_ || finished_) return false;
      if (failure_) return *failure_;
      if (auto err = ctx_.Err()) return *err;
      // The body a read brings goes straight to the caller's buffer. A passed deadline ends
      // the read in Fill, also with data waiting.
      const size_t had = out.size();
      parsed_.reader = &out;
      vusk::Status filled = Fill(deadline);
      parsed_.reader = nullptr;
      if (!filled.ok()) return filled.error();
      if (out.size() > had) return true;
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    cancel_reg_ = Context::Registration();
    waker_->Watch(nullptr);
    if (conn_ && finished_ && reusable_ && !conn_->ReadsEnded()) connections_.Give(key_, std::move(conn_));
    conn_.reset();
  }

 private:
  vusk::Status OpenConnection() {
    const TransportOptions& opts = connections_.options();
    Endpoint endpoint{.host = target_.host,
                      .port = PortOrDefault(target_),
                      .tls = target_.scheme == "https",
                      .ipv4_only = opts.ForceIPv4,
                      .keepalive_seconds = opts.KeepAlive.count() > 0
                                               ? static_cast<int>(std::max<int64_t>(1, opts.KeepAlive.count() / 1000))
                                               : 30};
    const TLSSettings* tls = nullptr;
    if (endpoint.tls) tls = VUSK_TRY(connections_.TLS());
    auto dial = opts.DialTimeout.count() > 0 ? opts.DialTimeout : Millis(30000);
    auto handshake = opts.TLSHandshakeTimeout.count() > 0 ? opts.TLSHandshakeTimeout : Millis(10000);
    SteadyTime until = Clock::now() + dial + handshake;
    if (total_deadline_) until = std::min(until, *total_deadline_);
    auto opened = Connection::Open(endpoint, tls, waker_->fd, until);
    if (!opened.ok()) return Ended(opened.error());
    conn_ = std::move(*opened);
    return Ok();
  }

  // A wait that ended early: the context's end, or the whole request's time-out.
  Error Ended(const Error& err) {
    if (!err.Has(kWaitEndedCode)) return err;
    if (auto ctx_err = ctx_.Err()) return *ctx_err;
    return TimedOut();
  }

  Error TimedOut() {
    std::string received = parsed_.content_length
                               ? fmt::format("{} out of {}", parsed_.body_bytes, *parsed_.content_length)
                               : std::to_string(parsed_.body_bytes);
    return TransferFailure(FailureKind::kTimedOut, fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                                                               MillisSince(start_), received));
  }

  vusk::Status SendRequest() {
    const int64_t size = req_.Source ? req_.Source->Size : static_cast<int64_t>(req_.Body.size());
    std::string head = RequestHead(req_, target_, req_.Method == "GET" ? 0 : size);
    if (req_.Method == "GET") return Send(head);
    if (!req_.Source) {
      // One write for a small body saves the server a round of waiting.
      if (req_.Body.size() <= kReadChunk) return Send(head + req_.Body);
      VUSK_TRY(Send(head));
      return Send(req_.Body);
    }
    VUSK_TRY(Send(head));
    BodySource::Reader reader = req_.Source->Open();
    std::string piece(kReadChunk, '\0');
    int64_t sent = 0;
    while (sent < size) {
      size_t n = reader ? reader(piece.data(), static_cast<size_t>(std::min<int64_t>(kReadChunk, size - sent))) : 0;
      if (n == 0) return NetFailure("request body ended before its length", std::string(kInvalidRequestCode));
      VUSK_TRY(Send(std::string_view(piece.data(), n)));
      sent += static_cast<int64_t>(n);
    }
    return Ok();
  }

  vusk::Status Send(std::string_view data) {
    vusk::Status sent = conn_->Write(data, waker_->fd, total_deadline_);
    if (!sent.ok()) {
      failure_ = Ended(sent.error());
      return *failure_;
    }
    return Ok();
  }

  vusk::Status AwaitHeaders(std::optional<SteadyTime> header_deadline) {
    while (!headers_done_) {
      if (failure_) return *failure_;
      if (finished_) return NetFailure("connection closed before response headers", std::string(kEOFCode));
      if (auto err = ctx_.Err()) return *err;
      if (Passed(header_deadline)) return NetFailure("timeout awaiting response headers", "", true);
      if (auto err = Fill(header_deadline); !err.ok()) {
        if (Passed(header_deadline) && !ctx_.Err()) return NetFailure("timeout awaiting response headers", "", true);
        return err;
      }
    }
    return Ok();
  }

  // One read from the connection, fed to the parser. Fails only for a wait that ended (the
  // context or `wait_until`); a failure of the transfer is kept in failure_.
  vusk::Status Fill(std::optional<SteadyTime> wait_until) {
    if (!parser_) parser_.emplace(parsed_, head_only_);
    if (readbuf_.empty()) readbuf_.resize(kReadChunk);
    auto got = conn_->Read(readbuf_.data(), readbuf_.size(), waker_->fd, Earliest(wait_until, total_deadline_));
    if (!got.ok()) {
      if (!got.error().Has(kWaitEndedCode)) {
        failure_ = got.error();
        return Ok();
      }
      if (auto err = ctx_.Err()) return *err;
      if (Passed(total_deadline_)) {
        failure_ = TimedOut();
        return Ok();
      }
      return Error::New("read deadline exceeded", std::string(kReadDeadlineCode));
    }
    if (*got == 0) {
      AtEnd();
      return Ok();
    }
    received_ += *got;
    if (inbuf_.empty()) {
      // Mostly the parser takes the whole read where it lies; only what it leaves (a framing
      // line cut by the read) is kept for the next one.
      const size_t used = Feed(std::string_view(readbuf_.data(), *got));
      inbuf_.append(readbuf_.data() + used, *got - used);
    } else {
      inbuf_.append(readbuf_.data(), *got);
      inbuf_.erase(0, Feed(inbuf_));
    }
    return Ok();
  }

  // Hands `data` to the parser; returns how much of it the parser took.
  size_t Feed(std::string_view data) {
    size_t at = 0;
    while (at < data.size() && !finished_ && !failure_) {
      boost::beast::error_code ec;
      const size_t used = parser_->put(boost::asio::buffer(data.data() + at, data.size() - at), ec);
      at += used;
      if (parser_->is_header_done() && parsed_.status >= 200) headers_done_ = true;
      if (ec == http::error::need_more) break;
      if (ec) {
        failure_ = ec == http::error::header_limit
                       ? TransferFailure(FailureKind::kOther, "Too large response headers")
                       : TransferFailure(FailureKind::kOther, "Weird server reply: " + ec.message());
        break;
      }
      if (parser_->is_done()) {
        // An interim answer (100 Continue) is followed by the real one.
        if (parsed_.status < 200 && parsed_.status != 101) {
          parser_.emplace(parsed_, head_only_);
          continue;
        }
        headers_done_ = true;
        finished_ = true;
        reusable_ = parser_->keep_alive() && at == data.size();
      } else if (used == 0) {
        break;
      }
    }
    return at;
  }

  void AtEnd() {
    if (received_ == 0) {
      failure_ = TransferFailure(FailureKind::kGotNothing, "Empty reply from server");
      return;
    }
    boost::beast::error_code ec;
    if (parser_->got_some()) parser_->put_eof(ec);
    else ec = http::error::partial_message;  // closed right after an interim answer
    if (!ec) {
      headers_done_ = true;
      finished_ = true;
      return;
    }
    if (!parser_->is_header_done()) {
      failure_ = NetFailure("connection closed before response headers", std::string(kEOFCode));
    } else if (parsed_.content_length) {
      failure_ = TransferFailure(FailureKind::kPartial, fmt::format("transfer closed with {} bytes remaining to read",
                                                                    *parsed_.content_length - parsed_.body_bytes));
    } else {
      failure_ = TransferFailure(FailureKind::kPartial, "transfer closed with outstanding read data remaining");
    }
  }

  Context ctx_;
  const HttpRequest& req_;  // only used within Start: the caller's request outlives it
  const bool head_only_;
  ParsedURL target_;
  std::string what_;
  DirectConnections& connections_;
  std::string key_;
  Clock::time_point start_;
  std::optional<SteadyTime> total_deadline_;
  std::shared_ptr<Waker> waker_ = std::make_shared<Waker>();
  Context::Registration cancel_reg_;
  std::unique_ptr<Connection> conn_;

  Parsed parsed_;
  std::optional<ResponseParser> parser_;
  std::string readbuf_;  // what one read takes from the connection
  std::string inbuf_;    // read and not yet taken by the parser
  size_t received_ = 0;
  bool headers_done_ = false;
  bool finished_ = false;
  bool reusable_ = false;
  bool closed_ = false;
  std::optional<Error> failure_;
};

}  // namespace

Result<std::unique_ptr<HttpResponse>> DoDirect(const Context& ctx, const HttpRequest& req, const ParsedURL& target,
                                               const std::string& what, DirectConnections& connections) {
  auto response = std::make_unique<DirectResponse>(ctx, req, target, what, connections);
  VUSK_TRY(response->Start());
  return std::unique_ptr<HttpResponse>(std::move(response));
}

}  // namespace vusk::netclient
