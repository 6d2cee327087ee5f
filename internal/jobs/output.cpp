// Reading, waiting for, killing and listing jobs.
#include <algorithm>

#include "internal/base/json.h"
#include "internal/base/strings.h"
#include "internal/jobs/job.h"
#include "internal/jobs/manager.h"
#include "internal/jobs/scope.h"

namespace vusk::jobs {

std::string TrimText(std::string_view text) { return std::string(TrimSpace(text)); }

// Joins session and id with a NUL byte, so that ("a", "bc") and ("ab", "c") give different keys.
// Both parts are trimmed, which makes lookups ignore surrounding blanks.
std::string JobKey(std::string_view session, std::string_view id) {
  return TrimText(session) + std::string(1, '\0') + TrimText(id);
}

// A blank filter matches every job when not strict, but only jobs without a session when strict. A
// filter with text needs the same session in both modes.
bool SessionMatches(std::string_view filter, std::string_view job_session, bool strict) {
  std::string f = TrimText(filter);
  if (f.empty()) return !strict || TrimText(job_session).empty();
  return TrimText(job_session) == f;
}

// Blocks until either context ends, using a child of limit that done's callback also cancels. It
// does not say which one ended, so callers look at the limit or the job afterwards.
void WaitEither(const Context& done, const Context& limit) {
  auto [one, wake] = Context::WithCancel(limit);
  {
    auto on_done = done.OnCancel(wake);
    one.Wait();
  }
  wake();
}

namespace {

// The incomplete-log line that every read of a job with an artifact error ends with.
void AppendArtifactErr(const Job& job, std::string& text) {
  if (job.artifact_err.empty()) return;
  if (!text.empty()) text += "\n";
  text += "job artifact incomplete: " + job.artifact_err;
}

}  // namespace

// The caller holds mu_. A session, or strict mode, gives one exact key lookup. Otherwise the first
// job in order_ with this id is taken, whatever its session. Keys in order_ that have no entry in
// jobs_ are skipped.
std::shared_ptr<Job> Manager::FindLocked(const std::string& session, const std::string& id,
                                         bool strict) {
  const std::string s = TrimText(session);
  const std::string i = TrimText(id);
  if (!s.empty() || strict) {
    auto it = jobs_.find(JobKey(s, i));
    return it == jobs_.end() ? nullptr : it->second;
  }
  for (const std::string& key : order_) {
    auto it = jobs_.find(key);
    if (it != jobs_.end() && it->second->ID == i) return it->second;
  }
  return nullptr;
}

// mu_ is released on return, so callers lock the job's own mutex without holding it. The shared
// pointer keeps the job alive meanwhile.
std::shared_ptr<Job> Manager::Find(const std::string& session, const std::string& id,
                                   bool strict) {
  std::lock_guard lock(mu_);
  return FindLocked(session, id, strict);
}

// An unknown job gives a default JobOutput; the final true marks one that was found. Each call
// moves read_offset, so the next read continues where this one stopped.
tool::JobOutput Manager::OutputScoped(const std::string& session, const std::string& id,
                                      bool strict) {
  std::shared_ptr<Job> job = Find(session, id, strict);
  if (!job) return {};
  std::lock_guard lock(job->mu);
  // Offsets count all output ever written, so output stays findable after the tail's start
  // has moved on, and a read never holds more than one window in memory.
  std::string text = ReadWindow(*job, job->read_offset, job->read_offset);
  // The stored result stands in only when a finished job has no unread output. result_read makes
  // sure it is handed out once.
  if (text.empty() && job->status != tool::kJobRunning && !job->result.empty() &&
      !job->result_read) {
    text = job->result;
    job->result_read = true;
  }
  AppendArtifactErr(*job, text);
  return {text, job->status, true};
}

tool::JobOutput Manager::OutputForSession(const std::string& session, const std::string& id) {
  return OutputScoped(session, id, false);
}

// Marks the job killed and asks its run to stop, without waiting for it to do so. Returns false
// for an unknown job or one that is no longer running, so of two kills only the first succeeds.
bool Manager::KillScoped(const std::string& session, const std::string& id, bool strict) {
  std::shared_ptr<Job> job = Find(session, id, strict);
  if (!job) return false;
  std::function<void()> cancel;
  {
    std::lock_guard lock(job->mu);
    if (job->status != tool::kJobRunning) return false;
    job->status = std::string(tool::kJobKilled);
    cancel = job->cancel;
  }
  // Called after job->mu is released, since a cancel callback that takes this mutex would
  // otherwise deadlock.
  if (cancel) cancel();
  return true;
}

bool Manager::KillForSession(const std::string& session, const std::string& id) {
  return KillScoped(session, id, false);
}

// Reads from offset 0 into a throwaway offset, so that waiting takes nothing away from later
// output reads. Jobs still running are reported too, with their output so far.
std::vector<tool::JobResult> Manager::Results(const std::vector<std::shared_ptr<Job>>& targets) {
  std::vector<tool::JobResult> out;
  for (const auto& job : targets) {
    std::lock_guard lock(job->mu);
    std::string text = job->result;
    int64_t ignored = 0;
    if (text.empty()) text = ReadWindow(*job, 0, ignored);
    AppendArtifactErr(*job, text);
    out.push_back({job->ID, job->Kind, job->Label, job->status, text});
  }
  return out;
}

// Without ids it waits for the jobs of the session that are running now. Unknown ids are left out,
// and an id given twice appears twice.
std::vector<tool::JobResult> Manager::WaitScoped(const Context& ctx, const std::string& session,
                                                 const std::vector<std::string>& ids,
                                                 int64_t timeout_sec, bool strict) {
  std::vector<std::shared_ptr<Job>> targets;
  {
    // Held only while the targets are collected. Waiting under mu_ would block each lookup, and so
    // also the kill that could end the wait.
    std::lock_guard lock(mu_);
    if (!ids.empty()) {
      for (const std::string& id : ids) {
        if (auto job = FindLocked(session, id, strict)) targets.push_back(job);
      }
    } else {
      for (const std::string& key : order_) {
        auto it = jobs_.find(key);
        if (it == jobs_.end() || !SessionMatches(session, it->second->SessionID, strict)) continue;
        // The order is mu_ first, then the job's mutex; taking them the other way round elsewhere
        // could deadlock.
        std::lock_guard job_lock(it->second->mu);
        if (it->second->status == tool::kJobRunning) targets.push_back(it->second);
      }
    }
  }
  if (targets.empty()) return {};
  // A limit of 0 or less means none besides ctx. The limit is shared by the targets: 10 s for
  // three jobs is 10 s in total, not 30.
  auto [limit, stop] = timeout_sec > 0
                           ? Context::WithTimeout(ctx, std::chrono::seconds(timeout_sec))
                           : Context::WithCancel(ctx);
  for (const auto& job : targets) {
    if (limit.Done()) break;
    WaitEither(job->done, limit);
  }
  stop();
  return Results(targets);
}

std::vector<tool::JobResult> Manager::WaitForSession(const Context& ctx,
                                                     const std::string& session,
                                                     const std::vector<std::string>& ids,
                                                     int64_t timeout_sec) {
  return WaitScoped(ctx, session, ids, timeout_sec, false);
}

// Goes by status, so a killed job disappears from this list even while its run has yet to return.
std::vector<View> Manager::RunningForSession(const std::string& session) {
  std::vector<View> out;
  std::lock_guard lock(mu_);
  for (const std::string& key : order_) {
    auto it = jobs_.find(key);
    if (it == jobs_.end() || !SessionMatches(session, it->second->SessionID, false)) continue;
    Job& job = *it->second;
    std::lock_guard job_lock(job.mu);
    if (job.status == tool::kJobRunning) {
      out.push_back({job.ID, job.Kind, job.Label, job.status, job.started_at});
    }
  }
  return out;
}

// Goes by the done context instead of the status, so a killed job still counts until it has really
// ended.
bool Manager::HasUnfinishedForSession(const std::string& session) {
  std::lock_guard lock(mu_);
  for (const std::string& key : order_) {
    auto it = jobs_.find(key);
    if (it == jobs_.end() || !SessionMatches(session, it->second->SessionID, false)) continue;
    if (!it->second->done.Done()) return true;
  }
  return false;
}

std::string ViewJSON(const View& view) {
  json::Value v = json::Value::object();
  v["id"] = view.ID;
  v["kind"] = view.Kind;
  v["label"] = view.Label;
  v["status"] = view.Status;
  v["startedAt"] = view.StartedAt;
  return json::Write(v).value();  // strings and integers: never refused
}

namespace {

// The tools' view of the manager (see ToolJobs).
class ScopedJobs : public tool::JobManager {
 public:
  explicit ScopedJobs(std::shared_ptr<Manager> m) : m_(std::move(m)) {}
  tool::JobInfo StartForSession(const std::string& session, const std::string& kind,
                                const std::string& label, tool::JobRunFunc run) override {
    return m_->StartForSession(session, kind, label, std::move(run));
  }
  tool::JobOutput OutputForSession(const std::string& session, const std::string& id) override {
    return m_->OutputScoped(session, id, true);
  }
  bool KillForSession(const std::string& session, const std::string& id) override {
    return m_->KillScoped(session, id, true);
  }
  std::vector<tool::JobResult> WaitForSession(const Context& ctx, const std::string& session,
                                              const std::vector<std::string>& ids,
                                              int64_t limit_seconds) override {
    return m_->WaitScoped(ctx, session, ids, limit_seconds, true);
  }

 private:
  std::shared_ptr<Manager> m_;
};

}  // namespace

std::shared_ptr<tool::JobManager> ToolJobs(std::shared_ptr<Manager> manager) {
  if (!manager) return nullptr;
  return std::make_shared<ScopedJobs>(std::move(manager));
}

}  // namespace vusk::jobs
