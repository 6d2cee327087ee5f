// One chat's turns: its session (a controller built the first time the chat sends an ordinary
// message), the render sink of each turn, the pending approvals and questions a turn asks, and
// the follow-up turns of what arrived meanwhile.
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/bot/commands.h"
#include "internal/bot/gateway.h"
#include "internal/bot/render.h"
#include "internal/config/paths.h"

namespace vusk::bot {
namespace {

constexpr std::string_view kLog = "bot_gateway";

std::string botSessionDir(const std::string& root) {
  if (!TrimSpace(root).empty()) {
    std::string project = config::ProjectSessionDir(root);
    if (!project.empty()) return project;
  }
  return config::SessionDir();
}

}  // namespace

std::chrono::milliseconds BotGateway::approvalTimeout() const {
  if (cfg_.ApprovalTimeout < std::chrono::milliseconds::zero()) return std::chrono::milliseconds::zero();
  if (cfg_.ApprovalTimeout == std::chrono::milliseconds::zero()) return defaultBotApprovalTimeout;
  return cfg_.ApprovalTimeout;
}

// The caller holds mu_.
ControllerRequest BotGateway::sessionOptionsForMessage(const InboundMessage& m, std::string* mode) {
  ControllerRequest req;
  req.Model = cfg_.Model;
  req.WorkspaceRoot = cfg_.WorkspaceRoot;
  *mode = normalizeBotToolApprovalMode(cfg_.ToolApprovalMode);
  const ChannelConfig* ch = nullptr;
  if (auto it = cfg_.ConnectionChannels.find(m.ConnectionID); !m.ConnectionID.empty() && it != cfg_.ConnectionChannels.end()) {
    ch = &it->second;
  } else if (auto p = cfg_.Channels.find(m.Platform); p != cfg_.Channels.end()) {
    ch = &p->second;
  }
  if (ch != nullptr) {
    if (!TrimSpace(ch->Model).empty()) req.Model = std::string(TrimSpace(ch->Model));
    if (!TrimSpace(ch->WorkspaceRoot).empty()) req.WorkspaceRoot = std::string(TrimSpace(ch->WorkspaceRoot));
    if (std::string own = normalizeOptionalBotToolApprovalMode(ch->ToolApprovalMode); !own.empty()) *mode = own;
  }
  req.MaxSteps = cfg_.MaxSteps;
  req.SessionDir = botSessionDir(req.WorkspaceRoot);
  req.ApprovalTimeout = approvalTimeout();
  req.HiddenPlaces = cfg_.HiddenPlaces;
  req.KnowledgeBaseSettings = cfg_.KnowledgeBaseSettings;
  return req;
}

void BotGateway::startTurnTask(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                               const InboundMessage& m) {
  startTask([this, ctx, adapter, key, m] { runTurn(ctx, adapter, key, m); });
}

void BotGateway::startTask(std::function<void()> task) {
  std::lock_guard lock(tasks_mu_);
  // Finished turn tasks are joined here, so the list holds only running ones.
  for (auto it = turnTasks_.begin(); it != turnTasks_.end();) {
    if (it->first->load()) {
      it->second.join();
      it = turnTasks_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  turnTasks_.emplace_back(done, std::thread([task = std::move(task), done] {
                            task();
                            done->store(true);
                          }));
}

void BotGateway::runTurn(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                         InboundMessage m) {
  for (;;) {
    runOneTurn(ctx, adapter, key, m);
    std::shared_ptr<sessionState> st;
    {
      std::lock_guard lock(mu_);
      if (auto it = controllers_.find(key); it != controllers_.end()) st = it->second;
    }
    // A "/new" sent during the turn runs before what came after it.
    if (st) finishPendingReset(key, st);
    std::optional<InboundMessage> next = sessions_.Release(key);
    if (!next) return;
    log::Info(kLog, "bot pending message released",
              {{"platform", next->Platform}, {"chat_type", next->ChatType}, {"chat", hashID(next->ChatID)},
               {"session", key.substr(0, 8)}});
    m = std::move(*next);
  }
}

void BotGateway::runOneTurn(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                            const InboundMessage& m) {
  log::Info(kLog, "bot turn started",
            {{"platform", m.Platform}, {"chat_type", m.ChatType}, {"chat", hashID(m.ChatID)}, {"session", key.substr(0, 8)}});
  const std::string input = m.ChatType == kChatGroup ? "[" + speakerName(m.UserName) + "] " + m.Text : m.Text;
  bool resume_failed = false;
  std::shared_ptr<sessionState> st = getOrCreateSession(ctx, key, m, &resume_failed);
  if (!st) {
    (void)sendText(ctx, adapter, m, "内部错误：无法创建会话。");
    return;
  }
  if (resume_failed) (void)sendText(ctx, adapter, m, std::string(kResumeFailedText));
  rememberSessionReady(key, m, st->ctrl);
  (void)adapter->SendTyping(ctx, m.ChatID);

  const uint64_t turn = ++turnCounter_;
  const std::string requester = actingID(m);
  auto on_approval = [this, st, turn, requester](const event::Approval& a) {
    std::lock_guard lock(mu_);
    st->pendingApprovals[a.ID] = {a, requester, turn};
    st->lastApprovalID = a.ID;
  };
  auto on_ask = [this, st, turn, requester](const event::Ask& a) {
    std::lock_guard lock(mu_);
    st->pendingAsks[a.ID] = {a.Questions, requester, turn};
    st->lastAskID = a.ID;
  };
  // A prompt the platform did not take can be answered by nobody: it is denied (a question gets
  // no answer) at once rather than left to wait for its time-out. On a task of its own: the
  // controller may emit while it decides, into this very sink.
  auto on_undelivered = [this, st, key](const std::string& id, bool ask) {
    {
      std::lock_guard lock(mu_);
      if (ask) {
        st->pendingAsks.erase(id);
        if (st->lastAskID == id) st->lastAskID.clear();
      } else {
        st->pendingApprovals.erase(id);
        if (st->lastApprovalID == id) st->lastApprovalID.clear();
      }
    }
    log::Warn(kLog, ask ? "question not delivered; answered empty" : "approval request not delivered; denied",
              {{"session", key.substr(0, 8)}});
    startTask([ctrl = st->ctrl, id, ask] {
      if (ask) {
        ctrl->AnswerQuestion(id, {});
      } else {
        ctrl->Approve(id, false, false, false);
      }
    });
  };
  auto sink = std::make_shared<renderSink>(
      RenderTarget{ctx, adapter, m.ConnectionID, m.Domain, m.ChatID, m.ChatType, m.UserID, m.MessageID, now_},
      on_approval, on_ask, on_undelivered);
  st->sink->setTarget(sink);

  auto [turn_ctx, cancel] = Context::WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    st->cancel = cancel;
    st->lastActive = Now();
    // A "/new" came while this turn was starting: it runs nothing of the old session.
    if (st->reset) cancel();
  }
  Status result = st->ctrl->RunTurn(turn_ctx, input);
  event::Event done{.Kind = event::Kind::TurnDone};
  if (!result.ok()) done.Err = result.error();
  sink->Emit(done);
  if (!result.ok()) {
    log::Warn(kLog, "turn error", {{"session", key.substr(0, 8)}, {"err", result.error().Text()}});
  } else {
    log::Info(kLog, "bot turn completed",
              {{"platform", m.Platform}, {"chat_type", m.ChatType}, {"chat", hashID(m.ChatID)}, {"session", key.substr(0, 8)}});
  }
  cancel();
  st->sink->setTarget(nullptr);
  // What the turn asked ended with it: a later reply must not reach a stale request.
  std::lock_guard lock(mu_);
  st->lastActive = Now();
  std::erase_if(st->pendingApprovals, [&](const auto& kv) { return kv.second.turn == turn; });
  std::erase_if(st->pendingAsks, [&](const auto& kv) { return kv.second.turn == turn; });
  if (!st->pendingApprovals.contains(st->lastApprovalID)) st->lastApprovalID.clear();
  if (!st->pendingAsks.contains(st->lastAskID)) st->lastAskID.clear();
}

}  // namespace vusk::bot
