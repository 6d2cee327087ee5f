/*
 * Carries out two upgrade steps on configuration files, each guarded so that a completed one is
 * not repeated. The first merges plugin entries from older files into the user's file and then
 * leaves a marker file. The second replaces stored prices of an official provider when the file's
 * config_version is behind the current one, and raises that version in the same save. Both hold
 * the file's lock from before the load to after the save.
 */
#include "internal/config/upgrade.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <set>

#include "internal/config/filelock.h"
#include "internal/config/files.h"
#include "internal/config/mcp_command.h"
#include "internal/config/mcpjson.h"
#include "internal/config/migrate.h"
#include "internal/config/paths.h"
#include "internal/config/pricing.h"
#include "internal/config/save.h"
#include "internal/config/save_internal.h"
#include "internal/config/strutil.h"
#include "internal/config/toml_decode.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"

namespace vusk::config {

// An empty result means there is no support directory, and the caller then skips the migration.
std::string mcpGlobalMigrationMarkerPath() {
  const std::string dir = userSupportDir();
  return dir.empty() ? std::string() : JoinPath({dir, kMCPGlobalMigrationMarker});
}

// The destination is left out so that the user's file is not taken as a source for itself.
StringList mcpMigrationLegacyTOMLPaths(std::string_view destination, std::string_view home) {
  StringList out;
  for (std::string& path : legacyTOMLPaths(destination, home)) {
    if (!path.empty() && !samePath(path, destination)) out.push_back(std::move(path));
  }
  return out;
}

// A missing, unreadable or undecodable file gives an empty list, just like one without plugins, so
// one bad older file does not keep the others from being merged.
std::vector<PluginEntry> loadPluginEntriesFromTOML(std::string_view path_in) {
  const std::string path(TrimSpace(path_in));
  if (path.empty() || !pathExists(path)) return {};
  Result<toml::table> doc = readTOMLFile(path);
  if (!doc.ok()) return {};
  Config cfg;  // zero values: only what the file holds
  if (!decodeTOMLInto(*doc, &cfg).ok()) return {};
  std::vector<PluginEntry> out;
  for (PluginEntry& p : cfg.Plugins) out.push_back(NormalizePluginCommandLine(std::move(p)).first);
  return out;
}

std::vector<PluginEntry> loadLegacyConfigPlugins(std::string_view path_in) {
  const std::string path(TrimSpace(path_in));
  if (path.empty()) return {};
  Result<std::optional<std::string>> read = readFileIfExists(path);
  if (!read.ok() || !read->has_value()) return {};
  Result<legacyConfig> legacy = parseLegacyConfig(**read);
  if (!legacy.ok()) return {};
  return legacyPlugins(*legacy);
}

// Three outcomes: neither result nor error when there is nothing to bring over, an error alone
// when locking or loading fails, and both when the final save fails.
MCPGlobalMigrationOutcome migrateMCPToUserConfig(const std::vector<std::string>& /*roots*/) {
  MCPGlobalMigrationOutcome out;
  const std::string destination = userConfigPath();
  if (destination.empty()) return out;
  // The older files are read first: with none to bring over (the usual case) the user file is
  // neither locked nor read, so a run that changes nothing leaves no lock file behind.
  std::vector<std::vector<PluginEntry>> sources;
  // The order of the sources decides clashes: entries already in the user's file win, then the
  // TOML files in list order, then the legacy file.
  for (const std::string& path : mcpMigrationLegacyTOMLPaths(destination, userHomeDir())) {
    sources.push_back(loadPluginEntriesFromTOML(path));
  }
  sources.push_back(loadLegacyConfigPlugins(legacyConfigPath()));
  if (std::all_of(sources.begin(), sources.end(), [](const auto& s) { return s.empty(); })) return out;
  Result<FileLock> lock = FileLock::Acquire(destination);
  if (!lock.ok()) {
    out.error = std::move(lock).error();
    return out;
  }
  Result<Config> loaded = loadForEditStrict(destination, true);
  if (!loaded.ok()) {
    out.error = std::move(loaded).error();
    return out;
  }
  Config cfg = std::move(*loaded);
  // Names are compared trimmed, so entries that differ only in surrounding blanks count as
  // duplicates.
  std::set<std::string> present;
  for (const PluginEntry& p : cfg.Plugins) {
    if (std::string name(TrimSpace(p.Name)); !name.empty()) present.insert(name);
  }
  MCPGlobalMigrationResult result;
  result.To = destination;
  // Sources counts lists that hold entries, even if none is taken. With "a" in the user's file and
  // valid lists {a, b} and {b, c}, Sources is 2 and Added is 2 (b and c).
  auto offer = [&](std::vector<PluginEntry> entries) {
    if (entries.empty()) return;
    ++result.Sources;
    for (PluginEntry& raw : entries) {
      PluginEntry entry = NormalizePluginCommandLine(std::move(raw)).first;
      std::string name(TrimSpace(entry.Name));
      if (name.empty() || present.count(name) != 0) continue;
      if (!validatePlugin(entry).ok()) continue;
      // Recorded only after validation, so an invalid entry does not block a valid one of the same
      // name from a later source.
      present.insert(name);
      cfg.Plugins.push_back(std::move(entry));
      ++result.Added;
    }
  };
  for (std::vector<PluginEntry>& entries : sources) offer(std::move(entries));
  if (result.Sources == 0) return out;
  out.result = result;
  // With only duplicates or invalid entries the file is not rewritten, yet the result is set and
  // the caller still writes its marker.
  if (result.Added > 0) {
    if (Status st = SaveTo(cfg, destination); !st.ok()) out.error = std::move(st).error();
  }
  return out;
}

MCPGlobalMigrationOutcome MigrateMCPToUserConfigOnUpgrade(const std::vector<std::string>& roots) {
  MCPGlobalMigrationOutcome out;
  const std::string marker = mcpGlobalMigrationMarkerPath();
  if (marker.empty()) return out;
  struct stat st {};
  if (::stat(marker.c_str(), &st) == 0) return out;
  // Only a marker known to be absent starts the migration; any other stat failure is reported
  // instead.
  if (errno != ENOENT) {
    out.error = fileutil::OsError("stat", marker, errno);
    return out;
  }
  out = migrateMCPToUserConfig(roots);
  // No marker is written after an error or when no source had entries, so the next run looks
  // again.
  if (out.error || !out.result) return out;
  // A failure from here on keeps out.result beside the error. The merge is already done, and a
  // repeat finds its names present and adds nothing twice.
  if (Status made = makeDirs(fileutil::Dir(marker), 0755); !made.ok()) {
    out.error = std::move(made).error();
    return out;
  }
  if (Status written = fileutil::AtomicWriteFile(marker, "v1\n", 0644); !written.ok()) {
    out.error = std::move(written).error();
  }
  return out;
}

// An entry with a single model and no list gets one Price and loses its Prices map. Otherwise the
// known models it lists are overwritten in Prices, and other ids there keep their values. The old
// Price is dropped in both cases.
void resetDeepSeekOfficialPricing(ProviderEntry* entry) {
  if (entry == nullptr) return;
  entry->Price.reset();
  const std::string model(TrimSpace(entry->Model));
  if (!model.empty() && entry->Models.empty()) {
    if (std::optional<provider::Pricing> official = deepSeekV4PriceForModel("", model)) {
      entry->Price = *official;
      entry->Prices.reset();
      return;
    }
  }
  if (!entry->Prices) entry->Prices.emplace();
  const StringList models = entry->ModelList();
  for (const auto& [id, price] : deepSeekV4Prices()) {
    if (ListContains(models, id)) (*entry->Prices)[id] = price;
  }
}

void resetOfficialProviderPricingDefaults(Config* cfg) {
  for (ProviderEntry& p : cfg->Providers) {
    if (officialProviderKind(&p) == "deepseek") resetDeepSeekOfficialPricing(&p);
  }
}

// True means the file was rewritten; false means an empty path, no file, or a version already
// current.
Result<bool> ResetOfficialProviderPricingOnUpgrade(std::string_view path_in) {
  const std::string path(TrimSpace(path_in));
  if (path.empty()) return false;
  struct stat st {};
  // Checked before the lock, so a missing file returns without one being taken.
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return fileutil::OsError("stat", path, errno);
  }
  FileLock lock = VUSK_TRY(FileLock::Acquire(path));
  Result<toml::table> doc = readTOMLFile(path);
  if (!doc.ok()) return Error::Wrap("config " + path, std::move(doc).error());
  Config raw;  // zero values: a file without config_version is version 0
  if (Status decoded = decodeTOMLInto(*doc, &raw); !decoded.ok()) {
    return Error::Wrap("config " + path, std::move(decoded).error());
  }
  const int64_t current = Default().ConfigVersion;
  // The version is read under the same lock as the save. A file from a newer version is also left
  // alone.
  if (raw.ConfigVersion >= current) return false;
  Config cfg = VUSK_TRY(loadForEditStrict(path, true));
  resetOfficialProviderPricingDefaults(&cfg);
  cfg.ConfigVersion = current;
  // The version line is what makes the reset happen once, so it is written in every file.
  VUSK_TRY(saveConfigFile(cfg, path, std::nullopt, {{{"config_version"}, std::to_string(current)}}));
  return true;
}

}  // namespace vusk::config
