/*
 * Runs background jobs on threads of their own and carries them from start to final record.
 * StartForSession registers a job under mu_, opens its log and spawns RunTask, plus MonitorStalled
 * when a stall threshold is set. Output arrives through JobWriterImpl under the job's own lock;
 * RunTask then settles the status, closes the log, writes the metadata, queues a note and signals
 * done last. Closing cancels the root context that the jobs' contexts derive from, then relies on
 * the count of live tasks to know when the temporary folder can go.
 */
#include "internal/jobs/manager.h"

#include <execinfo.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/base/format.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/remove_tree.h"
#include "internal/jobs/job.h"
#include "internal/jobs/scope.h"
#include "internal/jobs/temp_root.h"
#include "internal/provider/line_reader.h"
#include "internal/store/private_files.h"

namespace vusk::jobs {
namespace {

// The stack of the task that caught an escaped failure, for the job's error text.
std::string StackText() {
  void* frames[32];
  int n = backtrace(frames, 32);
  // The symbol array and its strings are one malloc block, so the single free below releases them
  // all. When that allocation fails the pointer is null, the loop is skipped and the text stays
  // empty.
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; names != nullptr && i < n; ++i) {
    if (i > 0) out += "\n";
    out += names[i];
  }
  free(names);
  return out;
}

// Opens (truncating) the log of a new job in `dir`; fills paths, descriptor and error. The
// folder is private and made without following links; so is the log.
void OpenArtifact(const std::string& dir, Job& job) {
  if (dir.empty()) {
    job.artifact_err = "artifact directory unavailable";
    return;
  }
  Result<int> dir_fd = store::OpenPrivateDir(dir);
  if (!dir_fd.ok()) {
    // No paths either: the metadata must not be written through a link.
    job.artifact_err = dir_fd.error().Text();
    return;
  }
  // The log of a job of an earlier run that died before it wrote its record has no record to
  // count it by, so its number comes round again: it gets a fresh name and is never truncated.
  const std::string name = FreeNameIn(dir, job.ID + ".log");
  // Both paths are set before the open, so a job whose open fails still has them, unlike one that
  // left through the returns above.
  job.artifact_path = dir + "/" + name;
  job.artifact_meta_path = dir + "/" + job.ID + ".json";
  int fd = openat(*dir_fd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                  0600);
  // Saved before close, which may overwrite errno, so that the error text tells why the open
  // failed.
  const int err = errno;
  close(*dir_fd);
  if (fd < 0) {
    job.artifact_err = fileutil::OsError("open", job.artifact_path, err).Text();
    return;
  }
  job.artifact_fd = fd;
  job.log_opened = true;
}

}  // namespace

// The writer a job's run function gets: every byte goes to the tail and the log.
class JobWriterImpl : public tool::JobWriter {
 public:
  JobWriterImpl(std::shared_ptr<Job> job, std::shared_ptr<Clock> clock)
      : job_(std::move(job)), clock_(std::move(clock)) {}
  void Write(std::string_view bytes) override {
    const int64_t now = clock_->NowMillis();
    std::lock_guard lock(job_->mu);
    job_->activity_at = now;
    appendTail(job_->tail, bytes, kDefaultTailBytes);
    job_->written += static_cast<int64_t>(bytes.size());
    // tail_base is the offset, in all the output so far, of the tail's first byte: with 70000
    // bytes written and 65536 still in the tail it is 4464. It has to be recomputed whenever
    // written or the tail changes.
    job_->tail_base = job_->written - static_cast<int64_t>(job_->tail.size());
    AppendLog(*job_, bytes);
  }

 private:
  std::shared_ptr<Job> job_;
  std::shared_ptr<Clock> clock_;
};

// Options write the manager's fields without a lock. That works because NewManager applies them
// before it hands the manager out, when no task exists yet that could read them. A null clock
// keeps the system clock.
Option WithClock(std::shared_ptr<Clock> clock) {
  return [clock](Manager& m) {
    if (clock) m.clock_ = clock;
  };
}

