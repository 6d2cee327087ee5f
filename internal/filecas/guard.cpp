// The guarded mutation: snapshot, lock by file identity, re-check against the tracker, mutate.
#include <string>
#include <variant>
#include <vector>

#include "internal/filecas/internal.h"
#include "internal/filecas/locks.h"

namespace vusk::filecas {
namespace internal {
namespace {

// Counts the rounds of noting keys, locking and re-checking. A round is used up when it ends in
// Retry; after the fourth the mutation is refused as a version conflict and `mutate` has not run.
constexpr int kAttempts = 4;

// A decision under the locks: try again (an identity moved between the two snapshots), or the
// mutation's final result.
struct Retry {};
using Outcome = std::variant<Retry, Status>;

// The roots are checked against the canonical `state.Path`, not the path as spelled, so a link
// inside a root that leads outside is judged by its target.
Result<State> SnapshotForMutation(const GuardContext& ctx, const std::string& path) {
  State state = VUSK_TRY_CTX(Snapshot(path), "snapshot " + path);
  VUSK_TRY(CheckAllowed(ctx, state.Path));
  return state;
}

// The tracker's verdict on one requirement given what is at its path now.
Status Decide(const Requirement& req, const State& now, const std::optional<State>& seen) {
  const std::string& path = req.Path;
  // Absence is decided before the tracker's entry is looked at: even a file that was read and is
  // unchanged refuses the mutation.
  if (req.RequireAbsent) {
    if (now.Exists) {
      return Refusal(kExpectedAbsentCode,
                     path + " exists; choose a new destination or read it before replacing it");
    }
    return Ok();
  }
  // An existing file comes in here even with both flags off, which is what stops a plain write
  // from replacing a file nobody read.
  if (req.RequireObserved || now.Exists) {
    if (!seen) {
      return Refusal(kNotObservedCode, path +
                                           " exists but has not been read in this session; "
                                           "read_file it before changing it");
    }
    if (seen->Exists) {
      if (now.Exists && now.Version == seen->Version) return Ok();
      return Refusal(kVersionConflictCode,
                     path + " changed since it was read; read_file it again and reapply the edit");
    }
    if (now.Exists) {
      return Refusal(kExpectedAbsentCode,
                     path + " was absent when read but now exists; inspect it before writing");
    }
    return Refusal(kNotObservedCode, path + " has not been observed as an existing file");
  }
  if (seen && seen->Exists) {
    return Refusal(kVersionConflictCode,
                   path + " disappeared since it was read; inspect the path again before writing");
  }
  return Ok();
}

Outcome CheckAndMutateLocked(const GuardContext& ctx, Tracker& tracker,
                             const std::vector<Requirement>& requirements,
                             const std::vector<std::string>& noted, const MutateFunc& mutate) {
  std::vector<State> states;
  states.reserve(requirements.size());
  for (size_t i = 0; i < requirements.size(); ++i) {
    auto state = SnapshotForMutation(ctx, requirements[i].Path);
    if (!state.ok()) return Status(std::move(state).error());
    // A different key means the held locks belong to another identity than the one at the path
    // now, for instance after a link was retargeted, so nothing may be decided under them.
    if (state->Key != noted[i]) return Retry{};
    Status verdict = Decide(requirements[i], *state, tracker.Lookup(state->Key));
    if (!verdict.ok()) return verdict;
    states.push_back(std::move(state).value());
  }
  // Runs after every requirement has passed, so a refusal of the second path leaves the first
  // untouched. On failure the return below skips Forget and the observations stay valid.
  Status result = mutate(states);
  if (!result.ok()) return result;
  std::vector<std::string> touched = noted;
  for (const auto& state : states) touched.push_back(state.Key);
  tracker.Forget(touched);
  return Ok();
}

}  // namespace

Status GuardedMutation(const GuardContext& ctx, const std::vector<Requirement>& requirements,
                       const MutateFunc& mutate) {
  const auto& tracker = ctx.tracker();
  if (!tracker) {
    std::vector<State> states;
    for (const auto& req : requirements) {
      State state = VUSK_TRY(Snapshot(req.Path));
      VUSK_TRY(CheckAllowed(ctx, state.Path));
      states.push_back(std::move(state));
    }
    // Without tracker and roots `mutate` gets an empty list, so a callback must not index `states`
    // by requirement there.
    if (ctx.allowed_roots().empty()) states.clear();
    return mutate(states);
  }
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    std::vector<std::string> noted;
    // These snapshots are taken without locks, merely to learn which identities to lock;
    // `noted[i]` belongs to `requirements[i]`.
    for (const auto& req : requirements) {
      State state = VUSK_TRY(SnapshotForMutation(ctx, req.Path));
      noted.push_back(state.Key);
    }
    Outcome outcome;
    {
      // The inner block releases the locks before another round, which may need other keys.
      auto held = LockTable::Process().Lock(noted);
      outcome = CheckAndMutateLocked(ctx, *tracker, requirements, noted, mutate);
    }
    if (auto* result = std::get_if<Status>(&outcome)) return std::move(*result);
  }
  return Refusal(kVersionConflictCode,
                 "a symlink or parent path changed repeatedly while acquiring the file lock");
}

}  // namespace internal

Status GuardedMutationStates(const GuardContext& ctx, const std::vector<Requirement>& requirements,
                             const MutateFunc& mutate) {
  return internal::GuardedMutation(ctx, requirements, mutate);
}

}  // namespace vusk::filecas
