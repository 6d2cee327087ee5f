// The answer a tab's child is streaming now, as the page was sent it: the text and reasoning of
// the model's current message since its turn started or its last message, tool call or steer
// ended. A page loaded again mid-answer (its web process died) gets it with the history, so
// it shows the answer from its first line, and the events numbered up to it are not drawn twice.
//
//   payload["seq"] = answers.Note(tab_id, payload);   // for every event bridged to the page
//   RunningAnswer now = answers.Snapshot(tab_id);     // before the child's history is read
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "internal/base/json.h"

namespace vusk::desktop {

struct RunningAnswer {
  uint64_t seq = 0;         // the number of the last event noted for the tab
  bool streaming = false;   // a turn runs
  std::string text;
  std::string reasoning;
};

class RunningAnswers {
 public:
  // Notes one event of the tab's child (its wire form) and returns its number, from 1.
  uint64_t Note(const std::string& tab_id, const json::Value& payload);
  // The turn ended without a last event of its own (its child ended or was stopped).
  void End(const std::string& tab_id);
  RunningAnswer Snapshot(const std::string& tab_id) const;
  // The tab left the registry.
  void Forget(const std::string& tab_id);

 private:
  mutable std::mutex mu_;  // guards answers_
  std::map<std::string, RunningAnswer> answers_;
};

}  // namespace vusk::desktop
