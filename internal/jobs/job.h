// One background job as the manager keeps it (private to the jobs package).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace vusk::jobs {

class Job {
 public:
  Job(std::string id, std::string kind, std::string label, std::string session)
      : ID(std::move(id)), Kind(std::move(kind)), Label(std::move(label)),
        SessionID(std::move(session)) {}

  // Fixed at start.
  const std::string ID;
  const std::string Kind;
  const std::string Label;
  // Changes only under the manager's lock.
  std::string SessionID;

  std::mutex mu;  // guards every field below
  std::string tail;          // the last output bytes, at most kDefaultTailBytes
  int64_t tail_base = 0;     // absolute output offset of tail[0]
  int64_t written = 0;       // output bytes written so far (absolute end of the tail)
  int64_t read_offset = 0;   // log offset, or absolute output offset without a log
  std::string status;
  std::string result;        // the final text when there was no open log for it
  bool result_read = false;
  int64_t started_at = 0;    // Unix milliseconds
  int64_t finished_at = 0;
  int64_t activity_at = 0;
  bool run_returned = false;
  bool stalled = false;
  std::string artifact_path;
  std::string artifact_meta_path;
  int artifact_fd = -1;      // the log, open while the job runs
  int64_t log_bytes = 0;     // bytes written to the log
  bool log_cut = false;      // the log reached its cap
  bool log_opened = false;   // the log was created; reads use it, else the tail
  bool artifact_complete = false;
  std::string artifact_err;
  std::string meta_status;   // the status the metadata records (set when the run ends)
  bool tombstone = false;    // restored from disk: no run behind it

  // The job's own context (a child of the manager's root) and its cancel function.
  Context ctx = Context::Background();
  std::function<void()> cancel;
  // Ends once the job is over; a waiter wakes at once.
  Context done = Context::Background();
  std::function<void()> set_done;
};

// Appends `p` to `tail`, keeping at most `limit` bytes.
void appendTail(std::string& tail, std::string_view p, size_t limit);

// Reads at most `limit` bytes of the job's log from `offset` on, and its size through `size`.
// Errors as text.
bool ReadArtifactFrom(const std::string& path, int64_t offset, size_t limit, std::string& out,
                      int64_t& size, std::string& err);

// The output from absolute offset `from` to the end, at most kReadWindowBytes of it (the
// newest), after a note of what was left out and where the whole log is; the end through
// `next`. Requires the job's lock.
std::string ReadWindow(Job& job, int64_t from, int64_t& next);

// Appends `data` to the open log up to kLogCapBytes; past the cap the log is cut and says so
// in the artifact error (the output stays in the in-memory tail). Requires the job's lock.
void AppendLog(Job& job, std::string_view data);

// The metadata record of a finished job, written beside its log (temporary file + rename).
struct ArtifactMeta {
  std::string id, kind, label, session_id, status, log_path, artifact_error;
  int64_t started_at = 0, finished_at = 0;
  bool artifact_complete = false;
};
std::string MetaJSON(const ArtifactMeta& meta);
// Error text, or "" on success.
std::string writeMeta(const std::string& path, const ArtifactMeta& meta);
// Decodes a metadata record (unknown keys ignored); nullopt when it does not decode.
std::optional<ArtifactMeta> ParseMeta(std::string_view text);
// The most of a metadata file that is read back.
inline constexpr size_t kMaxMetaBytes = 1 << 20;

// Writes the job's metadata with `meta_status`; a failure is noted as an artifact error.
// Requires the job's lock.
void WriteJobMetaLocked(Job& job, const std::string& session);
// Notes `msg` (trimmed) as an artifact error, after "; " when there is one. Requires the lock.
void NoteArtifactErr(Job& job, const std::string& msg);

// `name` in `dir`, or the first fresh variant of it ("bash-3.1.json") that is free there.
std::string FreeNameIn(const std::string& dir, const std::string& name);

// The part of `path` after its last "/".
std::string BaseName(const std::string& path);

// Moves `from_dir`/`name` into `to_dir` (created private when missing) without replacing a
// file: under the same name, or on a clash under a fresh one ("bash-3.1.log"). Across file
// systems the bytes go to a temporary name in `to_dir`, are flushed, renamed in without
// replacing, and the source is removed; `copied` then is true. Returns the new base name.
Result<std::string> MoveArtifactFile(const std::string& from_dir, const std::string& name,
                                     const std::string& to_dir, bool* copied);

}  // namespace vusk::jobs
