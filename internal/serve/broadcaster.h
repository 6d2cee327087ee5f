// Fan-out of a controller's events to the HTTP mode's event-stream clients. Each event becomes
// its JSON wire text once (stamped with the current session path) and the same bytes go to every
// subscriber without waiting. A subscriber's queue is bounded in bytes, not in events: a turn's
// burst (a tool printing thousands of lines, a model streaming thousands of chunks) is far more
// events than a reader takes one by one, so the stream thread takes what is queued (up to
// kTakeBytes) at each wake-up, and while a reader is behind its text deltas and tool progress
// join the delta queued before them (up to kJoinBytes). A reader is woken only when its queue
// fills from empty (a reader woken by a delta then waits kCoalesceTime for more), so a burst
// costs each reader a few wake-ups and writes, not one per event. A queue counts what its
// entries really hold (texts, the events kept for joining, the room of joined copies). A
// subscriber is dropped rather than silently missing events when its socket has taken nothing
// for kStallLimit while more than kQueueBytes wait for it, or when more than kHardQueueBytes wait
// at all (a reader slower than the events cannot grow the server without end; one that never
// reads costs that much at most): its queue gets one last warning notice telling the client to
// reload, then closes, and
// the client resyncs from /status (which names what waits for an answer) and /history. A reader
// whose socket takes nothing ends with its write time-out in any case (events.cpp).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/event/event.h"

namespace vusk::serve {

using WireText = std::shared_ptr<const std::string>;

inline constexpr std::string_view kFellBehindNotice =
    "event stream fell behind and was closed; reload to resync";

class Broadcaster : public event::Sink {
 public:
  using Clock = std::chrono::steady_clock;
  // Bytes of wire text that may wait for a subscriber whose socket stalls, and for any one.
  static constexpr size_t kQueueBytes = size_t{4} << 20;
  static constexpr size_t kHardQueueBytes = size_t{12} << 20;
  // One queued delta grows by joining up to this; the next one starts an entry of its own.
  static constexpr size_t kJoinBytes = size_t{256} << 10;
  // What a stream takes at one wake-up (at least one entry): the rest waits, counted, in the
  // queue, so what a reader holds while its socket is slow stays small.
  static constexpr size_t kTakeBytes = size_t{1} << 20;
  static constexpr std::chrono::seconds kStallLimit{2};
  // How long a reader woken by a delta waits for more before writing, and the bytes that end
  // the wait sooner.
  static constexpr std::chrono::milliseconds kCoalesceTime{4};
  static constexpr size_t kCoalesceBytes = size_t{16} << 10;

  // `now` is the clock of stalls (tests move it).
  explicit Broadcaster(std::function<Clock::time_point()> now = Clock::now) : now_(std::move(now)) {}

  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    // Every wire text queued, oldest first, once one is there or `timeout` passes; empty at the
    // time-out and when the queue is closed and drained. With `max_bytes`, the oldest ones up to
    // that many bytes (at least one).
    std::vector<WireText> TakeAll(std::chrono::steady_clock::duration timeout,
                                  size_t max_bytes = SIZE_MAX);
    // The reader's socket took bytes of what it took.
    void Progressed();
    // Closed (dropped, or the broadcaster closed) and nothing left to read.
    bool Ended() const;
    void Unsubscribe();

   private:
    friend class Broadcaster;
    // One queued event: its shared text; for a delta, while it is the last entry (the one a
    // later delta may join), also the shared event; once later deltas joined it, its own copy
    // instead of both (written out when it is taken).
    struct Entry {
      WireText text;
      bool is_delta = false;
      std::shared_ptr<const event::Event> delta;
      std::shared_ptr<event::Event> joined;
      std::string session;
    };
    // What an entry holds in memory: its text, the event it keeps and the room of its copy.
    static size_t EntryBytes(const Entry& e);
    explicit Subscription(Broadcaster& owner) : owner_(owner) {}
    // Under mu_. `delta` is the event when it is a text, reasoning or progress delta. False when
    // the queue is over its bound and was closed instead.
    bool OfferLocked(const WireText& text, const std::shared_ptr<const event::Event>& delta,
                     const std::string& session, Clock::time_point now);
    // Joins `next` to the last queued delta when it continues it.
    bool JoinLocked(const event::Event& next, const std::string& session, Clock::time_point now);
    // The last entry will not be joined any more: it lets its event go.
    void SealLastLocked();
    // `more` bytes may wait beside what waits already.
    bool MayGrowLocked(size_t more, Clock::time_point now) const;
    // Every queued entry is a delta (the reader may wait to coalesce them).
    bool AllDeltasLocked() const;
    void CloseLocked();

    Broadcaster& owner_;
    mutable std::mutex mu_;  // guards everything below
    std::condition_variable cv_;
    std::deque<Entry> queue_;
    size_t bytes_ = 0;  // the EntryBytes of every queued entry
    bool closed_ = false;
    // The last offer needs the reader woken (signalled once the lock is released).
    bool wake_ = false;
    // The socket's last progress, or when the oldest waiting entry came if that is later.
    Clock::time_point progress_;
  };

  // Gives the session path stamped on each event; empty leaves the "session" key out. Called
  // outside the fan-out lock.
  void SetSessionPathFn(std::function<std::string()> fn);

  void Emit(const event::Event& ev) override;

  std::unique_ptr<Subscription> Subscribe();
  size_t Subscribers() const;
  // Ends every stream (at shutdown); later subscriptions start closed.
  void CloseAll();

  // The wire text of `ev` with the "session" key when `session` is not empty; empty when it
  // cannot be written.
  static std::string Stamp(const event::Event& ev, const std::string& session);

 private:
  void Remove(Subscription* sub);

  mutable std::mutex mu_;  // guards subs_ and closed_; taken before a subscription's own lock
  std::set<Subscription*> subs_;
  bool closed_ = false;
  std::mutex path_mu_;
  std::function<std::string()> session_path_;
  const std::function<Clock::time_point()> now_;
};

}  // namespace vusk::serve
