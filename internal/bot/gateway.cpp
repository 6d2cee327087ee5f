#include "internal/bot/gateway.h"

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/bot/commands.h"
#include "internal/bot/render.h"

namespace vusk::bot {
namespace {

constexpr std::string_view kLog = "bot_gateway";

std::vector<AdapterBinding> normalizeAdapterBindings(std::vector<AdapterBinding> in) {
  std::vector<AdapterBinding> out;
  for (AdapterBinding& b : in) {
    if (!b.Adapter) continue;
    if (b.Platform.empty()) b.Platform = b.Adapter->Platform();
    b.ID = std::string(TrimSpace(b.ID));
    if (b.ID.empty()) b.ID = std::string(TrimSpace(b.Platform));
    b.Domain = std::string(TrimSpace(b.Domain));
    out.push_back(std::move(b));
  }
  return out;
}

bool chatUsesGroupAllowlist(std::string_view chat_type) {
  return chat_type == kChatGroup || chat_type == kChatGuild || chat_type == kChatThread;
}

constexpr std::string_view kHelpText =
    "可用命令:\n/stop - 停止当前任务\n/new - 开始新会话\n/reset - 重置会话\n/approve <id> - 批准操作\n"
    "/deny <id> - 拒绝操作\n/answer <id> <选项> - 回答 ask 问题\n/yolo on|off|auto|status - 切换或查看工具审批模式\n"
    "/mode yolo|ask|auto - 切换工具审批模式\n/status - 查看状态\n/help - 显示帮助";
constexpr std::string_view kNoPendingApprovalText = "没有找到当前会话中的待审批操作，请重新触发一次操作。";

}  // namespace

std::string actingID(const InboundMessage& m) { return m.OperatorID.empty() ? m.UserID : m.OperatorID; }

void sessionEventSink::Emit(const event::Event& e) {
  event::SinkPtr target;
  {
    std::shared_lock lock(mu_);
    target = target_;
  }
  if (target) target->Emit(e);
}

void sessionEventSink::setTarget(event::SinkPtr target) {
  std::unique_lock lock(mu_);
  target_ = std::move(target);
}

BotGateway::BotGateway(GatewayConfig cfg, std::vector<AdapterBinding> bindings)
    : cfg_(std::move(cfg)),
      now_(cfg_.Now ? cfg_.Now : NowFunc(Clock::now)),
      adapters_(normalizeAdapterBindings(std::move(bindings))),
      sessions_(cfg_.Debounce <= std::chrono::milliseconds::zero() ? std::chrono::milliseconds(1500) : cfg_.Debounce,
                now_) {
  for (std::string_view p : {kQQ, kFeishu, kWeixin}) {
    std::set<std::string>& users = allowlist_[std::string(p)];
    if (!cfg_.Allowlist.Enabled) continue;
    if (auto it = cfg_.Allowlist.Users.find(std::string(p)); it != cfg_.Allowlist.Users.end())
      users.insert(it->second.begin(), it->second.end());
    if (auto it = cfg_.Allowlist.Groups.find(std::string(p)); it != cfg_.Allowlist.Groups.end())
      groupAllowlist_[std::string(p)].insert(it->second.begin(), it->second.end());
  }
}

BotGateway::~BotGateway() {
  if (cancel_) cancel_();
  std::vector<std::thread> dispatch;
  std::list<std::pair<std::shared_ptr<std::atomic<bool>>, std::thread>> turns;
  {
    std::lock_guard lock(tasks_mu_);
    dispatch.swap(dispatchTasks_);
    turns.swap(turnTasks_);
  }
  for (std::thread& t : dispatch) t.join();
  for (auto& [done, t] : turns) t.join();
  // Turn tasks started after the swap (a dispatch task handing off its last message).
  std::lock_guard lock(tasks_mu_);
  for (auto& [done, t] : turnTasks_) t.join();
}

Status BotGateway::Start(const Context& parent) {
  auto [ctx, cancel] = Context::WithCancel(parent);
  cancel_ = cancel;
  std::vector<AdapterBinding> started;
  for (const AdapterBinding& b : adapters_) {
    auto on = cfg_.Enabled.find(b.Platform);
    if (on == cfg_.Enabled.end() || !on->second) {
      log::Info(kLog, "platform disabled, skipping", {{"platform", b.Platform}, {"connection", b.ID}});
      continue;
    }
    log::Info(kLog, "starting adapter", {{"platform", b.Platform}, {"connection", b.ID}, {"domain", b.Domain}});
    Status st = b.Adapter->Start(ctx);
    if (!st.ok()) {
      Error err = Error::Wrap("start adapter " + b.ID, st.error());
      log::Warn(kLog, "adapter start failed",
                {{"platform", b.Platform}, {"connection", b.ID}, {"domain", b.Domain}, {"err", st.error().Text()}});
      startErr_.push_back(err);
      continue;
    }
    started.push_back(b);
  }
  adapters_ = std::move(started);
  if (adapters_.empty() && !startErr_.empty()) {
    std::vector<std::string> texts;
    for (const Error& e : startErr_) texts.push_back(e.Text());
    return Error::New(Join(texts, "\n"));
  }
  std::lock_guard lock(tasks_mu_);
  for (const AdapterBinding& b : adapters_) {
    dispatchTasks_.emplace_back([this, ctx = ctx, b] { dispatchLoop(ctx, b); });
  }
  return Ok();
}

void BotGateway::Stop() {
  std::vector<std::shared_ptr<sessionState>> states;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, st] : controllers_) states.push_back(st);
    controllers_.clear();
  }
  for (const auto& st : states) {
    if (st->cancel) st->cancel();
    if (st->ctrl) st->ctrl->Close();
  }
  for (const AdapterBinding& b : adapters_) {
    Status st = b.Adapter->Stop();
    if (!st.ok()) {
      log::Warn(kLog, "error stopping adapter", {{"platform", b.Platform}, {"connection", b.ID}, {"err", st.error().Text()}});
    }
  }
}

