// One-time upgrades of the user configuration file, run at start-up after the migration of
// older layouts: tool servers declared in older user-owned places (older TOML configurations
// and the old JSON configuration) are copied into config.toml once per installation, recorded
// by a marker file; and a file of an older schema version gets the official DeepSeek prices
// and the current version once.
//
// Invariant: servers of a workspace (its vusk.toml or .mcp.json) are never copied into the
// user's own configuration, so opening a folder cannot make its commands start in every later
// session. Both steps hold the user file's lock across their load and save.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/config/config.h"

namespace vusk::config {

inline constexpr std::string_view kMCPGlobalMigrationMarker = "mcp-global-migration-v1";

struct MCPGlobalMigrationResult {
  std::string To;   // the user configuration file
  int Added = 0;    // tool servers added
  int Sources = 0;  // sources that yielded at least one entry
};

struct MCPGlobalMigrationOutcome {
  std::optional<MCPGlobalMigrationResult> result;
  std::optional<Error> error;
};

// Copies the tool servers once; the marker is written only after a scan that found a source.
// `roots` (workspace roots of the caller) are accepted for the callers' convenience and not
// scanned: a workspace's servers stay in the workspace.
MCPGlobalMigrationOutcome MigrateMCPToUserConfigOnUpgrade(const std::vector<std::string>& roots);
// The copy itself, without the marker.
MCPGlobalMigrationOutcome migrateMCPToUserConfig(const std::vector<std::string>& roots);
// The support directory's marker file, or empty.
std::string mcpGlobalMigrationMarkerPath();
// The legacy TOML candidates without the destination itself.
StringList mcpMigrationLegacyTOMLPaths(std::string_view destination, std::string_view home);
// The [[plugins]] of a TOML file decoded into an empty configuration; nothing on any failure.
std::vector<PluginEntry> loadPluginEntriesFromTOML(std::string_view path);
// The servers of the old JSON configuration; nothing on any failure.
std::vector<PluginEntry> loadLegacyConfigPlugins(std::string_view path);

// Once per file version below the current one: official DeepSeek prices reset and the current
// config_version saved. True when the file was rewritten. Errors: the file's read error,
// "config %s: %w" for a file that does not decode, the editing load's and the save's errors.
Result<bool> ResetOfficialProviderPricingOnUpgrade(std::string_view path);
void resetOfficialProviderPricingDefaults(Config* cfg);
void resetDeepSeekOfficialPricing(ProviderEntry* entry);

}  // namespace vusk::config
