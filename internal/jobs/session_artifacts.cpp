// A session's job files as a whole: binding a session to the jobs folder beside its session
// file (moving the files there and adopting the jobs of no session), restoring the finished jobs
// of an earlier run, removing the folder, and tearing a session's jobs down.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>

#include "internal/fileutil/dir_list.h"
#include "internal/fileutil/oserror.h"
#include "internal/fileutil/path.h"
#include "internal/fileutil/read.h"
#include "internal/fileutil/remove_tree.h"
#include "internal/jobs/job.h"
#include "internal/jobs/manager.h"
#include "internal/jobs/scope.h"
#include "internal/store/sidecar.h"

namespace vusk::jobs {
namespace {

// Binds sessions to job folders on disk and takes them apart again. SetActiveSessionPath notes the
// old folders under mu_, releases it while MigrateDir moves the files, then adopts loose jobs,
// records a failed move and restores saved records. Where both locks are held, mu_ is taken before
// a job's own mu, while MigrateDir drops mu_ before it locks any job. Teardown has its own order:
// BeginDestroySession marks and cancels, WaitTeardown waits on the returned handle, and
// FinishDestroySession forgets the session.
std::string DirOf(const std::string& path) {
  size_t slash = path.find_last_of('/');
  return slash == std::string::npos ? "" : fileutil::CleanPath(path.substr(0, slash));
}

// The regular files of `dir` other than our temporary files, in name order.
// A missing folder has none.
Result<std::vector<std::string>> ListFiles(const std::string& dir) {
  Result<std::vector<fileutil::DirEntry>> entries = fileutil::ListDirNoFollow(dir);
  if (!entries.ok()) {
    // Just ENOENT becomes an empty list. Other errors go back to the caller: MigrateDir reports
    // them, LoadSessionArtifacts restores nothing.
    if (fileutil::ErrnoOf(entries.error()) == ENOENT) return std::vector<std::string>{};
    return entries.error();
  }
  std::vector<std::string> names;
  for (auto& e : *entries) {
    // Only regular files are ours to move or read; a link or FIFO put here stays where it is.
    if (e.kind != fileutil::EntryKind::kFile || e.name.rfind(".job-", 0) == 0) continue;
    names.push_back(std::move(e.name));
  }
  return names;
}

// The number after the first "-" of a job identifier; 0 when there is none.
int JobSeq(const std::string& id) {
  size_t dash = id.find('-');
  // The length limit counts the dash, so at most nine digits remain and n cannot overflow an int.
  // "bash-12" gives 12; "bash", "bash-" and "bash-1x" give 0.
  if (dash == std::string::npos || dash + 1 >= id.size() || id.size() - dash > 10) return 0;
  int n = 0;
  for (size_t i = dash + 1; i < id.size(); ++i) {
    if (id[i] < '0' || id[i] > '9') return 0;
    n = n * 10 + (id[i] - '0');
  }
  return n;
}

}  // namespace

std::string ArtifactDir(const std::string& session_path) {
  std::string p = TrimText(session_path);
  return p.empty() ? "" : store::SessionJobsDir(p);
}

Status RemoveArtifacts(const std::string& session_path) {
  const std::string dir = ArtifactDir(session_path);
  // A blank path has no folder, so this succeeds without handing RemoveTree an empty path.
  if (dir.empty()) return Ok();
  return fileutil::RemoveTree(dir);
}

std::vector<Context> SessionTeardown::DoneChannels() const {
  std::vector<Context> out;
  for (const Target& t : targets_) out.push_back(t.done);
  return out;
}

// Empty for a job of no session and for a session not bound yet. It takes no lock, so the caller
// has to hold mu_, which guards artifact_dirs_.
std::string Manager::ArtifactTargetDirForJob(const Job& job) {
  const std::string s = TrimText(job.SessionID);
  if (s.empty()) return "";
  auto it = artifact_dirs_.find(s);
  return it == artifact_dirs_.end() ? "" : TrimText(it->second);
}

bool Manager::HasUnscopedJobsLocked() const {
  for (const auto& [key, job] : jobs_) {
    if (TrimText(job->SessionID).empty()) return true;
  }
  return false;
}

void Manager::SetActiveSessionPath(const std::string& session, const std::string& session_path) {
  const std::string s = TrimText(session);
  const std::string p = TrimText(session_path);
  std::vector<std::pair<std::string, std::string>> moves;  // (job session filter, old folder)
  std::string new_dir;
  bool adopting = false;
  bool was_loaded = false;
  {
    std::lock_guard lock(mu_);
    // Set before the early return, so a blank path still switches the active session.
    active_ = s;
    if (s.empty() || p.empty()) return;
    const bool first_binding = artifact_dirs_.count(s) == 0;
    // The old folders are asked for before artifact_dirs_[s] is overwritten below, so the answers
    // cannot already reflect the new binding.
    moves.push_back({s, ArtifactDirLocked(s, /*make=*/false)});
    // Loose jobs are taken in only at a first binding, or the first after FinishDestroySession
    // dropped the entry. Rebinding to another path moves the session's own files alone.
    if (first_binding && HasUnscopedJobsLocked()) {
      adopting = true;
      moves.push_back({"", ArtifactDirLocked("", /*make=*/false)});
    }
    new_dir = ArtifactDir(p);
    artifact_dirs_[s] = new_dir;
    was_loaded = loaded_.count(s) > 0;
  }
  std::optional<Error> failure;
  for (const auto& [filter, old_dir] : moves) {
    // A source equal to the target is skipped, so repeating a binding moves nothing.
    if (old_dir.empty() || fileutil::CleanPath(old_dir) == fileutil::CleanPath(new_dir)) continue;
    Status st = MigrateDir(filter, s, old_dir, new_dir);
    // The first error is kept, yet the second folder is still tried.
    if (!st.ok() && !failure) failure = st.error();
  }
  // Has to follow the moves: MigrateDir finds loose jobs by their blank SessionID, which adoption
  // fills in.
  if (adopting) {
    std::lock_guard lock(mu_);
    AdoptUnscopedJobsLocked(s);
  }
  // After adoption, so that the adopted jobs, now of session s, are marked too.
  if (failure) RecordMigrationError(s, *failure);
  // Last, so adopted jobs already hold their keys and win over saved records of the same id.
  // loaded_ keeps later bindings from restoring again.
  if (!was_loaded) LoadSessionArtifacts(s, new_dir);
}

// Moves every listed file of old_dir, also those that belong to no known job, and repoints the
// jobs matching `filter` whose log lies there. On an error it stops; files already moved stay in
// new_dir.
Status Manager::MigrateDir(const std::string& filter, const std::string& session,
                           const std::string& old_dir, const std::string& new_dir) {
  const std::string from = fileutil::CleanPath(TrimText(old_dir));
  std::vector<std::shared_ptr<Job>> candidates;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, job] : jobs_) {
      if (TrimText(job->SessionID) == TrimText(filter)) candidates.push_back(job);
    }
  }
  std::sort(candidates.begin(), candidates.end(),
            [](const auto& a, const auto& b) { return a->ID < b->ID; });
  // Held in identifier order for the whole move: their output waits meanwhile.
  std::vector<std::unique_lock<std::mutex>> held;
  std::map<std::string, Job*> by_log, by_meta;
  for (const auto& job : candidates) {
    std::unique_lock lock(job->mu);
    // A job whose log lies elsewhere is left alone, and its lock ends with this iteration.
    if (job->artifact_path.empty() || DirOf(job->artifact_path) != from) continue;
    by_log[BaseName(job->artifact_path)] = job.get();
    if (!job->artifact_meta_path.empty()) by_meta[BaseName(job->artifact_meta_path)] = job.get();
    held.push_back(std::move(lock));
  }
  Result<std::vector<std::string>> names = ListFiles(from);
  Status result = names.ok() ? Ok() : Status(names.error());
  std::vector<Job*> rewrite;  // finished jobs whose log changed its name
  for (const std::string& name : names.ok() ? *names : std::vector<std::string>{}) {
    bool copied = false;
    Result<std::string> moved = MoveArtifactFile(from, name, new_dir, &copied);
    if (!moved.ok()) {
      result = moved.error();
      break;
    }
    // Each job follows its files as they move, so a move that stops half-way leaves every job
    // pointing at where its files are.
    if (auto it = by_log.find(name); it != by_log.end()) {
      Job& job = *it->second;
      job.artifact_path = new_dir + "/" + *moved;
      if (copied && job.artifact_fd >= 0) {
        // The open log was copied across file systems: go on writing the copy.
        int fd = open(job.artifact_path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC);
        close(job.artifact_fd);
        job.artifact_fd = fd;
        if (fd < 0) NoteArtifactErr(job, fileutil::OsError("open", job.artifact_path, errno).Text());
      }
      // The record names its log, so it goes stale when a taken name turns bash-1.log into
      // bash-1.1.log. The rewrite waits until the loop is over, when artifact_meta_path is settled
      // too.
      if (job.artifact_fd < 0 && *moved != name && !job.meta_status.empty()) {
        rewrite.push_back(&job);
      }
    }
    if (auto it = by_meta.find(name); it != by_meta.end()) {
      it->second->artifact_meta_path = new_dir + "/" + *moved;
      // What is left in by_meta after a full pass therefore had no metadata file in the old
      // folder.
      by_meta.erase(it);
    }
  }
  if (result.ok()) {
    rmdir(from.c_str());  // only when empty; a failure leaves an empty private folder
    // Jobs whose metadata is not written yet write it in the new folder, under a free name.
    for (auto& [name, job] : by_meta) {
      if (job->artifact_fd >= 0 || job->meta_status.empty()) {
        job->artifact_meta_path = new_dir + "/" + FreeNameIn(new_dir, name);
      }
    }
  }
  // Needs the job locks still in `held`. It also runs after a move that stopped half-way, for the
  // jobs whose logs were already renamed.
  for (Job* job : rewrite) WriteJobMetaLocked(*job, session);
  while (!held.empty()) held.pop_back();  // reverse order
  return result;
}

