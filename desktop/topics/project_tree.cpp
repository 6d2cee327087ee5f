// The sidebar's tree: the global workspace and every owned project, their topics, and under a
// topic its live sessions when more than one runs. Built on every `project-tree:changed`, so the
// session lists come from the shared cache and only folders it misses are listed (in parallel).
// A project whose folder fails its check is left out and logged; one whose deletion recovery
// fails is shown with the topics its registry entry lists. The rest of the tree is shown.
#include <algorithm>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <unordered_map>

#include "desktop/account/auth_session.h"
#include "desktop/account/pending_global_topics.h"
#include "desktop/account/project_order.h"
#include "desktop/sessions/sessions.h"
#include "desktop/tabs/topic_metadata.h"
#include "desktop/tabs/topic_sessions.h"
#include "desktop/tabs/topic_titles.h"
#include "desktop/topics/topics.h"
#include "internal/base/log.h"
#include "internal/base/strings.h"

namespace vusk::desktop {
namespace fs = std::filesystem;
namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

int64_t Millis(sessionfile::TimePoint t) {
  if (t == sessionfile::TimePoint{}) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

struct TreeNode {
  std::string key, kind, label, root, mainTopicId, topicId, sessionPath, projectColor, status;
  int64_t turns = 0, createdAt = 0, lastActivityAt = 0;
  bool open = false, running = false, pinned = false;
  std::vector<TreeNode> children;

  json::Value ToJSON() const {
    json::Value v = json::Value::object();
    v["key"] = key;
    v["kind"] = kind;
    v["label"] = label;
    auto put = [&v](const char* name, const std::string& s) {
      if (!s.empty()) v[name] = s;
    };
    put("root", root);
    put("mainTopicId", mainTopicId);
    put("topicId", topicId);
    put("sessionPath", sessionPath);
    put("projectColor", projectColor);
    if (turns) v["turns"] = turns;
    if (createdAt) v["createdAt"] = createdAt;
    if (lastActivityAt) v["lastActivityAt"] = lastActivityAt;
    if (open) v["open"] = true;
    if (running) v["running"] = true;
    put("status", status);
    if (pinned) v["pinned"] = true;
    if (!children.empty()) {
      json::Value list = json::Value::array();
      for (const TreeNode& c : children) list.push_back(c.ToJSON());
      v["children"] = std::move(list);
    }
    return v;
  }
};

struct RuntimeStatus {
  std::string sessionPath, label, status;
  int64_t turns = 0, createdAt = 0, lastActivityAt = 0;
  bool open = false, running = false;
};

std::string TopicKey(const std::string& scope, const std::string& root, const std::string& topic) {
  return scope == "global" ? "global::" + topic : "project:" + root + ":" + topic;
}

std::string Stem(std::string_view path) {
  const std::string p = Trimmed(path);
  if (p.empty()) return "";
  std::string name = fs::path(p).filename().string();
  if (name.ends_with(".jsonl")) name.resize(name.size() - 6);
  return name;
}

std::string RuntimeLabel(const WorkspaceTab* tab, const std::string& title, const sessionfile::SessionInfo* info) {
  if (std::string t = Trimmed(title); !t.empty()) return t;
  if (info) {
    if (std::string t = topicTitleFromText(info->Preview); !t.empty()) return t;
  }
  if (tab) {
    if (std::string t = Trimmed(tab->TopicTitle); !t.empty()) return t;
  }
  if (info) {
    if (std::string t = Stem(info->Path); !t.empty()) return t;
  }
  if (tab) {
    if (std::string t = Stem(currentSessionPath(tab)); !t.empty()) return t;
  }
  return std::string(kDefaultTopicTitle);
}

std::mutex& ProjectTreeMu() {
  static std::mutex mu;
  return mu;
}

// Listed topics first (as stored, repeats dropped), then every titled one not listed.
std::vector<std::string> TopicOrder(const std::vector<std::string>& listed, const TopicStringMap& titles,
                                    const std::vector<std::string>& pinned, bool with_titled) {
  std::vector<std::string> ids = orderedTopicIDs(listed, with_titled ? titles : TopicStringMap{});
  return pinnedTopicIDs(ids, pinned);
}

}  // namespace

std::string projectSessionNodeKey(const std::string& scope, const std::string& session_path) {
  return scope + "_session_" + sha256Hex(canonicalTabSessionPath(session_path)).substr(0, 16);
}

// The registry cannot be read (and is never saved over): the global folder alone, saying which
// file and why, with the global conversations the account has open and those made since (kept
// for the run), so the lawyer can go on working there.
json::Value Topics::unreadableRegistryTree(const AccountStorageSnapshot& snapshot, const Error& err) {
  log::Warn("desktop", "project tree: the case registry is unreadable", {{"err", err.Text()}});
  TreeNode folder;
  folder.kind = folder.key = "global_folder";
  folder.label = std::string(kDefaultGlobalTitle);
  folder.root = tabs_.globalWorkspaceFolder().value_or("");
  const TopicStringMap titles = loadTopicTitles("");
  const std::vector<std::string> kept = pendingGlobalTopics().topicsOf(desktopProjectsFilePath(), snapshot.key);
  std::vector<std::string> open;
  {
    std::shared_lock lock(tabs_.mu);
    for (const std::string& id : tabs_.tabOrder) {
      auto it = tabs_.tabs.find(id);
      if (it == tabs_.tabs.end() || it->second->removed) continue;
      const WorkspaceTab& tab = *it->second;
      if (tab.AccountKey == snapshot.key && tab.Scope == "global" && !Trimmed(tab.TopicID).empty()) {
        open.push_back(tab.TopicID);
      }
    }
  }
  std::vector<std::string> shown = kept;
  shown.insert(shown.end(), open.begin(), open.end());
  for (const std::string& id : uniqueStrings(shown)) {
    TreeNode n;
    n.kind = "global_topic";
    n.key = "global_topic_" + id;
    auto t = titles.find(id);
    n.label = t == titles.end() ? "" : t->second;
    n.topicId = id;
    n.open = containsDesktopString(open, id);
    folder.children.push_back(std::move(n));
  }
  json::Value node = folder.ToJSON();
  node["registryUnavailable"] = {{"file", desktopProjectsFilePath()}, {"reasonCode", err.FirstCode()}};
  json::Value out = json::Value::array();
  out.push_back(std::move(node));
  return out;
}

json::Value Topics::ListProjectTree() {
  std::lock_guard serial(ProjectTreeMu());
  json::Value empty = json::Value::array();
  AuthSession& session = tabs_.account().session;
  auto snapshot = session.authenticatedAccountStorageSnapshot();
  if (!snapshot.ok() || snapshot->key.empty()) return empty;
  // A registry that reads again takes the global topics kept while it could not.
  if (Status written = writeBackPendingGlobalTopics(); !written.ok()) {
    log::Warn("desktop", "project tree: kept global topics not written", {{"err", written.error().Text()}});
  }
  // One strict load for every project's check; the tree is checked against a second at its end.
  auto loaded = loadProjectsFileStrict();
  if (!loaded.ok()) return unreadableRegistryTree(*snapshot, loaded.error());
  // Kept topics a failed save left out are shown as the registry will list them.
  desktopProjectFile registry = std::move(*loaded);
  (void)pendingGlobalTopics().mergeInto(desktopProjectsFilePath(), registry);
  CaseRootResolver resolver;

  // Each project on its own: a failed check leaves only that project out. A deletion that cannot
  // be finished (its topic files unreadable) keeps the case in the tree with the topics its
  // registry entry lists, so the half-deleted topic, known only from the titles, stays hidden.
  std::vector<const desktopProject*> projects;
  std::vector<ownedProjectAccess> accesses;
  std::set<std::string> unrecovered;
  for (const desktopProject& p : registry.projects) {
    if (p.hidden || p.ownerAccountKey != snapshot->key) continue;
    auto access = ownedProjectAccessIn(p.root, *snapshot, registry, resolver);
    if (!access.ok()) {
      log::Warn("desktop", "project tree: project left out", {{"root", p.root}, {"err", access.error().Text()}});
      continue;
    }
    if (Result<bool> recovered = recoverTopicDeleteCleanups(*access, ""); !recovered.ok()) {
      log::Warn("desktop", "project tree: topic deletion not finished", {{"root", p.root}, {"err", recovered.error().Text()}});
      unrecovered.insert(p.root);
    }
    projects.push_back(&p);
    accesses.push_back(*access);
  }

  const std::vector<std::string> dirs = tabs_.knownSessionDirs();
  // Only an owned project's folder is ever migrated: each project's own, without a registry
  // load per folder.
  for (const desktopProject* p : projects) {
    (void)migrateLegacySessionsForTarget(normalizeProjectRoot(desktopSessionDir(p->root)), p->root);
  }

  // The account's sessions: its project folders' and those of its global topics.
  std::set<std::string> global_topics;
  if (auto it = registry.globalAccounts.find(snapshot->key); it != registry.globalAccounts.end()) {
    global_topics.insert(it->second.topics.begin(), it->second.topics.end());
    global_topics.insert(it->second.archivedTopics.begin(), it->second.archivedTopics.end());
  }
  std::set<std::string> project_session_dirs;
  for (const desktopProject* p : projects) project_session_dirs.insert(normalizeProjectRoot(desktopSessionDir(p->root)));
  std::set<std::string> tab_topics;
  {
    std::shared_lock lock(tabs_.mu);
    for (const auto& [_, tab] : tabs_.tabs) {
      if (tab->AccountKey == snapshot->key) tab_topics.insert(tab->TopicID);
    }
  }
  std::map<std::string, std::string> session_dir_of;  // workspace root -> its session folder
  auto project_dir = [&](const std::string& root) -> const std::string& {
    auto [it, fresh] = session_dir_of.try_emplace(root);
    if (fresh) it->second = normalizeProjectRoot(desktopSessionDir(root));
    return it->second;
  };
  // `dir` normalised. Sessions of one folder mostly share their root: the last answer is kept.
  std::string last_root, last_dir;
  bool last_ok = false;
  auto accessible = [&](const std::string& dir, const sessionfile::SessionInfo& info) {
    const std::string_view topic = TrimSpace(info.TopicID);
    if (topic.empty()) return true;
    if (TrimSpace(info.Scope) == "project") {
      if (TrimSpace(info.WorkspaceRoot).empty()) return false;
      if (info.WorkspaceRoot != last_root || dir != last_dir) {
        last_root = info.WorkspaceRoot;
        last_dir = dir;
        const std::string& own = project_dir(info.WorkspaceRoot);
        last_ok = own == dir && project_session_dirs.count(own) > 0;
      }
      return last_ok;
    }
    const std::string id(topic);
    return global_topics.count(id) > 0 || tab_topics.count(id) > 0;
  };

  // The sessions of the tabs: only theirs need a canonical path (one resolution each), every
  // other session only counts towards its topic's figures.
  std::set<std::string> live_names;
  {
    std::shared_lock lock(tabs_.mu);
    auto note = [&](const TabPtr& tab) {
      if (tab->AccountKey != snapshot->key) return;
      const std::string path = currentSessionPath(tab.get());
      if (!Trimmed(path).empty()) live_names.insert(fs::path(Trimmed(path)).filename().string());
    };
    for (const auto& [_, tab] : tabs_.tabs) note(tab);
    for (const auto& [_, tab] : tabs_.detachedSessions) note(tab);
  }
  SessionListCache& cache = desktopSessionListCache();
  const uint64_t generation = cache.generation();
  std::map<std::string, sessionfile::SessionInfo> by_path;
  std::map<std::string, std::string> titles_by_path;
  std::unordered_map<std::string, TopicSummary> summaries;
  std::string summary_key;  // reused: one key per session, built without a new allocation
  auto merge = [&](const std::string& dir, const SessionListCache::Entry& entry) {
    const std::string here = normalizeProjectRoot(dir);
    for (const sessionfile::SessionInfo& info : entry.infos) {
      if (!accessible(here, info)) continue;
      if (!live_names.empty()) {
        const size_t slash = info.Path.rfind('/');
        const std::string name = slash == std::string::npos ? info.Path : info.Path.substr(slash + 1);
        if (live_names.count(name)) {
          if (const std::string key = canonicalTabSessionPath(info.Path); !key.empty()) {
            by_path[key] = info;
            auto title = entry.titles.find(name);
            titles_by_path[key] = title == entry.titles.end() ? "" : title->second;
          }
        }
      }
      if (TrimSpace(info.TopicID).empty()) continue;
      if (info.Scope == "global") {
        summary_key.assign("global::").append(info.TopicID);
      } else {
        summary_key.assign("project:").append(info.WorkspaceRoot).append(":").append(info.TopicID);
      }
      TopicSummary& summary = summaries[summary_key];
      summary.turns += info.Turns;
      summary.lastActivityAt = std::max(summary.lastActivityAt, Millis(info.LastActivityAt));
    }
  };
  std::vector<std::pair<std::string, std::future<std::optional<SessionListCache::Entry>>>> loads;
  for (const std::string& dir : dirs) {
    if (auto cached = cache.get(dir)) {
      merge(dir, *cached);
      continue;
    }
    loads.emplace_back(dir, std::async(std::launch::async, [dir, generation, &cache]() -> std::optional<SessionListCache::Entry> {
      auto listed = sessionfile::ListSessions(dir);
      if (!listed.ok()) return std::nullopt;
      SessionListCache::Entry entry{std::move(*listed), loadSessionTitles(dir)};
      cache.put(dir, entry, generation);
      return entry;
    }));
  }
  for (auto& [dir, future] : loads) {
    if (auto entry = future.get()) merge(dir, *entry);
  }

  // The live sessions of the account's tabs (open) and detached runtimes (not open).
  std::map<std::string, std::vector<RuntimeStatus>> runtimes;
  {
    std::set<std::string> seen;
    std::shared_lock lock(tabs_.mu);
    auto visit = [&](const TabPtr& tab, bool open) {
      if (tab->AccountKey != snapshot->key || Trimmed(tab->TopicID).empty()) return;
      const std::string path = canonicalTabSessionPath(currentSessionPath(tab.get()));
      if (path.empty() || !seen.insert(path).second) return;
      RuntimeStatus st;
      st.sessionPath = path;
      const sessionfile::SessionInfo* info = nullptr;
      if (auto it = by_path.find(path); it != by_path.end()) info = &it->second;
      const auto title = titles_by_path.find(path);
      st.label = RuntimeLabel(tab.get(), title == titles_by_path.end() ? "" : title->second, info);
      if (info) {
        st.turns = info->Turns;
        st.createdAt = Millis(info->CreatedAt);
        st.lastActivityAt = Millis(info->LastActivityAt);
      }
      st.open = open;
      st.status = tab->ActivityStatus;
      st.running = !st.status.empty() || hasActiveRuntimeWork(tab.get());
      runtimes[TopicKey(tab->Scope, tab->WorkspaceRoot, tab->TopicID)].push_back(std::move(st));
    };
    for (const auto& [_, tab] : tabs_.tabs) visit(tab, true);
    for (const auto& [_, tab] : tabs_.detachedSessions) visit(tab, false);
  }
  for (auto& [_, list] : runtimes) {
    std::sort(list.begin(), list.end(), [](const RuntimeStatus& a, const RuntimeStatus& b) {
      if (a.lastActivityAt != b.lastActivityAt) return a.lastActivityAt > b.lastActivityAt;
      return a.sessionPath < b.sessionPath;
    });
  }

  auto topic_node = [&](const std::string& kind, const std::string& scope, const std::string& root,
                        const std::string& id, const std::string& label, const std::string& color,
                        const TopicInt64Map& created, const std::vector<std::string>& pinned) {
    TreeNode n;
    n.kind = kind;
    n.key = kind + "_" + id;
    n.label = label;
    n.root = root;
    n.topicId = id;
    n.projectColor = color;
    const std::string key = TopicKey(scope, root, id);
    if (auto it = summaries.find(key); it != summaries.end()) {
      n.turns = it->second.turns;
      n.lastActivityAt = it->second.lastActivityAt;
    }
    if (auto it = created.find(id); it != created.end()) n.createdAt = it->second;
    n.pinned = containsDesktopString(pinned, id);
    auto live = runtimes.find(key);
    if (live != runtimes.end() && live->second.size() == 1) {
      n.open = live->second[0].open;
      n.running = live->second[0].running;
      n.status = live->second[0].status;
    } else if (live != runtimes.end()) {
      for (const RuntimeStatus& st : live->second) {
        TreeNode s;
        s.kind = scope == "global" ? "global_session" : "session";
        s.key = projectSessionNodeKey(scope == "global" ? "global" : "project", st.sessionPath);
        s.label = st.label;
        s.sessionPath = st.sessionPath;
        s.turns = st.turns;
        s.createdAt = st.createdAt;
        s.lastActivityAt = st.lastActivityAt;
        s.open = st.open;
        s.running = st.running;
        s.status = st.status;
        s.root = root;
        s.topicId = id;
        s.projectColor = color;
        n.children.push_back(std::move(s));
      }
    }
    return n;
  };

  std::vector<TreeNode> top;
  {
    desktopGlobalTopicAccount account;
    if (auto it = registry.globalAccounts.find(snapshot->key); it != registry.globalAccounts.end()) account = it->second;
    const TopicStringMap titles = loadTopicTitles("");
    const TopicInt64Map created = loadTopicCreatedAts("");
    const std::string color = normalizeProjectColor(registry.globalColor);
    TreeNode folder;
    folder.kind = folder.key = "global_folder";
    const std::string title = Trimmed(registry.globalTitle);
    folder.label = title.empty() ? std::string(kDefaultGlobalTitle) : title;
    folder.root = tabs_.globalWorkspaceFolder().value_or("");
    folder.projectColor = color;
    for (const std::string& id : TopicOrder(account.topics, titles, account.pinnedTopics, false)) {
      auto t = titles.find(id);
      folder.children.push_back(topic_node("global_topic", "global", "", id, t == titles.end() ? "" : t->second, color,
                                           created, account.pinnedTopics));
    }
    top.push_back(std::move(folder));
  }
  struct ProjectMeta {
    TopicStringMap titles;
    TopicInt64Map created;
  };
  // A few loaders, each reading its projects one after another: the display reads of the topic
  // files stay within the process's limit of pending timed reads.
  std::vector<ProjectMeta> metas(projects.size());
  {
    constexpr size_t kLoaders = 4;
    std::vector<std::future<void>> loaders;
    for (size_t w = 0; w < std::min(kLoaders, projects.size()); ++w) {
      loaders.push_back(std::async(std::launch::async, [&, w] {
        for (size_t i = w; i < projects.size(); i += kLoaders) {
          metas[i] = ProjectMeta{loadTopicTitles(projects[i]->root), loadTopicCreatedAts(projects[i]->root)};
        }
      }));
    }
    for (auto& l : loaders) l.get();
  }
  for (size_t i = 0; i < projects.size(); ++i) {
    const desktopProject& p = *projects[i];
    const ProjectMeta& meta = metas[i];
    TreeNode node;
    node.kind = "project";
    node.key = "project_" + p.root;
    node.label = projectDisplayName(p);
    node.root = p.root;
    node.mainTopicId = p.mainTopicId;
    node.projectColor = p.color;
    node.pinned = containsDesktopString(registry.pinnedProjects, p.root);
    for (const std::string& id : TopicOrder(p.topics, meta.titles, p.pinnedTopics, !unrecovered.contains(p.root))) {
      auto t = meta.titles.find(id);
      const std::string label = t == meta.titles.end() || Trimmed(t->second).empty() ? std::string(kDefaultTopicTitle)
                                                                                      : Trimmed(t->second);
      node.children.push_back(topic_node("topic", "project", p.root, id, label, p.color, meta.created, p.pinnedTopics));
    }
    top.push_back(std::move(node));
  }
  top = applyProjectTreeOrder(top, registry.sidebarOrder);
  top = applyPinnedProjectOrder(top, registry.pinnedProjects);

  // Nothing of an account that signed out meanwhile, or of a project that changed hands.
  auto now = session.authenticatedAccountStorageSnapshot();
  if (!now.ok() || now->key != snapshot->key || now->generation != snapshot->generation) return empty;
  auto latest = loadProjectsFileStrict();
  if (!latest.ok()) return empty;
  CaseRootResolver latest_resolver;
  json::Value out = json::Value::array();
  for (const TreeNode& node : top) {
    if (node.kind == "project") {
      auto it = std::find_if(accesses.begin(), accesses.end(), [&](const auto& a) { return a.Root == node.root; });
      if (it == accesses.end() || !revalidateOwnedProjectIn(*it, *snapshot, *latest, latest_resolver).ok()) continue;
    }
    out.push_back(node.ToJSON());
  }
  return out;
}

}  // namespace vusk::desktop
