#include "internal/base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace vusk {

struct Context::State {
  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  std::optional<Error> err;
  std::optional<Clock::time_point> deadline;
  std::vector<std::weak_ptr<State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  uint64_t next_id = 1;
  std::shared_ptr<State> parent;  // keeps the chain alive while a child lives
};

namespace {

void CancelState(const std::shared_ptr<Context::State>& state, const Error& why) {
  std::vector<std::weak_ptr<Context::State>> children;
  std::map<uint64_t, std::function<void()>> callbacks;
  {
    std::lock_guard lock(state->mu);
    if (state->err) return;
    state->err = why;
    children.swap(state->children);
    callbacks.swap(state->callbacks);
  }
  state->cv.notify_all();
  for (auto& [id, fn] : callbacks) fn();
  for (auto& weak : children) {
    if (auto child = weak.lock()) CancelState(child, why);
  }
}

Error CanceledError() { return Error::New("context canceled", std::string(kCanceledCode)); }
Error DeadlineError() {
  return Error::New("context deadline exceeded", std::string(kDeadlineCode));
}

// One process-wide thread fires deadlines so that OnCancel callbacks run on time even when no
// one polls the context.
class DeadlineTimer {
 public:
  static DeadlineTimer& Get() {
    static DeadlineTimer* timer = new DeadlineTimer();  // lives until exit, never joined
    return *timer;
  }

  void Schedule(Context::Clock::time_point at, std::weak_ptr<Context::State> state) {
    {
      std::lock_guard lock(mu_);
      pending_.emplace(at, std::move(state));
      if (!thread_started_) {
        thread_started_ = true;
        std::thread([this] { Loop(); }).detach();
      }
    }
    cv_.notify_one();
  }

 private:
  void Loop() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (pending_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto first = pending_.begin();
      if (Context::Clock::now() < first->first) {
        cv_.wait_until(lock, first->first);
        continue;
      }
      auto weak = std::move(first->second);
      pending_.erase(first);
      lock.unlock();
      if (auto state = weak.lock()) CancelState(state, DeadlineError());
      lock.lock();
    }
  }

  std::mutex mu_;  // guards pending_ and thread_started_
  std::condition_variable cv_;
  std::multimap<Context::Clock::time_point, std::weak_ptr<Context::State>> pending_;
  bool thread_started_ = false;
};

}  // namespace

Context Context::Background() { return Context(nullptr); }

std::pair<Context, std::function<void()>> Context::WithCancel(const Context& parent) {
  auto state = std::make_shared<State>();
  state->parent = parent.state_;
  if (parent.state_) {
    std::optional<Error> parent_err;
    {
      std::lock_guard lock(parent.state_->mu);
      state->deadline = parent.state_->deadline;
      parent_err = parent.state_->err;
      if (!parent_err) {
        auto& kids = parent.state_->children;
        std::erase_if(kids, [](const std::weak_ptr<State>& w) { return w.expired(); });
        kids.push_back(state);
      }
    }
    if (parent_err) state->err = parent_err;
  }
  std::weak_ptr<State> weak = state;
  auto cancel = [weak] {
    if (auto s = weak.lock()) CancelState(s, CanceledError());
  };
  return {Context(state), cancel};
}

std::pair<Context, std::function<void()>> Context::WithDeadline(const Context& parent,
                                                               Clock::time_point deadline) {
  auto [ctx, cancel] = WithCancel(parent);
  bool schedule = false;
  {
    std::lock_guard lock(ctx.state_->mu);
    if (!ctx.state_->deadline || deadline < *ctx.state_->deadline) {
      ctx.state_->deadline = deadline;
      schedule = true;
    }
  }
  if (schedule) {
    if (Clock::now() >= deadline) {
      CancelState(ctx.state_, DeadlineError());
    } else {
      DeadlineTimer::Get().Schedule(deadline, ctx.state_);
    }
  }
  return {ctx, cancel};
}

std::pair<Context, std::function<void()>> Context::WithTimeout(const Context& parent,
                                                              Clock::duration timeout) {
  return WithDeadline(parent, Clock::now() + timeout);
}

bool Context::Done() const { return Err().has_value(); }

std::optional<Error> Context::Err() const {
  if (!state_) return std::nullopt;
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
  return state_->cv.wait_for(lock, d, [&] { return state_->err.has_value(); });
}

void Context::Wait() const {
  if (!state_) {
    // A background context never ends; waiting on it is a programming error that would hang.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lock(state_->mu);
  state_->cv.wait(lock, [&] { return state_->err.has_value(); });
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
  fn();
  return reg;
}

Context::Registration& Context::Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    this->~Registration();
    state_ = std::move(other.state_);
    id_ = other.id_;
    other.id_ = 0;
  }
  return *this;
}

Context::Registration::~Registration() {
  if (auto state = state_.lock()) {
    std::lock_guard lock(state->mu);
    state->callbacks.erase(id_);
  }
  state_.reset();
}

}  // namespace vusk
