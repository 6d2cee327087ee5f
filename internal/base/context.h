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
  static std::pair<Context, std::function<void()>> WithCancel(const Context& parent);
  // A child that also ends at `deadline`.
  static std::pair<Context, std::function<void()>> WithDeadline(const Context& parent,
                                                               Clock::time_point deadline);
  static std::pair<Context, std::function<void()>> WithTimeout(const Context& parent,
                                                              Clock::duration timeout);

  bool Done() const;
  // Why the context ended; nullopt while it runs.
  std::optional<Error> Err() const;
  // The effective deadline (the earliest along the chain), if any.
  std::optional<Clock::time_point> Deadline() const;

  // Sleeps up to `d`; returns true when the context ended first (or had already ended).
  bool WaitFor(Clock::duration d) const;
  // Blocks until the context ends.
  void Wait() const;

  // Runs `fn` once when the context ends (at once if it already has). The returned handle
  // unregisters the callback when destroyed, so the callback never outlives its owner.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&&) noexcept;
    ~Registration();

   private:
    friend class Context;
    std::weak_ptr<State> state_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration OnCancel(std::function<void()> fn) const;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace vusk
