// The speech relay. Each forward runs on two threads: the connection's own thread reads the
// caller's body through the library's content reader and later writes the engine's answer,
// while a worker thread sends the request to the engine and receives its answer. Bounded pipes
// carry the bytes between them, so neither body is ever held whole.
#include "desktop/speech/asr_relay.h"

#include <httplib.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <optional>
#include <set>

#include "internal/base/listen_socket.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/limitedhttp/limited_http.h"

namespace vusk::desktop {

namespace {

using namespace std::chrono_literals;
using httplib::Request;
using httplib::Response;
using limitedhttp::LimitedHttpServer;

// Server settings: the whole request, its head, a reply to a slow reader, an idle connection.
constexpr auto kRequestTimeout = 300s;
constexpr auto kHeadTimeout = 5s;
constexpr auto kWriteTimeout = 1500s;
constexpr auto kIdleTimeout = 30s;
constexpr size_t kMaxHead = 16384;
// Towards the engine: a long first transcription (the engine fetches its models meanwhile).
constexpr auto kEngineDial = 1500ms;
constexpr auto kEngineAnswerWait = 1200s;
constexpr auto kEngineWriteTimeout = kRequestTimeout;
// What one pipe holds before its writer waits, and the longest any side of a forward waits for
// the other (beyond every time-out above, a backstop only).
constexpr size_t kPipeBytes = size_t{1} << 20;
constexpr auto kPipeWait = kWriteTimeout + 100s;
constexpr auto kPeerCheck = 250ms;

constexpr std::string_view kDenied = "ASR request denied";
constexpr std::string_view kNoRoute = "ASR route unavailable";
constexpr std::string_view kUnavailable = "ASR engine unavailable";

// The caller's Content-Type, taken out of the request before routing: the library parses a
// multipart body itself when a content reader is used, and the relay passes bodies on untouched.
thread_local std::optional<std::string> t_content_type;

bool sameToken(std::string_view a, std::string_view b) {
  if (a.size() != b.size() || a.empty()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

void answer(Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text), "text/plain; charset=utf-8");
}

bool admittedRoute(const std::string& method, const std::string& path) {
  return (method == "GET" && path == "/health") ||
         (method == "POST" && (path == "/asr" || path == "/v1/audio/transcriptions"));
}

// The port of "http://127.0.0.1:<port>" and nothing more.
std::optional<int> enginePort(const std::string& address) {
  constexpr std::string_view kPrefix = "http://127.0.0.1:";
  if (!address.starts_with(kPrefix)) return std::nullopt;
  const std::string_view port = std::string_view(address).substr(kPrefix.size());
  if (port.empty() || port.size() > 5) return std::nullopt;
  int n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  if (n < 1 || n > 65535) return std::nullopt;
  return n;
}

bool chunkedRequest(const Request& req) {
  return ToLowerASCII(req.get_header_value("Transfer-Encoding")).find("chunked") != std::string::npos;
}

// The declared length of a body that is not chunked; none when there is none or it is unreadable.
std::optional<size_t> declaredLength(const Request& req) {
  if (chunkedRequest(req) || !req.has_header("Content-Length")) return std::nullopt;
  const std::string v = req.get_header_value("Content-Length");
  if (v.empty() || v.size() > 19 || v.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
  return static_cast<size_t>(std::stoull(v));
}

bool connectionLevel(const std::string& name) {
  static const std::set<std::string> kNames = {"connection", "keep-alive", "proxy-connection", "te",
                                               "trailer", "transfer-encoding", "upgrade", "proxy-authenticate",
                                               "proxy-authorization", "content-length", "content-type"};
  return kNames.count(ToLowerASCII(name)) > 0;
}

// The caller left: a read that would not block finds the end of its stream.
bool peerGone(int sock) {
  if (sock < 0) return false;
  char c;
  return ::recv(sock, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

// Bytes from one thread to another, at most kPipeBytes waiting.
class Pipe {
 public:
  // Waits for room; false once the pipe is closed.
  bool push(const char* data, size_t n) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kPipeWait, [&] { return closed_ || bytes_ < kPipeBytes; })) closed_ = true;
    if (closed_) {
      cv_.notify_all();
      return false;
    }
    chunks_.emplace_back(data, n);
    bytes_ += n;
    cv_.notify_all();
    return true;
  }
  // The writer is done: the reader gets the end after the last chunk.
  void finish() {
    std::lock_guard lock(mu_);
    finished_ = true;
    cv_.notify_all();
  }
  // Either side gave up: both get a failure from now on.
  void close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  // 1: a chunk in `out`; 0: the end; -1: closed (or nothing came for too long).
  int pop(std::string& out) {
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kPipeWait, [&] { return closed_ || finished_ || !chunks_.empty(); })) closed_ = true;
    if (closed_) return -1;
    if (chunks_.empty()) return 0;
    out = std::move(chunks_.front());
    chunks_.pop_front();
    bytes_ -= out.size();
    cv_.notify_all();
    return 1;
  }

