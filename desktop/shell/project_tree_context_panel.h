// The context side panel of one tab: token figures, the files the agent read, and the files
// each code checkpoint changed. Never fails: every refusal is the empty record.
//
//   json::Value info = contextPanel(app, tab_id);  // {usedTokens, windowTokens, ..., changedFiles}
#pragma once

#include <string>

#include "internal/base/json.h"

namespace vusk::desktop {

class App;

// The record for the tab when it is the signed-in account's (and, for a project, the project is
// still owned) both before and after it was read; else the empty record.
json::Value contextPanel(App& app, const std::string& tab_id);
// All figures 0, no sources, empty lists.
json::Value emptyContextPanel();

}  // namespace vusk::desktop
