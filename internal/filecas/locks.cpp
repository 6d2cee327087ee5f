/*
 * Turns a set of keys into a holder that keeps one mutex per key locked until it is destroyed. The
 * holder counts itself into each entry under the table mutex before it waits, and counts itself
 * out after unlocking, so an entry outlives its last waiter.
 */
#include "internal/filecas/locks.h"

#include <algorithm>

namespace vusk::filecas::internal {

LockTable& LockTable::Process() {
  static LockTable table;
  return table;
}

std::unique_ptr<LockTable::Held> LockTable::Lock(std::vector<std::string> keys) {
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
  return std::make_unique<Held>(this, std::move(keys));
}

LockTable::Held::Held(LockTable* table, std::vector<std::string> keys)
    : table_(table), keys_(std::move(keys)) {
  {
    std::lock_guard guard(table_->mu_);
    for (const auto& key : keys_) {
      auto& slot = table_->entries_[key];
      if (!slot) slot = std::make_shared<TargetLock>();
      ++slot->refs;
      entries_.push_back(slot);
    }
  }
  for (auto& entry : entries_) entry->mu.lock();
}

LockTable::Held::~Held() {
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it) (*it)->mu.unlock();
  std::lock_guard guard(table_->mu_);
  for (size_t i = 0; i < keys_.size(); ++i) {
    // With one holder and one waiter refs falls from 2 to 1 and the entry stays; at 0 it leaves
    // the table.
    if (--entries_[i]->refs > 0) continue;
    auto it = table_->entries_.find(keys_[i]);
    if (it != table_->entries_.end() && it->second == entries_[i]) table_->entries_.erase(it);
  }
}

}  // namespace vusk::filecas::internal