Option WithStalledWarningAfter(std::chrono::milliseconds d) {
  return [d](Manager& m) {
    if (d.count() > 0) m.stalled_warning_ = d;
  };
}

Option WithTeardownGrace(std::chrono::milliseconds d) {
  return [d](Manager& m) {
    if (d.count() > 0) m.teardown_grace_ = d;
  };
}

std::shared_ptr<Manager> NewManager(event::SinkPtr sink, std::vector<Option> options) {
  // The destructor joins every job's task; one that ignores its cancellation must not hold up
  // whoever lets go of the manager, so the destructor then runs on a clean-up thread.
  std::shared_ptr<Manager> m(new Manager(std::move(sink)), [](Manager* p) {
    // When the tasks end in time, the delete here has only finished threads to join and does not
    // block for long.
    if (p->CancelAndWaitIdle(kReleaseWait)) {
      delete p;
      return;
    }
    // The last shared reference is already gone, so the thread takes the raw pointer and becomes
    // its sole owner.
    std::thread([p] { delete p; }).detach();
  });
  for (const Option& option : options) {
    if (option) option(*m);
  }
  return m;
}

std::string DisplayName(const std::string& id, const std::string& label) {
  return label.empty() ? id : id + " (" + label + ")";
}

Manager::Manager(event::SinkPtr sink)
    : sink_(sink ? std::move(sink) : event::Discard()), root_(Context::Background()) {
  auto [root, cancel] = Context::WithCancel(Context::Background());
  root_ = root;
  cancel_root_ = cancel;
  std::error_code ec;
  const std::filesystem::path parent = std::filesystem::temp_directory_path(ec);
  // If the system names no temporary directory, temp_parent_ stays empty and TempRoot returns ""
  // from then on.
  if (!ec) temp_parent_ = parent.string();
}

// The release store at the end pairs with the acquire loads in ArtifactDirLocked and
// RemoveTempRootLocked, which look at the result without forcing the folder to be made. The flag
// is set after a failed attempt too, so it means "decided", and readers must still test the path
// for being empty.
const std::string& Manager::TempRoot() const {
  std::call_once(temp_root_once_, [this] {
    if (!temp_parent_.empty()) {
      // What a process killed outright left behind goes first; a live process's folder stays.
      (void)SweepDeadTempRoots(temp_parent_);
      OwnedTempRoot made = MakeTempRoot(temp_parent_);
      temp_root_ = std::move(made.path);
      temp_root_lock_ = std::move(made.lock);
    }
    temp_root_made_.store(true, std::memory_order_release);
  });
  return temp_root_;
}

Manager::~Manager() {
  CloseAsync();
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    tasks.swap(tasks_);
  }
  // Done after tasks_mu_ is released: a task takes that mutex for its last step, so joining it
  // with the mutex held would deadlock.
  tasks.clear();  // joins every task
  RemoveTempRootWhenIdle();
}

void Manager::Emit(const std::string& text, event::Level level) {
  event::Event ev;
  ev.Kind = event::Kind::Notice;
  ev.Text = text;
  ev.Level = level;
  sink_->Emit(ev);
}

void Manager::EmitIfActive(const std::string& session, const std::string& text,
                           event::Level level) {
  std::string active;
  {
    std::lock_guard lock(mu_);
    active = active_;
  }
  std::string s = TrimText(session);
  // Drops the notice only when both sessions are named and differ: with "s1" active, a job of "s2"
  // is silent, while a job of no session is still announced.
  if (!active.empty() && !s.empty() && active != s) return;
  Emit(text, level);
}

void Manager::SetActiveSession(const std::string& session) {
  std::lock_guard lock(mu_);
  // Stored trimmed because the checks compare it for equality with trimmed session names.
  active_ = TrimText(session);
}

