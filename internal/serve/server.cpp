#include "internal/serve/server.h"

#include <httplib.h>

#include <sys/socket.h>

#include <thread>

#include "internal/base/channel.h"
#include "internal/base/listen_socket.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/config/load.h"
#include "internal/outbound/redacted_cases.h"
#include "internal/config/migrate.h"
#include "internal/limitedhttp/limited_http.h"
#include "internal/serve/request_util.h"
#include "internal/serve/speech.h"

namespace vusk::serve {

using limitedhttp::ConnectionLimits;
using limitedhttp::LimitedHttpServer;

extern const std::string_view kIndexHTML;

namespace {

bool IsSpeechPath(const std::string& path) {
  return path == "/asr" || path.rfind("/v1/audio/", 0) == 0 || path == "/asr-health";
}

// Wire bytes a request's body may take: its route's limit, with room for the framing of a
// chunked body (its decoded size is checked again once read).
size_t BodyWireLimit(const httplib::Request& req) {
  size_t limit = IsSpeechPath(req.path) ? kSpeechBodyBytes : kMaxBodyBytes;
  return req.has_header("Transfer-Encoding") ? limit + limit / 2 : limit;
}

// A body this large (a login form) is read before the access checks.
constexpr size_t kOpenBodyBytes = size_t{64} << 10;

std::string RouteMethod(const std::string& method) { return method == "HEAD" ? "GET" : method; }

void LogRequest(const httplib::Request& req, int status, std::chrono::steady_clock::time_point start) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  log::Info("serve", "request",
            {{"method", req.method}, {"path", req.path}, {"status", std::to_string(status)},
             {"duration", std::to_string(ms.count()) + "ms"}});
}

}  // namespace

Result<std::unique_ptr<Server>> Server::New(std::shared_ptr<control::SessionAPI> ctrl,
                                            std::shared_ptr<Broadcaster> bc, ServerOptions options) {
  std::unique_ptr<Server> srv(new Server());
  srv->gate_ = VUSK_TRY(AuthGate::New(options.gate));
  // Titles stay with the folder the server started with, whatever controller comes later.
  if (ctrl && !ctrl->SessionDir().empty()) srv->titles_ = std::make_unique<TitleCache>(ctrl->SessionDir());
  srv->ctrl_.store(std::move(ctrl));
  srv->bc_ = std::move(bc);
  srv->effective_ = options.build_options;
  srv->options_ = std::move(options);
  Server* self = srv.get();
  srv->bc_->SetSessionPathFn([self] {
    auto ctl = self->Ctl();
    return ctl ? ctl->SessionPath() : std::string();
  });
  srv->Handle("GET", "/events", [self](const httplib::Request& req, httplib::Response& res) { self->Events(req, res); });
  srv->AddCommandRoutes();
  srv->AddViewRoutes();
  srv->AddSessionRoutes();
  srv->AddReloadRoutes();
  srv->AddSpeechRoutes();
  return srv;
}

Server::~Server() { bc_->SetSessionPathFn(nullptr); }

bool Server::ConfigReloadPending() const {
  std::shared_lock lock(mu_);
  return reload_.pending != nullptr || !reload_.preparing_id.empty() || reload_.recovery_required;
}

void Server::SetReloadState(ReloadState state) {
  std::unique_lock lock(mu_);
  reload_ = std::move(state);
}

void Server::Handle(const std::string& method, const std::string& path, Handler handler) {
  routes_[{method, path}] = std::move(handler);
}

void Server::HandleSpeech(const std::string& method, const std::string& path, Handler handler) {
  speech_routes_[{method, path}] = std::move(handler);
}

bool Server::HostAndOriginAllowed(const httplib::Request& req, httplib::Response& res) const {
  std::string host = req.get_header_value("Host");
  if (loopback_bind_ && !ForwardedHostAllowed(host)) {
    auto [name, port] = SplitHostPort(host);
    if (!IsLoopbackHost(host) || port != std::to_string(Port())) {
      PlainError(res, 403, "host not allowed");
      return false;
    }
  }
  std::string origin = req.get_header_value("Origin");
  if (!origin.empty()) {
    std::string lower = ToLowerASCII(origin);
    std::string host_lower = ToLowerASCII(host);
    bool own = lower == "http://" + host_lower || lower == "https://" + host_lower;
    if (!own && (cors_origin_.empty() || origin != cors_origin_)) {
      PlainError(res, 403, "origin not allowed");
      return false;
    }
  }
  return true;
}

// Behind a reverse proxy the Host is the public name the proxy forwards, never our loopback
// address. Without a configured public name any forwarded name passes: the proxy chose it, and a
// page that renames itself to reach the loopback port still has no credential for the gate.
bool Server::ForwardedHostAllowed(const std::string& host) const {
  if (!options_.gate.serve.BehindProxy || host.empty()) return false;
  if (options_.public_host.empty()) return true;
  auto [name, port] = SplitHostPort(host);
  auto [want, want_port] = SplitHostPort(options_.public_host);
  return ToLowerASCII(name) == ToLowerASCII(want) && (want_port.empty() || port == want_port);
}

