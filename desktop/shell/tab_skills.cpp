/*
 * Registers the bound methods through which the page reads and changes skill settings for the
 * active tab. Reads combine the session's skill list with a view of the folders they come from,
 * and that view sits in a single process-wide cache entry shared by the callers. Path and
 * enablement changes normalise their argument, then take one common route: lock out other runtime
 * changes, refuse a busy tab, edit the user config file, drop the cache, rebuild the tab's
 * controller. That order matters, because the rebuild is what makes the running agent pick up the
 * saved file.
 */
#include "desktop/shell/tab_skills.h"

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <shared_mutex>
#include <sstream>

#include "desktop/serve/tab_turns.h"
#include "desktop/shell/app.h"
#include "desktop/shell/panel_args.h"
#include "desktop/shell/tab_mcp.h"
#include "desktop/shell/workspace_files.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/config/accessors.h"
#include "internal/config/edit.h"
#include "internal/config/load.h"
#include "internal/config/paths.h"
#include "internal/config/save.h"
#include "internal/fileutil/path.h"
#include "internal/hook/trust.h"
#include "internal/skill/skill.h"

namespace vusk::desktop {

namespace {

namespace fs = std::filesystem;

// The cache key covers configuration only, so a skill file added or deleted on disk leaves it
// unchanged. This limit is what lets such a change show up without an explicit refresh.
constexpr auto kRootsCacheTTL = std::chrono::seconds(10);
constexpr std::string_view kInactiveWarning =
    "configured in user config but not active in this workspace; project [skills].paths may override it";

// Holds one result, not one per workspace: asking about another root replaces it. An empty key
// means nothing is cached, which cannot collide with a real key because that is always the text of
// a JSON object.
struct RootsCache {
  std::mutex mu;  // guards the three below
  std::string key;
  std::chrono::steady_clock::time_point at;
  json::Value roots;
};
RootsCache& rootsCache() {
  static RootsCache c;
  return c;
}
void invalidateSkillRootsCache() {
  std::lock_guard lock(rootsCache().mu);
  rootsCache().key.clear();
  rootsCache().roots = json::Value();
}

struct Target {
  TabPtr tab;
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string root;
};
// Copies the controller pointer and root while holding the tabs lock, so callers can go on using
// them after it is released, and the shared pointer keeps the controller alive meanwhile. With no
// active tab the fields stay null and empty, so callers must test tab or ctrl first.
Target ActiveTarget(App& app) {
  Target t;
  t.tab = app.tabs().activeTab();
  if (!t.tab) return t;
  std::shared_lock lock(app.tabs().mu);
  t.ctrl = t.tab->Ctrl;
  t.root = t.tab->WorkspaceRoot;
  return t;
}
std::string RootOrDot(const std::string& root) { return TrimSpace(root).empty() ? "." : root; }

// Drops paths that have no canonical form and sorts the rest, so the same set of folders gives the
// same cache key whatever order the config lists them in. Duplicates are kept.
std::vector<std::string> Canonical(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    if (std::string c = config::CanonicalSkillPath(p); !c.empty()) out.push_back(c);
  }
  std::sort(out.begin(), out.end());
  return out;
}

json::Value SkillItem(const skill::Skill& s) {
  return {{"name", s.Name}, {"description", s.Description}, {"scope", s.Scope}, {"runAs", s.RunAs}};
}

// Builds the folder rows from disk. cfg is the configuration in effect for the workspace and user
// is the user's own file; either may be null when it failed to load, and the rows are then built
// without it.
json::Value computeRoots(const std::string& root, const config::Config* cfg, const config::Config* user) {
  skill::Options o;
  o.ProjectRoot = workspaceBaseFromRoot(root);
  o.HomeDir = config::userHomeDir();
  o.VUSKHomeDir = config::vuskHomeDir();
  if (cfg) {
    o.CustomPaths = cfg->SkillCustomPaths();
    o.ExcludedPaths = cfg->SkillExcludedPaths();
    o.MaxDepth = static_cast<int>(cfg->SkillMaxDepth());
  }
  o.DisableBuiltins = true;
  // Takes the store's diagnostics, which are never read. It is declared before the store so that
  // it outlives the pointer handed over in the options.
  std::ostringstream dropped;
  o.Stderr = &dropped;
  skill::Store store(o);
  const std::vector<skill::Root> roots = store.Roots();

  // Each skill under the first root of its scope that holds it, else its own parent folder.
  std::map<std::string, std::vector<skill::Skill>> by_root;
  for (const skill::Skill& s : store.List()) {
    const std::string path = fileutil::CleanPath(s.Path);
    std::string shown;
    for (const skill::Root& r : roots) {
      const std::string dir = fileutil::CleanPath(r.Dir);
      // The added slash makes this a match on whole folder names: /a/skills holds /a/skills/x but
      // not /a/skills-old/x.
      if (r.Scope == s.Scope && (path == dir || path.starts_with(dir + "/"))) {
        shown = config::CanonicalSkillPath(dir);
        break;
      }
    }
    if (shown.empty()) {
      // Both skill layouts lead to the same parent: /s/foo/SKILL.md gives folder /s/foo and then
      // /s, while the single file /s/foo.md counts as its own folder and also gives /s.
      const std::string folder = fileutil::Base(path) == "SKILL.md" ? fileutil::Dir(path) : path;
      shown = config::CanonicalSkillPath(fileutil::Dir(folder));
    }
    by_root[shown].push_back(s);
  }
  std::set<std::string> configured;
  if (user) {
    for (const auto& c : Canonical(user->Skills.Paths)) configured.insert(c);
  }
  std::vector<json::Value> views;
  std::vector<std::string> dirs;
  for (const skill::Root& r : roots) {
    const std::string canon = config::CanonicalSkillPath(r.Dir);
    std::vector<skill::Skill> items = by_root[canon];
    std::sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.Name < b.Name; });
    // Priority is shifted by one for display, so a stored 0 is shown as 1. The inactive rows
    // further down use 0.
    json::Value v = {{"dir", r.Dir}, {"scope", r.Scope}, {"priority", r.Priority + 1}, {"status", r.Status},
                     {"configured", r.Scope == "custom" && configured.count(canon) > 0}, {"removable", true},
                     {"skills", static_cast<int64_t>(items.size())}};
    json::Value list = json::Value::array();
    for (const auto& s : items) list.push_back(SkillItem(s));
    if (!list.empty()) v["skillItems"] = list;
    // dirs and views grow together, so an index found in one is valid in the other. Two roots with
    // the same canonical path become one row, which keeps the first one's place and spelling and
    // is marked configured or ok if either root was.
    auto seen = std::find(dirs.begin(), dirs.end(), canon);
    if (seen == dirs.end()) {
      dirs.push_back(canon);
      views.push_back(std::move(v));
      continue;
    }
    json::Value& earlier = views[seen - dirs.begin()];
    if (v["configured"].get<bool>()) earlier["configured"] = true;
    if (v["status"] == "ok") earlier["status"] = "ok";
    if (earlier["skills"] == 0 && v["skills"] != 0) {
      earlier["skills"] = v["skills"];
      earlier["skillItems"] = v["skillItems"];
    }
  }
  if (user) {
    // Paths in the user's file that produced no root still get a row, so they can be seen and
    // removed. Recording them in dirs keeps a path listed twice from appearing twice.
    for (const std::string& p : user->Skills.Paths) {
      const std::string canon = config::CanonicalSkillPath(p);
      if (std::find(dirs.begin(), dirs.end(), canon) != dirs.end()) continue;
      dirs.push_back(canon);
      views.push_back({{"dir", p}, {"scope", "custom"}, {"priority", 0}, {"status", "inactive"}, {"configured", true},
                       {"removable", true}, {"skills", 0}, {"warning", kInactiveWarning}});
    }
  }
  json::Value out = json::Value::array();
  for (auto& v : views) out.push_back(std::move(v));
  return out;
}

