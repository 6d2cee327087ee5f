#include "desktop/core/crash_app.h"
#include "desktop/organisations/organization_native_app.h"
#include "desktop/shell/app.h"
#include "desktop/shell/knowledgebase.h"
#include "desktop/shell/open_url.h"
#include "desktop/shell/panel_methods.h"
#include "desktop/update/updater.h"
#include "internal/base/log.h"

namespace vusk::desktop {

namespace {

Result<std::string> StringArg(const json::Value& args, size_t i, const char* what) {
  if (args.size() <= i || !args[i].is_string()) return Error::New(std::string(what) + " must be a string");
  return args[i].get<std::string>();
}

Result<int> IntArg(const json::Value& args, size_t i, const char* what) {
  if (args.size() <= i || !args[i].is_number_integer()) return Error::New(std::string(what) + " must be an integer");
  const int64_t v = args[i].get<int64_t>();
  if (v < INT32_MIN || v > INT32_MAX) return Error::New(std::string(what) + " is out of range");
  return static_cast<int>(v);
}

}  // namespace

void registerShellMethods(App& app) {
  app.methods().Register("Platform", [&app](const json::Value&) -> Result<json::Value> { return app.Platform(); });
  app.methods().Register("Version", [&app](const json::Value&) -> Result<json::Value> { return app.Version(); });
  app.methods().Register("SaveWindowState", [&app](const json::Value& args) -> Result<json::Value> {
    DesktopWindowState s;
    s.width = VUSK_TRY(IntArg(args, 0, "width"));
    s.height = VUSK_TRY(IntArg(args, 1, "height"));
    s.x = VUSK_TRY(IntArg(args, 2, "x"));
    s.y = VUSK_TRY(IntArg(args, 3, "y"));
    if (args.size() <= 4 || !args[4].is_boolean()) return Error::New("maximised must be a boolean");
    s.maximised = args[4].get<bool>();
    VUSK_TRY(app.SaveWindowState(s));
    return json::Value();
  });
  app.methods().Register("ReportCrash", [&app](const json::Value& args) -> Result<json::Value> {
    const std::string kind = VUSK_TRY(StringArg(args, 0, "kind"));
    const std::string detail = VUSK_TRY(StringArg(args, 1, "detail"));
    VUSK_TRY(ReportCrash(app.settings(), Context::Background(), kind, detail));
    return json::Value();
  });
}

void registerUpdateMethods(App& app) {
  update::Settings settings = update::DefaultSettings();
  settings.appContext = app.jobsContext();
  settings.openURL = [](const std::string& url) {
    if (auto st = openExternal(url); !st.ok()) {
      log::Warn("desktop", "open download page", {{"err", st.error().Text()}});
    }
  };
  // A new version is in place: quit through the normal shutdown; it starts next time.
  settings.afterInstall = [&app] { app.quitApp(); };
  update::RegisterMethods(app.methods(), app.events(), std::move(settings));
}

void registerAccountMethods(App& app) { RegisterAccountMethods(app.methods(), app.account()); }

void registerOrganizationMethods(App& app) { RegisterOrganizationMethods(app.methods(), app.organizations()); }

const std::vector<BoundMethodRegistrar>& boundMethodRegistrars() {
  // Features that bring bound methods add their registration function here, after the shell's.
  static const std::vector<BoundMethodRegistrar> registrars = {
      registerShellMethods,
      registerUpdateMethods,
      registerAccountMethods,
      registerTabMethods,
      registerTurnMethods,
      registerBotMethods,
      registerSessionMethods,
      registerOrganizationMethods,
      registerCaseMethods,
      registerCaseProfileMethods,
      registerCaseActivityTimelineMethods,
      registerCaseAnalysisMethods,
      registerCaseTaskMethods,
      registerPanelMethods,
      registerTopicMethods,
      registerCaseProgressReportMethods,
      registerSessionMaintenanceMethods,
      registerKnowledgeBaseLocationMethods,
  };
  return registrars;
}

}  // namespace vusk::desktop
