// The in-process controller that a model, effort or token-mode switch puts in place of a tab's
// current one: built with the new profile before the children are asked, installed only once
// every child committed, closed when any step fails.
#include "desktop/serve/tab_turns.h"
#include "desktop/sessions/sessions.h"
#include "desktop/tabs/tab_event_sink.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/boot/assembly.h"
#include "internal/boot/token_mode.h"
#include "internal/sessionfile/session.h"

namespace vusk::desktop {

std::vector<provider::Message> withFreshSystemPrompt(std::vector<provider::Message> history,
                                                     const std::vector<provider::Message>& fresh) {
  std::string prompt;
  for (const auto& m : fresh) {
    if (m.Role == provider::kRoleSystem) {
      prompt = m.Content;
      break;
    }
  }
  if (prompt.empty()) return history;
  for (auto& m : history) {
    if (m.Role == provider::kRoleSystem) {
      m.Content = prompt;
      return history;
    }
  }
  provider::Message system;
  system.Role = provider::kRoleSystem;
  system.Content = prompt;
  history.insert(history.begin(), std::move(system));
  return history;
}

Result<TabTurns::Replacement> TabTurns::buildReplacement(const TabPtr& tab, const WorkspaceTab& profile) {
  Replacement r;
  std::string root, host_key;
  std::vector<std::string> disabled;
  std::shared_ptr<TabEventSink> sink;
  {
    std::shared_lock lock(tabs_.mu);
    r.old = tab->Ctrl;
    // A tab whose first build has not finished keeps only the new values: that build reads them.
    if (!r.old || !tab->Ready || tab->ReadOnly) return r;
    root = tab->WorkspaceRoot;
    host_key = tab->SharedHostKey;
    disabled = tab->disabledMCP;
    sink = tab->sink;
    // While the child holds the session its turns run there: the new controller stays suspended.
    r.suspended = !TrimSpace(tab->ServeSessionPath).empty();
  }
  auto old = std::dynamic_pointer_cast<control::Controller>(r.old);
  std::vector<provider::Message> history;
  std::string session_dir = desktopSessionDir(root);
  if (old) {
    session_dir = old->SessionDir();
    if (!r.suspended) {
      r.path = old->SessionPath();
      VUSK_TRY(tabs_.snapshotTab(tab));
      history = old->History();
    }
  }
  std::shared_ptr<plugin::Host> host;
  auto& hooks = tabs_.hooks();
  if (!host_key.empty() && hooks.acquireSharedHost) {
    // The tab holds its reference already; the new controller only uses the host.
    host = hooks.acquireSharedHost(host_key);
    if (hooks.releaseSharedHost) hooks.releaseSharedHost(host_key);
  }
  boot::Options options;
  options.Model = profile.model;
  options.EffortOverride = profile.effort;
  options.WorkspaceRoot = root;
  options.TokenMode = boot::NormalizeTokenMode(profile.tokenMode);
  options.SessionDir = session_dir;
  options.SessionsOwnFolderOnly = true;
  options.DisabledPlugins = disabled;
  options.SharedHost = host;
  options.Sink = sink;
  options.CleanupPendingReconciler = reconcileDesktopCleanupPending;
  {
    std::shared_lock lock(tabs_.mu);
    applyAccountPlaces(tabs_.placesOf(tab->AccountKey), &options);
  }
  r.ctrl = VUSK_TRY(boot::Build(Context::Background(), std::move(options)));
  if (hooks.bindControllerDisplayRecorder) hooks.bindControllerDisplayRecorder(tab, r.ctrl);
  if (old) r.ctrl->InheritLifecycleFrom(old);
  r.history = std::move(history);
  return r;
}

void TabTurns::configureReplacement(const TabPtr& tab, Replacement& r) {
  if (!r.ctrl) return;
  std::shared_lock lock(tabs_.mu);
  applyStoredTabSettings(*r.ctrl, *tab);
}

Status TabTurns::resumeReplacement(Replacement& r) {
  if (!r.ctrl || r.suspended) return Ok();
  if (r.path.empty() && !r.ctrl->SessionDir().empty()) r.path = sessionfile::NewSessionPath(r.ctrl->SessionDir(), r.ctrl->Label());
  if (!r.history.empty()) {
    auto session = std::make_shared<sessionfile::Session>(withFreshSystemPrompt(std::move(r.history), r.ctrl->History()));
    return r.ctrl->Resume(std::move(session), r.path);
  }
  if (!r.path.empty()) r.ctrl->SetSessionPath(r.path);
  return Ok();
}

void TabTurns::discardReplacement(Replacement& r) {
  // Not Close: the conversation did not end, so no session-end hooks run.
  if (r.ctrl) r.ctrl->ReleaseResources();
  r.ctrl.reset();
}

void TabTurns::installReplacement(const TabPtr& tab, Replacement& r) {
  if (!r.ctrl) return;
  {
    std::unique_lock lock(tabs_.mu);
    auto it = tabs_.tabs.find(tab->ID);
    if (tab->removed || it == tabs_.tabs.end() || it->second != tab || tab->Ctrl != r.old) {
      // Closed or rebuilt meanwhile: the tab's own controller stays.
      lock.unlock();
      discardReplacement(r);
      return;
    }
    tab->Ctrl = r.ctrl;
    tab->Label = r.ctrl->Label();
    tab->StartupErr.clear();
    tab->Ready = true;
  }
  // The old one holds the session's audit lock until it lets go: only then can the new one
  // take the conversation. A failed resume leaves the new one without a session path, so it
  // never writes over the file that holds the conversation.
  if (r.old) r.old->ReleaseResources();
  if (Status st = resumeReplacement(r); !st.ok()) {
    log::Warn("desktop", "vusk: the switched controller could not take the conversation",
              {{"tab", tab->ID}, {"err", st.error().Text()}});
    r.ctrl->SetSessionPath("");
    noticeForTab(tab->ID, "会话未能切换到新的模型设置，请重新打开此会话");
    return;
  }
  if (!r.path.empty()) tabs_.rememberTabSessionPath(tab, r.path);
}

}  // namespace vusk::desktop
