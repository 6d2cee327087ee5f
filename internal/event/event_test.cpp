/*
 * Exercises the sinks through their public functions: absent receivers, serialised calls from
 * several threads, a receiver that throws, and events handed over by move. Two helper sinks record
 * what reaches them, and the tests read those records only once the emitting threads are joined.
 */
#include "internal/event/event.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

namespace vusk::event {
namespace {

TEST(Sinks, AbsentSinksAndFunctionlessSinksIgnoreEverything) {
  SinkPtr none = Sync(nullptr);
  // Pointer equality holds because Discard hands out one static instance.
  EXPECT_EQ(none, Discard());
  none->Emit(Event{.Kind = Kind::Text, .Text = "x"});
  FuncSink empty;
  empty.Emit(Event{});
  RecordReadinessAudit(nullptr, {});
  RecordReadinessAudit(std::make_shared<FuncSink>(), {});  // no audit interface: nothing
  Sync(std::make_shared<FuncSink>())->Emit(Event{});
  // The wrapper implements the audit interface whatever it wraps, so this cast succeeds even
  // around a FuncSink. The audit is dropped one step later, when the wrapper's own cast of the
  // inner sink fails.
  auto sync = std::dynamic_pointer_cast<ReadinessAuditSink>(Sync(std::make_shared<FuncSink>()));
  ASSERT_NE(sync, nullptr);
  sync->RecordReadinessAudit({.Result = "allowed"});  // dropped
}

// Counts overlapping calls; throws on the event whose text is "throw".
class OverlapSink : public Sink, public ReadinessAuditSink {
 public:
  void Emit(const Event& e) override {
    // fetch_add returns the value before the addition, so anything but 0 means another call is
    // still inside.
    if (inside_.fetch_add(1) != 0) overlapped_ = true;
    seen_.push_back(e.Text);
    inside_.fetch_sub(1);
    // Thrown after the counter is back at 0, or the next call would be taken for an overlap.
    if (e.Text == "throw") throw std::runtime_error("sink failed");
  }
  void RecordReadinessAudit(const evidence::ReadinessAudit& a) override { audits_.push_back(a.Result); }
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
  std::vector<std::string> seen_;
  std::vector<std::string> audits_;
};

TEST(Sinks, SyncSerialisesAndSurvivesAThrowingSink) {
  auto inner = std::make_shared<OverlapSink>();
  SinkPtr sync = Sync(inner);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i) sync->Emit(Event{.Kind = Kind::Text, .Text = "e"});
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_FALSE(inner->overlapped_);
  // 4 threads of 500 events each. The vector has no lock of its own, so the full count also
  // depends on the wrapper's mutex.
  EXPECT_EQ(inner->seen_.size(), 2000u);
  EXPECT_THROW(sync->Emit(Event{.Text = "throw"}), std::runtime_error);
  sync->Emit(Event{.Text = "after"});  // the lock was released
  EXPECT_EQ(inner->seen_.back(), "after");
  RecordReadinessAudit(sync, {.Result = "blocked"});
  EXPECT_EQ(inner->audits_, std::vector<std::string>{"blocked"});
}


// Keeps what it is handed, the way the chat screen's queue does.
class KeepingSink : public Sink {
 public:
  void Emit(const Event& e) override { kept.push_back(e); }
  void EmitMoved(Event&& e) override { kept.push_back(std::move(e)); }
  std::vector<Event> kept;
};

TEST(Sinks, AHandedOverEventReachesAKeepingSinkWithoutACopyAndAnyOtherSinkAsEmit) {
  const std::string text(4096, 'w');  // long enough to own a buffer of its own
  auto keeper = std::make_shared<KeepingSink>();
  Event ev{.Kind = Kind::Text, .Text = text};
  // Taken before the move. A string this long hands over its heap buffer when moved, so finding
  // the same address in the kept event shows that no step on the way copied the text.
  const char* buffer = ev.Text.data();
  Sync(keeper)->EmitMoved(std::move(ev));
  ASSERT_EQ(keeper->kept.size(), 1u);
  EXPECT_EQ(keeper->kept[0].Text, text);
  EXPECT_EQ(keeper->kept[0].Text.data(), buffer);

  std::vector<std::string> seen;
  auto plain = std::make_shared<FuncSink>([&](const Event& e) { seen.push_back(e.Text); });
  // FuncSink does not override EmitMoved, so the base class passes the event on to Emit.
  Sync(plain)->EmitMoved(Event{.Kind = Kind::Text, .Text = text});
  EXPECT_EQ(seen, std::vector<std::string>{text});
}

}  // namespace
}  // namespace vusk::event
