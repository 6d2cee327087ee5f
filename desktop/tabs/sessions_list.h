// The session list of the page (SessionMeta records) and the checks that a session path from
// the page lies in a folder the signed-in account may see.
//
//   json::Value list = ListSessions(app.tabs());  // newest first, each session once
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "desktop/tabs/tab_registry.h"
#include "internal/base/json.h"
#include "internal/sessionfile/listing.h"

namespace vusk::desktop {

// What a chat-bot connection says about the session it maps to.
struct channelSessionRoute {
  std::string channel, channelLabel, remoteId, chatType, userId, threadId, sessionSource;
};
// canonical session path -> route, from the user configuration's bot connections.
std::map<std::string, channelSessionRoute> channelSessionRoutesForDir(const std::string& dir);
// The file a mapping's session id names ("path:" + path, or a path-like id); empty for a chat id.
std::string botSessionPathTarget(std::string_view session_id);
std::string channelDisplayName(std::string_view provider, std::string_view domain);

// Whether a session of `dir` with this metadata belongs to the signed-in account.
bool sessionAccountAccessible(TabRegistry& tabs, const std::string& dir, const std::string& scope,
                              const std::string& workspace_root, const std::string& topic_id);
json::Value sessionMetaFromInfo(const std::string& title, bool current, bool open,
                                int64_t deleted_at, const sessionfile::SessionInfo& info);
// Every listing failure gives fewer entries, never an error.
json::Value ListSessions(TabRegistry& tabs);
// The trashed sessions of every known folder, most recently deleted first.
json::Value ListTrashedSessions(TabRegistry& tabs);
// (folder, validated path) of the first known folder that holds the account's session.
Result<std::pair<std::string, std::string>> sessionDirForPath(TabRegistry& tabs,
                                                              const std::string& path);

}  // namespace vusk::desktop
