// Login attempts per client address: at most kMax in a fixed window that starts at the first
// attempt. Old windows are swept as attempts arrive, so the map stays small without a thread.
// All addresses together get at most kMaxAll in a window of their own: the address is what the
// client or its proxy says it is (a page that rebinds its name to a loopback server behind a
// proxy writes a new X-Forwarded-For each time), so it alone cannot pace a password guesser.
#pragma once

#include <chrono>
#include <map>
#include <mutex>
#include <string>

namespace vusk::serve {

class RateLimit {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr int kMax = 5;
  static constexpr int kMaxAll = 20;
  static constexpr Clock::duration kWindow = std::chrono::seconds(60);
  static constexpr Clock::duration kSweepEvery = std::chrono::seconds(120);

  // Counts an attempt from `client` at `now`; false when it is over the limit.
  bool Allow(const std::string& client, Clock::time_point now);
  size_t TrackedForTest() const;

 private:
  struct Window {
    int count = 0;
    Clock::time_point start;
  };
  mutable std::mutex mu_;
  std::map<std::string, Window> attempts_;
  Window all_;
  Clock::time_point last_sweep_{};
};

}  // namespace vusk::serve
