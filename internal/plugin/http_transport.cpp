// The Streamable HTTP transport: every message is a POST to one endpoint; the answer is a JSON
// body or a server-sent event stream. Requests the server sends inside a stream are answered
// (refused with -32601, or a ping served) by a POST of their own, so a server that waits for
// them never stalls the call.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <mutex>
#include <utility>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/plugin/client.h"

namespace vusk::plugin {
namespace {

constexpr size_t kErrorTextBytes = 4096;

struct Response {
  long status = 0;
  std::string content_type;
  std::string session;
  std::string body;  // JSON bodies and error texts
};

class HttpTransport : public Transport {
 public:
  explicit HttpTransport(const Spec& spec) : name_(spec.Name), url_(spec.URL), headers_(spec.Headers) {}

  Result<std::string> Call(const Context& ctx, const std::string& method,
                           const json::Value& params) override {
    std::lock_guard lock(mu_);
    const int64_t id = ++next_id_;
    json::Value req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}};
    Exchange ex(this, ctx, id);
    std::string body = VUSK_TRY(json::Write(req));
    auto st = Post(ctx, body, &ex);
    if (!st.ok() && !ex.answer && !ex.stream_error) {
      return Error::Wrap("plugin " + Quote(name_) + ": " + method, st.error());
    }
    if (!ex.resp.session.empty()) session_ = ex.resp.session;
    const long status = ex.resp.status;
    if (status >= 200 && status <= 299) {
      if (ex.sse) {
        if (ex.stream_error) return *ex.stream_error;
        if (!ex.line.empty()) ex.Line(std::exchange(ex.line, {}));
        ex.FlushEvent();
        if (ex.answer) return std::move(*ex.answer);
        return Error::New("plugin " + Quote(name_) + ": SSE stream ended without a response to id " +
                          std::to_string(id));
      }
      return DecodeRpcResult(ex.resp.body, name_);
    }
    std::string text(TrimSpace(std::string_view(ex.resp.body).substr(0, kErrorTextBytes)));
    if (IsSessionExpired(status, text)) {
      session_.clear();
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
    std::lock_guard lock(mu_);
    json::Value msg = {{"jsonrpc", "2.0"}, {"method", method}, {"params", params}};
    Exchange ex(this, ctx, 0);
    ex.discard = true;
    std::string body = VUSK_TRY(json::Write(msg));
    auto st = Post(ctx, body, &ex);
    if (!st.ok()) return Error::Wrap("plugin " + Quote(name_) + ": " + method, st.error());
    if (!ex.resp.session.empty()) session_ = ex.resp.session;
    if (ex.resp.status < 200 || ex.resp.status > 299) {
      return Error::New("plugin " + Quote(name_) + ": " + method + ": http " +
                        std::to_string(ex.resp.status));
    }
    return Ok();
  }

  void Close() override {}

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
      auto v = json::Parse(event, {.allow_duplicate_keys = true, .peer_text = true});
      if (!v.ok() || !v->is_object()) return;
      auto m = v->find("method");
      if (m != v->end() && m->is_string()) {
        std::string reply = AnswerServerRequest(*v);
        if (!reply.empty()) self->PostAside(ctx, reply, own_deadline);
        return;
      }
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
        sse = resp.status >= 200 && resp.status <= 299 &&
              ToLowerASCII(resp.content_type).rfind("text/event-stream", 0) == 0;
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
    }
    return size * n;
  }

  static size_t OnBodyWith(char* p, size_t size, size_t n, void* user) {
    auto* ex = static_cast<Exchange*>(user);
    if (!ex->headers_done) curl_easy_getinfo(ex->curl, CURLINFO_RESPONSE_CODE, &ex->resp.status);
    return ex->Feed(p, size * n) ? size * n : 0;
  }

  static int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Exchange*>(user)->ctx.Done() ? 1 : 0;
  }

  // POSTs `body`; `ex` receives the response.
  Status Post(const Context& ctx, const std::string& body, Exchange* ex) {
    if (auto err = ctx.Err()) return *err;
    CURL* curl = curl_easy_init();
    if (!curl) return Error::New("curl_easy_init failed");
    std::map<std::string, std::string> headers = {{"content-type", "Content-Type: application/json"},
                                                  {"accept", "Accept: application/json, text/event-stream"}};
    for (const auto& [k, v] : headers_) headers[ToLowerASCII(k)] = k + ": " + v;
    if (!session_.empty()) headers["mcp-session-id"] = "Mcp-Session-Id: " + session_;
    curl_slist* list = nullptr;
    for (const auto& [_, line] : headers) list = curl_slist_append(list, line.c_str());
    curl_easy_setopt(curl, CURLOPT_URL, url_.c_str());
    // Web addresses only: a file:// address would send a local file back as the answer.
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_POST, 1L);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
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
    const bool own_deadline = !ctx.Deadline().has_value();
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
    if (rc == CURLE_OK || (rc == CURLE_WRITE_ERROR && (ex->answer || ex->stream_error ||
                                                       ex->total >= kMaxMessageBytes))) {
      return Ok();
    }
    if (auto err = ctx.Err()) return *err;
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
  std::mutex mu_;  // one exchange at a time; guards next_id_ and session_
  int64_t next_id_ = 0;
  std::string session_;
};

}  // namespace

Result<std::unique_ptr<Transport>> NewHttpTransport(const Spec& spec) {
  if (spec.URL.empty()) return Error::New("http plugin " + Quote(spec.Name) + ": url is required");
  return std::unique_ptr<Transport>(std::make_unique<HttpTransport>(spec));
}

}  // namespace vusk::plugin
