/*
 * Producers append events from their own threads, and one worker pops the front, re-checks it if
 * it is account-bound and hands it to the emitter with the lock released. Account-bound producers
 * may wait for room or fold a text delta into the last queued event; unbound events go straight
 * in. One condition variable serves the worker, the waiting producers, the pause and WaitIdle,
 * hence notify_all: notify_one could wake a thread whose condition still fails. A successful pause
 * needs a later resume, or an account-bound event at the front holds up everything behind it.
 */
#include "desktop/account/runtime_events.h"

#include <utility>

namespace vusk::desktop {

bool streamDeltasMerge(const std::string& name, const json::Value& into, const std::string& next_name,
                       const json::Value& next) {
  if (name != "agent:event" || next_name != name || !into.is_object() || !next.is_object()) return false;
  // Equal sizes plus every key of `next` found in `into` mean the same set of keys; an extra
  // "session" (3 fields against 4) is refused here.
  if (into.size() != next.size()) return false;
  auto kind = into.find("kind");
  if (kind == into.end() || !kind->is_string() || (*kind != "text" && *kind != "reasoning")) return false;
  for (auto it = next.begin(); it != next.end(); ++it) {
    auto mine = into.find(it.key());
    if (mine == into.end()) return false;
    const bool delta = it.key() == "text" || it.key() == "reasoning";
    // "kind" is compared here like any other field, so reasoning does not fold into text; the
    // delta fields may differ but must be strings for the append.
    if (delta ? !(mine->is_string() && it->is_string()) : *mine != *it) return false;
  }
  return true;
}

bool mergeStreamDelta(const std::string& name, json::Value& into, const std::string& next_name, const json::Value& next) {
  if (!streamDeltasMerge(name, into, next_name, next)) return false;
  for (const char* key : {"text", "reasoning"}) {
    if (auto it = next.find(key); it != next.end()) into[key].get_ref<std::string&>() += it->get_ref<const std::string&>();
  }
  return true;
}

RuntimeEventQueue::RuntimeEventQueue(Emitter emit) : emit_(std::move(emit)) {}

RuntimeEventQueue::~RuntimeEventQueue() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    queue_.clear();
  }
  state_changed_.notify_all();
  // The lock is released before the join because the worker needs it to see stopping_; an emitter
  // call under way finishes first.
  if (worker_.joinable()) worker_.join();
}

void RuntimeEventQueue::Emit(const Context* ctx, std::string name, json::Value payload) {
  if (ctx == nullptr) return;
  Enqueue({.ctx = *ctx, .name = std::move(name), .payload = std::move(payload)});
}

void RuntimeEventQueue::EmitAuthenticated(const Context* ctx, std::string account_key,
                                          uint64_t generation, Validator validator,
                                          std::string name, json::Value payload) {
  if (ctx == nullptr || account_key.empty() || generation == 0 || !validator) return;
  Enqueue({.ctx = *ctx,
           .name = std::move(name),
           .payload = std::move(payload),
           .authority = AuthenticatedRuntimeEventAuthority{std::move(account_key), generation},
           .validate = std::move(validator)});
}

void RuntimeEventQueue::Enqueue(Envelope envelope) {
  std::unique_lock lock(mu_);
  if (envelope.authority) {
    // The context's end wakes the wait below; registered without the lock (an ended context
    // runs the callback at once, on this thread).
    lock.unlock();
    auto wake = envelope.ctx.OnCancel([this] {
      std::lock_guard inner(mu_);
      state_changed_.notify_all();
    });
    lock.lock();
    state_changed_.wait(lock, [&] {
      if (stopping_ || envelope.ctx.Done()) return true;
      if (MergesIntoLast(envelope)) return true;
      // Paused with 1024 bound events queued, the next one waits although the queue is far below
      // 4096. Unbound events count toward that total but do not wait for it.
      return (!authenticated_blocked_ || authenticated_queued_ < kMaxPausedAuthenticated) && queue_.size() < kMaxQueued;
    });
    if (stopping_ || envelope.ctx.Done()) {
      lock.unlock();
      return;  // `wake` is dropped without the lock its callback takes
    }
    // The wait can end for a fold or for room, so this is asked again under the same lock. A fold
    // adds no envelope: the count stays, and the queued event keeps its own context and validator.
    if (MergesIntoLast(envelope)) {
      mergeStreamDelta(queue_.back().name, queue_.back().payload, envelope.name, envelope.payload);
      lock.unlock();
      return;
    }
    ++authenticated_queued_;
    queue_.push_back(std::move(envelope));
    lock.unlock();
  } else {
    if (stopping_) return;
    queue_.push_back(std::move(envelope));
    lock.unlock();
  }
  lock.lock();
  if (!worker_.joinable()) worker_ = std::thread([this] { Run(); });
  lock.unlock();
  state_changed_.notify_all();
}

