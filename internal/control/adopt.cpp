// A controller taking over a session path or a conversation that it did not load itself: a
// fresh controller's first path, a replacing controller adopting the old one's conversation,
// and a controller prepared in the background that holds the conversation in memory only until
// the old one lets go of the file (one writer of a session file and its audit log at a time).
#include "internal/base/strings.h"
#include "internal/control/controller.h"
#include "internal/sessionfile/listing.h"

namespace vusk::control {

void Controller::EnsureSessionPath() {
  std::string path;
  {
    std::lock_guard lock(mu_);
    if (!session_path_.empty() || session_dir_.empty()) return;
    path = sessionfile::NewSessionPath(session_dir_, label_);
  }
  SetSessionPath(path);
}

Status Controller::AdoptHistory(std::vector<provider::Message> messages, const std::string& path) {
  if (!messages.empty()) return ResumeSession(std::make_shared<sessionfile::Session>(std::move(messages)), path, true);
  if (path.empty()) return Ok();
  // Like a resume, never under a running turn: its saves would go to two files.
  VUSK_TRY(BeginSessionTransition("adopt a session path"));
  TransitionGuard guard{this};
  SetSessionPath(path);
  return Ok();
}

Status Controller::StageHistoryForPersistenceTransfer(const std::vector<provider::Message>& messages,
                                                      const std::string& path) {
  if (!executor_) return Error::New("session executor unavailable");
  // The transition guard keeps a turn from starting while the conversation is swapped.
  VUSK_TRY(BeginSessionTransition("stage history"));
  TransitionGuard guard{this};
  if (TrimSpace(path).empty()) return Error::New("session path is required");
  {
    // The path and the conversation change together: a save never pairs one with the other.
    std::lock_guard swap(session_swap_mu_);
    {
      std::lock_guard lock(mu_);
      session_path_ = path;
      for (PendingAuditEvent& e : pending_audit_) {
        if (e.path.empty()) e.path = path;
      }
      pending_audit_.push_back(PendingAuditEvent{path, "session/path-bound", PathBoundData(path)});
      audit_err_.reset();
    }
    executor_->SetSession(std::make_shared<sessionfile::Session>(messages));
  }
  ResetPlannerSession();
  SetActiveJobSession(path);
  RebindCheckpoints(path);
  return Ok();
}

}  // namespace vusk::control
