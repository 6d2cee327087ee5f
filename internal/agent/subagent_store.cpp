/*
 * Prepares subagent runs, fresh, continued or forked, and records how they end. Each preparation
 * locks a reference in memory, builds or loads a transcript and metadata, and passes through
 * NewRun, which binds an audit log and gives the lock to the run; SubagentRun::Release gives both
 * up. MarkRunning, SaveCompleted and SaveFailed append the status to the audit before they write
 * metadata. CleanupStaleRunning marks leftover running records as interrupted. It takes no lock,
 * so a run still under way would be marked too. The store must be owned by a shared_ptr, since
 * runs and locks point back to it.
 */
#include "internal/agent/subagent_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/fileutil/oserror.h"
#include "internal/sessionfile/subagent_artifacts.h"
#include "internal/store/private_files.h"

namespace vusk::agent {

using sessionfile::kSubagentCompleted;
using sessionfile::kSubagentFailed;
using sessionfile::kSubagentInterrupted;
using sessionfile::kSubagentRunning;
using sessionfile::SubagentMeta;

namespace {

std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }

json::Value StatusPayload(std::string_view status) {
  json::Value v = json::Value::object();
  v["status"] = std::string(status);
  return v;
}

}  // namespace

// May be called more than once, as each part is cleared when it is given up. The audit log is
// closed before the lock goes, so the next holder of the reference does not meet a log this run
// still has open.
void SubagentRun::Release() {
  if (audit_) {
    (void)audit_->Close();
    audit_.reset();
  }
  if (release_) {
    // The callback is moved out and the member cleared before the call, so a nested Release finds
    // nothing to run. The explicit null is needed because a moved-from std::function is not
    // guaranteed to be empty.
    auto release = std::move(release_);
    release_ = nullptr;
    release();
  }
}

// A blank session folder gives a null store, which the caller has to check for.
std::shared_ptr<SubagentStore> SubagentStore::ForSessionDir(const std::string& session_dir) {
  const std::string dir = Trimmed(session_dir);
  if (dir.empty()) return nullptr;
  return std::make_shared<SubagentStore>(dir + "/subagents");
}

SubagentStore& SubagentStore::WithDestroyedChecker(std::function<bool(const std::string&)> fn) {
  destroyed_ = std::move(fn);
  return *this;
}

SubagentStore& SubagentStore::WithClock(std::function<std::chrono::system_clock::time_point()> now) {
  now_ = std::move(now);
  return *this;
}

// The set insert both tests and takes the reference under mu_, so of two callers only one
// succeeds. The set belongs to this store object and does not hold back another store or process.
// Call the returned function once: a second call could drop a lock that someone else has taken
// since.
Result<std::function<void()>> SubagentStore::Lock(const std::string& ref) {
  if (!sessionfile::ValidSubagentRef(ref)) return Error::New("invalid subagent reference " + Quote(ref));
  std::lock_guard lock(mu_);
  if (!locked_.insert(ref).second) {
    return Error::New("subagent reference " + Quote(ref) +
                      " is already running; retry after it finishes");
  }
  // A weak pointer keeps a held lock from prolonging the store's life, and lets the release do
  // nothing once the store is gone.
  std::weak_ptr<SubagentStore> self = weak_from_this();
  return std::function<void()>([self, ref] {
    if (auto store = self.lock()) {
      std::lock_guard inner(store->mu_);
      store->locked_.erase(ref);
    }
  });
}

