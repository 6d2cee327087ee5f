// The Feishu/Lark adapter of the chat bot gateway: one bot app of the open platform, reached
// either through an HTTP webhook that the adapter serves itself (route /feishu/event, every
// request checked against the verification token in constant time) or through the platform's
// event stream (a WebSocket the adapter opens, held in the gateway's reconnect loop). Messages
// and card-button presses become inbound messages; replies go out as rich-text posts, plain text
// or interactive cards through the open platform's message API, and a message taken into work
// gets an "OnIt" reaction.
//
// A card button counts only when the member who pressed it is the member whose call it answers.
// The verification token comes from the credentials store (the variable `verification_token_env`
// names), unless an older configuration still holds `verification_token` itself. With an
// Encrypt Key in the credentials store (the variable `encrypt_key_env` names), encrypted bodies
// are decrypted and every event must carry the platform's signature; without one an encrypted
// body is refused.
//
// The webhook listens on this computer only (127.0.0.1) unless `webhook_host` names another
// host; a port it cannot listen on fails Start. A full message queue answers 503, so the
// platform delivers the event again. The open-platform origins are settings (Endpoints); the
// environment may point them elsewhere (VUSK_FEISHU_OPEN_ORIGIN, VUSK_LARK_OPEN_ORIGIN,
// VUSK_FEISHU_CA_FILE, VUSK_FEISHU_WEBHOOK_HOST), as a private deployment or a test does.
//
//   auto fs = feishu::New(cfg.Bot.Feishu, {.Proxy = cfg.NetworkProxySpec()});
//   VUSK_TRY(fs->Start(ctx));
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/bot/feishu/seen_events.h"
#include "internal/bot/message.h"
#include "internal/config/config.h"
#include "internal/netclient/proxy_settings.h"

namespace vusk::bot::feishu {

using Json = nlohmann::ordered_json;

inline constexpr std::string_view kNoTokenError =
    "feishu: webhook mode needs verification_token set — refusing to expose an unauthenticated event endpoint";
inline constexpr std::string_view kCardAccepted = "操作已提交";
inline constexpr std::string_view kCardRefused = "操作无效或已过期";
// A message or press the inbound queue had no room for; the platform does not deliver it again.
inline constexpr std::string_view kNotTakenText = "消息太多，这条消息没有处理，请稍后再发一次。";
inline constexpr std::string_view kCardBusy = "消息太多，请稍后再点一次";
inline constexpr size_t kMaxWebhookBody = 1 << 20;
inline constexpr size_t kSeenLimit = 10000;
inline constexpr std::chrono::seconds kRequestTimeout{15};
// A webhook request's line, headers and body arrive within this, or its connection ends.
inline constexpr std::chrono::seconds kWebhookRequestTimeout{10};
inline constexpr int kWebhookConnections = 256;
// Of those, one address's: a flood from one machine cannot take them all.
inline constexpr int kWebhookConnectionsPerPeer = 64;

struct Endpoints {
  std::string FeishuOpen = "https://open.feishu.cn";
  std::string LarkOpen = "https://open.larksuite.com";
  std::string CAFile;                 // empty: the system's authorities
  // Where the webhook listens unless [bot.feishu] webhook_host names another host.
  std::string WebhookHost = "127.0.0.1";
};
// The built-in endpoints with the environment's overrides.
Endpoints DefaultEndpoints();

struct Options {
  netclient::ProxySpec Proxy;
  std::optional<feishu::Endpoints> Endpoints;  // empty: DefaultEndpoints()
  RetryHooks Retry;                            // the event stream's reconnect waits
  // Where the ids of events taken are kept across restarts; empty: in memory only.
  std::string SeenEventsFile;
};

std::shared_ptr<Adapter> New(const config::FeishuBotConfig& cfg, Options options = {});

// Sends `text` to the chat as a new message (the connection test's one-shot send).
Result<SendResult> SendText(const Context& ctx, const config::FeishuBotConfig& cfg, const std::string& chat_id,
                            const std::string& text, Options options = {});

// ---- The pieces, for tests --------------------------------------------------------------

// "lark" for the Lark domain (any case, spaces around), else "feishu".
std::string feishuDomain(std::string_view domain);
// The verification token: the configuration's own, else the credentials store's.
std::string verificationToken(const config::FeishuBotConfig& cfg);
// The Encrypt Key, trimmed; empty when none is configured.
std::string encryptKey(const config::FeishuBotConfig& cfg);
std::string feishuCodeError(int64_t code, std::string_view msg);
// The post content of a Markdown text: one paragraph per line, links and mentions as elements.
Result<Json> markdownToPost(std::string_view text);
Json cardJSON(const InteractiveCard& card);

// What the adapter makes of platform input, with the de-duplication set it shares.
class Inbound {
 public:
  explicit Inbound(bool require_mention) : requireMention_(require_mention) {}
  // Keeps the seen ids in `path` too (see SeenEvents).
  void persistSeen(const std::string& path) { seen_.Persist(path); }
  // True when the id was seen before; an empty id is never seen.
  bool markSeen(const std::string& event_id);
  // A webhook message envelope (its "event" one message-receive event); nothing when dropped.
  std::optional<InboundMessage> webhookMessage(const Json& envelope);
  // An event-stream message-receive event; nothing when dropped.
  std::optional<InboundMessage> streamMessage(const Json& event, const std::string& event_id);
  // A card action body: nullopt when not accepted; an accepted repeat gives an empty message.
  std::optional<std::optional<InboundMessage>> cardAction(std::string_view body);
  // Lets the id be seen again (its event could not be queued and will be delivered again).
  void forget(const std::string& event_id);

 private:
  std::optional<InboundMessage> message(const Json& event, bool trimmed);
  bool requireMention_;
  SeenEvents seen_{kSeenLimit};
};

struct WebhookReply {
  int status = 200;
  std::string contentType = "text/plain";
  std::string body;
};

}  // namespace vusk::bot::feishu