void Server::Dispatch(const httplib::Request& req, httplib::Response& res) {
  if (!cors_origin_.empty()) {
    res.set_header("Access-Control-Allow-Origin", cors_origin_);
    res.set_header("Access-Control-Allow-Methods", "GET, POST, OPTIONS");
    res.set_header("Access-Control-Allow-Headers", "Content-Type, Authorization");
    if (req.method == "OPTIONS") {
      res.status = 204;
      return;
    }
  }
  auto start = std::chrono::steady_clock::now();
  if (HostAndOriginAllowed(req, res) && gate_->Admit(req, res)) {
    LimitedHttpServer::MarkTrusted();
    Route(req, res);
  }
  // A refused client gets no idle connection to keep a slot with.
  if (res.status == 401 || res.status == 403 || res.status == 429) LimitedHttpServer::CloseAfterReply();
  // A stream logs itself when it ends.
  if (!res.is_chunked_content_provider_) LogRequest(req, res.status, start);
}

void Server::Route(const httplib::Request& req, httplib::Response& res) {
  const std::string method = RouteMethod(req.method);
  if (IsSpeechPath(req.path)) {
    if (!SpeechAllowed(req, res)) return;
    if (auto it = speech_routes_.find({method, req.path}); it != speech_routes_.end()) {
      it->second(req, res);
    } else {
      PlainError(res, 404, "404 page not found");
    }
    return;
  }
  if (req.method == "POST") {
    std::string type = req.get_header_value("Content-Type");
    type = ToLowerASCII(TrimSpace(std::string_view(type).substr(0, type.find(';'))));
    if (type != "application/json") {
      PlainError(res, 415, "Content-Type must be application/json");
      return;
    }
    if (req.body.size() > kMaxBodyBytes) {
      PlainError(res, 400, "request body too large");
      return;
    }
    // Every redacted case's register is taken at any moment: it only ever narrows what leaves.
    if (req.path.rfind("/reload-config/", 0) != 0 && req.path != outbound::kRedactedCasesRoute && ConfigReloadPending()) {
      PlainError(res, 409, "configuration reload pending");
      return;
    }
  }
  if (auto it = routes_.find({method, req.path}); it != routes_.end()) {
    it->second(req, res);
    return;
  }
  if (method == "GET") {
    Index(req, res);
    return;
  }
  // "GET /" matches every path, so GET and HEAD are always allowed.
  std::string allow = "GET, HEAD";
  for (const auto& [key, handler] : routes_) {
    if (key.second == req.path && key.first != "GET") allow += ", " + key.first;
  }
  res.set_header("Allow", allow);
  PlainError(res, 405, "Method Not Allowed");
}

// The page's language is the desktop language of the configuration as it is now, so a change
// made in another window shows at the next load; "auto" (the browser's) when none is set or the
// configuration cannot be read.
namespace {
std::string PageLanguage() {
  (void)config::MigrateLegacyIfNeededForRoot(".");
  auto cfg = config::LoadForRoot(".", false);
  const std::string language = cfg.ok() ? cfg->DesktopLanguage() : std::string();
  return language.empty() ? "auto" : language;
}
}  // namespace

void Server::Index(const httplib::Request&, httplib::Response& res) {
  std::string page(kIndexHTML);
  const std::string language = PageLanguage();
  constexpr std::string_view kMarker = "__LANG__";
  for (size_t at = page.find(kMarker); at != std::string::npos; at = page.find(kMarker, at)) {
    page.replace(at, kMarker.size(), language);
    at += language.size();
  }
  res.status = 200;
  res.set_content(page, "text/html; charset=utf-8");
}

// A body larger than a login form is read only for a client that passed the access checks, and
// only up to its route's limit: a declared length over it is refused before a byte is read (the
// command routes answer 400 as for any body they cannot take, the speech relay 413), so no client
// makes the server hold more than one route's limit.
bool Server::LargeBodyAllowed(const httplib::Request& req, httplib::Response& res) {
  size_t length = 0;
  std::string declared = req.get_header_value("Content-Length");
  bool chunked = req.has_header("Transfer-Encoding");
  if (!declared.empty()) length = static_cast<size_t>(std::strtoull(declared.c_str(), nullptr, 10));
  if (!chunked && length <= kOpenBodyBytes) return true;
  httplib::Response scratch;
  bool speech = IsSpeechPath(req.path);
  bool allowed = HostAndOriginAllowed(req, scratch) && gate_->Admit(req, scratch) && (!speech || SpeechAllowed(req, scratch));
  if (allowed && speech && length > kSpeechBodyBytes) {
    PlainError(scratch, 413, SpeechError("request body too large"));
    allowed = false;
  } else if (allowed && !speech && length > kMaxBodyBytes) {
    PlainError(scratch, 400, "request body too large");
    allowed = false;
  }
  if (allowed) return true;
  res = std::move(scratch);
  res.set_header("Connection", "close");
  LimitedHttpServer::CloseAfterReply();  // the body is still on the wire
  return false;
}

