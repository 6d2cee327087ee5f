/*
 * Fills the App's method table with named handlers that take JSON arguments and give back a JSON
 * value or an error. The shell's own handlers are written out here and check their positional
 * arguments before they touch the App; the other features bring a registrar, often wrapped in a
 * lambda that hands it just the parts of the App it uses. One ordered list holds the registrars,
 * and nothing enters the table until a caller runs them with an App. Many handlers and callbacks
 * keep a reference to that App, so it must outlive the table's use.
 */
#include "desktop/bots/bot_runtime_app.h"
#include "desktop/cases/case_activity_timeline.h"
#include "desktop/cases/case_analysis.h"
#include "desktop/cases/case_profile.h"
#include "desktop/cases/case_progress_report_export.h"
#include "desktop/cases/case_tasks_ops.h"
#include "desktop/cases/cases.h"
#include "desktop/collaboration/collaboration_methods.h"
#include "desktop/collaboration/collaboration_tasks.h"
#include "desktop/core/crash_app.h"
#include "desktop/delivery/legal_document_export.h"
#include "desktop/documents/document_templates_methods.h"
#include "desktop/marketing/marketing_app.h"
#include "desktop/materials/case_materials_methods.h"
#include "desktop/materials/document_writing_materials.h"
#include "desktop/materials/material_ocr_install.h"
#include "desktop/organisations/organization_native_app.h"
#include "desktop/redteam/red_team_legal_sources.h"
#include "desktop/research/legal_research.h"
#include "desktop/research/legal_research_routing.h"
#include "desktop/shell/pkulaw_methods.h"
#include "desktop/settings/settings_app.h"
#include "desktop/shell/app.h"
#include "desktop/shell/knowledgebase.h"
#include "desktop/shell/memory_suggestions.h"
#include "desktop/shell/open_url.h"
#include "desktop/shell/page_timing.h"
#include "desktop/shell/panel_methods.h"
#include "desktop/shell/tab_mcp_connectors.h"
#include "desktop/shell/workspace_files.h"
#include "desktop/speech/speech_page.h"
#include "desktop/update/updater.h"
#include "internal/base/log.h"

namespace vusk::desktop {

namespace {

// A missing argument and one of the wrong type give the same error, with what naming the argument.
// The size is tested first because args[i] must not be read past the end of the array.
Result<std::string> StringArg(const json::Value& args, size_t i, const char* what) {
  if (args.size() <= i || !args[i].is_string()) return Error::New(std::string(what) + " must be a string");
  return args[i].get<std::string>();
}

// Accepts JSON integers only: 800 passes, while 800.5 and the string "800" are refused as not
// being integers.
Result<int> IntArg(const json::Value& args, size_t i, const char* what) {
  if (args.size() <= i || !args[i].is_number_integer()) return Error::New(std::string(what) + " must be an integer");
  const int64_t v = args[i].get<int64_t>();
  // The value is held in 64 bits until this test, so 3000000000, above the limit of 2147483647,
  // becomes an error instead of wrapping to a negative int in the cast below.
  if (v < INT32_MIN || v > INT32_MAX) return Error::New(std::string(what) + " is out of range");
  return static_cast<int>(v);
}

// The active tab's folder, where a save dialog starts; "." without one.
std::string activeWorkspaceRoot(App& app) {
  // activeTab() returns before the lock is taken, and the lock then covers the read of
  // WorkspaceRoot. The caller gets its own copy of the string, usable after the lock is gone.
  const TabPtr tab = app.tabs().activeTab();
  std::shared_lock lock(app.tabs().mu);
  return tab && !tab->WorkspaceRoot.empty() ? tab->WorkspaceRoot : std::string(".");
}

}  // namespace

// The handlers capture the App by reference and read it at each call. Those that only act answer
// with a null JSON value on success.
void registerShellMethods(App& app) {
  app.methods().Register("Platform", [&app](const json::Value&) -> Result<json::Value> { return app.Platform(); });
  app.methods().Register("Version", [&app](const json::Value&) -> Result<json::Value> { return app.Version(); });
  app.methods().Register("SaveWindowState", [&app](const json::Value& args) -> Result<json::Value> {
    DesktopWindowState s;
    // The order is fixed: width, height, x, y, maximised. VUSK_TRY leaves at the first bad
    // argument, so a partly valid call saves nothing.
    s.width = VUSK_TRY(IntArg(args, 0, "width"));
    s.height = VUSK_TRY(IntArg(args, 1, "height"));
    s.x = VUSK_TRY(IntArg(args, 2, "x"));
    s.y = VUSK_TRY(IntArg(args, 3, "y"));
    // Only a real JSON boolean counts; 0 or 1 is refused, as is a call with four arguments.
    if (args.size() <= 4 || !args[4].is_boolean()) return Error::New("maximised must be a boolean");
    s.maximised = args[4].get<bool>();
    VUSK_TRY(app.SaveWindowState(s));
    return json::Value();
  });
  app.methods().Register("ReportCrash", [&app](const json::Value& args) -> Result<json::Value> {
    const std::string kind = VUSK_TRY(StringArg(args, 0, "kind"));
    const std::string detail = VUSK_TRY(StringArg(args, 1, "detail"));
    // Runs under a background context and not app.jobsContext(), so the report is not tied to the
    // App's background jobs.
    VUSK_TRY(ReportCrash(app.settings(), Context::Background(), kind, detail));
    return json::Value();
  });
}

// After an install, quitApp sets forceQuit before it asks the window to quit, so beforeClose lets
// the window close instead of hiding it. Without a window quitApp returns at once and the program
// keeps running. A download page that fails to open is only logged; the updater gets no result
// from openURL.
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
  // settings is moved away here, so each field has to be set above this call.
  update::RegisterMethods(app.methods(), app.events(), std::move(settings));
}

