#include "internal/cli/signal_watch.h"

#include <pthread.h>

#include <ctime>

namespace vusk::cli {

SignalWatch::SignalWatch(std::function<void()> cancel, std::initializer_list<int> signals)
    : cancel_(std::move(cancel)) {
  sigemptyset(&set_);
  for (int s : signals) sigaddset(&set_, s);
  pthread_sigmask(SIG_BLOCK, &set_, &old_);
  watcher_ = std::thread([this] {
    timespec tick{0, 100 * 1000 * 1000};
    while (!stop_.load()) {
      if (sigtimedwait(&set_, nullptr, &tick) > 0 || triggered_->load()) {
        cancel_();
        return;
      }
    }
  });
}

std::function<void()> SignalWatch::Trigger() const {
  return [flag = triggered_] { flag->store(true); };
}

SignalWatch::~SignalWatch() {
  stop_.store(true);
  watcher_.join();
  pthread_sigmask(SIG_SETMASK, &old_, nullptr);
}

}  // namespace vusk::cli
