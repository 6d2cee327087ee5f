// The desktop program's one application object: created once by NewApp, bound to the page
// through the table of bound methods, never freed. The window framework calls its four hooks:
// startup (services and background jobs), domReady (placement and first showing), beforeClose
// (hide to the background unless a quit was asked for) and shutdown (the fixed stop order).
//
// Quit requests are one-shot flags, each read and cleared in one exchange: forceQuit (menu Quit),
// the process-wide system-quit flag (SIGTERM, the session manager), and backgroundMaximised
// (the window was maximised when it was hidden).
//
//   App* app = App::NewApp({.settings = DefaultShellSettings()});
//   auto answer = app->methods().Call("Version", json::Value::array());
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <vector>

#include "desktop/account/account.h"
#include "desktop/core/bridge.h"
#include "desktop/cases/case_progress_report_export.h"
#include "desktop/cases/cases.h"
#include "desktop/core/dialogs.h"
#include "desktop/shell/framework.h"
#include "desktop/core/metrics_app.h"
#include "desktop/shell/shell_services.h"
#include "desktop/core/shell_settings.h"
#include "desktop/tabs/session_display.h"
#include "desktop/sessions/sessions_prompts.h"
#include "desktop/tabs/shared_host.h"
#include "desktop/account/submission_guard.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/redteam/red_team_disclosure.h"
#include "desktop/redteam/red_team_job.h"
#include "desktop/redteam/red_team_run.h"
#include "desktop/serve/tab_serve_proc.h"
#include "desktop/serve/tab_turns.h"
#include "desktop/topics/topics.h"
#include "desktop/shell/tray.h"
#include "desktop/obsidian/obsidian_install.h"
#include "desktop/speech/speech.h"
#include "desktop/research/pkulaw_console.h"
#include "desktop/research/legal_research_official.h"
#include "desktop/schedule/legal_schedule_app.h"
#include "desktop/schedule/heartbeat.h"
#include "desktop/schedule/legal_schedule_engine.h"
#include "desktop/schedule/legal_workflows.h"
#include "desktop/shell/window_state.h"
#include "desktop/shell/workspace_media.h"
#include "internal/base/context.h"

namespace vusk::desktop {

class DesktopBots;
struct Organizations;

inline constexpr std::string_view kWindowTitleName = "VUSKHalvane";
inline constexpr int kDefaultWindowWidth = 1240;
inline constexpr int kDefaultWindowHeight = 720;
inline constexpr int kMinWindowWidth = 760;
inline constexpr int kMinWindowHeight = 480;
// How long sign-in scoping waits for the start-up restore of the saved tabs.
inline constexpr std::chrono::seconds kStartupTabsRestoreWait{30};

struct AppOptions {
  ShellSettings settings;
  // Set only when a deployment profile applies.
  std::string deploymentDesktopDir;
  std::string deploymentProfileID;
  // The features' operations; inert when unset.
  std::shared_ptr<ShellServices> services;
  MediaTokenStore::Clock mediaClock;  // unset: the system clock
  std::chrono::milliseconds tccGuideDelay{2500};
  // The tabs' serve children and their turns (tests replace posts and the stop grace).
  TabServe::Options serve;
  TabTurns::Options turns;
  CaseAppHooks cases;
  // A case material search's time limit (unset: 15 s; tests on a loaded machine lengthen it).
  std::optional<std::chrono::milliseconds> caseSearchLimit;
  // The progress report export's replaceable steps and its activity record.
  CaseProgressReportExportOptions caseReports;
  // Where Obsidian is looked up and checked (tests move the release service); the events, the
  // opener and the end of the program are the App's.
  ObsidianOptions obsidian;
  // The speech engine's install, supervision, relay and warm-up (tests trust their own HTTPS
  // fake and shorten the health pauses); the events and the crash guard are the App's.
  SpeechOptions speech;
  // The national law database: its origin, and for tests a CA file and an address exemption.
  OfficialLawClientOptions legalResearch;
  // PKULaw's gateway hosts (and, for the helper, its origins); the console runner of the daily
  // claim (unset: the program started as the console helper; tests stand in their own).
  PkulawSettings pkulaw;
  std::shared_ptr<pkulawConsoleRunner> pkulawConsole;
  // Where the red team finds its signed policy and ledger and what it verifies them with; unset:
  // beside config.toml, with the build's key and source commit.
  std::optional<RedTeamControlSettings> redTeamControl;
  // The red-team runs' clock and heartbeat (tests inject both).
  RedTeamRunOptions redTeamRuns;
  // The legal schedule's clock (deadline stamps, reminders, the scan) and the scan's interval.
  LegalClock scheduleClock;  // unset: the system clock
  std::chrono::milliseconds legalScheduleScanEvery{60000};
  // The recurring tasks' tick, their clock and, for tests, what a run goes through (unset: the
  // App's topics, tabs and turns).
  std::chrono::milliseconds heartbeatEvery{30000};
  std::function<HeartbeatTime()> heartbeatClock;
  std::shared_ptr<HeartbeatHost> heartbeatHost;
};

class App {
 public:
  // Registers the bound methods through every entry of boundMethodRegistrars(). The program
  // never frees it; a test may, after shutdown.
  static App* NewApp(AppOptions options);
  // Cancels and joins the background jobs first: they use the members.
  ~App();

