// Tool servers of a `.mcp.json` document ({"mcpServers": {name: server}}), read strictly and
// checked one by one before any of them becomes an action.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/installsource/model.h"

namespace vusk::installsource {

// The servers, or an error of kind invalid manifest / manifest missing. `warnings` receives the
// notes gathered before an error too.
Result<std::vector<config::PluginEntry>> parseMCPJSON(std::string_view bytes,
                                                      std::vector<std::string>* warnings);
// parseMCPJSON of a regular file of at most 2 MiB.
Result<std::vector<config::PluginEntry>> readMCPJSON(const std::string& path,
                                                     std::vector<std::string>* warnings);
Status validateMCPEntry(const config::PluginEntry& entry);
// Raises the action's level for an eager tier or authentication headers.
void mcpActionRisk(const config::PluginEntry& entry, Action& action);

}  // namespace vusk::installsource
