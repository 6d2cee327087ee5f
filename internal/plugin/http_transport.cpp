// The Streamable HTTP transport: every message is a POST to one endpoint; the answer is a JSON
// body or a server-sent event stream. Once the session is set up, a GET opens the server's own
// event stream (405: it has none), where it sends requests outside any call. Requests the
// server sends, inside a call's stream or on its own, are answered (refused with -32601, or a
// ping served) by a POST of their own, so a server that waits for them never stalls.
//
// Exchanges run one at a time; a call waiting for its turn keeps its own deadline and cancel.
// Close ends the server's stream and any exchange in flight.
#include <curl/curl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/plugin/client.h"

namespace vusk::plugin {
namespace {

// Empty source host and port match whatever host and port libcurl takes from the URL, and an
// empty target port keeps the URL's, so every request of the transport dials `address`.
std::string ConnectToLine(const std::string& address) {
  if (address.empty()) return "";
  return "::" + (address.find(':') != std::string::npos ? "[" + address + "]" : address) + ":";
}

constexpr size_t kErrorTextBytes = 4096;
// How long the answer to one of the server's own requests may take.
constexpr auto kReplyBudget = std::chrono::seconds(10);
// The server's stream is opened again after it ends, at most this many times in a row without
// an event, a second apart.
constexpr int kStreamRetries = 5;
constexpr auto kStreamRetryDelay = std::chrono::seconds(1);
// How long the session set-up waits for the server's stream to answer.
constexpr auto kStreamOpenWait = std::chrono::seconds(1);

using Clock = std::chrono::steady_clock;

struct Response {
  long status = 0;
  std::string content_type;
  std::string session;
  std::string body;  // JSON bodies and error texts
};

class HttpTransport : public Transport {
 public:
  explicit HttpTransport(const Spec& spec)
      : name_(spec.Name), url_(spec.URL), headers_(spec.Headers), connect_to_(ConnectToLine(spec.ConnectAddress)) {
    std::tie(life_, stop_) = Context::WithCancel(Context::Background());
  }
  ~HttpTransport() override { Close(); }

  Result<std::string> Call(const Context& ctx, const std::string& method,
                           const json::Value& params) override {
    Exchange ex(this, ctx, 0);
    auto turn = TakeTurn(ctx, ex.own_deadline);
    if (!turn.ok()) return Error::Wrap("plugin " + Quote(name_) + ": " + method, turn.error());
    const int64_t id = ex.id = ++next_id_;
    json::Value req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    std::string body = VUSK_TRY(json::Write(req));
    auto st = Post(ctx, body, &ex);
    if (!st.ok() && !ex.answer && !ex.stream_error) {
      return Error::Wrap("plugin " + Quote(name_) + ": " + method, st.error());
    }
    if (!ex.resp.session.empty()) SetSession(ex.resp.session);
    const long status = ex.resp.status;
    if (status >= 200 && status <= 299) {
      // A body-less answer never reached Feed, which decides the kind from the first byte.
      if (!ex.headers_done) ex.sse = IsEventStream(ex.resp.content_type);
      if (ex.sse) {
        if (ex.stream_error) return *ex.stream_error;
        if (!ex.line.empty()) ex.Line(std::exchange(ex.line, {}));
        ex.FlushEvent();
        if (ex.answer) return std::move(*ex.answer);
        return Error::New("plugin " + Quote(name_) + ": SSE stream ended without a response to id " +
                          std::to_string(id));
      }
      return DecodeRpcResult(ex.resp.body, name_, id);
    }
    std::string text(TrimSpace(std::string_view(ex.resp.body).substr(0, kErrorTextBytes)));
    if (IsSessionExpired(status, text)) {
      SetSession("");
      std::string inner = "http " + std::to_string(status) + ": " +
                          (text.empty() ? std::string("MCP session expired") : ToValidUtf8(text));
      Error expired = Error::New(inner).WithDetail(std::make_shared<SessionExpiredDetail>());
      return Error::Wrap("plugin " + Quote(name_) + ": " + method, expired);
    }
    return Error::New("plugin " + Quote(name_) + ": " + method + ": http " +
                      std::to_string(status) + ": " + ToValidUtf8(text));
  }

