#include "internal/cli/signal_watch.h"

#include <pthread.h>

namespace vusk::cli {

SignalWatch::SignalWatch(std::function<void()> cancel, std::initializer_list<int> signals)
    : cancel_(std::move(cancel)) {
  // A program's main blocked them already; a test that runs a command in-process gets its
  // thread's mask back at the end.
  pthread_sigmask(SIG_SETMASK, nullptr, &old_);
  BlockStopSignals();  // before the task starts, which inherits the mask
  watcher_ = std::thread([this, state = state_] {
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->fired || state->triggered || state->done; });
    if (!state->fired && state->triggered) {
      state->cv.wait_for(lock, kTriggerDelay, [&] { return state->fired || state->done; });
      state->fired = true;
    }
    if (!state->fired) return;
    lock.unlock();
    cancel_();
  });
  handler_.emplace(signals, [this](int) { Fire(); });
}

void SignalWatch::Fire() const {
  std::lock_guard lock(state_->mu);
  state_->fired = true;
  state_->cv.notify_all();
}

std::function<void()> SignalWatch::Trigger() const {
  return [state = state_] {
    std::lock_guard lock(state->mu);
    state->triggered = true;
    state->cv.notify_all();
  };
}

SignalWatch::~SignalWatch() {
  handler_.reset();
  {
    std::lock_guard lock(state_->mu);
    state_->done = true;
    state_->cv.notify_all();
  }
  watcher_.join();
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace vusk::cli
