#include "internal/netclient/http_client.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <tuple>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/netclient/direct_client.h"
#include "internal/netclient/failure.h"
#include "internal/netclient/summary.h"
#include "internal/netclient/url.h"

namespace vusk::netclient {
namespace {

using Clock = std::chrono::steady_clock;

bool EqualFold(std::string_view a, std::string_view b) { return ToLowerASCII(a) == ToLowerASCII(b); }

// Bytes of a body read and dropped to keep its connection for the next request; a longer body
// is left unread and its connection closed.
constexpr size_t kMaxDrain = 64 * 1024;

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Classifies a finished transfer's failure so callers can tell a dropped connection.
Error CurlFailure(CURLcode rc, const char* errbuf) {
  std::string text = (errbuf != nullptr && errbuf[0] != '\0') ? errbuf : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_OPERATION_TIMEDOUT:
      return TransferFailure(FailureKind::kTimedOut, text);
    case CURLE_PARTIAL_FILE:
      return TransferFailure(FailureKind::kPartial, text);
    case CURLE_GOT_NOTHING:
      return TransferFailure(FailureKind::kGotNothing, text);
    case CURLE_RECV_ERROR:
      return TransferFailure(FailureKind::kRecv, text);
    case CURLE_SEND_ERROR:
      return TransferFailure(FailureKind::kSend, text);
    default:
      return TransferFailure(FailureKind::kOther, text);
  }
}

std::string Capitalised(std::string_view method) {
  std::string out;
  for (size_t i = 0; i < method.size(); i++) {
    char c = method[i];
    out.push_back(static_cast<char>(i == 0 ? std::toupper(static_cast<unsigned char>(c))
                                           : std::tolower(static_cast<unsigned char>(c))));
  }
  return out;
}

// How failures name a request: `Post "<url>"`, without the password a URL may carry, since
// failures are shown and logged.
std::string Described(const HttpRequest& req) {
  return fmt::format("{} {}", Capitalised(req.Method), Quote(redactURL(req.URL)));
}

// A header libcurl would send as it is: a line break in it would start a header (or a request)
// of the value's choosing, a NUL would cut it short.
Status CheckHeader(const std::string& name, const std::string& value) {
  auto token = [](unsigned char c) {
    return std::isalnum(c) || std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
  };
  if (name.empty() || !std::all_of(name.begin(), name.end(), [&](char c) { return token(static_cast<unsigned char>(c)); })) {
    return Error::New(fmt::format("invalid header field name {}", Quote(name)), std::string(kInvalidRequestCode));
  }
  for (unsigned char c : value) {
    // The value is not shown: it is often a key.
    if ((c < 0x20 && c != '\t') || c == 0x7f) {
      return Error::New(fmt::format("invalid header field value for {}", Quote(name)), std::string(kInvalidRequestCode));
    }
  }
  return Ok();
}

// Lets a cancellation callback wake the transfer's poll without racing its teardown.
struct Waker {
  std::mutex mu;  // guards multi
  CURLM* multi = nullptr;
  void Wake() {
    std::lock_guard lock(mu);
    if (multi != nullptr) curl_multi_wakeup(multi);
  }
  void Detach() {
    std::lock_guard lock(mu);
    multi = nullptr;
  }
};

// Idle transfer handles of one client. A multi handle keeps its connections open after a
// transfer that ended cleanly, so the next request to the same host skips TCP and TLS set-up.
struct HandlePool {
  std::mutex mu;  // guards idle
  std::vector<std::pair<CURLM*, CURL*>> idle;