// Requires mu_, which guards artifact_dirs_. A bound folder wins, even before the check of the
// name; a binding to blank text counts as none. Otherwise session "s1" gets the folder s1 under
// the temporary root, and the empty session gets "default". An empty result means that there is no
// folder to use.
std::string Manager::ArtifactDirLocked(const std::string& session, bool make) const {
  std::string s = TrimText(session);
  if (!s.empty()) {
    auto bound = artifact_dirs_.find(s);
    if (bound != artifact_dirs_.end() && !TrimText(bound->second).empty()) return bound->second;
  }
  // A session identifier is a file's base name; anything else must not steer the log out of
  // the manager's folder.
  if (s == "." || s == ".." || s.find('/') != std::string::npos) return "";
  if (!make && !temp_root_made_.load(std::memory_order_acquire)) return "";
  const std::string& root = TempRoot();
  if (root.empty()) return "";
  return root + "/" + (s.empty() ? std::string("default") : s);
}

tool::JobInfo Manager::StartForSession(const std::string& session, const std::string& kind,
                                       const std::string& label, tool::JobRunFunc run) {
  const std::string s = TrimText(session);
  std::shared_ptr<Job> job;
  {
    std::lock_guard lock(mu_);
    // One counter serves all kinds and sessions, so a "bash-1" may be followed by a "task-2", and
    // the number alone tells two jobs of this manager apart.
    ++seq_;
    job = std::make_shared<Job>(kind + "-" + std::to_string(seq_), kind, label, s);
    // Derived from root_, so cancelling the root also cancels this job.
    auto [ctx, cancel] = Context::WithCancel(root_);
    job->ctx = ctx;
    job->cancel = cancel;
    // Derived from the background context and not from root_: cancelling the manager must not make
    // a job look finished while its function still runs. RunTask ends this signal.
    auto [done, set_done] = Context::WithCancel(Context::Background());
    job->done = done;
    job->set_done = set_done;
    int64_t now = clock_->NowMillis();
    job->status = std::string(tool::kJobRunning);
    job->started_at = now;
    job->activity_at = now;
    // The folder is chosen and the log opened under one hold of mu_, so the session's binding
    // cannot change in between. The job's own lock is not needed, since no other thread can reach
    // the job before it enters jobs_.
    OpenArtifact(ArtifactDirLocked(s), *job);
    job->artifact_complete = job->artifact_err.empty();
    std::string key = JobKey(s, job->ID);
    jobs_[key] = job;
    order_.push_back(key);
  }
  // Emitted before the task is spawned, so that the start notice precedes the notice of even a job
  // that ends at once.
  EmitIfActive(s,
               label.empty() ? "background " + kind + " started: " + job->ID
                             : "background " + kind + " started: " + job->ID + " (" + label + ")",
               event::Level::Info);
  Spawn([this, job, run = std::move(run)] { RunTask(job, run); });
  if (stalled_warning_.count() > 0) Spawn([this, job] { MonitorStalled(job); });
  return tool::JobInfo{job->ID, job->Kind, job->Label, s};
}

