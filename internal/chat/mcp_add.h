// The parser of a tool-server add command ("<name> <command> [args...]", "<name> --http <url>
// [--header K=V]", ...) that `vusk mcp add` and the chat screen's /mcp add share.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace vusk::chat {

// The entry an add command describes; on error `entry` holds what was filled so far.
struct mcpAddParse {
  config::PluginEntry entry;
  std::optional<Error> err;
};
mcpAddParse parseMCPAdd(const std::vector<std::string>& args);

}  // namespace vusk::chat
