#include "desktop/window/bridge_workers.h"

#include <malloc.h>

#include <algorithm>

namespace vusk::desktop {

BridgeWorkers::BridgeWorkers(int n) {
  for (int i = 0; i < n; ++i) {
    threads_.emplace_back([this](std::stop_token stop) { Loop(stop); });
  }
}

BridgeWorkers::~BridgeWorkers() {
  for (auto& t : threads_) t.request_stop();
  cv_.notify_all();
}

void BridgeWorkers::Post(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    jobs_.push_back(std::move(job));
  }
  cv_.notify_one();
}

int BridgeWorkers::GivenBack() const {
  std::lock_guard lock(mu_);
  return given_back_;
}

bool BridgeWorkers::NextJob(std::unique_lock<std::mutex>& lock, std::stop_token stop, std::function<void()>* job) {
  const auto owing = [this] { return owed_ >= kWorthGivingBack && running_ == 0; };
  for (;;) {
    if (stop.stop_requested()) return false;
    if (!jobs_.empty()) {
      *job = std::move(jobs_.front());
      jobs_.pop_front();
      return true;
    }
    if (!owing() && follow_up_) {
      const auto at = *follow_up_;
      if (cv_.wait_until(lock, stop, at, [&] { return !jobs_.empty() || owing(); })) continue;
      if (stop.stop_requested()) return false;
      if (follow_up_ != at) continue;  // another worker gave it back
      follow_up_.reset();
      GiveBack(lock);
      continue;
    }
    if (!owing()) {
      cv_.wait(lock, stop, [&] { return !jobs_.empty() || owing(); });
      continue;
    }
    // Due once the calls have been quiet a moment, or at the latest a while after it was owed.
    const auto due = std::min(last_end_ + kQuietBeforeGivingBack, owed_since_ + kLongestOwed);
    if (std::chrono::steady_clock::now() < due) {
      cv_.wait_until(lock, stop, due, [&] { return !jobs_.empty() || !owing(); });
      continue;
    }
    // Due: this worker gives the heap back, the others wait for jobs.
    owed_ = {};
    follow_up_ = std::chrono::steady_clock::now() + kFollowUp;
    GiveBack(lock);
  }
}

void BridgeWorkers::GiveBack(std::unique_lock<std::mutex>& lock) {
  ++given_back_;
  lock.unlock();
  malloc_trim(0);
  lock.lock();
}

void BridgeWorkers::Loop(std::stop_token stop) {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      if (!NextJob(lock, stop, &job)) return;
      ++running_;
    }
    const auto started = std::chrono::steady_clock::now();
    job();
    job = nullptr;  // what the job held goes before the time is counted
    const auto took = std::chrono::steady_clock::now() - started;
    {
      std::lock_guard lock(mu_);
      --running_;
      const bool was_owing = owed_ >= kWorthGivingBack;
      owed_ += took;
      last_end_ = std::chrono::steady_clock::now();
      if (!was_owing && owed_ >= kWorthGivingBack) owed_since_ = last_end_;
    }
    // An idle worker may now owe the heap.
    cv_.notify_all();
  }
}

}  // namespace vusk::desktop