  Status Notify(const Context& ctx, const std::string& method,
                const json::Value& params) override {
    json::Value msg = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
    Exchange ex(this, ctx, 0);
    ex.discard = true;
    {
      auto turn = TakeTurn(ctx, ex.own_deadline);
      if (!turn.ok()) return Error::Wrap("plugin " + Quote(name_) + ": " + method, turn.error());
      std::string body = VUSK_TRY(json::Write(msg));
      auto st = Post(ctx, body, &ex);
      if (!st.ok()) return Error::Wrap("plugin " + Quote(name_) + ": " + method, st.error());
      if (!ex.resp.session.empty()) SetSession(ex.resp.session);
      if (ex.resp.status < 200 || ex.resp.status > 299) {
        return Error::New("plugin " + Quote(name_) + ": " + method + ": http " +
                          std::to_string(ex.resp.status));
      }
    }
    // The session is set up now: the server may talk to us outside any call from here on. Its
    // stream is waited for briefly, so a request it sends at once is not lost.
    if (method == "notifications/initialized") StartServerStream(ctx);
    return Ok();
  }

  void Close() override {
    stop_();
    std::thread stream;
    {
      std::lock_guard lock(state_mu_);
      closed_ = true;
      // An idle stream would notice the end only at curl's next progress call, up to a second
      // later; a shut socket ends its transfer at once.
      if (stream_fd_ >= 0) ::shutdown(stream_fd_, SHUT_RDWR);
      stream.swap(stream_);
    }
    if (stream.joinable()) stream.join();
  }

 private:
  // One POST's response as it arrives.
  struct Exchange {
    // A call without a deadline of its own gets kDefaultCallTimeout from now.
    Exchange(HttpTransport* t, const Context& c, int64_t i)
        : self(t),
          ctx(c),
          own_deadline(std::chrono::steady_clock::now() + kDefaultCallTimeout),
          id(i) {}
    HttpTransport* self;
    const Context& ctx;
    // Shared with the answers posted from inside the stream, so they cannot stretch the call.
    std::chrono::steady_clock::time_point own_deadline;
    CURL* curl = nullptr;
    int64_t id;
    Response resp;
    bool discard = false;
    bool get = false;  // the server's own stream: no time-out, no answer awaited
    int events = 0;    // events read (the server's stream counts them to tell it works)
    std::function<void()> on_headers;  // called at the end of each response's headers
    bool sse = false;
    bool headers_done = false;
    size_t total = 0;
    std::string line;
    std::string data;
    std::optional<std::string> answer;
    std::optional<Error> stream_error;

