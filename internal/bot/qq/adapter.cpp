/*
 * Keeps a QQ bot connected and turns its gateway events into queued inbound messages. Start checks
 * the credentials and gateway address once, then launches a retry loop whose attempts each fetch a
 * token, resolve the address again, dial, and go through hello, identify and ready. After that one
 * thread reads frames and hands events to handleDispatch, while a second sends heartbeats on the
 * same connection. The two share the last sequence number under a mutex local to the attempt, and
 * the token cache has its own lock. The heartbeat thread must be joined before an attempt returns,
 * and the launched loop before the adapter is destroyed.
 */
#include "internal/bot/qq/adapter_impl.h"

#include <cstdlib>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/bot/session_key.h"
#include "internal/config/stored_env.h"
#include "internal/provider/retry.h"

namespace vusk::bot::qq {
namespace {

using Json = nlohmann::ordered_json;

// Heartbeat and identify are the two codes sent; dispatch, reconnect, invalid and hello are
// compared with what the gateway sends. Other codes are read and pass without action.
constexpr int opDispatch = 0, opHeartbeat = 1, opIdentify = 2, opReconnect = 7, opInvalid = 9, opHello = 10;
constexpr std::chrono::milliseconds qqMinHeartbeat{5000}, qqMaxHeartbeat{60000};
// 1048576 bytes, the cap both for reading a REST body and for parsing it.
constexpr size_t kMaxBody = 1 << 20;
// A REST request of the adapter never takes longer than this.
constexpr std::chrono::seconds kRequestTimeout{30};

// The credentials file's values count as the environment's (they never enter `environ`).
std::string EnvTrim(const std::string& name) {
  // An unset variable and one holding only blanks both come back as "", which callers take as not
  // configured.
  std::optional<std::string> v = config::envValue(name);
  return v ? std::string(TrimSpace(*v)) : "";
}

// A missing key, a value of another type and a non-object all give "", so callers need one check
// and no exception handling for malformed peer data.
std::string JsonString(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

// Zero stands for absent as well as for a real 0. A fraction or a quoted number also gives 0:
// 41250 is read, 41250.0 and "41250" are not.
int64_t JsonInt(const Json& obj, const char* key) {
  if (!obj.is_object()) return 0;
  auto it = obj.find(key);
  return it != obj.end() && it->is_number_integer() ? it->get<int64_t>() : 0;
}

// Names the type for the expires_in error text. Its caller has already dealt with null, numbers
// and strings, so only the first three cases are reached from there.
std::string GoTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean: return "bool";
    case Json::value_t::array: return "[]interface {}";
    case Json::value_t::object: return "map[string]interface {}";
    default: return "float64";
  }
}

// Drops the scheme, the path and the port: host:443/ws gives host, and [::1]:443 gives ::1.
// Brackets are handled first because the last colon of a bare IPv6 address is not a port
// separator.
std::string HostOf(const std::string& url) {
  std::string rest = url.substr(url.find("://") == std::string::npos ? 0 : url.find("://") + 3);
  rest = rest.substr(0, rest.find('/'));
  if (!rest.empty() && rest[0] == '[') return rest.substr(1, rest.find(']') - 1);
  return rest.substr(0, rest.rfind(':') == std::string::npos ? rest.size() : rest.rfind(':'));
}

// Wraps a payload in the op/d envelope the gateway expects. A payload that cannot be serialised
// goes out as an empty object instead of failing the caller.
std::string Frame(int op, Json d) {
  Json frame = {{"op", op}, {"d", std::move(d)}};
  return json::Write(frame).value_or("{}");
}

}  // namespace

