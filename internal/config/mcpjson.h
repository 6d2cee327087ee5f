// Tool servers from JSON: the workspace's project list `.mcp.json` ({"mcpServers": {name:
// server}}), read for the loader and updated one server at a time while keeping the rest of the
// file (other top-level keys, other servers, keys of a server that the entry does not
// describe); and the tool servers of the legacy ~/.vusk/config.json ("mcp" one-line server
// texts, "mcpServers", "mcpEnv", "mcpDisabled"), which are read only.
//
// A save changes only the members that differ (other servers, other keys and their layout keep
// their bytes), checks that the new text reads back as the servers intended, and replaces the
// file through a flushed temporary file (a new list gets mode 0600, an existing one keeps its
// mode) while holding the list's sibling lock file, so concurrent updates from several
// processes lose nothing. A list that does not parse, a link, FIFO or device in its place, or a
// list that cannot be edited in place (a server named twice) fails the save and stays as it was.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/config/config.h"

namespace vusk::config {

// Servers of a .mcp.json in ascending byte order of their names; a missing file gives none.
// Errors: "mcp config %s: %w".
Result<std::vector<PluginEntry>> loadMCPJSON(const std::string& path);

struct MCPJSONLookup {
  PluginEntry entry;
  bool found = false;
};
// One server object of a JSON list (type, command, args, env, url, headers, auto_start) as an
// entry named `name`; wrong member types are errors.
Result<PluginEntry> pluginEntryFromMCPServer(const std::string& name, const json::Value& server);
// Removes the authentication material (ClearAuthConfig) from the server `name` of the list:
// its headers, env and url lose what carries credentials, a member left empty goes; every other
// byte of the file stays. The file is written only when something was removed.
// Errors: "clear plugin authentication: no plugin %q", "mcp config %s: %w".
struct ClearedMCPJSONPlugin {
  PluginEntry entry;  // the server after the change
  bool changed = false;
};
Result<ClearedMCPJSONPlugin> clearMCPJSONAuthentication(const std::string& path, std::string_view name);

Result<MCPJSONLookup> LoadMCPJSONPlugin(const std::string& path, std::string_view name);
// Adds or replaces the server of the entry's name; true when it was not there before.
Result<bool> UpsertMCPJSONPlugin(const std::string& path, const PluginEntry& entry);
// True when the server was there and the file was written.
Result<bool> RemoveMCPJSONPlugin(const std::string& path, std::string_view name);

// ~/.vusk/config.json (BRIMLOW_HOME plays no part), or empty without a home directory.
std::string legacyConfigPath();
// Never fails: unreadable or undecodable files give no servers.
std::vector<PluginEntry> loadLegacyMCP(const std::string& path);
// One "name=body" or bare body text; nullopt when it holds no usable server.
std::optional<PluginEntry> parseLegacyMCPSpec(std::string_view text);

}  // namespace vusk::config
