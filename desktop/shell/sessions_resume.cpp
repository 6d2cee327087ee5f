// Switching a tab to another saved conversation, and opening a chat-bot channel's conversation
// for reading. In process the tab is rebound: its controller saved and closed (or kept running
// apart when it still works) and a new one built for the chosen file.
#include "desktop/shell/sessions_resume.h"

#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "desktop/account/projects_registry.h"
#include "desktop/sessions/sessions.h"
#include "desktop/shell/app.h"
#include "desktop/shell/sessions_methods.h"
#include "desktop/tabs/sessions_list.h"
#include "internal/base/strings.h"
#include "internal/sessionfile/listing.h"

namespace vusk::desktop {

namespace fs = std::filesystem;

namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

bool SameSession(const std::string& a, const std::string& b) {
  return !Trimmed(a).empty() && canonicalTabSessionPath(a) == canonicalTabSessionPath(b);
}

Result<std::shared_ptr<sessionfile::Session>> LoadResumable(const std::string& path) {
  if (sessionfile::IsCleanupPending(path)) return Error::New("session is pending cleanup");
  return sessionfile::LoadResumableSession(path);
}

json::Value HistoryOrEmpty(App& app, const std::string& id) {
  auto records = HistoryForTabStrict(app, id);
  return records.ok() ? std::move(*records) : json::Value::array();
}

}  // namespace

void setTabReadOnly(TabRegistry& tabs, const std::string& id, bool read_only) {
  std::unique_lock lock(tabs.mu);
  auto it = tabs.tabs.find(id);
  if (it == tabs.tabs.end() || it->second->ReadOnly == read_only) return;
  it->second->ReadOnly = read_only;
  tabs.saveTabsLocked();
}

Status rebindTabToLoadedSessionPath(App& app, const TabPtr& tab, const std::string& path_in,
                                    std::shared_ptr<sessionfile::Session> session) {
  if (!tab) return Error::New("tab is not ready");
  TabRegistry& tabs = app.tabs();
  const std::string path = canonicalTabSessionPath(path_in);
  if (path.empty()) return Error::New("session path is required");
  if (sessionfile::IsCleanupPending(path)) return Error::New("session is pending cleanup");
  if (!session) session = VUSK_TRY(LoadResumable(path));
  std::shared_ptr<control::SessionAPI> ctrl;
  {
    std::shared_lock lock(tabs.mu);
    if (SameSession(currentSessionPath(tab.get()), path)) return Ok();
    if (!Trimmed(tab->ServeSessionPath).empty())
      return Error::New("session resume could not be confirmed");
    ctrl = tab->Ctrl;
  }
  std::shared_ptr<TabEventSink> old_sink;
  if (ctrl) {
    (void)tabs.snapshotTab(tab);  // nothing for a read-only channel session
    tabs.quiesceTabAutosave(tab);
    if (!hasActiveRuntimeWork(tab.get())) {
      tabs.closeTabRuntime(tab);
      std::shared_lock lock(tabs.mu);
      old_sink = tab->sink;
    } else {
      // The running controller goes on apart from the tab, under its session path.
      const std::string old_path = canonicalTabSessionPath(currentSessionPath(tab.get()));
      if (old_path.empty()) return Error::New("current session runtime cannot be detached");
      auto runtime = std::make_shared<WorkspaceTab>();
      std::unique_lock lock(tabs.mu);
      runtime->ID = tab->ID;
      runtime->Scope = tab->Scope;
      runtime->WorkspaceRoot = tab->WorkspaceRoot;
      runtime->AccountKey = tab->AccountKey;
      runtime->TopicID = tab->TopicID;
      runtime->SessionPath = old_path;
      runtime->Ctrl = ctrl;
      runtime->SharedHostKey = std::exchange(tab->SharedHostKey, "");
      // Its events and telemetry go on with it.
      runtime->sink = tab->sink;
      runtime->telemetry = tab->telemetry;
      tabs.detachedSessions[old_path] = runtime;
    }
  }
  {
    std::unique_lock lock(tabs.mu);
    tab->Ctrl = nullptr;
    tab->sink = nullptr;  // the build makes the tab a new one
    tab->telemetry = std::make_shared<TabTelemetry>();
    tab->autosave = std::make_shared<TabAutosave>();
    tab->SessionPath = path;
    tab->Ready = false;
    tab->StartupErr.clear();
    tab->ActivityStatus.clear();
    ++tab->sessionDisplayGeneration;
    tabs.saveTabsLocked();
  }
  if (old_sink) old_sink->clearContext();
  tabs.startTabControllerBuild(tab);
  tabs.waitForBuilds();
  std::shared_lock lock(tabs.mu);
  if (tab->Ctrl) return Ok();
  return Error::New("resume session: " + (tab->StartupErr.empty()
                                              ? std::string("controller was not built")
                                              : tab->StartupErr));
}