Endpoints DefaultEndpoints() {
  Endpoints e;
  // A blank override leaves the built-in value of its field in place, so each origin can be
  // changed alone.
  if (std::string v = EnvTrim("VUSK_QQ_TOKEN_ORIGIN"); !v.empty()) e.TokenOrigin = v;
  if (std::string v = EnvTrim("VUSK_QQ_API_ORIGIN"); !v.empty()) e.APIOrigin = v;
  if (std::string v = EnvTrim("VUSK_QQ_SANDBOX_API_ORIGIN"); !v.empty()) e.SandboxAPIOrigin = v;
  if (std::string v = EnvTrim("VUSK_QQ_GATEWAY_HOSTS"); !v.empty()) {
    // The environment's list replaces the built-in hosts; it does not add to them. A deployment
    // that still needs a built-in host must list it again.
    e.GatewayHosts.clear();
    for (std::string_view h : SplitFields(v)) e.GatewayHosts.emplace_back(h);
  }
  e.CAFile = EnvTrim("VUSK_QQ_CA_FILE");
  return e;
}

Result<int64_t> qqExpiresInSeconds(const Json* v) {
  if (v == nullptr || v->is_null()) return int64_t{0};
  // The JSON library stores non-negative integers as unsigned. One above the int64 range would
  // turn negative if read directly, so these go through the saturating conversion; negative
  // integers fit and are returned as they are.
  if (v->is_number_integer()) return v->is_number_unsigned() ? SaturatingSeconds(static_cast<double>(v->get<uint64_t>())) : v->get<int64_t>();
  if (v->is_number()) return SaturatingSeconds(v->get<double>());
  if (v->is_string()) {
    const std::string raw = v->get<std::string>();
    const std::string_view t = TrimSpace(raw);
    if (t.empty()) return int64_t{0};
    // strtoll sets errno on overflow but does not reset it on success, so a value left by an
    // earlier call would look like a range error here.
    errno = 0;
    char* end = nullptr;
    const std::string s(t);
    const long long n = std::strtoll(s.c_str(), &end, 10);
    // The whole text must be consumed: "7200" gives 7200, while "72x" stops at the x and is
    // refused as invalid syntax.
    if (end != s.c_str() + s.size() || errno == ERANGE || s[0] == ' ') {
      return Error::New("invalid qq token expires_in " + Quote(raw) + ": strconv.ParseInt: parsing " + Quote(s) +
                        (errno == ERANGE ? ": value out of range" : ": invalid syntax"));
    }
    return static_cast<int64_t>(n);
  }
  return Error::New("invalid qq token expires_in type " + GoTypeName(*v));
}

std::chrono::seconds tokenLifetime(int64_t expires_in) { return PlatformTokenLifetime(expires_in); }

// Keeps the server's interval within 5 to 60 seconds: 41250 stays, 90000 becomes 60000, and 0,
// which is what a missing field reads as, becomes 5000. The lower bound keeps the heartbeat loop
// from spinning.
std::chrono::milliseconds sanitizeHeartbeatInterval(int64_t ms) {
  if (ms < qqMinHeartbeat.count()) return qqMinHeartbeat;
  if (ms > qqMaxHeartbeat.count()) return qqMaxHeartbeat;
  return std::chrono::milliseconds(ms);
}

bool allowedGatewayHost(std::string_view raw, const std::vector<std::string>& allowed) {
  const std::string host = ToLowerASCII(TrimSpace(raw));
  for (const std::string& entry : allowed) {
    const std::string e = ToLowerASCII(entry);
    // Matches the entry itself or a subdomain of it. The added dot makes the match end on a label
    // boundary: entry b.c admits a.b.c but not ab.c.
    if (host == e || (host.size() > e.size() && host.ends_with("." + e))) return true;
  }
  return false;
}

// Returns the address to dial, trimmed and with its scheme in lower case, or an error. The bot
// token is sent to this host in a header, so an address from the REST answer passes here before
// connectGateway dials it.
Result<std::string> validateGatewayURL(std::string_view text, const std::vector<std::string>& allowed) {
  const std::string t(TrimSpace(text));
  if (t.empty()) return Error::New("empty qq gateway url");
  auto refuse = [&] { return Error::New("unexpected qq gateway url: " + t); };
  const size_t sep = t.find("://");
  if (sep == std::string::npos) return refuse();
  const std::string scheme = ToLowerASCII(t.substr(0, sep));
  const std::string rest = t.substr(sep + 3);
  if (scheme != "wss" || rest.find_first_of("?#") != std::string::npos) return refuse();
  const std::string authority = rest.substr(0, rest.find('/'));
  // A user part must be refused before the host is compared: for a:b@c HostOf cuts at the last
  // colon and yields a, while the connection would go to c.
  if (authority.find('@') != std::string::npos || authority.empty()) return refuse();
  if (!allowedGatewayHost(HostOf("wss://" + authority), allowed)) return refuse();
  return "wss://" + rest;
}

