// The two ways a settings change is applied, the guard that refuses while the active tab works,
// and the rebuild that carries a saved change to every open tab and its child.
#include <shared_mutex>
#include <utility>

#include "desktop/settings/settings_app.h"
#include "internal/base/log.h"
#include "internal/config/paths.h"

namespace vusk::desktop {

DesktopSettings::DesktopSettings(SettingsDeps deps) : deps_(std::move(deps)) {}

bool DesktopSettings::windowStarted() const { return deps_.account.WindowContext().has_value(); }

std::string DesktopSettings::activeWorkspaceRoot() {
  TabPtr tab = deps_.tabs.activeTab();
  if (!tab) return ".";
  std::shared_lock lock(deps_.tabs.mu);
  return tab->WorkspaceRoot;
}

Status DesktopSettings::ensureActiveTabRebuildAllowed(std::string_view label) {
  if (!windowStarted()) return Ok();
  TabPtr tab = deps_.tabs.activeTab();
  if (!tab) return Error::New("no active tab");
  if (VUSK_TRY(deps_.turns.tabBusy(tab))) return rebuildControllerActiveWorkError(label);
  return Ok();
}

Status DesktopSettings::editUserConfig(const ConfigMutation& mutation) {
  const std::string path = config::userConfigPath();
  if (path.empty()) return Error::New("cannot resolve user config directory");
  const bool exists = config::pathExists(path);
  return editDesktopUserConfig([&](config::Config* cfg) -> Status {
    VUSK_TRY(adoptLegacyUserSettings(cfg, exists));
    return mutation(cfg);
  });
}

namespace {

// The tabs the last change of this thread reaches only after their turn; a bound method runs
// on one thread from its call to its answer.
thread_local std::vector<std::string> tabsTakingChangeLater;
// The last change of this thread only narrows the permissions, which the working tabs hold at once.
thread_local bool changeHeldAtOnce = false;

}  // namespace

std::vector<std::string> takeTabsTakingChangeLater() { return std::exchange(tabsTakingChangeLater, {}); }
void markChangeHeldAtOnce() { changeHeldAtOnce = true; }
bool takeChangeHeldAtOnce() { return std::exchange(changeHeldAtOnce, false); }

Status DesktopSettings::rebuildAfterSave() {
  tabsTakingChangeLater.clear();
  if (!windowStarted()) return Ok();
  auto later = deps_.turns.rebuildAllTabsWithReload();
  if (!later.ok()) {
    log::Warn("desktop", "settings: saved, open tabs not rebuilt", {{"err", later.error().Text()}});
    return Error::Wrap("settings saved, but the open conversations could not take them", later.error());
  }
  tabsTakingChangeLater = std::move(*later);
  return Ok();
}

Status DesktopSettings::applyConfigChange(const ConfigMutation& mutation, std::string_view label) {
  std::lock_guard lock(deps_.tabs.runtimeMutationMu);
  VUSK_TRY(ensureActiveTabRebuildAllowed(label));
  VUSK_TRY(editUserConfig(mutation));
  return rebuildAfterSave();
}

Status DesktopSettings::applyChangeToWorkingTabs(const ConfigMutation& mutation) {
  std::lock_guard lock(deps_.tabs.runtimeMutationMu);
  VUSK_TRY(editUserConfig(mutation));
  return rebuildAfterSave();
}

Status DesktopSettings::applyConfigOnly(const ConfigMutation& mutation) {
  std::lock_guard lock(deps_.tabs.runtimeMutationMu);
  return editUserConfig(mutation);
}

void DesktopSettings::refreshBots() {
  if (windowStarted()) deps_.bots.refreshBotRuntimeAsync();
}

}  // namespace vusk::desktop