size_t BotGateway::AdapterCount() const { return adapters_.size(); }
std::vector<Error> BotGateway::StartErrors() const { return startErr_; }

void BotGateway::dispatchLoop(const Context& ctx, const AdapterBinding& binding) {
  while (!ctx.Done()) {
    std::shared_ptr<Channel<InboundMessage>> queue = binding.Adapter->Messages();
    if (!queue) return;
    std::optional<InboundMessage> m = queue->Recv(ctx);
    if (!m) return;
    handleMessage(ctx, binding, std::move(*m));
  }
}

bool BotGateway::checkAllowlist(const InboundMessage& m) const {
  if (cfg_.Allowlist.AllowAll) return true;
  if (!cfg_.Allowlist.Enabled) return false;
  auto users = allowlist_.find(m.Platform);
  if (users == allowlist_.end() || !users->second.contains(actingID(m))) return false;
  if (chatUsesGroupAllowlist(m.ChatType)) {
    auto groups = groupAllowlist_.find(m.Platform);
    if (groups != groupAllowlist_.end() && !groups->second.empty() && !groups->second.contains(m.ChatID)) return false;
  }
  return true;
}

bool BotGateway::isOwner(const InboundMessage& m) const {
  if (!m.OperatorID.empty() && m.OperatorID != m.UserID) return false;
  auto users = allowlist_.find(m.Platform);
  return users != allowlist_.end() && users->second.contains(m.UserID);
}

void BotGateway::handleMessage(const Context& ctx, const AdapterBinding& binding, InboundMessage m) {
  m.Platform = binding.Platform;
  if (m.ConnectionID.empty()) m.ConnectionID = binding.ID;
  if (m.Domain.empty()) m.Domain = binding.Domain;
  const std::string key = BuildSessionKey(m.Session());
  log::Info(kLog, "bot inbound message",
            {{"platform", m.Platform}, {"connection", m.ConnectionID}, {"domain", m.Domain}, {"chat_type", m.ChatType},
             {"chat", hashID(m.ChatID)}, {"user", hashID(m.UserID)}, {"operator", hashID(m.OperatorID)},
             {"thread", hashID(m.ThreadID)}, {"message", hashID(m.MessageID)},
             {"text_chars", std::to_string(runeCount(m.Text))}, {"session", key.substr(0, 8)}});
  const std::shared_ptr<Adapter>& adapter = binding.Adapter;
  if (!checkAllowlist(m)) {
    log::Info(kLog, "user not in allowlist", {{"platform", m.Platform}, {"connection", m.ConnectionID}, {"user", hashID(m.UserID)}});
    (void)sendText(ctx, adapter, m, std::string(kNotAllowedText));
    return;
  }
  if (cfg_.OnInbound) cfg_.OnInbound(m);

  const std::string actor = actingID(m);
  std::string id;
  if (auto cmd = approvalShortcutCommand(m.Text); cmd && !(id = currentPendingApprovalID(key, actor)).empty()) {
    m.Text = *cmd + " " + id;
  } else if (auto answer = askShortcutAnswer(m.Text); answer && !(id = currentPendingAskID(key, actor)).empty()) {
    m.Text = "/answer " + id + " " + *answer;
  } else if (decisionShortcutCommand(m.Text) && sessions_.IsActive(key)) {
    (void)sendText(ctx, adapter, m, std::string(kNoMatchingOperationText));
    return;
  }
  if (IsSlashBypass(m.Text)) {
    log::Info(kLog, "bot slash command",
              {{"platform", m.Platform}, {"connection", m.ConnectionID}, {"chat_type", m.ChatType},
               {"chat", hashID(m.ChatID)}, {"user", hashID(m.UserID)}, {"session", key.substr(0, 8)}});
    handleSlashCommand(ctx, adapter, key, m);
    return;
  }
  if (!TrimSpace(m.MessageID).empty()) {
    if (auto* reacting = dynamic_cast<PendingReactionAdapter*>(adapter.get())) {
      Status st = reacting->AddPendingReaction(ctx, m.MessageID);
      if (!st.ok()) log::Warn(kLog, "pending reaction failed", {{"platform", m.Platform}, {"err", st.error().Text()}});
    }
  }
  auto [acquired, merged] = sessions_.TryAcquire(key, m);
  if (acquired) {
    startTurnTask(ctx, adapter, key, m);
  } else if (merged) {
    log::Debug(kLog, "message merged to pending queue", {{"session", key.substr(0, 8)}});
  } else {
    log::Debug(kLog, "session busy, queued", {{"session", key.substr(0, 8)}});
  }
}

