/*
 * Builds four read-only views of a tab: context usage, provider balance, background jobs and the
 * meta record. Each view starts at Lookup, which copies the tab's controller pointer under the
 * shared tabs lock so that later calls can run without it. Usage and jobs then ask the tab's serve
 * child through FromChild and turn to the in-process controller when no usable answer comes back.
 * Registration binds each view under two names, so both run the same code.
 */
#include "desktop/shell/tab_status.h"

#include <filesystem>
#include <mutex>
#include <shared_mutex>

#include "desktop/shell/app.h"
#include "desktop/shell/panel_args.h"
#include "desktop/shell/workspace_changes.h"
#include "desktop/shell/workspace_files.h"
#include "desktop/tabs/tab_telemetry.h"
#include "internal/billing/balance.h"
#include "internal/boot/token_mode.h"
#include "internal/jobs/manager.h"

namespace vusk::desktop {

namespace {

// A copy taken at one moment; the shared pointers keep the tab and its controller alive after the
// lock is gone, even if the tab drops them meanwhile.
struct TabState {
  TabPtr tab;
  std::shared_ptr<control::SessionAPI> ctrl;
  std::string root;
};

// An unknown id leaves all three members empty, so callers test `tab` or `ctrl` before use. A tab
// found without a controller still gives its `tab`.
TabState Lookup(App& app, const std::string& id) {
  TabState s;
  s.tab = app.tabs().tabByID(id);
  if (!s.tab) return s;
  std::shared_lock lock(app.tabs().mu);
  s.ctrl = s.tab->Ctrl;
  s.root = s.tab->WorkspaceRoot;
  return s;
}

// The child's answer on `path` as JSON when a child runs for the tab and answers 200.
std::optional<json::Value> FromChild(App& app, const TabState& s, const std::string& path) {
  // Asks only a child that is already running. A failed request, another status, bad JSON or a
  // non-object all give nullopt, which callers treat the same as having no child.
  if (!s.tab || !app.tabServe().hasRunning(s.tab->ID)) return std::nullopt;
  auto reply = app.tabServe().get(s.tab->ID, path);
  if (!reply.ok() || reply->status != 200) return std::nullopt;
  auto parsed = json::Parse(reply->body);
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  return *parsed;
}

// A missing key or a value of another type, such as "12" or 12.5, counts as 0, so a malformed
// answer from the child cannot make a view fail.
int64_t IntField(const json::Value& v, const char* key) {
  return v.contains(key) && v[key].is_number_integer() ? v[key].get<int64_t>() : 0;
}

json::Value contextUsage(App& app, const std::string& id) {
  json::Value out = {{"used", 0}, {"window", 0}, {"sessionTokens", 0}};
  TabState s = Lookup(app, id);
  if (!s.tab) return out;
  // The token total comes from the tab's own telemetry, whichever source supplies `used` and
  // `window` below.
  out["sessionTokens"] = s.tab->telemetry->snapshot(NowMs()).usage.totalTokens;
  if (auto child = FromChild(app, s, "/context")) {
    out["used"] = IntField(*child, "used");
    out["window"] = IntField(*child, "window");
  } else if (s.ctrl) {
    const auto [used, window] = s.ctrl->ContextSnapshot();
    out["used"] = used;
    out["window"] = window;
  }
  // Read from the controller even when the child supplied the usage; a ratio of 0 leaves the key
  // out.
  if (s.ctrl) {
    if (const double ratio = s.ctrl->CompactRatio(); ratio != 0) out["compactRatio"] = ratio;
  }
  return out;
}

json::Value balance(App& app, const std::string& id) {
  json::Value out = {{"available", false}, {"display", ""}};
  TabState s = Lookup(app, id);
  if (!s.ctrl) return out;
  auto got = s.ctrl->Balance(app.jobsContext());
  // Three outcomes: a failed query sets `err` and leaves `available` false, a success without a
  // value returns the empty record with no `err`, and a value sets `available` and its display
  // text.
  if (!got.ok()) {
    out["err"] = got.error().Text();
  } else if (*got) {
    out["available"] = true;
    out["display"] = billing::Display(*got);
  }
  return out;
}

json::Value jobsView(App& app, const std::string& id) {
  json::Value out = json::Value::array();
  TabState s = Lookup(app, id);
  if (auto child = FromChild(app, s, "/status")) {
    if (child->contains("jobs") && (*child)["jobs"].is_array()) return (*child)["jobs"];
    // Once the child has answered, its word is final: an answer without a jobs array means an
    // empty list, not the controller's jobs.
    return out;
  }
  if (!s.ctrl) return out;
  for (const jobs::View& j : s.ctrl->Jobs()) {
    out.push_back({{"id", j.ID}, {"kind", j.Kind}, {"label", j.Label}, {"status", j.Status}, {"startedAt", j.StartedAt}});
  }
  return out;
}

std::string WorkspaceName(const TabPtr& tab, const std::string& folder) {
  if (tab->Scope == "global") return std::string(kGlobalTopicTitle);
  // "/srv/cases/smith" gives "smith"; "/srv/cases/" ends in a slash, has an empty last element and
  // so gives the whole path.
  const std::string name = std::filesystem::path(folder).filename().string();
  return name.empty() || name == "." || name == "/" ? folder : name;
}

json::Value meta(App& app, const std::string& id) {
  TabState s = Lookup(app, id);
  if (!s.tab) return json::Value{{"eventChannel", "agent:event"}};
  json::Value out = json::Value::object();
  std::string folder;
  {
    // Held while the tab's fields are read so that they belong together; the block ends before the
    // git call.
    std::shared_lock lock(app.tabs().mu);
    const WorkspaceTab& t = *s.tab;
    out["label"] = t.Label;
    out["ready"] = t.Ready;
    if (!t.StartupErr.empty()) out["startupErr"] = t.StartupErr;
    out["eventChannel"] = "agent:event";
    // A tab with no root of its own shows the default base folder, and `folder` outlives the block
    // for the branch lookup.
    folder = t.WorkspaceRoot.empty() ? workspaceBaseFromRoot("") : t.WorkspaceRoot;
    out["cwd"] = folder;
    out["workspaceRoot"] = folder;
    out["workspaceName"] = WorkspaceName(s.tab, folder);
    out["workspacePath"] = folder;
    const bool auto_approve = s.ctrl && s.ctrl->AutoApproveTools();
    out["autoApproveTools"] = auto_approve;
    out["bypass"] = auto_approve;
    out["collaborationMode"] = currentTabCollaborationMode(&t);
    out["toolApprovalMode"] = currentTabToolApprovalMode(&t);
    out["tokenMode"] = boot::NormalizeTokenMode(t.tokenMode);
    if (std::string goal = currentTabGoal(&t); !goal.empty()) out["goal"] = goal;
    if (std::string status = currentTabGoalStatus(&t); !status.empty()) out["goalStatus"] = status;
  }
  // git runs with no lock held; the record keeps its key order.
  if (std::string branch = workspaceGitBranch(folder); !branch.empty()) {
    json::Value ordered = json::Value::object();
    // Rebuilds the record to place gitBranch directly before autoApproveTools, since a plain
    // assignment would add it at the end. Without a branch the key is absent.
    for (auto it = out.begin(); it != out.end(); ++it) {
      if (it.key() == "autoApproveTools") ordered["gitBranch"] = branch;
      ordered[it.key()] = it.value();
    }
    out = std::move(ordered);
  }
  return out;
}

std::string IdArg(const json::Value& args) {
  return argString(args, 0);
}

}  // namespace

void registerTabStatusMethods(App& app) {
  using View = json::Value (*)(App&, const std::string&);
  const std::pair<const char*, View> views[] = {
      {"ContextUsage", contextUsage}, {"Balance", balance}, {"Jobs", jobsView}, {"Meta", meta}};
  for (const auto& [name, view] : views) {
    // `view` is captured by value because the loop variable and the table are gone when the method
    // runs; `app` is a reference and must outlive the registered methods.
    app.methods().Register(name, [&app, view](const json::Value&) -> Result<json::Value> { return view(app, ""); });
    app.methods().Register(std::string(name) + "ForTab", [&app, view](const json::Value& args) -> Result<json::Value> {
      return view(app, IdArg(args));
    });
  }
}

}  // namespace vusk::desktop