// Gives the jobs of no session to `session`. The key in jobs_, the SessionID, the entry in order_
// and the session of queued completions have to change together under mu_, which the caller holds.
void Manager::AdoptUnscopedJobsLocked(const std::string& session) {
  const std::string s = TrimText(session);
  if (s.empty()) return;
  for (Completion& c : completed_) {
    if (TrimText(c.session).empty()) c.session = s;
  }
  // Collected first, because the loop below erases from and inserts into jobs_.
  std::vector<std::string> keys;
  for (const auto& [key, job] : jobs_) {
    if (TrimText(job->SessionID).empty()) keys.push_back(key);
  }
  for (const std::string& old_key : keys) {
    std::shared_ptr<Job> job = jobs_[old_key];
    const std::string new_key = JobKey(s, job->ID);
    // If the session has its own bash-1, that one stays; the loose bash-1 keeps its old key and no
    // session, and is marked incomplete.
    if (jobs_.count(new_key) > 0) {
      std::lock_guard lock(job->mu);
      job->artifact_err = "migration: job id collision while adopting temporary session";
      job->artifact_complete = false;
      continue;
    }
    jobs_.erase(old_key);
    job->SessionID = s;
    jobs_[new_key] = job;
    // Replaced in place, so the job keeps its position in the order.
    std::replace(order_.begin(), order_.end(), old_key, new_key);
  }
}