  const ShellSettings& settings() const { return options_.settings; }
  const AppOptions& options() const { return options_; }
  BoundMethods& methods() { return methods_; }
  WindowEvents& events() { return events_; }
  ShellServices& services() { return *services_; }
  Dialogs* dialogs() const { return dialogs_.load(); }
  void setDialogs(Dialogs* dialogs) { dialogs_.store(dialogs); }
  WindowFramework* ctx() const { return ctx_.load(); }
  std::shared_ptr<MetricsAggregator> metrics() const { return metrics_.load(); }
  // Switched on: a fresh aggregator (none in a development build) with the settings counted;
  // off: none.
  void switchMetrics(bool on);
  // Sign-in, the owned projects, the tabs and projects files and the page's event queue.
  Account& account() { return *account_; }
  // The workspace tabs of every account; lookups see only the signed-in account's.
  TabRegistry& tabs() { return *tabs_; }
  // The red team's access fence, active generation and process nonce.
  RedTeamState& redTeam() { return *red_team_; }
  RedTeamDisclosures& redTeamDisclosures() { return *red_team_disclosures_; }
  RedTeamJobs& redTeamJobs() { return *red_team_jobs_; }
  RedTeamRuns& redTeamRuns() { return *red_team_runs_; }
  RedTeamMaterialPreparations& redTeamMaterials() { return *red_team_materials_; }
  SharedHosts& sharedHosts() { return shared_hosts_; }
  // The tabs' `vusk serve` children, the page's proxy to them, and the tabs' turns.
  TabServe& tabServe() { return *serve_; }
  TabTurns& turns() { return *turns_; }
  // Topic creation, titles, renames and pins.
  Topics& topics() { return *topics_; }
  SubmissionGuardStore& submissionGuards() { return guards_; }
  // Case folder grants and case creation (project_claim.h, cases.h).
  CaseFolderGrants& caseGrants() { return *case_grants_; }
  CaseOperations& cases() { return *cases_; }
  // The chat bot gateway and the bot connections (bot_runtime_app.h).
  DesktopBots& bots() { return *bots_; }
  ObsidianInstaller& obsidian() { return *obsidian_; }
  // The speech engine, its relay and its install.
  Speech& speech() { return *speech_; }
  // The organisation service's reads and cache, and the governance outbox.
  Organizations& organizations() { return *organizations_; }
  // The cases' deadlines and the reminder scan (started and stopped by the shell's services).
  LegalSchedules& legalSchedules() { return *legal_schedules_; }
  legalScheduleEngine& legalSchedule() { return *legal_schedule_; }
  // The prepared legal-workflow prompts and their check before sending.
  LegalWorkflows& legalWorkflows() { return *legal_workflows_; }
  // The signed-in account's recurring prompt tasks.
  HeartbeatEngine& heartbeat() { return *heartbeat_; }
  // The typed texts of the tabs' sessions.
  SessionDisplays& displays() { return *displays_; }
  // The tape of ScanPromptHistory.
  PromptHistory& promptHistory() { return prompt_history_; }
  // Ends at shutdown: background jobs and downloads follow it.
  const Context& jobsContext() const { return jobs_ctx_; }
  // A feature's background task (an install, say): joined before the App's members go, and
  // told to stop through jobsContext().
  void startBackgroundJob(std::string name, std::function<void()> fn) { startJob(std::move(name), std::move(fn)); }

