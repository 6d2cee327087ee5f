// Registration under contention: built with ThreadSanitizer by its own small build (see
// tests/tsan), so that a callback running after its Registration is gone shows up as a race
// on the owner's stack object, not only as a wrong count.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

#include "internal/base/channel.h"
#include "internal/base/context.h"

namespace vusk {
namespace {

constexpr int kThreads = 8;
constexpr int kRounds = 100'000 / kThreads;
constexpr int kCallbacksPerRound = 3;

// What a callback writes to: a plain stack object of the owner, touched without atomics.
struct Target {
  int runs = 0;
  bool gone = false;  // set by the owner once the Registration has been dropped
  bool ran_after_gone = false;
};

// Cancel functions that other threads may fire at any time.
class CancelBoard {
 public:
  void Post(int slot, std::function<void()> cancel) {
    std::lock_guard lock(mu_);
    slots_[slot] = std::move(cancel);
  }
  void Fire(int slot) {
    std::function<void()> cancel;
    {
      std::lock_guard lock(mu_);
      cancel = slots_[slot];
    }
    if (cancel) cancel();
  }

 private:
  std::mutex mu_;
  std::array<std::function<void()>, kThreads> slots_;
};

TEST(ContextStress, RegisterDropAndCancelRace) {
  auto [root, cancel_root] = Context::WithCancel(Context::Background());
  CancelBoard board;
  std::atomic<int> violations{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t, parent = root] {
      std::mt19937 rng(static_cast<unsigned>(t) * 7919u + 1);
      for (int round = 0; round < kRounds; ++round) {
        auto made = (rng() % 4 == 0)
                        ? Context::WithTimeout(parent, std::chrono::microseconds(rng() % 50))
                        : Context::WithCancel(parent);
        Context ctx = made.first;
        auto [child, cancel_child] = Context::WithCancel(ctx);
        board.Post(t, made.second);

        std::array<Target, kCallbacksPerRound> targets;
        std::array<std::optional<Context::Registration>, kCallbacksPerRound> regs;
        for (int i = 0; i < kCallbacksPerRound; ++i) {
          const Context& on = (i % 2 == 0) ? ctx : child;
          regs[i] = on.OnCancel([target = &targets[i]] {
            if (target->gone) target->ran_after_gone = true;
            ++target->runs;
          });
        }
        board.Fire((t + 1 + static_cast<int>(rng() % (kThreads - 1))) % kThreads);
        if (rng() % 3 == 0) made.second();
        for (int i = 0; i < kCallbacksPerRound; ++i) {
          regs[i].reset();
          targets[i].gone = true;
        }
        if (rng() % 2 == 0) made.second();
        for (const auto& target : targets) {
          if (target.runs > 1 || target.ran_after_gone) ++violations;
        }
        cancel_child();
      }
      board.Post(t, nullptr);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(violations.load(), 0);
  cancel_root();
}

// A receiver's wake-up callback must not run on a channel freed after Recv returned, while the
// cancel was still busy with an earlier callback.
TEST(ContextStress, ChannelFreedDuringCancel) {
  for (int round = 0; round < 200; ++round) {
    auto [ctx, cancel] = Context::WithCancel(Context::Background());
    std::atomic<bool> release{false};
    std::atomic<bool> entered{false};
    auto first = ctx.OnCancel([&] {
      entered = true;
      while (!release) std::this_thread::yield();
    });
    auto* ch = new Channel<int>();
    std::thread receiver([&, c = ctx] { (void)ch->Recv(c); });
    std::thread canceller([c = cancel] { c(); });
    while (!entered) std::this_thread::yield();
    ch->Send(1);
    receiver.join();
    delete ch;
    release = true;
    canceller.join();
  }
}

}  // namespace
}  // namespace vusk
