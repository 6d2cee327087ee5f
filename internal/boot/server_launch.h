// How the configured tool servers and language servers are started: the launch settings of
// each configured server (variables expanded, known servers adjusted), the split into the
// eager and the background group, the notice about servers that failed to start, and the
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
#include "internal/plugin/host.h"

namespace vusk::boot {

// The launch settings of each entry, in order.
std::vector<plugin::Spec> PluginSpecsForRoot(const std::vector<config::PluginEntry>& entries,
                                             std::string_view workspace_root);
// The expanded entry's name, type, command, arguments, environment, address and headers, with
// the known-server adjustments for the root. Auto-start and tier stay with the entry.
plugin::Spec PluginSpecFromEntry(const config::PluginEntry& entry,
                                 std::string_view workspace_root);
// The known-server adjustments of one server's launch settings: the code-graph server's read-only tools, idle
// time-out and folder; the codebase-memory server's folder; both run at low priority.
plugin::Spec ApplyKnownOverrides(plugin::Spec spec, std::string_view workspace_root);
// The same over a list (the extra servers a front end passes), as a new list.
std::vector<plugin::Spec> ApplyKnownPluginOverrides(const std::vector<plugin::Spec>& specs,
                                                    std::string_view workspace_root);

// (eager, background), each in input order; only a tier of "eager" (trimmed, any case) is eager.
std::pair<std::vector<config::PluginEntry>, std::vector<config::PluginEntry>> PartitionByTier(
    const std::vector<config::PluginEntry>& entries);

// "%d MCP server(s) failed to start: %s%s — run /mcp for details" naming the first three and
// " (+%d more)"; false and no text without failures.
std::pair<std::string, bool> MCPStartupNotice(const std::vector<plugin::Failure>& failures);

// The built-in language-server table overlaid with the configured servers.
std::map<std::string, lsp::ServerSpec> LSPSpecs(const config::LSPConfig& cfg);

}  // namespace vusk::boot