  Status enableSecureAuthStore();

  // ---- framework hooks ----
  void startup(WindowFramework* ctx);
  void domReady();
  // True: the window was hidden and the program keeps running; false: let it close and quit.
  bool beforeClose();
  void shutdown();
  // Whether a close that hides goes on to the background (false: the lawyer chose to quit).
  bool closeGoesToBackground();

  void showMainWindow();
  void quitApp();
  void secondInstanceLaunch() { showMainWindow(); }
  // The window layer has ended: no window operation or dialog is made from here on.
  void windowGone() {
    dialogs_.store(nullptr);
    ctx_.store(nullptr);
  }

  // ---- start-up tab restore ----
  void startStartupTabsRestore();
  // Fails when the restore has not finished within `wait`.
  Status waitForStartupTabsRestore(std::chrono::milliseconds wait = kStartupTabsRestoreWait);

  // ---- window state, media, bound methods ----
  Status SaveWindowState(const DesktopWindowState& state);
  void saveWindowStateSync();
  MediaTokenStore* ensureMediaTokenStore();
  std::string Platform() const;
  std::string Version() const { return options_.settings.version; }
  void maybeShowTCCGuide();

  // One document delivery (its save dialog and write) at a time; a second is refused, not queued.
  std::mutex professionalDeliveryMu;

  std::atomic<bool> forceQuit{false};
  std::atomic<bool> backgroundMaximised{false};
  std::atomic<bool> backgroundExplained{false};  // the first close of this run said it runs on
  desktopTray* tray = nullptr;  // guarded by mu_; never created on this platform
  bool trayReady = false;

 private:
  explicit App(AppOptions options);
  void startJob(std::string name, std::function<void()> fn);
  void restoreOrBuildTabs();
  void makeCaseOperations();  // app_cases.cpp

  AppOptions options_;
  std::shared_ptr<ShellServices> services_;
  BoundMethods methods_;
  WindowEvents events_;
  std::unique_ptr<Account> account_;  // after events_, which it sends through
  std::unique_ptr<Organizations> organizations_;  // after account_, whose session it reads
  std::unique_ptr<CaseFolderGrants> case_grants_;  // after account_, whose session it reads
  std::unique_ptr<CaseOperations> cases_;
  SharedHosts shared_hosts_;           // outlives the tabs whose controllers use the hosts
  std::unique_ptr<TabRegistry> tabs_;  // after account_, whose sign-in it reads
  std::unique_ptr<RedTeamState> red_team_;  // after tabs_, whose active tab fences its writes
  std::unique_ptr<RedTeamDisclosures> red_team_disclosures_;
  std::unique_ptr<RedTeamJobs> red_team_jobs_;
  std::unique_ptr<RedTeamRuns> red_team_runs_;
  std::unique_ptr<RedTeamMaterialPreparations> red_team_materials_;  // tells red_team_runs_ of a new bundle
  std::unique_ptr<SessionDisplays> displays_;  // after tabs_, whose sessions it checks
  std::unique_ptr<LegalSchedules> legal_schedules_;  // after account_, whose session and queue it uses
  std::unique_ptr<legalScheduleEngine> legal_schedule_;  // stops its scan before what it reads goes
  std::unique_ptr<LegalWorkflows> legal_workflows_;
  std::shared_ptr<HeartbeatHost> heartbeat_host_;
  std::unique_ptr<HeartbeatEngine> heartbeat_;  // after the tabs, topics and turns its runs use
  PromptHistory prompt_history_;
  SubmissionGuardStore guards_;
  // Before serve_, whose children's environment it fills; its tasks send through events_.
  std::unique_ptr<Speech> speech_;
  std::unique_ptr<TabServe> serve_;  // after tabs_, whose tabs it serves
  std::unique_ptr<TabTurns> turns_;
  std::shared_ptr<Topics> topics_;  // also held by the tabs' hooks it fills
  std::atomic<Dialogs*> dialogs_{nullptr};
  std::atomic<WindowFramework*> ctx_{nullptr};
  std::atomic<std::shared_ptr<MetricsAggregator>> metrics_;
  Context jobs_ctx_ = Context::Background();
  std::function<void()> cancel_jobs_;

