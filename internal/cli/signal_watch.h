// Cancelling a command's run when the user interrupts it: the watched signals go to the
// program's one stop-signal watcher (internal/base/stop_signals.h), which hands them to this
// watch; the cancellation then runs on a task of the watch, never on the signal's own. The task
// starts only when a signal or a trigger comes: most runs end with neither.
//
//   auto [ctx, cancel] = Context::WithCancel(Context::Background());
//   SignalWatch watch(cancel, {SIGINT});
#pragma once

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/base/stop_signals.h"

namespace vusk::cli {

class SignalWatch {
 public:
  SignalWatch(std::function<void()> cancel, std::initializer_list<int> signals);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // A callable that cancels through the watcher as a watched signal would, for a caller that
  // must not run the cancellation itself; harmless once the watch is gone. The cancellation
  // comes kTriggerDelay later: the write that failed is usually the answer's last, and the
  // conversation keeps the answer when its stream ends first.
  std::function<void()> Trigger() const;
  static constexpr std::chrono::milliseconds kTriggerDelay{100};

 private:
  struct State {
    std::mutex mu;  // guards everything below
    std::condition_variable cv;
    bool fired = false;
    bool triggered = false;
    bool done = false;
    std::function<void()> cancel;  // dropped when the watch ends
    std::thread task;              // started by the first signal or trigger
  };
  // Under the state's lock: starts the task unless it runs or the watch ended.
  static void StartTask(const std::shared_ptr<State>& state);
  void Fire() const;

  std::shared_ptr<State> state_ = std::make_shared<State>();
  sigset_t old_;
  std::optional<StopSignalHandler> handler_;
};

}  // namespace vusk::cli
