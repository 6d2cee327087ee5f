// Token modes and the tool-source connector. In economy mode a session registers only a lean set
// of built-in tools and keeps its optional tool sources (skills, tool servers, language-server
// tools, web_fetch, install_source, task) behind one read-only tool, `connect_tool_source`,
// which the model calls to enable a source; what a source adds appears from the next request.
//
// Invariant: the connector keeps no record of what it enabled; every call goes to the source's
// enabling function again, one call at a time.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/tool/registry.h"
#include "internal/tool/tool.h"

namespace vusk::boot {

inline constexpr std::string_view kTokenModeFull = "full";
inline constexpr std::string_view kTokenModeEconomy = "economy";

// "economy" for economy, eco, low, lite, save, saving or minimal (trimmed, any case); else "full".
std::string NormalizeTokenMode(std::string_view mode);

// The 17 built-ins of economy mode, in order.
const std::vector<std::string>& LeanBuiltins();
// The built-ins to register in economy mode: the lean set when `enabled` is empty, else the
// trimmed names of `enabled` that are in the lean set, first occurrence only. The result may be
// empty; the caller then registers no built-ins.
std::vector<std::string> TokenEconomyBuiltins(const std::vector<std::string>& enabled);

// Adds each tool in order (Registry::Add rules) and returns all their names, sorted.
std::vector<std::string> AddTools(tool::Registry& reg, const std::vector<tool::ToolPtr>& tools);

// The enabling functions behind the connector; an absent one makes its source unavailable.
struct ToolSources {
  using Enable = std::function<Result<std::string>(const Context&)>;
  Enable skills;
  Enable task;
  Enable install;
  Enable web_fetch;
  Enable lsp;
  std::function<Result<std::string>(const Context&, const std::string& server)> mcp;
  std::vector<std::string> mcp_names;
};

inline constexpr std::string_view kConnectToolSourceName = "connect_tool_source";

// The connector tool; the sources are fixed when it is built.
tool::ToolPtr NewToolSourceConnector(ToolSources sources);

}  // namespace vusk::boot
