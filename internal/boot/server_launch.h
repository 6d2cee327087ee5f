// How the configured tool servers and language servers are started: the launch settings of
// each configured server (from the tool-server package), the split into the eager and the
// background group, the notice about servers that failed to start, and the
// effective language-server table.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/config/config.h"
#include "internal/lsp/lsp.h"
#include "internal/plugin/client.h"
#include "internal/plugin/entry_settings.h"
#include "internal/plugin/host.h"
#include "internal/plugin/known_servers.h"

namespace vusk::boot {

// Launch settings of entries and the known-server adjustments live with the tool servers.
using plugin::ApplyKnownOverrides;
using plugin::ApplyKnownPluginOverrides;
using plugin::PluginSpecFromEntry;
using plugin::PluginSpecsForRoot;

// (eager, background), each in input order; only a tier of "eager" (trimmed, any case) is eager.
std::pair<std::vector<config::PluginEntry>, std::vector<config::PluginEntry>> PartitionByTier(
    const std::vector<config::PluginEntry>& entries);

// "%d MCP server(s) failed to start: %s%s — run /mcp for details" naming the first three and
// " (+%d more)"; false and no text without failures.
std::pair<std::string, bool> MCPStartupNotice(const std::vector<plugin::Failure>& failures);

// The built-in language-server table overlaid with the configured servers.
std::map<std::string, lsp::ServerSpec> LSPSpecs(const config::LSPConfig& cfg);

}  // namespace vusk::boot
