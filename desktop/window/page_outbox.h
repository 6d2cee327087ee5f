// The window events on their way into the page. Each event used to be a script of its own on
// the window's main loop, so a child's flood of deltas (hundreds of thousands a second) filled
// memory and left no time for the page's calls. Here events wait in one bounded list, in which
// consecutive deltas of one stream fold together; the list goes to the page as one script, and
// the next leaves only once the page ran the last. A producer waits while the list is full, so
// a flood slows down its source instead of growing without end.
#pragma once

#include <webkit2/webkit2.h>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "internal/base/json.h"

namespace vusk::desktop {

class PageOutbox {
 public:
  static constexpr size_t kMaxPending = 512;

  explicit PageOutbox(WebKitWebView* view) : view_(view) {}
  PageOutbox(const PageOutbox&) = delete;
  PageOutbox& operator=(const PageOutbox&) = delete;

  // Any thread. On the main loop's own thread it never waits (the wait would be for itself).
  void Push(const std::string& name, const json::Value& payload);
  // The window is going: nothing more is sent and no producer waits any longer.
  void Close();

 private:
  void Send();  // on the main loop: everything pending as one script
  static void Sent(GObject* view, GAsyncResult* result, gpointer self);

  WebKitWebView* view_;
  std::mutex mu_;  // guards the fields below
  std::condition_variable room_;
  std::deque<std::pair<std::string, json::Value>> pending_;
  bool sending_ = false;  // a script is on its way, or one is scheduled
  bool closed_ = false;
};

}  // namespace vusk::desktop