    void FlushEvent() {
      if (data.empty() || answer || stream_error) return;
      std::string event = std::move(data);
      data.clear();
      ++events;
      auto v = json::Parse(event, {.allow_duplicate_keys = true, .peer_text = true});
      if (!v.ok() || !v->is_object()) return;
      auto m = v->find("method");
      if (m != v->end() && m->is_string()) {
        std::string reply = AnswerServerRequest(*v);
        // On the server's own stream each answer gets a budget of its own.
        if (!reply.empty()) {
          self->PostAside(ctx, reply, get ? Clock::now() + kReplyBudget : own_deadline);
        }
        return;
      }
      if (get) return;  // answers belong to calls' streams
      auto idv = v->find("id");
      if (idv == v->end() || !idv->is_number_integer() || idv->get<int64_t>() != id) return;
      auto r = DecodeRpcResult(event, self->name_);
      if (r.ok()) answer = std::move(*r); else stream_error = r.error();
    }
    void Line(std::string_view l) {
      if (!l.empty() && l.back() == '\r') l.remove_suffix(1);
      if (l.empty()) return FlushEvent();
      if (l.rfind("data:", 0) != 0) return;
      std::string_view rest = l.substr(5);
      if (!rest.empty() && rest[0] == ' ') rest.remove_prefix(1);
      if (!data.empty()) data.push_back('\n');
      data.append(rest);
    }
    // False stops the transfer.
    bool Feed(const char* p, size_t n) {
      if (!headers_done) {
        headers_done = true;
        sse = resp.status >= 200 && resp.status <= 299 && IsEventStream(resp.content_type);
      }
      if (total + n > kMaxMessageBytes) n = kMaxMessageBytes - total;
      total += n;
      if (discard) return total < kMaxMessageBytes;
      if (!sse) {
        resp.body.append(p, n);
        return total < kMaxMessageBytes;
      }
      for (const char* end = p + n; p < end;) {
        const auto* nl = static_cast<const char*>(std::memchr(p, '\n', static_cast<size_t>(end - p)));
        line.append(p, (nl ? nl : end) - p);
        if (!nl) break;
        p = nl + 1;
        Line(line);
        line.clear();
        if (answer || stream_error) return false;
      }
      if (line.size() > kMaxMessageBytes) {
        stream_error = Error::New("plugin " + Quote(self->name_) + ": read SSE: line too long");
        return false;
      }
      return total < kMaxMessageBytes;
    }
  };

  static bool IsEventStream(const std::string& content_type) {
    return ToLowerASCII(content_type).rfind("text/event-stream", 0) == 0;
  }

  // Waits for this transport's turn until `own_deadline` (when the context has no deadline of
  // its own), the context's end or Close; the turn ends with the returned guard.
  struct Turn {
    HttpTransport* t = nullptr;
    explicit Turn(HttpTransport* tr) : t(tr) {}
    Turn(Turn&& o) noexcept : t(std::exchange(o.t, nullptr)) {}
    ~Turn() {
      if (!t) return;
      std::lock_guard lock(t->state_mu_);
      t->busy_ = false;
      t->turn_cv_.notify_all();
    }
  };
  Result<Turn> TakeTurn(const Context& ctx, Clock::time_point own_deadline) {
    const auto deadline = ctx.Deadline().value_or(own_deadline);
    auto wake = ctx.OnCancel([this] {
      std::lock_guard lock(state_mu_);
      turn_cv_.notify_all();
    });
    std::unique_lock lock(state_mu_);
    turn_cv_.wait_until(lock, deadline, [&] { return !busy_ || ctx.Done() || closed_; });
    if (ctx.Done()) return *ctx.Err();
    if (closed_) return Error::New("transport closed");
    if (busy_) return Error::New("context deadline exceeded", std::string(kDeadlineCode));
    busy_ = true;
    return Turn(this);
  }

  std::string Session() {
    std::lock_guard lock(state_mu_);
    return session_;
  }
  void SetSession(std::string session) {
    std::lock_guard lock(state_mu_);
    session_ = std::move(session);
  }

  // Opens the server's own stream in the background unless it runs, is known to be missing,
  // or the transport is closed.
  void StartServerStream(const Context& ctx) {
    std::unique_lock lock(state_mu_);
    if (closed_ || stream_running_ || no_stream_) return;
    if (stream_.joinable()) stream_.join();  // one that ended (it holds no lock by now)
    stream_running_ = true;
    stream_answered_ = false;
    stream_ = std::thread([this] { ServerStreamLoop(); });
    auto until = Clock::now() + kStreamOpenWait;
    if (ctx.Deadline()) until = std::min(until, *ctx.Deadline());
    turn_cv_.wait_until(lock, until, [&] { return stream_answered_ || closed_; });
  }

  void StreamAnswered() {
    std::lock_guard lock(state_mu_);
    stream_answered_ = true;
    turn_cv_.notify_all();
  }

