// The tab event sink and the registry's side of it: the account-bound tab events, the activity
// status, and the autosave that runs after each finished turn.
#include "desktop/tabs/tab_event_sink.h"

#include <mutex>

#include "desktop/tabs/tab_registry.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace vusk::desktop {

namespace {

constexpr std::string_view kReadFileTool = "read_file";
constexpr std::chrono::seconds kAutosaveQuiesceWait{30};

}  // namespace

// Registry-backed form: own_ stays null, so events leave through the registry, which checks the
// account before passing them on.
TabEventSink::TabEventSink(std::string tab_id, TabRegistry* registry)
    : registry_(registry), gate_(registry ? registry->sinkGate() : nullptr), tab_id_(std::move(tab_id)) {}

// Standalone form: with no registry and no gate, Emit skips telemetry, metrics, activity status
// and autosave, and just queues the event on own_.
TabEventSink::TabEventSink(std::string tab_id, RuntimeEventQueue::Emitter own)
    : registry_(nullptr), tab_id_(std::move(tab_id)), own_(std::make_unique<RuntimeEventQueue>(std::move(own))) {}

void TabEventSink::setContext(Context ctx) {
  std::unique_lock lock(mu_);
  ctx_ = std::move(ctx);
}

void TabEventSink::clearContext() {
  {
    std::unique_lock lock(mu_);
    ctx_.reset();
  }
  // The context goes first, so an emit that starts from here on returns early instead of refilling
  // the queue being emptied.
  if (own_) own_->Clear();
}

std::optional<Context> TabEventSink::context() const {
  std::shared_lock lock(mu_);
  return ctx_;
}

// Passing no context silences the sink: emitRuntimeEvent drops events until setContext supplies
// one.
void TabEventSink::retarget(std::string tab_id, std::optional<Context> ctx) {
  std::unique_lock lock(mu_);
  tab_id_ = std::move(tab_id);
  ctx_ = std::move(ctx);
}

std::string TabEventSink::tabID() const {
  std::shared_lock lock(mu_);
  return tab_id_;
}

void TabEventSink::emitRuntimeEvent(const std::string& name, json::Value args) {
  // On the registry path the context serves as an on/off switch and its value goes unused; own_ is
  // what receives it.
  std::optional<Context> ctx = context();
  if (!ctx) return;
  if (registry_) {
    registry_->emitAuthenticatedTabRuntimeEvent(tabID(), name, std::move(args));
    return;
  }
  own_->Emit(&*ctx, name, std::move(args));
}

void TabEventSink::Emit(const event::Event& ev) {
  // Declared outside the if so that the shared lock lasts until Emit returns. Whoever takes the
  // gate exclusively therefore waits for events already under way.
  std::shared_lock<std::shared_mutex> gate;
  if (gate_) {
    gate = std::shared_lock(gate_->mu);
    if (!gate_->open) return;  // the registry is shutting down
  }
  const std::string id = tabID();
  TabRegistry::TelemetryTarget target;
  if (registry_) {
    // Events of a tab the signed-in account may not use are not even counted.
    if (!registry_->tabByID(id)) return;
    target = registry_->telemetryTab(id);
    if (target.tab) {
      bool save = false;
      switch (ev.Kind) {
        case event::Kind::TurnStarted:
          target.tab->telemetry->recordTurnStarted(NowMs());
          save = true;
          break;
        case event::Kind::Usage:
          target.tab->telemetry->recordUsage(ev);
          // A usage event without figures changes nothing worth a write, so it does not trigger a
          // save.
          save = ev.Usage.has_value();
          break;
        case event::Kind::TurnDone:
          target.tab->telemetry->recordTurnDone(NowMs());
          save = true;
          break;
        default:
          break;
      }
      // A failed write is retried by the next event; the figures in memory stay current.
      if (save && !target.sessionPath.empty()) {
        (void)saveTelemetry(target.sessionPath, target.tab->telemetry->snapshot(NowMs()));
      }
    }
    registry_->observeMetrics(ev);
  }

  // The page reads one event object per call, as the serve bridge sends it.
  emitRuntimeEvent("agent:event", toWireTab(id, ev));

  if (registry_) {
    auto [status, applies] = topicActivityStatusFromEvent(ev);
    if (applies) {
      // The setter stands first in the condition so that it runs for background job notices too.
      // It returns true on a real change, so a repeated status does not refresh the tree, while a
      // job notice does so even when the status stays the same.
      if (registry_->setTabActivityStatus(id, status) || isBackgroundJobLifecycleNotice(ev)) {
        registry_->emitProjectTreeChanged();
      }
    }
  }
  if (ev.Kind == event::Kind::ToolResult && ev.Tool.Name == kReadFileTool && TrimSpace(ev.Tool.Err).empty()) {
    recordReadTelemetry(id, ev);
  }
  // The save itself runs on its own thread, so the event's sender does not wait for the session to
  // be written.
  if (ev.Kind == event::Kind::TurnDone && registry_) registry_->scheduleTabSnapshot(id);
}

