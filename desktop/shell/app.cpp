/*
 * Builds the application object, joins its features through callbacks, and brings the program up
 * with its window. The constructor creates a feature after those it takes by reference, and hands
 * out hooks that reach later ones through the App's pointers when they are called. startup then
 * publishes the window, starts the services and the tab restore, and leaves slow work to
 * background jobs; domReady places the still hidden window and shows it. The jobs share jobs_ctx_
 * and use the members, so the destructor cancels that context and joins them before any member is
 * destroyed.
 */
#include "desktop/shell/app.h"

#include "desktop/research/legal_research.h"
#include "desktop/shell/open_url.h"
#include "internal/caseregister/obey.h"

#include <algorithm>
#include <filesystem>
#include <optional>

#include "desktop/account/project_access.h"
#include "desktop/bots/bot_runtime_app.h"
#include "desktop/cases/case_analysis.h"
#include "desktop/core/crash_pending.h"
#include "desktop/core/metrics_settings.h"
#include "desktop/core/telemetry_app.h"
#include "desktop/materials/case_redaction_outbound.h"
#include "desktop/materials/document_writing_materials.h"
#include "desktop/organisations/organization_native_app.h"
#include "desktop/shell/system_quit.h"
#include "desktop/tabs/global_workspace.h"
#include "internal/base/build_info.h"
#include "internal/base/log.h"
#include "internal/config/paths.h"