Status SubagentStore::BindRunAudit(SubagentRun& run, std::string_view event_type,
                                   const std::string& source_ref) {
  if (run.Ref.empty() || !run.Session) return Ok();
  const std::string path = SessionPath(run.Ref);
  // The folder may not exist before the first run, so it is made before the log is bound to a
  // path.
  VUSK_TRY(store::MakePrivateDirs(dir_));
  auto log = std::make_shared<sessionaudit::Log>();
  if (Status st = run.Session->BindAudit(log, path); !st.ok()) {
    (void)log->Close();
    return Error::WithCause("bind subagent audit " + Quote(run.Ref) + ": " + st.error().Text(),
                            st.error());
  }
  // From here on the run owns the log, so if the append below fails, NewRun closes it through
  // Release. Before this point the function has to close it itself.
  run.audit_ = log;
  json::Value payload = json::Value::object();
  payload["ref"] = run.Ref;
  payload["parent_session"] = run.Meta.ParentSession;
  payload["parent_tool_call_id"] = run.Meta.ParentToolCallID;
  if (!source_ref.empty()) payload["source_ref"] = source_ref;
  if (Status st = log->Append(event_type, payload); !st.ok()) {
    return Error::WithCause("append subagent audit " + Quote(run.Ref) + ": " + st.error().Text(),
                            st.error());
  }
  return Ok();
}

// Takes over the lock's release function. If the audit cannot be bound or its first event written,
// the run is released here, so a failed preparation does not leave its reference locked.
Result<SubagentRunPtr> SubagentStore::NewRun(std::string ref, SubagentMeta meta,
                                             std::shared_ptr<sessionfile::Session> session,
                                             std::function<void()> release,
                                             std::string_view event_type, const std::string& source) {
  auto run = std::make_shared<SubagentRun>();
  run->Ref = std::move(ref);
  run->Meta = std::move(meta);
  run->Session = std::move(session);
  run->store_ = shared_from_this();
  run->release_ = std::move(release);
  if (Status st = BindRunAudit(*run, event_type, source); !st.ok()) {
    run->Release();
    return st.error();
  }
  return run;
}

// Locks before reading, so no other run of this store holds the reference while its files are
// loaded. On success the lock travels with the result; each failure after locking gives it back.
// The check runs between the two loads, so a refused run never has its transcript read.
Result<SubagentStore::Stored> SubagentStore::LoadStored(
    const std::string& ref, const std::function<Status(const SubagentMeta&)>& check) {
  std::function<void()> release = VUSK_TRY(Lock(ref));
  auto fail = [&](Error err) -> Result<Stored> {
    release();
    return err;
  };
  Result<SubagentMeta> meta = LoadMeta(ref);
  if (!meta.ok()) return fail(meta.error());
  if (Status st = check(*meta); !st.ok()) return fail(st.error());
  Result<std::shared_ptr<sessionfile::Session>> session = sessionfile::LoadSession(SessionPath(ref));
  if (!session.ok()) {
    return fail(Error::WithCause(
        "load subagent transcript " + Quote(ref) + ": " + session.error().Text(), session.error()));
  }
  return Stored{std::move(release), std::move(*meta), std::move(*session)};
}

// Puts the running status only in memory: the metadata file first appears when MarkRunning or one
// of the save methods is called. An empty system prompt adds no message, so the transcript then
// starts empty.
Result<SubagentRunPtr> SubagentStore::PrepareFresh(const SubagentSpec& spec) {
  if (Trimmed(spec.ParentSession).empty()) {
    return Error::New("subagent transcript parent session is required");
  }
  std::string ref = VUSK_TRY(NewRef());
  std::function<void()> release = VUSK_TRY(Lock(ref));
  // One reading of the clock serves both times, so a new run starts with equal creation and update
  // times.
  const auto now = Now();
  std::vector<provider::Message> seed;
  if (!spec.SystemPrompt.empty()) seed.push_back(provider::Message{provider::kRoleSystem, spec.SystemPrompt});
  SubagentMeta meta = MetaFromSpec(ref, kSubagentRunning, now, now, spec);
  return NewRun(ref, std::move(meta), std::make_shared<sessionfile::Session>(std::move(seed)),
                std::move(release), "subagent/created", "");
}

