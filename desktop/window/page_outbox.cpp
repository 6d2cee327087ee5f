/*
 * Carries events from producer threads into the page in batches. Push folds or queues an event and
 * schedules Send if none is under way; Send swaps the queue out and runs it as one script; Sent,
 * called when that script ends, calls Send again until the queue is empty.
 */
#include "desktop/window/page_outbox.h"

#include <chrono>

#include "desktop/account/runtime_events.h"

namespace vusk::desktop {
namespace {

// A page that stopped running scripts (hung, reloading) must not hold a producer for ever.
constexpr auto kRoomWait = std::chrono::seconds(10);

}  // namespace

void PageOutbox::Push(const std::string& name, const json::Value& payload) {
  std::unique_lock lock(mu_);
  if (closed_) return;
  if (!pending_.empty() && mergeStreamDelta(pending_.back().first, pending_.back().second, name, payload)) return;
  if (!g_main_context_is_owner(g_main_context_default())) {
    room_.wait_for(lock, kRoomWait, [&] { return closed_ || pending_.size() < kMaxPending; });
    if (closed_) return;
    // The wait released the lock, so the last entry may be a different one now. After a timeout
    // the event is queued all the same, past kMaxPending.
    if (!pending_.empty() && mergeStreamDelta(pending_.back().first, pending_.back().second, name, payload)) return;
  }
  pending_.emplace_back(name, payload);
  // Stays true through the whole Send and Sent chain. Send clears it under the same lock that
  // finds the queue empty, so an event pushed meanwhile is never left without a sender.
  if (std::exchange(sending_, true)) return;
  g_idle_add_full(G_PRIORITY_DEFAULT, +[](gpointer self) -> gboolean {
    static_cast<PageOutbox*>(self)->Send();
    return G_SOURCE_REMOVE;
  }, this, nullptr);
}

void PageOutbox::Send() {
  std::deque<std::pair<std::string, json::Value>> batch;
  {
    std::lock_guard lock(mu_);
    if (closed_ || pending_.empty()) {
      sending_ = false;
      return;
    }
    batch.swap(pending_);
  }
  room_.notify_all();
  std::string script;
  for (const auto& [name, payload] : batch) {
    auto n = json::Write(json::Value(name));
    auto p = json::Write(payload);
    if (!n.ok() || !p.ok()) continue;
    script += "window.__vuskEmit && window.__vuskEmit(" + *n + "," + *p + ");";
  }
  script += "true";
  webkit_web_view_evaluate_javascript(view_, script.c_str(), -1, nullptr, nullptr, nullptr, &PageOutbox::Sent, this);
}

void PageOutbox::Sent(GObject* view, GAsyncResult* result, gpointer self) {
  // The outcome is the page's own (a listener's fault is caught there).
  if (JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(view), result, nullptr)) {
    g_object_unref(value);
  }
  static_cast<PageOutbox*>(self)->Send();
}

void PageOutbox::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    pending_.clear();
  }
  room_.notify_all();
}

}  // namespace vusk::desktop