std::string qqAuthorID(const Json& event) {
  const Json author = event.is_object() && event.contains("author") ? event["author"] : Json::object();
  // The order is the precedence: the first key with a non-blank string wins, so a blank
  // user_openid falls through to member_openid. With none of them the id is empty.
  for (const char* key : {"user_openid", "member_openid", "union_openid", "id"}) {
    const std::string v(TrimSpace(JsonString(author, key)));
    if (!v.empty()) return v;
  }
  return "";
}

// The event type decides both the chat type and the field that names the chat. Missing fields
// become empty strings instead of rejecting the event; only an unknown type yields nothing.
std::optional<InboundMessage> inboundFromDispatch(std::string_view type, const Json& d) {
  InboundMessage m;
  m.Platform = std::string(kQQ);
  const std::string author = qqAuthorID(d);
  if (type == "C2C_MESSAGE_CREATE") {
    m.ChatType = std::string(kChatDM);
    // A private chat has no id of its own here, so ChatID and UserID are the same author id.
    m.ChatID = author;
  } else if (type == "GROUP_AT_MESSAGE_CREATE") {
    m.ChatType = std::string(kChatGroup);
    m.ChatID = JsonString(d, "group_openid");
  } else if (type == "AT_MESSAGE_CREATE") {
    m.ChatType = std::string(kChatGuild);
    m.ChatID = JsonString(d, "channel_id");
  } else if (type == "MESSAGE_CREATE") {
    // A channel's messages, every member's: one session per member, as for mentions.
    m.ChatType = std::string(kChatGuild);
    m.ChatID = JsonString(d, "channel_id");
  } else if (type == "DIRECT_MESSAGE_CREATE") {
    m.ChatType = std::string(kChatDirect);
    m.ChatID = JsonString(d, "guild_id");
  } else {
    return std::nullopt;
  }
  m.UserID = author;
  if (d.contains("author")) m.UserName = JsonString(d["author"], "username");
  m.Text = JsonString(d, "content");
  m.MessageID = JsonString(d, "id");
  return m;
}

std::shared_ptr<Adapter> New(const config::QQBotConfig& cfg, Options options) {
  return std::make_shared<adapter>(cfg, std::move(options));
}

adapter::adapter(config::QQBotConfig cfg, Options options)
    : cfg_(std::move(cfg)), opts_(std::move(options)), endpoints_(opts_.Endpoints ? *opts_.Endpoints : DefaultEndpoints()),
      now_(opts_.Now ? opts_.Now : NowFunc(Clock::now)) {
  Result<std::shared_ptr<netclient::HttpClient>> client =
      netclient::NewHTTPClient(opts_.Proxy, {.DialTimeout = std::chrono::seconds(10), .Timeout = kRequestTimeout,
                                             .CAFile = endpoints_.CAFile});
  if (client.ok()) {
    http_ = *client;
  } else {
    // A constructor cannot return a Status, so the failure is kept and comes back from each later
    // request; Start then fails with it.
    httpErr_ = client.error();
  }
}

adapter::~adapter() {
  (void)Stop();
  // The launched loop uses this adapter through a raw pointer, so it must have ended before the
  // members go away. Stop comes first because the loop runs until its context is cancelled.
  run_.Join();
}

std::shared_ptr<Channel<InboundMessage>> adapter::Messages() { return run_.Messages(); }

// The configured id wins over the environment. It is looked up on each call, so a changed
// environment value is seen by the next token request.
std::string adapter::appID() const {
  const std::string own(TrimSpace(cfg_.AppID));
  return own.empty() ? EnvTrim("QQ_APPID") : own;
}