 private:
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::deque<std::string> chunks_;
  size_t bytes_ = 0;
  bool finished_ = false;
  bool closed_ = false;
};

class Forward;

}  // namespace

struct AsrRelay::Flights {
  std::mutex mu;  // guards both below
  std::set<Forward*> live;
  bool stopping = false;

  bool add(Forward* f) {
    std::lock_guard lock(mu);
    if (stopping) return false;
    live.insert(f);
    return true;
  }
  void remove(Forward* f) {
    std::lock_guard lock(mu);
    live.erase(f);
  }
  void stopAll();
};

namespace {

// One request on its way to the engine and its answer on the way back.
class Forward {
 public:
  enum class State { kWaiting, kHead, kFailed };

  Forward(std::shared_ptr<AsrRelay::Flights> flights, int sock, int port) : flights_(std::move(flights)), sock_(sock) {
    client_ = std::make_unique<httplib::Client>("127.0.0.1", port);
    client_->set_connection_timeout(kEngineDial);
    client_->set_read_timeout(kEngineAnswerWait);
    client_->set_write_timeout(kEngineWriteTimeout);
    client_->set_keep_alive(false);
    client_->set_follow_location(false);
    client_->set_decompress(false);  // bytes pass as the engine sent them, with their encoding
  }
  ~Forward() {
    abort();
    if (worker_.joinable()) worker_.join();
    if (registered_) flights_->remove(this);
  }
  Forward(const Forward&) = delete;
  Forward& operator=(const Forward&) = delete;

  bool registerFlight() { return registered_ = flights_->add(this); }

  // Sends `out` to the engine on the worker; a body comes through up(), with `length` when known.
  void start(std::string method, std::string target, httplib::Headers out, bool body, std::optional<size_t> length) {
    worker_ = std::thread([this, method = std::move(method), target = std::move(target), out = std::move(out), body,
                           length]() mutable { run(method, target, std::move(out), body, length); });
  }

  // Ends the forward from any thread: the pipes close and the engine's connection is cut.
  void abort() {
    up_.close();
    down_.close();
    client_->stop();
    {
      std::lock_guard lock(mu_);
      if (state_ == State::kWaiting) state_ = State::kFailed;
    }
    cv_.notify_all();
  }
  // At the relay's stop: also the caller's connection, so a stalled reader cannot hold it.
  void cut() {
    abort();
    if (sock_ >= 0) ::shutdown(sock_, SHUT_RDWR);
  }

  Pipe& up() { return up_; }
  Pipe& down() { return down_; }

  // Waits for the engine's answer head while the caller stays; false when there is none.
  bool waitHead() {
    std::unique_lock lock(mu_);
    while (state_ == State::kWaiting) {
      if (cv_.wait_for(lock, kPeerCheck, [this] { return state_ != State::kWaiting; })) break;
      lock.unlock();
      const bool gone = peerGone(sock_);
      lock.lock();
      if (gone) {
        lock.unlock();
        abort();
        return false;
      }
    }
    return state_ == State::kHead;
  }
  int status() const { return status_; }
  const httplib::Headers& headers() const { return headers_; }

 private:
  void run(const std::string& method, const std::string& target, httplib::Headers out, bool body,
           std::optional<size_t> length) {
    Request r;
    r.method = method;
    r.path = target;
    r.headers = std::move(out);
    if (body && length) {
      r.content_length_ = *length;
      r.content_provider_ = [this](size_t, size_t, httplib::DataSink& sink) {
        std::string chunk;
        return up_.pop(chunk) > 0 && sink.write(chunk.data(), chunk.size());
      };
    } else if (body) {
      r.is_chunked_content_provider_ = true;
      r.headers.emplace("Transfer-Encoding", "chunked");
      r.content_provider_ = [this](size_t, size_t, httplib::DataSink& sink) {
        std::string chunk;
        const int got = up_.pop(chunk);
        if (got > 0) return sink.write(chunk.data(), chunk.size());
        if (got == 0) sink.done();
        return got == 0;
      };
    }
    r.response_handler = [this](const Response& head) {
      {
        std::lock_guard lock(mu_);
        if (state_ != State::kWaiting) return false;
        status_ = head.status;
        headers_ = head.headers;
        state_ = State::kHead;
      }
      cv_.notify_all();
      return head.status < 300 || head.status > 399;  // a redirect is refused, its body unread
    };
    r.content_receiver = [this](const char* data, size_t n, uint64_t, uint64_t) { return down_.push(data, n); };
    auto result = client_->send(r);
    {
      std::lock_guard lock(mu_);
      if (state_ == State::kWaiting) state_ = State::kFailed;
    }
    cv_.notify_all();
    up_.close();  // whatever the engine did not take is of no use now
    if (result) {
      down_.finish();
    } else {
      down_.close();
    }
  }

