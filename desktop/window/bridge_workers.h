// The threads that run the page's bound method calls, off the window's thread: a method may
// post to a service or read files, and the window must not freeze meanwhile.
//
// A case's large calls (an import, the materials list, a rebuild, searches) build and free
// hundreds of megabytes of small records on these threads, and the C library keeps what was
// freed for later: the window would stay ~100 MB larger after one case's work. So once the
// calls since the last time have taken long enough to matter and the page has been quiet for a
// moment (or, calling on, a few seconds later), one worker gives the freed heap back to the
// system (malloc_trim), and once more a little later.
//
//   BridgeWorkers workers(4);
//   workers.Post([=] { reply(CallFromPage(methods, message)); });
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace vusk::desktop {

class BridgeWorkers {
 public:
  // Calls taking this long in all since the heap was last given back make it worth doing again.
  static constexpr std::chrono::milliseconds kWorthGivingBack{100};
  // How long the calls must have been quiet first: the page's replies are freed on the window's
  // thread, and a page that calls again at once gives nothing back for long.
  static constexpr std::chrono::milliseconds kQuietBeforeGivingBack{1000};
  // A page that keeps making small calls (a list it polls) is never quiet that long: the heap
  // is given back this long after it came to be owed, between two calls.
  static constexpr std::chrono::milliseconds kLongestOwed{5000};
  // And once more this long after: what the calls set going frees its part later (an import's
  // files are read and parsed in the background after the call that picked them).
  static constexpr std::chrono::milliseconds kFollowUp{10000};

  explicit BridgeWorkers(int n);
  ~BridgeWorkers();
  BridgeWorkers(const BridgeWorkers&) = delete;
  BridgeWorkers& operator=(const BridgeWorkers&) = delete;

  void Post(std::function<void()> job);
  // How often the heap was given back so far (follow-ups included).
  int GivenBack() const;

 private:
  void Loop(std::stop_token stop);
  // Waits for a job or for the moment to give the heap back; false when stopping. Holds `lock`.
  bool NextJob(std::unique_lock<std::mutex>& lock, std::stop_token stop, std::function<void()>* job);
  // malloc_trim, with `lock` let go meanwhile.
  void GiveBack(std::unique_lock<std::mutex>& lock);

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable_any cv_;
  std::deque<std::function<void()>> jobs_;
  int running_ = 0;                        // jobs being run
  std::chrono::steady_clock::duration owed_{};  // time the calls took since the heap was given back
  std::chrono::steady_clock::time_point owed_since_;  // when owed_ came to be worth giving back
  std::chrono::steady_clock::time_point last_end_;    // when the last job ended
  std::optional<std::chrono::steady_clock::time_point> follow_up_;  // the next give-back, once
  int given_back_ = 0;
  std::vector<std::jthread> threads_;
};

}  // namespace vusk::desktop
