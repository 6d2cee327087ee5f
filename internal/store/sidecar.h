// Paths of the sidecars that belong to one session file. A conversation's identity is its
// session file path; every other file of the conversation is named from it, so that deleting,
// moving or listing a session can find all of its parts.
#pragma once

#include <string>
#include <string_view>

namespace vusk::store {

// The session path without a trailing ".jsonl" (a path without that ending is its own stem).
std::string SessionStem(std::string_view session_path);

// Each trims blanks from the path, gives "" for an empty path, else the stem followed by
// ".jobs", ".spill" or ".cleanup-pending.json".
std::string SessionJobsDir(std::string_view session_path);
std::string SessionSpillDir(std::string_view session_path);
std::string SessionCleanupPending(std::string_view session_path);
// The checkpoint directory (stem + ".ckpt") and goal state (stem + ".goal-state.json").
std::string SessionCheckpointDir(std::string_view session_path);
std::string SessionGoalState(std::string_view session_path);
// The answer of a turn that was streaming when its writer stopped (stem + ".draft.json").
std::string SessionDraft(std::string_view session_path);

}  // namespace vusk::store
