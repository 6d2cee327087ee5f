// The vocabulary the chat bot gateway and its platform adapters share: the messages that cross
// between them, the adapter contract, the settings a front end creates the gateway with, and the
// reconnect loop adapters hold their platform connections in.
//
// Invariant: an adapter's inbound queue is bounded (kInboundQueueSize) and every adapter that
// drops a message because it is full says so in its log.
//
//   bot::RunWithRetry(ctx, "qq", "qq gateway", {}, [&](const Context& c) { return Connect(c); });
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/channel.h"
#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/event/event.h"

namespace vusk::bot {

inline constexpr std::string_view kQQ = "qq";
inline constexpr std::string_view kFeishu = "feishu";
inline constexpr std::string_view kWeixin = "weixin";

inline constexpr std::string_view kChatDM = "dm";
inline constexpr std::string_view kChatGroup = "group";
inline constexpr std::string_view kChatGuild = "guild";
inline constexpr std::string_view kChatDirect = "direct";
inline constexpr std::string_view kChatThread = "thread";

inline constexpr size_t kInboundQueueSize = 64;

using Clock = std::chrono::steady_clock;
// Where the gateway's timing reads the present; tests give their own.
using NowFunc = std::function<Clock::time_point()>;

// The identity of the conversation a message belongs to.
struct SessionSource {
  std::string Platform, ConnectionID, Domain, ChatType, ChatID, UserID, ThreadID;
};

struct InboundMessage {
  std::string Platform;
  std::string ConnectionID;
  std::string Domain;
  std::string ChatType;
  std::string ChatID;
  std::string UserID;
  std::string UserName;
  std::string OperatorID;  // who acted when it differs from the sender (a card button)
  std::string Text;
  std::string MessageID;
  std::string ThreadID;
  std::vector<std::string> MediaURLs;