void Manager::RunTask(std::shared_ptr<Job> job, tool::JobRunFunc run) {
  JobWriterImpl writer(job, clock_);
  std::string result_text;
  std::string err;
  // An exception leaving a thread's function would terminate the process, so whatever the run
  // function throws becomes an ordinary job failure here.
  try {
    Result<std::string> r = run ? run(job->ctx, writer) : Result<std::string>(std::string());
    if (r.ok()) {
      result_text = *r;
    } else {
      err = r.error().Text();
    }
  } catch (const std::exception& e) {
    err = std::string("internal error: panic: ") + e.what() + "\n" + StackText();
  } catch (...) {
    err = "internal error: panic: unknown exception\n" + StackText();
  }
  {
    std::lock_guard lock(job->mu);
    // Set as soon as the function is back, so MonitorStalled does not warn about a job that is
    // merely finishing its files.
    job->run_returned = true;
  }
  std::string status;
  // Cancellation is tested before the error: a run that fails because it was stopped counts as
  // killed, and so does one that succeeds after being cancelled. Only a failed job gets its error
  // text as its result.
  if (job->ctx.Done()) {
    status = std::string(tool::kJobKilled);
  } else if (err.empty()) {
    status = std::string(tool::kJobDone);
  } else {
    status = std::string(tool::kJobFailed);
    if (result_text.empty()) result_text = err;
  }
  const int64_t end = clock_->NowMillis();
  {
    std::lock_guard lock(job->mu);
    if (!result_text.empty()) {
      if (job->artifact_fd >= 0) {
        AppendLog(*job, result_text);
        // The tail mirrors the log; without a log the result is kept (and read) on its own.
        appendTail(job->tail, result_text, kDefaultTailBytes);
        job->written += static_cast<int64_t>(result_text.size());
        job->tail_base = job->written - static_cast<int64_t>(job->tail.size());
      } else {
        job->result = result_text;
      }
    }
  }
  std::string session;
  std::string target_dir;
  {
    std::lock_guard lock(mu_);
    session = job->SessionID;
    target_dir = ArtifactTargetDirForJob(*job);
  }
  {
    std::lock_guard lock(job->mu);
    if (job->artifact_fd >= 0) {
      // An earlier error is kept, as it is nearer the cause. Any error clears artifact_complete
      // below, and that in turn keeps the in-memory tail and result from being dropped at the end.
      if (close(job->artifact_fd) != 0 && job->artifact_err.empty()) {
        job->artifact_err = fileutil::OsError("close", job->artifact_path, errno).Text();
      }
      job->artifact_fd = -1;
    }
    if (!job->artifact_err.empty()) job->artifact_complete = false;
    job->finished_at = end;
    job->meta_status = status;
    // A log left behind by a failed move of its session's folder follows it now.
    if (!target_dir.empty() && !job->artifact_path.empty()) {
      const std::string from = job->artifact_path.substr(0, job->artifact_path.find_last_of('/'));
      if (from != target_dir) {
        Result<std::string> moved =
            MoveArtifactFile(from, BaseName(job->artifact_path), target_dir, nullptr);
        if (moved.ok()) {
          // The move may have picked a fresh name to avoid replacing a file, so the returned name
          // is used and not the old one. For the metadata only a path is chosen here; the record
          // is written to it just below.
          job->artifact_path = target_dir + "/" + *moved;
          if (!job->artifact_meta_path.empty()) {
            job->artifact_meta_path =
                target_dir + "/" + FreeNameIn(target_dir, BaseName(job->artifact_meta_path));
          }
        } else {
          NoteArtifactErr(*job, "migration: " + moved.error().Text());
        }
      }
    }
    WriteJobMetaLocked(*job, session);
  }
  // Called with no lock held, since it takes mu_, which must not be requested while holding a
  // job's lock, and may call the sink.
  RecordCompletion(session, *job, status, err);
  {
    std::lock_guard lock(job->mu);
    // CloseWithGrace may already have marked the job killed; that mark stays.
    if (job->status != tool::kJobKilled) job->status = status;
    // The log holds the whole output, so the copies in memory are freed. tail_base moves to
    // written, which describes an empty tail at the very end of the output.
    if (job->log_opened && job->artifact_complete) {
      job->result.clear();
      job->tail.clear();
      job->tail.shrink_to_fit();
      job->tail_base = job->written;
    }
  }
  // Last on purpose: whoever waits on done then finds the final status, the closed log and the
  // queued note in place.
  job->set_done();
}

void Manager::MonitorStalled(std::shared_ptr<Job> job) {
  const int64_t period = stalled_warning_.count();
  int64_t deadline = clock_->NowMillis() + period;
  for (;;) {
    if (clock_->SleepUntil(job->done, deadline)) return;
    {
      const int64_t now = clock_->NowMillis();
      std::lock_guard lock(job->mu);
      if (job->run_returned || job->status != tool::kJobRunning) return;
      // Silence is counted from the last write, not from the start. With a period of 15 minutes
      // and output at minute 10, the check at minute 15 finds 5 minutes of silence and sleeps
      // until minute 25. The warning comes at most once, because the monitor returns after it.
      const int64_t elapsed = now - job->activity_at;
      if (elapsed < period) {
        deadline = now + (period - elapsed);
        continue;
      }
      job->stalled = true;
    }
    std::string session;
    {
      std::lock_guard lock(mu_);
      session = job->SessionID;
    }
    RecordStalled(session, *job);
    return;
  }
}

