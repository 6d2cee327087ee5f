#include "desktop/window/bridge_workers.h"

#include <gtest/gtest.h>

#include <atomic>

#include "tests/support/wait.h"

namespace vusk::desktop {
namespace {

// A case's large call gives the heap back once the page has been quiet a moment, once however
// many calls came in the burst; small calls alone never pay for it.
TEST(BridgeWorkers, TheHeapIsGivenBackOnceAfterABurstOfLargeCalls) {
  BridgeWorkers workers(4);
  std::atomic<int> ran = 0;
  // Quick calls owe next to nothing: the burst below is what gets paid for.
  for (int i = 0; i < 20; ++i) workers.Post([&] { ++ran; });
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return ran == 20; }));

  for (int i = 0; i < 3; ++i) {
    workers.Post([&] {
      std::this_thread::sleep_for(BridgeWorkers::kWorthGivingBack);
      ++ran;
    });
  }
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return workers.GivenBack() >= 1; }));
  EXPECT_EQ(ran, 23) << "given back only once the calls were done";
  // Once more a while later, for what the calls set going freed after them; then nothing is owed.
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return workers.GivenBack() >= 2; }));
  // The next burst owes it again.
  workers.Post([&] { std::this_thread::sleep_for(BridgeWorkers::kWorthGivingBack); });
  ASSERT_TRUE(vusk::testing::WaitUntil([&] { return workers.GivenBack() >= 3; }));
  EXPECT_EQ(workers.GivenBack(), 3) << "the three calls of one burst were paid for once";
}

// A page that polls with small calls is never quiet for long: the heap is given back all the same,
// between two of its calls.
TEST(BridgeWorkers, APageThatKeepsCallingGetsTheHeapGivenBackAllTheSame) {
  BridgeWorkers workers(4);
  workers.Post([] { std::this_thread::sleep_for(BridgeWorkers::kWorthGivingBack); });
  std::atomic<bool> given = false;
  std::jthread poller([&](std::stop_token stop) {
    while (!stop.stop_requested() && !given) {
      workers.Post([] {});
      std::this_thread::sleep_for(BridgeWorkers::kQuietBeforeGivingBack / 5);
    }
  });
  EXPECT_TRUE(vusk::testing::WaitUntil([&] { return workers.GivenBack() >= 1; }));
  given = true;
}

}  // namespace
}  // namespace vusk::desktop