// Both configs are loaded on each call, so a changed path list or depth alters the key and takes
// effect at once; the cache saves only the folder scan.
json::Value cachedSkillRoots(const std::string& root) {
  auto cfg = config::LoadForRoot(RootOrDot(root), hook::IsTrusted(RootOrDot(root)));
  auto user = config::LoadForEditWithoutCredentials(config::userConfigPath());
  json::Value key = {{"cwd", config::CanonicalSkillPath(workspaceBaseFromRoot(root))},
                     {"custom", cfg.ok() ? Canonical(cfg->SkillCustomPaths()) : std::vector<std::string>{}},
                     {"excluded", cfg.ok() ? Canonical(cfg->SkillExcludedPaths()) : std::vector<std::string>{}},
                     {"maxDepth", cfg.ok() ? cfg->SkillMaxDepth() : 3},
                     {"userPaths", user.ok() ? Canonical(user->Skills.Paths) : std::vector<std::string>{}}};
  const std::string text = key.dump();
  RootsCache& c = rootsCache();
  {
    std::lock_guard lock(c.mu);
    if (c.key == text && std::chrono::steady_clock::now() - c.at < kRootsCacheTTL) return c.roots;
  }
  // The scan runs without the lock so that a slow disk does not hold up other callers. Two of them
  // may therefore scan at the same time, and the later one to finish sets the cached value.
  json::Value roots = computeRoots(root, cfg.ok() ? &*cfg : nullptr, user.ok() ? &*user : nullptr);
  std::lock_guard lock(c.mu);
  c.key = text;
  c.at = std::chrono::steady_clock::now();
  c.roots = roots;
  return roots;
}

