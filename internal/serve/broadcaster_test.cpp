#include <gtest/gtest.h>

#include "internal/base/json.h"
#include "internal/serve/broadcaster.h"

namespace vusk::serve {
namespace {

event::Event Text(const std::string& text) {
  event::Event ev;
  ev.Kind = event::Kind::Text;
  ev.Text = text;
  return ev;
}

std::vector<json::Value> Drain(Broadcaster::Subscription& sub) {
  std::vector<json::Value> out;
  while (auto item = sub.Next(std::chrono::milliseconds(0))) out.push_back(*json::Parse(**item));
  return out;
}

TEST(Broadcaster, SlowSubscriberIsDroppedWithOneLastNotice) {
  Broadcaster bc;
  auto slow = bc.Subscribe();
  auto quick = bc.Subscribe();
  std::vector<json::Value> got;
  for (int i = 0; i < 100; ++i) {
    bc.Emit(Text(std::to_string(i)));
    for (auto& v : Drain(*quick)) got.push_back(v);
  }
  event::Event done;
  done.Kind = event::Kind::TurnDone;
  bc.Emit(done);
  for (auto& v : Drain(*quick)) got.push_back(v);

  ASSERT_EQ(got.size(), 101u);
  EXPECT_EQ(got[99]["text"], "99");
  EXPECT_EQ(got[100]["kind"], "turn_done");
  EXPECT_EQ(bc.Subscribers(), 1u);

  auto behind = Drain(*slow);
  ASSERT_EQ(behind.size(), Broadcaster::kQueueSlots + 1);
  for (size_t i = 0; i < Broadcaster::kQueueSlots; ++i) EXPECT_EQ(behind[i]["text"], std::to_string(i));
  EXPECT_EQ(behind.back()["kind"], "notice");
  EXPECT_EQ(behind.back()["level"], "warn") << behind.back().dump();
  EXPECT_EQ(behind.back()["text"], std::string(kFellBehindNotice));
  EXPECT_TRUE(slow->Ended());
}

TEST(Broadcaster, SessionKeyFollowsThePath) {
  Broadcaster bc;
  std::string path;
  bc.SetSessionPathFn([&] { return path; });
  auto sub = bc.Subscribe();
  bc.Emit(Text("a"));
  path = "/s/one.jsonl";
  bc.Emit(Text("b"));
  auto got = Drain(*sub);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_FALSE(got[0].contains("session"));
  EXPECT_EQ(got[1]["session"], "/s/one.jsonl");
}

TEST(Broadcaster, UnsubscribeAndCloseAllEndStreams) {
  Broadcaster bc;
  bc.Emit(Text("before anyone listens"));
  auto a = bc.Subscribe();
  EXPECT_TRUE(Drain(*a).empty());
  a->Unsubscribe();
  a->Unsubscribe();
  EXPECT_TRUE(a->Ended());
  auto b = bc.Subscribe();
  bc.CloseAll();
  EXPECT_TRUE(b->Ended());
  EXPECT_TRUE(bc.Subscribe()->Ended()) << "after shutdown";
  EXPECT_EQ(bc.Subscribers(), 0u);
}

}  // namespace
}  // namespace vusk::serve
