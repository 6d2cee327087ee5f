/*
 * Turns a watched signal or a trigger into a call of the cancel function on a separate thread.
 * Both paths set a flag in the shared State under its lock, start the task if none exists and wake
 * it. The destructor sets `done`, which stops new tasks, joins a running one and only then drops
 * the callback.
 */
#include "internal/cli/signal_watch.h"

#include <pthread.h>

namespace vusk::cli {

SignalWatch::SignalWatch(std::function<void()> cancel, std::initializer_list<int> signals) {
  state_->cancel = std::move(cancel);
  // A program's main blocked them already; a test that runs a command in-process gets its
  // thread's mask back at the end.
  pthread_sigmask(SIG_SETMASK, nullptr, &old_);
  BlockStopSignals();  // before the task starts, which inherits the mask
  handler_.emplace(signals, [this](int) { Fire(); });
}

void SignalWatch::StartTask(const std::shared_ptr<State>& state) {
  if (state->done || state->task.joinable()) return;
  state->task = std::thread([state] {
    std::unique_lock lock(state->mu);
    state->cv.wait(lock, [&] { return state->fired || state->triggered || state->done; });
    if (!state->fired && state->triggered) {
      // A signal or the end of the watch cuts the delay short; `fired` is set either way, so a
      // pending trigger still cancels.
      state->cv.wait_for(lock, kTriggerDelay, [&] { return state->fired || state->done; });
      state->fired = true;
    }
    if (!state->fired) return;
    std::function<void()> cancel = state->cancel;
    lock.unlock();
    if (cancel) cancel();
  });
}

void SignalWatch::Fire() const {
  std::lock_guard lock(state_->mu);
  state_->fired = true;
  StartTask(state_);
  state_->cv.notify_all();
}

std::function<void()> SignalWatch::Trigger() const {
  return [state = state_] {
    std::lock_guard lock(state->mu);
    if (state->done) return;
    state->triggered = true;
    StartTask(state);
    state->cv.notify_all();
  };
}

SignalWatch::~SignalWatch() {
  handler_.reset();
  std::thread task;
  {
    std::lock_guard lock(state_->mu);
    state_->done = true;
    // Moved out so the join runs without the lock, which the task needs to finish.
    task = std::move(state_->task);
    state_->cv.notify_all();
  }
  if (task.joinable()) task.join();
  {
    std::lock_guard lock(state_->mu);
    state_->cancel = nullptr;
  }
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace vusk::cli