void TabEventSink::recordReadTelemetry(const std::string& id, const event::Event& ev) {
  if (!registry_) return;
  TabRegistry::TelemetryTarget target = registry_->telemetryTab(id);
  if (!target.tab) return;
  ReadFileRecord record = readRecordOfTool(ev.Tool);
  record.turn = target.ctrl ? target.ctrl->Turn() : 0;
  record.time = NowMs();
  // Either the tool's flag or the lower-case word in its output marks the read as truncated;
  // "Truncated" in the output alone would not match.
  record.truncated = ev.Tool.Truncated || ev.Tool.Output.find("truncated") != std::string::npos;
  target.tab->telemetry->recordReadFile(std::move(record));
  if (!target.sessionPath.empty()) {
    (void)saveTelemetry(target.sessionPath, target.tab->telemetry->snapshot(NowMs()));
  }
}

// ---- the registry's side ----

TabRegistry::TelemetryTarget TabRegistry::telemetryTab(const std::string& id) const {
  // An unknown id gives an empty target, so callers test tab before using it. The session path
  // also stays empty without a controller, which callers take as having nowhere to save.
  TelemetryTarget out;
  std::shared_lock lock(mu);
  if (auto it = tabs.find(id); it != tabs.end()) {
    out.tab = it->second;
  } else {
    // Detached sessions are matched on the runtime's own ID, not on the map key, hence the scan.
    for (const auto& [_, runtime] : detachedSessions) {
      if (runtime && runtime->ID == id) out.tab = runtime;
    }
  }
  if (out.tab && out.tab->Ctrl) {
    out.ctrl = out.tab->Ctrl;
    out.sessionPath = std::string(TrimSpace(out.ctrl->SessionPath()));
  }
  return out;
}

std::shared_ptr<TabEventSink> TabRegistry::sinkOf(const TabPtr& tab) const {
  if (!tab) return nullptr;
  std::shared_lock lock(mu);
  return tab->sink;
}

void TabRegistry::observeMetrics(const event::Event& ev) {
  if (hooks_.observeMetrics) hooks_.observeMetrics(ev);
}

void TabRegistry::emitProjectTreeChanged() {
  // The cache is dropped before the announcement, so a listener that reloads at once does not get
  // the old list.
  desktopSessionListCache().invalidate();
  account_.emitProjectTreeChanged();
}

void TabRegistry::emitAuthenticatedTabRuntimeEvent(const std::string& id, const std::string& name,
                                                   json::Value args) {
  if (!account_.WindowContext() || TrimSpace(id).empty() || !tabByID(id)) return;
  auto snap = account_.session.authenticatedAccountStorageSnapshot();
  // The tab is looked up again because the account may have changed between the first lookup and
  // the snapshot whose key and generation go out with the event.
  if (!snap.ok() || !tabByID(id)) return;
  account_.emitAuthenticatedRuntimeEvent(snap->key, snap->generation, name, std::move(args));
}

