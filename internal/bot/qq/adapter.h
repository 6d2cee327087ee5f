// The QQ bot platform adapter: the app access token (cached until shortly before it expires),
// the WebSocket gateway (address from the REST API and checked against the allowed hosts; hello,
// identify, ready, heartbeats; a fresh identify after every reconnect), message events turned
// into inbound messages, and replies sent through the REST API as Markdown, with buttons, or as
// plain text, in chunks of at most 1500 bytes and at most five passive replies per message.
//
// The origins and the allowed gateway hosts are settings (Endpoints); the process environment
// may point them elsewhere (VUSK_QQ_TOKEN_ORIGIN, VUSK_QQ_API_ORIGIN, VUSK_QQ_SANDBOX_API_ORIGIN,
// VUSK_QQ_GATEWAY_HOSTS, VUSK_QQ_CA_FILE), as a private deployment or a test does.
//
//   auto qq = qq::New(cfg.Bot.QQ, {.Proxy = cfg.NetworkProxySpec()});
//   VUSK_TRY(qq->Start(ctx));
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/bot/message.h"
#include "internal/config/config.h"
#include "internal/netclient/proxy_settings.h"

namespace vusk::bot::qq {

struct Endpoints {
  std::string TokenOrigin = "https://bots.qq.com";
  std::string APIOrigin = "https://api.sgroup.qq.com";
  std::string SandboxAPIOrigin = "https://sandbox.api.sgroup.qq.com";
  std::vector<std::string> GatewayHosts = {"api.sgroup.qq.com", "sandbox.api.sgroup.qq.com", "qq.com"};
  std::string CAFile;  // empty: the system's authorities
};
// The built-in endpoints with the environment's overrides.
Endpoints DefaultEndpoints();

struct Options {
  netclient::ProxySpec Proxy;
  std::optional<qq::Endpoints> Endpoints;  // empty: DefaultEndpoints()
  NowFunc Now;                         // empty: the steady clock
};

std::shared_ptr<Adapter> New(const config::QQBotConfig& cfg, Options options = {});

inline constexpr int kIntents = 100668931;
inline constexpr std::chrono::seconds qqStartupValidationTimeout{10};
inline constexpr size_t qqMaxChunkBytes = 1500;
// How long a message waits for room in a full inbound queue.
inline constexpr std::chrono::seconds kQueueWait{3};
// What the sender of a message given up then reads, and how long that reply may take.
inline constexpr std::string_view kQueueFullNotice = "消息太多，这条消息没有处理，请稍后再发一次。";
inline constexpr std::chrono::seconds kQueueFullNoticeWait{5};
inline constexpr size_t qqMaxPassiveReplyChunks = 5;
// How long after a message the platform takes replies to it.
inline constexpr std::chrono::minutes qqPassiveReplyWindow{5};
// How many incoming messages (and chats) the reply counts are kept for; past it the oldest go
// first, whose reply window has long closed.
inline constexpr size_t qqRepliesRemembered = 4096;
inline constexpr std::string_view kTruncationNote =
    "\n\n（回复已截断：QQ 对每条消息最多允许回复 5 次，后面的内容没有发出，请在电脑上查看完整回答。）";

// ---- The pieces, for tests --------------------------------------------------------------

// Seconds of `expires_in` (absent or null: 0); errors for text that is no integer and for
// other types.
Result<int64_t> qqExpiresInSeconds(const nlohmann::ordered_json* value);
// How long a token with that `expires_in` is used.
std::chrono::seconds tokenLifetime(int64_t expires_in);
std::chrono::milliseconds sanitizeHeartbeatInterval(int64_t ms);
bool allowedGatewayHost(std::string_view host, const std::vector<std::string>& allowed);
Result<std::string> validateGatewayURL(std::string_view text, const std::vector<std::string>& allowed);
std::string qqAuthorID(const nlohmann::ordered_json& event);
// The inbound message of a dispatched event; nothing for other event types.
std::optional<InboundMessage> inboundFromDispatch(std::string_view type, const nlohmann::ordered_json& d);

std::string normalizeQQMarkdownReply(std::string_view text);
std::string fitUTF8Slice(std::string_view text, size_t max);
size_t pickNaturalSplit(std::string_view head);
std::vector<std::string> splitQQMessage(std::string_view text, size_t limit);
std::string fitQQChunkWithSuffix(std::string_view chunk, std::string_view suffix, size_t limit);
// Whether the message replies to an incoming one, so counts against its passive replies.
bool qqPassiveReply(const OutboundMessage& msg);
// The first `allowed` chunks, the last one ending with the cut note when some were left out.
std::vector<std::string> capQQReplyChunks(std::vector<std::string> chunks, size_t allowed);
// A refusal (4xx) that names the Markdown or the message type: plain text may pass.
bool refusesMarkdown(const Error& err);
// (chunks, truncated)
std::pair<std::vector<std::string>, bool> capQQPassiveReplyChunks(const OutboundMessage& msg,
                                                                  std::vector<std::string> chunks);
std::string qqSendURL(const std::string& api_base, const OutboundMessage& msg);

}  // namespace vusk::bot::qq
