// The HTTP server mode: one session controller on an HTTP address, driven by the desktop
// program's tab children and by a browser opening "/". Every request passes, outermost first:
// the cross-origin layer (only with an admitted origin; it answers preflights itself), the Host
// and Origin checks (no foreign web page drives the server), the request log, the access gate,
// then either the speech branch or the command branch (JSON content type on POST, the reload
// guard) and the route table.
//
//   auto srv = VUSK_TRY(Server::New(ctrl, bc, {.gate = {.serve = cfg.Serve, .key_salt_path = p}}));
//   VUSK_TRY(srv->RunGraceful(ctx, "127.0.0.1:8787"));
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/boot/assembly.h"
#include "internal/control/session_api.h"
#include "internal/outbound/outbound.h"
#include "internal/provider/provider.h"
#include "internal/serve/auth_gate.h"
#include "internal/serve/broadcaster.h"
#include "internal/serve/json_reply.h"
#include "internal/serve/stream_slots.h"
#include "internal/serve/titles.h"

namespace httplib {
struct Request;
struct Response;
class Server;
}  // namespace httplib

namespace vusk::serve {

inline constexpr size_t kMaxBodyBytes = size_t{8} << 20;
// Event streams: by default, and the most a setting may ask for (the connection budget keeps
// room beside them for requests).
inline constexpr int kDefaultMaxStreams = 64;
inline constexpr int kMaxStreamsLimit = 192;

// Builds a controller for a reload or a model switch (boot::Build unless a test puts its own in).
using ControllerBuilder =
    std::function<Result<std::shared_ptr<control::SessionAPI>>(const Context& ctx, boot::Options options)>;

struct ServerOptions {
  GateOptions gate;
  // The options the first controller was built with; a model switch rebuilds from the last
  // effective ones, so the token mode, disabled servers and the prompt stay as they were.
  boot::Options build_options;
  ControllerBuilder build;  // empty: boot::Build
  // Writes session titles; empty: titles are the start of the first message.
  std::shared_ptr<provider::Provider> title_provider;
  // How long one session listing waits for titles in all.
  std::chrono::milliseconds title_wait{15000};
  // Behind a reverse proxy: the host name the proxy forwards (a port optional); empty takes any.
  std::string public_host;
  // Open event streams at most (`serve.max_streams`, at most kMaxStreamsLimit), and open
  // connections at most (streams included).
  int max_streams = kDefaultMaxStreams;
  int max_connections = 256;
  // Connections still reading their request head, of max_connections, and how long a new one
  // may take for its first byte.
  int max_heads = 64;
  std::chrono::milliseconds first_byte_timeout{2000};
  std::chrono::steady_clock::duration ping_every = std::chrono::seconds(15);
  // A client that takes no bytes for this long is cut off (a stalled reader never holds a
  // thread for ever).
  std::chrono::seconds write_timeout{30};
  // The request line and headers must arrive whole within this (and each wait for body bytes).
  std::chrono::seconds header_timeout{10};
  std::chrono::seconds idle_timeout{120};
  std::chrono::seconds shutdown_limit{10};
};

struct ReloadRequest;

// The carried conversation with `system` as its system message (the first one replaced, or one
// put in front); unchanged when `system` is blank.
std::vector<provider::Message> ReplaceReloadSystemPrompt(const std::vector<provider::Message>& messages,
                                                         const std::string& system);

class Server {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

  static Result<std::unique_ptr<Server>> New(std::shared_ptr<control::SessionAPI> ctrl,
                                             std::shared_ptr<Broadcaster> bc, ServerOptions options);
  ~Server();

  // The current controller; call again for every step (a reload may swap it in between). Never
  // waits for the reload lock, so an event emitted while a swap holds it cannot deadlock.
  std::shared_ptr<control::SessionAPI> Ctl() const { return ctrl_.load(); }
  // A reload controller waits for commit, a reload build runs, or a failed commit needs recovery.
  bool ConfigReloadPending() const;

  std::string AuthMode() const { return gate_->Mode(); }
  std::string AuthToken() const { return gate_->Token(); }

  // Adds a route of the command branch (exact path; a GET route also answers HEAD) or of the
  // speech branch. Call before RunGraceful.
  void Handle(const std::string& method, const std::string& path, Handler handler);
  void HandleSpeech(const std::string& method, const std::string& path, Handler handler);

