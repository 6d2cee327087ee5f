/*
 * Exercises cancellation trees, callback registration and deadlines with real threads and the real
 * steady clock. Where a particular interleaving matters, a callback parks the cancelling thread on
 * a latch while the test drops handles or frees objects, then opens the latch and joins. Short
 * sleeps give a wrong early wake-up time to show, and expected events get generous limits, so a
 * slow machine should not fail the tests.
 */
#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>

#include "internal/base/channel.h"
#include "tests/support/wait.h"

namespace vusk {
namespace {

using namespace std::chrono_literals;

// The wait is on the child but the cancel is on the parent, so the wake-up has to travel down the
// tree.
TEST(Context, CancelReachesWaitingThreadAndChildren) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  std::atomic<bool> woke{false};
  std::thread waiter([&, c = child] {
    c.Wait();
    woke = true;
  });
  // Gives a Wait() that returns too early time to set the flag. If the waiter has not even started
  // yet, the check below still passes.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  cancel();
  // The flag is stored after Wait() returns, so it can be relied on once the thread has been
  // joined.
  waiter.join();
  EXPECT_TRUE(woke);
  ASSERT_TRUE(child.Err().has_value());
  EXPECT_EQ(child.Err()->Text(), "context canceled");
  EXPECT_TRUE(child.Err()->Has(kCanceledCode));
  cancel_child();  // idempotent
}

TEST(Context, ChildCancelDoesNotReachParent) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  cancel();
}

// The loop reads just the flag and leaves ctx alone, so the callback has to be started by the
// deadline itself, not by a Done() or Err() call that notices the time.
TEST(Context, DeadlineFiresCallbackWithoutPolling) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  std::atomic<bool> fired{false};
  // Declared after the flag and so destroyed before it: dropping the handle waits for a running
  // callback, which therefore cannot write to a dead object.
  auto reg = ctx.OnCancel([&] { fired = true; });
  // The deadline surely passes; a loaded machine may only run the timer late.
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!fired && std::chrono::steady_clock::now() < limit) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(ctx.Err()->Has(kDeadlineCode));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The hour is far longer than the test should take; an ended state can come from the parent
  // alone.
  auto [child, c2] = Context::WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  bool ran = false;
  // Runs inside OnCancel on this thread, which is why a plain bool is enough.
  auto reg = child.OnCancel([&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_TRUE(child.WaitFor(1h));
}

TEST(Context, UnregisteredCallbackDoesNotRun) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  bool ran = false;
  { auto reg = ctx.OnCancel([&] { ran = true; }); }
  cancel();
  EXPECT_FALSE(ran);
}


// Lets a callback hold the canceller inside it until the test lets go.
struct Gate {
  // Latches are single-use, so a Gate serves one Hold(). A test that lets a callback in must count
  // down `release` before it joins the canceller or drops that callback's handle, or it hangs.
  std::latch entered{1};
  std::latch release{1};
  void Hold() {
    entered.count_down();
    release.wait();
  }
};

// Counts on callbacks running in registration order: the first blocks the canceller, so the second
// is still pending when it is dropped. Had it run, `seen` would be 7.
TEST(ContextRegistration, DroppedWhileAnotherCallbackRunsNeverRuns) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Gate gate;
  auto first = ctx.OnCancel([&] { gate.Hold(); });
  auto captured = std::make_unique<int>(7);
  int seen = 0;
  std::optional<Context::Registration> second =
      ctx.OnCancel([&seen, p = captured.get()] { seen = *p; });
  std::thread canceller([c = cancel] { c(); });
  gate.entered.wait();
  // Must return although the cancel is still busy with the first callback. If it waited for the
  // whole cancel, the test would deadlock, as the gate opens further down.
  second.reset();
  captured.reset();  // what the second callback would read
  gate.release.count_down();
  canceller.join();
  EXPECT_EQ(seen, 0);
}