// The configuration holds the name of the variable with the secret, not the secret itself. The
// name also appears in the error that tells the user what to set.
std::string adapter::appSecretEnvName() const {
  const std::string own(TrimSpace(cfg_.AppSecretEnv));
  return own.empty() ? "QQ_BOT_APP_SECRET" : own;
}

std::string adapter::appSecret() const {
  const std::string own = EnvTrim(appSecretEnvName());
  // QQ_SECRET is consulted only when the named variable is unset or blank.
  return own.empty() ? EnvTrim("QQ_SECRET") : own;
}

std::string adapter::apiBaseURL() const { return cfg_.Sandbox ? endpoints_.SandboxAPIOrigin : endpoints_.APIOrigin; }

// Makes one REST call and returns status and body. An HTTP error status still counts as success
// here, so callers must check for 400 and above themselves.
Result<std::pair<int, std::string>> adapter::request(const Context& ctx, netclient::HttpRequest req,
                                                     std::chrono::milliseconds* retry_after) {
  if (!http_) return httpErr_.ok() ? Status(Error::New("qq: no http client")).error() : httpErr_.error();
  std::unique_ptr<netclient::HttpResponse> resp = VUSK_TRY(http_->Do(ctx, req));
  if (retry_after != nullptr) *retry_after = provider::ParseRetryAfter(*resp);
  std::string body = VUSK_TRY(netclient::ReadAll(*resp, kMaxBody));
  resp->Close();
  // A platform that echoes the token back must not put it into an error text or a log line.
  return std::make_pair(resp->Status(), netclient::WithoutKeys(std::move(body), req));
}

// Returns the cached token while it is valid, otherwise requests and stores a new one. The lock is
// not held during the request, so callers that find the cache stale at the same moment each ask,
// and the last to finish sets the cache.
Result<std::string> adapter::getAccessToken(const Context& ctx) {
  {
    std::lock_guard lock(tokenMu_);
    if (!token_.empty() && now_() < tokenExpiry_) return token_;
  }
  const std::string id = appID();
  if (id.empty()) return Error::New("qq app_id is empty");
  const std::string secret = appSecret();
  if (secret.empty()) return Error::New("qq app secret is empty: set " + appSecretEnvName() + " or QQ_SECRET");
  Json body = {{"appId", id}, {"clientSecret", secret}};
  netclient::HttpRequest req{.Method = "POST", .URL = endpoints_.TokenOrigin + "/app/getAppAccessToken",
                             .Headers = {{"Content-Type", "application/json"}}, .Body = VUSK_TRY(json::Write(body))};
  auto [status, text] = VUSK_TRY(request(ctx, req));
  // The secret went out in the body; a service that echoes it must not put it in a log line.
  if (size_t at; !secret.empty() && (at = text.find(secret)) != std::string::npos) text.replace(at, secret.size(), "[redacted]");
  if (status >= 400) return Error::New("qq token api error " + std::to_string(status) + ": " + text);
  Json decoded = VUSK_TRY(json::ParsePeer(text, kMaxBody));
  // An absent expires_in is passed on as null and counts as 0 seconds; one of a wrong type fails
  // the call before anything is cached.
  const Json* expires = decoded.is_object() && decoded.contains("expires_in") ? &decoded["expires_in"] : nullptr;
  const int64_t expires_in = VUSK_TRY(qqExpiresInSeconds(expires));
  const std::string token = JsonString(decoded, "access_token");
  if (token.empty()) return Error::New("empty access token");
  {
    std::lock_guard lock(tokenMu_);
    token_ = token;
    // Token and expiry change under one lock, so a reader cannot pair a new token with an old
    // expiry. The time is taken after the answer arrived, from the same clock the cache check
    // reads.
    tokenExpiry_ = now_() + tokenLifetime(expires_in);
  }
  log::Info(kLog, "qq access token acquired", {{"platform", "qq"}, {"expires_in_seconds", std::to_string(expires_in)}});
  return token;
}

