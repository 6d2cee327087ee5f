/*
 * Carries HTTP between the desktop program and the children on loopback ports in three ways, built
 * on httplib clients with one common setup. loopbackRequest makes a single bounded call,
 * LoopbackLineStream holds a long GET and cuts it into lines, and ServeProxy runs a server whose
 * handler asks its target function for the child's address at each request, so the page keeps one
 * address while the child behind it changes. Addresses pass splitLoopbackAddr before a client is
 * made. A mutex covers what the stream shares with stop(), and another the proxy's published
 * address.
 */
#include "desktop/serve/loopback_http.h"

#include <httplib.h>

#include <cctype>
#include <set>

#include "internal/base/listen_socket.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace vusk::desktop {

namespace {

using Clock = std::chrono::steady_clock;

// A silent upstream (a stalled child) must not hold a proxy thread for ever.
constexpr std::chrono::seconds kProxyReadTimeout{60};
// The page's history and audit reads come through the proxy; nothing it asks for is larger.
constexpr size_t kProxyReplyCap = 32u << 20;
// An open event stream occupies one of these threads until it ends, so streams and requests share
// this bound.
constexpr size_t kProxyThreads = 32;

// httplib takes seconds and microseconds apart: 1500 ms is 1500000 µs, set as 1 s and 500000 µs.
void SetTimeouts(httplib::Client& cli, std::chrono::milliseconds read) {
  const auto dial = std::chrono::duration_cast<std::chrono::microseconds>(kLoopbackDialTimeout).count();
  cli.set_connection_timeout(dial / 1000000, dial % 1000000);
  const auto us = std::chrono::duration_cast<std::chrono::microseconds>(read).count();
  cli.set_read_timeout(us / 1000000, us % 1000000);
  cli.set_write_timeout(us / 1000000, us % 1000000);
  cli.set_follow_location(false);
  cli.set_keep_alive(false);
}

httplib::Headers CookieHeaders(const std::string& token) {
  httplib::Headers h;
  if (!token.empty()) h.emplace("Cookie", "vusk_token=" + token);
  return h;
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Besides the hop-by-hop fields, the set names those that must be made afresh for the next
// connection: Host names the child, Content-Length must fit the body really sent, and Origin is
// put back by the proxy only after its own test.
bool HopByHop(const std::string& name) {
  static const std::set<std::string> kNames = {"connection", "keep-alive", "proxy-authenticate", "proxy-authorization",
                                               "te", "trailer", "transfer-encoding", "upgrade", "host",
                                               "content-length", "origin", "accept-encoding"};
  return kNames.count(Lower(name)) > 0;
}

}  // namespace

Result<std::pair<std::string, int>> splitLoopbackAddr(const std::string& addr) {
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos || addr.substr(0, colon) != "127.0.0.1") {
    return Error::New("not a loopback address: " + addr);
  }
  int port = 0;
  for (char c : addr.substr(colon + 1)) {
    // Testing the range before the next digit keeps port from overflowing on a long number:
    // "999999" stands at 99999 after five digits and is refused at the sixth. An empty port stays
    // 0 and fails the test after the loop.
    if (c < '0' || c > '9' || port > 65535) return Error::New("not a loopback address: " + addr);
    port = port * 10 + (c - '0');
  }
  if (port <= 0 || port > 65535) return Error::New("not a loopback address: " + addr);
  return std::pair<std::string, int>{"127.0.0.1", port};
}

