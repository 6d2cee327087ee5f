// Loading the configuration of a workspace. LoadForRoot is how every front end and component
// gets its settings: the built-in defaults, then the user file, then the workspace's vusk.toml,
// then the tool servers of the workspace's .mcp.json and of the legacy ~/.vusk/config.json (each
// only under an unused name), then the normalisers that bring older files up to date, gateway
// mode, and last the provider keys from the credentials file. Nothing is cached: callers load
// again whenever they need current settings.
//
// Side effects: the credentials file's assignments enter the process environment (children
// never see them, see child_env.h), and obsolete `tier` lines of [[plugins]] blocks are removed
// from files on disk (atomically, and never from a file that does not parse).
//
//   auto cfg = VUSK_TRY(config::LoadForRoot(workspace_root));
//   auto entry = cfg.ResolveModel(cfg.DefaultModel);
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "internal/base/error.h"
#include "internal/config/config.h"
#include "internal/i18n/messages.h"

namespace vusk::config {

// The effective configuration of a workspace root ("" and "." mean the working directory).
// `trusted` says whether the user trusts the root (hook::IsTrusted). Until then the project's
// files neither start anything nor widen what runs unasked: their tool servers (vusk.toml and
// .mcp.json), language servers, status line command and shell or search program paths, their
// permission mode and allow rules, a weaker sandbox, [network] and [bot] are held back, and
// their deny and ask rules are added to the user's instead of replacing them. The held-back keys
// are in Config::HeldBackProjectKeys. The user's own files are never held back.
// Fails only on a user or project file that does not decode ("config %s: %w"), on a project
// vusk.toml that is a link or cannot be read, and on a project .mcp.json that cannot be read or
// decoded ("mcp config %s: %w").
Result<Config> LoadForRoot(std::string_view root, bool trusted);
// LoadForRoot(".", trusted).
Result<Config> Load(bool trusted);

// ---- Steps of the load, shared with the editing load ------------------------------------

// "on" when the user file's agent.auto_plan is on or ask (any case), else "off".
std::string userAutoPlanMode();
// Stores a copy of the map (none when empty) in the record and in every plugin.
void setExpansionEnv(Config* cfg, const std::optional<StringMap>& env);
// Appends the plugins whose names are not taken yet, in order.
void mergeMCPJSON(Config* cfg, const std::vector<PluginEntry>& plugins);
void normalizePluginCommandLines(Config* cfg);
void normalizeLegacyMCPTiers(Config* cfg);
void normalizeEffortConfig(Config* cfg);
void normalizeLegacyEffort(Config* cfg);

// Removes from a parsed, untrusted project file what must wait for trust (see LoadForRoot);
// `user` is the record after the user's own file, to tell a stricter setting from a wider one.
// Returns the dotted keys removed that would have changed something.
StringList holdBackUntrustedSettings(toml::table* project, const Config& user);
// The one notice per session of an untrusted workspace whose files hold settings that wait for
// trust, in the language of `m`; empty when nothing was held back.
std::string untrustedSettingsNotice(const Config& cfg, const i18n::Messages& m);
// Puts the user's deny and ask rules back in front of the project's.
void keepUserRulesUnderProject(Config* cfg, const PermissionsConfig& user);

// ---- Reading configuration files --------------------------------------------------------

// Lays one TOML file over `cfg`; a missing file is no error. "config %s: %w" on failure.
Status mergeFile(Config* cfg, const std::string& path);
// The tier repair of the file (failures only logged), then mergeFile.
Status mergeRuntimeTOMLFile(Config* cfg, const std::string& path);

// Plugins of the files in order; a later entry of the same name takes the earlier one's place.
Result<std::vector<PluginEntry>> mergeTOMLPlugins(const std::vector<std::string>& paths);
// The same with the scope ("user" or "project") of the file each kept entry came from.
Result<std::vector<std::pair<PluginEntry, std::string>>> mergeTOMLPluginsWithScopes(
    const std::vector<std::string>& paths);

struct ProviderMerge {
  std::vector<ProviderEntry> providers;
  std::map<std::string, std::string> sources;  // trimmed name -> "user" or "project"
  std::vector<ProviderEntry> shadowed;         // project entries that lost to a user entry
  bool found = false;                          // some file held a provider
};
// The user entry of a name always wins; within one scope the first entry wins.
Result<ProviderMerge> mergeTOMLProviders(const std::vector<std::string>& paths);

struct ProviderAccessMerge {
  StringList names;    // union in order of first appearance
  bool found = false;  // some file defines desktop.provider_access
};
Result<ProviderAccessMerge> mergeTOMLProviderAccess(const std::vector<std::string>& paths);

std::string providerSourceForPath(std::string_view path);
std::string providerMergeKey(const ProviderEntry& entry);

// Removes `tier` assignments inside [[plugins]] blocks of the file, keeping every other line.
Status migrateLegacyMCPTiersFile(const std::string& path);
std::pair<std::string, bool> stripLegacyMCPTierLines(std::string_view text);
// "plugins" for a [[plugins]] header, "other" for any other header, empty for no header.
std::string tomlSectionHeader(std::string_view line);
bool isTOMLKeyAssignment(std::string_view line, std::string_view key);

}  // namespace vusk::config