Result<std::string> adapter::getGatewayURL(const Context& ctx, const std::string& token) {
  netclient::HttpRequest req{.Method = "GET", .URL = apiBaseURL() + "/gateway",
                             .Headers = {{"Authorization", "QQBot " + token}}};
  auto [status, text] = VUSK_TRY(request(ctx, req));
  if (status >= 400) return Error::New("qq gateway api error " + std::to_string(status) + ": " + text);
  Json decoded = VUSK_TRY(json::ParsePeer(text, kMaxBody));
  return validateGatewayURL(JsonString(decoded, "url"), endpoints_.GatewayHosts);
}

// Bad credentials or a refused gateway address are returned to the caller here, before the loop is
// launched; once it runs, such failures are only retried.
Status adapter::Start(const Context& ctx) {
  const Context run = run_.Begin(ctx);
  {
    // One limit of 10 seconds covers both requests together. The address is fetched only as a
    // check and dropped, while the token stays cached for the loop's first attempt.
    auto [check, done] = Context::WithTimeout(ctx, qqStartupValidationTimeout);
    Result<std::string> token = getAccessToken(check);
    if (!token.ok()) {
      done();
      return token.error();
    }
    Result<std::string> url = getGatewayURL(check, *token);
    done();
    if (!url.ok()) return url.error();
  }
  run_.Launch([this, run] {
    RunWithRetry(run, kLog, "qq gateway", {}, [this](const Context& attempt) -> Status {
      // Asked for on each attempt, so a reconnect after the token has expired gets a new one;
      // before that the cache answers.
      const std::string token = VUSK_TRY(getAccessToken(attempt));
      return connectGateway(attempt, token);
    });
  });
  return Ok();
}

Status adapter::CheckToken(const Context& ctx) {
  if (appID().empty() || appSecret().empty()) {
    // The separate code lets a caller tell missing settings from a refusal by the platform.
    return Error::New("qq app_id or secret is not configured", std::string(kNoCredentialsCode));
  }
  // Always asks the platform: a cached token proves nothing.
  {
    std::lock_guard lock(tokenMu_);
    // An empty token fails the cache test in getAccessToken and so forces a request. If that
    // request fails the cache stays empty and the next caller asks again.
    token_.clear();
  }
  Result<std::string> token = getAccessToken(ctx);
  if (!token.ok()) return token.error();
  return Ok();
}

Status adapter::Stop() {
  run_.Cancel();
  return Ok();
}

