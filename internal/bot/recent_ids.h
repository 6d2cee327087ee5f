// The ids of the messages an adapter handed over lately. Platforms deliver a message again (a
// reconnect, a cursor they did not take, a retry of their own); a repeat must not run a second
// turn. Bounded: the oldest id goes when a new one would pass the limit. Thread-safe.
//
//   RecentIDs seen(4096);
//   if (seen.Repeated(message_id)) return;  // handed over before
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <set>
#include <string>

namespace vusk::bot {

class RecentIDs {
 public:
  explicit RecentIDs(size_t limit) : limit_(limit == 0 ? 1 : limit) {}

  // Whether `id` was seen before; a new id is remembered. An empty id is never a repeat.
  bool Repeated(const std::string& id);

 private:
  const size_t limit_;
  std::mutex mu_;
  std::set<std::string> ids_;
  std::deque<std::string> order_;  // oldest first
};

}  // namespace vusk::bot