  mutable std::shared_mutex mu_;  // guards media_tokens_ and tray
  std::unique_ptr<MediaTokenStore> media_tokens_;

  std::mutex restore_mu_;  // guards the three below
  std::condition_variable restore_cv_;
  bool restore_started_ = false;
  bool restore_done_ = false;

  std::atomic<bool> shutdown_started_{false};
  std::mutex jobs_mu_;  // guards jobs_
  std::vector<std::jthread> jobs_;
  std::shared_ptr<DesktopBots> bots_;  // gone before everything its gateway reads
  std::unique_ptr<ObsidianInstaller> obsidian_;  // last: its install task sends events
};

// The functions that register bound methods on a new App, in order: the shell's own first, then
// those of the features that join the program (the updater's commands, sign-in, ...). A package
// below the shell registers through its own Register...Methods, which takes the table and the
// services it uses; the list glues it to the App with one line.
using BoundMethodRegistrar = void (*)(App& app);
const std::vector<BoundMethodRegistrar>& boundMethodRegistrars();
// Platform, Version, SaveWindowState and ReportCrash.
void registerShellMethods(App& app);
// CheckUpdate, OpenDownloadPage, DownloadUpdate, InstallUpdate and ApplyUpdate.
void registerUpdateMethods(App& app);
// OpenProjectTab, OpenGlobalTab, OpenTopicSession, ActivateTopic, the blank tabs and surfaces,
// ListTabs, SetActiveTab, ReorderTabs and CloseTab.
void registerTabMethods(App& app);
// Submit, cancel, steer, approvals, answers, shell, modes, goals, model, effort, token mode
// and the proxy's address.
void registerTurnMethods(App& app);
// History, HistoryForTab, LastTurnForTab, HistoryForTabStrict, ListSessions, ListTrashedSessions, PreviewSession,
// RenameSession, ResumeSession, ResumeSessionForTab,
// OpenChannelSessionForTab, ScanPromptHistory, SubmitDisplay, SubmitDisplayToTab and the
// message feedback methods.
void registerSessionMethods(App& app);
// CreateTopic, RenameTopic, SetTopicPinned, DeleteTopic, TrashTopic, ListProjectTree and the
// workspace methods (PickWorkspace, SwitchWorkspace, ListWorkspaces, RemoveWorkspace).
void registerTopicMethods(App& app);
// Compact, NewSession, ClearSession, Checkpoints, CheckpointsForTab, ToolResultForTab, Rewind,
// Fork, SummarizeFrom and SummarizeUpTo (session_maintenance.cpp).
void registerSessionMaintenanceMethods(App& app);
// The legal schedule's methods: the deadlines, the global calendar and the recurring tasks
// (app_schedule.cpp).
void registerLegalScheduleMethods(App& app);
// The App's own way for a recurring task to make its topic, open its tab and send its prompt.
std::shared_ptr<HeartbeatHost> newAppHeartbeatHost(App& app);

}  // namespace vusk::desktop
