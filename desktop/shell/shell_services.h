// What the shell calls of the desktop features around it (tabs and their children, sign-in,
// case materials, legal research and schedules, red team, bots and speech): one interface whose
// every operation does nothing until the feature that owns it overrides it. The shell's start,
// close and shutdown orders call these and nothing else, so a feature joins by overriding its
// operations, and tests record the order by overriding all of them.
#pragma once

#include <string>

#include "internal/base/error.h"

namespace vusk::desktop {

class ShellServices {
 public:
  virtual ~ShellServices() = default;

  // ---- sign-in, grants ----
  // After the sign-in record has moved to the system keyring (account.h): what features
  // migrate beside it.
  virtual Status enableSecureAuthStore() { return Ok(); }
  virtual void closeCaseFolderGrants() {}

  // ---- tabs, children, tool-server hosts ----
  virtual void reapOrphanCodeGraph() {}
  // The restore task, once the configuration is migrated and the language chosen: the saved
  // tabs of desktop-tabs.json as registry entries, without controllers or children, none active.
  virtual void restoreSavedTabs() {}
  virtual Status startTabServeProxy() { return Ok(); }
  virtual void stopAllTabServeProcs() {}
  // When the window goes to the background: the signed-in account's tabs are snapshotted.
  virtual void snapshotAllTabs() {}
  // At shutdown: every tab with a controller snapshotted and its controller closed.
  virtual void snapshotAndCloseAllTabs() {}
  virtual void closeAllSharedHosts() {}

  // ---- legal research, schedules, scheduled tasks ----
  // True when the arguments asked for the console helper and it ran.
  virtual bool runPkulawConsoleHelperIfRequested(int /*argc*/, char** /*argv*/) { return false; }
  virtual void startHeartbeat() {}
  virtual void stopHeartbeat() {}
  virtual void startLegalSchedule() {}
  virtual void stopLegalSchedule() {}

  // ---- case materials ----
  virtual Status recoverMaterialOCRReadyMarker() { return Ok(); }

  // ---- red team ----
  virtual void shutdownRedTeamRuns() {}

  // ---- bots and speech ----
  virtual void refreshBotRuntime() {}
  virtual void stopBotRuntime(const std::string& /*status*/, const std::string& /*message*/) {}
  virtual void maybeWarmupASRModels() {}
  virtual void ensureAsrEngineRunning() {}
  virtual void stopAsrEngine() {}
  virtual void stopASRRelay() {}
};

}  // namespace vusk::desktop
