// `vusk mcp`: the tool servers of the configuration from the shell (list, add, remove, import
// from CC-Switch). Changes are saved where the workspace's edits go (config::EditForRoot) and
// take effect when the next session starts.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/cli/config_command.h"
#include "internal/config/config.h"

namespace vusk::cli {

// Exit codes: 0 success, 1 failure, 2 usage error.
int mcpCommand(const std::vector<std::string>& args, const CommandOutput& io = {});

struct mcpImportCounts {
  int read = 0, added = 0, updated = 0;
};
// Saves `entries` into the workspace's configuration in one edit; nothing is saved when one
// of them does not validate.
Result<mcpImportCounts> importMCPEntries(const std::vector<config::PluginEntry>& entries);

}  // namespace vusk::cli