void Manager::RecordCompletion(const std::string& session, const Job& job,
                               const std::string& status, const std::string& err) {
  const std::string name = DisplayName(job.ID, job.Label);
  const std::string s = TrimText(session);
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    // A session being torn down gets neither note nor notice. For other sessions the note is
    // queued even when they are not active, and only the notice depends on that.
    if (!s.empty() && destroying_.count(s) > 0) return;
    completed_.push_back({s, name + " \u2014 " + status});
    notify = active_.empty() || s.empty() || active_ == s;
  }
  if (!notify) return;
  if (status == tool::kJobFailed) {
    Emit("background " + job.Kind + " failed: " + name + " \u2014 " + err, event::Level::Warn);
  } else if (status == tool::kJobKilled) {
    Emit("background " + job.Kind + " killed: " + name, event::Level::Info);
  } else {
    Emit("background " + job.Kind + " finished: " + name, event::Level::Info);
  }
}

void Manager::RecordStalled(const std::string& session, const Job& job) {
  const std::string name = DisplayName(job.ID, job.Label);
  const std::string s = TrimText(session);
  // Rounds to the nearest second, ties to the even one, for the text only: 1500 ms and 2500 ms
  // both read as 2 seconds, while the monitor still waits the exact period.
  auto rounded = std::chrono::round<std::chrono::seconds>(stalled_warning_);
  const std::string period =
      provider::FormatDuration(std::chrono::duration_cast<std::chrono::milliseconds>(rounded));
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    if (!s.empty() && destroying_.count(s) > 0) return;
    completed_.push_back({s, name + " may be stalled \u2014 still running after " + period +
                                 " with no visible output. Inspect it with wait or "
                                 "bash_output, or stop it with kill_shell."});
    notify = active_.empty() || s.empty() || active_ == s;
  }
  if (!notify) return;
  Emit("background " + job.Kind + " may be stalled: " + name + " \u2014 still running after " +
           period +
           " with no visible output; inspect with wait/bash_output or stop with kill_shell",
       event::Level::Warn);
}

// Takes the matching notes out of the queue, so each is handed over once, and keeps the rest in
// order. An empty session takes every note; a named one does not receive the notes of jobs without
// a session.
std::string Manager::DrainCompletedNoteForSession(const std::string& session) {
  const std::string s = TrimText(session);
  std::vector<std::string> taken;
  {
    std::lock_guard lock(mu_);
    std::vector<Completion> kept;
    for (Completion& c : completed_) {
      if (s.empty() || c.session == s) {
        taken.push_back(std::move(c.text));
      } else {
        kept.push_back(std::move(c));
      }
    }
    completed_.swap(kept);
  }
  if (taken.empty()) return "";
  std::string text = "Background job updates since your last message: ";
  for (size_t i = 0; i < taken.size(); ++i) text += (i > 0 ? "; " : "") + taken[i];
  return text + ". Read their output with bash_output or wait if you still need it.";
}

// ---------------------------------------------------------------------------------------------
// Tasks and closing.

void Manager::Spawn(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  JoinFinishedLocked();
  ++live_tasks_;
  auto finished = std::make_shared<bool>(false);
  tasks_.push_back(Task{std::jthread([this, fn = std::move(fn), finished] {
                          fn();
                          std::lock_guard done_lock(tasks_mu_);
                          *finished = true;
                          --live_tasks_;
                          // The last task of a closed manager clears its private folder.
                          if (closed_ && live_tasks_ == 0) RemoveTempRootLocked();
                          // Comes after the folder is cleared and under the same lock, so a woken
                          // waiter that sees zero tasks also finds the clean-up done.
                          tasks_cv_.notify_all();
                        }),
                        finished});
}

void Manager::JoinFinishedLocked() {
  std::erase_if(tasks_, [](Task& t) {
    // The flag is set under tasks_mu_, which the caller holds now, so a task seen as finished has
    // already let go of the mutex and joining it here cannot deadlock.
    if (!*t.finished) return false;
    t.thread.join();  // the task has passed its last step; this returns at once
    return true;
  });
}

