// The tool-server panel of the active tab: one list merging what the tab's host runs, what the
// root's configuration declares and what the user switched off in this tab; and the changes to
// it (add, edit, remove, reconnect, switch on and off).
//
// Invariant: a view never shows a secret. Environment and header values are left out (names
// only); an argument or URL query parameter whose name reads as a credential shows masked. A
// change writes the owning configuration file (the user file, 0600, or the project's .mcp.json
// when only that declares the server) before the tab's controller is touched, and is refused
// while the tab's turn, prompt or background job runs, in process or in its serve child.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/json.h"
#include "internal/config/config.h"

namespace vusk::desktop {

class App;

std::string normalizeMCPTransport(std::string_view transport);
std::string normalizeMCPTier(std::string_view tier);
// `view` annotated from the configuration entry, secrets masked.
json::Value withPluginConfig(json::Value view, const config::PluginEntry& entry);
// The argument with a credential-looking value masked ("--api-key=********").
std::vector<std::string> maskedArgs(const std::vector<std::string>& args);
std::string maskedURL(std::string_view url);

// The ServerView list of the active tab ([] without a tab or controller).
json::Value mcpServersView(App& app);

// MCPServers, AddMCPServer, UpdateMCPServer, RemoveMCPServer, ReconnectMCPServer,
// ClearMCPServerAuthentication, SetMCPServerTier and SetMCPServerEnabled.
void registerMCPMethods(App& app);

}  // namespace vusk::desktop