Result<SubagentRunPtr> SubagentStore::PrepareContinue(const std::string& ref_in,
                                                      const SubagentSpec& spec) {
  if (Trimmed(spec.ParentSession).empty()) {
    return Error::New("subagent transcript parent session is required");
  }
  const std::string ref = Trimmed(ref_in);
  if (ref.empty()) return Error::New("continue_from requires a subagent reference");
  // Ownership is checked before identity, so a run from another session is answered with the
  // advice to fork, unless its owner is blank.
  Stored stored = VUSK_TRY(LoadStored(ref, [&](const SubagentMeta& meta) -> Status {
    VUSK_TRY(ValidateContinueOwner(meta, spec));
    return ValidateMeta(meta, spec);
  }));
  // Only the parent fields change. The creation time and the hashes stay as stored, and the status
  // stays the stored one until a save method replaces it.
  stored.meta.ParentSession = spec.ParentSession;
  stored.meta.ParentToolCallID = spec.ParentToolCallID;
  return NewRun(ref, std::move(stored.meta), std::move(stored.session), std::move(stored.release),
                "subagent/continued", "");
}

// Starts a new run, with its own reference and times, from a copy of the source transcript. The
// source passes the same identity check as for continuing, but its owner may also be an ancestor
// session.
Result<SubagentRunPtr> SubagentStore::PrepareFork(const std::string& ref_in,
                                                  const SubagentSpec& spec) {
  if (Trimmed(spec.ParentSession).empty()) {
    return Error::New("subagent transcript parent session is required");
  }
  const std::string source = Trimmed(ref_in);
  if (source.empty()) return Error::New("fork_from requires a subagent reference");
  Stored stored = VUSK_TRY(LoadStored(source, [&](const SubagentMeta& meta) -> Status {
    if (Trimmed(meta.ParentSession).empty()) {
      return Error::New("subagent reference " + Quote(meta.Ref) +
                        " has no parent session; run a fresh subagent instead");
    }
    VUSK_TRY(ValidateMeta(meta, spec));
    return ValidateForkOwner(meta, spec);
  }));
  stored.release();  // a fork never changes its source
  std::string ref = VUSK_TRY(NewRef());
  std::function<void()> release = VUSK_TRY(Lock(ref));
  const auto now = Now();
  SubagentMeta meta = MetaFromSpec(ref, kSubagentRunning, now, now, spec);
  // The transcript was read while the source was locked, so a later change to the source's files
  // does not reach this copy.
  return NewRun(ref, std::move(meta), std::make_shared<sessionfile::Session>(stored.session->Snapshot()),
                std::move(release), "subagent/forked", source);
}

// Without a checker no parent counts as destroyed. The three status methods use this to return
// success without writing, so files of a removed session are not created again.
bool SubagentStore::ParentDestroyed(const SubagentRun& run) const {
  return destroyed_ && destroyed_(run.Meta.ParentSession);
}

Status SubagentStore::AppendStatus(SubagentRun& run, std::string_view status) {
  if (!run.Session) return Ok();
  return run.Session->AppendAudit("subagent/status", StatusPayload(status));
}

// Changes a copy of the metadata, so run.Meta keeps its old status and time even though the file
// says running.
Status SubagentStore::MarkRunning(SubagentRun& run) {
  if (run.Ref.empty() || ParentDestroyed(run)) return Ok();
  VUSK_TRY(AppendStatus(run, kSubagentRunning));
  SubagentMeta meta = run.Meta;
  meta.Status = std::string(kSubagentRunning);
  meta.UpdatedAt = Timestamp::FromSystem(Now());
  return SaveMeta(meta);
}

// Writes in a fixed order: audit, transcript, metadata. A failure at any step stops the rest, so
// the file says completed only after the transcript was saved.
Status SubagentStore::SaveCompleted(SubagentRun& run) {
  if (run.Ref.empty() || ParentDestroyed(run)) return Ok();
  VUSK_TRY(AppendStatus(run, kSubagentCompleted));
  if (run.Session) VUSK_TRY(run.Session->Save(SessionPath(run.Ref)));
  run.Meta.Status = std::string(kSubagentCompleted);
  run.Meta.UpdatedAt = Timestamp::FromSystem(Now());
  return SaveMeta(run.Meta);
}

