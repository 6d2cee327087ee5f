// Rebuilding tabs' controllers from the saved configuration, in place: after a new provider
// key, switched skills or a changed legal-research connector. The new controller is built
// beside the old one and takes its conversation as a model switch does; the old one only lets
// go once the new one is installed, and a tab that started working meanwhile keeps its own.
#include <set>
#include <shared_mutex>

#include "desktop/serve/tab_turns.h"
#include "internal/base/log.h"
#include "internal/boot/assembly.h"

namespace vusk::desktop {

namespace {

WorkspaceTab profileOf(const WorkspaceTab& tab) {
  WorkspaceTab p;
  p.model = tab.model;
  p.effort = tab.effort;
  p.tokenMode = tab.tokenMode;
  return p;
}

// A build that ended without a controller (its error is the tab's StartupErr); a build still
// to run waits for runtimeMutationMu and reads the saved configuration itself.
bool needsFirstBuild(const WorkspaceTab& tab) { return !tab.Ctrl && tab.Ready && !tab.ReadOnly && !tab.removed; }

}  // namespace

void TabTurns::narrowOwnController(const TabPtr& tab) {
  decltype(tab->Ctrl) ctrl;
  std::string root;
  {
    std::shared_lock lock(tabs_.mu);
    ctrl = tab->Ctrl;
    root = tab->WorkspaceRoot;
  }
  if (!ctrl) return;
  // The tab's own controller says what holds (the composer's 只读) until it is rebuilt.
  if (auto saved = boot::SavedPermissions(root); saved.ok()) ctrl->NarrowPermissions(*saved);
}

Status TabTurns::rebuildTabController(const TabPtr& tab, std::string_view what) {
  if (!tab) return Error::New("no active tab");
  if (VUSK_TRY(tabBusy(tab))) return rebuildControllerActiveWorkError(what);
  WorkspaceTab profile;
  bool first = false;
  {
    std::shared_lock lock(tabs_.mu);
    profile = profileOf(*tab);
    first = needsFirstBuild(*tab);
  }
  if (first) {
    tabs_.startTabControllerBuild(tab);
    return Ok();
  }
  Replacement next = VUSK_TRY(buildReplacement(tab, profile));
  if (!next.ctrl) return Ok();
  configureReplacement(tab, next);
  // A turn begun while the new one was built keeps the controller it runs on.
  auto busy = tabBusy(tab);
  if (!busy.ok() || *busy) {
    discardReplacement(next);
    return busy.ok() ? Status(rebuildControllerActiveWorkError(what)) : Status(busy.error());
  }
  installReplacement(tab, next);
  return Ok();
}

Result<std::vector<std::string>> TabTurns::rebuildAllTabsWithReload() {
  std::vector<TabPtr> open;
  {
    std::shared_lock lock(tabs_.mu);
    for (const auto& [id, tab] : tabs_.tabs) {
      if (!tab->removed) open.push_back(tab);
    }
  }
  // A child mid-turn cannot take the change now; it is replaced once it is idle.
  std::set<std::string> working;
  std::vector<std::string> later;
  for (const TabPtr& tab : open) {
    auto child = serve_.childBusy(tab->ID);
    if (!child || !child->ok() || !**child) continue;
    working.insert(tab->ID);
    // What the change narrows (只读, a new ask or deny rule) holds for the running turn now.
    if (auto narrowed = serve_.postIfRunning(tab->ID, "/narrow-permissions", json::Value::object());
        narrowed && (!narrowed->ok() || (*narrowed)->status != 204)) {
      log::Warn("desktop", "settings: a working conversation could not narrow its permissions",
                {{"err", narrowed->ok() ? std::to_string((*narrowed)->status) : narrowed->error().Text()}});
    }
    serve_.markStale(tab->ID);
    narrowOwnController(tab);
    std::shared_lock lock(tabs_.mu);
    later.push_back(tab->TopicTitle);
  }
  struct Built {
    TabPtr tab;
    Replacement next;
  };
  std::vector<Built> built;
  auto discard_all = [&] {
    for (Built& b : built) discardReplacement(b.next);
  };
  // Aborted on every way out unless committed: the children keep their configuration.
  std::unique_ptr<TabServeReload> reload = VUSK_TRY(serve_.prepareReload(working));
  for (const TabPtr& tab : open) {
    if (working.count(tab->ID)) continue;
    WorkspaceTab profile;
    {
      std::shared_lock lock(tabs_.mu);
      if (needsFirstBuild(*tab) || !tab->Ctrl) continue;
      profile = profileOf(*tab);
    }
    auto next = buildReplacement(tab, profile);
    if (!next.ok()) {
      discard_all();
      return Result<std::vector<std::string>>(next.error());
    }
    if (!next->ctrl) continue;
    configureReplacement(tab, *next);
    built.push_back({tab, std::move(*next)});
  }
  if (Status st = reload->Commit(); !st.ok()) {
    discard_all();
    return Result<std::vector<std::string>>(st.error());
  }
  for (Built& b : built) {
    bool busy = false;
    {
      std::shared_lock lock(tabs_.mu);
      busy = hasActiveRuntimeWork(b.tab.get());
    }
    if (busy) {
      discardReplacement(b.next);  // it picks the change up at its next rebuild
    } else {
      installReplacement(b.tab, b.next);
    }
  }
  for (const TabPtr& tab : open) {
    bool first = false;
    {
      std::shared_lock lock(tabs_.mu);
      first = needsFirstBuild(*tab);
    }
    if (first) tabs_.startTabControllerBuild(tab);
  }
  return later;
}

}  // namespace vusk::desktop
