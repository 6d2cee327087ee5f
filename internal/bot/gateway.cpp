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

// Callbacks of the front end waiting for the notice task.
constexpr size_t kMaxNotices = 4096;
constexpr size_t kMaxRefusedSenders = 4096;
// Courtesy calls waiting for their task; more are dropped (and logged).
constexpr size_t kMaxCourtesies = 256;

}  // namespace

std::string actingID(const InboundMessage& m) { return m.OperatorID.empty() ? m.UserID : m.OperatorID; }

std::string speakerName(std::string_view name) {
  std::string out;
  size_t runes = 0;
  for (size_t i = 0; i < name.size() && runes < 64; ++runes) {
    auto [rune, len] = DecodeRune(name, i);
    const std::string_view piece = name.substr(i, static_cast<size_t>(len));
    i += static_cast<size_t>(len);
    if (rune == '[') {
      out += "［";
    } else if (rune == ']') {
      out += "］";
    } else if (rune < 0x20 || rune == 0x7f || (rune >= 0x80 && rune < 0xa0) || rune == 0x2028 || rune == 0x2029 ||
               (rune >= 0x202a && rune <= 0x202e) || (rune >= 0x2066 && rune <= 0x2069) || rune < 0) {
      out += ' ';
    } else {
      out += piece;
    }
  }
  return out;
}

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
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stateCv_.notify_all();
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
  notices_ = std::make_shared<Channel<std::function<void()>>>(kMaxNotices);
  courtesies_ = std::make_shared<Channel<std::function<void()>>>(kMaxCourtesies);
  std::lock_guard lock(tasks_mu_);
  dispatchTasks_.emplace_back([this, ctx = ctx] { noticeLoop(ctx); });
  dispatchTasks_.emplace_back([this, ctx = ctx] { courtesyLoop(ctx); });
  dispatchTasks_.emplace_back([this, ctx = ctx] { idleLoop(ctx); });
  for (const AdapterBinding& b : adapters_) {
    dispatchTasks_.emplace_back([this, ctx = ctx, b] { dispatchLoop(ctx, b); });
  }
  return Ok();
}

void BotGateway::notify(std::function<void()> call) {
  std::shared_ptr<Channel<std::function<void()>>> q = notices_;
  if (!q || !q->TrySend(std::move(call))) log::Warn(kLog, "front end notice dropped: the notice queue is full", {});
}

void BotGateway::noticeLoop(const Context& ctx) {
  while (std::optional<std::function<void()>> call = notices_->Recv(ctx)) (*call)();
  // What was told before the stop still happens (a session mapping the next start reads).
  while (std::optional<std::function<void()>> call = notices_->TryRecv()) (*call)();
}

void BotGateway::courtesy(std::function<void()> call, std::string_view what) {
  std::shared_ptr<Channel<std::function<void()>>> q = courtesies_;
  if (!q || !q->TrySend(std::move(call))) {
    log::Warn(kLog, "courtesy call dropped: its queue is full", {{"what", std::string(what)}});
  }
}

void BotGateway::courtesyLoop(const Context& ctx) {
  while (std::optional<std::function<void()>> call = courtesies_->Recv(ctx)) (*call)();
}

void BotGateway::addPendingReaction(const Context& ctx, const std::shared_ptr<Adapter>& adapter, const InboundMessage& m) {
  if (TrimSpace(m.MessageID).empty() || dynamic_cast<PendingReactionAdapter*>(adapter.get()) == nullptr) return;
  courtesy([ctx, adapter, id = m.MessageID, platform = m.Platform] {
    Status st = dynamic_cast<PendingReactionAdapter*>(adapter.get())->AddPendingReaction(ctx, id);
    if (!st.ok()) log::Warn(kLog, "pending reaction failed", {{"platform", platform}, {"err", st.error().Text()}});
  }, "pending reaction");
}

void BotGateway::Stop() {
  std::vector<std::shared_ptr<sessionState>> states;
  {
    std::lock_guard lock(mu_);
    for (auto& [key, st] : controllers_) states.push_back(st);
    controllers_.clear();
    stopping_ = true;
  }
  stateCv_.notify_all();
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
    // A stranger's refusal never holds up the connection's allowed senders.
    if (refuseLoudly(m)) courtesy([this, ctx, adapter, m] { (void)sendText(ctx, adapter, m, std::string(kNotAllowedText)); }, "refusal");
    return;
  }
  if (cfg_.OnInbound) notify([on = cfg_.OnInbound, m] { on(m); });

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
  addPendingReaction(ctx, adapter, m);
  auto [acquired, merged] = sessions_.TryAcquire(key, m);
  if (acquired) {
    startTurnTask(ctx, adapter, key, m);
  } else if (merged) {
    log::Debug(kLog, "message merged to pending queue", {{"session", key.substr(0, 8)}});
  } else {
    log::Warn(kLog, "message dropped: too much is waiting behind the running turn", {{"session", key.substr(0, 8)}});
    (void)sendText(ctx, adapter, m, std::string(kQueueFullText));
  }
}

bool BotGateway::refuseLoudly(const InboundMessage& m) {
  const std::string who = m.Platform + '\0' + m.ConnectionID + '\0' + actingID(m);
  const Clock::time_point now = Now();
  std::lock_guard lock(refusedMu_);
  if (auto it = refused_.find(who); it != refused_.end() && now - it->second < kRefusalInterval) return false;
  if (refused_.size() >= kMaxRefusedSenders) {
    std::erase_if(refused_, [&](const auto& kv) { return now - kv.second >= kRefusalInterval; });
    // A flood of fresh senders: told or not, each is logged.
    if (refused_.size() >= kMaxRefusedSenders) return false;
  }
  refused_[who] = now;
  return true;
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

}  // namespace vusk::bot
