// Replacing, saving, discarding and handing over the conversation: new, clear and resume, the
// one-writer hand-over of the session file, the session path, and the teardown of a session's
// background jobs. Every transition takes the guard first; while it holds no turn starts.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "internal/base/log.h"
#include "internal/base/strings.h"
#include "internal/control/controller.h"
#include "internal/i18n/language.h"
#include "internal/sessionaudit/audit.h"
#include "internal/provider/line_reader.h"
#include "internal/sessionfile/branch_meta.h"
#include "internal/sessionfile/listing.h"
#include "internal/sessionfile/subagent_artifacts.h"
#include "internal/store/sidecar.h"

namespace vusk::control {
namespace {

namespace fs = std::filesystem;

// lstat looks at the name itself, so a link counts as existing even when its target is gone.
bool ExistsNoFollow(const std::string& path) {
  struct stat st {};
  return !TrimSpace(path).empty() && ::lstat(path.c_str(), &st) == 0;
}

// Removes a file, a link or a whole folder; a link is removed, never followed.
Status RemoveAllNoFollow(const std::string& path) {
  // Returns early for an empty path; a path that is already gone is success, which lets a removal
  // be repeated.
  if (path.empty()) return Ok();
  std::error_code ec;
  fs::remove_all(fs::path(path), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Error::New("remove " + path + ": " + ec.message());
  return Ok();
}

}  // namespace

// When both files exist, device and inode decide, so two names linked to one file are the same
// session. Otherwise the normalized paths are compared: "a/./s.jsonl" equals "a/s.jsonl". A blank
// path equals nothing, not even another blank one.
bool SameSessionPath(const std::string& a, const std::string& b) {
  if (TrimSpace(a).empty() || TrimSpace(b).empty()) return false;
  struct stat sa {}, sb {};
  if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0) {
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }
  // Resolves links in the part of the path that exists; if a step fails, it falls back to tidying
  // the path text alone.
  auto norm = [](const std::string& p) {
    std::error_code ec;
    fs::path abs = fs::absolute(p, ec);
    if (ec) return fs::path(p).lexically_normal();
    fs::path real = fs::weakly_canonical(abs, ec);
    return ec ? abs.lexically_normal() : real.lexically_normal();
  };
  return norm(a) == norm(b);
}

SessionDeletionLock& SessionDeletionLock::operator=(SessionDeletionLock&& other) noexcept {
  // The lock already held is given up by closing its descriptor before the other is taken over.
  // Without the self test, assigning a lock to itself would close its own descriptor. The source
  // is left with -1 and closes nothing later.
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SessionDeletionLock::~SessionDeletionLock() {
  if (fd_ >= 0) ::close(fd_);
}

// Tries to take the audit log's lock, which shows whether another controller has the session open.
// Without an audit log there is nothing to hold, and an empty lock is returned as success. The
// caller must keep the result alive while it deletes.
Result<SessionDeletionLock> LockSessionForDeletion(const std::string& session_path) {
  const std::string audit = session_path + ".auditlog";
  // A link or anything but a plain file is no audit log a controller holds; it is only removed.
  const int fd = ::open(audit.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return SessionDeletionLock();
  struct stat st {};
  // Checks the opened descriptor rather than the name, so the answer concerns the very file that
  // would be locked. Thanks to O_NONBLOCK the open above does not hang on a named pipe.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return SessionDeletionLock();
  }
  // Does not wait: a lock held elsewhere is reported at once as a session in use.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because close may change errno.
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return Error::New("session is open elsewhere: " + session_path);
    return SessionDeletionLock();
  }
  return SessionDeletionLock(fd);
}

// Stops at the first failure and clears the cleanup marker last, so a marker set earlier survives
// a partial removal and the work can be repeated. The goal state file is not touched here;
// RemoveDeletedSession handles it.
Status RemoveSessionArtifacts(const std::string& path) {
  if (TrimSpace(path).empty()) return Ok();
  const std::string stem = store::SessionStem(path);
  VUSK_TRY(RemoveAllNoFollow(store::SessionJobsDir(path)));
  // Missing files are fine, as a session need not have each of them.
  for (const std::string& f : {path, path + ".meta", path + ".auditlog", stem + ".acp.json", store::SessionDraft(path)}) {
    std::error_code ec;
    fs::remove(fs::path(f), ec);
    if (ec && ec != std::errc::no_such_file_or_directory) return Error::New("remove " + f + ": " + ec.message());
  }
  VUSK_TRY(RemoveAllNoFollow(stem + ".ckpt"));
  VUSK_TRY(RemoveAllNoFollow(store::SessionSpillDir(path)));
  // Subagent runs of this conversation live beside it, keyed by its file name.
  const fs::path p(path);
  VUSK_TRY(sessionfile::DeleteSubagentsByParent(p.parent_path().string(), p.stem().string()));
  return sessionfile::ClearCleanupPending(path);
}

// Used for a real deletion, where the goal state has to go too. It goes first: if that fails, the
// artifacts and the cleanup marker are still in place for another attempt.
Status RemoveDeletedSession(const std::string& path) {
  if (TrimSpace(path).empty()) return Ok();
  const std::string goal = store::SessionGoalState(path);
  std::error_code ec;
  fs::remove(fs::path(goal), ec);
  if (ec && ec != std::errc::no_such_file_or_directory) return Error::New("remove " + goal + ": " + ec.message());
  return RemoveSessionArtifacts(path);
}

// Finishes removals that were left pending. The operation stored in the marker decides the extent:
// "delete" also removes the goal state, others such as "clear" leave it.
Status ReconcileCleanupPending(const std::string& dir) {
  return sessionfile::ReconcileCleanupPending(
      dir, [](const std::string& session_path, const std::string&, const sessionfile::CleanupPendingMeta& meta) {
        return meta.Operation == "delete" ? RemoveDeletedSession(session_path) : RemoveSessionArtifacts(session_path);
      });
}

// On success feedback_mu_ stays locked and session_transition_ stays set until
// EndSessionTransition; on failure both are as before. Callers therefore create the
// TransitionGuard only after this has succeeded, or the guard would end a transition that never
// began.
Status Controller::BeginSessionTransition(std::string_view action) {
  feedback_mu_.lock();
  std::lock_guard lock(mu_);
  if (running_) {
    // Each refusal has to unlock by hand, since feedback_mu_ is deliberately not held by a scoped
    // lock.
    feedback_mu_.unlock();
    return Error::New("cannot " + std::string(action) + " while a turn is running");
  }
  if (session_transition_) {
    feedback_mu_.unlock();
    return Error::New("cannot " + std::string(action) + " while another session transition is in progress");
  }
  session_transition_ = true;
  HoldTellsForTransition();
  return Ok();
}

// The held-back calls are taken out first, then the flag and the lock are released, and only then
// do they run. A call that itself needs feedback_mu_ or starts a turn would otherwise meet the
// transition it was waiting for.
void Controller::EndSessionTransition() {
  std::vector<std::function<void()>> tells = TakeTellsOfTransition();
  {
    std::lock_guard lock(mu_);
    session_transition_ = false;
  }
  feedback_mu_.unlock();
  for (auto& tell : tells) tell();
}

// A path that yields no id leaves the active job session as it was.
void Controller::SetActiveJobSession(const std::string& path) {
  const std::string id = sessionfile::BranchID(path);
  if (jobs_ && !TrimSpace(id).empty()) jobs_->SetActiveSessionPath(id, path);
}

bool Controller::HasUnfinishedSessionJobs(const std::string& path) {
  const std::string id = sessionfile::BranchID(path);
  return jobs_ && !TrimSpace(id).empty() && jobs_->HasUnfinishedForSession(id);
}

void Controller::ResetPlannerSession() {
  // A runner without a planner, or no runner at all, gives a null pointer from the cast, and
  // nothing happens.
  if (auto* r = dynamic_cast<PlannerSessionResetter*>(runner_.get())) r->ResetPlannerSession();
}

// Steps shared by NewSession and ClearSession once the old conversation is dealt with.
Status Controller::InstallFreshSession(std::string_view reason) {
  // Empty paths detach the audit from the old conversation. This comes before anything is
  // replaced, so a failure leaves the old conversation installed.
  if (Status st = BindSessionAudit(CurrentSession(), "", "", std::nullopt); !st.ok()) {
    return Error::Wrap("close prior session audit", st.error());
  }
  // The hook runs after the transition with its own copy of the pointer, so it does not run under
  // the transition's lock. The end hook is queued before the start hook further down.
  if (hooks_) AfterTransition([hooks = hooks_] { hooks->SessionEnd(Context::Background()); });
  std::vector<provider::Message> seed;
  // Without a system prompt the new conversation starts truly empty, not with a blank system
  // message.
  if (!system_prompt_.empty()) seed.push_back(provider::Message{.Role = "system", .Content = system_prompt_});
  std::string path;
  {
    // The path and the conversation change together: a save never pairs one with the other.
    std::lock_guard swap(session_swap_mu_);
    {
      std::lock_guard lock(mu_);
      // Without a session folder no new name is made and the present path is kept.
      if (!session_dir_.empty()) session_path_ = sessionfile::NewSessionPath(session_dir_, label_);
      path = session_path_;
    }
    executor_->SetSession(std::make_shared<sessionfile::Session>(std::move(seed)));
  }
  RenewSandbox();
  // Jobs, planner, audit and checkpoints are rebound only after the swap, using the path copied
  // under the lock.
  SetActiveJobSession(path);
  ResetPlannerSession();
  QueueSessionAudit("session/created", json::Value{{"reason", std::string(reason)}});
  RebindCheckpoints(path);
  {
    std::lock_guard lock(mu_);
    started_once_ = true;
  }
  if (hooks_) AfterTransition([hooks = hooks_] { hooks->SessionStart(Context::Background()); });
  return Ok();
}

// The old conversation is saved first, and if that fails it stays in place.
Status Controller::NewSession() {
  if (!executor_) return Ok();
  VUSK_TRY(BeginSessionTransition("start a new session"));
  TransitionGuard guard{this};
  VUSK_TRY(SnapshotSession(false));
  return InstallFreshSession("new");
}

// Unlike NewSession this saves nothing, because the old conversation is to be thrown away. With no
// jobs to wait for, its files go before the new session is installed; otherwise a background task
// removes them after the jobs have ended.
Status Controller::ClearSession() {
  if (!executor_) return Ok();
  VUSK_TRY(BeginSessionTransition("clear the session"));
  TransitionGuard guard{this};
  const std::string old = SessionPath();
  // The marker is written before the jobs are stopped, so a process that ends midway still leaves
  // a note for a later start to finish the removal.
  if (HasUnfinishedSessionJobs(old)) VUSK_TRY(sessionfile::MarkCleanupPending(old, "clear"));
  SessionDestroyHandle handle = BeginDestroySession(old);
  if (!handle.Async) {
    if (audit_) {
      // The audit is closed before removal, since its log is among the files to be removed.
      if (Status st = BindSessionAudit(CurrentSession(), "", "", std::nullopt); !st.ok()) {
        // Each way out of this branch calls Finish, otherwise the old session would stay marked as
        // being destroyed.
        handle.Finish();
        return Error::Wrap("close active session audit", st.error());
      }
    }
    if (Status st = RemoveSessionArtifacts(old); !st.ok()) {
      SetAuditError(Error::Wrap("clear session artifacts", st.error()));
      handle.Finish();
      return st;
    }
    handle.Finish();
  }
  VUSK_TRY(InstallFreshSession("clear"));
  if (handle.Async) {
    // The user gets the new session at once; this task has its own copies of the old path and the
    // handle. It removes files only after the jobs have stopped, as a running job could still
    // write to them.
    Spawn([this, old, handle] {
      jobs::TeardownResult r = handle.Wait();
      if (r.HasTimedOut()) {
        if (Status st = sessionfile::MarkCleanupPending(old, "clear"); !st.ok()) {
          Notice("mark cleanup pending failed: " + st.error().Text(), event::Level::Warn);
        }
        // The jobs were cancelled (their processes killed) when the teardown began; what has
        // not ended a little after the grace is left to the process keeper, and the marker
        // has the files removed by a later start.
        if (!handle.WaitAllFor(kCleanupKillWait)) {
          Notice("clear session cleanup left for later: background jobs did not stop", event::Level::Warn);
          handle.Finish();
          return;
        }
      }
      // A successful removal also clears the marker, so nothing is left for a later start.
      if (Status st = RemoveSessionArtifacts(old); !st.ok()) {
        Notice("clear session cleanup failed: " + st.error().Text(), event::Level::Warn);
      }
      handle.Finish();
    });
  }
  return Ok();
}

Status Controller::Resume(std::shared_ptr<sessionfile::Session> session, const std::string& path) {
  return ResumeSession(std::move(session), path, false);
}

// A locked session gets a translated message that it is in use; other errors keep their own text.
std::string ResumeFailureText(const Error& err) {
  if (!err.Has(sessionaudit::kLockedCode)) return err.Text();
  return i18n::M().ResumeSessionInUse;
}

// Adopting a conversation at the path the controller already has installs it all the same
// (that file is the adopted conversation's, so the controller's own content is not saved over
// it); a plain resume of the current path changes nothing.
Status Controller::ResumeSession(std::shared_ptr<sessionfile::Session> session, const std::string& path, bool adopting) {
  VUSK_TRY(BeginSessionTransition("resume a session"));
  TransitionGuard guard{this};
  if (SameSessionPath(SessionPath(), path)) {
    if (!adopting) return Ok();
  } else {
    // The conversation being left is saved before the switch, and a failed save cancels the
    // resume.
    VUSK_TRY(SnapshotSession(false));
  }
  VUSK_TRY(InstallBranchSession(std::move(session), path, "session/switched",
                                json::Value{{"reason", "resume"}}, "bind resumed-session audit"));
  // Comes after the install, because it prunes and saves the conversation that is now current.
  MaybeColdResumePrune(path);
  return Ok();
}

// Shortens old tool results when a conversation is resumed after at least a day. Without stored
// metadata or a time in it the idle time is unknown, so nothing is pruned.
void Controller::MaybeColdResumePrune(const std::string& path) {
  if (disable_cold_resume_prune_ || !executor_ || path.empty() || !prune_) return;
  auto meta = sessionfile::LoadBranchMeta(path);
  if (!meta.ok() || !meta->second || meta->first.UpdatedAt.IsZero()) return;
  // In whole seconds of the stored time: a year far from now would overflow a clock difference.
  const int64_t idle_seconds = Timestamp::FromSystem(sessionfile::MetaNow()).seconds - meta->first.UpdatedAt.seconds;
  // A stored time in the future gives a negative difference and ends here as well.
  if (idle_seconds < 24 * 3600) return;
  Result<int64_t> elided = prune_();
  if (!elided.ok() || *elided == 0) return;
  // Rounded to the nearest minute: 90029 seconds give 1500 minutes, 90031 give 1501.
  const auto minutes = std::chrono::minutes((idle_seconds + 30) / 60);
  Notice("resumed after " + provider::FormatDuration(minutes) + " idle (provider cache expired) — elided " +
         std::to_string(*elided) + " stale tool results to cheapen the cold restart");
  // The shortened history is saved at once. A failure is only logged, since the resume itself has
  // already succeeded.
  if (Status st = SnapshotSession(false); !st.ok()) {
    log::Warn("controller", "post-prune snapshot", {{"err", st.error().Text()}});
  }
}

// Makes the session exist on disk before its first turn and returns its path. A missing path is
// created if there is a session folder; with neither, it fails.
Result<std::string> Controller::PrepareSessionPersistence() {
  VUSK_TRY(BeginSessionTransition("prepare session persistence"));
  TransitionGuard guard{this};
  if (!executor_) return Error::New("session executor unavailable");
  std::string path;
  {
    std::lock_guard lock(mu_);
    if (TrimSpace(session_path_).empty() && !session_dir_.empty()) {
      session_path_ = sessionfile::NewSessionPath(session_dir_, label_);
      // The event carries its path, so a later SetSessionPath, which fills in only empty ones,
      // does not move it to another session.
      pending_audit_.push_back(PendingAuditEvent{session_path_, "session/path-bound", PathBoundData(session_path_)});
    }
    path = std::string(TrimSpace(session_path_));
  }
  if (path.empty()) return Error::New(std::string(kNoSessionPathText));
  // The audit is bound before the first save, so a session whose audit cannot be bound is not
  // written.
  VUSK_TRY(EnsureSessionAuditBound());
  auto session = CurrentSession();
  VUSK_TRY(session->Save(path));
  VUSK_TRY(WriteSessionMeta(path, *session->View(), false));
  return path;
}

// Detaches the audit but leaves session_path_ alone, which is what lets ActivateSessionPersistence
// bind the same file again.
Status Controller::SuspendSessionPersistence() {
  if (Running()) return Error::New("cannot suspend session persistence while a turn is running");
  if (!executor_ || !audit_) return Ok();
  return BindSessionAudit(CurrentSession(), "", "", std::nullopt);
}

Status Controller::ActivateSessionPersistence() {
  if (Running()) return Error::New("cannot activate session persistence while a turn is running");
  const std::string path = SessionPath();
  if (executor_ && audit_ && !path.empty()) {
    VUSK_TRY(BindSessionAudit(CurrentSession(), path, "session/activated", std::nullopt));
  }
  // Saved also when there was no audit to bind, so the file matches the conversation in memory.
  return SnapshotSession(false);
}

// Failures to bind the audit are logged and not returned; the new path stays in force either way.
void Controller::SetSessionPath(const std::string& path) {
  {
    std::lock_guard lock(mu_);
    session_path_ = path;
    // Events without a path take this one; events of other session files stay queued.
    for (PendingAuditEvent& e : pending_audit_) {
      if (e.path.empty()) e.path = path;
    }
  }
  SetActiveJobSession(path);
  RebindCheckpoints(path);
  if (!executor_ || !audit_) return;
  auto session = CurrentSession();
  if (path.empty()) {
    if (Status st = BindSessionAudit(session, "", "", std::nullopt); !st.ok()) {
      log::Error("controller", "detach session audit", {{"err", st.error().Text()}});
    }
    return;
  }
  // Binds at once if there is content to record or a log already exists, even as a dangling link.
  // An empty conversation only queues the event, so merely choosing a path binds no audit.
  if ((session && session->HasContent()) || ExistsNoFollow(path + ".auditlog")) {
    if (Status st = BindSessionAudit(session, path, "session/path-bound", PathBoundData(path)); !st.ok()) {
      log::Error("controller", "bind session audit", {{"err", st.error().Text()}});
    }
    return;
  }
  QueueSessionAudit("session/path-bound", PathBoundData(path));
}

// Starts the teardown and returns the means to wait for it. Without jobs or an id the functions do
// nothing and Async is false, so callers need no special case. The functions own the job port and
// the teardown, and a copied handle works in another task.
SessionDestroyHandle Controller::BeginDestroySession(const std::string& session_path) {
  const std::string id = sessionfile::BranchID(session_path);
  SessionDestroyHandle h{
      .Wait = [] { return jobs::TeardownResult{}; },
      .WaitAll = [] {},
      .WaitAllFor = [](std::chrono::milliseconds) { return true; },
      .Finish = [] {},
      .Async = false};
  if (!jobs_ || TrimSpace(id).empty()) return h;
  auto jobs = jobs_;
  auto teardown = std::make_shared<jobs::SessionTeardown>(jobs->BeginDestroySession(id));
  h.Wait = [jobs, teardown] { return jobs->WaitTeardown(Context::Background(), *teardown, jobs->TeardownGrace()); };
  h.WaitAll = [teardown] {
    for (const Context& done : teardown->DoneChannels()) done.Wait();
  };
  h.WaitAllFor = [teardown](std::chrono::milliseconds limit) {
    // The limit is one budget shared by the jobs, not one for each: with 3000 ms, a first job that
    // takes 2000 leaves 1000 for the next.
    const auto until = std::chrono::steady_clock::now() + limit;
    for (const Context& done : teardown->DoneChannels()) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
      if (left <= std::chrono::milliseconds::zero() || !done.WaitFor(left)) return done.Done();
    }
    return true;
  };
  h.Finish = [jobs, id] { jobs->FinishDestroySession(id); };
  h.Async = teardown->Async();
  return h;
}

