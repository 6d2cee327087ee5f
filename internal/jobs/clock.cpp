/*
 * Supplies wall-clock milliseconds and sleeps that a context can end, either from the system or
 * from a time stepped by hand. In the manual clock, sleepers, time steps and AwaitSleeper share
 * one mutex and one condition variable. A test calls AwaitSleeper before AdvanceTo to know that
 * the sleeper has registered.
 */
#include "internal/jobs/clock.h"

#include <algorithm>
#include <chrono>

namespace vusk::jobs {
namespace {

class RealClock : public Clock {
 public:
  int64_t NowMillis() override {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
  }
  bool SleepUntil(const Context& done, int64_t deadline_ms) override {
    for (;;) {
      const int64_t left = deadline_ms - NowMillis();
      if (left <= 0) return done.Done();
      // A wait that ran out goes round again and reads the clock anew, because the system clock
      // may have been set back meanwhile.
      if (done.WaitFor(std::chrono::milliseconds(left))) return true;
    }
  }
};

}  // namespace

std::shared_ptr<Clock> SystemClock() {
  static const std::shared_ptr<Clock> clock = std::make_shared<RealClock>();
  return clock;
}

int64_t ManualClock::NowMillis() {
  std::lock_guard lock(mu_);
  return now_;
}

bool ManualClock::SleepUntil(const Context& done, int64_t deadline_ms) {
  // Registered before the lock is taken: it runs at once when `done` has already ended.
  auto wake = done.OnCancel([this] {
    std::lock_guard inner(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  sleepers_.push_back(deadline_ms);
  cv_.notify_all();
  cv_.wait(lock, [&] { return done.Done() || now_ >= deadline_ms; });
  // Two sleepers may share a deadline. Erasing one match leaves an entry for the other, and equal
  // values are interchangeable.
  sleepers_.erase(std::find(sleepers_.begin(), sleepers_.end(), deadline_ms));
  cv_.notify_all();
  lock.unlock();  // before `wake` is dropped: its callback takes the lock
  return done.Done();
}

void ManualClock::AdvanceTo(int64_t to_ms) {
  std::lock_guard lock(mu_);
  now_ = std::max(now_, to_ms);
  cv_.notify_all();
}

bool ManualClock::AwaitSleeper(int64_t deadline_ms, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] {
    return std::find(sleepers_.begin(), sleepers_.end(), deadline_ms) != sleepers_.end();
  });
}

}  // namespace vusk::jobs
