/*
 * Exercises the event queue's order, pause, limits and folding, then the same pause through a real
 * sign-in change. Most tests park the worker inside the emitter on an event named "hold" or
 * "slow", which fixes what is still queued while the test acts, and then release it and compare
 * what arrived. Promises and futures mark the moment the worker is parked, so the steps do not
 * depend on timing. Short sleeps appear only where a test shows that a producer is still blocked.
 */
#include "desktop/account/runtime_events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "desktop/account/account_test_support.h"

namespace vusk::desktop {
namespace {

using namespace std::chrono_literals;

// A queue whose deliveries are recorded; the event named "hold" blocks until released.
struct Recorder {
  std::mutex mu;
  std::vector<std::string> names;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> holding;
  // Declared last so that it is destroyed first: its destructor joins the worker, which uses the
  // mutex, names and promises above.
  RuntimeEventQueue queue{[this](const std::string& name, const json::Value&) {
    if (name == "hold") {
      // A promise can be set once, so each Recorder can take a single "hold".
      holding.set_value();
      released.wait();
    }
    std::lock_guard lock(mu);
    names.push_back(name);
  }};
  std::vector<std::string> Delivered() {
    queue.WaitIdle();
    std::lock_guard lock(mu);
    return names;
  }
};

const Context kWindow = Context::Background();
// The generation is read through the pointer at delivery, on the worker, not when the event is
// queued. A test changes the number only while the queue is idle.
RuntimeEventQueue::Validator Current(uint64_t* generation) {
  return [generation](const std::string&, uint64_t g) { return g == *generation; };
}

TEST(RuntimeEventQueue, DeliversInQueueingOrder) {
  Recorder r;
  uint64_t gen = 3;
  r.queue.Emit(&kWindow, "A", json::Value::array());
  r.queue.EmitAuthenticated(&kWindow, "acct_x", 3, Current(&gen), "B", json::Value::array());
  r.queue.Emit(&kWindow, "C", json::Value::array());
  // This event and the next two are refused before they reach the queue, for a null context, an
  // empty key and generation 0.
  r.queue.Emit(nullptr, "no window", json::Value::array());
  r.queue.EmitAuthenticated(&kWindow, "", 3, Current(&gen), "no key", json::Value::array());
  r.queue.EmitAuthenticated(&kWindow, "acct_x", 0, Current(&gen), "no generation", json::Value::array());
  EXPECT_EQ(r.Delivered(), (std::vector<std::string>{"A", "B", "C"}));
  // Generation 3 delivered after the sign-in moved to 4 is dropped.
  gen = 4;
  r.queue.EmitAuthenticated(&kWindow, "acct_x", 3, Current(&gen), "stale", json::Value::array());
  EXPECT_EQ(r.Delivered().size(), 3u);
}

TEST(RuntimeEventQueue, PauseDropsQueuedAccountEventsAndHoldsLaterOnes) {
  Recorder r;
  uint64_t gen = 1;
  r.queue.Emit(&kWindow, "hold", json::Value::array());
  // Once the worker is parked in "hold", B and C are sure to be still queued when the pause comes.
  r.holding.get_future().wait();
  r.queue.EmitAuthenticated(&kWindow, "acct_x", 1, Current(&gen), "B", json::Value::array());
  r.queue.Emit(&kWindow, "C", json::Value::array());
  // "hold" is not account-bound, so the pause does not wait for it: it succeeds, drops B and keeps
  // C.
  ASSERT_TRUE(r.queue.quiesceAuthenticated(2s).ok());
  r.queue.EmitAuthenticated(&kWindow, "acct_x", 1, Current(&gen), "D", json::Value::array());
  r.queue.Emit(&kWindow, "E", json::Value::array());
  r.release.set_value();
  // D waits for the resume, and E behind it.
  EXPECT_EQ(r.Delivered(), (std::vector<std::string>{"hold", "C"}));
  r.queue.resumeAuthenticated();
  EXPECT_EQ(r.Delivered(), (std::vector<std::string>{"hold", "C", "D", "E"}));
  // A timeout of 0 fails even on an idle queue, and returns before any pause is set.
  EXPECT_EQ(r.queue.quiesceAuthenticated(0ms).error().Text(), "账号敏感事件仍在投递，请稍后重试");
}

TEST(RuntimeEventQueue, PauseFailsWhileAnAccountEventIsDelivered) {
  std::promise<void> release, holding;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<int> delivered{0};
  RuntimeEventQueue queue([&](const std::string&, const json::Value&) {
    if (delivered++ == 0) {
      holding.set_value();
      released.wait();
    }
  });
  uint64_t gen = 1;
  queue.EmitAuthenticated(&kWindow, "acct_x", 1, Current(&gen), "slow", json::Value::array());
  holding.get_future().wait();
  // "slow" is account-bound and still with the emitter, so the 100 ms run out.
  EXPECT_EQ(queue.quiesceAuthenticated(100ms).error().Text(), "账号敏感事件仍在投递，请稍后重试");
  // The failed pause was undone: account events flow on.
  queue.EmitAuthenticated(&kWindow, "acct_x", 1, Current(&gen), "next", json::Value::array());
  release.set_value();
  // Were the pause still on, WaitIdle would return with "next" stuck at the front and the count
  // would be 1, not 2.
  queue.WaitIdle();
  EXPECT_EQ(delivered.load(), 2);
}

TEST(RuntimeEventQueue, TheEventOverThePausedLimitWaitsForTheResume) {
  Recorder r;
  uint64_t gen = 1;
  ASSERT_TRUE(r.queue.quiesceAuthenticated(1s).ok());
  for (size_t i = 0; i < RuntimeEventQueue::kMaxPausedAuthenticated; ++i) {
    // Equal events, but only "agent:event" deltas fold, so each takes its own place up to 1024.
    r.queue.EmitAuthenticated(&kWindow, "acct_x", 1, Current(&gen), "bound", json::Value::array());
  }
  std::atomic<bool> queued{false};
  std::thread extra([&] {
    r.queue.EmitAuthenticated(&kWindow, "acct_x", 1, Current(&gen), "extra", json::Value::array());
    queued = true;
  });
  // Gives the extra thread time to reach its wait. If it starts late, `queued` is false as well,
  // so a slow machine does not fail the check.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(queued.load());
  r.queue.resumeAuthenticated();
  extra.join();
  EXPECT_EQ(r.Delivered().size(), RuntimeEventQueue::kMaxPausedAuthenticated + 1);
  // A waiting caller whose window context ends gives up and drops its event.
  ASSERT_TRUE(r.queue.quiesceAuthenticated(1s).ok());
  for (size_t i = 0; i < RuntimeEventQueue::kMaxPausedAuthenticated; ++i) {
    r.queue.EmitAuthenticated(&kWindow, "acct_x", 1, Current(&gen), "bound", json::Value::array());
  }
  auto [ctx, cancel] = Context::WithCancel(Context::Background());
  std::thread gives_up([&, c = ctx] { r.queue.EmitAuthenticated(&c, "acct_x", 1, Current(&gen), "x", json::Value::array()); });
  // The order of cancel and wait does not matter: an ended context satisfies the wait's condition
  // at once, and a later end wakes it through the callback.
  cancel();
  gives_up.join();
  // Cleared before the resume, or the worker would deliver these 1024 too; the total stays at the
  // 1025 of the first round.
  r.queue.Clear();
  r.queue.resumeAuthenticated();
  EXPECT_EQ(r.Delivered().size(), RuntimeEventQueue::kMaxPausedAuthenticated + 1);
}

TEST(StreamDeltas, OnlyConsecutiveDeltasOfOneStreamFold) {
  // The base delta; each refused case below departs from it in kind, fields or value type.
  const json::Value text{{"kind", "text"}, {"text", "甲"}, {"tabId", "t1"}};
  struct Case {
    const char* name;
    json::Value next;
    bool folds;
  } cases[] = {
      {"the same tab's text", {{"kind", "text"}, {"text", "乙"}, {"tabId", "t1"}}, true},
      {"another tab", {{"kind", "text"}, {"text", "乙"}, {"tabId", "t2"}}, false},
      {"reasoning after text", {{"kind", "reasoning"}, {"text", "乙"}, {"tabId", "t1"}}, false},
      {"a turn's end", {{"kind", "turn_done"}, {"tabId", "t1"}}, false},
      {"another field", {{"kind", "text"}, {"text", "乙"}, {"tabId", "t1"}, {"session", "/s.jsonl"}}, false},
      {"text not a string", {{"kind", "text"}, {"text", 3}, {"tabId", "t1"}}, false},
  };
  for (const Case& c : cases) {
    json::Value into = text;
    EXPECT_EQ(mergeStreamDelta("agent:event", into, "agent:event", c.next), c.folds) << c.name;
    // A refused fold must leave the target untouched, so "甲" stays as it was.
    EXPECT_EQ(into["text"], c.folds ? "甲乙" : "甲") << c.name;
  }
  json::Value approval{{"kind", "approval_request"}, {"tabId", "t1"}};
  // Identical payloads are still refused, because the kind is neither text nor reasoning.
  EXPECT_FALSE(mergeStreamDelta("agent:event", approval, "agent:event", approval));
  json::Value into = text;
  EXPECT_FALSE(mergeStreamDelta("project-tree:changed", into, "project-tree:changed", text));
}

// A flood of deltas behind a slow page folds into few events; the rest keep their order, and
// a producer of events that cannot fold waits for room instead of growing the queue.
TEST(RuntimeEventQueue, AFloodOfDeltasFoldsAndTheQueueIsBounded) {
  std::mutex mu;
  std::vector<json::Value> got;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  RuntimeEventQueue queue([&](const std::string& name, const json::Value& payload) {
    if (name == "hold") released.wait();
    std::lock_guard lock(mu);
    if (name == "agent:event") got.push_back(payload);
  });
  uint64_t gen = 1;
  queue.EmitAuthenticated(&kWindow, "acct_x", 1, Current(&gen), "hold", json::Value::array());
  std::string all;
  for (int i = 0; i < 20000; ++i) {
    const std::string piece = std::to_string(i % 10);
    all += piece;
    // The first piece cannot fold into "hold" and takes its own envelope; the other 19999 append
    // to it while the worker is parked. A digit per piece lets the final comparison catch a lost
    // or reordered one.
    queue.EmitAuthenticated(&kWindow, "acct_x", 1, Current(&gen), "agent:event",
                            {{"kind", "text"}, {"text", piece}, {"tabId", "t1"}});
  }
  queue.EmitAuthenticated(&kWindow, "acct_x", 1, Current(&gen), "agent:event", {{"kind", "turn_done"}, {"tabId", "t1"}});
  std::atomic<size_t> sent{0};
  std::thread producer([&] {
    for (size_t i = 0; i < RuntimeEventQueue::kMaxQueued + 10; ++i) {
      queue.EmitAuthenticated(&kWindow, "acct_x", 1, Current(&gen), "agent:event",
                              {{"kind", "notice"}, {"text", std::to_string(i)}, {"tabId", "t1"}});
      sent = i + 1;
    }
  });
  EXPECT_TRUE([&] {
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
      // The text and the turn's end take two of the 4096 places, so 4094 notices fit; 4093 if the
      // worker has not yet taken "hold". The producer then blocks short of its 4106.
      if (sent.load() >= RuntimeEventQueue::kMaxQueued - 3) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }());
  std::this_thread::sleep_for(100ms);
  EXPECT_LT(sent.load(), RuntimeEventQueue::kMaxQueued + 10) << "the queue grew past its bound";
  release.set_value();
  producer.join();
  queue.WaitIdle();
  std::lock_guard lock(mu);
  // One folded text, one turn's end and 4106 notices: 4108. The notices carry a "text" field, but
  // their kind keeps them from folding.
  ASSERT_EQ(got.size(), 2 + RuntimeEventQueue::kMaxQueued + 10);
  EXPECT_EQ(got[0]["text"], all);
  EXPECT_EQ(got[1]["kind"], "turn_done");
  EXPECT_EQ(got.back()["text"], std::to_string(RuntimeEventQueue::kMaxQueued + 9));
}

class AccountEventsTest : public AccountFixture {};

// An account event queued before a sign-in change never reaches the page, even for the same
// account signing in again (a new login: a new token). A page load handing back the bound
// token changes nothing (the children's tests show that).
TEST_F(AccountEventsTest, BoundEventQueuedBeforeASignInChangeIsNeverDelivered) {
  ASSERT_TRUE(SignIn("good").ok());
  const auto before = *account_->session.authenticatedAccountStorageSnapshot();
  std::promise<void> release, holding;
  std::shared_future<void> released = release.get_future().share();
  const int id = window_.Subscribe([&](const std::string& name, const json::Value&) {
    if (name == "hold") {
      holding.set_value();
      released.wait();
    }
  });
  account_->emitRuntimeEvent("hold");
  holding.get_future().wait();
  account_->emitAuthenticatedRuntimeEvent(before.key, before.generation, "case-tasks:changed");
  account_->emitRuntimeEvent("after");
  // The sign-in completes while "hold" is still being delivered, which works because that event is
  // not account-bound. The event queued under the earlier snapshot is still waiting at that point.
  std::thread resign([&] { EXPECT_TRUE(SignIn("good-again").ok()); });
  resign.join();
  release.set_value();
  const auto now = *account_->session.authenticatedAccountStorageSnapshot();
  // An event under the fresh snapshot must arrive, which shows that delivery was resumed after the
  // change.
  account_->emitAuthenticatedRuntimeEvent(now.key, now.generation, "current");
  EXPECT_EQ(EventNames(), (std::vector<std::string>{"hold", "after", "current"}));
  // The subscriber holds references to this test's promises, so it goes before they do.
  window_.Unsubscribe(id);
}

}  // namespace
}  // namespace vusk::desktop