// Holds one connection from dialing to its end. Ok means the gateway asked for a new connection or
// invalidated the session; an error means the handshake, a read or a parse failed.
Status adapter::connectGateway(const Context& ctx, const std::string& token) {
  const std::string url = VUSK_TRY(getGatewayURL(ctx, token));
  log::Info(kLog, "qq gateway endpoint resolved", {{"platform", "qq"}, {"host", HostOf(url)}, {"sandbox", cfg_.Sandbox ? "true" : "false"}});
  Result<std::unique_ptr<WssConnection>> dialed =
      DialWss(ctx, {.URL = url,
                    .Headers = {{"Authorization", "QQBot " + token}, {"X-Union-Appid", appID()}},
                    .Origin = url,
                    .CAFile = endpoints_.CAFile,
                    .Proxy = opts_.Proxy,
                    .Deadline = qqStartupValidationTimeout});
  if (!dialed.ok()) return Error::Wrap("dial gateway", dialed.error());
  std::unique_ptr<WssConnection> conn = std::move(*dialed);
  log::Info(kLog, "qq gateway connected", {{"platform", "qq"}, {"sandbox", cfg_.Sandbox ? "true" : "false"}});

  // A handshake frame that does not come within the dial deadline ends the attempt.
  auto frame = [&](std::optional<Clock::time_point> deadline) -> Result<Json> {
    std::string text = VUSK_TRY(conn->Read(ctx, deadline));
    return json::ParsePeer(text, 1 << 20);
  };
  Result<Json> hello = frame(Clock::now() + qqStartupValidationTimeout);
  if (!hello.ok()) return Error::Wrap("read hello", hello.error());
  if (JsonInt(*hello, "op") != opHello) {
    return Error::New("expected op=10 hello, got op=" + std::to_string(JsonInt(*hello, "op")));
  }
  // Without a payload the interval reads as 0 and is raised to 5 seconds, so a sparse hello does
  // not end the attempt.
  const Json hello_d = hello->contains("d") ? (*hello)["d"] : Json::object();
  const std::chrono::milliseconds heartbeat = sanitizeHeartbeatInterval(JsonInt(hello_d, "heartbeat_interval"));
  // The last sequence number received on this connection, the hello and ready frames included.
  int64_t conn_seq = JsonInt(*hello, "s");

  Json identify = {{"token", "QQBot " + token},
                   {"intents", kIntents},
                   {"shard", Json::array({0, 1})},
                   {"properties", {{"$os", "linux"}, {"$browser", "vusk"}, {"$device", "vusk-bot"}}}};
  if (Status st = conn->Write(Frame(opIdentify, identify)); !st.ok()) return Error::Wrap("send identify", st.error());

  Result<Json> ready = frame(Clock::now() + qqStartupValidationTimeout);
  if (!ready.ok()) return Error::Wrap("read ready", ready.error());
  if (int64_t s = JsonInt(*ready, "s"); s != 0) conn_seq = s;
  if (JsonInt(*ready, "op") == opDispatch && JsonString(*ready, "t") == "READY") {
    const Json d = ready->contains("d") ? (*ready)["d"] : Json();
    // A missing session_id is accepted and stored as empty; one of another type ends the attempt.
    if (!d.is_object() || (d.contains("session_id") && !d["session_id"].is_string())) {
      return Error::New("decode ready: session_id is not a string");
    }
    sessionID_ = JsonString(d, "session_id");
    seq_ = conn_seq;
    log::Info(kLog, "qq gateway ready", {{"platform", "qq"}, {"sandbox", cfg_.Sandbox ? "true" : "false"},
                                         {"heartbeat_ms", std::to_string(heartbeat.count())}});
  } else {
    log::Warn(kLog, "qq gateway expected ready event",
              {{"platform", "qq"}, {"op", std::to_string(JsonInt(*ready, "op"))}, {"event", JsonString(*ready, "t")}});
  }
  // Heartbeats carry null until a frame follows ready.
  std::mutex mu;  // serialises heartbeat writes and guards last_seq
  int64_t last_seq = 0;

  auto [beat_ctx, stop_beats] = Context::WithCancel(ctx);
  // The thread borrows conn, mu, last_seq and heartbeat from this stack frame. Each return below
  // therefore calls end_beats first; destroying a thread that is still joinable would also
  // terminate the process.
  std::thread beats([&, beat_ctx = beat_ctx] {
    // Waits before sending, so the first heartbeat goes out one full interval after the handshake.
    while (!beat_ctx.WaitFor(heartbeat)) {
      std::lock_guard lock(mu);
      Json d = last_seq == 0 ? Json(nullptr) : Json(last_seq);
      if (Status st = conn->Write(Frame(opHeartbeat, d)); !st.ok()) {
        log::Error(kLog, "heartbeat failed", {{"platform", "qq"}, {"err", st.error().Text()}});
        // Only the heartbeats end here. The read loop notices a dead connection by its own read
        // error or by the silence limit.
        return;
      }
    }
  });
  auto end_beats = [&] {
    stop_beats();
    if (beats.joinable()) beats.join();
  };
  // A connection that stays silent over three heartbeat periods is gone (a half-open socket).
  const auto silence = heartbeat * 3 + std::chrono::seconds(10);
  for (;;) {
    // The limit starts anew for each frame. With a 41250 ms heartbeat it is 3 × 41.25 + 10 =
    // 133.75 seconds.
    Result<Json> f = frame(Clock::now() + silence);
    if (!f.ok()) {
      log::Error(kLog, "decode gateway message", {{"platform", "qq"}, {"err", f.error().Text()}});
      end_beats();
      conn->Close();
      return f.error();
    }
    // A frame without a number keeps the previous one: after s = 7, none, 8 the value goes 7, 7,
    // 8.
    if (int64_t s = JsonInt(*f, "s"); s != 0) conn_seq = s;
    {
      std::lock_guard lock(mu);
      // conn_seq belongs to the reading thread alone; the heartbeat thread sees only this copy,
      // made under the lock.
      last_seq = conn_seq;
    }
    seq_ = conn_seq;
    const int64_t op = JsonInt(*f, "op");
    if (op == opDispatch) {
      // Runs on the reading thread, so no further frame is read until it returns. With a full
      // queue that can take about 8 seconds: 3 waiting for room and 5 for the notice.
      handleDispatch(ctx, f->contains("d") ? (*f)["d"] : Json(), JsonString(*f, "t"));
    } else if (op == opReconnect) {
      log::Info(kLog, "gateway requested reconnect", {{"platform", "qq"}});
      // Heartbeats stop before the connection is closed, so the other thread does not write to a
      // closed one.
      end_beats();
      conn->Close();
      return Ok();
    } else if (op == opInvalid) {
      sessionID_.clear();
      seq_ = 0;
      log::Info(kLog, "gateway session invalidated", {{"platform", "qq"}});
      end_beats();
      conn->Close();
      return Ok();
    }
  }
}

