// The session's observations, the call context and the state of a path.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "internal/filecas/internal.h"
#include "internal/fileutil/oserror.h"

namespace vusk::filecas {

using internal::Refusal;

// Path, ParentKey and Mode are left out, so one file reached by two names is equal. A change of
// permissions still shows, because VersionString puts the mode bits in the version.
bool Equal(const State& a, const State& b) {
  return a.Key == b.Key && a.Exists == b.Exists && a.Version == b.Version;
}

void Tracker::Record(const State& state) {
  std::unique_lock lock(mu_);
  // Keyed by identity and not by path: hard links to one inode share an entry, and the latest
  // observation replaces the earlier one.
  state_[state.Key] = state;
}

std::optional<State> Tracker::Lookup(const std::string& key) const {
  std::shared_lock lock(mu_);
  auto it = state_.find(key);
  if (it == state_.end()) return std::nullopt;
  // Returns a copy, so the caller keeps nothing that points into the map once the lock is
  // released.
  return it->second;
}

void Tracker::Forget(const std::vector<std::string>& keys) {
  std::unique_lock lock(mu_);
  for (const auto& key : keys) state_.erase(key);
}

std::shared_ptr<Tracker> NewTracker() { return std::make_shared<Tracker>(); }

const std::vector<std::string>& GuardContext::allowed_roots() const {
  // Static because the function returns a reference, which must stay valid when the context has no
  // roots.
  static const std::vector<std::string> kNone;
  return roots_ ? *roots_ : kNone;
}

GuardContext WithTracker(const GuardContext& ctx, std::shared_ptr<Tracker> tracker) {
  GuardContext out = ctx;
  // A null tracker leaves the inherited one in place; it does not remove it.
  if (tracker) out.tracker_ = std::move(tracker);
  return out;
}

std::pair<std::shared_ptr<Tracker>, bool> FromContext(const GuardContext& ctx) {
  return {ctx.tracker(), ctx.tracker() != nullptr};
}

GuardContext WithAllowedRoots(const GuardContext& ctx, std::vector<std::string> roots) {
  GuardContext out = ctx;
  // An empty list keeps the inherited roots, so a call cannot lift a restriction by passing none.
  if (!roots.empty()) {
    out.roots_ = std::make_shared<const std::vector<std::string>>(std::move(roots));
  }
  return out;
}

// Resolves links first, so Path and ParentKey describe where the file really lives. A path with
// nothing there is a successful result with an absent key, but its parent directory must exist.
Result<State> Snapshot(const std::string& path) {
  const std::string canonical = VUSK_TRY(internal::CanonicalPath(path));
  // Non-blocking, so that a FIFO at the path is reported as not a regular file instead of
  // blocking the open.
  int fd = open(canonical.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd >= 0) {
    auto state = internal::SnapshotOpenFile(fd, canonical);
    close(fd);
    if (!state.ok()) return std::move(state).error();
    state->Path = canonical;
    state->ParentKey = VUSK_TRY(internal::DirectoryIdentity(internal::Dir(canonical)));
    return state;
  }
  if (errno != ENOENT) return fileutil::OsError("open", canonical, errno);
  State absent;
  absent.Path = canonical;
  absent.ParentKey = VUSK_TRY(internal::DirectoryIdentity(internal::Dir(canonical)));
  absent.Key = VUSK_TRY(internal::AbsentIdentity(canonical));
  return absent;
}

void Observe(const GuardContext& ctx, const State& state) {
  // Without a tracker, or for a state without identity, there is nothing to record under.
  if (!ctx.tracker() || state.Key.empty()) return;
  ctx.tracker()->Record(state);
}

// Looks up by the key the path has now. A file rewritten in place keeps its inode, is found and
// fails on the version; one replaced by a new inode, or deleted, has another key and is normally
// reported as not read.
Status VerifyObserved(const GuardContext& ctx, const std::string& path) {
  if (!ctx.tracker()) return Ok();
  const State now = VUSK_TRY(Snapshot(path));
  VUSK_TRY(internal::CheckAllowed(ctx, now.Path));
  auto seen = ctx.tracker()->Lookup(now.Key);
  if (!seen || !seen->Exists) {
    return Refusal(kNotObservedCode, path + " has not been read as an existing file");
  }
  if (!now.Exists || now.Version != seen->Version) {
    return Refusal(kVersionConflictCode, path + " changed since it was read");
  }
  return Ok();
}

}  // namespace vusk::filecas
