// The background job manager: long work (shell commands started in the background, subagent
// tasks) that runs beside the conversation and across turns, on a task of its own, under a
// cancellation context that belongs to the manager and not to the turn that started it.
//
// A job's output goes to a private log file (capped) and to a bounded in-memory tail;
// `bash_output`, `wait` and `kill_shell` read, wait for and stop jobs through the manager, and
// each read returns at most a window of the newest output with a note naming the log. When a job
// ends the manager writes its metadata beside the log, emits a notice and queues a note that the
// controller shows before the next user message. There is one manager per controller.
//
// Files: until its session is bound to a session file (SetActiveSessionPath), a job keeps its
// files in the manager's private temporary folder; binding moves them (running jobs' logs too)
// into the session's ".jobs" folder, adopts the jobs of no session, and restores the finished
// jobs of an earlier run from their metadata. Moves never replace a file.
//
// Scoping: the operations named ...ForSession act on the jobs of one session; an empty session
// means every job (that is what the controller uses). Tools never get that: they reach the
// manager through ToolJobs(), where an empty session sees only the jobs of no session.
//
// Locks: the manager's mutex is taken before a job's, never the other way round; a folder move
// holds several job locks (in identifier order) without the manager's; the sink is never called
// with a lock held.
//
//   auto m = jobs::NewManager(sink, {jobs::WithStalledWarningAfter(std::chrono::minutes(15))});
//   m->SetActiveSessionPath("s1", "/home/u/.vusk/sessions/s1.jsonl");
//   tool::JobInfo job = m->StartForSession("s1", "bash", "make", run);
//   auto [text, status, found] = m->OutputForSession("s1", job.ID);
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/event/event.h"
#include "internal/fileutil/unique_fd.h"
#include "internal/jobs/clock.h"
#include "internal/tool/tool.h"

namespace vusk::jobs {

// The manager's notices (start, completion, stall, teardown) go to its sink as Notice events,
// from any task, never under a lock of the manager.

// The tail of output every job keeps in memory.
inline constexpr size_t kDefaultTailBytes = 65536;
// The most that one read of a job's output (bash_output, wait) returns: the newest bytes.
inline constexpr size_t kReadWindowBytes = kDefaultTailBytes;
// The most a job's log holds; a job that prints on keeps only its in-memory tail past it.
inline constexpr int64_t kLogCapBytes = int64_t{64} << 20;
// The grace of closing.
inline constexpr std::chrono::milliseconds kDefaultTeardownGrace{15000};

// A running job as the controller lists it. JSON keys: id, kind, label, status, startedAt.
struct View {
  std::string ID, Kind, Label, Status;
  int64_t StartedAt = 0;  // Unix milliseconds
};

// {"id":..,"kind":..,"label":..,"status":..,"startedAt":..} in that order.
std::string ViewJSON(const View& view);

struct TeardownJob {
  std::string ID, Kind, Label;
  std::chrono::milliseconds Waited{0};
};
struct TeardownResult {
  std::vector<TeardownJob> TimedOut;
  bool HasTimedOut() const { return !TimedOut.empty(); }
};

// The handle of a session teardown: the jobs it stopped that had not ended yet.
class SessionTeardown {
 public:
  std::string SessionID;
  bool Async() const { return !targets_.empty(); }
  // The targets' done signals, in order (each ends when its job is over).
  std::vector<Context> DoneChannels() const;

 private:
  friend class Manager;
  struct Target {
    TeardownJob info;
    Context done;
  };
  std::vector<Target> targets_;
};

class Manager;
using Option = std::function<void(Manager&)>;
// Warn once about a job that printed nothing for `d` (d above zero; otherwise no change).
Option WithStalledWarningAfter(std::chrono::milliseconds d);
// Job times and stall sleeps from `clock` instead of the system clock (tests).
Option WithClock(std::shared_ptr<Clock> clock);
// The grace of closing and of session teardowns (d above zero; otherwise no change).
Option WithTeardownGrace(std::chrono::milliseconds d);

// How long letting go of the last reference to a manager waits for its jobs to end after
// cancelling them; jobs that ignore their cancellation longer are left running, and the manager
// is destroyed on a clean-up thread once they end.
inline constexpr std::chrono::milliseconds kReleaseWait{3000};

class Job;

class Manager {
 public:
  // Prefer NewManager.
  explicit Manager(event::SinkPtr sink);
  // Stops every job and waits for their tasks (CloseAsync, then joins).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts `run` on a task of its own and returns at once; never fails (log problems become
  // the job's artifact error).
  tool::JobInfo StartForSession(const std::string& session, const std::string& kind,
                                const std::string& label, tool::JobRunFunc run);
  tool::JobInfo Start(const std::string& kind, const std::string& label, tool::JobRunFunc run) {
    return StartForSession("", kind, label, std::move(run));
  }