// Without a session the reply still carries both arrays, empty, so the page can read them
// unconditionally.
json::Value skillsSettings(App& app) {
  json::Value out = {{"skills", json::Value::array()}, {"skillRoots", json::Value::array()}};
  Target t = ActiveTarget(app);
  if (!t.ctrl) return out;
  std::set<std::string> off;
  if (auto cfg = config::LoadForRoot(RootOrDot(t.root), hook::IsTrusted(RootOrDot(t.root))); cfg.ok()) {
    for (const auto& name : cfg->DisabledSkillNames()) {
      // Names are compared by key on both sides. Empty keys are left out, since one in the set
      // would mark as disabled any skill whose own name has no key. If the config fails to load,
      // the set stays empty and the skills show as enabled.
      if (std::string k = config::SkillNameKey(name); !k.empty()) off.insert(k);
    }
  }
  for (const skill::Skill& s : t.ctrl->AllSkills()) {
    json::Value v = SkillItem(s);
    v["enabled"] = !off.count(config::SkillNameKey(s.Name));
    out["skills"].push_back(std::move(v));
  }
  out["skillRoots"] = cachedSkillRoots(t.root);
  // A folder in her global workspace is shown by that workspace's name (the page's label): its
  // path holds the account's storage key, which says nothing to her.
  if (auto global = app.tabs().globalWorkspaceFolder(); global.ok() && !global->empty()) {
    for (json::Value& r : out["skillRoots"]) {
      const std::string dir = r.value("dir", std::string());
      // With a global folder /g/ws, /g/ws/.vusk/skills becomes /.vusk/skills and the folder itself
      // becomes an empty string. Rows outside it lack the field, so its presence, not its text, is
      // the signal.
      if (dir == *global || dir.starts_with(*global + "/")) r["inGlobalWorkspace"] = dir.substr(global->size());
    }
  }
  return out;
}

// The active tab's agent takes the saved skills at once; nothing before the window exists.
// The caller holds runtimeMutationMu.
Status rebuildActive(App& app, const TabPtr& tab) {
  if (!app.account().WindowContext()) return Ok();
  return app.turns().rebuildTabController(tab, "settings");
}

// A change of the user file's [skills] section for the active, idle tab.
Status applySkillsChange(App& app, const std::function<Status(config::Config*, const Target&)>& change) {
  // Held from the busy check to the end of the rebuild, so no other holder can change the runtime
  // in between. A failed edit returns before the cache or the controller is touched; a failed
  // rebuild is reported although the file has already been edited.
  std::lock_guard mutation(app.tabs().runtimeMutationMu);
  Target t = ActiveTarget(app);
  if (!t.tab) return Error::New("no active tab");
  if (VUSK_TRY(app.turns().tabBusy(t.tab))) return rebuildControllerActiveWorkError("settings");
  VUSK_TRY(config::EditFile(config::userConfigPath(), [&](config::Config* cfg) { return change(cfg, t); }));
  invalidateSkillRootsCache();
  return rebuildActive(app, t.tab);
}

// Tells whether the path is one of the four conventional skills folders under the workspace or the
// home folder, for example .claude/skills in either. Canonical forms are compared, so different
// spellings of one folder match.
bool isConventionSkillRoot(const std::string& path, const std::string& root) {
  const std::string canon = config::CanonicalSkillPath(path);
  if (canon.empty()) return false;
  for (const std::string& base : {workspaceBaseFromRoot(root), config::userHomeDir()}) {
    // A blank base would turn the candidates into paths at the filesystem root, such as
    // /.vusk/skills.
    if (TrimSpace(base).empty()) continue;
    for (const char* conv : {".vusk", ".agents", ".agent", ".claude"}) {
      if (config::CanonicalSkillPath(base + "/" + conv + "/skills") == canon) return true;
    }
  }
  return false;
}

}  // namespace

// Turns what was typed or picked into the folder that contains skills. A relative path is resolved
// against the process's current directory, not the workspace. A path that does not exist is kept,
// so an entry can still be removed after its folder is gone.
std::string normalizeSkillPath(std::string_view raw) {
  std::string p(TrimSpace(raw));
  if (p.empty()) return "";
  const std::string home = config::userHomeDir();
  if (p == "~" && !home.empty()) p = home;
  else if ((p.starts_with("~/") || p.starts_with("~\\")) && !home.empty()) p = home + "/" + p.substr(2);
  std::error_code ec;
  if (auto abs = fs::absolute(p, ec); !ec) p = abs.string();
  p = fileutil::CleanPath(p);
  // Choosing a skill itself means choosing its parent: /s/foo/SKILL.md, /s/foo.md and a folder
  // /s/foo with a SKILL.md inside all give /s. The error-code overloads make a missing path test
  // false instead of throwing.
  if (fs::is_regular_file(p, ec)) {
    return fileutil::Base(p) == "SKILL.md" ? fileutil::Dir(fileutil::Dir(p)) : fileutil::Dir(p);
  }
  if (fs::is_directory(p, ec) && fs::is_regular_file(p + "/SKILL.md", ec)) return fileutil::Dir(p);
  return p;
}