  ~HandlePool() {
    for (auto& [multi, easy] : idle) {
      curl_easy_cleanup(easy);
      curl_multi_cleanup(multi);
    }
  }
  std::pair<CURLM*, CURL*> Take() {
    {
      std::lock_guard lock(mu);
      if (!idle.empty()) {
        auto handles = idle.back();
        idle.pop_back();
        return handles;
      }
    }
    return {curl_multi_init(), curl_easy_init()};
  }
  void Give(CURLM* multi, CURL* easy) {
    curl_easy_reset(easy);
    {
      std::lock_guard lock(mu);
      if (idle.size() < 4) {
        idle.emplace_back(multi, easy);
        return;
      }
    }
    curl_easy_cleanup(easy);
    curl_multi_cleanup(multi);
  }
};

class CurlResponse final : public HttpResponse {
 public:
  CurlResponse(const Context& ctx, const HttpRequest& req, const std::optional<std::string>& proxy,
               const TransportOptions& opts, std::shared_ptr<HandlePool> pool)
      : ctx_(ctx), request_body_(req.Source ? std::string() : req.Body), body_source_(req.Source),
        pool_(std::move(pool)) {
    std::tie(multi_, easy_) = pool_->Take();
    waker_ = std::make_shared<Waker>();
    waker_->multi = multi_;
    errbuf_[0] = '\0';
    curl_easy_setopt(easy_, CURLOPT_URL, req.URL.c_str());
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    // The selector has decided, from the settings alone: libcurl must not consult the proxy
    // variables of the environment on top of that (an inherited NO_PROXY would bypass the
    // user's proxy, an inherited HTTPS_PROXY would override "off").
    curl_easy_setopt(easy_, CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    curl_easy_setopt(easy_, CURLOPT_NOPROXY, "");
    curl_easy_setopt(easy_, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXAGE_CONN, 90L);  // idle connections close after 90 s
    curl_easy_setopt(easy_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &CurlResponse::OnWrite);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &CurlResponse::OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    long dial_ms = opts.DialTimeout.count() > 0 ? static_cast<long>(opts.DialTimeout.count()) : 30000L;
    long tls_ms = opts.TLSHandshakeTimeout.count() > 0 ? static_cast<long>(opts.TLSHandshakeTimeout.count()) : 10000L;
    // libcurl's connect phase includes the TLS handshake.
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT_MS, dial_ms + tls_ms);
    long keep_s = opts.KeepAlive.count() > 0 ? static_cast<long>(std::max<int64_t>(1, opts.KeepAlive.count() / 1000)) : 30L;
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPIDLE, keep_s);
    curl_easy_setopt(easy_, CURLOPT_TCP_KEEPINTVL, keep_s);
    if (!opts.CAFile.empty()) curl_easy_setopt(easy_, CURLOPT_CAINFO, opts.CAFile.c_str());
    if (opts.ForceIPv4) curl_easy_setopt(easy_, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_V4));
    if (opts.Timeout.count() > 0) curl_easy_setopt(easy_, CURLOPT_TIMEOUT_MS, static_cast<long>(opts.Timeout.count()));