Result<json::Value> ResumeSessionForTab(App& app, const std::string& tab_id,
                                        const std::string& path) {
  TabRegistry& tabs = app.tabs();
  TabPtr tab = tabs.tabByID(tab_id);
  if (!tab) return errGlobalConversationUnavailable();
  VUSK_TRY(sessionDirForPath(tabs, path));
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string id;
  {
    std::shared_lock lock(tabs.mu);
    ctrl = tab->Ctrl;
    id = tab->ID;
  }
  // A blank id is the active tab; while its child runs, the child resumes.
  SessionDisplays& displays = app.displays();
  if (displays.serveChild.running && displays.serveChild.running(id)) {
    const json::Value body{{"path", path}};
    const int status =
        VUSK_TRY(displays.serveChild.post(id, "/resume", VUSK_TRY(json::Write(body)))).status;
    if (status != 200 && status != 202 && status != 204) {
      return Error::New("resume failed (HTTP " + std::to_string(status) + ")");
    }
    {
      std::unique_lock lock(tabs.mu);
      tab->ServeSessionPath = Trimmed(path);
      tab->ReadOnly = false;
      ++tab->sessionDisplayGeneration;
      tabs.saveTabsLocked();
    }
    return HistoryOrEmpty(app, id);
  }
  if (!ctrl) return Error::New("tab is not ready");
  const auto valid = VUSK_TRY(validateSessionPath(ctrl->SessionDir(), path));
  auto session = VUSK_TRY(LoadResumable(valid.path));
  if (!SameSession(currentSessionPath(tab.get()), valid.path)) {
    VUSK_TRY(rebindTabToLoadedSessionPath(app, tab, valid.path, std::move(session)));
  }
  setTabReadOnly(tabs, id, false);
  return HistoryOrEmpty(app, id);
}

Result<json::Value> OpenChannelSessionForTab(App& app, const std::string& tab_id,
                                             const std::string& path) {
  TabRegistry& tabs = app.tabs();
  TabPtr tab = tabs.tabByID(tab_id);
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string id;
  if (tab) {
    std::shared_lock lock(tabs.mu);
    ctrl = tab->Ctrl;
    id = tab->ID;
  }
  if (!ctrl) return Error::New("tab is not ready");
  // Always in process: the bot runtime's controller is the session's one writer, and this tab
  // only reads it.
  const std::string dir = ctrl->SessionDir();
  const auto valid = VUSK_TRY(validateSessionPath(dir, path));
  auto meta = sessionfile::LoadBranchMeta(valid.path);
  const sessionfile::BranchMeta m = meta.ok() ? meta->first : sessionfile::BranchMeta{};
  if (!sessionAccountAccessible(tabs, dir, m.Scope, m.WorkspaceRoot, m.TopicID)) {
    return errGlobalConversationUnavailable();
  }
  auto session = VUSK_TRY(LoadResumable(valid.path));
  {
    std::shared_lock lock(tabs.mu);
    if (!Trimmed(tab->ServeSessionPath).empty())
      return Error::New("session resume could not be confirmed");
  }
  // Read-only before the rebind, which would otherwise record the tab's topic in the bot's file;
  // the tab's own conversation is saved first, as the rebind saves a writable one.
  bool was_read_only = false;
  {
    std::shared_lock lock(tabs.mu);
    was_read_only = tab->ReadOnly;
  }
  if (!was_read_only) (void)ctrl->Snapshot();
  setTabReadOnly(tabs, id, true);
  if (!SameSession(currentSessionPath(tab.get()), valid.path)) {
    if (Status bound = rebindTabToLoadedSessionPath(app, tab, valid.path, std::move(session)); !bound.ok()) {
      setTabReadOnly(tabs, id, was_read_only);
      return bound.error();
    }
  }
  return HistoryOrEmpty(app, id);
}

}  // namespace vusk::desktop
