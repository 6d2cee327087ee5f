// Read-before-write guard of the file tools. Every change the agent makes to a file is a
// compare-and-swap against the version the session last read: the read tool records what it saw
// (`Observe`), and writes, moves and removals go through `GuardedWrite`,
// `GuardedMutationStates` and `GuardedRemove` (root.h), which refuse a file that was never read,
// changed since it was read, or appeared where absence was read.
//
//   auto tracker = filecas::NewTracker();                       // one per session
//   auto ctx = filecas::WithAllowedRoots(filecas::WithTracker({}, tracker), {workspace});
//   filecas::Observe(ctx, VUSK_TRY(filecas::Snapshot(path)));    // after reading
//   VUSK_TRY(filecas::GuardedWrite(ctx, path, bytes, 0644));     // refused if changed meanwhile
//
// Invariant: a refusal leaves the file and the tracker as they were; a committed write replaces
// the file atomically (a temporary sibling linked or renamed into place) and records the new
// version. Mutations of one file identity are serialised process-wide.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace vusk::filecas {

// Codes of the guard's refusals; each refusal's text begins with its code and ": ".
inline constexpr std::string_view kVersionConflictCode = "FS_VERSION_CONFLICT";
inline constexpr std::string_view kNotObservedCode = "FS_NOT_OBSERVED";
inline constexpr std::string_view kExpectedAbsentCode = "FS_EXPECTED_ABSENT";
inline constexpr std::string_view kChangedDuringReadCode = "FS_CHANGED_DURING_READ";

// What is at one path at one moment.
struct State {
  std::string Key;        // "file:<dev>:<ino>", or "absent:..." when nothing is there
  std::string Path;       // canonical absolute path (a bare name for SnapshotInRoot)
  std::string ParentKey;  // identity of the parent directory; empty inside a root
  bool Exists = false;    // a regular file is there
  std::string Version;    // "sha256:<hex>;size:<n>;mode:<octal>;mtime:<ns>"; empty when absent
  uint32_t Mode = 0;      // permission bits; 0 when absent
};

// True when Key, Exists and Version agree.
bool Equal(const State& a, const State& b);

// One path that a mutation touches.
struct Requirement {
  std::string Path;              // as the caller gives it
  bool RequireObserved = false;  // must have been read, whatever is there now
  bool RequireAbsent = false;    // nothing may exist there
};

// One session's observations, shared by all its tool calls.
class Tracker {
 public:
  // Records `state` under its key, replacing an earlier entry.
  void Record(const State& state);
  std::optional<State> Lookup(const std::string& key) const;
  void Forget(const std::vector<std::string>& keys);

 private:
  mutable std::shared_mutex mu_;  // guards state_
  std::map<std::string, State> state_;
};

std::shared_ptr<Tracker> NewTracker();

// The values a tool call hands down to the guard: the session's tracker and the writable roots.
// Immutable: the With* functions return a derived context.
class GuardContext {
 public:
  GuardContext() = default;
  const std::shared_ptr<Tracker>& tracker() const { return tracker_; }
  // Empty when the call carries no roots.
  const std::vector<std::string>& allowed_roots() const;

 private:
  friend GuardContext WithTracker(const GuardContext&, std::shared_ptr<Tracker>);
  friend GuardContext WithAllowedRoots(const GuardContext&, std::vector<std::string>);
  std::shared_ptr<Tracker> tracker_;
  std::shared_ptr<const std::vector<std::string>> roots_;
};

// A context carrying `tracker`; a null tracker leaves the context as it is.
GuardContext WithTracker(const GuardContext& ctx, std::shared_ptr<Tracker> tracker);
// The tracker of the context and whether there is one.
std::pair<std::shared_ptr<Tracker>, bool> FromContext(const GuardContext& ctx);
// A context carrying a copy of `roots`; an empty list leaves the context as it is.
GuardContext WithAllowedRoots(const GuardContext& ctx, std::vector<std::string> roots);

// The current state of `path`.
Result<State> Snapshot(const std::string& path);

// Records `state` in the context's tracker; nothing without a tracker or with an empty key.
void Observe(const GuardContext& ctx, const State& state);

// Succeeds when the file at `path` is the version that was observed (always without a tracker).
Status VerifyObserved(const GuardContext& ctx, const std::string& path);

// Runs `mutate` under the guard with the current states of the requirements, in their order (an
// empty list when the context carries neither a tracker nor allowed roots). `mutate` makes the
// change on disk itself; its error, or the guard's refusal, is the result.
using MutateFunc = std::function<Status(const std::vector<State>& states)>;
Status GuardedMutationStates(const GuardContext& ctx, const std::vector<Requirement>& requirements,
                             const MutateFunc& mutate);

// Creates or replaces the file at `path` with `bytes`. `perm` applies only to a new file.
Status GuardedWrite(const GuardContext& ctx, const std::string& path, std::string_view bytes,
                    uint32_t perm);

}  // namespace vusk::filecas