    bool has_content_type = false;
    for (const auto& [name, value] : req.Headers) {
      if (EqualFold(name, "Content-Type")) has_content_type = true;
      // "Name:" with nothing after it would make libcurl drop the header; "Name;" sends it empty.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      headers_out_ = curl_slist_append(headers_out_, line.c_str());
    }
    headers_out_ = curl_slist_append(headers_out_, "Expect:");
    if (req.Method == "GET") {
      curl_easy_setopt(easy_, CURLOPT_HTTPGET, 1L);
    } else {
      if (!has_content_type) headers_out_ = curl_slist_append(headers_out_, "Content-Type:");
      curl_easy_setopt(easy_, CURLOPT_POST, 1L);
      if (body_source_) {
        body_reader_ = body_source_->Open();
        curl_easy_setopt(easy_, CURLOPT_READFUNCTION, &CurlResponse::OnRead);
        curl_easy_setopt(easy_, CURLOPT_READDATA, this);
        curl_easy_setopt(easy_, CURLOPT_SEEKFUNCTION, &CurlResponse::OnSeek);
        curl_easy_setopt(easy_, CURLOPT_SEEKDATA, this);
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body_source_->Size));
      } else {
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDS, request_body_.data());
        curl_easy_setopt(easy_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request_body_.size()));
      }
      if (req.Method != "POST") curl_easy_setopt(easy_, CURLOPT_CUSTOMREQUEST, req.Method.c_str());
    }
    curl_easy_setopt(easy_, CURLOPT_HTTPHEADER, headers_out_);
    curl_multi_add_handle(multi_, easy_);
    cancel_reg_ = ctx_.OnCancel([w = waker_] { w->Wake(); });
  }

  ~CurlResponse() override { Close(); }

  // Runs the transfer until the response headers are complete.
  vusk::Status AwaitHeaders(const HttpRequest& req, Millis header_timeout) {
    std::optional<Clock::time_point> deadline;
    if (header_timeout.count() > 0) deadline = Clock::now() + header_timeout;
    std::string what = Described(req);
    while (!headers_done_) {
      if (done_) {
        if (result_ != CURLE_OK) return Error::Wrap(what, CurlFailure(result_, errbuf_));
        return Error::Wrap(what, NetFailure("connection closed before response headers", std::string(kEOFCode)));
      }
      if (auto err = ctx_.Err()) return Error::Wrap(what, *err);
      if (deadline && Clock::now() >= *deadline) {
        return Error::Wrap(what, NetFailure("timeout awaiting response headers", "", true));
      }
      Pump(deadline);
    }
    return Ok();
  }

  int Status() const override { return status_; }
  const HeaderList& Headers() const override { return headers_; }

  Result<bool> Read(std::string& out, std::optional<Clock::time_point> deadline) override {
    while (true) {
      if (!pending_.empty()) {
        if (out.empty()) {
          out.swap(pending_);
        } else {
          out.append(pending_);
        }
        pending_.clear();
        return true;
      }
      if (closed_) return false;
      if (done_) {
        if (result_ == CURLE_OK) return false;
        return CurlFailure(result_, errbuf_);
      }
      if (auto err = ctx_.Err()) return *err;
      if (deadline && Clock::now() >= *deadline) {
        return Error::New("read deadline exceeded", std::string(kReadDeadlineCode));
      }
      Pump(deadline, /*wait_first=*/delivered_);
      delivered_ = !pending_.empty();
    }
  }

  void Close() override {
    if (closed_) return;
    closed_ = true;
    cancel_reg_ = Context::Registration();
    waker_->Detach();
    curl_multi_remove_handle(multi_, easy_);
    if (done_ && result_ == CURLE_OK) {
      pool_->Give(multi_, easy_);
    } else {
      curl_easy_cleanup(easy_);
      curl_multi_cleanup(multi_);
    }
    curl_slist_free_all(headers_out_);
    headers_out_ = nullptr;
  }

 private:
  // One round of the transfer: move what the socket holds, or wait for it (at most until the
  // deadline, a wake-up by cancellation, or one second so that no event can be missed for long).
  // With `wait_first` the round starts with the wait: right after a round that delivered body
  // bytes, the socket is most likely empty, and the wait returns at once when it is not (or
  // when libcurl has buffered work, which it reports as a zero time-out).
  void Pump(std::optional<Clock::time_point> deadline, bool wait_first = false) {
    int running = 0;
    if (!wait_first) {
      bool had_headers = headers_done_;
      curl_multi_perform(multi_, &running);
      CheckDone();
      if (done_ || !pending_.empty() || headers_done_ != had_headers) return;
    }
    int timeout_ms = 1000;
    if (deadline) {
      auto left = std::chrono::duration_cast<Millis>(*deadline - Clock::now()).count();
      timeout_ms = static_cast<int>(std::clamp<int64_t>(left + 1, 0, 1000));
    }
    curl_multi_poll(multi_, nullptr, 0, timeout_ms, nullptr);
    curl_multi_perform(multi_, &running);
    CheckDone();
  }

  void CheckDone() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg == CURLMSG_DONE) {
        done_ = true;
        result_ = msg->data.result;
      }
    }
  }

  static size_t OnRead(char* out, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    return self->body_reader_ ? self->body_reader_(out, size * n) : 0;
  }

  // A body sent again (a reused connection that was closed under it) starts over.
  static int OnSeek(void* self_ptr, curl_off_t offset, int origin) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    if (offset != 0 || origin != SEEK_SET) return CURL_SEEKFUNC_CANTSEEK;
    self->body_reader_ = self->body_source_->Open();
    return CURL_SEEKFUNC_OK;
  }

  static size_t OnWrite(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    self->pending_.append(data, size * n);
    return size * n;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self_ptr) {
    auto* self = static_cast<CurlResponse*>(self_ptr);
    std::string_view line(data, size * n);
    if (line.rfind("HTTP/", 0) == 0) {
      self->headers_.clear();
      auto sp = line.find(' ');
      self->status_ = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
      return size * n;
    }
    std::string_view trimmed = TrimSpace(line);
    if (trimmed.empty()) {
      if (self->status_ >= 200) self->headers_done_ = true;
      return size * n;
    }
    auto colon = trimmed.find(':');
    if (colon != std::string_view::npos) {
      self->headers_.emplace_back(std::string(TrimSpace(trimmed.substr(0, colon))),
                                  std::string(TrimSpace(trimmed.substr(colon + 1))));
    }
    return size * n;
  }

  Context ctx_;
  std::string request_body_;
  std::shared_ptr<const BodySource> body_source_;
  BodySource::Reader body_reader_;
  std::shared_ptr<HandlePool> pool_;
  CURLM* multi_ = nullptr;
  CURL* easy_ = nullptr;
  curl_slist* headers_out_ = nullptr;
  std::shared_ptr<Waker> waker_;
  Context::Registration cancel_reg_;
  char errbuf_[CURL_ERROR_SIZE];

  int status_ = 0;
  HeaderList headers_;
  bool headers_done_ = false;
  bool done_ = false;
  bool closed_ = false;
  CURLcode result_ = CURLE_OK;
  std::string pending_;
  bool delivered_ = false;  // the last round of Read brought body bytes
};

class Client final : public HttpClient {
 public:
  Client(ProxySelector selector, TransportOptions options)
      : selector_(std::move(selector)), options_(options), direct_(NewDirectConnections(options)) {}