void Manager::RemoveTempRootLocked() {
  // Also after an earlier removal: a job started after closing may have made its folder again.
  if (live_tasks_ > 0 || !temp_root_made_.load(std::memory_order_acquire) || temp_root_.empty()) return;
  (void)fileutil::RemoveTree(temp_root_);  // a failure leaves only private files behind
  (void)::unlink(TempRootLockPath(temp_root_).c_str());
}

// closed_ is set and the count tested under the mutex that a task's last step takes. Either this
// call sees no live task and clears the folder, or the last task sees closed_ and does it.
void Manager::RemoveTempRootWhenIdle() {
  std::lock_guard lock(tasks_mu_);
  closed_ = true;
  RemoveTempRootLocked();
}

bool Manager::CancelAndWaitIdle(std::chrono::milliseconds limit) {
  cancel_root_();
  std::unique_lock lock(tasks_mu_);
  // The wait releases the mutex, which tasks need in order to end. The result is the condition's
  // final value, so a last task that ends right at the limit still counts.
  return tasks_cv_.wait_for(lock, limit, [this] { return live_tasks_ == 0; });
}

void Manager::CloseAsync() {
  cancel_root_();
  RemoveTempRootWhenIdle();  // now, or when the last task ends
}

TeardownResult Manager::CloseWithGrace(std::chrono::milliseconds grace) {
  const auto start = std::chrono::steady_clock::now();
  cancel_root_();
  {
    std::lock_guard lock(tasks_mu_);
    closed_ = true;  // the last task to end clears the private folder if the wait gives up
  }
  std::vector<std::shared_ptr<Job>> targets;
  {
    std::lock_guard lock(mu_);
    for (const std::string& key : order_) {
      auto it = jobs_.find(key);
      // A job that has signalled done is over and needs no mark. One already marked killed but not
      // yet over is still a target, so that a timeout names it.
      if (it == jobs_.end() || it->second->done.Done()) continue;
      std::lock_guard job_lock(it->second->mu);
      if (it->second->status == tool::kJobRunning) it->second->status = std::string(tool::kJobKilled);
      if (it->second->status == tool::kJobKilled) targets.push_back(it->second);
    }
  }
  bool all_done;
  {
    std::unique_lock lock(tasks_mu_);
    auto idle = [this] { return live_tasks_ == 0; };
    if (grace.count() < 0) {
      tasks_cv_.wait(lock, idle);
      all_done = true;
    } else {
      // The limit runs from the start of the call: with a grace of 15000 ms and 200 ms spent on
      // marking jobs, 14800 ms are left to wait.
      all_done = tasks_cv_.wait_until(lock, start + grace, idle);
    }
  }
  TeardownResult result;
  if (!all_done) {
    auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - start);
    // The wait covers stall monitors too, and a job may end just after it gives up, so this list
    // can be empty even though the wait timed out; no warning is emitted then.
    for (const auto& job : targets) {
      if (!job->done.Done()) result.TimedOut.push_back({job->ID, job->Kind, job->Label, waited});
    }
    EmitTeardownTimeout("close", result);
    return result;
  }
  RemoveTempRootWhenIdle();
  return result;
}

void Manager::EmitTeardownTimeout(const std::string& action, const TeardownResult& result) {
  if (result.TimedOut.empty()) return;
  std::string text = "background job teardown timed out during " + TrimText(action);
  for (size_t i = 0; i < result.TimedOut.size(); ++i) {
    const TeardownJob& job = result.TimedOut[i];
    // Gives one line such as "...during close: bash-1 kind=bash; task-2 kind=task", with label and
    // waiting time added only where there is something to show.
    text += (i == 0 ? ": " : "; ") + job.ID + " kind=" + job.Kind;
    if (!TrimText(job.Label).empty()) text += " label=" + Quote(job.Label);
    if (job.Waited.count() > 0) text += " waited=" + provider::FormatDuration(job.Waited);
  }
  Emit(text, event::Level::Warn);
}

}  // namespace vusk::jobs
