// A tab's conversation for the page: its history with the typed texts shown again, and turns
// whose typed text differs from the text sent. Registered as bound methods by
// registerSessionMethods (app.h).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "desktop/tabs/tab_registry.h"
#include "internal/base/json.h"

namespace vusk::desktop {

class App;

// The tab's records: from its serve child while it runs one, else from its in-process
// controller. The typed texts that cannot be read (a damaged or tampered store) leave the sent
// texts in place behind a first "notice" record naming the code; a tab rebound meanwhile gives
// AUTHORITY_STALE.
Result<json::Value> HistoryForTabStrict(App& app, const std::string& tab_id);
// Sends `input`; the history shows `display` for it.
Status SubmitDisplayToTab(App& app, const std::string& tab_id, const std::string& display,
                          const std::string& input);
// The read-only records of a saved session file, in either file form.
Result<json::Value> PreviewSession(App& app, const std::string& path);
// The title shown for a session; a blank title removes it.
Status RenameSession(App& app, const std::string& path, const std::string& title);
// One page of the active tab's folder's prompts (see sessions_prompts.h).
Result<json::Value> ScanPromptHistory(App& app, std::string_view request);
// Whether the in-process controller still holds the tab's current session at `path`.
bool embeddedHistorySourceCurrent(TabRegistry& tabs, const std::string& tab_id, const TabPtr& tab,
                                  const std::shared_ptr<control::SessionAPI>& ctrl,
                                  const std::string& path);

}  // namespace vusk::desktop