TEST(ContextRegistration, DropWaitsForItsRunningCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Gate gate;
  std::atomic<bool> finished{false};
  std::optional<Context::Registration> reg = ctx.OnCancel([&] {
    gate.Hold();
    finished = true;
  });
  std::thread canceller([c = cancel] { c(); });
  gate.entered.wait();
  std::atomic<bool> dropped{false};
  // The drop needs its own thread because it blocks until the gate opens, and this thread is the
  // one that opens it.
  std::thread dropper([&] {
    reg.reset();
    dropped = true;
    // Reached after reset() has returned, by which time the callback must have run to its end.
    EXPECT_TRUE(finished);
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(dropped);
  gate.release.count_down();
  dropper.join();
  canceller.join();
  EXPECT_TRUE(dropped);
}

TEST(ContextRegistration, CallbackMayDropItsOwnRegistration) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::optional<Context::Registration> reg;
  bool ran = false;
  reg = ctx.OnCancel([&] {
    // Waiting for the callback here would be waiting for itself. The write that follows goes
    // through the closure's captures, so the running function must stay alive after its
    // registration is gone.
    reg.reset();
    ran = true;
  });
  cancel();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(reg.has_value());
}

// The cancel runs on this thread, so an exception that escaped the callback would end the test at
// cancel().
TEST(ContextRegistration, ThrowingCallbackDoesNotStopTheOthers) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  bool after = false;
  auto r1 = parent.OnCancel([] { throw std::runtime_error("boom"); });
  auto r2 = parent.OnCancel([&] { after = true; });
  cancel();
  EXPECT_TRUE(after);
  EXPECT_TRUE(child.Done());
}

TEST(ContextRegistration, AssigningOverDeregistersTheOldCallback) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  int old_runs = 0, new_runs = 0;
  auto reg = ctx.OnCancel([&] { ++old_runs; });
  reg = ctx.OnCancel([&] { ++new_runs; });
  // Self-move must keep the registration; a handle that first reset itself would leave new_runs at
  // 0.
  reg = std::move(reg);
  cancel();
  // The second cancel finds the context already ended, so new_runs stays at 1.
  cancel();
  EXPECT_EQ(old_runs, 0);
  EXPECT_EQ(new_runs, 1);
}

TEST(ContextRegistration, ChannelFreedWhileCancelIsUnderway) {
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  Gate gate;
  auto first = ctx.OnCancel([&] { gate.Hold(); });
  auto* ch = new Channel<int>();
  std::optional<int> got;
  std::thread receiver([&, c = ctx] { got = ch->Recv(c); });
  // The receiver has registered once the cancel finds it waiting; a send then ends its wait.
  std::thread canceller([c = cancel] { c(); });
  gate.entered.wait();
  ch->Send(5);
  receiver.join();
  delete ch;
  gate.release.count_down();
  canceller.join();
  // Recv may take the value or notice the ended context first, so both results pass. The point is
  // that the resumed cancel does not touch the deleted channel.
  EXPECT_TRUE(got == 5 || !got.has_value());
}

