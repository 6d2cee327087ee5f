// The upkeep of a tab's conversation, as the page calls it: compacting, a new or a cleared
// session, checkpoints and rewinds, forking into a new topic and tab, summaries, and reading one
// tool result.
//
// While the tab's `vusk serve` child holds the session (the tab has a serve session path, or a
// child runs), each operation goes to that child and the in-process controller is left alone:
// one writer per session file. Otherwise the in-process controller does the work. A read-only
// channel session refuses every change.
//
//   SessionMaintenance upkeep(app);
//   VUSK_TRY(upkeep.Rewind(2, "code"));
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

class App;

inline constexpr std::string_view kChannelSessionReadOnly = "channel session is read-only";
inline constexpr std::string_view kWorkspaceStillStarting = "workspace is still starting";
inline constexpr std::string_view kCancelledWorkDidNotStop = "timed out waiting for cancelled session work to stop";

class SessionMaintenance {
 public:
  explicit SessionMaintenance(App& app) : app_(app) {}

  // These act on the active tab; no tab or controller (and no child) is success.
  Status Compact();
  // `scope`: "code" files only, "conversation" the conversation only, anything else both.
  Status Rewind(int64_t turn, const std::string& scope);
  Status SummarizeFrom(int64_t turn);
  Status SummarizeUpTo(int64_t turn);
  // A new session file for the active tab (nothing new while its history is empty).
  Status NewSession();
  // The active tab's conversation ends: a fresh session, and the old one's files removed.
  Status ClearSession();
  // The conversation up to `turn` in a new topic and a new, active tab: its record, or an empty
  // object without a tab or controller.
  Result<json::Value> Fork(int64_t turn);

  // The checkpoints of the tab (a blank id: the active tab), oldest first; [] without one.
  json::Value CheckpointsForTab(const std::string& tab_id);
  // {args, output} of one tool call of the in-process controller; null when unknown.
  json::Value ToolResultForTab(const std::string& tab_id, const std::string& call_id);

 private:
  Status summarize(int64_t turn, bool from);

  App& app_;
};

// One checkpoint of a tab's session, with the files that turn alone touched.
struct TabCheckpoint {
  int64_t turn = 0;
  std::string prompt;
  std::vector<std::string> paths;
  int64_t timeMs = 0;
  bool canConversation = false;
};
// From the tab's child while it holds the session, else from the in-process controller; oldest
// first, none without either (or for another account's tab). Without `start_child`, a child that
// is not running is not started for it (none).
std::vector<TabCheckpoint> tabCheckpoints(App& app, const std::string& tab_id, bool start_child = true);

// Removes what belongs to a session (the file, its sidecars, checkpoints, jobs and spill
// folders, its subagents) and its clean-up marker; a blank path is success. Only a session of
// one of the account's session folders is touched.
Status removeDesktopSessionArtifacts(App& app, const std::string& session_path);

}  // namespace vusk::desktop
