// The ordered event queue to the web interface: every window event of the desktop program
// leaves through one of these queues, delivered by a single task in the order it was queued.
// An event about one account's data carries that account's storage key and sign-in generation
// and is checked again when its turn comes: once the sign-in changed it is dropped.
//
// The sign-in change pauses account-bound delivery (`quiesceAuthenticated`), which waits for an
// account event being delivered and drops those still queued, then resumes it once the new
// sign-in is in place.
//
//   desktop::RuntimeEventQueue events([&window](auto& name, auto& payload) { window.Emit(name, payload); });
//   events.Emit(ctx, "project-tree:changed", json::Value::array());
//   events.EmitAuthenticated(ctx, key, generation, validator, "case-tasks:changed", payload);
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/json.h"

namespace vusk::desktop {

inline constexpr std::string_view kAccountEventsStillDelivering = "账号敏感事件仍在投递，请稍后重试";

// The account and sign-in an account-bound event was produced for.
struct AuthenticatedRuntimeEventAuthority {
  std::string AccountKey;
  uint64_t AuthGeneration = 0;
};

// Folds `next` into `into` when both are "agent:event" deltas of one stream: the same kind
// (text or reasoning), the same fields and values except the delta's text, which is appended.
// A flood of a child's deltas then reaches the page as a few events, not one per token.
bool mergeStreamDelta(const std::string& name, json::Value& into, const std::string& next_name, const json::Value& next);
// Whether mergeStreamDelta would fold them (it changes nothing).
bool streamDeltasMerge(const std::string& name, const json::Value& into, const std::string& next_name,
                       const json::Value& next);

class RuntimeEventQueue {
 public:
  using Emitter = std::function<void(const std::string& name, const json::Value& payload)>;
  // Answers whether the account and generation are still the signed-in ones.
  using Validator = std::function<bool(const std::string& account_key, uint64_t generation)>;

  // Account-bound events that may wait while delivery is paused; one more blocks its caller.
  static constexpr size_t kMaxPausedAuthenticated = 1024;
  // Undelivered events; an account-bound one more waits for room (its producer, a child's
  // stream, is then read more slowly), unless it merges into the last one (mergeStreamDelta).
  static constexpr size_t kMaxQueued = 4096;

  explicit RuntimeEventQueue(Emitter emit);
  ~RuntimeEventQueue();
  RuntimeEventQueue(const RuntimeEventQueue&) = delete;
  RuntimeEventQueue& operator=(const RuntimeEventQueue&) = delete;

  // Nothing without a window context.
  void Emit(const Context* ctx, std::string name, json::Value payload);
  // Nothing without a context, key, generation or validator. Blocks while delivery is paused
  // and the paused events are at their limit, until the pause ends or `ctx` ends (then the
  // event is dropped).
  void EmitAuthenticated(const Context* ctx, std::string account_key, uint64_t generation,
                         Validator validator, std::string name, json::Value payload);

  // Pauses account-bound delivery; fails with kAccountEventsStillDelivering (and undoes the
  // pause) when one is still being delivered after `timeout`, or at once for a timeout of 0.
  Status quiesceAuthenticated(std::chrono::milliseconds timeout);
  void resumeAuthenticated();
  // Nothing queued before is delivered.
  void Clear();

  // Blocks until everything queued so far was delivered or dropped (tests, shutdown).
  void WaitIdle();

 private:
  struct Envelope {
    Context ctx = Context::Background();
    std::string name;
    json::Value payload;
    std::optional<AuthenticatedRuntimeEventAuthority> authority;
    Validator validate;
  };
  void Enqueue(Envelope envelope);
  // Whether `envelope` folds into the last queued one (mu_ held).
  bool MergesIntoLast(const Envelope& envelope);
  void Run();

  Emitter emit_;
  // mu_ guards every field below; never held while the emitter or a validator runs.
  std::mutex mu_;
  std::condition_variable state_changed_;  // any change of the fields below
  std::deque<Envelope> queue_;
  bool authenticated_blocked_ = false;
  bool authenticated_in_flight_ = false;
  bool delivering_ = false;  // an envelope taken from the queue is being delivered
  size_t authenticated_queued_ = 0;
  bool stopping_ = false;
  std::thread worker_;  // the one delivering task, started with the first event
};

}  // namespace vusk::desktop