  SessionSource Session() const {
    return {Platform, ConnectionID, Domain, ChatType, ChatID, UserID, ThreadID};
  }
};

struct InlineKeyboardButton {
  std::string ID;
  std::string Label;
  int Style = 0;
  std::string CallbackID;  // the command pressing the button sends back
};
struct InlineKeyboardRow {
  std::vector<InlineKeyboardButton> Buttons;
};
struct InlineKeyboard {
  std::vector<InlineKeyboardRow> Rows;
};

struct InteractiveCardElement {
  std::string Tag;      // "markdown" or "action"
  std::string Content;  // the Markdown of a "markdown" element
  nlohmann::ordered_json Extra;  // the rest of the element ("actions" of an "action" element)
};
struct InteractiveCard {
  std::string Header;
  std::vector<InteractiveCardElement> Elements;
};

struct OutboundMessage {
  std::string ConnectionID;
  std::string Domain;
  std::string ChatID;
  std::string ChatType;
  std::string Text;
  std::vector<std::string> MediaURLs;
  std::string ReplyToMsgID;
  std::optional<InlineKeyboard> Keyboard;
  std::optional<InteractiveCard> Card;
};

struct SendResult {
  std::string MessageID;
};

// Settings that override the gateway's defaults for one platform or one connection; a blank
// field means the default applies.
struct ChannelConfig {
  std::string Model, ToolApprovalMode, WorkspaceRoot;
  friend bool operator==(const ChannelConfig&, const ChannelConfig&) = default;
};

struct AllowlistConfig {
  bool Enabled = false;
  bool AllowAll = false;
  std::map<std::string, std::vector<std::string>> Users;   // platform -> user ids
  std::map<std::string, std::vector<std::string>> Groups;  // platform -> chat ids
};

// One platform connection. Send may be called from several tasks at once.
class Adapter {
 public:
  virtual ~Adapter() = default;
  // The inbound queue, made by Start; empty before.
  virtual std::shared_ptr<Channel<InboundMessage>> Messages() = 0;
  virtual std::string Name() const = 0;
  virtual std::string Platform() const = 0;
  virtual Result<SendResult> Send(const Context& ctx, const OutboundMessage& msg) = 0;
  virtual Status SendTyping(const Context& ctx, const std::string& chat_id) = 0;
  // Connects and starts the adapter's own receive tasks, then returns; the context bounds them.
  virtual Status Start(const Context& ctx) = 0;
  virtual Status Stop() = 0;
};

// Adapters that can mark a user's message as being worked on implement this too.
class PendingReactionAdapter {
 public:
  virtual ~PendingReactionAdapter() = default;
  virtual Status AddPendingReaction(const Context& ctx, const std::string& message_id) = 0;
};

// The code of a token check that asked nothing: the app id or the secret is not configured.
inline constexpr std::string_view kNoCredentialsCode = "bot_no_credentials";

// Adapters whose platform hands out access tokens implement this too: one token request as
// Start makes it, for the doctor's online check.
class TokenCheckingAdapter {
 public:
  virtual ~TokenCheckingAdapter() = default;
  virtual Status CheckToken(const Context& ctx) = 0;
};

struct AdapterBinding {
  std::string ID;
  std::string Domain;
  std::string Platform;
  std::shared_ptr<bot::Adapter> Adapter;
};

// What the gateway drives one chat's session through: the controller operations it calls.
class BotController {
 public:
  virtual ~BotController() = default;
  virtual Status RunTurn(const Context& ctx, const std::string& input) = 0;
  virtual void Approve(const std::string& id, bool allow, bool session, bool persist) = 0;
  virtual void AnswerQuestion(const std::string& id, std::vector<event::AskAnswer> answers) = 0;
  virtual Status NewSession() = 0;
  // Continues the conversation of the session file at `path` (a chat reopened after a restart
  // or after it was closed for being idle).
  virtual Status Resume(const std::string& path) = 0;
  virtual std::string SessionPath() const = 0;
  virtual void SetToolApprovalMode(const std::string& mode) = 0;
  virtual std::string ToolApprovalMode() const = 0;
  virtual void EnableInteractiveApproval() = 0;
  virtual void EnsureSessionPath() = 0;
  virtual void Close() = 0;
};

// What one chat's controller is built with.
struct ControllerRequest {
  std::string Model;
  int64_t MaxSteps = 0;
  std::string WorkspaceRoot;
  std::string SessionDir;
  std::chrono::milliseconds ApprovalTimeout{0};  // 0: no limit
  event::SinkPtr Sink;
  std::vector<std::string> HiddenPlaces;  // boot::Options::HiddenPlaces
  std::string KnowledgeBaseSettings;      // boot::Options::KnowledgeBaseSettings
};
using ControllerBuilder =
    std::function<Result<std::shared_ptr<BotController>>(const Context&, const ControllerRequest&)>;

struct GatewayConfig {
  std::string Model;
  std::string ToolApprovalMode;
  int64_t MaxSteps = 0;
  // 0: 30 minutes; negative: no limit.
  std::chrono::milliseconds ApprovalTimeout{0};
  std::string WorkspaceRoot;
  // Places no chat's conversation may read or list (the lawyers' own folders, the program's),
  // beside what the sandbox hides (boot::Options::HiddenPlaces).
  std::vector<std::string> HiddenPlaces;
  std::string KnowledgeBaseSettings;  // the one the chats' conversations use; empty: the login's
  std::map<std::string, ChannelConfig> Channels;            // by platform
  std::map<std::string, ChannelConfig> ConnectionChannels;  // by connection id
  AllowlistConfig Allowlist;
  std::map<std::string, bool> Enabled;  // platforms whose adapters start
  std::chrono::milliseconds Debounce{0};  // 0 or less: 1.5 s
  // Told off the dispatch path, in order, on one task of the gateway's.
  std::function<void(const InboundMessage&)> OnInbound;
  std::function<Status(const InboundMessage&, const std::string& session)> OnSessionReady;
  // The session file a chat's mapping names, for the chat's first turn after a start; empty:
  // none.
  std::function<std::string(const InboundMessage&)> SessionForChat;
  // A chat session without a turn for this long is closed (and reopened from its file when the
  // chat writes again); 0: 30 minutes.
  std::chrono::milliseconds IdleSessionTimeout{0};
  // At most this many chat sessions are open; past it the longest idle is closed. 0: 128.
  size_t MaxOpenSessions = 0;
  // How a chat's controller is made (the assembly, or a test's fake).
  ControllerBuilder BuildController;
  NowFunc Now;  // empty: the steady clock
};

struct RetryConfig {
  std::chrono::milliseconds InitialDelay{0};  // 0 or less: 1 s
  std::chrono::milliseconds MaxDelay{0};      // 0 or less: 30 s
  std::chrono::milliseconds ResetAfter{0};    // 0 or less: 60 s
};

// Waits `d` unless the context ends first: true when the whole time passed.
bool SleepCtx(const Context& ctx, std::chrono::milliseconds d);

// How RunWithRetry waits and reads the time; tests replace both.
struct RetryHooks {
  std::function<bool(const Context&, std::chrono::milliseconds)> sleep = SleepCtx;
  NowFunc now;
};

// Runs `attempt` (one platform connection held open) again and again until the context ends,
// with a doubling delay between attempts that falls back after a connection that lasted.
void RunWithRetry(const Context& ctx, std::string_view component, std::string_view name,
                  RetryConfig retry, const std::function<Status(const Context&)>& attempt,
                  const RetryHooks& hooks = {});

}  // namespace vusk::bot
