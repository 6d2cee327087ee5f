// The inbound rememberers: which remote chats reached the bot and which session serves each,
// kept as session mappings of the bot connections in the user config.toml. A front end hooks
// NewRemoteRememberer into the gateway's OnInbound and NewSessionRemembererWithWorkspace into its
// OnSessionReady.
//
// Invariants: the rememberers write session mappings only and never touch [bot.allowlist] (who
// may use the bot is the user's choice, never widened by who wrote); every write goes through
// config::EditFile, so a config.toml that exists but does not load is left as it is, and one
// that would not change is not written.
//
//   cfg.OnInbound = botruntime::NewRemoteRememberer();
#pragma once

#include <functional>
#include <string>

#include "internal/base/error.h"
#include "internal/bot/message.h"
#include "internal/config/config.h"

namespace vusk::botruntime {

Status RememberInbound(const bot::InboundMessage& m);
Status RememberInboundSessionWorkspace(const bot::InboundMessage& m, const std::string& session_id,
                                       const std::string& workspace_root);

// Remembers each chat once for as long as the callback lives; failures are logged.
std::function<void(const bot::InboundMessage&)> NewRemoteRememberer(
    std::function<Status(const bot::InboundMessage&)> remember = RememberInbound);
std::function<Status(const bot::InboundMessage&, const std::string&)> NewSessionRemembererWithWorkspace(
    const std::string& workspace_root);

// The session file the chat's mapping in `cfg` names ("path:…" session ids), else "".
std::string MappedSessionPath(const config::Config& cfg, const bot::InboundMessage& m);
// Reads the chat's mapped session file from the user config.toml at each call (a chat's first
// turn after a start); "" when there is none or the file does not load.
std::function<std::string(const bot::InboundMessage&)> NewMappedSessionReader();

// The change itself on a loaded configuration, at time `now` (RFC 3339, whole seconds, Z):
// whether anything changed.
bool rememberInConfig(config::Config* cfg, const bot::InboundMessage& m, const std::string& session_id,
                      const std::string& workspace_root, const std::string& now);

}  // namespace vusk::botruntime