  std::shared_ptr<AsrRelay::Flights> flights_;
  const int sock_;
  bool registered_ = false;
  std::unique_ptr<httplib::Client> client_;
  Pipe up_, down_;
  std::mutex mu_;  // guards the three below
  std::condition_variable cv_;
  State state_ = State::kWaiting;
  int status_ = 0;
  httplib::Headers headers_;
  std::thread worker_;
};

}  // namespace

void AsrRelay::Flights::stopAll() {
  std::lock_guard lock(mu);
  stopping = true;
  for (Forward* f : live) f->cut();
}

Result<std::string> newASRRequestToken() {
  const std::string hex = VUSK_TRY(RandomHex(32));
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) bytes.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (unsigned char b : bytes) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      out.push_back(kAlphabet[(acc >> bits) & 0x3f]);
    }
  }
  if (bits > 0) out.push_back(kAlphabet[(acc << (6 - bits)) & 0x3f]);
  return out;
}

AsrRelay::AsrRelay(AsrRelayOptions options)
    : options_(std::move(options)), flights_(std::make_shared<Flights>()) {}

AsrRelay::~AsrRelay() { stop(); }

std::string AsrRelay::ensure() {
  std::lock_guard lock(mu_);
  if (closed_) return "";
  if (server_) return addr_;
  auto server = std::make_unique<LimitedHttpServer>(limitedhttp::ConnectionLimits{
      .header_timeout = kHeadTimeout,
      .read_timeout = kRequestTimeout,
      .write_timeout = kWriteTimeout,
      .idle_timeout = kIdleTimeout,
      .first_byte_timeout = kHeadTimeout,
      .max_header_bytes = kMaxHead,
      .request_timeout = kRequestTimeout,
  });
  // Token, then route: a wrong token never learns which routes exist.
  auto admitted = [this](const Request& req, Response& res) {
    const std::string token = options_.token ? options_.token() : std::string();
    if (!sameToken(req.get_header_value(std::string(kASRTokenHeader)), token)) {
      answer(res, 401, kDenied);
      return false;
    }
    if (!admittedRoute(req.method, req.path)) {
      answer(res, 404, kNoRoute);
      return false;
    }
    return true;
  };
  // A client that waits before sending a large body learns at once that it is refused.
  server->set_expect_100_continue_handler([this, admitted](const Request& req, Response& res) {
    if (!admitted(req, res)) {
      LimitedHttpServer::CloseAfterReply();
      return res.status;
    }
    if (auto length = declaredLength(req); length && *length > options_.maxBody) {
      answer(res, 502, kUnavailable);
      LimitedHttpServer::CloseAfterReply();
      return res.status;
    }
    return 100;
  });
  server->set_pre_routing_handler([admitted](const Request& req, Response& res) {
    t_content_type.reset();
    if (!admitted(req, res)) {
      LimitedHttpServer::CloseAfterReply();  // an unread body stays on the wire
      return httplib::Server::HandlerResponse::Handled;
    }
    LimitedHttpServer::MarkTrusted();
    // The request object is the connection's own, not const where it was made.
    auto& mutable_req = const_cast<Request&>(req);
    if (req.has_header("Content-Type")) t_content_type = req.get_header_value("Content-Type");
    mutable_req.headers.erase("Content-Type");
    return httplib::Server::HandlerResponse::Unhandled;
  });
  auto serve = [this](const Request& req, Response& res, const httplib::ContentReader* reader) {
    const std::string engine = options_.engineEndpoint ? options_.engineEndpoint() : std::string();
    if (engine.empty()) {
      if (options_.requestEngineStart) options_.requestEngineStart();
      answer(res, 503, kUnavailable);
      LimitedHttpServer::CloseAfterReply();
      return;
    }
    const std::optional<int> port = enginePort(engine);
    if (!port) {
      answer(res, 503, kUnavailable);
      LimitedHttpServer::CloseAfterReply();
      return;
    }
    const std::optional<size_t> length = declaredLength(req);
    auto fail = [&res](const std::shared_ptr<Forward>& f) {
      if (f) f->abort();
      answer(res, 502, kUnavailable);
      LimitedHttpServer::CloseAfterReply();
    };
    if (reader != nullptr && length && *length > options_.maxBody) return fail(nullptr);

    auto f = std::make_shared<Forward>(flights_, LimitedHttpServer::CurrentSocket(), *port);
    if (!f->registerFlight()) return fail(f);
    // Only these two of the caller's headers, set even when it sent none.
    httplib::Headers out = {{"Content-Type", t_content_type.value_or("")}, {"Accept", req.get_header_value("Accept")}};
    std::string target = req.path;
    if (const size_t q = req.target.find('?'); q != std::string::npos) target += req.target.substr(q);
    f->start(req.method, target, std::move(out), reader != nullptr, length);

    if (reader != nullptr) {
      size_t total = 0;
      bool over = false;
      const bool read = (*reader)([&](const char* data, size_t n) {
        total += n;
        if (total > options_.maxBody) {
          over = true;
          return false;
        }
        return f->up().push(data, n);
      });
      if (!read || over || (length && total != *length)) return fail(f);
      f->up().finish();
    }
    if (!f->waitHead() || (f->status() >= 300 && f->status() <= 399)) return fail(f);

    res.status = f->status();
    std::string type;
    std::optional<size_t> answer_length;
    for (const auto& [name, value] : f->headers()) {
      const std::string lower = ToLowerASCII(name);
      if (lower == "content-type") type = value;
      if (lower == "content-length" && !value.empty() && value.size() <= 19 &&
          value.find_first_not_of("0123456789") == std::string::npos) {
        answer_length = static_cast<size_t>(std::stoull(value));
      }
      if (!connectionLevel(name)) res.headers.emplace(name, value);
    }
    if (answer_length && *answer_length == 0) {
      res.set_content("", type);
    } else if (answer_length) {
      res.set_content_provider(*answer_length, type, [f](size_t, size_t, httplib::DataSink& sink) {
        std::string chunk;
        return f->down().pop(chunk) > 0 && sink.write(chunk.data(), chunk.size());
      });
    } else {
      res.set_chunked_content_provider(type, [f](size_t, httplib::DataSink& sink) {
        std::string chunk;
        const int got = f->down().pop(chunk);
        if (got > 0) return sink.write(chunk.data(), chunk.size());
        if (got == 0) sink.done();
        return got == 0;
      });
    }
    if (type.empty()) res.headers.erase("Content-Type");
  };
  server->Get("/health", [serve](const Request& req, Response& res) { serve(req, res, nullptr); });
  for (const char* route : {"/asr", "/v1/audio/transcriptions"}) {
    server->Post(route, [serve](const Request& req, Response& res, const httplib::ContentReader& reader) {
      serve(req, res, &reader);
    });
  }
  server->set_socket_options(ExclusiveListenSocket);
  const int port = server->bind_to_any_port("127.0.0.1");
  if (port <= 0) return "";
  server->WidenBacklog();
  LimitedHttpServer* raw = server.get();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  serving_ = std::thread([raw, ended] {
    (void)raw->listen_after_bind();
    ended->store(true);
  });
  listenEnded_ = std::move(ended);
  server_ = std::move(server);
  addr_ = "http://127.0.0.1:" + std::to_string(port);
  return addr_;
}

void AsrRelay::stop() {
  std::unique_ptr<LimitedHttpServer> server;
  std::thread serving;
  std::shared_ptr<std::atomic<bool>> ended;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    server = std::move(server_);
    serving = std::move(serving_);
    ended = std::move(listenEnded_);
    addr_.clear();
  }
  flights_->stopAll();
  if (server) {
    // The library's stop does nothing to a server whose accept loop has not begun, which then
    // accepts for ever and the join below never returns (a quit just after the start): wait,
    // within a bound, for the loop to begin or its thread to end first.
    for (auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
         !server->is_running() && !(ended && ended->load()) && std::chrono::steady_clock::now() < until;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    server->stop();
  }
  if (serving.joinable()) serving.join();
}

}  // namespace vusk::desktop