TEST(ContextDeadline, ExtremeTimeouts) {
  struct Case {
    const char* name;
    std::function<std::pair<Context, std::function<void()>>()> make;
    bool done_at_once;
  };
  // With a clock of 64-bit nanoseconds the range ends near 9.22e9 seconds, so 9.3e9 seconds would
  // overflow if converted directly. The template compares in long double first and passes on
  // duration::max(), meaning no deadline; -5s and seconds::min() are passed on as zero.
  const Case cases[] = {
      {"max nanoseconds", [] { return Context::WithTimeout(Context::Background(), Context::Clock::duration::max()); }, false},
      {"seconds past the clock", [] { return Context::WithTimeout(Context::Background(), std::chrono::seconds(9'300'000'000)); }, false},
      {"max hours", [] { return Context::WithTimeout(Context::Background(), std::chrono::hours::max()); }, false},
      {"max time point", [] { return Context::WithDeadline(Context::Background(), Context::Clock::time_point::max()); }, false},
      {"zero", [] { return Context::WithTimeout(Context::Background(), 0s); }, true},
      {"negative", [] { return Context::WithTimeout(Context::Background(), -5s); }, true},
      {"min seconds", [] { return Context::WithTimeout(Context::Background(), std::chrono::seconds::min()); }, true},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = c.make();
    EXPECT_EQ(ctx.Done(), c.done_at_once) << c.name;
    if (c.done_at_once) {
      EXPECT_TRUE(ctx.Err()->Has(kDeadlineCode)) << c.name;
    }
    cancel();
  }
}

TEST(ContextDeadline, ChildKeepsTheEarlierDeadline) {
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), 1h);
  auto [longer, c1] = Context::WithTimeout(parent, 2h);
  auto [shorter, c2] = Context::WithTimeout(parent, 1min);
  ASSERT_TRUE(parent.Deadline().has_value());
  // Two hours is cut to the parent's exact time point, hence equality and not a tolerance.
  EXPECT_EQ(longer.Deadline(), parent.Deadline());
  EXPECT_LT(*shorter.Deadline(), *parent.Deadline());
  EXPECT_FALSE(Context::Background().Deadline().has_value());
  cancel();
  EXPECT_TRUE(longer.Done());
  EXPECT_TRUE(shorter.Done());
}

TEST(ContextDeadline, EndedContextsLeaveTheTimer) {
  // The count covers the whole process, so it is compared with its starting value, not with zero.
  const size_t before = Context::PendingDeadlines();
  for (int i = 0; i < 100; ++i) {
    auto [cancelled, cancel] = Context::WithTimeout(Context::Background(), 1h);
    cancel();
    // Nobody cancels this one. It loses its context and cancel function at the end of the loop
    // body, so the timer must not keep it alive.
    auto [dropped, unused] = Context::WithTimeout(Context::Background(), 1h);
  }
  EXPECT_EQ(Context::PendingDeadlines(), before);
}

TEST(ContextDeadline, SlowCallbackDoesNotDelayOtherDeadlines) {
  const auto test_thread = std::this_thread::get_id();
  Gate gate;
  std::optional<Context::Registration> held;
  // Context has no public default constructor, so the pair starts with a placeholder that the loop
  // replaces.
  std::pair<Context, std::function<void()>> slow{Context::Background(), nullptr};
  bool inline_run = false;
  // The callback must run on the deadline's thread: should the deadline pass before it is
  // registered (it then runs at once, here), try again with a longer one.
  for (auto timeout = 5ms;; timeout *= 2) {
    slow = Context::WithTimeout(Context::Background(), timeout);
    inline_run = false;
    held = slow.first.OnCancel([&] {
      // An inline run returns without touching the gate, since holding here would block the one
      // thread that can open it. The next try doubles the timeout: 5, 10, 20 ms.
      if (std::this_thread::get_id() == test_thread) {
        inline_run = true;
        return;
      }
      gate.Hold();
    });
    if (!inline_run) break;
  }
  gate.entered.wait();
  auto [next, c2] = Context::WithTimeout(Context::Background(), 1ms);
  std::atomic<bool> fired{false};
  auto reg = next.OnCancel([&] { fired = true; });
  // Shows that the context ended; the flag checked below also shows that its callback ran while
  // the slow one was still held.
  EXPECT_TRUE(next.WaitFor(30s));
  (void)::vusk::testing::WaitUntil([&] { return fired.load(); });
  EXPECT_TRUE(fired);
  // Must precede the reset, which waits for the held callback to finish.
  gate.release.count_down();
  held.reset();
}

// At 200,000 levels, a cancel or destructor that recursed once per level would risk exhausting the
// stack.
TEST(Context, DeepChainCancelsAndUnwinds) {
  auto [root, cancel] = Context::WithCancel(Context::Background());
  Context leaf = root;
  for (int i = 0; i < 200'000; ++i) leaf = Context::WithCancel(leaf).first;
  bool ran = false;
  auto reg = leaf.OnCancel([&] { ran = true; });
  cancel();
  EXPECT_TRUE(ran);
  EXPECT_TRUE(leaf.Err()->Has(kCanceledCode));
  reg = Context::Registration();
  leaf = Context::Background();  // frees the chain
}

}  // namespace
}  // namespace vusk