bool TabRegistry::setTabActivityStatus(const std::string& id, const std::string& status) {
  std::unique_lock lock(mu);
  TabPtr tab;
  if (auto it = tabs.find(id); it != tabs.end()) tab = it->second;
  for (const auto& [_, runtime] : detachedSessions) {
    if (!tab && runtime && runtime->ID == id) tab = runtime;
  }
  if (!tab || tab->ActivityStatus == status) return false;
  tab->ActivityStatus = status;
  return true;
}

std::string TabRegistry::tabActivityStatus(const TabPtr& tab) const {
  if (!tab) return "";
  std::string stored;
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::shared_lock lock(mu);
    stored = tab->ActivityStatus;
    // While the serve child holds the session its turns run there: the stored status (from the
    // child's bridged events) is the whole story.
    if (TrimSpace(tab->ServeSessionPath).empty()) ctrl = tab->Ctrl;
  }
  return activityStatusForTab(stored, ctrl.get());
}

// Ok also covers having nothing to do here: a read-only tab, a session held by the serve child, or
// no controller. Snapshot runs after mu is released, so a slow write does not block the registry.
Status TabRegistry::snapshotTab(const TabPtr& tab) {
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::shared_lock lock(mu);
    if (!tab || tab->ReadOnly || !TrimSpace(tab->ServeSessionPath).empty()) return Ok();
    ctrl = tab->Ctrl;
  }
  return ctrl ? ctrl->Snapshot() : Ok();
}

