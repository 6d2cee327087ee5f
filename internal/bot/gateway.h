// BotGateway: what a front end runs chat bots with. It starts the adapters of the enabled
// platforms, reads each adapter's inbound queue on a dispatch task of its own, lets through only
// senders the allowlist names, turns reply shortcuts into commands, answers the chat commands,
// and runs ordinary messages as turns of one agent session per chat, one turn at a time, with
// what arrives meanwhile merged into one follow-up turn.
//
// Invariants: only an owner (a sender whose own id the platform's user list names) changes the
// tool-approval mode from a chat, and only that chat's; a pending approval or question is
// decided only by the member whose turn asked it, and leaves with that turn. "/new" starts a new
// session only once the cancelled turn has ended, and says so when it could not. Idle chat
// sessions are closed and reopened from their file, so open sessions stay bounded. No lock of
// the gateway is held while an adapter, a controller or a front end's callback runs.
//
//   bot::BotGateway gw(cfg, bindings);
//   VUSK_TRY(gw.Start(ctx));  ...  gw.Stop();
#pragma once

#include <atomic>
#include <condition_variable>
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
inline constexpr std::chrono::minutes kDefaultIdleSessionTimeout{30};
inline constexpr size_t kDefaultMaxOpenSessions = 128;
// An unlisted sender is told once in this time; later messages are only logged.
inline constexpr std::chrono::minutes kRefusalInterval{10};
// How long "/new" waits for the cancelled turn to end.
inline constexpr std::chrono::seconds kNewSessionWait{15};
inline constexpr std::string_view kNewSessionText = "已开始新会话。";
inline constexpr std::string_view kNewSessionFailedText =
    "未开始新会话：上一个任务没有及时结束，当前仍是原来的会话。请稍后再发送 /new。";
inline constexpr std::string_view kModeScopeText = "（只对当前聊天生效；其他聊天和连接的默认模式不变。）";
inline constexpr std::string_view kResumeFailedText = "⚠️ 未能打开这个聊天之前的会话，已开始新会话。";
inline constexpr std::string_view kQueueFullText = "⚠️ 当前任务尚未结束，等待处理的消息太多，这条消息未处理。";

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
  // The chat's tool-approval mode (its session's, else its own choice, else what a new session
  // would get).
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
  // A "/new" waiting for the cancelled turn to end.
  struct resetRequest {
    Context ctx;
    std::shared_ptr<Adapter> adapter;
    InboundMessage message;
    uint64_t id = 0;  // which "/new" waits; 0 for one run at once
  };
  struct sessionState {
    std::shared_ptr<BotController> ctrl;
    std::shared_ptr<sessionEventSink> sink;
    std::function<void()> cancel;
    std::map<std::string, pendingApproval> pendingApprovals;
    std::map<std::string, pendingAsk> pendingAsks;
    std::string lastApprovalID, lastAskID;
    Clock::time_point createdAt, lastActive;
    std::optional<resetRequest> reset;
  };
  // What the gateway keeps of a chat beyond its open session: the session file it continues
  // and the mode its owner chose.
  struct chatMemory {
    std::string sessionPath;
    std::string mode;
    bool fresh = false;  // "/new" with no open session: do not reopen the mapped file
    Clock::time_point lastSeen;
  };

  void dispatchLoop(const Context& ctx, const AdapterBinding& binding);
  void handleMessage(const Context& ctx, const AdapterBinding& binding, InboundMessage m);
  // Whether the unlisted sender is told now (once per kRefusalInterval).
  bool refuseLoudly(const InboundMessage& m);
  void handleSlashCommand(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                          const InboundMessage& m);
  void handleNewSession(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                        const InboundMessage& m);
  // Runs a "/new" that waited for the turn (the turn task, once its turn ended).
  void finishPendingReset(const std::string& key, const std::shared_ptr<sessionState>& st);
  // Starts the chat's new session and tells the chat whether it did.
  void runReset(const std::string& key, const std::shared_ptr<sessionState>& st, const resetRequest& r);
  // Keeps chats_ bounded: the longest unseen chats without an open session are forgotten.
  void forgetOldChatsLocked();
  void handleDecision(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                      const InboundMessage& m, bool allow);
  void handleAnswer(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                    const InboundMessage& m);
  void handleMode(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                  const InboundMessage& m);
  void setToolApprovalModeForMessage(const std::string& key, const std::string& mode);
  std::string currentPendingApprovalID(const std::string& key, const std::string& actor);
  std::string currentPendingAskID(const std::string& key, const std::string& actor);
  // Runs `task` on a task the destructor joins.
  void startTask(std::function<void()> task);
  void startTurnTask(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                     const InboundMessage& m);
  void runTurn(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
               InboundMessage m);
  void runOneTurn(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                  const InboundMessage& m);
  // The chat's state; `resume_failed` tells whether the session it should continue could not be
  // opened.
  std::shared_ptr<sessionState> getOrCreateSession(const Context& ctx, const std::string& key,
                                                   const InboundMessage& m, bool* resume_failed);
  void rememberSessionReady(const std::string& key, const InboundMessage& m,
                            const std::shared_ptr<BotController>& ctrl);
  // Closes the sessions idle longer than the time-out, and the longest idle past the limit.
  void closeIdleSessions();
  void idleLoop(const Context& ctx);
  // Queues a front end's callback for the notice task; dropped (and logged) when it is full.
  void notify(std::function<void()> call);
  void noticeLoop(const Context& ctx);
  // Runs a courtesy call to the platform (the "on it" reaction, a refusal) on the courtesy
  // task: such a call may hang up to its deadline, and the dispatch task, which carries every
  // approval, answer and "/stop" of the connection, must not wait for it. Dropped (and logged)
  // when the queue is full.
  void courtesy(std::function<void()> call, std::string_view what);
  void courtesyLoop(const Context& ctx);
  // Marks the message as being worked on, through the courtesy task.
  void addPendingReaction(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const InboundMessage& m);
  Status sendText(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const InboundMessage& m,
                  const std::string& text);
  std::chrono::milliseconds approvalTimeout() const;
  std::chrono::milliseconds idleSessionTimeout() const;
  Clock::time_point Now() const { return now_(); }

  GatewayConfig cfg_;
  NowFunc now_;
  std::vector<AdapterBinding> adapters_;
  SessionManager sessions_;
  std::vector<Error> startErr_;
  std::map<std::string, std::set<std::string>> allowlist_, groupAllowlist_;

  // guards controllers_, closing_, chats_, resetCounter_, stopping_, every sessionState's fields
  std::mutex mu_;
  std::condition_variable stateCv_;  // a reset resolved, a closing session closed
  std::map<std::string, std::shared_ptr<sessionState>> controllers_;
  std::set<std::string> closing_;  // keys whose idle session is being closed
  std::map<std::string, chatMemory> chats_;
  uint64_t resetCounter_ = 0;
  bool stopping_ = false;
  std::atomic<uint64_t> turnCounter_{0};

  std::mutex refusedMu_;  // guards refused_
  std::map<std::string, Clock::time_point> refused_;

  std::shared_ptr<Channel<std::function<void()>>> notices_;
  std::shared_ptr<Channel<std::function<void()>>> courtesies_;

  std::function<void()> cancel_;  // ends everything Start began
  std::mutex tasks_mu_;  // guards tasks_
  std::vector<std::thread> dispatchTasks_;
  std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> turnTasks_;
};

// Who acted: the operator when one is named, else the sender.
std::string actingID(const InboundMessage& m);
// A group member's display name as the turn input shows it: one line, no brackets of its own,
// at most 64 characters.
std::string speakerName(std::string_view name);

}  // namespace vusk::bot
