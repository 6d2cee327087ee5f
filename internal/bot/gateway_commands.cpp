// The chat commands of the gateway: stop, new session, decisions, answers, modes, status, help.
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/bot/commands.h"
#include "internal/bot/gateway.h"

namespace vusk::bot {
namespace {

constexpr std::string_view kLog = "bot_gateway";

constexpr std::string_view kHelpText =
    "可用命令:\n/stop - 停止当前任务\n/new - 开始新会话\n/reset - 重置会话\n/approve <id> - 批准操作\n"
    "/deny <id> - 拒绝操作\n/answer <id> <选项> - 回答 ask 问题\n/yolo on|off|auto|status - 切换或查看当前聊天的工具审批模式\n"
    "/mode yolo|ask|auto - 切换当前聊天的工具审批模式\n/status - 查看状态\n/help - 显示帮助\n"
    "注意：QQ 在私聊和每个群里给同一个人的 ID 不同，按私聊 ID 列出的所有者在群里不算所有者。";
constexpr std::string_view kNoPendingApprovalText = "没有找到当前会话中的待审批操作，请重新触发一次操作。";

}  // namespace

void BotGateway::handleSlashCommand(const Context& ctx, const std::shared_ptr<Adapter>& adapter,
                                    const std::string& key, const InboundMessage& m) {
  const std::string& text = m.Text;
  auto reply = [&](const std::string& t) { (void)sendText(ctx, adapter, m, t); };
  if (text.starts_with("/stop")) {
    std::function<void()> cancel;
    {
      std::lock_guard lock(mu_);
      if (auto it = controllers_.find(key); it != controllers_.end()) cancel = it->second->cancel;
    }
    if (cancel) cancel();
    sessions_.ForceRelease(key);
    reply("已停止当前任务。");
  } else if (text.starts_with("/new") || text.starts_with("/reset")) {
    handleNewSession(ctx, adapter, key, m);
  } else if (text.starts_with("/approve")) {
    handleDecision(ctx, adapter, key, m, true);
  } else if (text.starts_with("/deny")) {
    handleDecision(ctx, adapter, key, m, false);
  } else if (text.starts_with("/answer")) {
    handleAnswer(ctx, adapter, key, m);
  } else if (text.starts_with("/yolo") || text.starts_with("/mode")) {
    handleMode(ctx, adapter, key, m);
  } else if (text.starts_with("/status")) {
    size_t states = 0;
    {
      std::lock_guard lock(mu_);
      states = controllers_.size();
    }
    reply("活跃任务数: " + std::to_string(sessions_.ActiveCount()) + "\n保留会话数: " + std::to_string(states) +
          "\n工具审批模式: " + toolApprovalModeLabel(currentToolApprovalMode(key, m)));
  } else if (text.starts_with("/help")) {
    reply(std::string(kHelpText));
  }
}

// ---- New session --------------------------------------------------------------------------

void BotGateway::handleNewSession(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                                  const InboundMessage& m) {
  std::shared_ptr<sessionState> st;
  std::function<void()> cancel;
  uint64_t waiting = 0;
  bool waited_for = false;  // an earlier "/new" of the chat already waits for the turn
  {
    std::lock_guard lock(mu_);
    if (auto it = controllers_.find(key); it != controllers_.end()) st = it->second;
    if (!st) {
      // No open session: the chat's next turn starts afresh instead of reopening its file.
      chatMemory& chat = chats_[key];
      chat.sessionPath.clear();
      chat.fresh = true;
      chat.lastSeen = Now();
    } else if (sessions_.IsActive(key)) {
      // The turn ends first; its task then starts the new session (or the deadline says it did
      // not). A "/new" that comes while one already waits takes its place, on the same task:
      // a flood never makes a task per message.
      waited_for = st->reset.has_value();
      if (waited_for) {
        waiting = st->reset->id;
        st->reset = resetRequest{ctx, adapter, m, waiting};
      } else {
        waiting = ++resetCounter_;
        st->reset = resetRequest{ctx, adapter, m, waiting};
      }
      cancel = st->cancel;
    }
  }
  if (!st) {
    (void)sendText(ctx, adapter, m, std::string(kNewSessionText));
    return;
  }
  if (waiting == 0) {
    runReset(key, st, resetRequest{ctx, adapter, m, 0});
    return;
  }
  sessions_.DropPending(key);
  if (cancel) cancel();
  if (waited_for) return;
  startTask([this, key, st, waiting] {
    std::unique_lock lock(mu_);
    if (stateCv_.wait_for(lock, kNewSessionWait, [&] { return stopping_ || !st->reset || st->reset->id != waiting; })) {
      return;
    }
    resetRequest r = std::move(*st->reset);
    st->reset.reset();
    lock.unlock();
    log::Warn(kLog, "new session not started: the cancelled turn did not end in time", {{"session", key.substr(0, 8)}});
    (void)sendText(r.ctx, r.adapter, r.message, std::string(kNewSessionFailedText));
  });
}

void BotGateway::finishPendingReset(const std::string& key, const std::shared_ptr<sessionState>& st) {
  std::optional<resetRequest> r;
  {
    std::lock_guard lock(mu_);
    r.swap(st->reset);
  }
  if (!r) return;
  runReset(key, st, *r);
  stateCv_.notify_all();
}

void BotGateway::runReset(const std::string& key, const std::shared_ptr<sessionState>& st, const resetRequest& r) {
  Status done = st->ctrl->NewSession();
  if (!done.ok()) {
    log::Warn(kLog, "new session failed", {{"session", key.substr(0, 8)}, {"err", done.error().Text()}});
    (void)sendText(r.ctx, r.adapter, r.message, std::string(kNewSessionFailedText));
    return;
  }
  st->ctrl->EnsureSessionPath();
  {
    std::lock_guard lock(mu_);
    st->pendingApprovals.clear();
    st->pendingAsks.clear();
    st->lastApprovalID.clear();
    st->lastAskID.clear();
  }
  rememberSessionReady(key, r.message, st->ctrl);
  (void)sendText(r.ctx, r.adapter, r.message, std::string(kNewSessionText));
}

// ---- Decisions and answers ----------------------------------------------------------------

void BotGateway::handleDecision(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                                const InboundMessage& m, bool allow) {
  const std::vector<std::string_view> fields = SplitFields(m.Text);
  if (fields.size() < 2) {
    (void)sendText(ctx, adapter, m, allow ? "用法: /approve <id>" : "用法: /deny <id>");
    return;
  }
  const std::string id(fields[1]);
  std::shared_ptr<BotController> ctrl;
  bool pending = false;
  {
    std::lock_guard lock(mu_);
    auto it = controllers_.find(key);
    if (it != controllers_.end() && it->second->ctrl) {
      sessionState& st = *it->second;
      ctrl = st.ctrl;
      auto p = st.pendingApprovals.find(id);
      if (p != st.pendingApprovals.end() && p->second.requester == actingID(m)) {
        pending = true;
        st.pendingApprovals.erase(p);
        if (st.lastApprovalID == id) st.lastApprovalID = st.pendingApprovals.empty() ? "" : st.pendingApprovals.begin()->first;
      }
    }
  }
  if (!ctrl) {
    (void)sendText(ctx, adapter, m, std::string(kNoPendingApprovalText));
    return;
  }
  if (!pending) {
    (void)sendText(ctx, adapter, m, std::string(kNoMatchingOperationText));
    return;
  }
  ctrl->Approve(id, allow, false, false);
  (void)sendText(ctx, adapter, m, allow ? "已批准。" : "已拒绝。");
}

void BotGateway::handleAnswer(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                              const InboundMessage& m) {
  const std::vector<std::string_view> fields = SplitFields(m.Text);
  if (fields.size() < 3) {
    (void)sendText(ctx, adapter, m, "用法: /answer <id> <选项或 q1=选项;q2=选项>");
    return;
  }
  const std::string id(fields[1]);
  std::vector<std::string> rest(fields.begin() + 2, fields.end());
  const std::string raw(TrimSpace(Join(rest, " ")));
  std::shared_ptr<BotController> ctrl;
  std::optional<std::vector<event::AskQuestion>> questions;
  {
    std::lock_guard lock(mu_);
    auto it = controllers_.find(key);
    if (it != controllers_.end()) {
      sessionState& st = *it->second;
      ctrl = st.ctrl;
      auto p = st.pendingAsks.find(id);
      if (p != st.pendingAsks.end() && p->second.requester == actingID(m)) {
        questions = std::move(p->second.questions);
        st.pendingAsks.erase(p);
        if (st.lastAskID == id) st.lastAskID = st.pendingAsks.empty() ? "" : st.pendingAsks.begin()->first;
      }
    }
  }
  if (!ctrl) {
    (void)sendText(ctx, adapter, m, "没有找到当前会话。");
    return;
  }
  if (!questions) {
    (void)sendText(ctx, adapter, m, std::string(kNoMatchingOperationText));
    return;
  }
  ctrl->AnswerQuestion(id, parseAskAnswers(*questions, raw));
  (void)sendText(ctx, adapter, m, "已提交回答。");
}

std::string BotGateway::currentPendingApprovalID(const std::string& key, const std::string& actor) {
  std::lock_guard lock(mu_);
  auto it = controllers_.find(key);
  if (it == controllers_.end()) return "";
  const sessionState& st = *it->second;
  auto last = st.pendingApprovals.find(st.lastApprovalID);
  if (!st.lastApprovalID.empty() && last != st.pendingApprovals.end() && last->second.requester == actor) {
    return st.lastApprovalID;
  }
  for (const auto& [id, p] : st.pendingApprovals) {
    if (p.requester == actor) return id;
  }
  return "";
}

std::string BotGateway::currentPendingAskID(const std::string& key, const std::string& actor) {
  std::lock_guard lock(mu_);
  auto it = controllers_.find(key);
  if (it == controllers_.end()) return "";
  const sessionState& st = *it->second;
  auto last = st.pendingAsks.find(st.lastAskID);
  if (!st.lastAskID.empty() && last != st.pendingAsks.end() && last->second.requester == actor) {
    return askQuestionsSupportNumericShortcut(last->second.questions) ? st.lastAskID : "";
  }
  std::string only;
  int count = 0;
  for (const auto& [id, p] : st.pendingAsks) {
    if (p.requester != actor || !askQuestionsSupportNumericShortcut(p.questions)) continue;
    only = id;
    ++count;
  }
  return count == 1 ? only : "";
}

// ---- Tool-approval modes ------------------------------------------------------------------

void BotGateway::handleMode(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const std::string& key,
                            const InboundMessage& m) {
  const ModeCommand cmd = parseToolApprovalModeCommand(m.Text);
  if (!cmd.ok) {
    (void)sendText(ctx, adapter, m, std::string(kModeUsage));
    return;
  }
  if (cmd.statusOnly) {
    (void)sendText(ctx, adapter, m,
                   "当前工具审批模式：" + toolApprovalModeLabel(currentToolApprovalMode(key, m)) +
                       "\n用法：/yolo on|off|auto|status，或 /mode yolo|ask|auto");
    return;
  }
  // A mode lets tool calls run unasked in this chat.
  if (!isOwner(m)) {
    log::Info(kLog, "mode change refused", {{"platform", m.Platform}, {"user", hashID(m.UserID)}});
    (void)sendText(ctx, adapter, m, std::string(kNotAllowedText));
    return;
  }
  setToolApprovalModeForMessage(key, cmd.mode);
  (void)sendText(ctx, adapter, m, toolApprovalModeChangedText(cmd.mode) + "\n" + std::string(kModeScopeText));
}

void BotGateway::setToolApprovalModeForMessage(const std::string& key, const std::string& raw_mode) {
  const std::string mode = normalizeBotToolApprovalMode(raw_mode);
  std::shared_ptr<BotController> ctrl;
  {
    std::lock_guard lock(mu_);
    if (auto it = controllers_.find(key); it != controllers_.end()) ctrl = it->second->ctrl;
    chatMemory& chat = chats_[key];
    chat.mode = mode;
    chat.lastSeen = Now();
    forgetOldChatsLocked();
  }
  if (ctrl) ctrl->SetToolApprovalMode(mode);
}

std::string BotGateway::currentToolApprovalMode(const std::string& key, const InboundMessage& m) {
  std::shared_ptr<BotController> ctrl;
  {
    std::lock_guard lock(mu_);
    if (auto it = controllers_.find(key); it != controllers_.end()) ctrl = it->second->ctrl;
  }
  if (ctrl) return ctrl->ToolApprovalMode();
  std::string mode;
  std::lock_guard lock(mu_);
  if (auto it = chats_.find(key); it != chats_.end() && !it->second.mode.empty()) return it->second.mode;
  sessionOptionsForMessage(m, &mode);
  return mode;
}

}  // namespace vusk::bot