// Only the last envelope is a candidate, so no event is overtaken; one the worker has taken has
// left the queue and cannot change during its delivery.
bool RuntimeEventQueue::MergesIntoLast(const Envelope& envelope) {
  if (queue_.empty() || !envelope.authority || !queue_.back().authority) return false;
  const Envelope& last = queue_.back();
  if (last.authority->AccountKey != envelope.authority->AccountKey ||
      last.authority->AuthGeneration != envelope.authority->AuthGeneration) {
    return false;
  }
  return streamDeltasMerge(last.name, last.payload, envelope.name, envelope.payload);
}

void RuntimeEventQueue::Run() {
  std::unique_lock lock(mu_);
  for (;;) {
    // The front event waits while it is account-bound and delivery is paused; every event
    // behind it waits as well, so the order holds.
    state_changed_.wait(lock, [&] {
      return stopping_ || (!queue_.empty() && !(queue_.front().authority && authenticated_blocked_));
    });
    if (stopping_) return;
    Envelope envelope = std::move(queue_.front());
    queue_.pop_front();
    const bool bound = envelope.authority.has_value();
    if (bound) {
      // Changed in the same locked step as the pop, so a pause finds the event either queued or in
      // flight and cannot miss it.
      --authenticated_queued_;
      authenticated_in_flight_ = true;
    }
    delivering_ = true;
    lock.unlock();
    state_changed_.notify_all();  // a caller waiting for room
    bool deliver = true;
    if (bound) {
      deliver = envelope.validate &&
                envelope.validate(envelope.authority->AccountKey, envelope.authority->AuthGeneration);
    }
    if (deliver && emit_) emit_(envelope.name, envelope.payload);
    lock.lock();
    authenticated_in_flight_ = authenticated_in_flight_ && !bound;
    delivering_ = false;
    state_changed_.notify_all();
  }
}

Status RuntimeEventQueue::quiesceAuthenticated(std::chrono::milliseconds timeout) {
  if (timeout <= std::chrono::milliseconds::zero()) {
    return Error::New(std::string(kAccountEventsStillDelivering));
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(mu_);
  // Set before the wait so the worker takes no further bound event meanwhile. Called from the
  // emitter during a bound delivery, the wait runs to its timeout, since the flag clears only
  // after the emitter returns.
  authenticated_blocked_ = true;
  if (!state_changed_.wait_until(lock, deadline, [&] { return !authenticated_in_flight_; })) {
    authenticated_blocked_ = false;
    lock.unlock();
    state_changed_.notify_all();
    return Error::New(std::string(kAccountEventsStillDelivering));
  }
  std::deque<Envelope> kept;
  for (Envelope& e : queue_) {
    if (!e.authority) kept.push_back(std::move(e));
  }
  // Producers still blocked in Enqueue are not in the queue; their events can enter after this,
  // wait for the resume and then rest on their validator.
  queue_ = std::move(kept);
  authenticated_queued_ = 0;
  lock.unlock();
  state_changed_.notify_all();
  return Ok();
}

void RuntimeEventQueue::resumeAuthenticated() {
  {
    std::lock_guard lock(mu_);
    authenticated_blocked_ = false;
  }
  state_changed_.notify_all();
}

void RuntimeEventQueue::Clear() {
  {
    std::lock_guard lock(mu_);
    queue_.clear();
    authenticated_queued_ = 0;
  }
  state_changed_.notify_all();
}

void RuntimeEventQueue::WaitIdle() {
  std::unique_lock lock(mu_);
  state_changed_.wait(lock, [&] {
    if (stopping_) return true;
    // The queue can be empty while its last event is still with the emitter, so this comes before
    // the empty check.
    if (delivering_) return false;
    if (queue_.empty()) return true;
    // A paused front event will not move until the pause ends.
    return queue_.front().authority.has_value() && authenticated_blocked_;
  });
}

}  // namespace vusk::desktop
