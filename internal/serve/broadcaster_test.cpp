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
  for (const auto& item : sub.TakeAll(std::chrono::milliseconds(0))) out.push_back(*json::Parse(*item));
  return out;
}

event::Event Progress(const std::string& id, const std::string& chunk) {
  event::Event ev;
  ev.Kind = event::Kind::ToolProgress;
  ev.Tool.ID = id;
  ev.Tool.Output = chunk;
  return ev;
}

event::Event Of(event::Kind kind) {
  event::Event ev;
  ev.Kind = kind;
  return ev;
}

// A reader that is behind gets every byte of a burst, its deltas joined, in order; one that keeps
// up gets each event as it was sent.
TEST(Broadcaster, DeltasJoinWhileAReaderIsBehind) {
  Broadcaster bc;
  auto behind = bc.Subscribe();
  auto quick = bc.Subscribe();
  std::string text, out_a, out_b;
  size_t quick_frames = 0;
  bc.Emit(Of(event::Kind::TurnStarted));
  for (int i = 0; i < 5000; ++i) {
    std::string chunk = "第" + std::to_string(i) + "段 ";
    text += chunk;
    bc.Emit(Text(chunk));
    quick_frames += Drain(*quick).size();
  }
  for (int i = 0; i < 3000; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    bc.Emit(Progress("call_a", line));
    out_a += line;
    if (i % 1000 == 0) {
      bc.Emit(Progress("call_b", "b" + line));
      out_b += "b" + line;
    }
    quick_frames += Drain(*quick).size();
  }
  bc.Emit(Of(event::Kind::TurnDone));
  quick_frames += Drain(*quick).size();
  EXPECT_EQ(quick_frames, 1u + 5000 + 3000 + 3 + 1);

  auto got = Drain(*behind);
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got.front()["kind"], "turn_started");
  EXPECT_EQ(got[1]["kind"], "text");
  EXPECT_EQ(got[1]["text"], text) << "one frame holds the whole burst";
  std::string a, b;
  for (size_t i = 2; i + 1 < got.size(); ++i) {
    ASSERT_EQ(got[i]["kind"], "tool_progress");
    (got[i]["tool"]["id"] == "call_a" ? a : b) += got[i]["tool"]["output"].get<std::string>();
  }
  EXPECT_EQ(a, out_a);
  EXPECT_EQ(b, out_b) << "progress of another call never joins";
  EXPECT_EQ(got.size(), 2u + 7 + 1) << "a, then b and a again at each interleaving";
  EXPECT_EQ(got.back()["kind"], "turn_done");
  EXPECT_EQ(bc.Subscribers(), 2u);
}

TEST(Broadcaster, SubscriberFarBehindIsDroppedWithOneLastNotice) {
  Broadcaster bc;
  auto slow = bc.Subscribe();
  auto quick = bc.Subscribe();
  // Results never join, so a reader that takes nothing passes the bound.
  const std::string big(256 << 10, 'x');
  size_t emitted = 0, got = 0;
  for (; bc.Subscribers() == 2; ++emitted) {
    event::Event ev = Of(event::Kind::ToolResult);
    ev.Tool.Output = big;
    bc.Emit(ev);
    got += Drain(*quick).size();
    ASSERT_LT(emitted, 1000u);
  }
  bc.Emit(Of(event::Kind::TurnDone));
  auto last = Drain(*quick);
  EXPECT_EQ(got + last.size(), emitted + 1);
  EXPECT_EQ(last.back()["kind"], "turn_done");

  auto behind = Drain(*slow);
  ASSERT_GE(behind.size(), 2u);
  EXPECT_EQ(behind.size(), emitted) << "everything up to the bound, then the notice";
  EXPECT_LE((behind.size() - 1) * big.size(), Broadcaster::kQueueBytes);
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
  ASSERT_EQ(got.size(), 2u) << "a delta of another session does not join";
  EXPECT_FALSE(got[0].contains("session"));
  EXPECT_EQ(got[0]["text"], "a");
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