void Manager::RecordMigrationError(const std::string& session, const Error& err) {
  const std::string s = TrimText(session);
  const std::string text = "job artifact migration failed: " + err.Text();
  bool notify = false;
  {
    std::lock_guard lock(mu_);
    for (const auto& [key, job] : jobs_) {
      if (TrimText(job->SessionID) != s) continue;
      std::lock_guard job_lock(job->mu);
      // An error the job already carries is kept, as it came first.
      if (job->artifact_err.empty()) {
        job->artifact_err = "migration: " + err.Text();
        job->artifact_complete = false;
      }
    }
    notify = active_.empty() || active_ == s;
  }
  // Sent after mu_ is released, so a sink that calls back into the manager does not wait on a lock
  // held here.
  if (notify) Emit(text, event::Level::Warn);
}

// Reads the records and builds the jobs without a lock; only the merge at the end takes mu_. A
// record that is unreadable, too large, malformed or without an identifier is passed over, and the
// rest still load.
void Manager::LoadSessionArtifacts(const std::string& session, const std::string& dir) {
  const std::string s = TrimText(session);
  Result<std::vector<std::string>> names = ListFiles(dir);
  std::vector<std::shared_ptr<Job>> restored;
  int max_seq = 0;
  for (const std::string& name : names.ok() ? *names : std::vector<std::string>{}) {
    if (name.size() <= 5 || name.compare(name.size() - 5, 5, ".json") != 0) continue;
    fileutil::ReadOptions opts;
    opts.max_bytes = kMaxMetaBytes;
    opts.follow_links = false;
    Result<std::string> data = fileutil::ReadRegularFile(dir + "/" + name, opts);
    if (!data.ok()) continue;
    std::optional<ArtifactMeta> meta = ParseMeta(*data);
    if (!meta || TrimText(meta->id).empty()) continue;
    const std::string id = TrimText(meta->id);
    // The log is named from the identifier: one that is not a plain name is not one of ours.
    if (id.find('/') != std::string::npos || id == "." || id == "..") continue;
    auto job = std::make_shared<Job>(id, meta->kind, meta->label, s);
    // A record that says "running" has lost its run: it ended with the process that ran it.
    job->status = meta->status == tool::kJobRunning ? std::string(tool::kJobKilled) : meta->status;
    job->meta_status = job->status;
    job->started_at = meta->started_at;
    job->finished_at = meta->finished_at;
    job->activity_at = meta->finished_at;
    job->run_returned = true;
    job->tombstone = true;
    // An already ended context stands in for the run, so waiting on the job returns at once and
    // BeginDestroySession passes it by.
    auto [done, set_done] = Context::WithCancel(Context::Background());
    set_done();
    job->done = done;
    job->set_done = set_done;
    const std::string log = TrimText(meta->log_path);
    // Only the last component of the stored path counts, so the log is looked for beside its
    // record wherever the folder is now. Record bash-7 without a log path gives bash-7.log.
    job->artifact_path = dir + "/" + (log.empty() ? id + ".log" : BaseName(log));
    job->artifact_meta_path = dir + "/" + name;
    job->artifact_complete = meta->artifact_complete;
    job->artifact_err = meta->artifact_error;
    job->log_opened = true;  // reads come from the log
    max_seq = std::max(max_seq, JobSeq(id));
    restored.push_back(std::move(job));
  }
  std::lock_guard lock(mu_);
  for (auto& job : restored) {
    const std::string key = JobKey(s, job->ID);
    if (jobs_.count(key) > 0) continue;  // a live or adopted job wins
    jobs_[key] = job;
    order_.push_back(key);
  }
  // New identifiers go on after the highest restored number: records bash-2 and bash-7 raise seq_
  // to at least 7. The maximum keeps it from going back.
  seq_ = std::max(seq_, max_seq);
  loaded_.insert(s);
}

