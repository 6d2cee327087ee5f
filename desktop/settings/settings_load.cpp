// Loading the user configuration for the settings page, with the two one-time adoptions of
// older settings. They come only from the user's own older configuration file: a project's
// vusk.toml is someone else's input and never becomes the user's global settings.
#include <sys/stat.h>

#include <cerrno>

#include "desktop/settings/settings_app.h"
#include "internal/base/strings.h"
#include "internal/config/paths.h"
#include "internal/config/provider_access.h"
#include "internal/config/save.h"
#include "internal/fileutil/read.h"

namespace vusk::desktop {

namespace {

// A configuration file is small; a larger one is not a configuration this reads.
constexpr size_t kMaxConfigBytes = 8u << 20;

bool fileExists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::lstat(path.c_str(), &st) == 0;
}

}  // namespace

std::string legacyUserConfigSource() {
  const std::string user = config::userConfigPath();
  const std::string load = config::userConfigLoadPath();
  if (user.empty() || load.empty() || load == user || fileExists(user) || !fileExists(load)) return {};
  return load;
}

bool configDeclaresProviderAccess(const std::string& path) {
  if (TrimSpace(path).empty()) return false;
  auto text = fileutil::ReadRegularFile(std::string(TrimSpace(path)), {.max_bytes = kMaxConfigBytes});
  if (!text.ok()) return false;
  constexpr std::string_view kWord = "provider_access";
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (size_t hash = line.find('#'); hash != std::string_view::npos) line = line.substr(0, hash);
    line = TrimSpace(line);
    if (!line.starts_with(kWord)) continue;
    std::string_view after = TrimSpace(line.substr(kWord.size()));
    return !after.empty() && after.front() == '=';
  }
  return false;
}

void normalizeLegacyDesktopProviderAccessForSettings(config::Config* cfg, const std::string& path) {
  if (cfg == nullptr || !cfg->Desktop.ProviderAccess.empty() || configDeclaresProviderAccess(path)) return;
  config::NormalizeLegacyDesktopProviderAccess(cfg);
}

Status adoptLegacyUserSettings(config::Config* cfg, bool user_file_exists) {
  const std::string user = config::userConfigPath();
  if (user_file_exists) {
    normalizeLegacyDesktopProviderAccessForSettings(cfg, user);
    return Ok();
  }
  const std::string legacy = legacyUserConfigSource();
  if (legacy.empty()) {
    normalizeLegacyDesktopProviderAccessForSettings(cfg, user);
    return Ok();
  }
  // The whole older file moves into the new place, written there by the caller's save.
  config::Config adopted = VUSK_TRY(config::LoadForEdit(legacy));
  adopted.ConfigVersion = config::Default().ConfigVersion;
  normalizeLegacyDesktopProviderAccessForSettings(&adopted, legacy);
  *cfg = std::move(adopted);
  return Ok();
}

Result<config::Config> loadDesktopUserConfigForView() {
  const std::string path = config::userConfigPath();
  if (path.empty()) return Error::New("cannot resolve user config directory");
  const bool exists = fileExists(path);
  const std::string legacy = exists ? std::string() : legacyUserConfigSource();
  config::Config cfg = VUSK_TRY(config::LoadForEditWithoutCredentials(legacy.empty() ? path : legacy));
  if (!legacy.empty()) cfg.ConfigVersion = config::Default().ConfigVersion;
  normalizeLegacyDesktopProviderAccessForSettings(&cfg, legacy.empty() ? path : legacy);
  return cfg;
}

}  // namespace vusk::desktop
