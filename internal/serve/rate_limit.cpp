#include "internal/serve/rate_limit.h"

namespace vusk::serve {

bool RateLimit::Allow(const std::string& client, Clock::time_point now) {
  std::lock_guard lock(mu_);
  if (now - last_sweep_ >= kSweepEvery) {
    for (auto it = attempts_.begin(); it != attempts_.end();) {
      it = now - it->second.start > kWindow ? attempts_.erase(it) : std::next(it);
    }
    last_sweep_ = now;
  }
  if (all_.count == 0 || now - all_.start > kWindow) {
    all_ = Window{0, now};
  }
  const bool all_allowed = ++all_.count <= kMaxAll;
  auto it = attempts_.find(client);
  if (it == attempts_.end() || now - it->second.start > kWindow) {
    attempts_[client] = Window{1, now};
    return all_allowed;
  }
  ++it->second.count;
  return all_allowed && it->second.count <= kMax;
}

size_t RateLimit::TrackedForTest() const {
  std::lock_guard lock(mu_);
  return attempts_.size();
}

}  // namespace vusk::serve
