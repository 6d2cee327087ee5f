// vusk-desktop: the desktop program's entry. The order matters: the console-helper mode first
// (it never opens a window), then the deployment profile (nothing else may start under a
// refused one), then every change to the environment (before any thread), the application
// object, the sign-in store, and finally the window, which runs until the application quits.
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "desktop/account/tabs.h"
#include "desktop/cases/case_analysis.h"
#include "desktop/cases/cases.h"
#include "desktop/materials/case_materials.h"
#include "desktop/materials/document_writing_materials.h"
#include "desktop/redteam/red_team_control.h"
#include "desktop/research/pkulaw_console.h"
#include "desktop/shell/app.h"
#include "desktop/shell/auth_inject.h"
#include "desktop/shell/bundled_env.h"
#include "desktop/shell/desktop_shell_services.h"
#include "desktop/shell/frontend_assets.h"
#include "desktop/shell/page_timing.h"
#include "desktop/shell/single_instance.h"
#include "desktop/shell/workspace_media.h"
#include "desktop/window/gtk_shell.h"
#include "desktop/window/pkulaw_console_webview.h"
#include "desktop/window/running_window.h"
#include "internal/base/stop_signals.h"
#include "internal/config/gateway_mode.h"
#include "internal/deploymentprofile/profile.h"

#ifndef VUSK_DESKTOP_SOURCE_COMMIT
#define VUSK_DESKTOP_SOURCE_COMMIT ""
#endif

