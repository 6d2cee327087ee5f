/*
 * Builds the names by string work alone, without looking at the disk: each sidecar function hands
 * its ending to WithSuffix, which trims the path and appends to what SessionStem leaves.
 */
#include "internal/store/sidecar.h"

#include "internal/base/strings.h"

namespace vusk::store {

namespace {

std::string WithSuffix(std::string_view session_path, std::string_view suffix) {
  std::string_view p = TrimSpace(session_path);
  // Without this an empty path would give a bare ".jobs", relative to the current folder.
  if (p.empty()) return "";
  return SessionStem(p) + std::string(suffix);
}

}  // namespace

std::string SessionStem(std::string_view p) {
  constexpr std::string_view kExt = ".jsonl";
  // One ending goes at most: "a.jsonl.jsonl" gives "a.jsonl". Blanks are not trimmed here, so
  // "a.jsonl " stays whole.
  if (p.size() >= kExt.size() && p.substr(p.size() - kExt.size()) == kExt) p.remove_suffix(kExt.size());
  return std::string(p);
}

std::string SessionJobsDir(std::string_view p) { return WithSuffix(p, ".jobs"); }
std::string SessionSpillDir(std::string_view p) { return WithSuffix(p, ".spill"); }
std::string SessionCleanupPending(std::string_view p) { return WithSuffix(p, ".cleanup-pending.json"); }
std::string SessionCheckpointDir(std::string_view p) { return WithSuffix(p, ".ckpt"); }
std::string SessionGoalState(std::string_view p) { return WithSuffix(p, ".goal-state.json"); }
std::string SessionDraft(std::string_view p) { return WithSuffix(p, ".draft.json"); }

}  // namespace vusk::store