  // Serves `addr` ("host:port"; port 0 picks one, see Port) until `ctx` ends. A failure to
  // listen is returned at once. `cors_origin`, when set, is the one admitted foreign origin.
  // `on_listening`, when set, is called with the bound port once requests are served.
  Status RunGraceful(const Context& ctx, const std::string& addr, const std::string& cors_origin = {},
                     const std::function<void(int port)>& on_listening = {});
  // The bound port once RunGraceful listens (0 before).
  int Port() const { return port_.load(); }

  // Reload state, set by the configuration reload.
  struct ReloadState {
    std::shared_ptr<control::SessionAPI> pending;
    std::string pending_id;
    std::string preparing_id;
    bool recovery_required = false;
    std::function<void()> preparing_cancel;
    // Which prepare owns `preparing_id`: an aborted build must not finish into a later
    // prepare that reuses its identifier.
    uint64_t preparing_seq = 0;
  };
  void SetReloadState(ReloadState state);

  // The direct switches of "/model <ref>" and "/effort <level>".
  Status SwitchModel(const Context& ctx, const std::string& model_ref);
  Status SwitchEffort(const Context& ctx, const std::string& level);

 private:
  // A model switch's hold on the reload state, from its first check to its end.
  struct SwitchSlot {
    Server* server = nullptr;
    Context ctx = Context::Background();
    boot::Options options;
    ~SwitchSlot();
  };
  Result<std::shared_ptr<SwitchSlot>> TakeSwitchSlot(const Context& ctx);
  Status SwitchModelInSlot(SwitchSlot& slot, const std::string& model_ref);

  Server() = default;
  void Dispatch(const httplib::Request& req, httplib::Response& res);
  bool LargeBodyAllowed(const httplib::Request& req, httplib::Response& res);
  bool HostAndOriginAllowed(const httplib::Request& req, httplib::Response& res) const;
  bool ForwardedHostAllowed(const std::string& host) const;
  void Route(const httplib::Request& req, httplib::Response& res);
  void Events(const httplib::Request& req, httplib::Response& res);
  void Index(const httplib::Request& req, httplib::Response& res);
  // Ends when the server stops; the context of long requests (compaction, summaries, builds).
  // The HTTP library does not tell a handler that its client left.
  Context ServeContext() const { return serve_ctx_; }
  void AddCommandRoutes();
  void AddViewRoutes();
  void AddSessionRoutes();
  void AddReloadRoutes();
  void AddSpeechRoutes();
  // Reload and switch steps (reload.cpp).
  Status PrepareReload(const Context& ctx, const std::string& id, const ReloadRequest& request);
  void RecoverReloadLocked(control::SessionAPI& old, control::SessionAPI& next, httplib::Response& res);
  Result<std::shared_ptr<control::SessionAPI>> BuildController(const Context& ctx, boot::Options o) const;
  std::string SessionTitle(const Context& ctx, const std::string& name, const std::string& first, int64_t mod);

  mutable std::shared_mutex mu_;  // the reload state; swaps of ctrl_ happen under it too
  std::atomic<std::shared_ptr<control::SessionAPI>> ctrl_;
  ReloadState reload_;
  uint64_t reload_seq_ = 0;  // under mu_
  boot::Options effective_;  // under mu_
  boot::Options effective_pending_;
  // The prepared profile's guard of a redacted case (none: none), installed at commit.
  std::shared_ptr<const outbound::Guard> guard_pending_;  // under mu_
  Context serve_ctx_ = Context::Background();
  std::unique_ptr<TitleCache> titles_;
  // Held by a resume and a session deletion from their checks to their end, so a session being
  // deleted cannot be resumed meanwhile, nor the resumed one deleted under it.
  std::mutex session_files_mu_;
  std::shared_ptr<Broadcaster> bc_;
  std::unique_ptr<AuthGate> gate_;
  ServerOptions options_;
  std::map<std::pair<std::string, std::string>, Handler> routes_;
  std::map<std::pair<std::string, std::string>, Handler> speech_routes_;
  std::string cors_origin_;
  bool loopback_bind_ = true;
  std::atomic<int> port_{0};
  StreamSlots stream_slots_;
  VersionedTag history_tag_;  // of /history
};

}  // namespace vusk::serve