bool Controller::IsDestroyingSession(const std::string& session_path) {
  const std::string id = sessionfile::BranchID(session_path);
  return jobs_ && !TrimSpace(id).empty() && jobs_->IsDestroying(id);
}

Status Controller::Compact(const Context& ctx, const std::string& instructions) {
  if (!executor_) return Ok();
  if (!compactor_) return Error::New("compaction is unavailable in this session");
  // Claimed like a turn while the model writes the summary: a turn started meanwhile would be
  // lost when the summary replaces the history. Cancel stops it as it stops a turn.
  auto [cctx, cancel] = Context::WithCancel(ctx);
  {
    std::lock_guard lock(mu_);
    // Tested and claimed under one lock, so neither a turn nor a transition can slip in between.
    // While the claim holds, BeginSessionTransition refuses as well.
    if (running_ || session_transition_) {
      cancel();
      return Error::New(running_
                            ? "cannot compact while a turn is running"
                            : "cannot compact while another session transition is in progress");
    }
    running_ = true;
    cancel_ = cancel;
    canceling_ = false;
  }
  Status st = compactor_(cctx, instructions);
  {
    // The claim is released whether or not the summary succeeded; otherwise no turn could start
    // again.
    std::lock_guard lock(mu_);
    running_ = false;
    cancel_ = nullptr;
    canceling_ = false;
  }
  // Releases the derived context; by now the work is over, so there is nothing left to stop.
  cancel();
  return st;
}

}  // namespace vusk::control