// Keeps at most one run per tab. If three more turns finish during a save, each sets saveAgain,
// and the loop answers them with a single further pass.
void TabRegistry::scheduleTabSnapshot(const std::string& id) {
  auto snap = account_.session.authenticatedAccountStorageSnapshot();
  if (!snap.ok() || snap->key.empty()) return;
  TelemetryTarget target = telemetryTab(id);
  const TabPtr& tab = target.tab;
  std::string scope, root, owner;
  std::shared_ptr<TabAutosave> state;
  if (tab) {
    std::shared_lock lock(mu);
    scope = tab->Scope;
    root = tab->WorkspaceRoot;
    owner = tab->AccountKey;
    state = tab->autosave;
  }
  if (!tab || owner != snap->key) return;
  std::optional<ownedProjectAccess> access;
  // A project tab needs proof of ownership under the same key and generation. For other scopes
  // access stays empty, which makes autosaveAuthorityCurrent demand a global tab instead.
  if (scope == "project") {
    auto owned = requireOwnedProject(account_.session, root);
    if (!owned.ok() || owned->AccountKey != snap->key || owned->AuthGeneration != snap->generation) return;
    access = *owned;
  }
  TabAutosave& save = *state;
  {
    std::lock_guard lock(save.mu);
    if (save.closing) return;
    if (save.saving) {
      save.saveAgain = true;
      return;
    }
    // Set before the thread exists, so a call arriving before it starts asks for another pass
    // rather than a second thread.
    save.saving = true;
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::lock_guard lock(builds_mu_);
  // Erasing an entry joins its thread. Taking just those marked done keeps that join short while
  // builds_mu_ is held.
  std::erase_if(autosaves_, [](const AutosaveTask& t) { return t.done->load(); });
  // The thread holds its own reference to the autosave state but uses the registry through this,
  // so the registry must outlive it; waitForAutosaves does the joining.
  autosaves_.push_back({done, std::jthread([this, tab, key = snap->key, generation = snap->generation,
                                            access = std::move(access), state, done] {
                          auto loop = [&] { tabSnapshotLoop(tab, *state, key, generation, access); };
                          if (hooks_.runGuarded) {
                            hooks_.runGuarded("tabSnapshotLoop", loop);
                          } else {
                            loop();
                          }
                          done->store(true);
                        })});
}

bool TabRegistry::autosaveAuthorityCurrent(const TabPtr& tab, const std::string& key, uint64_t generation,
                                           const std::optional<ownedProjectAccess>& access) const {
  auto now = account_.session.authenticatedAccountStorageSnapshot();
  // The same key is not enough: a run begun under generation 4 stops once the account reports 5.
  if (!now.ok() || now->key != key || now->generation != generation) return false;
  if (access) return revalidateOwnedProject(account_.session, *access).ok();
  std::shared_lock lock(mu);
  return tab->Scope == "global" && tab->AccountKey == key;
}

void TabRegistry::tabSnapshotLoop(const TabPtr& tab, TabAutosave& save, const std::string& key,
                                  uint64_t generation, const std::optional<ownedProjectAccess>& access) {
  // Clears `saving` however the run ends, so a quiescing close never waits forever.
  struct EndRun {
    TabAutosave& save;
    bool ended = false;
    ~EndRun() {
      // After a normal end the lock is already released, and a new run may have set saving again.
      // Clearing it here would wipe out that run's mark.
      if (ended) return;
      std::lock_guard lock(save.mu);
      save.saving = false;
      save.cond.notify_all();
    }
  } end_run{save};
  for (;;) {
    bool has_ctrl = false;
    {
      std::shared_lock lock(mu);
      has_ctrl = tab->Ctrl != nullptr;
    }
    bool ok = autosaveAuthorityCurrent(tab, key, generation, access);
    if (has_ctrl && ok) {
      // Authority is checked again after the write because the sign-in or project ownership can
      // change while it runs; the title and tree steps must not follow then.
      if (!snapshotTab(tab).ok() || !autosaveAuthorityCurrent(tab, key, generation, access)) {
        ok = false;
      } else if (hooks_.maybeAutoTitleTopic && hooks_.maybeAutoTitleTopic(tab)) {
        ok = true;  // it announced the new title itself
      } else {
        ok = autosaveAuthorityCurrent(tab, key, generation, access);
        if (ok) emitProjectTreeChanged();
      }
    }
    // The decision to stop and the clearing of saving share one lock with scheduleTabSnapshot's
    // test. A new request thus either leaves saveAgain for this check or finds saving false and
    // starts its own run. A failed pass ends the run even when another was requested.
    std::lock_guard lock(save.mu);
    if (save.closing || !ok || !save.saveAgain) {
      save.saving = false;
      save.cond.notify_all();
      end_run.ended = true;
      return;
    }
    save.saveAgain = false;
  }
}

// Call without holding mu: this function takes it, and so does the run it waits for.
void TabRegistry::quiesceTabAutosave(const TabPtr& tab) {
  if (!tab) return;
  std::shared_ptr<TabAutosave> state;
  {
    std::shared_lock lock(mu);
    state = tab->autosave;
  }
  TabAutosave& save = *state;
  std::unique_lock lock(save.mu);
  // From here scheduleTabSnapshot refuses new runs, and a running loop stops after its current
  // pass even if saveAgain is set.
  save.closing = true;
  // A save writes one local session file; one that hangs longer is left to finish alone.
  if (!save.cond.wait_for(lock, kAutosaveQuiesceWait, [&] { return !save.saving; })) {
    log::Warn("desktop", "autosave still running after the tab closed", {{"tab", tab->ID}});
  }
}

void TabRegistry::waitForAutosaves() {
  std::vector<AutosaveTask> running;
  {
    std::lock_guard lock(builds_mu_);
    // Swapped out so that the joins happen without builds_mu_, which scheduleTabSnapshot also
    // needs. Unlike quiesceTabAutosave this wait has no time limit, and runs added after the swap
    // are not covered.
    running.swap(autosaves_);
  }
  running.clear();  // joins
}

}  // namespace vusk::desktop
