/*
 * Records inbound chats as session mappings on the matching bot connections and reads them back to
 * find a chat's session file. The write path runs from the callbacks through rememberInbound,
 * which holds the process lock and calls config::EditFile, to rememberInConfig, which makes the
 * change. The read path loads the configuration afresh and ends in MappedSessionPath. Both paths
 * use connectionMatchesInbound and botSessionMappingMatches, so a change to either affects which
 * mappings are updated and which are found.
 */
#include "internal/botruntime/remember.h"

#include <mutex>
#include <set>

#include "internal/base/format.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/botruntime/bindings.h"
#include "internal/config/paths.h"
#include "internal/config/save.h"

namespace vusk::botruntime {
namespace {

// Marks the error that makes EditFile give up without writing when nothing changed;
// rememberInbound turns it back into Ok.
constexpr std::string_view kUnchanged = "botruntime.unchanged";

// Serialises this process's rememberers; EditFile's lock keeps other processes out.
std::mutex rememberPersistMu;

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// What tells mappings with the same remote chat id apart. All three fields are empty for a direct
// chat.
struct Identity {
  std::string chatType, user, thread;
};

// Groups and guilds are keyed by member, so two people in one group have separate sessions. A
// thread is shared by its members and therefore carries no user; its id falls back to the chat id.
Identity botSessionMappingIdentity(const bot::InboundMessage& m) {
  if (m.ChatType == bot::kChatGroup || m.ChatType == bot::kChatGuild) return {m.ChatType, Trimmed(m.UserID), ""};
  if (m.ChatType == bot::kChatThread) {
    return {"thread", "", TrimSpace(m.ThreadID).empty() ? Trimmed(m.ChatID) : Trimmed(m.ThreadID)};
  }
  return {};
}

// A connection id in the message decides alone. Without one the domains are compared regardless of
// case, and an empty domain on either side matches.
bool connectionMatchesInbound(const config::BotConnectionConfig& c, const bot::InboundMessage& m) {
  if (!m.ConnectionID.empty()) return ConnectionRuntimeID(c) == Trimmed(m.ConnectionID);
  if (m.Domain.empty() || TrimSpace(c.Domain).empty()) return true;
  return ToLowerASCII(TrimSpace(c.Domain)) == ToLowerASCII(TrimSpace(m.Domain));
}

bool botSessionMappingMatches(const config::BotConnectionSessionMapping& mp, const bot::InboundMessage& m) {
  if (Trimmed(mp.RemoteID) != Trimmed(m.ChatID)) return false;
  const Identity id = botSessionMappingIdentity(m);
  // A mapping without a chat type serves only messages with an empty identity, such as direct
  // chats; it never answers for a group that has the same remote id.
  if (TrimSpace(mp.ChatType).empty()) return id.chatType.empty();
  return Trimmed(mp.ChatType) == id.chatType && Trimmed(mp.UserID) == id.user && Trimmed(mp.ThreadID) == id.thread;
}

// A session id whose source is not "auto" was not put there by this code and must not be replaced.
// An empty session id is no target, whatever its source.
bool botSessionMappingHasExplicitTarget(const config::BotConnectionSessionMapping& mp) {
  return !TrimSpace(mp.SessionID).empty() && TrimSpace(mp.SessionSource) != "auto";
}

Status rememberInbound(const bot::InboundMessage& m, const std::string& session_id, const std::string& root) {
  const std::string path = config::userConfigPath();
  if (path.empty() || TrimSpace(m.ChatID).empty()) return Ok();
  // Held over the whole load, change and save, not just the change in memory.
  std::lock_guard lock(rememberPersistMu);
  const std::string now = FormatRFC3339Fixed(std::chrono::system_clock::now(), 0);
  Status st = config::EditFile(path, [&](config::Config* cfg) -> Status {
    if (!rememberInConfig(cfg, m, session_id, root, now)) return Error::New("unchanged", std::string(kUnchanged));
    return Ok();
  });
  if (!st.ok() && st.error().Has(kUnchanged)) return Ok();
  return st;
}

}  // namespace

bool rememberInConfig(config::Config* cfg, const bot::InboundMessage& m, const std::string& session_id,
                      const std::string& root, const std::string& now) {
  const std::string chat = Trimmed(m.ChatID);
  bool changed = false;
  for (config::BotConnectionConfig& c : cfg->Bot.Connections) {
    // The provider is trimmed but compared with its case, so "QQ" does not match the platform
    // "qq". Every matching connection is handled, not just the first.
    if (Trimmed(c.Provider) != m.Platform || !c.Enabled || !connectionMatchesInbound(c, m)) continue;
    config::BotConnectionSessionMapping* found = nullptr;
    for (config::BotConnectionSessionMapping& mp : c.SessionMappings) {
      if (botSessionMappingMatches(mp, m)) {
        found = &mp;
        break;
      }
    }
    if (found == nullptr) {
      const Identity id = botSessionMappingIdentity(m);
      config::BotConnectionSessionMapping mp;
      mp.RemoteID = chat;
      mp.SessionID = session_id;
      // An empty source goes with an empty session id, so a later call can still fill in the
      // session.
      mp.SessionSource = TrimSpace(session_id).empty() ? "" : "auto";
      mp.ChatType = id.chatType;
      mp.UserID = id.user;
      mp.ThreadID = id.thread;
      // The connection's own root goes before the one the caller passes.
      if (!TrimSpace(c.WorkspaceRoot).empty()) {
        mp.Scope = "project";
        mp.WorkspaceRoot = Trimmed(c.WorkspaceRoot);
      } else if (!root.empty()) {
        mp.Scope = "project";
        mp.WorkspaceRoot = root;
      } else {
        mp.Scope = "global";
      }
      mp.UpdatedAt = now;
      c.SessionMappings.push_back(std::move(mp));
      c.UpdatedAt = now;
      changed = true;
      continue;
    }
    // An existing mapping changes only when a new, different session arrives and the stored one is
    // not explicit. With "path:/s/a" stored as "auto", "path:/s/b" replaces it, while "path:/s/a"
    // again or an empty id leaves the timestamps alone too.
    if (session_id.empty() || session_id == Trimmed(found->SessionID) || botSessionMappingHasExplicitTarget(*found)) continue;
    found->SessionID = session_id;
    found->SessionSource = "auto";
    found->UpdatedAt = now;
    c.UpdatedAt = now;
    changed = true;
  }
  return changed;
}

Status RememberInbound(const bot::InboundMessage& m) { return rememberInbound(m, "", ""); }

Status RememberInboundSessionWorkspace(const bot::InboundMessage& m, const std::string& session_id,
                                       const std::string& workspace_root) {
  // Trimmed here because rememberInConfig compares the session id as given with the trimmed stored
  // one; stray spaces would count as a change.
  return rememberInbound(m, Trimmed(session_id), Trimmed(workspace_root));
}

std::string MappedSessionPath(const config::Config& cfg, const bot::InboundMessage& m) {
  if (TrimSpace(m.ChatID).empty()) return "";
  for (const config::BotConnectionConfig& c : cfg.Bot.Connections) {
    if (Trimmed(c.Provider) != m.Platform || !c.Enabled || !connectionMatchesInbound(c, m)) continue;
    for (const config::BotConnectionSessionMapping& mp : c.SessionMappings) {
      if (!botSessionMappingMatches(mp, m)) continue;
      const std::string id = Trimmed(mp.SessionID);
      // The first matching mapping ends the search even if it has no file. "path:/s/a" loses its
      // five-character prefix and gives "/s/a"; an id without the prefix gives "".
      return id.starts_with("path:") ? Trimmed(std::string_view(id).substr(5)) : "";
    }
  }
  return "";
}

std::function<std::string(const bot::InboundMessage&)> NewMappedSessionReader() {
  return [](const bot::InboundMessage& m) -> std::string {
    const std::string path = config::userConfigPath();
    if (path.empty()) return "";
    Result<config::Config> cfg = config::LoadForEditWithoutCredentials(path);
    if (!cfg.ok()) {
      log::Warn("bot", "read bot session mapping failed", {{"platform", m.Platform}, {"err", cfg.error().Text()}});
      return "";
    }
    return MappedSessionPath(*cfg, m);
  };
}

std::function<void(const bot::InboundMessage&)> NewRemoteRememberer(
    std::function<Status(const bot::InboundMessage&)> remember) {
  struct Seen {
    std::mutex mu;  // guards keys
    std::set<std::string> keys;
  };
  // Shared because a std::function can be copied: all copies then use one set and one mutex.
  auto seen = std::make_shared<Seen>();
  return [seen, remember = std::move(remember)](const bot::InboundMessage& m) {
    const std::string chat = Trimmed(m.ChatID);
    if (chat.empty()) return;
    // The NUL byte keeps neighbouring fields apart, so "a" with "bc" and "ab" with "c" give
    // different keys.
    const std::string nul(1, '\0');
    const std::string key = m.Platform + nul + Trimmed(m.ConnectionID) + nul + Trimmed(m.Domain) + nul + m.ChatType +
                            nul + chat + nul + Trimmed(m.UserID);
    {
      // The lock covers the set only and is released before remember runs, so a slow file write
      // does not hold up other chats.
      std::lock_guard lock(seen->mu);
      if (!seen->keys.insert(key).second) return;
    }
    Status st = remember ? remember(m) : Ok();
    if (!st.ok()) log::Warn("bot", "remember bot remote failed", {{"platform", m.Platform}, {"err", st.error().Text()}});
  };
}

std::function<Status(const bot::InboundMessage&, const std::string&)> NewSessionRemembererWithWorkspace(
    const std::string& workspace_root) {
  return [workspace_root](const bot::InboundMessage& m, const std::string& session_id) -> Status {
    Status st = RememberInboundSessionWorkspace(m, session_id, workspace_root);
    if (!st.ok()) log::Warn("bot", "remember bot session failed", {{"platform", m.Platform}, {"err", st.error().Text()}});
    return st;
  };
}

}  // namespace vusk::botruntime
