/*
 * Builds the side panel's record from three places: the context size from whichever runtime holds
 * the tab's session, the totals and read files from the tab's telemetry, and the changed files
 * from its checkpoints. The account, tab and project are captured first, and StillCurrent compares
 * them with the live state before the reading and again after it. The registry's lock is held just
 * long enough to copy or compare tab fields, so requests to the child run without it. A refused
 * check gives the zeroed record, while a child that does not answer merely leaves its own figures
 * at 0.
 */
#include "desktop/shell/project_tree_context_panel.h"

#include <mutex>
#include <optional>

#include "desktop/account/project_access.h"
#include "desktop/serve/loopback_http.h"
#include "desktop/shell/app.h"
#include "desktop/shell/session_maintenance.h"
#include "desktop/tabs/tab_telemetry.h"

namespace vusk::desktop {
namespace {

// The limit, 64 KiB, given to the parser for a /context answer; an answer it refuses counts as no
// figures.
constexpr size_t kContextAnswerCap = 64 * 1024;

// What the right to show the record rests on. Holding the tab's pointer keeps the object alive if
// the tab is closed meanwhile. `project` stays empty outside project scope, and then no ownership
// is checked.
struct PanelAccess {
  TabPtr tab;
  AccountStorageSnapshot snapshot;
  std::optional<ownedProjectAccess> project;
};

// Still the signed-in account's tab, in the same sign-in, on a project still owned.
bool StillCurrent(App& app, const PanelAccess& a) {
  auto now = app.account().session.authenticatedAccountStorageSnapshot();
  if (!now.ok() || now->key != a.snapshot.key || now->generation != a.snapshot.generation) return false;
  if (a.project && !revalidateOwnedProject(app.account().session, *a.project).ok()) return false;
  TabRegistry& tabs = app.tabs();
  std::shared_lock lock(tabs.mu);
  auto it = tabs.tabs.find(a.tab->ID);
  // Compares the object as well as the ID, so a different tab registered under the same ID does
  // not pass.
  return it != tabs.tabs.end() && it->second == a.tab && a.tab->AccountKey == a.snapshot.key;
}

// The used and window figures of the child that runs the tab's turns now, none without one.
std::optional<std::pair<int64_t, int64_t>> ChildContext(App& app, const std::string& tab_id) {
  // Asked first because a request starts a child when none runs, and showing the panel should not
  // launch one.
  if (!app.tabServe().hasRunning(tab_id)) return std::nullopt;
  auto r = app.tabServe().get(tab_id, "/context");
  if (!r.ok() || r->status != 200) return std::nullopt;
  auto v = json::ParsePeer(r->body, kContextAnswerCap);
  if (!v.ok() || !v->is_object()) return std::nullopt;
  // A figure that is missing or not an integer reads as 0.
  auto num = [&](const char* k) { return (*v)[k].is_number_integer() ? (*v)[k].get<int64_t>() : int64_t{0}; };
  return std::pair{num("used"), num("window")};
}

}  // namespace

json::Value emptyContextPanel() {
  json::Value out = json::Value::object();
  for (const char* k : {"usedTokens", "windowTokens", "promptTokens", "completionTokens", "totalTokens",
                        "reasoningTokens", "cacheHitTokens", "cacheMissTokens", "requestCount", "elapsedMs"}) {
    out[k] = 0;
  }
  out["sessionCost"] = 0.0;
  out["readFiles"] = json::Value::array();
  out["changedFiles"] = json::Value::array();
  return out;
}

json::Value contextPanel(App& app, const std::string& tab_id) {
  PanelAccess access;
  access.tab = app.tabs().tabByID(tab_id);
  if (!access.tab) return emptyContextPanel();
  auto snap = app.account().session.authenticatedAccountStorageSnapshot();
  if (!snap.ok() || snap->key.empty()) return emptyContextPanel();
  access.snapshot = *snap;
  std::string scope, root, id;
  std::shared_ptr<control::SessionAPI> ctrl;
  bool child_holds = false;
  {
    // The fields are copied together under one lock, so they describe the tab at a single moment;
    // the code below uses the copies.
    std::shared_lock lock(app.tabs().mu);
    if (access.tab->AccountKey != snap->key) return emptyContextPanel();
    scope = access.tab->Scope;
    root = access.tab->WorkspaceRoot;
    id = access.tab->ID;
    ctrl = access.tab->Ctrl;
    child_holds = !access.tab->ServeSessionPath.empty();
  }
  if (scope == "project") {
    auto owned = requireOwnedProject(app.account().session, root);
    // The project check reads the session anew, so its key and generation must match the snapshot;
    // otherwise the two could belong to different sign-ins.
    if (!owned.ok() || owned->AccountKey != snap->key || owned->AuthGeneration != snap->generation) {
      return emptyContextPanel();
    }
    access.project = *owned;
  }
  if (!StillCurrent(app, access)) return emptyContextPanel();

  json::Value out = emptyContextPanel();
  // While the tab's child holds the session its figures are the child's; the in-process
  // controller holds nothing of that conversation.
  if (child_holds || app.tabServe().hasRunning(id)) {
    // When the child has named a session but is not running, this yields nothing and the figures
    // stay 0. The controller is not asked instead.
    if (auto used = ChildContext(app, id)) {
      out["usedTokens"] = used->first;
      out["windowTokens"] = used->second;
    }
  } else if (ctrl) {
    auto [used, window] = ctrl->ContextSnapshot();
    out["usedTokens"] = used;
    out["windowTokens"] = window;
    // These per-request figures come from the controller alone; while a child holds the session
    // they remain 0.
    if (auto last = ctrl->LastUsage()) {
      out["promptTokens"] = last->PromptTokens;
      out["completionTokens"] = last->CompletionTokens;
      out["reasoningTokens"] = last->ReasoningTokens;
      out["cacheHitTokens"] = last->CacheHitTokens;
      out["cacheMissTokens"] = last->CacheMissTokens;
    }
  }
  const json::Value telemetry = telemetryJSON(access.tab->telemetry->snapshot(NowMs()));
  const json::Value& usage = telemetry["usage"];
  // A key the telemetry lacks leaves the 0 already in the record.
  auto copy = [&](const char* k) {
    if (usage.contains(k)) out[k] = usage[k];
  };
  for (const char* k : {"totalTokens", "requestCount", "elapsedMs", "sessionCost"}) copy(k);
  // Currency, dollar cost and sources are optional: the key is left out when the value is blank,
  // zero or empty.
  if (usage.value("sessionCurrency", "") != "") out["sessionCurrency"] = usage["sessionCurrency"];
  if (usage.contains("sessionCostUsd") && usage["sessionCostUsd"].is_number() && usage["sessionCostUsd"].get<double>() != 0) {
    out["sessionCostUsd"] = usage["sessionCostUsd"];
  }
  if (usage.contains("sources") && usage["sources"].is_object() && !usage["sources"].empty()) {
    out["sources"] = usage["sources"];
  }
  if (telemetry["readFiles"].is_array()) out["readFiles"] = telemetry["readFiles"];
  // Moved after the figures so the keys keep the page's order.
  json::Value read = out["readFiles"];
  // Both lists are erased and added again because assigning to an existing key would keep its old
  // place, ahead of the optional keys added above.
  out.erase("readFiles");
  out.erase("changedFiles");
  out["readFiles"] = std::move(read);
  json::Value changed = json::Value::array();
  if (!root.empty()) {
    // Gives one row per file and checkpoint, without merging: a file changed in turns 2 and 5
    // appears twice, with `turns` [2] and [5]. A child that is not running is not started for
    // this.
    for (const TabCheckpoint& cp : tabCheckpoints(app, id, /*start_child=*/false)) {
      for (const std::string& path : cp.paths) {
        json::Value f = json::Value::object();
        f["path"] = path;
        f["sources"] = json::Value::array({"session"});
        f["turns"] = json::Value::array({cp.turn});
        f["latestPrompt"] = cp.prompt;
        f["latestTime"] = cp.timeMs;
        changed.push_back(std::move(f));
      }
    }
  }
  out["changedFiles"] = std::move(changed);
  // The requests above take time, and the user may have signed out or closed the tab meanwhile;
  // what was gathered is then discarded.
  if (!StillCurrent(app, access)) return emptyContextPanel();
  return out;
}

}  // namespace vusk::desktop
