#include "internal/serve/stream_slots.h"

#include <poll.h>

namespace vusk::serve {
namespace {

// The client closed its end or the connection broke; a client that still reads sends nothing
// on an event stream, so a hang-up is its end.
bool HungUp(int sock) {
  if (sock < 0) return false;
  pollfd p{sock, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

std::optional<StreamSlots::Id> StreamSlots::Take(int max, int sock, Broadcaster::Subscription& sub) {
  std::lock_guard lock(mu_);
  if (static_cast<int>(held_.size()) >= max) SweepLocked();
  if (static_cast<int>(held_.size()) >= max) return std::nullopt;
  const Id id = next_++;
  held_.emplace(id, Hold{sock, &sub});
  return id;
}

void StreamSlots::Give(Id id) {
  std::lock_guard lock(mu_);
  held_.erase(id);
}

int StreamSlots::Held() const {
  std::lock_guard lock(mu_);
  return static_cast<int>(held_.size());
}

void StreamSlots::SweepLocked() {
  for (auto it = held_.begin(); it != held_.end();) {
    if (HungUp(it->second.sock)) {
      it->second.sub->Unsubscribe();  // its stream wakes and ends
      it = held_.erase(it);
    } else {
      ++it;
    }
  }
}

}  // namespace vusk::serve
