// Where a tab's session lives: the in-process path and the serve process's path recorded on the
// tab, written into the session's branch metadata so that its topic finds it again, and saved in
// the tabs file.
#include "desktop/sessions/sessions.h"
#include "desktop/tabs/tab_registry.h"
#include "desktop/tabs/topic_sessions.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/sessionfile/branch_meta.h"

namespace vusk::desktop {

Status TabRegistry::saveTabSessionMeta(const WorkspaceTab& tab, const std::string& path) {
  if (TrimSpace(path).empty()) return Ok();
  VUSK_TRY(sessionfile::UpdateBranchMeta(path, [&](sessionfile::BranchMeta& meta) {
    meta.Scope = tab.Scope;
    meta.WorkspaceRoot = tab.Scope == "project" ? tab.WorkspaceRoot : "";
    meta.TopicID = tab.TopicID;
    meta.TopicTitle = tab.TopicTitle;
  }, false));
  invalidateTopicSessionIndexForPath(path);
  return Ok();
}

WorkspaceTab TabRegistry::sessionMetaOf(const TabPtr& tab) const {
  WorkspaceTab copy;
  std::shared_lock lock(mu);
  copy.Scope = tab->Scope;
  copy.WorkspaceRoot = tab->WorkspaceRoot;
  copy.TopicID = tab->TopicID;
  copy.TopicTitle = tab->TopicTitle;
  return copy;
}

void TabRegistry::persistTabSessionPath(const TabPtr& tab, const std::string& path_in) {
  const std::string path = canonicalTabSessionPath(path_in);
  if (!tab || path.empty()) return;
  bool read_only = false;
  {
    std::shared_lock lock(mu);
    read_only = tab->ReadOnly;
  }
  // A channel session belongs to its bot: a tab that only shows it leaves its metadata alone.
  if (!read_only) (void)saveTabSessionMeta(sessionMetaOf(tab), path);
  rememberTabSessionPath(tab, path);
}

void TabRegistry::rememberTabSessionPath(const TabPtr& tab, const std::string& path_in) {
  const std::string path = canonicalTabSessionPath(path_in);
  if (!tab || path.empty()) return;
  std::unique_lock lock(mu);
  tab->SessionPath = path;
  // A tab closed meanwhile keeps the path, but the tabs file no longer lists it.
  auto it = tabs.find(tab->ID);
  if (it != tabs.end() && it->second == tab) saveTabsLocked();
}

void TabRegistry::rememberTabServeSessionPath(const TabPtr& tab, const std::string& path_in) {
  const std::string path(TrimSpace(path_in));
  if (!tab || path.empty()) return;
  invalidateSessionDisplayAuthoritiesForMutation();
  {
    std::unique_lock lock(mu);
    if (tab->ServeSessionPath != path) {
      tab->ServeSessionPath = path;
      ++tab->sessionDisplayGeneration;
    }
    auto it = tabs.find(tab->ID);
    if (it != tabs.end() && it->second == tab) saveTabsLocked();
  }
  if (auto st = saveTabSessionMeta(sessionMetaOf(tab), path); !st.ok()) {
    log::Error("vusk", "vusk: persist serve session metadata", {{"tab", tab->ID}, {"err", st.error().Text()}});
  }
}

void TabRegistry::invalidateSessionDisplayAuthorities() {
  // One shared step instead of a pass over the tabs under mu: a sign-in change calls this
  // holding the sign-in lock, which code holding mu may be waiting for.
  displayEpoch_.fetch_add(1);
}

uint64_t TabRegistry::sessionDisplayGenerationLocked(const WorkspaceTab& tab) const {
  return tab.sessionDisplayGeneration + displayEpoch_.load();
}

void TabRegistry::invalidateSessionDisplayAuthoritiesForMutation() {
  // The display leases' own fence comes first when they exist; it orders before mu.
  if (hooks_.withSessionDisplayFence) {
    hooks_.withSessionDisplayFence([this] { invalidateSessionDisplayAuthorities(); });
    return;
  }
  invalidateSessionDisplayAuthorities();
}

}  // namespace vusk::desktop