std::string wireJSON(const json::Value& value) {
  return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

Result<LoopbackReply> loopbackRequest(const LoopbackRequest& request) {
  auto [host, port] = VUSK_TRY(splitLoopbackAddr(request.addr));
  httplib::Client cli(host, port);
  SetTimeouts(cli, request.timeout);
  // The read time-out starts anew with each read, so a reply that trickles in would not trip it.
  // This deadline covers the request as a whole and is tested whenever a piece of the body
  // arrives.
  const auto deadline = Clock::now() + request.timeout;
  httplib::Request req;
  req.method = request.method;
  req.path = request.path;
  req.headers = CookieHeaders(request.token);
  for (const auto& [name, value] : request.headers) req.headers.emplace(name, value);
  if (request.method == "POST") {
    req.headers.emplace("Content-Type", "application/json");
    req.body = request.body;
  }
  LoopbackReply reply;
  bool late = false;
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    if (Clock::now() > deadline) {
      late = true;
      return false;
    }
    // Past the cap the reading goes on and the bytes are dropped, so a long reply still counts as
    // a success. With a cap of 65536 and 60000 bytes held, a piece of 10000 adds 5536.
    if (reply.body.size() < request.cap) reply.body.append(data, std::min(n, request.cap - reply.body.size()));
    return true;
  };
  auto res = cli.send(req);
  // Tested before res: a receiver that returns false makes httplib report a cancelled request,
  // which would hide the real reason.
  if (late) return Error::New(request.method + " " + request.path + ": time-out");
  if (!res) return Error::New(request.method + " " + request.path + ": " + httplib::to_string(res.error()));
  reply.status = res->status;
  return reply;
}

// ---- event stream ----

LoopbackLineStream::LoopbackLineStream(std::string addr, std::string token)
    : addr_(std::move(addr)), token_(std::move(token)) {}

LoopbackLineStream::~LoopbackLineStream() { stop(); }

// The client lives on run()'s stack. Calling it under the lock is what keeps it alive here, as
// run() clears the pointer under the same lock before the client goes. stopped_ is not reset, so a
// later run() fails at once.
void LoopbackLineStream::stop() {
  std::lock_guard lock(mu_);
  stopped_ = true;
  if (client_ != nullptr) client_->stop();
}

Status LoopbackLineStream::run(const std::string& path, const std::function<void(const std::string&)>& on_line,
                               size_t max_line, std::chrono::seconds idle) {
  auto [host, port] = VUSK_TRY(splitLoopbackAddr(addr_));
  httplib::Client cli(host, port);
  SetTimeouts(cli, idle);
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Error::New("stream stopped");
    client_ = &cli;
  }
  std::string line;
  bool too_long = false;
  auto res = cli.Get(
      path, CookieHeaders(token_), [](const httplib::Response& r) { return r.status == 200; },
      [&](const char* data, size_t n) {
        for (size_t i = 0; i < n; ++i) {
          if (data[i] != '\n') {
            line.push_back(data[i]);
            // Tested byte by byte, so the buffer holds at most max_line + 1 bytes however long the
            // line is. A '\r' before the line end counts towards the limit.
            if (line.size() > max_line) {
              too_long = true;
              return false;
            }
            continue;
          }
          if (!line.empty() && line.back() == '\r') line.pop_back();
          // Called without the lock, so on_line may itself call stop(); the flag is read after the
          // whole piece is handled. Text left without a line end when the stream closes is not
          // delivered.
          on_line(line);
          line.clear();
        }
        std::lock_guard lock(mu_);
        return !stopped_;
      });
  {
    std::lock_guard lock(mu_);
    client_ = nullptr;
  }
  if (too_long) return Error::New("event line too long");
  if (!res) return Error::New("events: " + httplib::to_string(res.error()));
  return Ok();
}

// ---- reverse proxy ----

ServeProxy::ServeProxy(Target target, std::string page_origin)
    : target_(std::move(target)), page_origin_(std::move(page_origin)) {}

ServeProxy::~ServeProxy() { stop(); }

std::string ServeProxy::addr() const {
  std::lock_guard lock(mu_);
  return addr_;
}

