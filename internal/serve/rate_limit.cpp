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
  // Past the bound for all, an attempt is refused before it is keyed: a client that writes a new
  // address every time cannot grow the map.
  if (++all_.count > kMaxAll) return false;
  auto it = attempts_.find(client);
  if (it == attempts_.end() || now - it->second.start > kWindow) {
    attempts_[client] = Window{1, now};
    return true;
  }
  ++it->second.count;
  return it->second.count <= kMax;
}

size_t RateLimit::TrackedForTest() const {
  std::lock_guard lock(mu_);
  return attempts_.size();
}

}  // namespace vusk::serve
