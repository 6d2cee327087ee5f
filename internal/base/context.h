// Context carries cancellation and a deadline through long work: network transfers, child
// processes, turns. Contexts form a tree; cancelling a parent cancels every child. Work either
// polls Done()/Err(), sleeps with WaitFor(), or registers an OnCancel callback (e.g. to abort a
// transfer or kill a process group).
//
//   auto [ctx, cancel] = Context::WithTimeout(parent, std::chrono::seconds(10));
//   while (!ctx.Done()) { ... }
//   if (auto err = ctx.Err()) return *err;   // "context canceled" / "context deadline exceeded"
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "internal/base/error.h"

namespace vusk {

// Codes of the two ways a context ends.
inline constexpr std::string_view kCanceledCode = "context_canceled";
inline constexpr std::string_view kDeadlineCode = "context_deadline_exceeded";

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  struct State;

  // Never cancelled.
  static Context Background();

  // A child cancelled by the returned function (idempotent, thread-safe) or with its parent.
  [[nodiscard]] static std::pair<Context, std::function<void()>> WithCancel(
      const Context& parent);
  // A child that also ends at `deadline` (time_point::max(): never).
  [[nodiscard]] static std::pair<Context, std::function<void()>> WithDeadline(
      const Context& parent, Clock::time_point deadline);
  // A timeout past the clock's range means no deadline; zero or less means ended at once.
  [[nodiscard]] static std::pair<Context, std::function<void()>> WithTimeout(
      const Context& parent, Clock::duration timeout);
  // Any other unit (seconds from a tool argument, say) saturates instead of overflowing on the
  // way to the clock's.
  template <typename Rep, typename Period>
  [[nodiscard]] static std::pair<Context, std::function<void()>> WithTimeout(
      const Context& parent, std::chrono::duration<Rep, Period> timeout) {
    const std::chrono::duration<long double> wide = timeout;
    if (wide >= std::chrono::duration<long double>(Clock::duration::max())) {
      return WithTimeout(parent, Clock::duration::max());
    }
    if (wide <= std::chrono::duration<long double>::zero()) {
      return WithTimeout(parent, Clock::duration::zero());
    }
    return WithTimeout(parent, std::chrono::duration_cast<Clock::duration>(timeout));
  }

  bool Done() const;
  // Why the context ended; nullopt while it runs.
  std::optional<Error> Err() const;
  // The effective deadline (the earliest along the chain), if any.
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps up to `d`; returns true when the context ended first (or had already ended).
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs `fn` once when the context ends (at once, on the caller's thread, if it already has).
  // Callbacks run on the thread that cancels, or on a deadline worker, one at a time per
  // context; keep them short. One that throws is logged and the others still run.
  //
  // The returned handle unregisters the callback when destroyed or assigned over. Like a
  // timer's stop, that never returns while the callback runs on another thread, and the
  // callback never starts afterwards; so it may capture stack objects that outlive the handle.
  // Dropping the handle from inside its own callback does not wait. Never drop it while holding
  // a lock that the callback takes.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&& other) noexcept;
    Registration& operator=(Registration&& other) noexcept;
    ~Registration();

   private:
    friend class Context;
    void Reset();
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

  // Deadlines still scheduled in the process (a cancelled or destroyed context leaves at once).
  static size_t PendingDeadlines();

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vusk
