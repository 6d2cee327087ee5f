#include "internal/base/context.h"

#include <atomic>
#include <condition_variable>
#include <deque>
#include <exception>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/log.h"

namespace vusk {

using TimerKey = std::pair<Context::Clock::time_point, uint64_t>;

struct Context::State {
  std::mutex mu;  // guards everything below
  std::condition_variable ended;          // err was set
  std::condition_variable callback_done;  // running_id was cleared
  std::optional<Error> err;
  // Set once err is (under mu): a context that has not ended answers Err without the lock, which
  // a stream's reader asks for every chunk.
  std::atomic<bool> ended_flag{false};
  std::optional<Clock::time_point> deadline;
  std::unordered_map<uint64_t, std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;  // run in registration order
  uint64_t next_id = 1;
  // The callback being run by the canceller, and the canceller's thread: a Registration that
  // goes away meanwhile waits for it, unless it is that thread (a callback dropping itself).
  uint64_t running_id = 0;
  std::thread::id running_thread;
  std::optional<TimerKey> timer;  // this context's own entry in the deadline timer

  std::shared_ptr<State> parent;  // keeps the chain alive while a child lives
  uint64_t id_in_parent = 0;

  ~State();
};

namespace {

Error CanceledError() { return Error::New("context canceled", std::string(kCanceledCode)); }
Error DeadlineError() {
  return Error::New("context deadline exceeded", std::string(kDeadlineCode));
}

void RunGuarded(std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    log::Error("context", "cancel callback threw", {{"error", e.what()}});
  } catch (...) {
    log::Error("context", "cancel callback threw", {{"error", "unknown exception"}});
  }
  fn = nullptr;  // its captures die before the callback counts as finished
}

void CancelState(const std::shared_ptr<Context::State>& root, const Error& why);

// Fires deadlines. One process-wide timer thread keeps the schedule; the cancellations (and so
// the callbacks) run on worker threads, a new one whenever all are busy, so that a slow
// callback never delays another deadline. Both live until the process exits, never joined.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();
    return *timer;
  }

  TimerKey Schedule(Context::Clock::time_point at, std::weak_ptr<Context::State> state) {
    TimerKey key;
    {
      std::lock_guard lock(mu_);
      key = {at, next_seq_++};
      pending_.emplace(key, std::move(state));
      if (!timer_started_) {
        timer_started_ = true;
        std::thread([this] { TimerLoop(); }).detach();
      }
    }
    schedule_changed_.notify_one();
    return key;
  }

  void Remove(const TimerKey& key) {
    std::weak_ptr<Context::State> dropped;  // released after the lock
    std::lock_guard lock(mu_);
    auto it = pending_.find(key);
    if (it == pending_.end()) return;
    dropped = std::move(it->second);
    pending_.erase(it);
  }

  size_t Pending() {
    std::lock_guard lock(mu_);
    return pending_.size();
  }

 private:
  void TimerLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        schedule_changed_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      const auto at = first->first.first;  // a copy: the entry may go while we wait
      if (Context::Clock::now() < at) {
        schedule_changed_.wait_until(lock, at);
        continue;
      }
      fired_.push_back(std::move(first->second));
      pending_.erase(first);
      if (fired_.size() > idle_workers_) StartWorker(lock);
      work_ready_.notify_one();
    }
  }

  void StartWorker(std::unique_lock<std::mutex>& lock) {
    ++idle_workers_;
    try {
      std::thread([this] { WorkerLoop(); }).detach();
      ++workers_;
    } catch (const std::system_error&) {
      --idle_workers_;
      if (workers_ > 0) return;  // the existing ones get to it
      // No thread at all: fire here rather than never.
      auto weak = std::move(fired_.front());
      fired_.pop_front();
      lock.unlock();
      if (auto state = weak.lock()) CancelState(state, DeadlineError());
      lock.lock();
    }
  }

  void WorkerLoop() {
    std::unique_lock lock(mu_);
    for (;;) {
      work_ready_.wait(lock, [&] { return !fired_.empty(); });
      auto weak = std::move(fired_.front());
      fired_.pop_front();
      --idle_workers_;
      lock.unlock();
      if (auto state = weak.lock()) CancelState(state, DeadlineError());
      weak.reset();
      lock.lock();
      ++idle_workers_;
    }
  }

  // Never destroys a State while held: only weak pointers are kept here.
  std::mutex mu_;
  std::condition_variable schedule_changed_;
  std::condition_variable work_ready_;
  std::map<TimerKey, std::weak_ptr<Context::State>> pending_;
  std::deque<std::weak_ptr<Context::State>> fired_;
  uint64_t next_seq_ = 1;
  size_t idle_workers_ = 0;
  size_t workers_ = 0;
  bool timer_started_ = false;
};

// Runs the callbacks one at a time, each taken out of the map under the lock and marked as
// running, so that a Registration is always either pending, running or finished.
void RunCallbacks(Context::State& s) {
  for (;;) {
    std::function<void()> fn;
    {
      std::lock_guard lock(s.mu);
      if (s.callbacks.empty()) return;
      auto it = s.callbacks.begin();
      s.running_id = it->first;
      fn = std::move(it->second);
      s.callbacks.erase(it);
    }
    RunGuarded(fn);
    {
      std::lock_guard lock(s.mu);
      s.running_id = 0;
    }
    s.callback_done.notify_all();
  }
}

