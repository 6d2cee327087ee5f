// The chats' open sessions: built on a chat's first turn (continuing the session file the chat
// had, after a restart or an idle close), remembered as the chat's mapping, and closed when idle.
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/bot/gateway.h"
#include "internal/bot/render.h"

namespace vusk::bot {
namespace {

// Chat keys are cut to their first 8 characters and chat ids hashed in the log calls below, so the
// log carries neither in full.
constexpr std::string_view kLog = "bot_gateway";

// Chats the gateway keeps a memory of (mode, session file) beyond their open sessions.
constexpr size_t kMaxChatMemories = 4096;
// How long a new turn waits for its chat's idle session to finish closing.
constexpr std::chrono::seconds kClosingWait{10};

}  // namespace

// Zero and negative settings both fall back to the default, so no configured value switches idle
// closing off.
std::chrono::milliseconds BotGateway::idleSessionTimeout() const {
  if (cfg_.IdleSessionTimeout <= std::chrono::milliseconds::zero()) return kDefaultIdleSessionTimeout;
  return cfg_.IdleSessionTimeout;
}

// Works in three steps: look the chat up under mu_, build a controller with mu_ released, then
// look again under mu_ before registering it. Returns null when the wait for a closing session
// runs out or the build fails. *resume_failed is set to true on a failed resume and is otherwise
// left as it was, so the caller must initialise it.
std::shared_ptr<BotGateway::sessionState> BotGateway::getOrCreateSession(const Context& ctx, const std::string& key,
                                                                         const InboundMessage& m, bool* resume_failed) {
  ControllerRequest req;
  std::string mode, resume;
  bool ask_mapping = false;
  {
    // A unique_lock, because the wait has to release mu_: closeIdleSessions needs it to take the
    // key out of closing_.
    std::unique_lock lock(mu_);
    // An idle close of this chat's session runs: its file is complete only once it ended.
    if (!stateCv_.wait_for(lock, kClosingWait, [&] { return stopping_ || !closing_.contains(key); })) {
      log::Warn(kLog, "idle session still closing", {{"session", key.substr(0, 8)}});
      return nullptr;
    }
    if (auto it = controllers_.find(key); it != controllers_.end()) {
      it->second->lastActive = Now();
      log::Info(kLog, "bot session reused",
                {{"platform", m.Platform}, {"chat_type", m.ChatType}, {"chat", hashID(m.ChatID)}, {"session", key.substr(0, 8)}});
      return it->second;
    }
    req = sessionOptionsForMessage(m, &mode);
    if (auto it = chats_.find(key); it != chats_.end()) {
      // A mode remembered for the chat wins over the one sessionOptionsForMessage gave; an empty
      // one leaves that default in force.
      if (!it->second.mode.empty()) mode = it->second.mode;
      resume = it->second.sessionPath;
      // A remembered path settles the question, and a chat marked fresh starts without its old
      // mapping. An unknown chat, or a known one with neither, is looked up through
      // SessionForChat.
      ask_mapping = resume.empty() && !it->second.fresh;
    } else {
      ask_mapping = true;
    }
  }
  // Runs after mu_ is released, so a slow lookup does not hold up other chats. A blank answer
  // counts as no mapping.
  if (ask_mapping && cfg_.SessionForChat) resume = std::string(TrimSpace(cfg_.SessionForChat(m)));
  auto sink = std::make_shared<sessionEventSink>();
  req.Sink = sink;
  log::Info(kLog, "bot session creating",
            {{"platform", m.Platform}, {"chat_type", m.ChatType}, {"chat", hashID(m.ChatID)},
             {"session", key.substr(0, 8)}, {"model", req.Model},
             {"workspace_set", TrimSpace(req.WorkspaceRoot).empty() ? "false" : "true"}, {"tool_approval_mode", mode},
             {"resume", resume.empty() ? "false" : "true"}});
  // mu_ is not held during the build, so two calls for one key can both get here; the second
  // lookup below decides which controller stays.
  Result<std::shared_ptr<BotController>> built =
      cfg_.BuildController ? cfg_.BuildController(ctx, req)
                           : Result<std::shared_ptr<BotController>>(Error::New("no controller builder"));
  if (!built.ok()) {
    log::Error(kLog, "build controller failed", {{"err", built.error().Text()}});
    return nullptr;
  }
  std::shared_ptr<BotController> ctrl = *built;
  ctrl->EnableInteractiveApproval();
  ctrl->SetToolApprovalMode(mode);
  if (!resume.empty()) {
    // A failed resume does not end the call: the controller is still registered, and the caller
    // learns of it through resume_failed.
    if (Status r = ctrl->Resume(resume); !r.ok()) {
      log::Warn(kLog, "bot session resume failed", {{"session", key.substr(0, 8)}, {"err", r.error().Text()}});
      *resume_failed = true;
    } else {
      log::Info(kLog, "bot session resumed", {{"session", key.substr(0, 8)}});
    }
  }
  ctrl->EnsureSessionPath();
  std::shared_ptr<sessionState> existing, created;
  bool over_limit = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = controllers_.find(key); it != controllers_.end()) {
      it->second->lastActive = Now();
      existing = it->second;
    } else {
      created = std::make_shared<sessionState>();
      created->ctrl = ctrl;
      created->sink = sink;
      created->createdAt = created->lastActive = Now();
      controllers_[key] = created;
      // The chat has a session now, so its fresh mark is used up.
      if (auto c = chats_.find(key); c != chats_.end()) c->second.fresh = false;
      // The new session is already counted: with a limit of 3, opening the fourth sets this.
      over_limit = controllers_.size() > (cfg_.MaxOpenSessions == 0 ? kDefaultMaxOpenSessions : cfg_.MaxOpenSessions);
    }
  }
  if (created) {
    log::Info(kLog, "bot session created",
              {{"platform", m.Platform}, {"chat_type", m.ChatType}, {"chat", hashID(m.ChatID)}, {"session", key.substr(0, 8)}});
    // Called with mu_ released, since closeIdleSessions locks it itself.
    if (over_limit) closeIdleSessions();
    return created;
  }
  // Another call registered its session first. This controller was never put in controllers_, so
  // it has to be closed here.
  ctrl->Close();
  log::Info(kLog, "bot session built concurrently; discarding duplicate",
            {{"platform", m.Platform}, {"chat", hashID(m.ChatID)}, {"session", key.substr(0, 8)}});
  return existing;
}

