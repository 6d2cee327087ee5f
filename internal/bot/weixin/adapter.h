// The WeChat adapter of the chat bot gateway: one bot account of the iLink bot API, long-polled
// for new messages (each poll read with a deadline: the server's long-poll time plus a margin),
// answered with text replies that carry the chat's context token, which the adapter keeps in a
// private file beside the saved accounts. A reply the platform refuses while a context token was
// sent is repeated once without it, and the token is forgotten.
//
// The account's token comes from the variable `token_env` names, else from the saved accounts
// (accounts.h); it is resolved afresh for every request, so a new login takes effect at once.
//
//   auto wx = weixin::New(cfg.Bot.Weixin, {.Proxy = cfg.NetworkProxySpec()});
//   VUSK_TRY(wx->Start(ctx));
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "internal/bot/message.h"
#include "internal/bot/weixin/accounts.h"
#include "internal/config/config.h"
#include "internal/netclient/proxy_settings.h"

namespace vusk::bot::weixin {

// The waits of the polling task; tests make them short.
struct Pacing {
  std::chrono::milliseconds FirstPoll{2000};
  std::chrono::milliseconds AfterFailure{5000};
  std::chrono::milliseconds AfterEmpty{500};
  // A poll's read deadline before the server named its long-poll time, and the margin after.
  std::chrono::milliseconds UnknownPollDeadline{60000};
  std::chrono::milliseconds PollMargin{10000};
};

struct Options {
  netclient::ProxySpec Proxy;
  std::optional<weixin::Endpoints> Endpoints;  // empty: DefaultEndpoints()
  weixin::Pacing Pacing;
  // Chats whose context token is kept (the file is rewritten whole with each new one).
  size_t MaxContextTokens = 1024;
};

std::shared_ptr<Adapter> New(const config::WeixinBotConfig& cfg, Options options = {});

// One-shot send for a connection test: no token file is read, a refusal is not retried.
Result<SendResult> SendText(const Context& ctx, const config::WeixinBotConfig& cfg, const std::string& chat_id,
                            const std::string& text, Options options = {});

// ---- The pieces, for tests --------------------------------------------------------------

// A field that the platform sends as a string or a number: null gives "", a number its digits.
Result<std::string> ilinkString(const nlohmann::ordered_json& v);
// The text items (type 1) joined by newlines, trimmed.
std::string extractIlinkText(const nlohmann::ordered_json& item_list);
struct ChatGuess {
  std::string ChatType, ChatID;
};
ChatGuess guessIlinkChat(const nlohmann::ordered_json& msg, std::string_view account_id);
// The base64 of a random unsigned 32-bit number's decimal text.
std::string randomWechatUIN();
std::string tokenStorePath(const std::string& account_id);

}  // namespace vusk::bot::weixin
