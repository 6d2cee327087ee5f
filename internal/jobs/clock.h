// The clock of the job manager: job times (Unix milliseconds) and the sleeps of the stall
// monitor. The manager uses the system clock; tests inject ManualClock to step time by hand.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "internal/base/context.h"

namespace vusk::jobs {

class Clock {
 public:
  virtual ~Clock() = default;
  // Unix milliseconds now.
  virtual int64_t NowMillis() = 0;
  // Sleeps until NowMillis() reaches `deadline_ms` or `done` ends; true when `done` ended.
  virtual bool SleepUntil(const Context& done, int64_t deadline_ms) = 0;
};

std::shared_ptr<Clock> SystemClock();

// A clock that moves only when told to. Sleepers wake when Advance passes their deadline.
class ManualClock : public Clock {
 public:
  explicit ManualClock(int64_t start_ms) : now_(start_ms) {}
  int64_t NowMillis() override;
  bool SleepUntil(const Context& done, int64_t deadline_ms) override;
  // Moves the time to `to_ms` (never backwards) and wakes the sleepers it reaches.
  void AdvanceTo(int64_t to_ms);
  // Waits (up to `limit`, real time) until some task sleeps until `deadline_ms`.
  bool AwaitSleeper(int64_t deadline_ms, std::chrono::milliseconds limit);

 private:
  std::mutex mu_;  // guards the fields below
  std::condition_variable cv_;
  int64_t now_;
  std::vector<int64_t> sleepers_;  // deadlines of the tasks asleep now
};

}  // namespace vusk::jobs