  void ServerStreamLoop() {
    int failures = 0;
    while (!life_.Done()) {
      Exchange ex(this, life_, 0);
      ex.get = true;
      ex.on_headers = [this] { StreamAnswered(); };
      (void)Post(life_, "", &ex);
      StreamAnswered();
      const long status = ex.resp.status;
      if (status >= 400 && status <= 499) {
        // 405: the server has no stream of its own; others (an expired session) end this one,
        // and the next session set-up opens it again.
        std::lock_guard lock(state_mu_);
        if (status == 405) no_stream_ = true;
        break;
      }
      failures = ex.events > 0 ? 0 : failures + 1;
      if (failures > kStreamRetries || life_.WaitFor(kStreamRetryDelay)) break;
    }
    std::lock_guard lock(state_mu_);
    stream_running_ = false;
  }

  static bool IsSessionExpired(long status, std::string_view body) {
    if (status != 404) return false;
    auto v = json::Parse(body, {.allow_duplicate_keys = true});
    if (!v.ok() || !v->is_object() || !v->contains("error") || !(*v)["error"].is_object()) {
      return false;
    }
    const auto& e = (*v)["error"];
    if (!e.contains("code") || !e["code"].is_number_integer() || e["code"].get<int64_t>() != -32001) {
      return false;
    }
    std::string msg = e.contains("message") && e["message"].is_string() ? e["message"].get<std::string>() : "";
    return ToLowerASCII(msg).find("session not found") != std::string::npos;
  }

  static size_t OnHeader(char* p, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    std::string_view h(p, size * n);
    size_t colon = h.find(':');
    if (colon != std::string_view::npos) {
      std::string key = ToLowerASCII(TrimSpace(h.substr(0, colon)));
      std::string value(TrimSpace(h.substr(colon + 1)));
      if (key == "content-type") ex->resp.content_type = value;
      if (key == "mcp-session-id" && !value.empty()) ex->resp.session = value;
    } else if (h.rfind("HTTP/", 0) == 0) {
      ex->resp.content_type.clear();  // a new response (after 100 Continue)
    } else if (TrimSpace(h).empty() && ex->on_headers) {
      ex->on_headers();  // the end of a response's headers
    }
    return size * n;
  }

  static size_t OnBodyWith(char* p, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    if (!ex->headers_done) curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &ex->resp.status);
    return ex->Feed(p, size * n) ? size * n : 0;
  }

  // The sockets of the server's stream, known so that Close can shut the open one.
  static curl_socket_t OpenStreamSocket(void* user, curlsocktype purpose, curl_sockaddr* a) {
    auto* t = static_cast<HttpTransport*>(user);
    if (purpose != CURLSOCKTYPE_IPCXN) return CURL_SOCKET_BAD;
    int fd = ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    std::lock_guard lock(t->state_mu_);
    if (t->closed_) {
      ::close(fd);
      return CURL_SOCKET_BAD;
    }
    t->stream_fd_ = fd;
    return fd;
  }
  static int CloseStreamSocket(void* user, curl_socket_t fd) {
    auto* t = static_cast<HttpTransport*>(user);
    {
      std::lock_guard lock(t->state_mu_);
      if (t->stream_fd_ == fd) t->stream_fd_ = -1;
    }
    return ::close(fd);
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* ex = static_cast<Exchange*>(user);
    return ex->ctx.Done() || ex->self->life_.Done() ? 1 : 0;
  }

