// Stored secrets of a tool server reached over HTTP. The installer keeps a secret header out of
// the configuration file: the value goes to the credentials store under a name that spells the
// server's origin, and the file holds "${NAME}". Stored secrets never expand in the settings a
// shared project supplies, except such a name in an HTTP entry of that very origin: the secret
// can only go back to the server it was given for.
#pragma once

#include <set>
#include <string>
#include <string_view>

#include "internal/config/config.h"

namespace vusk::config {

// "VUSK_MCP_<origin in hex>_<HEADER>" for a header of the server at `url`; "" when the address
// has no http(s) origin.
std::string PluginHeaderCredentialName(std::string_view url, std::string_view header);
// `secrets` less the names bound to the origin of `entry` (an HTTP entry without a command),
// its address expanded with every secret blocked.
std::set<std::string> PluginExpansionBlocked(const PluginEntry& entry, const std::set<std::string>& secrets);

}  // namespace vusk::config
