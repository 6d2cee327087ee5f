#include "internal/base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace vusk {
namespace {

using namespace std::chrono_literals;

TEST(Context, CancelReachesWaitingThreadAndChildren) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithCancel(parent);
  std::atomic<bool> woke{false};
  std::thread waiter([&, c = child] {
    c.Wait();
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(woke);
  cancel();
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

TEST(Context, DeadlineFiresCallbackWithoutPolling) {
  auto [ctx, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  std::atomic<bool> fired{false};
  auto reg = ctx.OnCancel([&] { fired = true; });
  for (int i = 0; i < 200 && !fired; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(fired);
  EXPECT_TRUE(ctx.Err()->Has(kDeadlineCode));
  EXPECT_EQ(ctx.Err()->Text(), "context deadline exceeded");
}

TEST(Context, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  auto [child, c2] = Context::WithTimeout(parent, 1h);
  EXPECT_TRUE(child.Done());
  bool ran = false;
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

}  // namespace
}  // namespace vusk
