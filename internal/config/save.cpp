#include "internal/config/save.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "internal/base/log.h"
#include "internal/config/credentials.h"
#include "internal/config/filelock.h"
#include "internal/config/files.h"
#include "internal/config/legacy_providers.h"
#include "internal/config/load.h"
#include "internal/config/paths.h"
#include "internal/config/pricing.h"
#include "internal/config/provider_access.h"
#include "internal/config/render_delta.h"
#include "internal/config/render_values.h"
#include "internal/config/strutil.h"
#include "internal/config/toml_decode.h"
#include "internal/config/toml_edit.h"
#include "internal/fileutil/atomic.h"
#include "internal/fileutil/path.h"

namespace vusk::config {
namespace {

Error EmptySavePath() { return Error::New("save: empty config path"); }

// The lock of a configuration file; its folder, when missing, gets the file's folder mode.
Result<FileLock> LockConfigFile(std::string_view path) {
  return FileLock::Acquire(path, kDefaultFileLockTimeout, configFilePerm(path) == 0600 ? 0700 : 0755);
}

// The file's text; the empty text for a missing file. Other read failures are returned unchanged.
Result<std::string> ReadTextOrEmpty(const std::string& path) {
  std::optional<std::string> text = VUSK_TRY(readFileIfExists(path));
  return text.value_or(std::string());
}

// The top-level config_version the text holds, if it parses and has one.
std::optional<int64_t> TextConfigVersion(const std::string& text, const std::string& path) {
  Result<toml::table> doc = parseTOMLText(text, path);
  if (!doc.ok()) return std::nullopt;
  return (*doc)["config_version"].value<int64_t>();
}

}  // namespace

// ---- Loading for editing ----------------------------------------------------------------

bool normalizeConfigForEdit(Config* cfg) {
  normalizePluginCommandLines(cfg);
  normalizeLegacyEffort(cfg);
  normalizeLegacyMCPTiers(cfg);
  const bool mimo_migrated = normalizeLegacyMimoCustomProviders(cfg);
  normalizeLegacyProviderModels(cfg);
  normalizeDesktopOfficialProviderAccess(cfg);
  applyDeepSeekOfficialDefaultPricing(cfg);
  backfillDeepSeekOfficialPrices(cfg);
  normalizeEffortConfig(cfg);
  return mimo_migrated;
}

void loadDotEnvForEditPath(std::string_view path_in) {
  std::string_view path = TrimSpace(path_in);
  if (path.empty() || isUserConfigPath(path)) {
    (void)loadDotEnvForRoot(".");
  } else {
    (void)loadDotEnvForRoot(fileutil::Dir(path));
  }
}

Result<Config> loadForEditStrict(std::string_view path_in, bool load_credentials) {
  const std::string path(path_in);
  if (load_credentials) loadDotEnvForEditPath(path);
  Config cfg = Default();
  struct stat st {};
  if (!path.empty() && ::stat(path.c_str(), &st) == 0) {
    if (Status repaired = migrateLegacyMCPTiersFile(path); !repaired.ok()) {
      return Error::Wrap("config " + path, std::move(repaired).error());
    }
  }
  VUSK_TRY(mergeFile(&cfg, path));
  if (normalizeConfigForEdit(&cfg) && !TrimSpace(path).empty() && pathExists(path)) {
    VUSK_TRY(SaveTo(cfg, path));
  }
  return cfg;
}

Result<Config> LoadForEdit(std::string_view path) { return loadForEditStrict(path, true); }

Result<Config> LoadForEditWithoutCredentials(std::string_view path) {
  return loadForEditStrict(path, false);
}

// ---- Saving -----------------------------------------------------------------------------

std::string renderScopeForPath(std::string_view path) {
  return std::string(isUserConfigPath(path) ? kRenderScopeUser : kRenderScopeProject);
}

mode_t configFilePerm(std::string_view path) { return isUserConfigPath(path) ? 0600 : 0644; }

Status writeConfigFile(std::string_view path, std::string_view text) {
  if (TrimSpace(path).empty()) return EmptySavePath();
  return fileutil::AtomicWriteFile(std::string(path), text, configFilePerm(path));
}

Status SaveToScope(const Config& cfg, std::string_view path, const RenderScope& scope) {
  if (TrimSpace(path).empty()) return EmptySavePath();
  FileLock lock = VUSK_TRY(LockConfigFile(path));
  return writeConfigFile(path, RenderTOMLForScope(&cfg, scope));
}

Status saveProjectIncremental(const Config& cfg, std::string_view path_in) {
  if (TrimSpace(path_in).empty()) return EmptySavePath();
  const std::string path(path_in);
  FileLock lock = VUSK_TRY(LockConfigFile(path));
  const std::string text = VUSK_TRY(ReadTextOrEmpty(path));
  if (text.empty()) return writeConfigFile(path, RenderTOMLForScope(&cfg, std::string(kRenderScopeProject)));

  // A file that names its schema version keeps naming it, on the same line, with the
  // document's version (the delta has no line for the default version).
  std::string base = text;
  if (tomlBodyHasTopLevelKey(text, "config_version")) {
    int64_t version = cfg.ConfigVersion >= 1 ? cfg.ConfigVersion : Default().ConfigVersion;
    if (TextConfigVersion(text, path) != version) {
      base = replaceTOMLTopLevelField(text, "config_version",
                                      "config_version = " + std::to_string(version) + "\n");
    }
  }
  std::string next = mergeProjectTOMLText(base, cfg);
  // Nothing changed: the file keeps its bytes and its modification time.
  if (next == text) return Ok();
  return writeConfigFile(path, next);
}

Status SaveTo(const Config& cfg, std::string_view path) {
  if (renderScopeForPath(path) == kRenderScopeProject) return saveProjectIncremental(cfg, path);
  return SaveToScope(cfg, path, std::string(kRenderScopeUser));
}

Status Save(const Config& cfg) {
  std::string path = SourcePath();
  return SaveTo(cfg, path.empty() ? std::string("vusk.toml") : path);
}

Status SaveForRoot(const Config& cfg, std::string_view root_in) {
  const std::string root = resolveRoot(root_in);
  const std::string project = root == "." ? std::string("vusk.toml") : JoinPath({root, "vusk.toml"});
  // An existing project file is the workspace's own place for its settings.
  if (pathExists(project)) return SaveTo(cfg, project);
  const std::string user = userConfigPath();
  if (user.empty()) return SaveTo(cfg, project);
  VUSK_TRY(makeDirs(fileutil::Dir(user), 0700));
  return SaveTo(cfg, user);
}

Status WriteFile(const Config& cfg, std::string_view path) {
  if (TrimSpace(path).empty()) return EmptySavePath();
  FileLock lock = VUSK_TRY(LockConfigFile(path));
  return writeConfigFile(path, RenderTOMLForScope(&cfg, renderScopeForPath(path)));
}

Status WritePermissionsSection(std::string_view path_in, const StringList& allow) {
  if (TrimSpace(path_in).empty()) return Error::New("write permissions: empty config path");
  const std::string path(path_in);
  FileLock lock = VUSK_TRY(LockConfigFile(path));
  const std::string text = VUSK_TRY(ReadTextOrEmpty(path));
  const std::string allow_line = "allow = " + renderStringArray(allow) + "\n";
  if (text.empty()) return writeConfigFile(path, "[permissions]\n" + allow_line);
  // Only a file that parses can be edited key by key without risking the other rules.
  if (Result<toml::table> doc = parseTOMLText(text, path); !doc.ok()) {
    return Error::Wrap("config " + path, std::move(doc).error());
  }

  std::vector<tomlLineSpan> lines = tomlLineSpans(text);
  size_t header = lines.size();
  for (size_t i = 0; i < lines.size() && header == lines.size(); ++i) {
    tomlHeader h;
    if (!lines[i].continuation && tomlEditSectionHeader(lines[i].text, &h) && !h.array &&
        h.name == "permissions") {
      header = i;
    }
  }
  if (header == lines.size()) {
    return writeConfigFile(path, replaceTOMLSection(text, "permissions", "[permissions]\n" + allow_line));
  }
  std::string next;
  size_t i = header + 1;
  for (; i < lines.size(); ++i) {
    tomlHeader h;
    if (lines[i].continuation) continue;
    if (tomlEditSectionHeader(lines[i].text, &h)) break;
    std::string key;
    if (tomlTopLevelKey(lines[i].text, &key) && key == "allow") {
      size_t end = i + 1;
      while (end < lines.size() && lines[end].continuation) ++end;
      next = text.substr(0, lines[i].start) + allow_line + text.substr(lines[end - 1].end);
      return writeConfigFile(path, next);
    }
  }
  // No allow key yet: it goes right below the header.
  std::string head = text.substr(0, lines[header].end);
  if (head.empty() || head.back() != '\n') head += '\n';
  return writeConfigFile(path, head + allow_line + text.substr(lines[header].end));
}

Status EditFile(std::string_view path, const std::function<Status(Config*)>& edit) {
  if (TrimSpace(path).empty()) return EmptySavePath();
  FileLock lock = VUSK_TRY(LockConfigFile(path));
  Config cfg = VUSK_TRY(LoadForEdit(path));
  VUSK_TRY(edit(&cfg));
  return SaveTo(cfg, path);
}

}  // namespace vusk::config
