/*
 * Groups configured tool servers by start tier, words the notice about those that failed and
 * builds the language-server table; each function works from its arguments and starts no server.
 */
#include "internal/boot/server_launch.h"

#include "internal/base/strings.h"

namespace vusk::boot {

std::pair<std::vector<config::PluginEntry>, std::vector<config::PluginEntry>> PartitionByTier(
    const std::vector<config::PluginEntry>& entries) {
  std::pair<std::vector<config::PluginEntry>, std::vector<config::PluginEntry>> out;
  for (const config::PluginEntry& e : entries) {
    (e.ResolvedTier() == "eager" ? out.first : out.second).push_back(e);
  }
  return out;
}

std::pair<std::string, bool> MCPStartupNotice(const std::vector<plugin::Failure>& failures) {
  if (failures.empty()) return {"", false};
  std::vector<std::string> names;
  for (size_t i = 0; i < failures.size() && i < 3; ++i) names.push_back(failures[i].Name);
  std::string suffix;
  // Five failures give three names and " (+2 more)"; with three or fewer the suffix stays empty.
  if (failures.size() > 3) suffix = " (+" + std::to_string(failures.size() - 3) + " more)";
  return {std::to_string(failures.size()) + " MCP server(s) failed to start: " + Join(names, ", ") +
              suffix + " — run /mcp for details",
          true};
}

std::map<std::string, lsp::ServerSpec> LSPSpecs(const config::LSPConfig& cfg) {
  // The defaults are the base and the configured servers the overlay, so the argument order
  // decides who wins.
  return lsp::MergeSpecs(lsp::DefaultSpecs(), cfg.Servers);
}

}  // namespace vusk::boot
