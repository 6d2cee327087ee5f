#include "internal/serve/broadcaster.h"

#include "internal/base/json.h"
#include "internal/eventwire/wire.h"

namespace vusk::serve {

Broadcaster::Subscription::~Subscription() { Unsubscribe(); }

std::optional<WireText> Broadcaster::Subscription::Next(std::chrono::steady_clock::duration timeout) {
  return queue_.RecvFor(timeout);
}

bool Broadcaster::Subscription::Ended() const { return queue_.Closed() && queue_.Size() == 0; }

void Broadcaster::Subscription::Unsubscribe() { owner_.Remove(this); }

void Broadcaster::SetSessionPathFn(std::function<std::string()> fn) {
  std::lock_guard lock(path_mu_);
  session_path_ = std::move(fn);
}

std::string Broadcaster::Stamp(const event::Event& ev, const std::string& session) const {
  json::Value wire = eventwire::ToWire(ev);
  if (!session.empty()) wire["session"] = session;
  auto text = json::Write(wire);
  return text.ok() ? *text : std::string();
}

void Broadcaster::Emit(const event::Event& ev) {
  std::function<std::string()> path_fn;
  {
    std::lock_guard lock(path_mu_);
    path_fn = session_path_;
  }
  std::string session = path_fn ? path_fn() : std::string();
  std::string text = Stamp(ev, session);
  if (text.empty()) return;  // not serialisable: nobody gets it
  auto shared = std::make_shared<const std::string>(std::move(text));

  std::lock_guard lock(mu_);
  for (auto it = subs_.begin(); it != subs_.end();) {
    Subscription* sub = *it;
    if (sub->queue_.Size() < kQueueSlots) {
      sub->queue_.TrySend(shared);
      ++it;
      continue;
    }
    // Full: the last slot carries the notice, then the stream ends.
    event::Event notice;
    notice.Kind = event::Kind::Notice;
    notice.Level = event::Level::Warn;
    notice.Text = std::string(kFellBehindNotice);
    sub->queue_.TrySend(std::make_shared<const std::string>(Stamp(notice, session)));
    sub->queue_.Close();
    it = subs_.erase(it);
  }
}

std::unique_ptr<Broadcaster::Subscription> Broadcaster::Subscribe() {
  std::unique_ptr<Subscription> sub(new Subscription(*this));
  std::lock_guard lock(mu_);
  if (closed_) {
    sub->queue_.Close();
  } else {
    subs_.insert(sub.get());
  }
  return sub;
}

size_t Broadcaster::Subscribers() const {
  std::lock_guard lock(mu_);
  return subs_.size();
}

void Broadcaster::CloseAll() {
  std::lock_guard lock(mu_);
  closed_ = true;
  for (Subscription* sub : subs_) sub->queue_.Close();
  subs_.clear();
}

void Broadcaster::Remove(Subscription* sub) {
  std::lock_guard lock(mu_);
  if (subs_.erase(sub) > 0) sub->queue_.Close();
}

}  // namespace vusk::serve
