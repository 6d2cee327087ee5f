#include "desktop/shell/app.h"
#include "desktop/tabs/shared_host_reap.h"

#include "desktop/account/pending_global_topics.h"
#include "desktop/bots/bot_runtime_app.h"
#include "desktop/core/dialogs.h"
#include "desktop/core/labels.h"
#include "desktop/core/crash_pending.h"
#include "desktop/tabs/global_workspace.h"
#include "desktop/shell/system_quit.h"
#include "internal/base/log.h"
#include "internal/config/paths.h"
#include "internal/config/migrate.h"
#include "internal/config/save.h"
#include "internal/config/upgrade.h"
#include "internal/i18n/language.h"

namespace vusk::desktop {

namespace {

// The close behaviour is read again at every close. The user file is read without loading its
// credentials: closing a window must not put keys into the environment.
bool CloseHidesWindow() {
  auto cfg = config::LoadForEditWithoutCredentials(config::userConfigPath());
  if (!cfg.ok()) return true;
  return cfg->DesktopCloseBehavior() == "background";
}

// Runs its action on every way out of a scope, an exception included.
struct Finally {
  std::function<void()> fn;
  ~Finally() { fn(); }
};

}  // namespace

// No tray shows a hidden program here: the first close of a run that would leave it running says
// so, and how to quit, and lets the lawyer quit at once. Dismissed, it goes to the background.
bool App::closeGoesToBackground() {
  bool tray_shown = false;
  {
    std::shared_lock lock(mu_);
    tray_shown = tray != nullptr;
  }
  if (tray_shown || backgroundExplained.exchange(true)) return true;
  Dialogs* asker = dialogs();
  if (asker == nullptr) return true;
  auto answer = asker->Message({.kind = DialogKind::kInfo,
                                .title = std::string(labels::kCloseToBackgroundTitle),
                                .message = std::string(labels::kCloseToBackground),
                                .buttons = {std::string(labels::kCloseKeepRunning), std::string(labels::kCloseQuitNow)},
                                .defaultButton = std::string(labels::kCloseKeepRunning),
                                .cancelButton = std::string(labels::kCloseKeepRunning)});
  return !answer.ok() || *answer != labels::kCloseQuitNow;
}

bool App::beforeClose() {
  if (forceQuit.exchange(false)) return false;
  if (consumeSystemQuitRequested()) return false;
  if (!CloseHidesWindow()) return false;
  WindowFramework* ctx = ctx_.load();
  if (ctx == nullptr) return false;
  if (!closeGoesToBackground()) return false;
  // The notice was open while the program quit (a signal, the session's end): everything is
  // closed already, the window with it.
  if (shutdown_started_.load()) return true;
  backgroundMaximised.store(ctx->IsMaximised());
  saveWindowStateSync();
  services_->snapshotAllTabs();
  ctx->Hide();
  return true;
}

void App::showMainWindow() {
  WindowFramework* ctx = ctx_.load();
  if (ctx == nullptr) return;
  const bool was_maximised = backgroundMaximised.exchange(false);
  ctx->Show();
  if (was_maximised) ctx->Maximise();
}

void App::quitApp() {
  WindowFramework* ctx = ctx_.load();
  if (ctx == nullptr) return;
  forceQuit.store(true);
  ctx->Quit();
}

void App::startStartupTabsRestore() {
  {
    std::lock_guard lock(restore_mu_);
    if (restore_started_) return;
    restore_started_ = true;
  }
  std::lock_guard lock(jobs_mu_);
  jobs_.emplace_back([this] {
    RunGuarded(options_.settings, "restoreOrBuildTabs", [this] { restoreOrBuildTabs(); });
    std::lock_guard done_lock(restore_mu_);
    restore_done_ = true;
    restore_cv_.notify_all();
  });
}

// Runs on the restore task: the configuration is brought up to date before any tab reads it,
// and the interface language is chosen; the tabs themselves are the registry's.
void App::restoreOrBuildTabs() {
  reapOrphanCodeGraph(desktopConfigDir());
  services_->reapOrphanCodeGraph();
  ensureWorkspace(options_.deploymentDesktopDir);
  (void)config::MigrateLegacyIfNeededForRoot(".");
  (void)config::ResetOfficialProviderPricingOnUpgrade(config::userConfigPath());
  (void)config::MigrateMCPToUserConfigOnUpgrade({});
  if (auto cfg = LoadShellConfig(options_.settings); cfg.ok()) {
    const std::string desktop = cfg->DesktopLanguage();
    i18n::DetectLanguage(desktop.empty() ? cfg->Language : desktop);
  }
  tabs_->restoreSavedTabs();
  services_->restoreSavedTabs();
}

Status App::waitForStartupTabsRestore(std::chrono::milliseconds wait) {
  std::unique_lock lock(restore_mu_);
  if (!restore_started_) return Ok();
  if (!restore_cv_.wait_for(lock, wait, [this] { return restore_done_; })) {
    return Error::New("startup tabs restore did not finish within " + std::to_string(wait.count() / 1000) + "s");
  }
  return Ok();
}

void App::shutdown() {
  // Once, even when a step throws: a second call must not stop things twice.
  if (shutdown_started_.exchange(true)) return;
  {
    cancel_jobs_();
    services_->shutdownRedTeamRuns();
    if (red_team_runs_) red_team_runs_->Shutdown();
    if (red_team_) red_team_->ShutdownRuns();
    services_->closeCaseFolderGrants();
    case_grants_->closeCaseFolderGrants();
    services_->stopHeartbeat();
    services_->stopLegalSchedule();
    services_->stopBotRuntime("stopped", "bot runtime stopped");
    bots_->stopBotRuntime("stopped", "bot runtime stopped");
    {
      std::shared_lock lock(mu_);
      stopTray(tray);
    }
    services_->stopAsrEngine();
    speech_->stopAsrEngine();
    services_->stopASRRelay();
    speech_->stopASRRelay();
    services_->stopAllTabServeProcs();
    serve_->stopAll();
    saveWindowStateSync();
    Finally close_hosts{[this] {
      services_->closeAllSharedHosts();
      shared_hosts_.closeAll();
    }};
    services_->snapshotAndCloseAllTabs();
    tabs_->closeEventSinks();
    tabs_->snapshotAndCloseAllTabs();
    // A registry repaired while the program ran takes the global topics kept meanwhile.
    if (Status kept = writeBackPendingGlobalTopics(); !kept.ok()) {
      log::Warn("desktop", "global topics kept for this run were not written", {{"err", kept.error().Text()}});
    }
  }
}

}  // namespace vusk::desktop
