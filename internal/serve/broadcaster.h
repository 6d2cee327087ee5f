// Fan-out of a controller's events to the HTTP mode's event-stream clients. Each event becomes
// its JSON wire text once (stamped with the current session path) and the same bytes go to every
// subscriber without waiting. A subscriber that falls kQueueSlots behind is dropped rather than
// silently missing events: its queue gets one last warning notice (from a slot kept free) telling
// the client to reload, then closes, and the client resyncs from /status and /history.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "internal/base/channel.h"
#include "internal/event/event.h"

namespace vusk::serve {

using WireText = std::shared_ptr<const std::string>;

inline constexpr std::string_view kFellBehindNotice =
    "event stream fell behind and was closed; reload to resync";

class Broadcaster : public event::Sink {
 public:
  static constexpr size_t kQueueSlots = 64;

  class Subscription {
   public:
    ~Subscription();
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    // The next wire text; nullopt at the time-out or when the queue is closed and drained.
    std::optional<WireText> Next(std::chrono::steady_clock::duration timeout);
    // Closed (dropped, or the broadcaster closed) and nothing left to read.
    bool Ended() const;
    void Unsubscribe();

   private:
    friend class Broadcaster;
    Subscription(Broadcaster& owner) : owner_(owner), queue_(kQueueSlots + 1) {}
    Broadcaster& owner_;
    Channel<WireText> queue_;
  };

  // Gives the session path stamped on each event; empty leaves the "session" key out. Called
  // outside the fan-out lock.
  void SetSessionPathFn(std::function<std::string()> fn);

  void Emit(const event::Event& ev) override;

  std::unique_ptr<Subscription> Subscribe();
  size_t Subscribers() const;
  // Ends every stream (at shutdown); later subscriptions start closed.
  void CloseAll();

 private:
  std::string Stamp(const event::Event& ev, const std::string& session) const;
  void Remove(Subscription* sub);

  mutable std::mutex mu_;
  std::set<Subscription*> subs_;
  bool closed_ = false;
  std::mutex path_mu_;
  std::function<std::string()> session_path_;
};

}  // namespace vusk::serve