// Unlike SaveCompleted, goes on to the metadata when the audit or transcript fails. Stopping there
// could leave the file saying running. Both errors are then reported together.
Status SubagentStore::SaveFailed(SubagentRun& run) {
  if (run.Ref.empty() || ParentDestroyed(run)) return Ok();
  std::optional<Error> session_err;
  if (run.Session) {
    Status st = AppendStatus(run, kSubagentFailed);
    if (st.ok()) st = run.Session->Save(SessionPath(run.Ref));
    if (!st.ok()) session_err = st.error();
  }
  run.Meta.Status = std::string(kSubagentFailed);
  run.Meta.UpdatedAt = Timestamp::FromSystem(Now());
  Status meta_st = SaveMeta(run.Meta);
  std::optional<Error> joined =
      JoinErrors(session_err, meta_st.ok() ? std::nullopt : std::optional<Error>(meta_st.error()));
  if (joined) return *joined;
  return Ok();
}

// The reference becomes part of a file path, so it is checked before the path is built. LoadMeta
// does the same.
Status SubagentStore::SaveMeta(const SubagentMeta& meta) {
  if (!sessionfile::ValidSubagentRef(meta.Ref)) return Error::New("invalid subagent reference " + Quote(meta.Ref));
  return store::ReplacePrivateFile(MetaPath(meta.Ref), sessionfile::SubagentMetaJSON(meta), ".subagent-meta.");
}

Result<SubagentMeta> SubagentStore::LoadMeta(const std::string& ref) {
  if (!sessionfile::ValidSubagentRef(ref)) return Error::New("invalid subagent reference " + Quote(ref));
  // The read is given a size limit, since metadata is expected to be small.
  Result<std::string> data = store::ReadPrivateFile(MetaPath(ref), sessionfile::kMaxSubagentMetaBytes);
  if (!data.ok()) {
    return Error::WithCause("load subagent metadata " + Quote(ref) + ": " + data.error().Text(),
                            data.error());
  }
  Result<SubagentMeta> meta = sessionfile::ParseSubagentMeta(*data);
  if (!meta.ok()) {
    return Error::WithCause("decode subagent metadata " + Quote(ref) + ": " + meta.error().Text(),
                            meta.error());
  }
  return meta;
}

// Stops at the first error, but records already changed stay interrupted and are skipped next
// time, so calling it again carries on with the rest. The count covers only the records changed by
// this call.
Result<int> SubagentStore::CleanupStaleRunning() {
  Result<std::vector<std::string>> refs = sessionfile::SubagentMetaRefs(dir_);
  if (!refs.ok()) {
    // No folder means that no run was ever stored, which is not an error.
    if (fileutil::ErrnoOf(refs.error()) == ENOENT) return 0;
    return refs.error();
  }
  const auto now = Now();
  int count = 0;
  for (const std::string& ref : *refs) {
    SubagentMeta meta = VUSK_TRY(LoadMeta(ref));
    if (meta.Status != kSubagentRunning) continue;
    Result<std::shared_ptr<sessionfile::Session>> session = sessionfile::LoadSession(SessionPath(ref));
    std::shared_ptr<sessionfile::Session> transcript;
    if (session.ok()) {
      transcript = *session;
    } else if (fileutil::ErrnoOf(session.error()) == ENOENT) {
      // MarkRunning writes metadata but no transcript, so a run that stopped before its first save
      // has none. An empty session is enough to bind the audit log.
      transcript = std::make_shared<sessionfile::Session>();
    } else {
      return session.error();
    }
    auto log = std::make_shared<sessionaudit::Log>();
    Status st = transcript->BindAudit(log, SessionPath(ref));
    if (st.ok()) {
      json::Value payload = StatusPayload(kSubagentInterrupted);
      payload["reason"] = "startup_recovery";
      st = log->Append("subagent/status", payload);
    }
    // Closed before the error check, so the log does not stay open on either path.
    Status closed = log->Close();
    if (!st.ok()) return st.error();
    (void)closed;
    // Metadata comes last: if the audit event cannot be written, the record still says running and
    // the next call tries it again.
    meta.Status = std::string(kSubagentInterrupted);
    meta.UpdatedAt = Timestamp::FromSystem(now);
    VUSK_TRY(SaveMeta(meta));
    ++count;
  }
  return count;
}

}  // namespace vusk::agent
