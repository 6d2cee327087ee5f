/*
 * Ties a stored header secret to one server by putting the server's origin into the secret's name.
 * One function builds the name, the other lifts the block for names with the entry's own prefix,
 * so both must use OriginPrefix.
 */
#include "internal/config/plugin_credentials.h"

#include <cctype>

#include <fmt/format.h>

#include "internal/base/strings.h"
#include "internal/config/credentials.h"
#include "internal/config/expand.h"
#include "internal/config/mcp_command.h"

namespace vusk::config {
namespace {

std::string OriginPrefix(std::string_view url) {
  const std::optional<std::string> origin = credentialOrigin(url);
  if (!origin) return {};
  // Hex spells the origin exactly, so no other origin maps to the same name.
  std::string out = "VUSK_MCP_";
  for (unsigned char c : *origin) out += fmt::format("{:02X}", c);
  // The closing "_" is no hex digit, so an origin ending in ".co" is not a prefix of one ending in
  // ".com".
  return out + "_";
}

}  // namespace

std::string PluginHeaderCredentialName(std::string_view url, std::string_view header) {
  const std::string prefix = OriginPrefix(url);
  if (prefix.empty() || TrimSpace(header).empty()) return {};
  std::string name = prefix;
  // For example, "X-Api-Key" gives "X_API_KEY".
  for (unsigned char c : TrimSpace(header)) name += std::isalnum(c) ? static_cast<char>(std::toupper(c)) : '_';
  return name;
}

std::set<std::string> PluginExpansionBlocked(const PluginEntry& entry, const std::set<std::string>& secrets) {
  const std::string transport = pluginEntryTransport(entry);
  if (!TrimSpace(entry.Command).empty() || (transport != "http" && transport != "sse")) return secrets;
  // Secrets stay blocked here, so none can shape the address that decides which are released.
  const std::string url = expandVarsWithLookup(entry.URL, scopedEnvLookup(entry.expansionEnv, secrets));
  const std::string prefix = OriginPrefix(url);
  if (prefix.empty()) return secrets;
  std::set<std::string> out;
  for (const std::string& name : secrets) {
    if (!name.starts_with(prefix)) out.insert(name);
  }
  return out;
}

}  // namespace vusk::config
