#include "internal/serve/broadcaster.h"

#include <algorithm>

#include "internal/base/json.h"
#include "internal/eventwire/wire.h"

namespace vusk::serve {
namespace {

// The text a delta adds: a text or reasoning delta carries it in one of its two texts, tool
// progress in its output. Null for an event that never joins another.
template <typename Ev>
auto DeltaOf(Ev& ev) -> decltype(&ev.Text) {
  switch (ev.Kind) {
    case event::Kind::Text:
    case event::Kind::Reasoning:
      if (ev.Reasoning.empty()) return &ev.Text;
      return ev.Text.empty() ? &ev.Reasoning : nullptr;
    case event::Kind::ToolProgress: return &ev.Tool.Output;
    default: return nullptr;
  }
}

// `next` continues `last`: the same kind of delta in the same field, of the same tool call.
bool Continues(const event::Event& last, const event::Event& next) {
  if (last.Kind != next.Kind || last.Reasoning.empty() != next.Reasoning.empty()) return false;
  if (next.Kind == event::Kind::ToolProgress) {
    return last.Tool.ID == next.Tool.ID && last.Tool.Name == next.Tool.Name && last.Tool.ParentID == next.Tool.ParentID;
  }
  return true;
}

}  // namespace

size_t Broadcaster::Subscription::EntryBytes(const Entry& e) {
  size_t n = e.text ? e.text->size() : 0;
  if (e.delta) n += DeltaOf(*e.delta)->size();
  if (e.joined) n += DeltaOf(*e.joined)->capacity();
  return n;
}

namespace {

event::Event FellBehindNotice() {
  event::Event notice;
  notice.Kind = event::Kind::Notice;
  notice.Level = event::Level::Warn;
  notice.Text = std::string(kFellBehindNotice);
  return notice;
}

}  // namespace

Broadcaster::Subscription::~Subscription() { Unsubscribe(); }

std::vector<WireText> Broadcaster::Subscription::TakeAll(std::chrono::steady_clock::duration timeout,
                                                         size_t max_bytes) {
  std::deque<Entry> taken;
  {
    std::unique_lock lock(mu_);
    const bool waited = queue_.empty();
    cv_.wait_for(lock, timeout, [&] { return !queue_.empty() || closed_; });
    // A reader woken by a delta gathers the deltas of a few milliseconds: one write per reader
    // per burst instead of one per delta. Anything else goes out at once, and a reader that
    // was behind has had its deltas joined already.
    if (waited && !closed_ && !queue_.empty() && queue_.front().is_delta && bytes_ < kCoalesceBytes) {
      cv_.wait_for(lock, kCoalesceTime, [&] { return closed_ || bytes_ >= kCoalesceBytes || !AllDeltasLocked(); });
    }
    size_t took = 0;
    while (!queue_.empty() && (taken.empty() || took + EntryBytes(queue_.front()) <= max_bytes)) {
      took += EntryBytes(queue_.front());
      taken.push_back(std::move(queue_.front()));
      queue_.pop_front();
    }
    bytes_ = queue_.empty() || took > bytes_ ? 0 : bytes_ - took;
    progress_ = owner_.now_();
  }
  // Joined deltas are written out here, on the reader's thread and outside every lock.
  std::vector<WireText> out;
  out.reserve(taken.size());
  for (Entry& e : taken) {
    if (e.joined) {
      std::string text = Stamp(*e.joined, e.session);
      if (!text.empty()) out.push_back(std::make_shared<const std::string>(std::move(text)));
    } else if (e.text) {
      out.push_back(std::move(e.text));
    }
  }
  return out;
}

void Broadcaster::Subscription::Progressed() {
  std::lock_guard lock(mu_);
  progress_ = owner_.now_();
}

bool Broadcaster::Subscription::Ended() const {
  std::lock_guard lock(mu_);
  return closed_ && queue_.empty();
}

void Broadcaster::Subscription::Unsubscribe() { owner_.Remove(this); }

bool Broadcaster::Subscription::AllDeltasLocked() const {
  return std::all_of(queue_.begin(), queue_.end(), [](const Entry& e) { return e.is_delta; });
}

bool Broadcaster::Subscription::MayGrowLocked(size_t more, Clock::time_point now) const {
  if (bytes_ + more <= kQueueBytes) return true;
  return bytes_ + more <= kHardQueueBytes && now - progress_ < kStallLimit;
}

bool Broadcaster::Subscription::JoinLocked(const event::Event& next, const std::string& session,
                                           Clock::time_point now) {
  if (queue_.empty()) return false;
  Entry& last = queue_.back();
  const event::Event* held = last.joined ? last.joined.get() : last.delta.get();
  if (held == nullptr || last.session != session || !Continues(*held, next)) return false;
  const std::string& more = *DeltaOf(next);
  const size_t have = DeltaOf(*held)->size();
  const size_t need = have + more.size();
  if (need > kJoinBytes) return false;
  // The copy replaces the event and its text (written again when it is taken); its room grows
  // as a string grows, by doubling.
  const size_t room = last.joined ? DeltaOf(*last.joined)->capacity() : have;
  const size_t before = EntryBytes(last);
  const size_t after = need <= room ? room : std::max(2 * room, need);
  if (after > before && !MayGrowLocked(after - before, now)) return false;
  if (!last.joined) {
    last.joined = std::make_shared<event::Event>(*last.delta);
    last.delta.reset();
    last.text.reset();
  }
  *DeltaOf(*last.joined) += more;
  const size_t now_bytes = bytes_ - before + EntryBytes(last);
  wake_ = bytes_ < kCoalesceBytes && now_bytes >= kCoalesceBytes;
  bytes_ = now_bytes;
  return true;
}

void Broadcaster::Subscription::SealLastLocked() {
  if (queue_.empty() || !queue_.back().delta) return;
  Entry& last = queue_.back();
  bytes_ -= EntryBytes(last);
  last.delta.reset();
  bytes_ += EntryBytes(last);
}

bool Broadcaster::Subscription::OfferLocked(const WireText& text, const std::shared_ptr<const event::Event>& delta,
                                            const std::string& session, Clock::time_point now) {
  wake_ = false;
  if (closed_) return false;
  // Behind: the reader has not taken the delta before this one yet, so this one joins it.
  if (delta && JoinLocked(*delta, session, now)) return true;
  SealLastLocked();
  Entry entry{text, delta != nullptr, delta, nullptr, session};
  const size_t more = EntryBytes(entry);
  if (!MayGrowLocked(more, now)) {
    // The notice goes in over the bound on purpose: it is the last entry, then the stream ends.
    queue_.push_back({std::make_shared<const std::string>(Stamp(FellBehindNotice(), session)), false, nullptr,
                      nullptr, session});
    CloseLocked();
    return false;
  }
  // The reader waits only for an empty queue to fill, for a coalescing burst to reach its
  // size, or for something that is not a delta; every other event finds it awake or due.
  wake_ = queue_.empty() || !delta || (bytes_ < kCoalesceBytes && bytes_ + more >= kCoalesceBytes);
  if (queue_.empty()) progress_ = now;  // the reader's wait starts now
  queue_.push_back(std::move(entry));
  bytes_ += more;
  return true;
}

void Broadcaster::Subscription::CloseLocked() {
  closed_ = true;
  cv_.notify_all();
}

void Broadcaster::SetSessionPathFn(std::function<std::string()> fn) {
  std::lock_guard lock(path_mu_);
  session_path_ = std::move(fn);
}

std::string Broadcaster::Stamp(const event::Event& ev, const std::string& session) {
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
  std::shared_ptr<const event::Event> delta;
  if (DeltaOf(ev) != nullptr) delta = std::make_shared<const event::Event>(ev);

  const Clock::time_point now = now_();
  std::lock_guard lock(mu_);
  for (auto it = subs_.begin(); it != subs_.end();) {
    Subscription* sub = *it;
    bool kept, wake;
    {
      std::lock_guard sub_lock(sub->mu_);
      kept = sub->OfferLocked(shared, delta, session, now);
      wake = sub->wake_;
    }
    // Signalled after its lock is released, so the woken reader does not block on it at once;
    // the subscription cannot go while mu_ is held.
    if (wake) sub->cv_.notify_one();
    it = kept ? std::next(it) : subs_.erase(it);
  }
}

std::unique_ptr<Broadcaster::Subscription> Broadcaster::Subscribe() {
  std::unique_ptr<Subscription> sub(new Subscription(*this));
  std::lock_guard lock(mu_);
  if (closed_) {
    std::lock_guard sub_lock(sub->mu_);
    sub->CloseLocked();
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
  for (Subscription* sub : subs_) {
    std::lock_guard sub_lock(sub->mu_);
    sub->CloseLocked();
  }
  subs_.clear();
}

void Broadcaster::Remove(Subscription* sub) {
  std::lock_guard lock(mu_);
  if (subs_.erase(sub) > 0) {
    std::lock_guard sub_lock(sub->mu_);
    sub->CloseLocked();
  }
}

}  // namespace vusk::serve