  // The output written since the previous call, then the result once the job is over.
  tool::JobOutput OutputForSession(const std::string& session, const std::string& id);
  tool::JobOutput Output(const std::string& id) { return OutputForSession("", id); }

  // True when a running job was found and cancelled; does not wait for it to end.
  bool KillForSession(const std::string& session, const std::string& id);
  bool Kill(const std::string& id) { return KillForSession("", id); }

  // Waits for the jobs one after another until they end, `ctx` ends or `timeout_sec` (when
  // above zero) has passed; returns their results in the order of `ids` (without ids: every
  // running job of the session, in start order).
  std::vector<tool::JobResult> WaitForSession(const Context& ctx, const std::string& session,
                                              const std::vector<std::string>& ids,
                                              int64_t timeout_sec);
  std::vector<tool::JobResult> Wait(const Context& ctx, const std::vector<std::string>& ids,
                                    int64_t timeout_sec) {
    return WaitForSession(ctx, "", ids, timeout_sec);
  }

  std::vector<View> RunningForSession(const std::string& session);
  std::vector<View> Running() { return RunningForSession(""); }
  bool HasUnfinishedForSession(const std::string& session);

  // The pending completion and stall notes as one text, or "".
  std::string DrainCompletedNoteForSession(const std::string& session);
  std::string DrainCompletedNote() { return DrainCompletedNoteForSession(""); }

  void SetActiveSession(const std::string& session);
  std::chrono::milliseconds TeardownGrace() const { return teardown_grace_; }

  // Makes the session active and, with a session file path, binds the session to its jobs
  // folder: moves its files (and the jobs of no session, which it adopts) there and, the first
  // time, restores the finished jobs recorded in that folder. Failures become artifact errors
  // and one notice.
  void SetActiveSessionPath(const std::string& session, const std::string& session_path);

  // Starts tearing the session's jobs down: running jobs are marked killed and cancelled, its
  // pending notes dropped, and no note or notice of it comes until FinishDestroySession.
  SessionTeardown BeginDestroySession(const std::string& session);
  std::vector<Context> DestroySession(const std::string& session) {
    return BeginDestroySession(session).DoneChannels();
  }
  // Waits up to `grace` (negative: no limit) for the handle's jobs; names those still running
  // in a warning.
  TeardownResult WaitTeardown(const Context& ctx, const SessionTeardown& handle,
                              std::chrono::milliseconds grace);
  bool IsDestroying(const std::string& session);
  // Ends the teardown and forgets the session's jobs (their files stay).
  void FinishDestroySession(const std::string& session);

  // Stops every job and waits up to `grace` (negative: no limit) for them to end.
  TeardownResult CloseWithGrace(std::chrono::milliseconds grace);
  TeardownResult Close() { return CloseWithGrace(teardown_grace_); }
  // Stops every job and returns at once.
  void CloseAsync();

  // The manager's private temporary folder, made when first asked for (a run whose jobs never
  // need it makes none), after the folders of dead owners are swept; "" when it could not be
  // created.
  const std::string& TempRoot() const;

  // The variants behind the tools' view: with `strict`, an empty session matches only the jobs
  // of no session.
  tool::JobOutput OutputScoped(const std::string& session, const std::string& id, bool strict);
  bool KillScoped(const std::string& session, const std::string& id, bool strict);
  std::vector<tool::JobResult> WaitScoped(const Context& ctx, const std::string& session,
                                          const std::vector<std::string>& ids,
                                          int64_t timeout_sec, bool strict);

 private:
  friend Option WithStalledWarningAfter(std::chrono::milliseconds d);
  friend Option WithClock(std::shared_ptr<Clock> clock);
  friend Option WithTeardownGrace(std::chrono::milliseconds d);
  friend std::shared_ptr<Manager> NewManager(event::SinkPtr sink, std::vector<Option> options);
  // Cancels every job and waits up to `limit` for their tasks; whether none is left.
  bool CancelAndWaitIdle(std::chrono::milliseconds limit);
  friend class JobWriterImpl;

