/*
 * Derives a conversation's key from its source and keeps, under one mutex, which keys have a
 * running turn and what waits behind them. TryAcquire claims a free key or queues the message. The
 * holder calls Release after each turn until it gets nothing back, and that last call frees the
 * key.
 */
#include "internal/base/sha256.h"
#include "internal/bot/session_key.h"


namespace vusk::bot {
namespace {

std::string HexPrefix(std::string_view text, size_t bytes) { return Sha256Hex(text).substr(0, 2 * bytes); }

// The std::less<> comparator lets contains() take a string_view without building a string.
const std::set<std::string, std::less<>>& SlashCommands() {
  static const std::set<std::string, std::less<>> commands = {
      "/stop", "/new", "/reset", "/approve", "/deny", "/answer", "/yolo", "/mode", "/status", "/help"};
  return commands;
}

}  // namespace

std::string sessionSourceID(const SessionSource& s) {
  if (!s.ConnectionID.empty()) return s.ConnectionID;
  if (s.Domain.empty()) return s.Platform;
  return s.Platform + ":" + s.Domain;
}

// Group and guild scopes include the user, so each member has a separate session there; dm, direct
// and thread scopes are shared by the whole chat.
std::string BuildSessionKey(const SessionSource& s) {
  const std::string source = sessionSourceID(s);
  std::string scope;
  if (s.ChatType == kChatDM) {
    scope = source + ":dm:" + s.ChatID;
  } else if (s.ChatType == kChatGroup) {
    scope = source + ":group:" + s.ChatID + ":" + s.UserID;
  } else if (s.ChatType == kChatGuild) {
    scope = source + ":guild:" + s.ChatID + ":" + s.UserID;
  } else if (s.ChatType == kChatDirect) {
    scope = source + ":direct:" + s.ChatID;
  } else if (s.ChatType == kChatThread) {
    scope = source + ":thread:" + (s.ThreadID.empty() ? s.ChatID : s.ThreadID);
  } else {
    scope = source + ":" + s.ChatType + ":" + s.ChatID + ":" + s.UserID;
  }
  return HexPrefix(scope, 8);
}

std::string hashID(std::string_view id) { return id.empty() ? "" : HexPrefix(id, 6); }

bool IsSlashBypass(std::string_view text) {
  if (text.empty()) return false;
  // The word must match exactly: "/mode x" is a command, "/modes" is not.
  return SlashCommands().contains(text.substr(0, text.find(' ')));
}

SessionManager::SessionManager(std::chrono::milliseconds debounce, NowFunc now)
    : debounce_(debounce <= std::chrono::milliseconds::zero() ? std::chrono::milliseconds(1500) : debounce),
      now_(now ? std::move(now) : NowFunc(Clock::now)) {}

std::pair<bool, bool> SessionManager::TryAcquire(const std::string& key, const InboundMessage& msg) {
  std::lock_guard lock(mu_);
  // Claiming comes before the command test, so a command sent to an idle key claims it like other
  // text.
  if (active_.insert(key).second) return {true, false};
  if (IsSlashBypass(msg.Text)) return {false, false};
  const Clock::time_point now = now_();
  std::vector<pendingTurn>& waiting = pending_[key];
  size_t bytes = msg.Text.size();
  // The extra byte stands for the newline that joins entries: 10 and 20 bytes waiting plus 5 new
  // ones count as 5 + 11 + 21 = 37.
  for (const pendingTurn& p : waiting) bytes += p.msg.Text.size() + 1;
  if (bytes > kMaxPendingBytes) return {false, false};
  // Each merge renews the timestamp, so with 1.5 s messages at 0, 1 and 2 s become one entry. A
  // merge adds no entry and so works with 32 already waiting.
  if (!waiting.empty() && !msg.Text.empty() && now - waiting.back().timestamp < debounce_) {
    pendingTurn& last = waiting.back();
    last.msg.Text = last.msg.Text.empty() ? msg.Text : last.msg.Text + "\n" + msg.Text;
    last.timestamp = now;
    return {false, true};
  }
  if (waiting.size() >= kMaxPendingTurns) return {false, false};
  waiting.push_back({msg, now});
  return {false, true};
}

std::optional<InboundMessage> SessionManager::Release(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(key);
  if (it != pending_.end() && !it->second.empty()) {
    // The key stays in active_ here, so no newcomer can claim it between two turns. Fields other
    // than the text come from the first entry.
    InboundMessage merged = it->second.front().msg;
    for (size_t i = 1; i < it->second.size(); ++i) {
      if (!it->second[i].msg.Text.empty()) merged.Text += "\n" + it->second[i].msg.Text;
    }
    pending_.erase(it);
    return merged;
  }
  // An empty list is left when TryAcquire refused an oversized message with nothing else waiting.
  if (it != pending_.end()) pending_.erase(it);
  active_.erase(key);
  return std::nullopt;
}

bool SessionManager::IsActive(const std::string& key) const {
  std::lock_guard lock(mu_);
  return active_.contains(key);
}

size_t SessionManager::ActiveCount() const {
  std::lock_guard lock(mu_);
  return active_.size();
}

void SessionManager::ForceRelease(const std::string& key) {
  std::lock_guard lock(mu_);
  active_.erase(key);
  pending_.erase(key);
}

void SessionManager::DropPending(const std::string& key) {
  std::lock_guard lock(mu_);
  pending_.erase(key);
}

}  // namespace vusk::bot