// The list is built on the first call and shared by later ones. Its lambdas capture nothing and
// take the App as a parameter, so the list itself is bound to no particular App.
const std::vector<BoundMethodRegistrar>& boundMethodRegistrars() {
  // Features that bring bound methods add their registrar here, after the shell's: one line that
  // hands it the table and what it uses of the App.
  static const std::vector<BoundMethodRegistrar> registrars = {
      registerShellMethods,
      registerPageTimingMethods,
      registerUpdateMethods,
      [](App& app) { RegisterAccountMethods(app.methods(), app.account()); },
      registerTabMethods,
      registerTurnMethods,
      [](App& app) { RegisterBotMethods(app.methods(), app.bots()); },
      [](App& app) { RegisterObsidianMethods(app.methods(), app.obsidian()); },
      [](App& app) { RegisterSpeechMethods(app.methods(), app.speech()); },
      [](App& app) { RegisterPageSpeechMethods(app.methods(), app.tabServe()); },
      [](App& app) {
        // liveGuard and switchMetrics are callbacks, so the settings code reaches the App's live
        // controllers and metrics without depending on the App type.
        RegisterSettingsMethods(
            app.methods(),
            {.tabs = app.tabs(),
             .turns = app.turns(),
             .serve = app.tabServe(),
             .account = app.account(),
             .bots = app.bots(),
             .settings = app.settings(),
             .liveGuard = [&app](std::string_view label) { return ensureLiveControllersRuntimeMutationAllowed(app, label); },
             // No status-area item is created on this platform: nothing to relabel.
             .relabelTray = {},
             .switchMetrics = [&app](bool on) { app.switchMetrics(on); }});
      },
      registerSessionMethods,
      [](App& app) { RegisterOrganizationMethods(app.methods(), app.organizations()); },
      [](App& app) {
        // The hooks are the same options().cases that makeCaseOperations reads, so the bound
        // methods and the operations behind them follow one set of hooks.
        RegisterCaseMethods(app.methods(), app.caseGrants(), app.cases(), app.account().session, app.options().cases);
      },
      [](App& app) { RegisterCaseProfileMethods(app.methods(), app.account()); },
      [](App& app) { RegisterCaseActivityTimelineMethods(app.methods(), app.account().session, app.options().cases); },
      [](App& app) {
        // Document writing and legal research are handed app.submissionGuards() as well; a change
        // to how a guard is used here has to hold for them too.
        RegisterCaseAnalysisMethods(app.methods(), {.session = app.account().session,
                                                    .hooks = app.options().cases,
                                                    .tabs = app.tabs(),
                                                    .guards = app.submissionGuards()});
      },
      [](App& app) {
        RegisterDocumentWritingMethods(app.methods(), {.session = app.account().session,
                                                       .tabs = app.tabs(),
                                                       .guards = app.submissionGuards()});
      },
      [](App& app) { RegisterCaseTaskMethods(app.methods(), app.account(), caseTaskCollaboration()); },
      [](App& app) { RegisterCollaborationMethods(app.methods(), app.account()); },
      [](App& app) { RegisterRedTeamMethods(app.methods(), app.redTeamDisclosures()); },
      [](App& app) { RegisterRedTeamRunMethods(app.methods(), app.redTeamRuns()); },
      [](App& app) {
        // Shared ownership, because both registrations below need this one review. Its clock asks
        // redTeamRuns() at each call, so reviews and runs go by the same time.
        auto review = std::make_shared<RedTeamReview>(RedTeamReviewDeps{.state = app.redTeam(),
                                                                        .jobs = app.redTeamJobs(),
                                                                        .disclosures = app.redTeamDisclosures(),
                                                                        .preparations = app.redTeamMaterials(),
                                                                        .account = app.account(),
                                                                        .clock = [&app] { return app.redTeamRuns().Now(); }});
        RegisterRedTeamReviewMethods(app.methods(), review);
        // Must come after the review is made, since the legal sources work on that same object and
        // not on a second one.
        RegisterRedTeamLegalSourceMethods(
            app.methods(), std::make_shared<RedTeamLegalSources>(RedTeamLegalSourcesDeps{
                               .state = app.redTeam(),
                               .review = review,
                               .preparations = app.redTeamMaterials(),
                               .client = newOfficialLegalHTTPClient(app.options().legalResearch),
                               .parent = app.jobsContext()}));
      },
      [](App& app) { RegisterRedTeamMaterialMethods(app.methods(), app.redTeamMaterials()); },
      registerPanelMethods,
      registerTopicMethods,
      [](App& app) {
        // dialogs is a function because the App's dialogs can be null while there is no window; it
        // is asked at each use. The legal document export below gets the same
        // professionalDeliveryMu, so the two deliveries can exclude each other.
        RegisterCaseProgressReportMethods(app.methods(), {.account = app.account(),
                                                          .dialogs = [&app] { return app.dialogs(); },
                                                          .deliveryMu = app.professionalDeliveryMu,
                                                          .options = app.options().caseReports});
      },
      [](App& app) {
        // The window, the dialogs and the starting folder are all looked up at call time, so an
        // export follows the tab that is active then, not the one active at registration.
        RegisterLegalDocumentExportMethods(app.methods(), {.hasWindow = [&app] { return app.account().WindowContext().has_value(); },
                                                           .dialogs = [&app] { return app.dialogs(); },
                                                           .activeWorkspaceRoot = [&app] { return activeWorkspaceRoot(app); },
                                                           .deliveryMu = app.professionalDeliveryMu});
      },
      registerSessionMaintenanceMethods,
      registerKnowledgeBaseLocationMethods,
      registerKnowledgeBaseFolderMethods,
      registerMemorySuggestionMethods,
      [](App& app) { RegisterMarketingMethods(app.methods(), {.tabs = app.tabs(), .topics = app.topics()}); },
      [](App& app) {
        // A privacy change in the materials has to reach the tabs' serve side, which is what the
        // privacyChanged callback does through refreshRedactedCases.
        RegisterCaseMaterialMethods(app.methods(), {.account = app.account(),
                                                    .dialogs = [&app] { return app.dialogs(); },
                                                    .reveal = revealPath,
                                                    .searchLimit = app.options().caseSearchLimit,
                                                    .privacyChanged = [&app] { app.tabServe().refreshRedactedCases(); }});
      },
      [](App& app) {
        RegisterDocumentTemplateMethods(app.methods(), {.account = app.account(), .dialogs = [&app] { return app.dialogs(); }});
      },
      [](App& app) {
        // Progress payloads are dropped while no window exists, so an install must not count on
        // one being delivered. The work goes to startBackgroundJob, with app.jobsContext() as its
        // parent context.
        RegisterMaterialOCRMethods(
            app.methods(),
            {.emit =
                 [&app](const json::Value& payload) {
                   // A plain window event, not bound to the signed-in account.
                   if (app.account().WindowContext()) app.events().Emit("material-ocr:install", payload);
                 },
             .startTask = [&app](std::function<void()> task) { app.startBackgroundJob("runMaterialOCRInstall", std::move(task)); },
             .parent = app.jobsContext()});
      },
      [](App& app) {
        // This client is a separate object from the one given to the red team's legal sources,
        // though both are made from the same legalResearch options.
        RegisterLegalResearchMethods(
            app.methods(), std::make_shared<LegalResearch>(LegalResearchDeps{
                               .session = app.account().session,
                               .hooks = app.options().cases,
                               .client = newOfficialLegalHTTPClient(app.options().legalResearch),
                               .parent = app.jobsContext()}),
            app.tabs(), app.submissionGuards());
      },
      [](App& app) {
        RegisterLegalResearchRoutingMethods(
            app.methods(),
            std::make_shared<LegalResearchRouting>(LegalResearchRoutingDeps{
                .tabs = app.tabs(),
                .transaction =
                    [&app](const std::string& root, std::string_view subject, const std::function<Status()>& change) {
                      // The argument order changes here: the callback receives root, subject,
                      // change, while runConnectorTransaction takes root, change, subject.
                      return runConnectorTransaction(app, root, change, subject);
                    },
                .editUserConfig = editDesktopUserConfig}));
      },
      registerPkulawDailyClaimMethods,
      registerLegalScheduleMethods,
  };
  // The reference stays valid after the return because the vector is static.
  return registrars;
}

}  // namespace vusk::desktop