Status Server::RunGraceful(const Context& ctx, const std::string& addr, const std::string& cors_origin,
                           const std::function<void(int port)>& on_listening) {
  cors_origin_ = cors_origin;
  gate_->SetBearerOrigin(cors_origin);
  serve_ctx_ = ctx;
  if (auto ctl = Ctl()) ctl->EnableInteractiveApproval();
  auto [host, port_text] = SplitHostPort(addr);
  if (host.empty()) host = "0.0.0.0";
  loopback_bind_ = IsLoopbackHost(host);
  int port = 0;
  try {
    port = port_text.empty() ? 0 : std::stoi(port_text);
  } catch (...) {
    return Error::New("serve: bad address " + addr);
  }

  // The serving loop's state outlives this call when a connection will not end at shutdown.
  struct Loop {
    explicit Loop(ConnectionLimits limits) : http(limits) {}
    LimitedHttpServer http;
    Channel<int> done{2};  // 1: the serving loop ended; 2: ctx ended
    std::atomic<bool> ended_early{false};
  };
  auto loop = std::make_shared<Loop>(ConnectionLimits{.header_timeout = options_.header_timeout,
                                                       .read_timeout = options_.header_timeout,
                                                       .write_timeout = options_.write_timeout,
                                                       .idle_timeout = options_.idle_timeout,
                                                       .first_byte_timeout = options_.first_byte_timeout,
                                                       .max_connections = options_.max_connections,
                                                       .max_heads = options_.max_heads,
                                                       .body_limit = BodyWireLimit});
  LimitedHttpServer& http = loop->http;
  http.set_payload_max_length(kSpeechBodyBytes);
  http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    return LargeBodyAllowed(req, res) ? httplib::Server::HandlerResponse::Unhandled
                                      : httplib::Server::HandlerResponse::Handled;
  });
  http.set_socket_options(ExclusiveListenSocket);
  http.set_error_handler(httplib::Server::HandlerWithResponse([](const httplib::Request& req, httplib::Response& res) {
    if ((res.status == 413 || LimitedHttpServer::BodyCut()) && res.body.empty()) {
      if (IsSpeechPath(req.path)) {
        PlainError(res, 413, SpeechError("request body too large"));
      } else {
        PlainError(res, 400, "request body too large");
      }
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }));
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) { Dispatch(req, res); };
  http.Get(".*", dispatch);
  http.Post(".*", dispatch);
  http.Put(".*", dispatch);
  http.Patch(".*", dispatch);
  http.Delete(".*", dispatch);
  http.Options(".*", dispatch);

  int bound = port == 0 ? http.bind_to_any_port(host) : (http.bind_to_port(host, port) ? port : -1);
  if (bound <= 0) return Error::New("serve: listen tcp " + addr + ": address in use or not permitted");
  http.WidenBacklog();
  Channel<int>& done = loop->done;
  std::atomic<bool>& ended_early = loop->ended_early;
  std::thread serving([loop] {
    loop->http.listen_after_bind();
    loop->ended_early = true;
    loop->done.TrySend(1);
  });
  // stop() is a no-op until the loop runs: wait for it, or a cancel soon after start is lost.
  while (!http.is_running() && !ended_early) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  port_ = bound;
  auto stop_watch = ctx.OnCancel([&] { done.TrySend(2); });
  if (on_listening) on_listening(bound);
  auto first = done.Recv();
  if (first && *first == 1) {
    serving.join();
    port_ = 0;
    return Error::New("serve: listen tcp " + addr + ": server stopped");
  }
  log::Info("serve", "shutting down gracefully");
  bc_->CloseAll();  // open streams end, so their threads are free
  http.stop();
  bool ended = false;
  for (auto until = std::chrono::steady_clock::now() + options_.shutdown_limit;
       std::chrono::steady_clock::now() < until;) {
    auto got = done.RecvFor(std::chrono::milliseconds(100));
    if (got && *got == 1) {
      ended = true;
      break;
    }
  }
  if (ended) {
    serving.join();
  } else {
    // A connection that will not end (an idle keep-alive client) must not keep the process.
    log::Warn("serve", "graceful shutdown failed", {{"err", "shutdown limit passed"}});
    serving.detach();
  }
  port_ = 0;
  // A reload left waiting for its commit is dropped with the server.
  std::shared_ptr<control::SessionAPI> pending;
  {
    std::unique_lock lock(mu_);
    pending = std::move(reload_.pending);
    reload_.pending_id.clear();
  }
  if (pending) pending->ReleaseResources();
  return {};
}

}  // namespace vusk::serve