  struct Completion {
    std::string session;
    std::string text;
  };

  std::shared_ptr<Job> FindLocked(const std::string& session, const std::string& id,
                                  bool strict);
  std::shared_ptr<Job> Find(const std::string& session, const std::string& id, bool strict);
  // With `make` false, "" for a session of the temporary folder while that is not made.
  std::string ArtifactDirLocked(const std::string& session, bool make = true) const;
  void RunTask(std::shared_ptr<Job> job, tool::JobRunFunc run);
  void MonitorStalled(std::shared_ptr<Job> job);
  void RecordCompletion(const std::string& session, const Job& job, const std::string& status,
                        const std::string& err);
  void RecordStalled(const std::string& session, const Job& job);
  void EmitIfActive(const std::string& session, const std::string& text, event::Level level);
  void Emit(const std::string& text, event::Level level);
  void Spawn(std::function<void()> fn);
  void TaskDone();
  void JoinFinishedLocked();
  void RemoveTempRootWhenIdle();
  void RemoveTempRootLocked();  // requires tasks_mu_
  void EmitTeardownTimeout(const std::string& action, const TeardownResult& result);
  std::vector<tool::JobResult> Results(const std::vector<std::shared_ptr<Job>>& targets);

  // Session files (session_artifacts.cpp).
  std::string ArtifactTargetDirForJob(const Job& job);
  bool HasUnscopedJobsLocked() const;
  // Moves the files of the jobs of `filter` (and whatever else lies there) from `old_dir` to
  // `new_dir`; metadata rewritten on the way names `session`.
  Status MigrateDir(const std::string& filter, const std::string& session,
                    const std::string& old_dir, const std::string& new_dir);
  void AdoptUnscopedJobsLocked(const std::string& session);
  void RecordMigrationError(const std::string& session, const Error& err);
  void LoadSessionArtifacts(const std::string& session, const std::string& dir);
  void PurgeSessionLocked(const std::string& session);

  event::SinkPtr sink_;
  std::shared_ptr<Clock> clock_ = SystemClock();
  Context root_;
  std::function<void()> cancel_root_;
  std::string temp_parent_;  // where the temporary folder goes, as the process found it at start
  mutable std::once_flag temp_root_once_;
  mutable std::atomic<bool> temp_root_made_{false};  // set once temp_root_ is final
  mutable std::string temp_root_;
  mutable fileutil::UniqueFd temp_root_lock_;  // marks the folder as this live process's
  std::chrono::milliseconds stalled_warning_{0};
  std::chrono::milliseconds teardown_grace_ = kDefaultTeardownGrace;

  mutable std::mutex mu_;  // guards every field below
  int seq_ = 0;
  std::map<std::string, std::shared_ptr<Job>> jobs_;  // by job key (session, NUL, id)
  std::vector<std::string> order_;                    // job keys in start order
  std::vector<Completion> completed_;
  std::string active_;
  std::set<std::string> destroying_;
  std::map<std::string, std::string> artifact_dirs_;  // session -> its bound jobs folder
  std::set<std::string> loaded_;  // sessions whose bound folder has been read back

  std::mutex tasks_mu_;  // guards the fields below
  std::condition_variable tasks_cv_;
  int live_tasks_ = 0;  // run and stall-monitor tasks that have not ended
  bool closed_ = false;  // closing has begun: the private folder goes once no task is left
  struct Task {
    std::jthread thread;
    std::shared_ptr<bool> finished;  // set (under tasks_mu_) as the task's last step
  };
  std::vector<Task> tasks_;
};

// A new manager; without a sink its notices are dropped. Letting go of its last reference waits
// at most kReleaseWait (see there).
std::shared_ptr<Manager> NewManager(event::SinkPtr sink, std::vector<Option> options = {});

// The manager as the tools see it: the calls of a conversation see its jobs, the calls of no
// conversation see only the jobs of no conversation, never every job.
std::shared_ptr<tool::JobManager> ToolJobs(std::shared_ptr<Manager> manager);

// "%s (%s)" with the label, or the id alone.
std::string DisplayName(const std::string& id, const std::string& label);

// The jobs folder of a session file: its path without ".jsonl" plus ".jobs"; "" for "".
std::string ArtifactDir(const std::string& session_path);
// Removes the session's jobs folder with everything in it (never through a link).
Status RemoveArtifacts(const std::string& session_path);

}  // namespace vusk::jobs