// The handlers keep a reference to app, which must outlive them.
void registerSkillMethods(App& app) {
  BoundMethods& m = app.methods();
  m.Register("SkillsSettings", [&app](const json::Value&) -> Result<json::Value> { return skillsSettings(app); });
  m.Register("Capabilities", [&app](const json::Value&) -> Result<json::Value> {
    json::Value view = skillsSettings(app);
    return json::Value{{"servers", mcpServersView(app)}, {"skills", view["skills"]}, {"skillRoots", view["skillRoots"]}};
  });
  m.Register("PickSkillFolder", [&app](const json::Value&) -> Result<json::Value> {
    Dialogs* dialogs = app.dialogs();
    // Having no dialog service gives the same empty string as a cancelled choice, so the page
    // handles both alike.
    if (dialogs == nullptr) return std::string();
    const std::string chosen = VUSK_TRY(dialogs->ChooseFolder(
        {.title = "Choose skills folder", .defaultDirectory = workspaceBaseFromRoot(ActiveTarget(app).root)}));
    return chosen.empty() ? std::string() : normalizeSkillPath(chosen);
  });
  m.Register("AddSkillPath", [&app](const json::Value& args) -> Result<json::Value> {
    const std::string path = normalizeSkillPath(argString(args, 0));
    if (path.empty()) return Error::New("skill path: empty path");
    VUSK_TRY(applySkillsChange(app, [&](config::Config* cfg, const Target& t) {
      // Whether a folder is conventional depends on the tab's root, so the choice is made in here,
      // where the target has been resolved under the mutation lock.
      return isConventionSkillRoot(path, t.root) ? config::RestoreSkillPath(cfg, path) : config::AddSkillPath(cfg, path);
    }));
    return json::Value();
  });
  m.Register("RemoveSkillPath", [&app](const json::Value& args) -> Result<json::Value> {
    const std::string path = normalizeSkillPath(argString(args, 0));
    if (path.empty()) return Error::New("skill path: empty path");
    VUSK_TRY(applySkillsChange(app, [&](config::Config* cfg, const Target&) -> Status {
      // A path that was listed is simply taken off the list. One that was not, such as a folder
      // found by convention, has no entry to delete and is recorded as excluded instead.
      if (VUSK_TRY(config::RemoveSkillPath(cfg, path))) return Ok();
      return config::ExcludeSkillPath(cfg, path);
    }));
    return json::Value();
  });
  m.Register("SetSkillEnabled", [&app](const json::Value& args) -> Result<json::Value> {
    const std::string name(TrimSpace(argString(args, 0)));
    const bool on = argBool(args, 1);
    // Checked before any lock is taken or file opened, so a name without a valid key changes
    // nothing.
    if (config::SkillNameKey(name).empty()) {
      return Error::New("skill name " + Quote(name) +
                        ": use letters, digits, '_', '-', '.', 1-64 chars, starting alphanumeric");
    }
    VUSK_TRY(applySkillsChange(app, [&](config::Config* cfg, const Target&) {
      return config::SetSkillEnabled(cfg, name, on);
    }));
    return json::Value();
  });
  m.Register("RefreshSkills", [&app](const json::Value&) -> Result<json::Value> {
    // Done before the window check, so a refresh that early still forces a new scan on the next
    // read and succeeds even without an active tab.
    invalidateSkillRootsCache();
    if (!app.account().WindowContext()) return json::Value();
    // Serialised with every other runtime change: two rebuilds of one tab never overlap.
    std::lock_guard mutation(app.tabs().runtimeMutationMu);
    TabPtr tab = ActiveTarget(app).tab;
    if (!tab) return Error::New("no active tab");
    VUSK_TRY(rebuildActive(app, tab));
    return json::Value();
  });
  // Reloads commands inside the existing session, without rebuilding its controller, and refuses
  // while a turn is running.
  m.Register("ReloadCommands", [&app](const json::Value&) -> Result<json::Value> {
    Target t = ActiveTarget(app);
    if (!t.ctrl) return Error::New("no active session");
    if (t.ctrl->Running()) return Error::New("wait for the current turn to finish, then retry");
    VUSK_TRY(t.ctrl->ReloadCommands(app.jobsContext()));
    return json::Value();
  });
}

}  // namespace vusk::desktop
