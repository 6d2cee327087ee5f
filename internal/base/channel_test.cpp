#include "internal/base/channel.h"

#include <gtest/gtest.h>

#include <deque>
#include <thread>

namespace vusk {
namespace {

using namespace std::chrono_literals;

TEST(Channel, CloseDrainsThenEnds) {
  Channel<int> ch;
  EXPECT_TRUE(ch.Send(1));
  EXPECT_TRUE(ch.Send(2));
  ch.Close();
  EXPECT_FALSE(ch.Send(3));
  EXPECT_FALSE(ch.TrySend(3));
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.Recv(), 2);
  EXPECT_EQ(ch.Recv(), std::nullopt);
}

TEST(Channel, BoundedSendBlocksUntilRoom) {
  Channel<int> ch(1);
  EXPECT_TRUE(ch.TrySend(1));
  EXPECT_FALSE(ch.TrySend(2));
  std::thread producer([&] { EXPECT_TRUE(ch.Send(2)); });
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(ch.Size(), 1u);
  EXPECT_EQ(ch.Recv(), 1);
  producer.join();
  EXPECT_EQ(ch.Recv(), 2);
}

TEST(Channel, CloseWakesBlockedSenderAndReceiver) {
  Channel<int> full(1);
  ASSERT_TRUE(full.TrySend(1));
  Channel<int> empty;
  std::thread sender([&] { EXPECT_FALSE(full.Send(2)); });
  std::thread receiver([&] { EXPECT_EQ(empty.Recv(), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  full.Close();
  empty.Close();
  sender.join();
  receiver.join();
}

TEST(Channel, RecvEndsWithContext) {
  Channel<int> ch;
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread t([&, c = ctx] { EXPECT_EQ(ch.Recv(c), std::nullopt); });
  std::this_thread::sleep_for(20ms);
  cancel();
  t.join();
  EXPECT_FALSE(ch.Closed());
  EXPECT_EQ(ch.RecvFor(10ms), std::nullopt);
}

// A send waiting for room ends when its context does; one whose context already ended sends
// nothing, room or not.
TEST(Channel, SendEndsWithContext) {
  Channel<int> ch(1);
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  EXPECT_TRUE(ch.Send(1, ctx));
  std::thread t([&, c = ctx] { EXPECT_FALSE(ch.Send(2, c)); });
  std::this_thread::sleep_for(20ms);
  cancel();
  t.join();
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_FALSE(ch.Send(3, ctx));
  EXPECT_EQ(ch.Size(), 0u);
  EXPECT_TRUE(ch.Send(4));
}

// A batch takes what waits, in order, at most the asked number; the rest stays for the next
// batch, and a sender waiting for room gets it once a batch was taken.
TEST(Channel, TryRecvManyTakesInOrderAndMakesRoom) {
  Channel<int> ch(4);
  for (int i = 1; i <= 4; ++i) ASSERT_TRUE(ch.Send(i));
  std::thread sender([&] { EXPECT_TRUE(ch.Send(5)); });
  std::deque<int> batch = {99};
  ASSERT_EQ(ch.TryRecvMany(batch, 3), 3u);
  EXPECT_EQ(batch, (std::deque<int>{1, 2, 3}));
  sender.join();
  EXPECT_EQ(ch.TryRecvMany(batch, 10), 2u);
  EXPECT_EQ(batch, (std::deque<int>{4, 5}));
  EXPECT_EQ(ch.TryRecvMany(batch, 10), 0u);
  EXPECT_TRUE(batch.empty());
  EXPECT_TRUE(ch.Send(6));
  EXPECT_EQ(ch.TryRecv(), 6);
}

}  // namespace
}  // namespace vusk