Status BotGateway::sendText(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const InboundMessage& m,
                            const std::string& text) {
  OutboundMessage out;
  out.ConnectionID = m.ConnectionID;
  out.Domain = m.Domain;
  out.ChatID = m.ChatID;
  out.ChatType = m.ChatType;
  out.Text = text;
  out.ReplyToMsgID = m.MessageID;
  Result<SendResult> sent = adapter->Send(ctx, out);
  if (!sent.ok()) {
    log::Warn(kLog, "bot send failed",
              {{"platform", m.Platform}, {"chat_type", m.ChatType}, {"chat", hashID(m.ChatID)},
               {"reply_to", hashID(m.MessageID)}, {"err", sent.error().Text()}});
    return sent.error();
  }
  log::Info(kLog, "bot send completed",
            {{"platform", m.Platform}, {"chat_type", m.ChatType}, {"chat", hashID(m.ChatID)},
             {"reply_to", hashID(m.MessageID)}, {"message", hashID(sent->MessageID)}});
  return Ok();
}

// ---- Commands -----------------------------------------------------------------------------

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
    std::shared_ptr<sessionState> st;
    {
      std::lock_guard lock(mu_);
      if (auto it = controllers_.find(key); it != controllers_.end()) st = it->second;
    }
    if (st) {
      std::function<void()> cancel;
      {
        std::lock_guard lock(mu_);
        cancel = st->cancel;
      }
      if (cancel) cancel();
      Status done = st->ctrl->NewSession();
      if (!done.ok()) log::Warn(kLog, "new session failed", {{"err", done.error().Text()}});
      rememberSessionReady(m, st->ctrl);
    }
    sessions_.ForceRelease(key);
    reply("已开始新会话。");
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
  // A mode lets tool calls run unasked in this chat and in every later chat of the connection.
  if (!isOwner(m)) {
    log::Info(kLog, "mode change refused", {{"platform", m.Platform}, {"user", hashID(m.UserID)}});
    (void)sendText(ctx, adapter, m, std::string(kNotAllowedText));
    return;
  }
  Status saved = setToolApprovalModeForMessage(key, m, cmd.mode);
  std::string text = toolApprovalModeChangedText(cmd.mode);
  if (!saved.ok()) text += "\n当前会话已生效，但保存到设置失败：" + saved.error().Text();
  (void)sendText(ctx, adapter, m, text);
}

Status BotGateway::setToolApprovalModeForMessage(const std::string& key, const InboundMessage& m,
                                                 const std::string& raw_mode) {
  const std::string mode = normalizeBotToolApprovalMode(raw_mode);
  std::shared_ptr<BotController> ctrl;
  {
    std::lock_guard lock(mu_);
    if (auto it = controllers_.find(key); it != controllers_.end()) ctrl = it->second->ctrl;
    updateToolApprovalModeDefaultLocked(m, mode);
  }
  if (ctrl) ctrl->SetToolApprovalMode(mode);
  if (cfg_.OnToolApprovalModeChange) return cfg_.OnToolApprovalModeChange(m, mode);
  return Ok();
}

void BotGateway::updateToolApprovalModeDefaultLocked(const InboundMessage& m, const std::string& mode) {
  const std::string conn(TrimSpace(m.ConnectionID));
  if (!conn.empty()) {
    cfg_.ConnectionChannels[conn].ToolApprovalMode = mode;
  } else if (!m.Platform.empty()) {
    cfg_.Channels[m.Platform].ToolApprovalMode = mode;
  } else {
    cfg_.ToolApprovalMode = mode;
  }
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
  sessionOptionsForMessage(m, &mode);
  return mode;
}

}  // namespace vusk::bot