  Result<std::unique_ptr<HttpResponse>> Do(const Context& ctx, const HttpRequest& req) override {
    // libcurl reads the URL up to a NUL: the rest would be dropped without a word.
    if (std::any_of(req.URL.begin(), req.URL.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
      return Error::Wrap(Described(req), Error::New("invalid control character in URL", std::string(kInvalidRequestCode)));
    }
    // Only a URL the proxy choice could read is sent: libcurl would guess "http://" for one
    // without a scheme and send it in the clear, past the proxy.
    auto target = ParseURL(req.URL);
    if (!target.ok()) return Error::Wrap(Capitalised(req.Method), target.error(), std::string(kInvalidRequestCode));
    if (target->scheme != "http" && target->scheme != "https") {
      return Error::Wrap(Described(req), Error::New(fmt::format("unsupported protocol scheme {}", Quote(target->scheme)),
                                                    std::string(kInvalidRequestCode)));
    }
    for (const auto& [name, value] : req.Headers) {
      if (Status ok = CheckHeader(name, value); !ok.ok()) {
        return Error::Wrap(Described(req), ok.error());
      }
    }
    std::optional<std::string> proxy;
    if (selector_) proxy = selector_(req.URL);
    // Without a proxy the request needs no libcurl (loading it costs a start of the program
    // more than all else it does for a short task).
    if (!proxy || proxy->empty()) return DoDirect(ctx, req, *target, Described(req), *direct_);
    GlobalInit();
    auto response = std::make_unique<CurlResponse>(ctx, req, proxy, options_, pool_);
    VUSK_TRY(response->AwaitHeaders(req, options_.ResponseHeaderTimeout));
    return std::unique_ptr<HttpResponse>(std::move(response));
  }

 private:
  const ProxySelector selector_;
  const TransportOptions options_;
  const std::shared_ptr<HandlePool> pool_ = std::make_shared<HandlePool>();
  const std::shared_ptr<DirectConnections> direct_;
};

}  // namespace

Error UnexpectedEOF() { return Error::New("unexpected EOF", std::string(kUnexpectedEOFCode)); }

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& [key, value] : Headers()) {
    if (EqualFold(key, name)) return value;
  }
  return "";
}

std::shared_ptr<HttpClient> NewClientWithSelector(ProxySelector selector, const TransportOptions& options) {
  TransportOptions opts = options;
  if (opts.ForceIPv4) {
    if (opts.DialTimeout.count() == 0) opts.DialTimeout = std::chrono::seconds(30);
    if (opts.KeepAlive.count() == 0) opts.KeepAlive = std::chrono::seconds(30);
  }
  return std::make_shared<Client>(std::move(selector), opts);
}

Result<std::shared_ptr<HttpClient>> NewTransport(const ProxySpec& spec, const TransportOptions& options) {
  ProxySelector selector = VUSK_TRY(ProxyFunc(spec));
  return NewClientWithSelector(std::move(selector), options);
}

Result<std::shared_ptr<HttpClient>> NewHTTPClient(const ProxySpec& spec, const TransportOptions& options) {
  return NewTransport(spec, options);
}

Result<std::string> ReadAll(HttpResponse& response, size_t limit, bool drain,
                            std::optional<Clock::time_point> deadline) {
  std::string out;
  std::string chunk;
  size_t dropped = 0;
  while (true) {
    chunk.clear();
    bool more = VUSK_TRY(response.Read(chunk, deadline));
    if (!more) break;
    size_t keep = out.size() < limit ? std::min(chunk.size(), limit - out.size()) : 0;
    out.append(chunk, 0, keep);
    dropped += chunk.size() - keep;
    if (out.size() >= limit && (!drain || dropped >= kMaxDrain)) break;
  }
  return out;
}

std::string WithoutKeys(std::string text, const HttpRequest& request) {
  for (const auto& [name, value] : request.Headers) {
    if (!EqualFold(name, "Authorization") && !EqualFold(name, "x-api-key")) continue;
    std::string_view key = value;
    if (auto space = key.rfind(' '); space != std::string_view::npos) key.remove_prefix(space + 1);
    if (key.size() < 8) continue;  // too short to be told from ordinary text
    constexpr std::string_view kBlank = "[redacted]";
    for (size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + kBlank.size())) {
      text.replace(at, key.size(), kBlank);
    }
    // A few leading characters ("sk-") tell nothing; a longer cut-off start would.
    for (size_t n = std::min(key.size() - 1, text.size()); n >= 6; n--) {
      if (std::string_view(text).substr(text.size() - n) == key.substr(0, n)) {
        text.replace(text.size() - n, n, kBlank);
        break;
      }
    }
  }
  return text;
}

}  // namespace vusk::netclient