void adapter::handleDispatch(const Context& ctx, const Json& d, std::string_view type) {
  if (!d.is_object()) {
    // An event without a type is skipped silently; a typed one with a malformed payload is logged.
    // Neither ends the connection.
    if (!type.empty()) log::Error(kLog, "parse dispatch", {{"platform", "qq"}, {"err", "event is not an object"}});
    return;
  }
  std::optional<InboundMessage> m = inboundFromDispatch(type, d);
  if (!m) {
    if (!type.empty()) log::Info(kLog, "qq dispatch ignored", {{"platform", "qq"}, {"event", std::string(type)}});
    return;
  }
  // Checked before the message is noted or queued, so a repeated delivery does not start a second
  // turn.
  if (seen_.Repeated(m->MessageID)) {
    log::Info(kLog, "qq dispatch ignored", {{"platform", "qq"}, {"event", std::string(type)}, {"reason", "duplicate"},
                                            {"message", hashID(m->MessageID)}});
    return;
  }
  log::Info(kLog, "qq dispatch received", {{"platform", "qq"}, {"event", std::string(type)}, {"chat_type", m->ChatType}});
  // Must come before the queue: once queued, the message may be answered at once from another
  // task, and m has been moved from.
  noteInbound(m->ChatID, m->MessageID);
  std::shared_ptr<Channel<InboundMessage>> queue = Messages();
  // The platform does not deliver again: a full queue is waited for a little (heartbeats run on
  // their own task) before the message is given up.
  OutboundMessage busy;
  // The notice is filled in now because the move into the queue below leaves m without usable ids.
  busy.ChatID = m->ChatID;
  busy.ChatType = m->ChatType;
  busy.Text = std::string(kQueueFullNotice);
  busy.ReplyToMsgID = m->MessageID;
  auto [wait, done] = Context::WithTimeout(ctx, kQueueWait);
  const bool queued = queue && queue->Send(std::move(*m), wait);
  done();
  // When the connection's context has ended, the message is not reported as dropped and no notice
  // is attempted.
  if (queued || ctx.Done()) return;
  log::Warn(kLog, "message channel full, dropping message", {{"platform", "qq"}});
  // Given up, but not without a word: the sender learns that this message was not taken.
  auto [bounded, sent] = Context::WithTimeout(ctx, kQueueFullNoticeWait);
  // A notice that cannot be sent is only logged, so the read loop carries on with the next frame.
  if (Result<SendResult> r = Send(bounded, busy); !r.ok()) {
    log::Warn(kLog, "queue-full notice failed", {{"platform", "qq"}, {"err", r.error().Text()}});
  }
  sent();
}

}  // namespace vusk::bot::qq
