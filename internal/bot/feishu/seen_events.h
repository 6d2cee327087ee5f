// The de-duplication set of platform event ids: the newest `limit` ids, optionally kept in a
// file (one id a line, "-id" for one given back) so that it outlives a restart. Thread-safe.
//
//   SeenEvents seen(10000);
//   seen.Persist(path);              // once, before use
//   if (seen.Mark(event_id)) return;  // a repeat
#pragma once

#include <deque>
#include <mutex>
#include <set>
#include <string>

namespace vusk::bot::feishu {

class SeenEvents {
 public:
  explicit SeenEvents(size_t limit);
  // Loads the ids the file holds and appends each new one to it; an empty path keeps them in
  // memory only.
  void Persist(std::string path);
  // True when the id was seen before; an empty id is never seen.
  bool Mark(const std::string& id);
  // Lets the id count as new again (its event could not be taken and will come again).
  void Forget(const std::string& id);

 private:
  void insertLocked(const std::string& id);
  void appendLocked(const std::string& line);

  const size_t limit_;
  std::mutex mu_;  // guards everything below
  std::string path_;
  std::set<std::string> ids_;
  std::deque<std::string> order_;
  size_t lines_ = 0;  // lines the file holds
};

}  // namespace vusk::bot::feishu
