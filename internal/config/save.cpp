#include "internal/config/save.h"

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <set>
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
#include "internal/config/render_values.h"
#include "internal/config/save_internal.h"
#include "internal/config/save_merge.h"
#include "internal/config/strutil.h"
#include "internal/config/project_writes.h"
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

// The user file's settings over the defaults, under which a project file is read; none for the
// user file itself and when the user file cannot be read.
std::optional<Config> UserLayer(const std::string& path) {
  if (renderScopeForPath(path) != kRenderScopeProject) return std::nullopt;
  Config cfg = Default();
  const std::string user = userConfigLoadPath();
  if (!user.empty() && !mergeFile(&cfg, user).ok()) return std::nullopt;
  return cfg;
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
  const Config raw = cfg;
  // The migrated entries are written against the file as it stands, not as normalised.
  if (normalizeConfigForEdit(&cfg) && !TrimSpace(path).empty() && pathExists(path)) {
    VUSK_TRY(saveConfigFile(cfg, path, raw));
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

namespace {

// The file a configuration path names once its links are followed: a user who keeps the file in
// a dotfiles folder and links it in place wants that file changed, and the link kept. A loop
// or a chain longer than 40 links stops at the link reached.
std::string LinkTarget(std::string path) {
  namespace fs = std::filesystem;
  for (int hops = 0; hops < 40; ++hops) {
    std::error_code ec;
    if (!fs::is_symlink(fs::symlink_status(path, ec))) return path;
    const fs::path target = fs::read_symlink(path, ec);
    if (ec) return path;
    path = (target.is_absolute() ? target : fs::path(path).parent_path() / target).string();
  }
  return path;
}

}  // namespace

Status writeConfigFile(std::string_view path, std::string_view text) {
  if (TrimSpace(path).empty()) return EmptySavePath();
  // Only the user's own file is followed through its links. A project file that is a link was
  // put there with the folder, by whoever sent it: one naming nothing yet reads as missing, and
  // a save through it would create any file the link names (~/.bash_login, an autostart entry).
  std::string target(path);
  if (isUserConfigPath(path)) {
    target = LinkTarget(target);
  } else if (struct stat st {}; ::lstat(target.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    return Error::New(target + " is a link; a save does not replace it");
  }
  return WatchedProjectWrite(path, [&] {
    return fileutil::AtomicWriteFile(target, text, configFilePerm(path));
  });
}

Status SaveToScope(const Config& cfg, std::string_view path, const RenderScope& scope) {
  if (TrimSpace(path).empty()) return EmptySavePath();
  FileLock lock = VUSK_TRY(LockConfigFile(path));
  return writeConfigFile(path, RenderTOMLForScope(&cfg, scope));
}

Status saveConfigFile(const Config& doc, std::string_view path_in, const std::optional<Config>& base,
                      const std::vector<std::pair<TomlPath, std::string>>& always,
                      const Config* under) {
  if (TrimSpace(path_in).empty()) return EmptySavePath();
  const std::string path(path_in);
  FileLock lock = VUSK_TRY(LockConfigFile(path));
  std::string text = VUSK_TRY(ReadTextOrEmpty(path));
  if (TrimSpace(text).empty()) {
    // Nothing to keep: the whole document, with its comments on every setting.
    if (under == nullptr) return writeConfigFile(path, RenderTOMLForScope(&doc, renderScopeForPath(path)));
    // A new project file read over the user file holds only what differs from it.
    text = "# VUSK project configuration.\n# Project-local overrides are merged over the user config.\n";
  }
  Config held;
  if (base) {
    held = *base;
  } else {
    Result<Config> decoded = decodeConfigText(text, true, under);
    if (!decoded.ok()) return Error::Wrap("config " + path, std::move(decoded).error());
    held = std::move(*decoded);
  }
  ConfigTextEditOptions options;
  options.project = renderScopeForPath(path) == kRenderScopeProject;
  options.always = always;
  options.under = under;
  Result<std::string> next = editConfigText(text, held, doc, options);
  if (!next.ok()) return Error::Wrap("save " + path, std::move(next).error());
  // Nothing changed: the file keeps its bytes and its modification time.
  if (*next == text) return Ok();
  return writeConfigFile(path, *next);
}

Status SaveTo(const Config& cfg, std::string_view path) { return saveConfigFile(cfg, path); }

Status Save(const Config& cfg) {
  std::string path = SourcePath();
  return SaveTo(cfg, path.empty() ? std::string("vusk.toml") : path);
}

Status WriteFile(const Config& cfg, std::string_view path) {
  return SaveToScope(cfg, path, renderScopeForPath(path));
}

// Tool servers merge by name across the files, so a project file needs only its own servers and
// the ones an edit changed: an untouched copy of a user server would put the user's command,
// environment and headers (tokens among them) into a file that is shared with the project.
static void keepOwnPlugins(Config* doc, const std::string& projectText, const Config& layered) {
  if (doc->Plugins == layered.Plugins) return;  // an edit of something else leaves the servers alone
  std::set<std::string> own;
  if (Result<Config> alone = decodeConfigText(projectText, true); alone.ok()) {
    for (const PluginEntry& p : alone->Plugins) own.insert(p.Name);
  }
  std::erase_if(doc->Plugins, [&](const PluginEntry& p) {
    if (own.contains(p.Name)) return false;
    for (const PluginEntry& before : layered.Plugins) {
      if (before.Name == p.Name) return before == p;
    }
    return false;
  });
}

// ---- Editing a file ---------------------------------------------------------------------

Status EditFile(std::string_view path_in, const std::function<Status(Config*)>& edit) {
  if (TrimSpace(path_in).empty()) return EmptySavePath();
  const std::string path(path_in);
  FileLock lock = VUSK_TRY(LockConfigFile(path));
  // Also loads the workspace's credentials, repairs old tool-server lines and saves migrated
  // provider entries back.
  Config cfg = VUSK_TRY(LoadForEdit(path));
  const std::string text = VUSK_TRY(ReadTextOrEmpty(path));
  const std::optional<Config> under = UserLayer(path);
  if (!under) {
    VUSK_TRY(edit(&cfg));
    return SaveTo(cfg, path);
  }
  // A project file is edited as its workspace reads it: over the user file. A setting the
  // project does not hold and the edit sets to what the user file has stays out; one the edit
  // sets to anything else (the built-in default included) goes in. A missing or empty project
  // file is no exception: it gets only what the edit set, never the full set of defaults that
  // would pin the workspace to them (its model among them).
  Result<Config> layered = decodeConfigText(text, true, &*under);
  if (!layered.ok()) return Error::Wrap("config " + path, std::move(layered).error());
  Config doc = *layered;
  VUSK_TRY(edit(&doc));
  keepOwnPlugins(&doc, text, *layered);
  return saveConfigFile(doc, path, *layered, {}, &*under);
}

Status EditForRoot(std::string_view root_in, const std::function<Status(Config*)>& edit) {
  const std::string root = resolveRoot(root_in);
  const std::string project = root == "." ? std::string("vusk.toml") : JoinPath({root, "vusk.toml"});
  // An existing project file is the workspace's own place for its settings.
  if (pathExists(project)) return EditFile(project, edit);
  const std::string user = userConfigPath();
  if (user.empty()) return EditFile(project, edit);
  VUSK_TRY(makeDirs(fileutil::Dir(user), 0700));
  return EditFile(user, edit);
}

Status WritePermissionsSection(std::string_view path_in, const StringList& allow) {
  if (TrimSpace(path_in).empty()) return Error::New("write permissions: empty config path");
  const std::string path(path_in);
  FileLock lock = VUSK_TRY(LockConfigFile(path));
  const std::string text = VUSK_TRY(ReadTextOrEmpty(path));
  if (TrimSpace(text).empty()) {
    return writeConfigFile(path, "[permissions]\nallow = " + renderStringArray(allow) + "\n");
  }
  Result<Config> held = decodeConfigText(text, true);
  if (!held.ok()) return Error::Wrap("config " + path, std::move(held).error());
  Config doc = *held;
  doc.Permissions.Allow = allow;
  // The list is written even when it equals what the file held by default.
  return saveConfigFile(doc, path, *held, {{{"permissions", "allow"}, renderStringArray(allow)}});
}

}  // namespace vusk::config
