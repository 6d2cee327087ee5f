/*
 * Checks how a Broadcaster queues events for its subscribers, how it joins deltas and how a stream
 * ends. Most tests subscribe first, emit on the same thread and then take what is queued with a
 * zero wait, so the queue builds up only where a test leaves it undrained. A reader drained after
 * each Emit serves as the measure for one that lags. Time limits are tested with a clock the test
 * moves by hand, while the wake-up test uses a real thread and real time.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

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

// The zero wait makes this return only what is queued already. Each parse result is dereferenced
// unchecked, so every frame has to be valid JSON.
std::vector<json::Value> Drain(Broadcaster::Subscription& sub) {
  std::vector<json::Value> out;
  for (const auto& item : sub.TakeAll(std::chrono::milliseconds(0))) out.push_back(*json::Parse(*item));
  return out;
}

// The wire texts taken, unparsed (large ones cost a sanitised build seconds to parse).
std::vector<std::string> Texts(Broadcaster::Subscription& sub) {
  std::vector<std::string> out;
  for (const auto& item : sub.TakeAll(std::chrono::milliseconds(0))) out.push_back(*item);
  return out;
}

// rfind with position 0 can match only at the very start, so this is a prefix test. It relies on
// "kind" being the first key of the wire text and spares parsing a megabyte of output.
bool IsKind(const std::string& wire, const std::string& kind) {
  return wire.rfind("{\"kind\":\"" + kind + "\"", 0) == 0;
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
    // Draining after each Emit keeps this queue empty, so a new delta finds no queued neighbour to
    // join and counts as a frame of its own.
    quick_frames += Drain(*quick).size();
  }
  for (int i = 0; i < 3000; ++i) {
    std::string line = "line " + std::to_string(i) + "\n";
    if (i == 1500) {
      event::Event reasoning = Of(event::Kind::Reasoning);
      reasoning.Text = "thinking";  // deltas of another kind end the run of joined ones
      bc.Emit(reasoning);
    }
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
  // One turn_started, 5000 texts, 3000 lines of call_a, 3 of call_b (i = 0, 1000 and 2000), one
  // reasoning and one turn_done: 8006 frames.
  EXPECT_EQ(quick_frames, 1u + 5000 + 3000 + 3 + 1 + 1);

  auto got = Drain(*behind);
  // Stops the test here if frames are missing, because the lines below index got[1] and use front
  // and back without a check.
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(got.front()["kind"], "turn_started");
  EXPECT_EQ(got[1]["kind"], "text");
  EXPECT_EQ(got[1]["text"], text) << "one frame holds the whole burst";
  std::string a, b;
  for (size_t i = 2; i + 1 < got.size(); ++i) {
    if (got[i]["kind"] == "reasoning") {
      EXPECT_EQ(got[i]["text"], "thinking");
      continue;
    }
    ASSERT_EQ(got[i]["kind"], "tool_progress");
    (got[i]["tool"]["id"] == "call_a" ? a : b) += got[i]["tool"]["output"].get<std::string>();
  }
  EXPECT_EQ(a, out_a);
  EXPECT_EQ(b, out_b) << "progress of another call never joins";
  EXPECT_EQ(got.size(), 2u + 9 + 1) << "a, then b or the reasoning and a again at each interleaving";
  EXPECT_EQ(got.back()["kind"], "turn_done");
  EXPECT_EQ(bc.Subscribers(), 2u);
}

// Far behind is not enough: the stream ends when the socket stalls with much waiting, or when a
// reader that takes bytes never catches up.
TEST(Broadcaster, StalledOrHopelessSubscribersAreDroppedWithOneLastNotice) {
  auto t = Broadcaster::Clock::time_point{} + std::chrono::hours(1);
  // The clock reads t by reference, so adding to t moves the broadcaster's time without any
  // sleeping.
  Broadcaster bc([&] { return t; });
  auto stalled = bc.Subscribe();
  auto slow = bc.Subscribe();
  auto quick = bc.Subscribe();
  // Results never join.
  const std::string big(1 << 20, 'x');
  size_t emitted = 0, got = 0;
  auto emit = [&] {
    event::Event ev = Of(event::Kind::ToolResult);
    ev.Tool.Output = big;
    bc.Emit(ev);
    got += Texts(*quick).size();
    ++emitted;
  };
  // Past the bound, within the stall limit and room below the hard bound for one more.
  const size_t within = Broadcaster::kHardQueueBytes / big.size() - 2;
  ASSERT_GT(within * big.size(), Broadcaster::kQueueBytes);
  for (size_t i = 0; i < within; ++i) {
    emit();
    // All steps together add at most half of kStallLimit, so even the subscriber that never
    // reports progress stays within the limit during this loop.
    t += Broadcaster::kStallLimit / (2 * static_cast<int>(within));
    slow->Progressed();
  }
  EXPECT_EQ(bc.Subscribers(), 3u) << "past the bound, within the stall limit";
  t += Broadcaster::kStallLimit;
  // Reported after the clock has jumped and before the next Emit, so only the stalled subscriber
  // has gone a whole limit without progress.
  slow->Progressed();
  emit();
  EXPECT_EQ(bc.Subscribers(), 2u) << "no progress with more than the bound waiting";
  // The slow reader keeps reporting progress but takes nothing, so here it is the hard bound that
  // ends its stream. The cap of 200 keeps the loop finite if no drop happens.
  while (bc.Subscribers() == 2 && emitted < 200) {
    slow->Progressed();
    emit();
  }
  EXPECT_EQ(bc.Subscribers(), 1u);
  EXPECT_LE(emitted * big.size(), Broadcaster::kHardQueueBytes + 2 * big.size());
  bc.Emit(Of(event::Kind::TurnDone));
  auto last = Texts(*quick);
  EXPECT_EQ(got + last.size(), emitted + 1) << "the quick reader got everything";
  EXPECT_TRUE(IsKind(last.back(), "turn_done"));

  // A dropped subscription can still be read: it hands over the results queued before the drop and
  // then the notice as its last frame.
  for (auto* sub : {stalled.get(), slow.get()}) {
    auto behind = Texts(*sub);
    ASSERT_GE(behind.size(), 2u);
    for (size_t i = 0; i + 1 < behind.size(); ++i) EXPECT_TRUE(IsKind(behind[i], "tool_result"));
    auto notice = *json::Parse(behind.back());
    EXPECT_EQ(notice["kind"], "notice");
    EXPECT_EQ(notice["level"], "warn") << notice.dump();
    EXPECT_EQ(notice["text"], std::string(kFellBehindNotice));
    EXPECT_TRUE(sub->Ended());
  }
  EXPECT_EQ(Drain(*stalled).size(), 0u);
}

// A reader waiting on its own thread is woken by whatever comes (readers are signalled only
// when their queue fills from empty or a gathered burst is due) and loses none of it.
TEST(Broadcaster, AWaitingReaderIsWokenAndGetsEverything) {
  struct Case {
    const char* name;
    std::vector<event::Event> events;
  };
  // This delta alone reaches the gathering size, so the case covers text before, at and after the
  // point where a burst counts as full.
  const std::string big(Broadcaster::kCoalesceBytes, 'x');
  const std::vector<Case> cases = {
      {"one delta", {Text("a")}},
      {"not a delta", {Of(event::Kind::TurnDone)}},
      {"a delta, then not", {Text("a"), Of(event::Kind::TurnDone)}},
      {"a burst past the gathering size", {Text("a"), Text(big), Text("b")}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string want;
    for (const auto& ev : c.events) want += ev.Text;
    const bool want_done = c.events.back().Kind == event::Kind::TurnDone;
    Broadcaster bc;
    auto sub = bc.Subscribe();
    std::string text;
    bool done = false;
    // Set just before the reader's first TakeAll, so the events may arrive shortly before or
    // during the wait. Both orders have to deliver everything.
    std::atomic<bool> waiting{false};
    std::thread reader([&] {
      waiting = true;
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      while ((text != want || done != want_done) && std::chrono::steady_clock::now() < deadline) {
        for (const auto& item : sub->TakeAll(std::chrono::seconds(10))) {
          auto v = *json::Parse(*item);
          if (v["kind"] == "text") text += v["text"].get<std::string>();
          if (v["kind"] == "turn_done") done = true;
        }
      }
    });
    while (!waiting) std::this_thread::yield();
    const auto start = std::chrono::steady_clock::now();
    for (const auto& ev : c.events) bc.Emit(ev);
    // The join has to come before text and done are compared, as the reader thread writes both
    // without a lock.
    reader.join();
    // A reader that missed its signal would sit in TakeAll for up to 10 seconds, so the 5 second
    // limit exposes it even if the data arrives in the end.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << "no lost wake-up";
    EXPECT_EQ(text, want);
    EXPECT_EQ(done, want_done);
  }
}

TEST(Broadcaster, SessionKeyFollowsThePath) {
  Broadcaster bc;
  std::string path;
  // The function is asked again as events go out: the first is sent under an empty path and
  // carries no "session" key, the second under the path set in between.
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
  // A second Unsubscribe has to be harmless.
  a->Unsubscribe();
  EXPECT_TRUE(a->Ended());
  auto b = bc.Subscribe();
  bc.CloseAll();
  EXPECT_TRUE(b->Ended());
  // Subscribing after CloseAll still returns an object, already ended and not counted as a
  // subscriber, so callers need no null check.
  EXPECT_TRUE(bc.Subscribe()->Ended()) << "after shutdown";
  EXPECT_EQ(bc.Subscribers(), 0u);
}

}  // namespace
}  // namespace vusk::serve
