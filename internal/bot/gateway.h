// BotGateway: what a front end runs chat bots with. It starts the adapters of the enabled
// platforms, reads each adapter's inbound queue on a dispatch task of its own, lets through only
// senders the allowlist names, turns reply shortcuts into commands, answers the chat commands,
// and runs ordinary messages as turns of one agent session per chat, one turn at a time, with
// what arrives meanwhile merged into one follow-up turn.
//
// Invariants: only an owner (a sender whose own id the platform's user list names) changes the
// tool-approval mode from a chat; a pending approval or question is decided only by the member
// whose turn asked it, and leaves with that turn. No lock of the gateway is held while an
// adapter, a controller or a front end's callback runs.
//
//   bot::BotGateway gw(cfg, bindings);
//   VUSK_TRY(gw.Start(ctx));  ...  gw.Stop();
#pragma once

#include <atomic>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/bot/message.h"
#include "internal/bot/session_key.h"

namespace vusk::bot {

inline constexpr std::string_view kNotAllowedText = "抱歉，您没有使用此 bot 的权限。";
inline constexpr std::string_view kNoMatchingOperationText =
    "没有找到可匹配的待处理操作。请重新触发一次操作后回复编号，或按消息中的 ID 使用 /approve、/deny 或 /answer。";
inline constexpr std::chrono::minutes defaultBotApprovalTimeout{30};

// The chat's event receiver: passes events on to the running turn's render sink, drops them
// while no turn runs.
class sessionEventSink : public event::Sink {
 public:
  void Emit(const event::Event& e) override;
  void setTarget(event::SinkPtr target);

 private:
  std::shared_mutex mu_;  // guards target_
  event::SinkPtr target_;
};

class BotGateway {
 public:
  BotGateway(GatewayConfig cfg, std::vector<AdapterBinding> bindings);
  ~BotGateway();
  BotGateway(const BotGateway&) = delete;
  BotGateway& operator=(const BotGateway&) = delete;

  Status Start(const Context& ctx);
  // Closes every chat session and stops the started adapters.
  void Stop();
  size_t AdapterCount() const;
  std::vector<Error> StartErrors() const;

  // Whether the sender may use the bot; whether they may change its tool-approval mode (their
  // own id, not an operator's for them, stands in the platform's user list).
  bool checkAllowlist(const InboundMessage& m) const;
  bool isOwner(const InboundMessage& m) const;

 private:
  // The chat's tool-approval mode (its session's, else what a new session would get).
  std::string currentToolApprovalMode(const std::string& key, const InboundMessage& m);
  // Model, workspace root and mode a new session of the chat gets; the caller holds mu_.
  ControllerRequest sessionOptionsForMessage(const InboundMessage& m, std::string* mode);

  struct pendingApproval {
    event::Approval approval;
    std::string requester;
    uint64_t turn = 0;
  };
  struct pendingAsk {
    std::vector<event::AskQuestion> questions;
    std::string requester;
    uint64_t turn = 0;
  };
  struct sessionState {
    std::shared_ptr<BotController> ctrl;
    std::shared_ptr<sessionEventSink> sink;
    std::function<void()> cancel;
    std::map<std::string, pendingApproval> pendingApprovals;
    std::map<std::string, pendingAsk> pendingAsks;
    std::string lastApprovalID, lastAskID;
    Clock::time_point createdAt, lastActive;
  };

  void dispatchLoop(const Context& ctx, const AdapterBinding& binding);
  void handleMessage(const Context& ctx, const AdapterBinding& binding, InboundMessage m);
  void handleSlashCommand(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                          const InboundMessage& m);
  void handleDecision(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                      const InboundMessage& m, bool allow);
  void handleAnswer(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                    const InboundMessage& m);
  void handleMode(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                  const InboundMessage& m);
  Status setToolApprovalModeForMessage(const std::string& key, const InboundMessage& m, const std::string& mode);
  void updateToolApprovalModeDefaultLocked(const InboundMessage& m, const std::string& mode);
  std::string currentPendingApprovalID(const std::string& key, const std::string& actor);
  std::string currentPendingAskID(const std::string& key, const std::string& actor);
  void startTurnTask(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                     const InboundMessage& m);
  void runTurn(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
               InboundMessage m);
  void runOneTurn(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                  const InboundMessage& m);
  std::shared_ptr<sessionState> getOrCreateSession(const Context& ctx, const std::string& key,
                                                   const InboundMessage& m);
  void rememberSessionReady(const InboundMessage& m, const std::shared_ptr<BotController>& ctrl);
  Status sendText(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const InboundMessage& m,
                  const std::string& text);
  std::chrono::milliseconds approvalTimeout() const;
  Clock::time_point Now() const { return now_(); }

  GatewayConfig cfg_;
  NowFunc now_;
  std::vector<AdapterBinding> adapters_;
  SessionManager sessions_;
  std::vector<Error> startErr_;
  std::map<std::string, std::set<std::string>> allowlist_, groupAllowlist_;

  std::mutex mu_;  // guards controllers_, every sessionState's fields, the mode defaults of cfg_
  std::map<std::string, std::shared_ptr<sessionState>> controllers_;
  std::atomic<uint64_t> turnCounter_{0};

  std::function<void()> cancel_;  // ends everything Start began
  std::mutex tasks_mu_;  // guards tasks_
  std::vector<std::thread> dispatchTasks_;
  std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> turnTasks_;
};

// Who acted: the operator when one is named, else the sender.
std::string actingID(const InboundMessage& m);

}  // namespace vusk::bot
