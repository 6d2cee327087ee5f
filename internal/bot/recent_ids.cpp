/*
 * Pairs a set that finds repeats with a queue that picks the id to drop; a repeat keeps its old
 * place.
 */
#include "internal/bot/recent_ids.h"

namespace vusk::bot {

bool RecentIDs::Repeated(const std::string& id) {
  if (id.empty()) return false;
  std::lock_guard lock(mu_);
  if (!ids_.insert(id).second) return true;
  order_.push_back(id);
  if (order_.size() > limit_) {
    ids_.erase(order_.front());
    order_.pop_front();
  }
  return false;
}

}  // namespace vusk::bot