Status ServeProxy::start() {
  if (server_) return Ok();
  server_ = std::make_unique<httplib::Server>();
  server_->new_task_queue = [] { return new httplib::ThreadPool(kProxyThreads); };
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    const std::string target = target_();
    auto split = splitLoopbackAddr(target.empty() ? "127.0.0.1:1" : target);
    if (!split.ok()) {
      res.status = 503;
      return;
    }
    httplib::Headers headers;
    for (const auto& [name, value] : req.headers) {
      if (!HopByHop(name)) headers.emplace(name, value);
    }
    if (req.has_header("Origin")) {
      const std::string origin = req.get_header_value("Origin");
      if (origin == page_origin_) {
        headers.emplace("Origin", origin);
      } else if (origin == "http://" + addr()) {
        headers.emplace("Origin", "http://" + target);
      } else {
        res.status = 403;
        return;
      }
    }
    std::string path = req.path;
    // httplib hands the parameters over decoded and ordered by key, so they are encoded again and
    // "?b=1&a=2" goes on as "?a=2&b=1".
    if (!req.params.empty()) {
      std::string query;
      for (const auto& [k, v] : req.params) {
        query += (query.empty() ? "?" : "&") + httplib::detail::encode_query_param(k) + "=" +
                 httplib::detail::encode_query_param(v);
      }
      path += query;
    }
    if (req.method == "GET" && req.path == "/events") {
      // A stream: its bytes go on as they come, for as long as both ends stay.
      auto upstream = std::make_shared<httplib::Client>(split->first, split->second);
      SetTimeouts(*upstream, kProxyReadTimeout);
      // The provider runs after this handler has returned, hence the captures by value; the client
      // is shared because it cannot be copied. One call carries the whole stream: Get blocks until
      // the child ends it, falls silent for the read time-out, or a write to the page fails.
      res.set_chunked_content_provider("text/event-stream", [upstream, path, headers](size_t, httplib::DataSink& sink) {
        upstream->Get(path, headers, [&](const char* data, size_t n) { return sink.write(data, n); });
        sink.done();
        return false;
      });
      return;
    }
    httplib::Client cli(split->first, split->second);
    SetTimeouts(cli, kProxyReadTimeout);
    httplib::Request up;
    up.method = req.method;
    up.path = path;
    up.headers = headers;
    up.body = req.body;
    std::string body;
    bool cut = false;
    up.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
      // Unlike loopbackRequest, a reply over the cap is refused as a whole with 503, so the page
      // does not take a cut body for a full one.
      if (body.size() + n > kProxyReplyCap) {
        cut = true;
        return false;
      }
      body.append(data, n);
      return true;
    };
    auto r = cli.send(up);
    if (!r || cut) {
      res.status = 503;
      return;
    }
    res.status = r->status;
    std::string type = "application/octet-stream";
    for (const auto& [name, value] : r->headers) {
      // set_content writes the Content-Type itself, so the child's is held back for it. The other
      // headers are added with emplace, which keeps repeated ones such as several Set-Cookie
      // lines.
      if (Lower(name) == "content-type") {
        type = value;
      } else if (!HopByHop(name)) {
        res.headers.emplace(name, value);
      }
    }
    res.set_content(body, type);
  };
  server_->Get(".*", handler);
  server_->Post(".*", handler);
  server_->Put(".*", handler);
  server_->Patch(".*", handler);
  server_->Delete(".*", handler);
  server_->Options(".*", handler);
  server_->set_socket_options(ExclusiveListenSocket);
  // Binding comes before the thread starts, so a failure can be returned from here and the chosen
  // port is known when addr_ is set.
  const int port = server_->bind_to_any_port("127.0.0.1");
  if (port <= 0) {
    server_.reset();
    return Error::New("session runtime is unavailable");
  }
  {
    std::lock_guard lock(mu_);
    addr_ = "127.0.0.1:" + std::to_string(port);
  }
  serving_ = std::thread([this] {
    server_->listen_after_bind();
    running_ = false;
    std::lock_guard lock(mu_);
    addr_.clear();
  });
  // httplib's stop() acts on a server that is already running, so start() waits for that; a stop()
  // right after it would otherwise have nothing to end.
  for (auto until = Clock::now() + std::chrono::seconds(5); !server_->is_running() && Clock::now() < until;) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  running_ = server_->is_running();
  log::Info("desktop", "vusk: per-tab serve proxy ready", {{"addr", addr()}});
  return Ok();
}

void ServeProxy::stop() {
  if (!server_) return;
  server_->stop();
  // The thread uses server_ and takes mu_ to clear addr_ on its way out, so it is joined before
  // the server is destroyed and without holding mu_.
  if (serving_.joinable()) serving_.join();
  running_ = false;
  server_.reset();
}

}  // namespace vusk::desktop