namespace vusk::desktop {

// The registrars run after the constructor has finished, so a registrar may use any feature of the
// App. They run in list order on the calling thread. The caller receives a plain pointer that
// nothing here owns.
App* App::NewApp(AppOptions options) {
  App* app = new App(std::move(options));
  for (BoundMethodRegistrar registrar : boundMethodRegistrars()) registrar(*app);
  return app;
}

namespace {

// The display store's way to a tab's serve child: only a child that runs now is asked.
TabServeChild childOfTabs(TabServe& serve) {
  // The three functions hold serve by reference and may be called only while that TabServe lives.
  TabServeChild child;
  child.running = [&serve](const std::string& id) { return serve.hasRunning(id); };
  child.get = [&serve](const std::string& id, const std::string& route) -> Result<std::string> {
    LoopbackReply reply = VUSK_TRY(serve.get(id, route));
    // A status other than 200, even another success such as 204, becomes an error, so a caller
    // that gets a body knows the route answered in full.
    if (reply.status != 200) return Error::New(route + ": HTTP " + std::to_string(reply.status));
    return std::move(reply.body);
  };
  child.post = [&serve](const std::string& id, const std::string& route,
                        const std::string& body) -> Result<TabServeChild::Reply> {
    // The body is parsed before the child is looked for, so malformed JSON fails without anything
    // being posted.
    json::Value value = VUSK_TRY(json::Parse(body));
    // Two layers of failure: an empty optional means no child was running, while an error inside
    // it means the post itself failed. An HTTP error status is neither; it goes back to the caller
    // in Reply.
    std::optional<Result<LoopbackReply>> reply = serve.postIfRunning(id, route, value);
    if (!reply) return Error::New(route + ": the tab's serve process is not running");
    LoopbackReply r = VUSK_TRY(std::move(*reply));
    // At most 65,536 bytes of the reply are kept: a body of 70,000 bytes loses its last 4,464. The
    // cut counts bytes, so a long JSON reply may end in the middle of a value.
    if (r.body.size() > 64 * 1024) r.body.resize(64 * 1024);
    return TabServeChild::Reply{r.status, std::move(r.body)};
  };
  return child;
}

}  // namespace

// Members are initialised in the order the class declares them, so guards_ gets its callback while
// account_ is still null. The body's order matters too: an object passed as a dereferenced pointer
// must exist by then, whereas a lambda that captures this looks its member up at call time.
App::App(AppOptions options)
    : options_(std::move(options)), guards_([this](const ownedProjectAccess& access) {
        // Without an account the answer is false, so a guard's project access counts as no longer
        // valid.
        return account_ && revalidateOwnedProject(account_->session, access).ok();
      }) {
  // services_ is never null after this line, which is why the calls through it are not tested.
  services_ = options_.services ? options_.services : std::make_shared<ShellServices>();
  // The desktop reads every case itself and hands each conversation it runs its guards; the
  // engine's own reading of the cases is for the programs no desktop starts.
  caseregister::LeaveToHost();
  // Every feature that puts redacted case material into a prompt takes the audited copies.
  if (!options_.cases.redactedWritingMaterials) options_.cases.redactedWritingMaterials = caseRedactedWritingMaterialsOf;
  if (!options_.cases.leftInClear) options_.cases.leftInClear = caseRedactionLeftInClearJSON;
  media_tokens_ = options_.mediaClock ? std::make_unique<MediaTokenStore>(options_.mediaClock)
                                      : std::make_unique<MediaTokenStore>();
  // Made before the bots and the Obsidian installer copy the context. A copy taken earlier would
  // be the plain background context, which cancel_jobs_ cannot end.
  std::tie(jobs_ctx_, cancel_jobs_) = Context::WithCancel(Context::Background());
  Account::Options account;
  // Account receives its hooks before the tabs, the serve children, the red team and the grants
  // exist, so these hooks test the pointer and do nothing while it is null. Here both the
  // services' processes and the App's own tab children are stopped.
  account.hooks.stopAllTabServeProcs = [this] {
    services_->stopAllTabServeProcs();
    if (serve_) serve_->stopAll();
  };
  // May block the caller for up to kStartupTabsRestoreWait. When the wait fails, that is logged
  // and the scoping goes ahead with the tabs registered so far. tabs_ is not tested, so this hook
  // may run only once the registry exists.
  account.hooks.applyAuthenticatedGlobalTabScope = [this](const std::string& key) {
    // The saved tabs must be registered before they are scoped.
    if (auto st = waitForStartupTabsRestore(); !st.ok()) log::Warn("desktop", "tab scoping", {{"err", st.error().Text()}});
    tabs_->applyAuthenticatedGlobalTabScope(key);
  };
  account.hooks.invalidateSessionDisplayAuthorities = [this] {
    if (tabs_) tabs_->invalidateSessionDisplayAuthorities();
  };
  account.hooks.clearOrganizationCache = [this] {
    if (organizations_) organizations_->http.clearOrganizationNativeCache();
  };
  account.hooks.invalidateRedTeamActiveTab = [this](std::string_view reason) {
    if (red_team_) red_team_->InvalidateActiveTab(reason);
  };
  account.hooks.invalidateCaseFolderGrants = [this](std::string_view code) {
    if (case_grants_) case_grants_->invalidateCaseFolderGrants(code);
  };
  account_ = std::make_unique<Account>(events_, std::move(account));
  // Holds the address of the session inside account_, so the Account must stay in place for as
  // long as Organizations lives.
  organizations_ = std::make_unique<Organizations>(OrganizationNativeHTTP::Options{
      .session = &account_->session, .parent = [this] {
        // Requests end with the program once the window runs.
        return account_->WindowContext() ? jobs_ctx_ : Context::Background();
      }});
  makeCaseOperations();
  TabRegistry::Options tabs;
  tabs.deploymentDesktopDir = options_.deploymentDesktopDir;
  tabs.hooks.acquireSharedHost = [this](const std::string& key) { return shared_hosts_.acquire(key); };
  tabs.hooks.releaseSharedHost = [this](const std::string& key) { shared_hosts_.release(key); };
  tabs.hooks.emitReady = [this] {
    // Straight to the page, not through the ordered queue; nothing before the window runs.
    if (account_->WindowContext()) events_.Emit("agent:ready", json::Value::array());
  };
  tabs.hooks.observeMetrics = [this](const event::Event& ev) {
    // The local share keeps the aggregator alive through both calls, even if switchMetrics(false)
    // clears metrics_ in between.
    std::shared_ptr<MetricsAggregator> metrics = metrics_.load();
    if (!metrics) return;
    metrics->Observe(ev);
    // This hook writes the counts out at the end of a turn, not at each event.
    if (ev.Kind == event::Kind::TurnDone) metrics->Persist();
  };
  tabs.hooks.runGuarded = [this](std::string_view task, const std::function<void()>& body) {
    RunGuarded(options_.settings, task, body);
  };
  tabs.hooks.withSessionDisplayFence = [this](const std::function<void()>& body) {
    // The fence is held exclusively until body returns and is released even if body throws.
    std::unique_lock fence(account_->session.sessionDisplayAuthorityFence());
    body();
  };
  tabs.hooks.bindControllerDisplayRecorder = [this](const TabPtr&, const std::shared_ptr<control::SessionAPI>& ctrl) {
    // displays_ is created after tabs_ and is not tested here, so no controller may be bound
    // before the constructor is done.
    displays_->bindControllerDisplayRecorder(ctrl);
  };
  tabs.hooks.stopTabServeProc = [this](const TabPtr& tab) {
    if (serve_ && tab) serve_->stop(tab->ID);
  };
  tabs.hooks.retireTabServeProc = [this](const TabPtr& tab) {
    if (serve_) serve_->retire(tab);
  };
  tabs.hooks.awaitSessionReleased = [this](const std::string& path) {
    if (serve_) serve_->awaitRetired(path);
  };
  tabs.hooks.tabRemoved = [this](const std::string& tab_id) { guards_.forget(tab_id); };
  // Called under the registry's write lock: the red team takes only its own lock.
  tabs.hooks.invalidateRedTeamActiveTab = [this](std::string_view reason) {
    if (red_team_) red_team_->InvalidateActiveTab(reason);
  };
  tabs_ = std::make_unique<TabRegistry>(*account_, std::move(tabs));
  red_team_ = std::make_unique<RedTeamState>(account_->session, *tabs_);
  red_team_disclosures_ = std::make_unique<RedTeamDisclosures>(
      *red_team_, account_->session, options_.redTeamControl.value_or(RedTeamControlSettings::FromBuild()));
  red_team_jobs_ = std::make_unique<RedTeamJobs>(*red_team_);
  red_team_runs_ = std::make_unique<RedTeamRuns>(*red_team_, *red_team_disclosures_, *red_team_jobs_,
                                                 account_->session, options_.redTeamRuns);
  // A changed bundle cancels the runs for that case and pair of material and legal identifiers.
  // red_team_runs_ therefore has to exist before a preparation can report one.
  red_team_materials_ = std::make_unique<RedTeamMaterialPreparations>(
      *red_team_, account_->session, options_.redTeamRuns.Clock,
      [this](const std::string& case_id, const std::string& material, const std::string& legal) {
        red_team_runs_->CancelForBundleChange(case_id, material, legal);
      });
  topics_ = std::make_shared<Topics>(*tabs_);
  // Topics needs a finished registry and the registry needs the hooks of Topics, so these hooks
  // are filled in after both exist.
  topics_->installHooks(tabs_->hooks());
  SpeechOptions speech = options_.speech;
  // The emitter and the guard replace whatever the options carried; the other speech options pass
  // through unchanged.
  speech.emit = [this](const std::string& name, const json::Value& payload) { events_.Emit(name, payload); };
  speech.runGuarded = [this](std::string_view task, const std::function<void()>& body) {
    RunGuarded(options_.settings, task, body);
  };
  speech_ = std::make_unique<Speech>(std::move(speech));
  TabServe::Options serve = options_.serve;
  // Functions supplied in the options win; the defaults fill only what was left unset. This
  // default asks both the services and the App's own speech engine to run.
  if (!serve.ensureAsrEngineRunning) {
    serve.ensureAsrEngineRunning = [this] {
      services_->ensureAsrEngineRunning();
      speech_->ensureAsrEngineRunning();
    };
  }
  // The relay starts with the first tab child, whose environment then carries its address.
  if (!serve.asrChildEnvironment) serve.asrChildEnvironment = [this] { return speech_->asrChildVariables(); };
  serve_ = std::make_unique<TabServe>(*tabs_, *account_, std::move(serve));
  TabTurns::Options turns = options_.turns;
  // A supplied check replaces the whole table, not single purposes.
  if (!turns.guardChecks.check) {
    // Each armed purpose is checked by its own panel's rule.
    turns.guardChecks = dispatchSubmissionGuardChecks({
        {"case-analysis", CaseAnalysisSubmissionGuardChecks(account_->session, options_.cases).check},
        {std::string(kLegalResearchPurpose),
         [](const std::string&, const std::string& text, const documentWritingSubmissionGuard& guard) {
           return checkLegalResearchSubmission(guard, text);
         }},
        {std::string(kDocumentWritingPurpose),
         [](const std::string&, const std::string& text, const documentWritingSubmissionGuard& guard) {
           return checkDocumentWritingSubmission(guard, text);
         }},
        {std::string(kLegalWorkflowPurpose),
         [this](const std::string& tab, const std::string& text, const documentWritingSubmissionGuard& guard) {
           // legal_workflows_ is created further down, so the pointer is read when a submission is
           // checked, not when this table is built.
           return legal_workflows_->verifyLegalWorkflowSubmission(tab, text, guard);
         }},
    });
  }
  if (!turns.afterTurnAccepted) {
    // The callback holds its own share of Topics: topics_ is destroyed before turns_, and a
    // capture of this would then reach a member already gone.
    turns.afterTurnAccepted = [topics = topics_](const TabPtr& tab, const std::string& text) {
      (void)topics->maybeAutoTitleServeTopic(tab, text);
    };
  }
  turns_ = std::make_unique<TabTurns>(*tabs_, *account_, *serve_, guards_, std::move(turns));
  // The bots are given the registry's runtimeMutationMu as their settings mutex, so both sides
  // lock the same one.
  bots_ = std::make_shared<DesktopBots>(DesktopBotsDeps{.jobs = jobs_ctx_,
                                                         .deploymentDesktopDir = options_.deploymentDesktopDir,
                                                         .hasWindow = [this] { return ctx() != nullptr; },
                                                         .settings = options_.settings,
                                                         .settingsMu = tabs_->runtimeMutationMu});
  displays_ = std::make_unique<SessionDisplays>(*account_, *tabs_);
  legal_schedules_ = std::make_unique<LegalSchedules>(LegalScheduleDeps{.account = *account_, .now = options_.scheduleClock});
  legal_schedule_ = std::make_unique<legalScheduleEngine>(legalScheduleEngine::Options{
      .session = &account_->session,
      .now = options_.scheduleClock,
      .notify =
          [this](const ownedProjectAccess& access, const LegalScheduleDueNotification& n) {
            // The event carries the account key and sign-in generation of the access the reminder
            // was found under, not those of whoever is signed in when it is sent.
            account_->emitAuthenticatedRuntimeEvent(access.AccountKey, access.AuthGeneration, kLegalScheduleDueEvent,
                                                    legalScheduleDueNotificationJSON(n));
          },
      .every = options_.legalScheduleScanEvery});
  legal_workflows_ = std::make_unique<LegalWorkflows>(LegalWorkflowDeps{.schedules = *legal_schedules_,
                                                                      .tabs = *tabs_,
                                                                      .guards = guards_,
                                                                      .listMaterials = options_.cases.listCompletedCaseMaterials});
  heartbeat_host_ = options_.heartbeatHost ? options_.heartbeatHost : newAppHeartbeatHost(*this);
  // The engine gets a plain pointer to the host. heartbeat_host_ owns it and is declared before
  // heartbeat_, so the host outlives the engine.
  heartbeat_ = std::make_unique<HeartbeatEngine>(HeartbeatEngine::Options{
      .supportDir = options_.settings.supportDir,
      .accountKey = [this]() { return account_->session.authenticatedAccountStorageKey(); },
      .host = heartbeat_host_.get(),
      .now = options_.heartbeatClock,
      .every = options_.heartbeatEvery});
  // Set here rather than where displays_ is made because it binds to serve_, which must already
  // exist.
  displays_->serveChild = childOfTabs(*serve_);
  ObsidianOptions obsidian = options_.obsidian;
  // The emitter and the parent context are always the App's, while an opener supplied in the
  // options is kept.
  obsidian.emit = [this](const std::string& name, const json::Value& payload) { events_.Emit(name, payload); };
  if (!obsidian.openURI) obsidian.openURI = openExternal;
  obsidian.parent = jobs_ctx_;
  obsidian_ = std::make_unique<ObsidianInstaller>(std::move(obsidian));
}

Status App::enableSecureAuthStore() {
  // The qualified name selects the free function; unqualified, the member would be found. If the
  // session's store fails, the error returns at once and the services' store is not switched.
  VUSK_TRY(desktop::enableSecureAuthStore(account_->session));
  return services_->enableSecureAuthStore();
}

std::string App::Platform() const { return BuildOS(); }

MediaTokenStore* App::ensureMediaTokenStore() {
  // An exclusive lock, since the store may be created here. The pointer outlives the lock, so it
  // is valid only as long as the App keeps this store.
  std::unique_lock lock(mu_);
  if (!media_tokens_) media_tokens_ = std::make_unique<MediaTokenStore>();
  return media_tokens_.get();
}

App::~App() {
  // Cancelling comes first so that a job waiting on jobs_ctx_ wakes, instead of holding up the
  // join for its full delay.
  if (cancel_jobs_) cancel_jobs_();
  std::vector<std::jthread> jobs;
  {
    // The threads are moved out under the lock and joined without it. A job that calls startJob
    // needs jobs_mu_, and joining it with the mutex held would deadlock.
    std::lock_guard lock(jobs_mu_);
    jobs.swap(jobs_);
  }
  jobs.clear();  // joins each
}

// fn may capture this, because the destructor joins the thread before the members go. The handle
// stays in jobs_ after fn returns.
void App::startJob(std::string name, std::function<void()> fn) {
  std::lock_guard lock(jobs_mu_);
  jobs_.push_back(GoSafe(options_.settings, std::move(name), std::move(fn)));
}

void App::switchMetrics(bool on) {
  if (!on) {
    metrics_.store(nullptr);
    return;
  }
  // Switching on twice keeps the running aggregator and its counts; a development build never gets
  // one here.
  if (options_.settings.DevBuild() || metrics_.load()) return;
  auto aggregator = std::make_shared<MetricsAggregator>(MetricsPendingPath(options_.settings));
  std::shared_ptr<MetricsAggregator> none;
  // Two calls may both find metrics_ empty and build an aggregator. The exchange stores the first;
  // the other call drops its own and returns, so the settings are not counted twice.
  if (!metrics_.compare_exchange_strong(none, aggregator)) return;
  // Unlike at startup, a configuration that does not load leaves the metrics on, just without the
  // settings snapshot.
  if (auto cfg = LoadShellConfig(options_.settings); cfg.ok()) {
    RecordSettingsMetricsSnapshot(*aggregator, *cfg, options_.settings);
  }
}

void App::startup(WindowFramework* ctx) {
  // Stored first, because later steps and the jobs read the window through ctx_ and treat null as
  // no window.
  ctx_.store(ctx);
  // From here the page is there to receive the queued events.
  account_->SetWindowContext(jobs_ctx_);
  ensureWorkspace(options_.deploymentDesktopDir);
  installSystemQuitHook([ctx] { ctx->InstallSystemQuitHook(); });
  // No status-area item is created on this platform.
  ctx->SetTitle(std::string(kWindowTitleName) + "  " + options_.settings.version);

  // Metrics stay off for the whole run when the configuration does not load.
  if (auto cfg = LoadShellConfig(options_.settings); cfg.ok() && cfg->DesktopMetrics() && !options_.settings.DevBuild()) {
    auto aggregator = std::make_shared<MetricsAggregator>(MetricsPendingPath(options_.settings));
    metrics_.store(aggregator);
    RecordSettingsMetricsSnapshot(*aggregator, *cfg, options_.settings);
  }
  for (const std::string& name : unsetCaseSources(options_.cases)) {
    log::Warn("desktop", "case source unset: every call that needs it fails", {{"hook", name}});
  }
  services_->startHeartbeat();
  services_->startLegalSchedule();
  startStartupTabsRestore();
  // Neither proxy is required for the window to open: a failure is logged and startup carries on.
  if (auto st = serve_->startProxy(); !st.ok()) {
    log::Error("desktop", "vusk: per-tab serve proxy unavailable", {{"err", st.error().Text()}});
  }
  if (auto st = services_->startTabServeProxy(); !st.ok()) {
    log::Error("desktop", "vusk: per-tab serve proxy unavailable", {{"err", st.error().Text()}});
  }

  // Copies, so that the jobs which need just these two values do not reach into the App.
  const Context jobs = jobs_ctx_;
  const ShellSettings settings = options_.settings;
  // Each job has its own thread, so the order of these calls says nothing about the order in which
  // the work is done.
  startJob("refreshBotRuntime", [this] {
    services_->refreshBotRuntime();
    bots_->refreshBotRuntime();
  });
  startJob("sendStartupPing", [settings, jobs] { SendStartupPing(settings, jobs); });
  startJob("flushMetrics", [settings, jobs] { FlushMetrics(settings, jobs); });
  startJob("flushPendingCrash", [settings, jobs] { FlushPendingCrash(settings, jobs); });
  startJob("recoverMaterialOCRRuntime", [this] {
    if (auto st = services_->recoverMaterialOCRReadyMarker(); !st.ok()) {
      log::Warn("desktop", "material-ocr: interrupted install recovery skipped", {{"err", st.error().Text()}});
    }
  });
  startJob("warmupASRModels", [this] {
    services_->maybeWarmupASRModels();
    speech_->maybeWarmupASRModels();
  });
  startJob("ensureAsrEngine", [this] {
    services_->ensureAsrEngineRunning();
    speech_->ensureAsrEngineRunning();
  });
  // Runs as a job because it begins with a delay that would otherwise hold up startup.
  startJob("tccGuide", [this] { maybeShowTCCGuide(); });
}

namespace {

// Where a window of `w`×`h` saved at (x, y) opens: there when it lies inside a screen's work area;
// moved just inside the screen it overlaps most (a position kept from a larger monitor, a panel
// that grew); nowhere (centred) when it overlaps none.
std::optional<std::pair<int, int>> PlaceInWorkArea(int x, int y, int w, int h, const std::vector<ScreenSize>& screens) {
  const ScreenSize* best = nullptr;
  // Starting at zero with a strict comparison means a mere touch of edges does not count, and of
  // two equal overlaps the first listed screen wins.
  int64_t most = 0;
  for (const ScreenSize& s : screens) {
    // For a 1240×720 window at (1000, 100) on a 1920×1080 screen at (0, 0), across is 1920 - 1000
    // = 920 and down is 820 - 100 = 720. At x = 2000, across is 1920 - 2000 = -80: no overlap.
    const int64_t across = std::min(x + w, s.x + s.width) - std::max(x, s.x);
    const int64_t down = std::min(y + h, s.y + s.height) - std::max(y, s.y);
    // Both sides are tested on their own, since two negative lengths would multiply to a positive
    // area.
    if (across > 0 && down > 0 && across * down > most) most = across * down, best = &s;
  }
  if (best == nullptr) return std::nullopt;
  const auto inside = [](int at, int size, int start, int room) {
    // std::clamp needs its lower bound not above its upper one, so a window as large as the room
    // or larger is set to the screen's start first. Otherwise, with size 1240 in a room of 1920,
    // the highest start is 680: a saved x of 1000 becomes 680, while 300 stays.
    return size >= room ? start : std::clamp(at, start, start + room - size);
  };
  return std::pair{inside(x, w, best->x, best->width), inside(y, h, best->y, best->height)};
}

}  // namespace

void App::domReady() {
  WindowFramework* ctx = ctx_.load();
  if (ctx == nullptr) return;
  const std::optional<DesktopWindowState> saved = loadWindowState(options_.settings.supportDir);
  // A negative coordinate counts as no saved position, so a window left on a screen to the left of
  // or above the origin opens centred.
  if (!saved || saved->x < 0 || saved->y < 0) {
    ctx->Center();
  } else {
    const std::vector<ScreenSize> screens = ctx->Screens();
    // The fit is worked out with the size the window has now, not the saved one, because a move
    // leaves the size as it is.
    const WindowGeometry now = ctx->Geometry();
    if (screens.empty()) {
      // With no screens reported there is nothing to check against, so the saved position is used
      // as it stands.
      ctx->Move(saved->x, saved->y);
    } else if (auto at = PlaceInWorkArea(saved->x, saved->y, now.width, now.height, screens)) {
      ctx->Move(at->first, at->second);
    } else {
      ctx->Center();
    }
  }
  // Follows the placement, so the window has its normal position before it is maximised, and
  // applies even when it was centred. Showing comes last, so none of these steps is seen.
  if (saved && saved->maximised) ctx->Maximise();
  ctx->Show();
}

// The privacy-access guide asks for the macOS folder permission; no such permission exists
// here, so access always holds and the guide only removes its marker.
void App::maybeShowTCCGuide() {
  // Waits on the jobs' context instead of sleeping, so cancelling the jobs ends the delay early
  // and the marker is left alone.
  if (jobs_ctx_.WaitFor(options_.tccGuideDelay)) return;
  // Checked after the delay, since the window may have gone in the meantime.
  if (ctx_.load() == nullptr) return;
  const std::string home = config::userHomeDir();
  if (home.empty()) return;
  std::error_code ec;
  // The error_code form does not throw for a file-system error, so a marker that cannot be removed
  // is passed over; one that is absent is no error at all.
  std::filesystem::remove(config::JoinPath({home, ".vusk", ".tcc-guide-shown"}), ec);
}

Status App::SaveWindowState(const DesktopWindowState& state) {
  // The qualifier is needed: without it the name would find this member, not the free function.
  return desktop::SaveWindowState(options_.settings.supportDir, state);
}

// Reads the live window and writes its state before returning. Negative positions are stored
// unchanged, and domReady later centres on them. The result of the write is discarded, so a
// failure does not reach the caller.
void App::saveWindowStateSync() {
  WindowFramework* ctx = ctx_.load();
  if (ctx == nullptr) return;
  const WindowGeometry g = ctx->Geometry();
  // A window already gone has no size: the state it left stays.
  if (g.width <= 0 || g.height <= 0) return;
  (void)SaveWindowState({.width = g.width, .height = g.height, .x = g.x, .y = g.y, .maximised = ctx->IsMaximised()});
}

}  // namespace vusk::desktop