namespace {

using namespace vusk;
using namespace vusk::desktop;

#ifdef VUSK_DESKTOP_TEST_LAW
// The window checks' build: the law database is their fake on this machine, at the port and
// with the certificate the check made for its run (VUSK_TEST_LAW_PORT, VUSK_TEST_LAW_CA): two
// checks at once, or two builds, never meet each other's fake. The shipped program has no such
// path.
OfficialLawClientOptions lawDatabase() {
  const char* text = std::getenv("VUSK_TEST_LAW_PORT");
  const char* ca = std::getenv("VUSK_TEST_LAW_CA");
  int port = 0;
  if (text != nullptr) std::from_chars(text, text + std::strlen(text), port);
  if (port < 1 || port > 65535) port = 0;  // none: nothing is allowed
  OfficialLawClientOptions options;
  options.origin = "https://127.0.0.1:" + std::to_string(port);
  options.caFile = ca != nullptr ? ca : "";
  options.guard.allow = [port](const builtin::IPAddr& ip, int p) {
    return port != 0 && ip.String() == "127.0.0.1" && p == port;
  };
  return options;
}
#else
OfficialLawClientOptions lawDatabase() { return {}; }
#endif

#ifdef VUSK_DESKTOP_TEST_RED_TEAM_KEY
#include VUSK_DESKTOP_TEST_RED_TEAM_KEY
// The window checks' build: red-team policies are verified with the key pair made when this
// program was built, for a test commit. The shipped program has only the release settings.
std::optional<RedTeamControlSettings> redTeamControl() {
  RedTeamControlSettings settings = RedTeamControlSettings::FromBuild();
  settings.VerificationKey = kTestRedTeamControlKey;
  settings.ExpectedSourceCommit = VUSK_DESKTOP_TEST_RED_TEAM_COMMIT;
  return settings;
}
#else
std::optional<RedTeamControlSettings> redTeamControl() { return std::nullopt; }
#endif

// A gateway token an older version or the user left in the environment: the sign-in provides the
// token, children never inherit it, and its bytes would stay in this process's environment block.
void DropInheritedGatewayToken() {
  const std::string name(config::kGatewayTokenEnv);
  if (char* value = std::getenv(name.c_str())) std::memset(value, 0, std::strlen(value));
  ::unsetenv(name.c_str());
}

// Every change this program makes to its own environment, made before anything starts a thread:
// a getenv on another thread while the environment changes can read freed memory. (The
// deployment profile's variables are set before this, also on the only thread.)
void SettleEnvironment() {
  DropInheritedGatewayToken();
  seedBundledEnv();
  StartToolkit();
}

int Main(int argc, char** argv) {
  auto services = std::make_shared<DesktopShellServices>(newPkulawHelperWebView);
  // The console helper changes nothing in its environment: its signal watcher starts at once.
  if (argc >= 2 && argv[1] == kPkulawConsoleHelperFlag) BlockStopSignals();
  if (services->runPkulawConsoleHelperIfRequested(argc, argv)) return 0;

  auto deployment = deploymentprofile::PrepareDesktopDeployment(VUSK_DESKTOP_SOURCE_COMMIT);
  if (!deployment.ok()) {
    std::fprintf(stderr, "%s\n", std::string(deploymentprofile::kStartupDeniedLine).c_str());
    return 1;
  }
  struct Release {
    std::function<void()> fn;
    ~Release() {
      if (fn) fn();
    }
  } release{deployment->release};

  SettleEnvironment();
  // The stop signals' watcher, this program's first thread of its own.
  BlockStopSignals();
  // Under a profile the tabs and projects files live in its data folder.
  if (!deployment->desktopDir.empty()) setDeploymentDesktopConfigDir(deployment->desktopDir);
  // One program per user's data, whatever session bus it runs on; a second launch on this bus
  // only brings the first window forward.
  auto hold = holdDesktopData(desktopConfigDir());
  if (!hold.ok() && hold.error().Text() == kAnotherDesktopHoldsTheData) {
    const auto id = singleInstanceLock(deployment->profileID);
    if (id && ActivateRunningWindow(*id)) return 0;
    std::fprintf(stderr, "%s\n", std::string(kAnotherDesktopHoldsTheData).c_str());
    ShowStartRefused(std::string(kAnotherDesktopHoldsTheData));
    return 1;
  }
  if (!hold.ok()) std::fprintf(stderr, "vusk-desktop: %s\n", hold.error().Text().c_str());
  // The materials store lists the completed materials and gives the audited redacted copies.
  CaseAppHooks cases = caseSourcesWithoutMaterials();
  cases.listCompletedCaseMaterials = [](const std::string& root) {
    return listCompletedCaseMaterials(Context::Background(), root, false);
  };
  cases.redactedWritingMaterials = caseRedactedWritingMaterialsOf;
  App* app = App::NewApp({.settings = DefaultShellSettings(),
                          .deploymentDesktopDir = deployment->desktopDir,
                          .deploymentProfileID = deployment->profileID,
                          .services = services,
                          .cases = std::move(cases),
                          .legalResearch = lawDatabase(),
                          .redTeamControl = redTeamControl()});
  // Freed only after the window has gone and the shutdown order has run.
  std::unique_ptr<App> owner(app);
  services->attach(*app);
  if (auto st = app->enableSecureAuthStore(); !st.ok()) {
    std::fprintf(stderr, "AUTH_SECURE_STORE_MIGRATION_FAILED\n");
    return 1;
  }
  const auto saved = loadWindowState(app->settings().supportDir);
  auto middleware = workspaceMediaMiddleware([app] { return app->ensureMediaTokenStore(); },
                                             authInjectScript() + pageTimingScript());
  GtkShellOptions window{
      .app = app,
      .singleInstanceID = singleInstanceLock(deployment->profileID),
      .menu = createAppMenu(*app),
      .assets = middleware([](const AssetRequest& req) { return serveEmbeddedFile(req, embeddedFrontendFiles()); }),
      .width = saved && saved->width > 0 ? saved->width : kDefaultWindowWidth,
      .height = saved && saved->height > 0 ? saved->height : kDefaultWindowHeight,
  };
  if (auto st = RunGtkShell(std::move(window)); !st.ok()) {
    std::fprintf(stderr, "Error: %s\n", st.error().Text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace

VUSK_BLOCK_STOP_SIGNALS_BEFORE_LIBRARIES();

int main(int argc, char** argv) {
  // The stop signals are blocked since before any library ran (the line above), so every thread
  // inherits the mask; their watcher starts in Main, once the environment is settled.
  return Main(argc, argv);
}
