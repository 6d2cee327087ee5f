// Cancelling a command's run when the user interrupts it: the watched signals are blocked before
// any other task starts, so only the watcher receives them; the mask is restored on destruction.
//
//   auto [ctx, cancel] = Context::WithCancel(Context::Background());
//   SignalWatch watch(cancel, {SIGINT});
#pragma once

#include <signal.h>

#include <atomic>
#include <functional>
#include <initializer_list>
#include <memory>
#include <thread>

namespace vusk::cli {

class SignalWatch {
 public:
  SignalWatch(std::function<void()> cancel, std::initializer_list<int> signals);
  ~SignalWatch();
  SignalWatch(const SignalWatch&) = delete;
  SignalWatch& operator=(const SignalWatch&) = delete;

  // A callable that cancels through the watcher as a watched signal would, for a caller that
  // must not run the cancellation itself; harmless once the watch is gone.
  std::function<void()> Trigger() const;

 private:
  std::function<void()> cancel_;
  std::shared_ptr<std::atomic<bool>> triggered_ = std::make_shared<std::atomic<bool>>(false);
  sigset_t set_, old_;
  std::atomic<bool> stop_{false};
  std::thread watcher_;
};

}  // namespace vusk::cli
