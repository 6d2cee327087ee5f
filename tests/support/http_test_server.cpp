#include "tests/support/http_test_server.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <random>
#include <stdexcept>
#include <system_error>

#include <httplib.h>

#include "internal/base/listen_socket.h"
#include "tests/support/wait.h"

namespace vusk::testing {
namespace {

bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// Worker threads write to clients that may have gone away; a write to a dead socket must fail
// with EPIPE instead of killing the test process.
class QuietPool : public httplib::TaskQueue {
 public:
  explicit QuietPool(size_t n) : pool_(n) {}
  void enqueue(std::function<void()> fn) override {
    pool_.enqueue([fn = std::move(fn)] {
      sigset_t set;
      sigemptyset(&set);
      sigaddset(&set, SIGPIPE);
      pthread_sigmask(SIG_BLOCK, &set, nullptr);
      fn();
    });
  }
  void shutdown() override { pool_.shutdown(); }

 private:
  httplib::ThreadPool pool_;
};

int PortOf(const sockaddr_storage& addr) {
  if (addr.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(addr).sin_port);
  if (addr.ss_family == AF_INET6) {
    return ntohs(reinterpret_cast<const sockaddr_in6&>(addr).sin6_port);
  }
  return -1;
}

// The HTTP library does not hand its connection socket to handlers, so the socket is found by
// its two loopback ports. The worker thread that calls this owns the connection, so the socket
// cannot be closed (and its number reused) while we look at it.
int FindConnectionSocket(int local_port, int remote_port) {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
    char* end = nullptr;
    const std::string name = entry.path().filename().string();
    long fd = std::strtol(name.c_str(), &end, 10);
    if (end == name.c_str() || *end != '\0') continue;
    struct stat st;
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{}, peer{};
    socklen_t local_len = sizeof local, peer_len = sizeof peer;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &local_len) != 0 ||
        getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0) {
      continue;
    }
    if (PortOf(local) == local_port && PortOf(peer) == remote_port) return static_cast<int>(fd);
  }
  return -1;
}

// Ends the connection without a proper end of the HTTP message.
void DropConnection(int local_port, int remote_port, DropKind kind) {
  int fd = FindConnectionSocket(local_port, remote_port);
  if (fd < 0) return;
  if (kind == DropKind::kClose) {
    shutdown(fd, SHUT_RDWR);
    return;
  }
  // A reset discards data still queued for sending; let what was written reach the client
  // first so that "after N chunks" really delivers N chunks.
  (void)WaitUntil([fd] {
    int pending = 0;
    return ioctl(fd, SIOCOUTQ, &pending) != 0 || pending == 0;
  }, std::chrono::seconds(1), std::chrono::milliseconds(5));
  // connect() with AF_UNSPEC disconnects a TCP socket with a RST while leaving the descriptor
  // to its owner, which closes it as usual.
  sockaddr unspec{};
  unspec.sa_family = AF_UNSPEC;
  connect(fd, &unspec, sizeof unspec);
}

CapturedRequest Capture(const httplib::Request& req) {
  CapturedRequest cap;
  cap.method = req.method;
  cap.path = req.path;
  if (auto q = req.target.find('?'); q != std::string::npos) cap.query = req.target.substr(q + 1);
  for (const auto& [name, value] : req.headers) {
    // Added by the library itself, not sent by the client.
    if (name == "REMOTE_ADDR" || name == "REMOTE_PORT" || name == "LOCAL_ADDR" ||
        name == "LOCAL_PORT") {
      continue;
    }
    cap.headers.emplace_back(name, value);
  }
  cap.body = req.body;
  for (const auto& [name, part] : req.files) cap.form.push_back({name, part.filename, part.content_type, part.content});
  return cap;
}

Handler Constant(Reply reply) {
  return [reply = std::move(reply)](const CapturedRequest&) { return reply; };
}

}  // namespace

std::string CapturedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (EqualsIgnoreCase(k, name)) return v;
  }
  return {};
}

bool CapturedRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const auto& h) { return EqualsIgnoreCase(h.first, name); });
}

