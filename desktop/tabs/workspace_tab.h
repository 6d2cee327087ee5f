// One workspace tab: a conversation surface bound to the global workspace or to one project
// folder of its account, showing one topic and one session file, with its in-process controller
// once a build installed it. `TabMeta` is what the page receives for a tab.
//
// Fields marked "under mu" are written with the registry's lock held for writing and read with
// it held at least for reading (tab_registry.h).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/account/project_order.h"
#include "internal/base/error.h"
#include "internal/base/json.h"
#include "desktop/tabs/tab_telemetry.h"
#include "internal/control/session_api.h"

namespace vusk::desktop {

inline constexpr std::string_view kDefaultTopicTitle = "新的会话";
inline constexpr std::string_view kGlobalTopicTitle = kDefaultGlobalTitle;
inline constexpr std::string_view kGlobalSharedHostKey = "__global__";

class TabEventSink;

// The autosave state of a tab: at most one save task runs; requests while it runs merge into one
// more run; once closing is set no save starts again.
struct TabAutosave {
  std::mutex mu;  // guards the flags below
  std::condition_variable cond;  // saving was cleared
  bool saving = false;
  bool saveAgain = false;
  bool closing = false;
};

struct WorkspaceTab {
  std::string ID;  // tab_ + 32 hex digits; never changes once registered
  std::string Scope;  // "global" or "project"; under mu
  std::string WorkspaceRoot;
  std::string AccountKey;  // empty for runtimes cloned apart from the registry
  std::string SharedHostKey;
  std::string TopicID;
  std::string TopicTitle{kDefaultTopicTitle};
  std::string SessionPath;       // pinned for the in-process controller; saved
  std::string ServeSessionPath;  // held by the tab's serve process; when set the current one
  // The tab's own part of its display generation; read it through the registry's
  // sessionDisplayGenerationLocked, which adds the sign-in changes.
  uint64_t sessionDisplayGeneration = 0;
  bool ReadOnly = false;
  std::shared_ptr<control::SessionAPI> Ctrl;
  std::string Label;
  bool Ready = false;
  std::string StartupErr;
  std::function<void()> buildCancel;  // the newest build in flight
  uint64_t buildGeneration = 0;
  bool removed = false;
  std::string ActivityStatus;
  // The controller's event receiver; moves with the controller to a tab that adopts it.
  std::shared_ptr<TabEventSink> sink;
  // Own locks: never taken with mu held for writing.
  std::shared_ptr<TabTelemetry> telemetry = std::make_shared<TabTelemetry>();
  std::shared_ptr<TabAutosave> autosave = std::make_shared<TabAutosave>();
  bool serveTurnRunning = false;  // under mu: the serve child's turn, as its events report it
  // Under mu: what the page holds to send once the turn ends, kept for a page loaded again, and
  // the sign-in (its generation) it was kept in.
  json::Value pageFollowUps;
  uint64_t pageFollowUpsSignIn = 0;

  // Stored settings, used while no controller exists.
  std::string model;
  std::optional<std::string> effort;
  std::string tokenMode = "full";
  std::string mode = "normal";
  std::string goal;
  std::string toolApprovalMode = "ask";
  std::vector<std::string> disabledMCP;  // switched-off tool-server names
  std::vector<std::string> mcpOrder;
};
using TabPtr = std::shared_ptr<WorkspaceTab>;

// ServeSessionPath, else the controller's session path, else SessionPath; all trimmed.
std::string currentSessionPath(const WorkspaceTab* tab);
// The controller runs a turn, holds a prompt or runs background jobs.
bool hasActiveRuntimeWork(const WorkspaceTab* tab);

std::string currentTabMode(const WorkspaceTab* tab);
std::string currentTabGoal(const WorkspaceTab* tab);
std::string currentTabGoalStatus(const WorkspaceTab* tab);
std::string currentTabCollaborationMode(const WorkspaceTab* tab);
std::string currentTabToolApprovalMode(const WorkspaceTab* tab);
// "yolo" for full/yolo/bypass/full-access, "auto", else "ask" (trimmed, case folded).
std::string normalizeToolApprovalMode(std::string_view mode);
// A saved tab's mode: "plan", "yolo" and "plan-yolo" kept, "yolo-plan" is "plan-yolo", anything
// else (compared exactly) "normal".
std::string restoredTabMode(std::string_view saved);
// A saved tab's approval: normalised, and "ask" is "yolo" under the modes "yolo" and "plan-yolo".
std::string restoredToolApprovalMode(std::string_view restored_mode, std::string_view saved);
// The normalised mode when "auto" or "yolo", else empty: "ask" is stored as absent.
std::string persistedToolApprovalMode(std::string_view mode);

// tab_ and 32 lower-case hex digits of 16 random bytes.
std::string newTabID();
// topic_YYYYMMDD-HHMMSS_ and 16 hex digits of 8 random bytes (UTC).
std::string newTopicID();

// The page's record of a tab, keys in the page's order. Reads the projects registry leniently
// (names and colours) and asks the controller for its state: callers hold the registry lock,
// and add `gitBranch` after releasing it.
json::Value tabMeta(const WorkspaceTab& tab, bool active);
// The active record's `gitBranch`: the folder's current branch, none outside a work tree.
void addGitBranch(json::Value& meta);

}  // namespace vusk::desktop
