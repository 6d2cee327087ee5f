// A tab switched to another saved conversation (writable), or to a chat-bot channel's
// conversation (read-only, in process). Each returns the tab's history after the switch.
#pragma once

#include <memory>
#include <string>

#include "desktop/tabs/tab_registry.h"
#include "internal/base/json.h"
#include "internal/sessionfile/session.h"

namespace vusk::desktop {

class App;

// A blank id is the active tab. While the tab's serve child runs, the child resumes the file.
Result<json::Value> ResumeSessionForTab(App& app, const std::string& tab_id,
                                        const std::string& path);
Result<json::Value> OpenChannelSessionForTab(App& app, const std::string& tab_id,
                                             const std::string& path);
// Saves and closes (or keeps running apart) the tab's controller and builds one for `path`.
Status rebindTabToLoadedSessionPath(App& app, const TabPtr& tab, const std::string& path,
                                    std::shared_ptr<sessionfile::Session> session);
void setTabReadOnly(TabRegistry& tabs, const std::string& id, bool read_only);

}  // namespace vusk::desktop