HttpResponse HttpResponse::Json(std::string body, int status) {
  HttpResponse r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

HttpResponse HttpResponse::Text(std::string body, int status) {
  HttpResponse r;
  r.status = status;
  r.content_type = "text/plain; charset=utf-8";
  r.body = std::move(body);
  return r;
}

StreamedResponse StreamedResponse::Sse(std::vector<std::string> events,
                                       std::chrono::milliseconds delay) {
  StreamedResponse r;
  r.headers.emplace_back("Cache-Control", "no-cache");
  for (auto& e : events) r.chunks.push_back(StreamChunk{delay, std::move(e)});
  return r;
}

HttpTestServer::HttpTestServer() : HttpTestServer(Options{}) {}

HttpTestServer::HttpTestServer(Options options) : server_(std::make_unique<httplib::Server>()) {
  const size_t threads = std::max<size_t>(options.threads, 4);
  server_->new_task_queue = [threads] { return new QuietPool(threads); };
  // One request per connection: an idle keep-alive connection would hold a worker and delay
  // Stop() by the keep-alive time-out.
  server_->set_keep_alive_max_count(1);
  server_->set_keep_alive_timeout(1);
  server_->set_read_timeout(std::chrono::seconds(5));
  server_->set_write_timeout(std::chrono::seconds(2));
  server_->set_tcp_nodelay(true);
  fallback_ = [](const CapturedRequest& r) {
    return Reply(HttpResponse::Text("no handler for " + r.method + " " + r.path, 404));
  };
  auto serve = [this](const httplib::Request& req, httplib::Response& res) { Serve(req, res); };
  server_->Get(".*", serve);
  server_->Post(".*", serve);
  server_->Put(".*", serve);
  server_->Patch(".*", serve);
  server_->Delete(".*", serve);
  server_->Options(".*", serve);

  int listen_fd = -1;
  server_->set_socket_options([&listen_fd](int sock) {
    ExclusiveListenSocket(sock);
    listen_fd = sock;
  });
  host_ = options.host;
  port_ = server_->bind_to_any_port(host_);
  if (port_ <= 0) throw std::runtime_error("HttpTestServer: cannot bind " + host_);
  // The library listens with a backlog of 5; clients connecting at once past that would wait
  // for SYN retransmits (a second or more), so widen the queue on the same socket.
  if (listen_fd < 0 || ::listen(listen_fd, 1024) != 0) {
    throw std::runtime_error("HttpTestServer: cannot widen the listen backlog");
  }
  listener_ = std::jthread([this] { server_->listen_after_bind(); });
  // The library offers no readiness signal; connections are queued by the kernel from bind on,
  // but Stop() must not race the start of the accept loop.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!server_->is_running()) {
    if (std::chrono::steady_clock::now() > deadline) {
      throw std::runtime_error("HttpTestServer: accept loop did not start");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

HttpTestServer::~HttpTestServer() { Stop(); }

std::string OutsideAddress() {
  ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) return "";
  std::string out;
  for (ifaddrs* a = all; a != nullptr && out.empty(); a = a->ifa_next) {
    if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
    char text[INET_ADDRSTRLEN];
    inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, text, sizeof text);
    if (std::string(text).rfind("127.", 0) != 0) out = text;
  }
  freeifaddrs(all);
  return out;
}

std::string HttpTestServer::Url() const { return "http://" + host_ + ":" + std::to_string(port_); }

void HttpTestServer::AddRoute(Route route) {
  std::lock_guard lock(mu_);
  for (auto& r : routes_) {
    if (r.method == route.method && r.path == route.path && r.prefix == route.prefix) {
      r.handler = std::move(route.handler);
      return;
    }
  }
  routes_.push_back(std::move(route));
}

void HttpTestServer::On(std::string method, std::string path, Reply reply) {
  On(std::move(method), std::move(path), Constant(std::move(reply)));
}

void HttpTestServer::On(std::string method, std::string path, Handler handler) {
  AddRoute(Route{std::move(method), std::move(path), false, std::move(handler)});
}

void HttpTestServer::OnPrefix(std::string method, std::string prefix, Reply reply) {
  OnPrefix(std::move(method), std::move(prefix), Constant(std::move(reply)));
}

void HttpTestServer::OnPrefix(std::string method, std::string prefix, Handler handler) {
  AddRoute(Route{std::move(method), std::move(prefix), true, std::move(handler)});
}

void HttpTestServer::OnSequence(std::string method, std::string path, std::vector<Reply> replies) {
  if (replies.empty()) throw std::invalid_argument("OnSequence needs at least one reply");
  struct State {
    std::mutex mu;  // guards next
    size_t next = 0;
    std::vector<Reply> replies;
  };
  auto state = std::make_shared<State>();
  state->replies = std::move(replies);
  On(std::move(method), std::move(path), [state](const CapturedRequest&) {
    std::lock_guard lock(state->mu);
    size_t i = std::min(state->next, state->replies.size() - 1);
    ++state->next;
    return state->replies[i];
  });
}

void HttpTestServer::SetFallback(Handler handler) {
  std::lock_guard lock(mu_);
  fallback_ = std::move(handler);
}

Handler HttpTestServer::FindHandler(const std::string& method, const std::string& path) const {
  const Route* best = nullptr;
  for (const auto& r : routes_) {
    if (r.method != "*" && r.method != method) continue;
    if (!r.prefix) {
      if (r.path != path) continue;
      // An exact route for the method itself beats one for every method.
      if (best == nullptr || best->prefix || (best->method == "*" && r.method != "*")) best = &r;
    } else if (path.compare(0, r.path.size(), r.path) == 0) {
      if (best == nullptr || (best->prefix && r.path.size() > best->path.size())) best = &r;
    }
  }
  return best ? best->handler : fallback_;
}

void HttpTestServer::Serve(const httplib::Request& req, httplib::Response& res) {
  CapturedRequest cap = Capture(req);
  Handler handler;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(cap);
    handler = FindHandler(cap.method, cap.path);
  }
  cv_.notify_all();
  // Replies go out exactly as scripted: the library would otherwise gzip text and JSON for a
  // client that accepts it, which also buffers streamed chunks. The request object is the
  // library's own mutable local, handed to us as const.
  const_cast<httplib::Request&>(req).headers.erase("Accept-Encoding");

  Reply reply = handler(cap);
  if (auto* plain = std::get_if<HttpResponse>(&reply)) {
    res.status = plain->status;
    for (const auto& [k, v] : plain->headers) res.set_header(k, v);
    if (plain->content_type.empty()) {
      res.body = plain->body;
    } else {
      res.set_content(plain->body, plain->content_type);
    }
    return;
  }
  SendStream(req, res, std::move(std::get<StreamedResponse>(reply)));
}

