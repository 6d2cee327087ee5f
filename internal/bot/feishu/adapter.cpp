/*
 * Connects the bot to Feishu or Lark by a webhook server or a stream and passes inbound messages
 * to a channel. Start checks the credentials and launches the chosen run; in webhook mode the port
 * is bound before the launch and served by runWebhook. Each request goes to handleWebhook, which
 * decrypts, authenticates and sorts it, then hands it to inbound_ and on to the queue. The serving
 * thread and Stop share server_ under mu_. The destructor stops the run and joins it, since the
 * launched work uses this object.
 */
#include <httplib.h>
#include <openssl/crypto.h>

#include <chrono>

#include "internal/base/json.h"
#include "internal/base/listen_socket.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/bot/feishu/adapter_impl.h"
#include "internal/bot/feishu/webhook_crypto.h"
#include "internal/bot/session_key.h"
#include "internal/config/stored_env.h"
#include "internal/limitedhttp/limited_http.h"

namespace vusk::bot::feishu {
namespace {

// An unset variable and a blank one look the same to callers: both give an empty string.
std::string EnvTrim(const std::string& name) {
  std::optional<std::string> v = config::envValue(name);
  return v ? std::string(TrimSpace(*v)) : "";
}

// Counts UTF-8 characters by skipping continuation bytes, which have the bit form 10xxxxxx. "批准"
// has six bytes and counts as 2.
size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

// The comparison time does not depend on where the bytes differ. The sizes must be compared first,
// because CRYPTO_memcmp reads a.size() bytes from both sides.
bool SameToken(std::string_view a, std::string_view b) {
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// How far a signed event's time may lie from ours. The signature covers the time, so an event
// recorded by someone on the way cannot be sent again once it is older than this.
constexpr int64_t kSignedEventWindowSeconds = 300;

bool FreshEventTime(std::string_view timestamp) {
  // Twelve digits at most keep the sum below far from overflowing int64_t.
  if (timestamp.empty() || timestamp.size() > 12) return false;
  int64_t at = 0;
  for (char c : timestamp) {
    if (c < '0' || c > '9') return false;
    at = at * 10 + (c - '0');
  }
  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  // Both ends are included: with now at 1000000, times from 999700 to 1000300 pass. Times ahead of
  // this clock are accepted too, to allow for clocks that differ.
  return at >= now - kSignedEventWindowSeconds && at <= now + kSignedEventWindowSeconds;
}

}  // namespace

// An origin or host keeps its built-in value unless the variable holds something; CAFile is set in
// either case and may be empty.
Endpoints DefaultEndpoints() {
  Endpoints e;
  if (std::string v = EnvTrim("VUSK_FEISHU_OPEN_ORIGIN"); !v.empty()) e.FeishuOpen = v;
  if (std::string v = EnvTrim("VUSK_LARK_OPEN_ORIGIN"); !v.empty()) e.LarkOpen = v;
  if (std::string v = EnvTrim("VUSK_FEISHU_WEBHOOK_HOST"); !v.empty()) e.WebhookHost = v;
  e.CAFile = EnvTrim("VUSK_FEISHU_CA_FILE");
  return e;
}

std::string feishuDomain(std::string_view domain) { return ToLowerASCII(TrimSpace(domain)) == "lark" ? "lark" : "feishu"; }

// A token written in the configuration wins over the variable named there. Neither value is
// trimmed, so surrounding blanks count in the comparison. An empty result makes handleWebhook
// refuse events.
std::string verificationToken(const config::FeishuBotConfig& cfg) {
  if (!cfg.VerificationToken.empty()) return cfg.VerificationToken;
  const std::string env(TrimSpace(cfg.VerificationTokenEnv));
  if (env.empty()) return "";
  return config::envValue(env).value_or("");
}

// The key can come only from the named variable. Without one, handleWebhook refuses encrypted
// bodies and relies on the token alone, with no signature or time check.
std::string encryptKey(const config::FeishuBotConfig& cfg) {
  const std::string env(TrimSpace(cfg.EncryptKeyEnv));
  if (env.empty()) return "";
  return std::string(TrimSpace(config::envValue(env).value_or("")));
}

std::shared_ptr<Adapter> New(const config::FeishuBotConfig& cfg, Options options) {
  return std::make_shared<adapter>(cfg, std::move(options));
}

// endpoints_ reads opts_ and inbound_ reads cfg_, so the class must declare cfg_ and opts_ ahead
// of them: members are initialised in declaration order, not in the order of this list.
adapter::adapter(config::FeishuBotConfig cfg, Options options)
    : cfg_(std::move(cfg)), opts_(std::move(options)), endpoints_(opts_.Endpoints ? *opts_.Endpoints : DefaultEndpoints()),
      inbound_(cfg_.RequireMention) {
  inbound_.persistSeen(opts_.SeenEventsFile);
  Result<std::shared_ptr<netclient::HttpClient>> client = netclient::NewHTTPClient(
      opts_.Proxy, {.DialTimeout = std::chrono::seconds(10), .Timeout = kRequestTimeout, .CAFile = endpoints_.CAFile});
  if (client.ok()) {
    http_ = *client;
  } else {
    // A constructor can't return a Status, so the error is stored and http_ is left unset.
    httpErr_ = client.error();
  }
}

adapter::~adapter() {
  (void)Stop();
  // The launched work captures this, so it has to end before the members are destroyed.
  run_.Join();
}

std::shared_ptr<Channel<InboundMessage>> adapter::Messages() { return run_.Messages(); }

// An empty mode means "webhook", and a mode other than that takes the stream path. Missing
// credentials are reported to the caller here instead of failing later in the background.
Status adapter::Start(const Context& ctx) {
  const Context run = run_.Begin(ctx);
  const std::string mode = cfg_.Mode.empty() ? "webhook" : cfg_.Mode;
  if (mode == "webhook") {
    if (TrimSpace(verificationToken(cfg_)).empty()) return Error::New(std::string(kNoTokenError));
    // Binding happens before the launch so that a port already in use comes back as this call's
    // error. The lambda's shared_ptr keeps the server alive for the run.
    std::shared_ptr<httplib::Server> server = VUSK_TRY(bindWebhook());
    run_.Launch([this, run, server] { runWebhook(run, server); });
    return Ok();
  }
  VUSK_TRY(appSecret());
  run_.Launch([this, run] { runStream(run); });
  return Ok();
}

// The lock is released before Cancel because the cancel callback set in runWebhook takes mu_ as
// well.
Status adapter::Stop() {
  {
    std::lock_guard lock(mu_);
    if (server_ != nullptr) server_->stop();
  }
  run_.Cancel();
  return Ok();
}

bool adapter::queue(InboundMessage in) {
  std::shared_ptr<Channel<InboundMessage>> q = Messages();
  // These values are taken before the message is moved away, since the log line needs them
  // afterwards. IDs are logged as hashes and the text only by its length.
  const std::string chat_type = in.ChatType, chat = hashID(in.ChatID), user = hashID(in.UserID),
                    message = hashID(in.MessageID), chars = std::to_string(RuneCount(in.Text));
  if (q && q->TrySend(std::move(in))) {
    log::Info(kLog, "feishu inbound queued", {{"platform", "feishu"}, {"chat_type", chat_type}, {"chat", chat}, {"user", user},
                                              {"message", message}, {"text_chars", chars}});
    return true;
  }
  log::Warn(kLog, "feishu message channel full", {{"platform", "feishu"}});
  return false;
}

bool adapter::queueCard(InboundMessage in) {
  std::shared_ptr<Channel<InboundMessage>> q = Messages();
  if (q && q->TrySend(std::move(in))) return true;
  log::Warn(kLog, "feishu card action channel full", {{"platform", "feishu"}});
  return false;
}

// The order of the steps matters: decryption comes first because the type and token may lie inside
// the encrypted text, then the address check, the signature, the signed time and the token. Only
// then does inbound_ see the event.
WebhookReply adapter::handleWebhook(std::string_view raw, const WebhookSignature& signature) {
  const std::string_view body = raw.substr(0, kMaxWebhookBody);
  const std::string expected = verificationToken(cfg_);
  const std::string key = encryptKey(cfg_);
  auto str = [](const Json& o, const char* name) {
    return o.is_object() && o.contains(name) && o[name].is_string() ? o[name].get<std::string>() : std::string();
  };
  Result<Json> parsed = json::ParsePeer(body, kMaxWebhookBody);
  // An encrypted body is read only with the configured key; without one it is refused unread.
  std::string event_text(body);
  if (parsed.ok() && parsed->is_object() && parsed->contains("encrypt")) {
    if (key.empty()) return {403, "text/plain", "forbidden"};
    Result<std::string> plain = DecryptEvent(key, str(*parsed, "encrypt"));
    if (!plain.ok()) return {400, "text/plain", "bad request"};
    event_text = std::move(*plain);
    parsed = json::ParsePeer(event_text, kMaxWebhookBody);
  }
  // The address check is answered ahead of the signature test and rests on the token alone. The
  // challenge is echoed back to confirm the address.
  if (parsed.ok() && parsed->is_object() && str(*parsed, "type") == "url_verification") {
    if (expected.empty() || !SameToken(str(*parsed, "token"), expected)) return {403, "text/plain", "forbidden"};
    return {200, "application/json", Json{{"challenge", str(*parsed, "challenge")}}.dump() + "\n"};
  }
  if (!parsed.ok() || !parsed->is_object()) return {400, "text/plain", "bad request"};
  // With a key configured the platform signs every event (the address check aside): the token
  // inside a body proves nothing to whoever has read one earlier request.
  if (!key.empty() &&
      !SameToken(signature.signature, EventSignature(signature.timestamp, signature.nonce, key, body))) {
    return {403, "text/plain", "forbidden"};
  }
  if (!key.empty() && !FreshEventTime(signature.timestamp)) {
    log::Warn(kLog, "feishu webhook event refused: its signed time is not within 5 minutes of this computer's clock",
              {{"platform", "feishu"}});
    return {403, "text/plain", "forbidden"};
  }
  const Json header = parsed->contains("header") && (*parsed)["header"].is_object() ? (*parsed)["header"] : Json::object();
  if (expected.empty() || !SameToken(str(header, "token"), expected)) return {403, "text/plain", "forbidden"};
  const std::string event_id = str(header, "event_id");
  // Told "busy", the platform delivers the event again; the id must then count as new.
  const WebhookReply busy{503, "text/plain", "busy"};
  auto toast = [](std::string_view type, std::string_view text) {
    return WebhookReply{200, "application/json", Json{{"toast", {{"type", type}, {"content", text}}}}.dump()};
  };
  // The outer optional tells whether the card action was accepted, the inner one whether there is
  // a message to queue. An accepted action without a message still gets the success toast.
  if (std::optional<std::optional<InboundMessage>> card = inbound_.cardAction(event_text)) {
    if (*card && !queueCard(std::move(**card))) {
      inbound_.forget(event_id);
      return busy;
    }
    return toast("success", kCardAccepted);
  }
  // A card action that reaches this point was not accepted above. It is answered with status 200
  // so that the user sees the warning toast.
  if (str(header, "event_type") == "card.action.trigger") {
    log::Warn(kLog, "feishu card action ignored", {{"platform", "feishu"}, {"reason", "not the asker or invalid"}});
    return toast("warning", kCardRefused);
  }
  Json envelope = {{"schema", str(*parsed, "schema")}, {"header", header},
                   {"event", parsed->contains("event") ? (*parsed)["event"] : Json()}};
  // An event that gives no message is still answered 200 below; busy is returned just when a
  // message exists and could not be queued.
  if (std::optional<InboundMessage> m = inbound_.webhookMessage(envelope); m && !queue(std::move(*m))) {
    inbound_.forget(event_id);
    return busy;
  }
  return {200, "text/plain", ""};
}

Result<std::shared_ptr<httplib::Server>> adapter::bindWebhook() {
  // Port 0 stands for "not configured" and becomes 8080; a blank host falls back to the endpoint
  // default.
  const int port = cfg_.WebhookPort == 0 ? 8080 : static_cast<int>(cfg_.WebhookPort);
  const std::string host = TrimSpace(cfg_.WebhookHost).empty() ? endpoints_.WebhookHost : std::string(TrimSpace(cfg_.WebhookHost));
  // Every connection on a thread of its own, each request whole within its deadline, and a
  // bound per address: clients that trickle or stall cannot hold up the platform's callbacks.
  auto server = std::make_shared<limitedhttp::LimitedHttpServer>(limitedhttp::ConnectionLimits{
      .header_timeout = kWebhookRequestTimeout,
      .read_timeout = kWebhookRequestTimeout,
      .write_timeout = kWebhookRequestTimeout,
      .idle_timeout = std::chrono::seconds(2),
      .max_connections = kWebhookConnections,
      .max_heads = kWebhookConnections,
      .request_timeout = kWebhookRequestTimeout,
      .max_per_peer = kWebhookConnectionsPerPeer,
      .body_limit = [](const httplib::Request&) { return kMaxWebhookBody + 4096; },
  });
  server->set_payload_max_length(kMaxWebhookBody + 4096);
  server->set_keep_alive_max_count(20);
  // Socket options have to be set before bind_to_port, which creates the socket.
  server->set_socket_options(ExclusiveListenSocket);
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    WebhookReply reply = handleWebhook(req.body, {req.get_header_value("X-Lark-Request-Timestamp"),
                                                  req.get_header_value("X-Lark-Request-Nonce"),
                                                  req.get_header_value("X-Lark-Signature")});
    res.status = reply.status;
    res.set_content(reply.body, reply.contentType);
    // A refused request's connection ends; one that proved its token or signature leaves the
    // budget of the connections nobody vouched for.
    if (reply.status == 400 || reply.status == 403) {
      limitedhttp::LimitedHttpServer::CloseAfterReply();
    } else {
      limitedhttp::LimitedHttpServer::MarkTrusted();
    }
  };
  server->Get("/feishu/event", handler);
  server->Post("/feishu/event", handler);
  server->Put("/feishu/event", handler);
  server->Patch("/feishu/event", handler);
  server->Delete("/feishu/event", handler);
  server->Options("/feishu/event", handler);
  // This only binds; requests are served once runWebhook calls listen_after_bind.
  if (!server->bind_to_port(host, port)) {
    return Error::New("飞书回调地址 " + host + ":" + std::to_string(port) + " 无法监听（端口可能已被占用）");
  }
  server->WidenBacklog();
  log::Info(kLog, "feishu webhook bound", {{"platform", "feishu"}, {"host", host}, {"port", std::to_string(port)}});
  return server;
}

// server_ is a plain pointer for Stop and the cancel callback, while the shared_ptr parameter owns
// the server. It is set and cleared under mu_, so neither can reach a server that is gone.
void adapter::runWebhook(const Context& ctx, std::shared_ptr<httplib::Server> server) {
  {
    std::lock_guard lock(mu_);
    server_ = server.get();
  }
  Context::Registration stop = ctx.OnCancel([this] {
    std::lock_guard lock(mu_);
    if (server_ != nullptr) server_->stop();
  });
  // A cancel before the server runs cannot stop it yet; it is stopped as soon as it runs. (A
  // bound server left without serving would keep its socket listening, and the next webhook on
  // the port would share it with connections nobody answers.)
  std::jthread late_stop([&server, &ctx](std::stop_token st) {
    while (!st.stop_requested() && !server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (!st.stop_requested() && ctx.Done()) server->stop();
  });
  log::Info(kLog, "feishu webhook listening", {{"platform", "feishu"}});
  // This call blocks until the server stops. A failure after a cancel is expected and not logged
  // as an error.
  if (!server->listen_after_bind() && !ctx.Done()) {
    log::Error(kLog, "feishu webhook server error", {{"platform", "feishu"}, {"err", "serve failed"}});
  }
  // Being declared last, the lock is released first at scope end, before late_stop is joined and
  // the cancel registration is destroyed. A callback waiting for mu_ can therefore finish.
  std::lock_guard lock(mu_);
  server_ = nullptr;
}

}  // namespace vusk::bot::feishu