void BotGateway::rememberSessionReady(const std::string& key, const InboundMessage& m,
                                      const std::shared_ptr<BotController>& ctrl) {
  if (!ctrl) return;
  const std::string path(TrimSpace(ctrl->SessionPath()));
  if (path.empty()) return;
  {
    std::lock_guard lock(mu_);
    chatMemory& chat = chats_[key];
    // The same file turn after turn stops here, so OnSessionReady hears only of a changed path.
    if (chat.sessionPath == path) return;
    chat.sessionPath = path;
    chat.fresh = false;
    chat.lastSeen = Now();
    forgetOldChatsLocked();
  }
  if (!cfg_.OnSessionReady) return;
  // The mapping is written to config.toml: off the turn's and the dispatch's way.
  notify([on = cfg_.OnSessionReady, m, path] {
    // Works on copies of the callback, message and path, so it does not depend on the caller's
    // variables.
    Status st = on(m, "path:" + path);
    if (!st.ok()) {
      log::Warn(kLog, "remember bot session failed",
                {{"platform", m.Platform}, {"connection", m.ConnectionID}, {"err", st.error().Text()}});
    }
  });
}

// The caller holds mu_. Each round scans for the chat with the oldest lastSeen and drops it. Chats
// with an open session are passed over, so the map can stay above the limit when nothing else is
// left.
void BotGateway::forgetOldChatsLocked() {
  while (chats_.size() > kMaxChatMemories) {
    auto oldest = chats_.end();
    for (auto it = chats_.begin(); it != chats_.end(); ++it) {
      if (controllers_.contains(it->first)) continue;
      if (oldest == chats_.end() || it->second.lastSeen < oldest->second.lastSeen) oldest = it;
    }
    if (oldest == chats_.end()) return;
    chats_.erase(oldest);
  }
}

// Picks the sessions under mu_, closes them with it released, then takes it again for each to
// store the path and lift the closing mark.
void BotGateway::closeIdleSessions() {
  const Clock::time_point now = Now();
  const size_t max_open = cfg_.MaxOpenSessions == 0 ? kDefaultMaxOpenSessions : cfg_.MaxOpenSessions;
  std::vector<std::pair<std::string, std::shared_ptr<sessionState>>> closing;
  {
    std::lock_guard lock(mu_);
    std::vector<std::pair<Clock::time_point, std::string>> idle;
    for (const auto& [key, st] : controllers_) {
      // A session with a turn, a waiting "/new" or an open question stays.
      if (sessions_.IsActive(key) || st->reset || !st->pendingApprovals.empty() || !st->pendingAsks.empty()) continue;
      idle.emplace_back(st->lastActive, key);
    }
    // Oldest first, which lets the loop below stop at the first session that may stay.
    std::sort(idle.begin(), idle.end());
    size_t open = controllers_.size();
    for (const auto& [last, key] : idle) {
      // With a limit of 2 and four idle sessions, none timed out, the two oldest go (4, 3, 2) and
      // the loop stops. Busy sessions count as open too, though they are not candidates.
      if (now - last < idleSessionTimeout() && open <= max_open) break;
      auto it = controllers_.find(key);
      chatMemory& chat = chats_[key];
      chat.lastSeen = now;
      closing.emplace_back(key, it->second);
      // Marked as closing in the same locked section that removes it from controllers_; otherwise
      // a new turn could reopen the file before Close has finished.
      closing_.insert(key);
      controllers_.erase(it);
      --open;
    }
  }
  for (auto& [key, st] : closing) {
    // Read before Close, while the controller is still open.
    const std::string path(TrimSpace(st->ctrl->SessionPath()));
    st->ctrl->Close();
    log::Info(kLog, "idle bot session closed", {{"session", key.substr(0, 8)}});
    std::lock_guard lock(mu_);
    if (!path.empty()) chats_[key].sessionPath = path;
    closing_.erase(key);
  }
  if (!closing.empty()) stateCv_.notify_all();
}

void BotGateway::idleLoop(const Context& ctx) {
  // A quarter of the timeout, kept between 50 ms and 30 s: 100 ms gives 25, raised to 50; ten
  // minutes gives 150 s, lowered to 30 s.
  const auto period = std::clamp<std::chrono::milliseconds>(idleSessionTimeout() / 4, std::chrono::milliseconds(50),
                                                            std::chrono::milliseconds(30000));
  while (SleepCtx(ctx, period)) closeIdleSessions();
}

}  // namespace vusk::bot
