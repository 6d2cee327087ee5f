// The controller's keeper of a running turn (agent::TurnKeeper): before each request the
// conversation is saved; a draft of the answer is written beside the session file as soon as
// the answer shows text, then follows it at most every kDraftPeriod, and goes once the turn's
// messages are saved. A process killed in between leaves the question on disk and the draft beside it, which
// the next controller to hold the session folds in (Controller::FoldLeftDraft).
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/agent/agent.h"
#include "internal/sessionfile/draft.h"

namespace vusk::control {

class Controller;

inline constexpr std::chrono::milliseconds kDraftPeriod{500};

class TurnDraftKeeper final : public agent::TurnKeeper {
 public:
  explicit TurnDraftKeeper(std::weak_ptr<Controller> controller) : controller_(std::move(controller)) {}

  Status BeforeRequest() override;
  void Streamed(std::string_view piece) override;
  void TurnEnded() override;
  // Writes text that came after the last write: the turn's ticker calls it every kDraftPeriod,
  // so the end of an answer that pauses is on disk too.
  void FlushPending();
  // After a save that wrote at least `saved` messages to `path`: a draft of a turn that ended
  // is no longer needed once the file holds more than what the draft followed.
  void Saved(const std::string& path, size_t saved);

 private:
  // Starts the turn's draft beside the session file at `path`.
  Status BeginDraft(Controller& c, const std::string& path);
  void ForgetLocked();
  void WriteLocked();

  std::weak_ptr<Controller> controller_;
  std::mutex mu_;  // guards the fields below
  std::string path_;  // the session file the draft is beside; empty: none
  sessionfile::Draft draft_;
  bool ended_ = false;
  bool pending_ = false;  // text the draft on disk does not hold yet
  bool on_disk_ = false;  // a draft of this turn was written beside path_
  bool this_request_ = false;  // ... and of the answer to the current request
  std::chrono::steady_clock::time_point written_;
};

}  // namespace vusk::control
