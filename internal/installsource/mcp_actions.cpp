// Tool-server actions: entries read from a .mcp.json, a remote endpoint, a local executable or
// a package, each with its risk level.
#include <fmt/format.h>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/mcp_command.h"
#include "internal/fileutil/path.h"
#include "internal/installsource/errors.h"
#include "internal/installsource/installer.h"
#include "internal/installsource/launch_view.h"
#include "internal/installsource/mcp_json.h"

namespace vusk::installsource {
namespace {

// Transport as the action reports it: sse and http pass through, and whatever else
// pluginEntryTransport returns is shown as stdio, so an action holds one of three values.
std::string ActionTransport(const config::PluginEntry& entry) {
  std::string t = config::pluginEntryTransport(entry);
  return t == "sse" || t == "http" ? t : "stdio";
}

// A table that cleanMap gives back as nullopt becomes an empty map, which mcpEntryAction then
// leaves out of the action.
StringMap Cleaned(const std::optional<StringMap>& table) {
  return cleanMap(table).value_or(StringMap{});
}

}  // namespace

// Adds to the reasons already in the action but sets its level afresh: medium first, then high for
// an eager tier, a steering variable or an auth header. Each matching variable or header adds its
// own reason, so two auth headers give the same line twice.
void mcpActionRisk(const config::PluginEntry& entry, Action& a) {
  bool steering = false;
  for (const auto& [key, value] : entry.Env) {
    if (!SteersProgram(key, value)) continue;
    a.riskReasons.push_back("env " + key + " changes which program runs or what it loads");
    steering = true;
  }
  bool auth = false;
  for (const auto& [name, value] : entry.Headers) {
    // The value is searched as written, before expansion: a header holding ${API_TOKEN} counts
    // because its text contains "token".
    const std::string lower = ToLowerASCII(value);
    if (EqualFold(name, "Authorization") || lower.find("bearer") != std::string::npos ||
        lower.find("token") != std::string::npos) {
      a.riskReasons.push_back("sends auth headers to " + entry.URL);
      auth = true;
    }
  }
  a.riskLevel = "medium";
  if (entry.Tier == "eager") {
    a.riskReasons.push_back("tier=eager blocks startup until the handshake completes");
    a.riskLevel = "high";
  }
  if (auth || steering) a.riskLevel = "high";
}

// The builders below all end here. Splitting the command line and settling the tier come first,
// because the copied fields, the risk and the digest are all read from the entry they leave.
Action Installer::mcpEntryAction(const Request& r, config::PluginEntry entry,
                                 const std::string& source) const {
  Action a;
  a.scope = installScope(r, "mcp", source);
  a.configPath = configPath(a.scope);
  auto [normalized, split] = config::NormalizePluginCommandLine(std::move(entry));
  entry = std::move(normalized);
  // A tier in the request wins over the entry's own, so an eager entry requested as background no
  // longer counts as eager in the risk.
  const std::string tier_text = firstNonEmpty({r.tier, entry.Tier});
  auto [tier, known] = normalizeTier(tier_text);
  entry.Tier = tier;
  a.kind = "mcp";
  a.action = "install_mcp_server";
  a.name = entry.Name;
  a.source = source;
  a.transport = ActionTransport(entry);
  a.url = entry.URL;
  a.command = entry.Command;
  a.args = entry.Args;
  if (!entry.Env.empty()) a.env = entry.Env;
  if (!entry.Headers.empty()) a.headers = entry.Headers;
  if (!tier_text.empty() && !known) {
    a.riskReasons.push_back(
        fmt::format("tier {} is unknown; treating as background", Quote(tier_text)));
  }
  if (split) a.riskReasons.push_back("split a pasted MCP command line into command and args");
  // Needs the scope chosen above, since it decides whether the names of stored secrets are blocked
  // from expansion.
  PrepareLaunch(&entry, root, a.scope == "project");
  mcpActionRisk(entry, a);
  // Taken before the move below, after which the entry's fields can no longer be relied on.
  a.contentSha256 = EntryDigest(entry);
  a.entry = std::move(entry);
  return a;
}

Action Installer::remoteMCPAction(const Request& r, const std::string& url) const {
  config::PluginEntry e;
  e.Name = std::string(TrimSpace(r.name));
  if (e.Name.empty()) e.Name = mcpNameFromURL(url);
  if (!r.transport.empty() && r.transport != "auto") {
    e.Type = r.transport;
  } else {
    e.Type = ToLowerASCII(url).find("sse") != std::string::npos ? "sse" : "http";
  }
  e.URL = url;
  e.Headers = Cleaned(r.headers);
  e.Tier = r.tier;
  return mcpEntryAction(r, std::move(e), url);
}

Action Installer::localExecutableMCPAction(const Request& r, const std::string& path) const {
  config::PluginEntry e;
  e.Name = std::string(TrimSpace(r.name));
  if (e.Name.empty()) {
    std::string base = fileutil::Base(path);
    std::string ext = PathExtension(base);
    e.Name = sanitizeName(base.substr(0, base.size() - ext.size()));
  }
  e.Command = std::string(TrimSpace(r.command));
  // A command in the request replaces the file as the program to run; the path then still serves
  // as the action's source and as the fallback name.
  if (e.Command.empty()) e.Command = path;
  e.Args = r.args;
  e.Env = Cleaned(r.env);
  e.Tier = r.tier;
  return mcpEntryAction(r, std::move(e), path);
}

// A package runs pinned to the version the registry names now, so the plan shows (and the
// identifier covers) exactly what will be downloaded and run.
Result<Action> Installer::packageMCPAction(const Context& ctx, const Request& r) const {
  config::PluginEntry e;
  e.Name = std::string(TrimSpace(r.name));
  std::string_view bare = r.source;
  if (!bare.empty() && bare.front() == '@') bare.remove_prefix(1);
  if (e.Name.empty()) e.Name = sanitizeName(bare);
  if (std::string command(TrimSpace(r.command)); !command.empty()) {
    e.Command = command;
    e.Args = r.args;
  } else {
    // Reached only when the request has no command of its own; a given command is used with its
    // arguments as they are and no version is looked up. A failed lookup ends the plan here.
    std::string version = VUSK_TRY(packageVersion(ctx, r.source));
    e.Command = "npx";
    e.Args = {"-y", r.source + "@" + version};
  }
  e.Env = Cleaned(r.env);
  e.Tier = r.tier;
  return mcpEntryAction(r, std::move(e), r.source);
}

}  // namespace vusk::installsource
