// Loading the user configuration for editing and the change that is only saved. The older
// settings a project or legacy file may still hold are not adopted here.
#include <sys/stat.h>

#include <filesystem>

#include "desktop/bots/bot_runtime_app.h"
#include "desktop/core/config_fault.h"
#include "internal/config/paths.h"
#include "internal/config/save.h"

namespace vusk::desktop {

Result<UserConfigForEdit> loadDesktopUserConfigForEdit() {
  const std::string path = config::userConfigPath();
  if (path.empty()) return Error::New("cannot resolve user config directory");
  config::Config cfg = VUSK_TRY(config::LoadForEdit(path));
  return UserConfigForEdit{std::move(cfg), path};
}

Status applyConfigOnly(std::mutex& settings_lock, const std::function<Status(config::Config*)>& mutation) {
  std::lock_guard lock(settings_lock);
  return editDesktopUserConfig(mutation);
}

Status editDesktopUserConfig(const std::function<Status(config::Config*)>& mutation) {
  const std::string path = config::userConfigPath();
  if (path.empty()) return Error::New("cannot resolve user config directory");
  // A first save makes the private folder the user file lives in.
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  std::error_code ec;
  if (!dir.empty() && !std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return Error::New("create " + dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  // Loads for editing and saves under the file's own lock as well: the gateway's rememberers
  // and terminal commands write the same file without the desktop's lock.
  Status st = config::EditFile(path, mutation);
  // A file that does not read is never saved over: the lawyer is told where it is wrong.
  if (!st.ok()) return configSaveRefusal(std::move(st).error());
  return st;
}

Status DesktopBots::applyConfigOnly(const std::function<Status(config::Config*)>& mutation) {
  return desktop::applyConfigOnly(deps_.settingsMu, mutation);
}

Result<config::Config> DesktopBots::loadDesktopBotConfig() {
  UserConfigForEdit loaded = VUSK_TRY(loadDesktopUserConfigForEdit());
  return std::move(loaded.cfg);
}

}  // namespace vusk::desktop
