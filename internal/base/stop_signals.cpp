#include "internal/base/stop_signals.h"

#include <pthread.h>

#include <algorithm>
#include <mutex>
#include <thread>
#include <utility>

namespace vusk {
namespace {

struct Handler {
  uint64_t id;
  std::vector<int> signals;
  std::function<void(int)> fn;
};

struct Registry {
  std::mutex run_mu;  // held while a handler runs, so its end waits for it
  std::mutex mu;      // guards the fields below
  std::vector<Handler> handlers;
  uint64_t next_id = 1;
  bool watching = false;
  pthread_t watcher{};
};

Registry& Handlers() {
  static auto* registry = new Registry();  // never destroyed: the watcher may outlive main
  return *registry;
}

// Nobody handles it: the signal's own disposition acts, here, as it would have anywhere.
void ActAsUnhandled(int sig) {
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  pthread_sigmask(SIG_BLOCK, &one, nullptr);
}

void Watch() {
  const sigset_t set = StopSignalSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    Registry& r = Handlers();
    std::lock_guard running(r.run_mu);
    std::function<void(int)> fn;
    {
      std::lock_guard lock(r.mu);
      for (auto it = r.handlers.rbegin(); it != r.handlers.rend() && !fn; ++it) {
        if (std::find(it->signals.begin(), it->signals.end(), sig) != it->signals.end()) fn = it->fn;
      }
    }
    if (fn) {
      fn(sig);
    } else {
      ActAsUnhandled(sig);
    }
  }
}

}  // namespace

sigset_t StopSignalSet() {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&set, sig);
  return set;
}

void BlockStopSignalsEarly(int, char**, char**) {
  const sigset_t set = StopSignalSet();
  sigprocmask(SIG_BLOCK, &set, nullptr);
}

void BlockStopSignals() {
  const sigset_t set = StopSignalSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  Registry& r = Handlers();
  std::lock_guard lock(r.mu);
  if (r.watching) return;
  r.watching = true;
  // Lives as long as the process; exit ends it wherever it waits.
  std::thread watcher(Watch);
  r.watcher = watcher.native_handle();
  watcher.detach();
}

void RaiseStopSignal(int sig) {
  BlockStopSignals();
  Registry& r = Handlers();
  pthread_t watcher;
  {
    std::lock_guard lock(r.mu);
    watcher = r.watcher;
  }
  pthread_kill(watcher, sig);
}

StopSignalHandler::StopSignalHandler(std::initializer_list<int> signals, std::function<void(int)> handler) {
  BlockStopSignals();
  Registry& r = Handlers();
  std::lock_guard lock(r.mu);
  id_ = r.next_id++;
  r.handlers.push_back({id_, std::vector<int>(signals), std::move(handler)});
}

StopSignalHandler::~StopSignalHandler() {
  Registry& r = Handlers();
  {
    std::lock_guard lock(r.mu);
    std::erase_if(r.handlers, [this](const Handler& h) { return h.id == id_; });
  }
  // A handler the watcher took before the erase may still run: its owner waits for it.
  std::lock_guard running(r.run_mu);
}

}  // namespace vusk
