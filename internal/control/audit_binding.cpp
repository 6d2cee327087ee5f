// Binding the session's audit log and the queue of events that wait for their session file.
// The queue never loses or reorders events: events of another session file stay queued, in
// place, until a binding for their path.
#include "internal/control/controller.h"
#include "internal/fileutil/oserror.h"

namespace vusk::control {

// Takes mu_ itself; FlushPendingSessionAudit already holds the lock when it fails and so writes
// audit_err_ directly.
void Controller::SetAuditError(std::optional<Error> err) {
  std::lock_guard lock(mu_);
  audit_err_ = std::move(err);
}

std::optional<Error> Controller::SessionAuditError() const {
  std::optional<Error> err;
  {
    std::lock_guard lock(mu_);
    err = audit_err_;
  }
  // A full disk is over once space is freed: unless the log itself gave up, the next turn tries
  // again (the log took back what it could not write).
  if (err && fileutil::DiskFull(*err)) {
    // The lock is released by now, and only the copy is examined. Returning nullopt hides the
    // disk-full error from this caller but leaves audit_err_ set; a later successful binding
    // clears it.
    auto session = CurrentSession();
    if (!session || !session->AuditError()) return std::nullopt;
  }
  return err;
}

// The order fixes what the log holds: session and runner are bound first, then waiting events are
// written, and the event named by `type` comes last. Success clears the stored error, and any
// failing step leaves its own.
Status Controller::BindSessionAudit(const std::shared_ptr<sessionfile::Session>& session, const std::string& path,
                                    std::string_view type, const std::optional<json::Value>& data) {
  if (!audit_ || !session) return Ok();
  if (Status st = session->BindAudit(audit_, path); !st.ok()) {
    SetAuditError(st.error());
    return st;
  }
  auto* binder = dynamic_cast<RunnerAuditBinder*>(runner_.get());
  // An empty path detaches the runner and returns before the flush, so queued events keep waiting.
  if (path.empty()) {
    if (binder) {
      if (Status st = binder->BindAudit(nullptr); !st.ok()) {
        SetAuditError(st.error());
        return st;
      }
    }
    SetAuditError(std::nullopt);
    return Ok();
  }
  if (binder) {
    if (Status st = binder->BindAudit(audit_); !st.ok()) {
      SetAuditError(st.error());
      return st;
    }
  }
  VUSK_TRY(FlushPendingSessionAudit(session, path));
  if (!type.empty()) {
    if (Status st = session->AppendAudit(type, data.value_or(json::Value::object())); !st.ok()) {
      SetAuditError(st.error());
      return st;
    }
  }
  SetAuditError(std::nullopt);
  return Ok();
}

Status Controller::FlushPendingSessionAudit(const std::shared_ptr<sessionfile::Session>& session,
                                            const std::string& path) {
  std::vector<PendingAuditEvent> taken;
  {
    std::lock_guard lock(mu_);
    // Swapping the queue out lets the appends run without mu_. Events queued meanwhile collect in
    // the emptied queue and are joined on behind the older ones.
    taken.swap(pending_audit_);
  }
  std::vector<PendingAuditEvent> aside;
  for (size_t i = 0; i < taken.size(); ++i) {
    if (taken[i].path != path) {
      aside.push_back(std::move(taken[i]));
      continue;
    }
    Status st = session->AppendAudit(taken[i].type, taken[i].data.value_or(json::Value::object()));
    if (!st.ok()) {
      // The failed event and all after it go back. With A1, B1, A2, B2 queued and A2 failing for
      // path A, the queue becomes B1, A2, B2, then newer events; A1 is already written and is not
      // repeated.
      for (size_t j = i; j < taken.size(); ++j) aside.push_back(std::move(taken[j]));
      std::lock_guard lock(mu_);
      aside.insert(aside.end(), std::make_move_iterator(pending_audit_.begin()),
                   std::make_move_iterator(pending_audit_.end()));
      pending_audit_ = std::move(aside);
      audit_err_ = st.error();
      return st;
    }
  }
  std::lock_guard lock(mu_);
  aside.insert(aside.end(), std::make_move_iterator(pending_audit_.begin()),
               std::make_move_iterator(pending_audit_.end()));
  pending_audit_ = std::move(aside);
  return Ok();
}

// A recorded error is returned before any binding is tried. Without a session or a path the answer
// is Ok, and events stay queued until a path is known.
Status Controller::EnsureSessionAuditBound() {
  if (!audit_ || !executor_) return Ok();
  if (auto err = SessionAuditError()) return *err;
  auto session = CurrentSession();
  if (!session) return Ok();
  if (session->HasAudit()) {
    if (auto err = session->AuditError()) return *err;
    return Ok();
  }
  const std::string path = SessionPath();
  if (path.empty()) return Ok();
  return BindSessionAudit(session, path, "session/activated", std::nullopt);
}

Status Controller::RecordOrQueueSessionAudit(std::string_view type, const std::optional<json::Value>& data) {
  if (!audit_ || !executor_) return Ok();
  auto session = CurrentSession();
  if (session && session->HasAudit()) return AppendSessionAudit(type, data);
  // Queueing comes before binding, so the flush inside BindSessionAudit can write this event ahead
  // of "session/activated". If binding fails, the event is still in the queue.
  QueueSessionAudit(type, data);
  return EnsureSessionAuditBound();
}

Status Controller::AppendSessionAudit(std::string_view type, const std::optional<json::Value>& data) {
  if (!audit_ || !executor_) return Ok();
  auto session = CurrentSession();
  if (!session) return Ok();
  Status st = session->AppendAudit(type, data.value_or(json::Value::object()));
  // Storing the error makes the next EnsureSessionAuditBound report it, even though this caller
  // also receives it.
  if (!st.ok()) SetAuditError(st.error());
  return st;
}

void Controller::QueueSessionAudit(std::string_view type, const std::optional<json::Value>& data) {
  std::lock_guard lock(mu_);
  // The path is read under the same lock as the push, so the event is tied to the session file
  // current at this moment, whatever is opened later.
  pending_audit_.push_back(PendingAuditEvent{session_path_, std::string(type), data});
}

}  // namespace vusk::control
