// Session keys (one stable 16-hex id per conversation with one bot connection), the short hash
// under which platform ids appear in logs, and the SessionManager that lets one turn run per key
// and collects what arrives meanwhile, merging quick follow-ups into one waiting entry.
//
//   auto [acquired, merged] = sessions.TryAcquire(key, msg);
//   if (acquired) RunTurn(...);  // and when it ends: while (auto next = sessions.Release(key)) ...
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/bot/message.h"

namespace vusk::bot {

// The connection part of a scope: the connection id, else the platform, else "platform:domain".
std::string sessionSourceID(const SessionSource& source);
std::string BuildSessionKey(const SessionSource& source);
// 12 hex digits of the id's SHA-256; empty for an empty id. Platform ids are logged only so.
std::string hashID(std::string_view id);
// Whether the first word (up to the first space) is one of the ten chat commands.
bool IsSlashBypass(std::string_view text);

inline constexpr size_t kMaxPendingTurns = 32;
inline constexpr size_t kMaxPendingBytes = 64 << 10;

class SessionManager {
 public:
  // A debounce of 0 or less becomes 1.5 s.
  explicit SessionManager(std::chrono::milliseconds debounce, NowFunc now = {});

  // (acquired, merged): claims the key, or queues the message behind the running turn. Neither
  // for a command, and for a message past what one key may hold waiting (kMaxPendingTurns
  // entries, kMaxPendingBytes of text): it is dropped.
  std::pair<bool, bool> TryAcquire(const std::string& key, const InboundMessage& msg);
  // The next message to run (the waiting ones merged), or nothing when the key is freed.
  std::optional<InboundMessage> Release(const std::string& key);
  bool IsActive(const std::string& key) const;
  size_t ActiveCount() const;
  // Frees the key and drops its waiting messages.
  void ForceRelease(const std::string& key);
  // Drops the key's waiting messages; the key stays claimed by its running turn.
  void DropPending(const std::string& key);

 private:
  struct pendingTurn {
    InboundMessage msg;
    Clock::time_point timestamp;
  };
  const std::chrono::milliseconds debounce_;
  const NowFunc now_;
  mutable std::mutex mu_;  // guards active_ and pending_
  std::set<std::string> active_;
  std::map<std::string, std::vector<pendingTurn>> pending_;
};

}  // namespace vusk::bot