// Drops the session's queued completions, marks its running jobs killed and returns a handle on
// those still to end. The session counts as being destroyed until FinishDestroySession; a blank
// one gives an empty handle.
SessionTeardown Manager::BeginDestroySession(const std::string& session) {
  SessionTeardown handle;
  const std::string s = TrimText(session);
  if (s.empty()) return handle;
  handle.SessionID = s;
  std::vector<std::function<void()>> cancels;
  {
    std::lock_guard lock(mu_);
    destroying_.insert(s);
    std::erase_if(completed_, [&](const Completion& c) { return c.session == s; });
    for (const std::string& key : order_) {
      auto it = jobs_.find(key);
      if (it == jobs_.end() || TrimText(it->second->SessionID) != s) continue;
      Job& job = *it->second;
      if (job.done.Done()) continue;  // over: nothing to wait for
      std::lock_guard job_lock(job.mu);
      if (job.status == tool::kJobRunning) {
        job.status = std::string(tool::kJobKilled);
        if (job.cancel) cancels.push_back(job.cancel);
      } else if (job.status != tool::kJobKilled) {
        continue;
      }
      handle.targets_.push_back({TeardownJob{job.ID, job.Kind, job.Label}, job.done});
    }
  }
  // Run once mu_ and the job locks are free, since a cancel that needs either would block.
  for (auto& cancel : cancels) cancel();
  return handle;
}

TeardownResult Manager::WaitTeardown(const Context& ctx, const SessionTeardown& handle,
                                     std::chrono::milliseconds grace) {
  TeardownResult result;
  if (handle.targets_.empty()) return result;
  const auto start = std::chrono::steady_clock::now();
  // A grace of zero or more is a time limit; a negative one waits until the jobs or ctx end.
  auto [limit, stop] = grace.count() >= 0 ? Context::WithTimeout(ctx, grace)
                                          : Context::WithCancel(ctx);
  // All targets share one limit, so three jobs with a grace of 5 s take about 5 s at most, not 15.
  for (const auto& target : handle.targets_) {
    if (limit.Done()) break;
    WaitEither(target.done, limit);
  }
  // Read before stop(), which ends `limit` itself and would make every wait look timed out.
  const bool timer = limit.Done() && !ctx.Done();
  stop();
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  for (const auto& target : handle.targets_) {
    // Asked again here, so a job that ended while another was waited for is not listed.
    if (target.done.Done()) continue;
    TeardownJob job = target.info;
    if (timer) job.Waited = waited;
    result.TimedOut.push_back(job);
  }
  if (timer) EmitTeardownTimeout("destroy session " + handle.SessionID, result);
  return result;
}

bool Manager::IsDestroying(const std::string& session) {
  const std::string s = TrimText(session);
  if (s.empty()) return false;
  std::lock_guard lock(mu_);
  return destroying_.count(s) > 0;
}

// With the folder and loaded_ entries gone, binding the same name later counts as a first binding
// and restores again. Files on disk stay; RemoveArtifacts deletes those.
void Manager::FinishDestroySession(const std::string& session) {
  const std::string s = TrimText(session);
  if (s.empty()) return;
  std::lock_guard lock(mu_);
  destroying_.erase(s);
  artifact_dirs_.erase(s);
  loaded_.erase(s);
  PurgeSessionLocked(s);
}

// The caller holds mu_ and passes a trimmed name, as only the job's side is trimmed here. Keys in
// order_ without a job are dropped too, and the rest keep their order.
void Manager::PurgeSessionLocked(const std::string& session) {
  std::vector<std::string> kept;
  for (const std::string& key : order_) {
    auto it = jobs_.find(key);
    if (it == jobs_.end()) continue;
    if (TrimText(it->second->SessionID) == session) {
      jobs_.erase(it);
    } else {
      kept.push_back(key);
    }
  }
  order_.swap(kept);
}

}  // namespace vusk::jobs
