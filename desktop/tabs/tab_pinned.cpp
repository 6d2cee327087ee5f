// What a tab's controller build decides before the assembly runs: the project and topic the
// pinned session file records (a session moved between tabs brings its place along), and the
// model, with a notice to the tab when its model is no longer configured.
#include <filesystem>

#include "desktop/sessions/sessions.h"
#include "desktop/tabs/global_workspace.h"
#include "desktop/tabs/tab_registry.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/legacy_providers.h"
#include "internal/config/paths.h"
#include "internal/sessionfile/branch_meta.h"

namespace vusk::desktop {

namespace {

namespace fs = std::filesystem;

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

}  // namespace

std::optional<TabRegistry::PinnedMeta> TabRegistry::pinnedSessionMeta(const std::string& path_in) const {
  const std::string path = Trimmed(path_in);
  if (path.empty()) return std::nullopt;
  for (const std::string& dir : knownSessionDirs()) {
    auto valid = validateSessionPath(dir, path);
    if (!valid.ok()) continue;
    auto meta = sessionfile::LoadBranchMeta(valid->path);
    if (meta.ok() && meta->second) return PinnedMeta{valid->path, meta->first};
  }
  if (!path.starts_with("/")) return std::nullopt;
  const std::string abs = fs::path(path).lexically_normal().string();
  auto meta = sessionfile::LoadBranchMeta(abs);
  if (!meta.ok() || !meta->second) return std::nullopt;
  // Outside the known folders the file counts only inside the folder its own record names.
  std::vector<std::string> dirs;
  if (meta->first.Scope == "project") {
    if (const std::string root = normalizeProjectRoot(meta->first.WorkspaceRoot); !root.empty()) {
      dirs.push_back(desktopSessionDir(root));
    }
  } else {
    if (const std::string root = globalWorkspaceRoot(options_.deploymentDesktopDir, signedInKey()); !root.empty()) {
      dirs.push_back(desktopSessionDir(root));
    }
    dirs.push_back(config::SessionDir());
  }
  for (const std::string& dir : dirs) {
    if (auto valid = validateSessionPath(dir, abs); valid.ok()) return PinnedMeta{valid->path, meta->first};
  }
  return std::nullopt;
}

void TabRegistry::reconcileTabWithPinnedSessionMeta(const TabPtr& tab) {
  if (!tab) return;
  std::string pinned;
  {
    std::shared_lock lock(mu);
    pinned = Trimmed(tab->SessionPath);
  }
  if (pinned.empty()) return;
  std::optional<PinnedMeta> found = pinnedSessionMeta(pinned);
  if (!found) return;
  const sessionfile::BranchMeta& meta = found->meta;
  const std::string scope = meta.Scope == "project" ? "project" : "global";
  const std::string topic = Trimmed(meta.TopicID);
  std::string root, key;
  if (scope == "project") {
    auto access = requireOwnedProject(account_.session, meta.WorkspaceRoot);
    if (!access.ok()) return;
    root = access->Root;
    key = access->AccountKey;
  } else {
    if (topic.empty()) return;
    auto access = requireGlobalTopicAccess(topic);
    if (!access.ok()) return;
    key = *access;
    root = globalWorkspaceRoot(options_.deploymentDesktopDir, key);
  }
  // The topic's stored title wins over the session's copy, which a rename since may have outdated.
  std::string title = topic.empty() ? "" : topicTitleFor(scope, scope == "project" ? root : "", topic);
  const std::string recorded = Trimmed(meta.TopicTitle);
  if ((title.empty() || title == kDefaultTopicTitle || title == kGlobalTopicTitle) && !recorded.empty()) title = recorded;
  const std::string canonical = canonicalTabSessionPath(found->path);

  std::unique_lock lock(mu);
  auto it = tabs.find(tab->ID);
  const bool registered = it != tabs.end() && it->second == tab;
  if (it != tabs.end() && !registered) return;  // replaced meanwhile
  bool changed = tab->Scope != scope || tab->WorkspaceRoot != root || tab->AccountKey != key ||
                 canonicalTabSessionPath(tab->SessionPath) != canonical;
  tab->Scope = scope;
  tab->WorkspaceRoot = root;
  tab->AccountKey = key;
  tab->SessionPath = canonical;
  if (!topic.empty() && tab->TopicID != topic) {
    tab->TopicID = topic;
    changed = true;
  }
  if (!title.empty() && tab->TopicTitle != title) {
    tab->TopicTitle = title;
    changed = true;
  }
  if (changed && registered) saveTabsLocked();
}

std::string TabRegistry::chooseTabModel(const TabPtr& tab, config::Config& cfg, const std::string& session) {
  std::string stored;
  {
    std::shared_lock lock(mu);
    stored = Trimmed(tab->model);
  }
  std::string model = stored;
  if (!session.empty()) {
    if (std::optional<std::string> recorded = sessionfile::LoadSessionModel(session); recorded && !Trimmed(*recorded).empty()) {
      config::NormalizeLegacyMimoCustomProvidersForRefs(&cfg, {Trimmed(*recorded)});
      if (cfg.ResolveModel(Trimmed(*recorded))) model = Trimmed(*recorded);
    }
  }
  if (model.empty()) model = cfg.DefaultModel;
  config::NormalizeLegacyMimoCustomProvidersForRefs(&cfg, {model});
  const config::ModelFallback resolved = cfg.ResolveModelWithFallback(model);
  if (!resolved.Found) return model;  // the assembly's error tells the user what is missing
  if (resolved.FellBack && !stored.empty()) {
    noticeForTab(tab->ID, "model " + Quote(model) + " is no longer available; switched to " + resolved.Reference);
  }
  return resolved.Reference;
}

void TabRegistry::noticeForTab(const std::string& id, const std::string& text) {
  TabPtr tab = tabByID(id);
  if (!tab) return;
  std::shared_ptr<TabEventSink> sink;
  {
    std::shared_lock lock(mu);
    sink = tab->sink;
  }
  if (sink) sink->Emit(event::Event{.Kind = event::Kind::Notice, .Text = text, .Level = event::Level::Warn});
}

}  // namespace vusk::desktop