void HttpTestServer::SendStream(const httplib::Request& req, httplib::Response& res,
                                StreamedResponse stream) {
  const int lp = req.local_port;
  const int rp = req.remote_port;
  if (stream.stall_before.count() > 0 && !Sleep(stream.stall_before)) {
    DropConnection(lp, rp, DropKind::kClose);
    return;
  }
  if (stream.drop_before_first_byte) {
    DropConnection(lp, rp, stream.drop_kind);
    return;
  }
  res.status = stream.status;
  for (const auto& [k, v] : stream.headers) res.set_header(k, v);

  auto script = std::make_shared<StreamedResponse>(std::move(stream));
  auto play = [this, script, lp, rp](httplib::DataSink& sink) -> bool {
    const auto& chunks = script->chunks;
    for (size_t i = 0; i <= chunks.size(); ++i) {
      if (script->drop_after_chunks && *script->drop_after_chunks == i) {
        DropConnection(lp, rp, script->drop_kind);
        return false;
      }
      if (i == chunks.size()) break;
      if (!Sleep(chunks[i].delay)) {
        DropConnection(lp, rp, DropKind::kClose);
        return false;
      }
      if (!chunks[i].data.empty() && !sink.write(chunks[i].data.data(), chunks[i].data.size())) {
        return false;
      }
    }
    if (!Sleep(script->stall_after)) {
      DropConnection(lp, rp, DropKind::kClose);
      return false;
    }
    return true;
  };

  if (script->chunked) {
    res.set_chunked_content_provider(script->content_type, [play](size_t, httplib::DataSink& sink) {
      if (!play(sink)) return false;
      sink.done();
      return true;
    });
    return;
  }
  size_t total = 0;
  for (const auto& c : script->chunks) total += c.data.size();
  res.set_content_provider(total, script->content_type,
                           [play](size_t, size_t, httplib::DataSink& sink) { return play(sink); });
}

bool HttpTestServer::Sleep(std::chrono::milliseconds d) const {
  std::unique_lock lock(mu_);
  if (d.count() <= 0) return !stopping_;
  return !cv_.wait_for(lock, d, [this] { return stopping_; });
}

std::vector<CapturedRequest> HttpTestServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

size_t HttpTestServer::RequestCount() const {
  std::lock_guard lock(mu_);
  return requests_.size();
}

bool HttpTestServer::WaitForRequests(size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  cv_.wait_for(lock, timeout, [&] { return requests_.size() >= n || stopping_; });
  return requests_.size() >= n;
}

void HttpTestServer::ClearRequests() {
  std::lock_guard lock(mu_);
  requests_.clear();
}

void HttpTestServer::Stop() {
  std::lock_guard stop_lock(stop_mu_);
  {
    std::lock_guard lock(mu_);
    if (stopping_ && !listener_.joinable()) return;
    stopping_ = true;
  }
  cv_.notify_all();
  server_->stop();
  if (listener_.joinable()) listener_.join();
}

namespace {

// The first port of the kernel's range for ephemeral ports (outgoing connections and binds to
// port 0 take theirs from it); 32768 when it cannot be read.
int EphemeralRangeStart() {
  int low = 0, high = 0;
  if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "re")) {
    if (std::fscanf(f, "%d %d", &low, &high) != 2) low = 0;
    std::fclose(f);
  }
  return low > 2048 ? low : 32768;
}

bool BindsOnLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int FreePort() {
  // A port the kernel handed out for port 0 is also the kind it hands to every outgoing connection
  // and every other test's port-0 bind, so between this check and the child's bind another test
  // running alongside could take it. Ports below the ephemeral range are only ever taken on purpose:
  // a random one of those that binds now is as good as reserved.
  static std::mutex mu;
  static std::mt19937 pick(std::random_device{}() ^ static_cast<unsigned>(::getpid()));
  const int high = EphemeralRangeStart() - 1;
  const int low = std::max(1024, high - 20000);
  std::lock_guard lock(mu);
  for (int tries = 0; tries < 200; ++tries) {
    const int port = std::uniform_int_distribution<int>(low, high)(pick);
    if (BindsOnLoopback(port)) return port;
  }
  return 0;
}

bool ListenPortShareable(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool bound = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return bound;
}

}  // namespace vusk::testing
