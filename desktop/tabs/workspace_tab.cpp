/*
 * Turns a tab's state into the strings and the JSON record that the page reads. The currentTab...
 * readers accept a null tab and prefer the live controller, falling back on the tab's stored
 * fields when there is none; tabMeta gathers their answers into one record. addGitBranch works on
 * that finished record and needs no tab, so the wait for git can happen after the registry lock is
 * released. The remaining functions make new ids and bring saved modes into the forms used here.
 */
#include "desktop/tabs/workspace_tab.h"

#include <ctime>
#include <filesystem>

#include "desktop/account/pending_global_topics.h"
#include "desktop/account/project_order.h"
#include "desktop/account/projects_registry.h"
#include "internal/base/random.h"
#include "internal/base/strings.h"
#include "internal/boot/token_mode.h"
#include "desktop/tabs/workspace_git.h"

namespace vusk::desktop {

namespace {

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// The random source failing is not something a tab can work around.
std::string MustRandomHex(size_t bytes) {
  // The count is in bytes and each byte gives two digits, so 16 yields 32 characters.
  auto hex = RandomHex(bytes);
  if (!hex.ok()) std::abort();
  return *hex;
}

// "/srv/cases/a" gives "a". "/" and "/srv/cases/a/" have an empty last component, so the whole
// root is returned and the name is empty only when the root is.
std::string WorkspaceNameOf(const std::string& root) {
  const std::string name = std::filesystem::path(root).filename().string();
  if (name.empty() || name == "." || name == "/") return root;
  return name;
}

}  // namespace

std::string currentSessionPath(const WorkspaceTab* tab) {
  if (!tab) return "";
  // Each candidate is trimmed before the test, so a path of blanks counts as unset and the next
  // source is tried.
  if (std::string serve = Trimmed(tab->ServeSessionPath); !serve.empty()) return serve;
  if (tab->Ctrl) {
    if (std::string own = Trimmed(tab->Ctrl->SessionPath()); !own.empty()) return own;
  }
  return Trimmed(tab->SessionPath);
}

// Asks the controller alone: a turn of the serve process does not count here, and tabMeta adds
// serveTurnRunning itself.
bool hasActiveRuntimeWork(const WorkspaceTab* tab) {
  if (!tab || !tab->Ctrl) return false;
  const control::RuntimeStatus st = tab->Ctrl->RuntimeStatus();
  return st.Running || st.PendingPrompt || st.BackgroundJobs > 0;
}

std::string currentTabMode(const WorkspaceTab* tab) {
  if (!tab) return "normal";
  if (tab->Ctrl) {
    const bool plan = tab->Ctrl->PlanMode();
    const bool automatic = tab->Ctrl->AutoApproveTools();
    // The two controller flags are independent, so the combination has to be tested before either
    // one alone.
    if (plan && automatic) return "plan-yolo";
    if (plan) return "plan";
    if (automatic) return "yolo";
    return "normal";
  }
  // Stored text goes through the same mapping as a restored tab, so "yolo-plan" is shown as
  // "plan-yolo" and unknown text as "normal".
  return restoredTabMode(tab->mode);
}

std::string currentTabGoal(const WorkspaceTab* tab) {
  if (!tab) return "";
  // The controller's goal is passed on as it is; only the stored one is trimmed here, which is why
  // currentTabCollaborationMode trims again before testing for empty.
  if (tab->Ctrl) return tab->Ctrl->Goal();
  return Trimmed(tab->goal);
}

std::string currentTabGoalStatus(const WorkspaceTab* tab) {
  if (!tab) return "stopped";
  if (tab->Ctrl) return tab->Ctrl->GoalStatus();
  // With no controller to ask, any stored goal that is not blank counts as running.
  return Trimmed(tab->goal).empty() ? "stopped" : "running";
}

std::string currentTabCollaborationMode(const WorkspaceTab* tab) {
  // Plan is tested first, so a controller in plan mode with a running goal reports "plan".
  if (tab && tab->Ctrl && tab->Ctrl->PlanMode()) return "plan";
  if (tab && !Trimmed(currentTabGoal(tab)).empty() && currentTabGoalStatus(tab) == "running") return "goal";
  return "normal";
}

std::string currentTabToolApprovalMode(const WorkspaceTab* tab) {
  if (!tab) return "ask";
  if (tab->Ctrl) return tab->Ctrl->ToolApprovalMode();
  return normalizeToolApprovalMode(tab->toolApprovalMode);
}

std::string normalizeToolApprovalMode(std::string_view mode) {
  const std::string m = ToLower(TrimSpace(mode));
  if (m == "full" || m == "yolo" || m == "bypass" || m == "full-access") return "yolo";
  if (m == "auto") return "auto";
  // Unknown words end at "ask", so a misspelt or newer setting never turns on automatic approval.
  return "ask";
}

std::string restoredTabMode(std::string_view saved) {
  if (saved == "plan" || saved == "yolo" || saved == "plan-yolo") return std::string(saved);
  if (saved == "yolo-plan") return "plan-yolo";
  return "normal";
}

// Expects a mode already passed through restoredTabMode: a raw "yolo-plan" would match neither
// name below. An explicit "auto" survives, so ("yolo", "auto") gives "auto" while ("yolo", "")
// gives "yolo".
std::string restoredToolApprovalMode(std::string_view restored_mode, std::string_view saved) {
  const std::string approval = normalizeToolApprovalMode(saved);
  if (approval == "ask" && (restored_mode == "yolo" || restored_mode == "plan-yolo")) return "yolo";
  return approval;
}

std::string persistedToolApprovalMode(std::string_view mode) {
  std::string m = normalizeToolApprovalMode(mode);
  // Dropping "ask" loses nothing, because normalizeToolApprovalMode reads an empty string back as
  // "ask".
  return m == "ask" ? "" : m;
}

std::string newTabID() { return "tab_" + MustRandomHex(16); }

std::string newTopicID() {
  const std::time_t now = std::time(nullptr);
  std::tm utc{};
  // Fills the local struct, where plain gmtime would share one static buffer between threads.
  gmtime_r(&now, &utc);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &utc);
  // The stamp has whole seconds only; the random tail keeps apart topics made within the same
  // second.
  return "topic_" + std::string(stamp) + "_" + MustRandomHex(8);
}