// Ends `root` and its subtree, with an explicit stack so deep chains cannot overflow ours.
void CancelState(const std::shared_ptr<Context::State>& root, const Error& why) {
  std::vector<std::shared_ptr<Context::State>> work{root};
  while (!work.empty()) {
    auto s = std::move(work.back());
    work.pop_back();
    std::unordered_map<uint64_t, std::weak_ptr<Context::State>> children;
    std::optional<TimerKey> timer;
    {
      std::lock_guard lock(s->mu);
      if (s->err) continue;
      s->err = why;
      s->ended_flag.store(true, std::memory_order_release);
      s->running_thread = std::this_thread::get_id();
      children.swap(s->children);
      timer.swap(s->timer);
    }
    s->ended.notify_all();
    if (timer) DeadlineTimer::Get().Remove(*timer);
    RunCallbacks(*s);
    for (auto& [id, weak] : children) {
      if (auto child = weak.lock()) work.push_back(std::move(child));
    }
  }
}

// Forgets `s` in its parent's list of children.
void LeaveParent(Context::State& s) {
  if (!s.parent) return;
  std::lock_guard lock(s.parent->mu);
  s.parent->children.erase(s.id_in_parent);
}

}  // namespace

Context::State::~State() {
  if (timer) DeadlineTimer::Get().Remove(*timer);
  LeaveParent(*this);
  // Release the chain of ancestors that only this one kept alive one by one instead of through
  // nested destructors, which a long chain would take past the stack.
  auto up = std::move(parent);
  while (up && up.use_count() == 1) {
    LeaveParent(*up);
    auto next = std::move(up->parent);
    up.reset();
    up = std::move(next);
  }
}

Context Context::Background() { return Context(nullptr); }

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  if (parent.state_) {
    std::lock_guard lock(parent.state_->mu);
    state->deadline = parent.state_->deadline;
    if (parent.state_->err) {
      state->err = parent.state_->err;
      state->ended_flag.store(true, std::memory_order_release);
    } else {
      state->id_in_parent = parent.state_->next_id++;
      parent.state_->children.emplace(state->id_in_parent, state);
    }
  }
  // Set after the lock: only then may this state's destructor look for its parent.
  state->parent = parent.state_;
  std::weak_ptr<State> weak = state;
  auto cancel = [weak] {
    if (auto s = weak.lock()) CancelState(s, CanceledError());
  };
  return {Context(state), cancel};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent,
                                                               Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  if (deadline == Clock::time_point::max()) return {ctx, cancel};  // never
  const auto& state = ctx.state_;
  bool expired = false;
  {
    std::lock_guard lock(state->mu);
    if (!state->err && (!state->deadline || deadline < *state->deadline)) {
      state->deadline = deadline;
      if (Clock::now() >= deadline) {
        expired = true;
      } else {
        state->timer = DeadlineTimer::Get().Schedule(deadline, state);
      }
    }
  }
  if (expired) CancelState(state, DeadlineError());
  return {ctx, cancel};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent,
                                                              Clock::duration timeout) {
  const auto now = Clock::now();
  if (timeout <= Clock::duration::zero()) return WithDeadline(parent, now);
  // Past the clock's range: no deadline at all rather than a wrapped one in the past.
  if (timeout >= Clock::time_point::max() - now) return WithCancel(parent);
  return WithDeadline(parent, now + timeout);
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  if (!state_ || !state_->ended_flag.load(std::memory_order_acquire)) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  return state_->deadline;
}

bool Context::WaitFor(Clock::duration d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(state_->mu);
  return state_->ended.wait_for(lock, d, [&] { return state_->err.has_value(); });
}

void Context::Wait() const {
  if (!state_) {
    // A background context never ends; waiting on it is a programming error that would hang.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->ended.wait(lock, [&] { return state_->err.has_value(); });
}

Context::Registration Context::OnCancel(std::function<void()> fn) const {
  Registration reg;
  if (!state_) return reg;
  {
    std::lock_guard lock(state_->mu);
    if (!state_->err) {
      reg.state_ = state_;
      reg.id_ = state_->next_id++;
      state_->callbacks.emplace(reg.id_, std::move(fn));
      return reg;
    }
  }
  RunGuarded(fn);
  return reg;
}

size_t Context::PendingDeadlines() { return DeadlineTimer::Get().Pending(); }

Context::Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    Reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Context::Registration::~Registration() { Reset(); }

void Context::Registration::Reset() {
  auto state = state_.lock();
  state_.reset();
  if (!state) return;
  std::unique_lock lock(state->mu);
  if (state->callbacks.erase(id_) != 0) return;
  if (state->running_thread == std::this_thread::get_id()) return;  // from inside a callback
  state->callback_done.wait(lock, [&] { return state->running_id != id_; });
}

}  // namespace vusk