  // POSTs `body` (with `ex->get`: a GET of the server's stream); `ex` receives the response.
  Status Post(const Context& ctx, const std::string& body, Exchange* ex) {
    if (auto err = ctx.Err()) return *err;
    if (life_.Done()) return Error::New("transport closed");
    CURL* curl = curl_easy_init();
    if (!curl) return Error::New("curl_easy_init failed");
    std::map<std::string, std::string> headers = {{"accept", "Accept: application/json, text/event-stream"}};
    if (ex->get) {
      headers["accept"] = "Accept: text/event-stream";
    } else {
      headers["content-type"] = "Content-Type: application/json";
    }
    for (const auto& [k, v] : headers_) headers[ToLowerASCII(k)] = k + ": " + v;
    const std::string session = Session();
    if (!session.empty()) headers["mcp-session-id"] = "Mcp-Session-Id: " + session;
    curl_slist* list = nullptr;
    for (const auto& [_, line] : headers) list = curl_slist_append(list, line.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    curl_slist* pin = connect_to_.empty() ? nullptr : curl_slist_append(nullptr, connect_to_.c_str());
    if (pin) curl_easy_setopt(curl, CURLOPT_CONNECT_TO, pin);
    // Web addresses only: a file:// address would send a local file back as the answer.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    if (ex->get) {
      curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
      curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &OpenStreamSocket);
      curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, this);
      curl_easy_setopt(curl, CURLOPT_CLOSESOCKETFUNCTION, &CloseStreamSocket);
      curl_easy_setopt(curl, CURLOPT_CLOSESOCKETDATA, this);
    } else {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_NOPROXY, "127.0.0.1,localhost,::1");
    curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(curl, CURLOPT_HEADERDATA, ex);
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &OnBodyWith);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, ex);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &OnProgress);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, ex);
    // A stream that stalls must not hold a call that has no deadline of its own forever.
    // The server's own stream lasts as long as the session; Close ends it.
    const bool own_deadline = !ctx.Deadline().has_value() && !ex->get;
    if (own_deadline) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          ex->own_deadline - std::chrono::steady_clock::now());
      curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, std::max<long>(1, static_cast<long>(left.count())));
    }
    ex->curl = curl;
    CURLcode rc = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &ex->resp.status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(list);
    curl_slist_free_all(pin);
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && (ex->answer || ex->stream_error ||
                                                       ex->total >= kMaxMessageBytes))) {
      return Ok();
    }
    if (auto err = ctx.Err()) return *err;
    if (life_.Done()) return Error::New("transport closed");
    if (rc == CURLE_OPERATION_TIMEDOUT && own_deadline) {
      return Error::New("context deadline exceeded", std::string(kDeadlineCode));
    }
    return Error::New(curl_easy_strerror(rc));
  }

  // Answers a request the server sent inside a stream.
  void PostAside(const Context& ctx, const std::string& body,
                 std::chrono::steady_clock::time_point own_deadline) {
    Exchange aside(this, ctx, 0);
    aside.own_deadline = own_deadline;
    aside.discard = true;
    (void)Post(ctx, body, &aside);
  }

  std::string name_;
  std::string url_;
  std::map<std::string, std::string> headers_;
  const std::string connect_to_;  // a CURLOPT_CONNECT_TO line, or ""
  // Ends at Close: the server's stream and every exchange in flight stop.
  Context life_ = Context::Background();
  std::function<void()> stop_;
  int64_t next_id_ = 0;  // used by the exchange that holds the turn

  std::mutex state_mu_;  // guards the fields below
  std::condition_variable turn_cv_;
  bool busy_ = false;  // an exchange holds the turn
  bool closed_ = false;
  std::string session_;
  std::thread stream_;  // the server's own stream
  bool stream_running_ = false;
  bool no_stream_ = false;  // the server answered 405: it has none
  bool stream_answered_ = false;  // the latest attempt got its headers, or failed
  int stream_fd_ = -1;            // the stream's open socket
};

}  // namespace

Result<std::unique_ptr<Transport>> NewHttpTransport(const Spec& spec) {
  if (spec.URL.empty()) return Error::New("http plugin " + Quote(spec.Name) + ": url is required");
  return std::unique_ptr<Transport>(std::make_unique<HttpTransport>(spec));
}

}  // namespace vusk::plugin