json::Value tabMeta(const WorkspaceTab& tab, bool active) {
  json::Value m = json::Value::object();
  const bool global = tab.Scope == "global";
  m["id"] = tab.ID;
  m["scope"] = tab.Scope;
  m["workspaceRoot"] = tab.WorkspaceRoot;
  m["workspaceName"] = global ? globalProjectTitle() : WorkspaceNameOf(tab.WorkspaceRoot);
  // Optional keys like this one are left out when there is nothing to say, so their absence
  // carries meaning for the reader of the record.
  if (!tab.WorkspaceRoot.empty()) m["workspacePath"] = tab.WorkspaceRoot;
  m["topicId"] = tab.TopicID;
  m["topicTitle"] = tab.TopicTitle;
  if (std::string path = currentSessionPath(&tab); !path.empty()) m["sessionPath"] = path;
  if (tab.ReadOnly) m["readOnly"] = true;
  std::string color;
  if (global) color = globalProjectColor();
  else if (tab.Scope == "project") color = projectColor(normalizeProjectRoot(tab.WorkspaceRoot));
  if (!color.empty()) m["projectColor"] = color;
  m["label"] = tab.Label;
  m["ready"] = tab.Ready;
  control::RuntimeStatus st;
  // The status is taken once, so running, pendingPrompt and backgroundJobs describe the same
  // moment. Without a controller st keeps its defaults.
  if (tab.Ctrl) st = tab.Ctrl->RuntimeStatus();
  // Wider than hasActiveRuntimeWork: a tab whose turn runs in the serve process shows as running
  // even with no controller.
  m["running"] = st.Running || st.PendingPrompt || st.BackgroundJobs > 0 || tab.serveTurnRunning;
  if (st.PendingPrompt) m["pendingPrompt"] = true;
  if (st.BackgroundJobs != 0) m["backgroundJobs"] = st.BackgroundJobs;
  if (st.CancelRequested) m["cancelRequested"] = true;
  m["cancellable"] = st.Cancellable;
  m["mode"] = currentTabMode(&tab);
  m["collaborationMode"] = currentTabCollaborationMode(&tab);
  m["toolApprovalMode"] = currentTabToolApprovalMode(&tab);
  // 只读 of the permission settings holds whatever the tab's approval mode says.
  m["permissionReadOnly"] = tab.Ctrl && tab.Ctrl->ReadOnlyByPermissions();
  m["tokenMode"] = boot::NormalizeTokenMode(tab.tokenMode);
  if (std::string goal = currentTabGoal(&tab); !goal.empty()) m["goal"] = goal;
  if (std::string status = currentTabGoalStatus(&tab); !status.empty()) m["goalStatus"] = status;
  if (!tab.StartupErr.empty()) m["startupErr"] = tab.StartupErr;
  // Kept for the run only until the damaged registry reads again: the page says so.
  if (global && pendingGlobalTopics().contains(desktopProjectsFilePath(), tab.AccountKey, tab.TopicID)) {
    m["registryPending"] = true;
  }
  m["active"] = active;
  m["cwd"] = tab.WorkspaceRoot;
  return m;
}

void addGitBranch(json::Value& meta) {
  // A record without a string cwd is left untouched.
  if (!meta.is_object() || !meta.contains("cwd") || !meta["cwd"].is_string()) return;
  const std::string root = meta["cwd"].get<std::string>();
  if (root.empty()) return;
  // The panel's own probe: its safe settings and its 2 s bound, as the list waits on it.
  const std::string branch = workspaceGitBranch(root);
  if (branch.empty()) return;
  // The page reads the keys in their fixed order: the branch follows the workspace path.
  json::Value ordered = json::Value::object();
  // The object keeps insertion order, so a key can enter the middle only by copying: id, topicId,
  // cwd becomes id, gitBranch, topicId, cwd. "topicId" is the anchor, and a record lacking it gets
  // no branch.
  for (auto it = meta.begin(); it != meta.end(); ++it) {
    if (it.key() == "topicId") ordered["gitBranch"] = branch;
    ordered[it.key()] = it.value();
  }
  // Replaced only after the loop, whose iterators point into the old object.
  meta = std::move(ordered);
}

}  // namespace vusk::desktop
