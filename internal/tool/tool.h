// The tool contract of the whole system. Every model-callable tool (built-in, tool-server,
// subagent, ask) implements `Tool`; a session's tools live in a `Registry` (registry.h), from
// which the agent loop takes the schemas it sends and the tools it runs. Each call gets a
// `CallContext` with the services of the turn: cancellation, the read-before-write guard, the
// evidence ledger, the project checks, the background job manager and a progress callback.
//
// Invariant: a tool object is immutable once built; `Execute` may run on several tasks at once
// (read-only calls of one answer run in parallel), so tools keep no per-call state in members.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/diff/diff.h"
#include "internal/event/event.h"
#include "internal/evidence/verify_check.h"
#include "internal/filecas/filecas.h"
#include "internal/provider/message.h"
#include "internal/tool/mutation.h"

namespace vusk::evidence {
class Ledger;
}
namespace vusk::artifact {
class Collector;
}
namespace vusk::sandbox {
class Session;
}  // namespace vusk::sandbox
namespace vusk::memory {
class Queue;
}

namespace vusk::tool {

// ---------------------------------------------------------------------------------------------
// Background jobs as the tools see them. The agent's job manager implements this interface; an
// empty session names the calls that belong to no conversation.

// The writer handed to a job's run function: keeps a bounded tail in memory and logs the rest.
class JobWriter {
 public:
  virtual ~JobWriter() = default;
  virtual void Write(std::string_view bytes) = 0;
};

// The work of one job. `ctx` ends when the job is killed or its session's jobs are torn down;
// the returned text is the job's result (an error marks the job failed).
using JobRunFunc = std::function<Result<std::string>(const Context& ctx, JobWriter& out)>;

// "running", "done", "failed", "killed".
inline constexpr std::string_view kJobRunning = "running";
inline constexpr std::string_view kJobDone = "done";
inline constexpr std::string_view kJobFailed = "failed";
inline constexpr std::string_view kJobKilled = "killed";

struct JobInfo {
  std::string ID;  // kind, "-", number: "bash-1"
  std::string Kind;
  std::string Label;
  std::string SessionID;
};

// New output of a job since the previous read.
struct JobOutput {
  std::string Text;
  std::string Status;  // empty when not found
  bool Found = false;
};

// The answer of a wait, one per resolved job.
struct JobResult {
  std::string ID;
  std::string Kind;
  std::string Label;
  std::string Status;
  std::string Output;
};

class JobManager {
 public:
  virtual ~JobManager() = default;
  // Starts `run` on a task of its own and returns at once.
  virtual JobInfo StartForSession(const std::string& session, const std::string& kind,
                                  const std::string& label, JobRunFunc run) = 0;
  virtual JobOutput OutputForSession(const std::string& session, const std::string& id) = 0;
  // True when the job was found running and has now been killed.
  virtual bool KillForSession(const std::string& session, const std::string& id) = 0;
  // Waits for the named jobs (all running jobs of the session when `ids` is empty), one after
  // another, until `ctx` ends or `limit_seconds` (when above 0) has passed.
  virtual std::vector<JobResult> WaitForSession(const Context& ctx, const std::string& session,
                                                const std::vector<std::string>& ids,
                                                int64_t limit_seconds) = 0;
};

// ---------------------------------------------------------------------------------------------
// The permission gate of an agent: whether one call may run.

struct GateDecision {
  bool allowed = false;
  std::string reason;          // why not, for the model
  std::optional<Error> error;  // the gate itself failed
};

class Gate {
 public:
  virtual ~Gate() = default;
  // `talks_outside`: the tool sends its request beyond this machine (Tool::TalksOutside).
  virtual GateDecision Check(const Context& ctx, std::string_view tool, std::string_view args,
                             bool read_only, bool talks_outside) = 0;
  // Whether the rules keep the file at `path` (absolute) from being read without asking: a
  // tool that walks a folder leaves such a file out of what it shows.
  virtual bool KeepsFromReading(std::string_view path) {
    (void)path;
    return false;
  }
  // Whether `path` lies in a place that is not this conversation's (another account's, the
  // program's own): a walk leaves it out without a word, as if it were not there.
  virtual bool Hides(std::string_view path) {
    (void)path;
    return false;
  }
};

// ---------------------------------------------------------------------------------------------
// The call context.

// Receives each chunk of output a running tool streams (the agent turns it into progress events).
using ProgressFunc = std::function<void(std::string_view chunk)>;

// One image the user attached to a message: inline (a data URL) or a stored attachment (its
// reference has an AttachmentID).
struct UserImage {
  std::string DataURL;
  provider::ImageAttachmentRef Ref;
};

// What the agent loop hands to one tool call; the controller starts a turn with one (the turn
// context) and the agent derives each call's copy from it. Every service is optional: a tool that
// finds one missing skips the feature that needs it (no ledger: no evidence checks; no job
// manager: the job tools report it unavailable).
struct CallContext {
  // Cancellation and deadline of the call.
  Context ctx = Context::Background();
  // The session's file tracker and, set by the writers themselves, the allowed write roots.
  filecas::GuardContext guard;
  // Receipts of the current turn's earlier tool calls.
  std::shared_ptr<evidence::Ledger> ledger;
  // Snapshot of the conversation's messages (all turns) taken just before the call.
  std::shared_ptr<const std::vector<provider::Message>> session_messages;
  // The project's checks from the instruction documents.
  std::vector<evidence::VerifyCheck> project_checks;
  // The background job manager and the session the call belongs to (trimmed). With an empty
  // session the job tools act only on jobs that belong to no session, never on another
  // session's jobs.
  std::shared_ptr<JobManager> jobs;
  std::string session_id;
  ProgressFunc progress;

  // The call being run (set by the agent for every call): its identifier, where its events go,
  // how it asks the user, and whether plan mode was on when it started.
  bool has_call = false;
  std::string call_id;
  event::SinkPtr sink;
  std::shared_ptr<event::Asker> asker;
  bool plan_mode = false;
  // The gate of the agent running the call, as it stands when the call starts (subagents run
  // under it); null when the agent has none.
  std::shared_ptr<Gate> gate;
  // The normalised reasoning-language preference ("zh", "en", "auto"); empty when none was set.
  std::string reasoning_language;
  // Where the remember/forget tools hand their notes.
  std::shared_ptr<memory::Queue> memory_queue;
  // Per turn, set by the controller: the files the turn delivered, and the session's folder for
  // oversized tool outputs.
  std::shared_ptr<artifact::Collector> deliverables;
  std::string spill_dir;
  // The images of the user's message (turn context only). Unset: none prepared yet; a set list,
  // even an empty one, is final for the turn (continuation turns carry an empty one).
  std::optional<std::vector<UserImage>> user_images;
  // The turn's billing identifier (turn context only), sent with every model request of the
  // turn as provider::Request::TurnID; empty: none.
  std::string turn_id;
  // The sandbox of the conversation the call belongs to (turn context and every call, subagents'
  // too): its shell commands share it, and it ends with the conversation. Null: the shell tool
  // keeps one of its own.
  std::shared_ptr<sandbox::Session> sandbox;
};

// A new turn context on `ctx` that carries the turn values of `from`: the deliverables collector,
// the spill folder, the job session, the billing turn id and the conversation's sandbox. Every
// turn derived from another (a subagent's turn, a one-shot run) starts from it, so none of them
// can be forgotten.
CallContext TurnValues(const CallContext& from, Context ctx);
// A copy of `ctx` that carries `fn` as its progress callback.
CallContext WithProgress(CallContext ctx, ProgressFunc fn);
// The progress callback of the call and whether one is set.
std::pair<ProgressFunc, bool> ProgressFrom(const CallContext& ctx);
// The session of the call, trimmed; empty when the call belongs to none.
std::string SessionFromContext(const CallContext& ctx);

// ---------------------------------------------------------------------------------------------
// The contract.

// What one call returns: the text the model receives and, when the call failed, the error
// reported beside that text. Converts from a text (success) and from an Error (failure without
// text), so `return "done";`, `return Error::New(...)` and VUSK_TRY all work inside Execute.
struct CallResult {
  std::string Text;
  std::optional<Error> Err;
  // A private file the tool already wrote with its output, for an output too long to keep in
  // memory (Text then holds a cut of it): where a cut for the model points instead of saving
  // the cut text. `OutputFileKeptEachEnd` is 0 when the file is the whole output, else how
  // many bytes of its start and of its end the file keeps under its disk limit.
  std::string OutputFile;
  uint64_t OutputFileKeptEachEnd = 0;

  CallResult() = default;
  CallResult(std::string text) : Text(std::move(text)) {}  // NOLINT
  CallResult(const char* text) : Text(text) {}             // NOLINT
  CallResult(Error err) : Err(std::move(err)) {}           // NOLINT
  CallResult(std::string text, Error err) : Text(std::move(text)), Err(std::move(err)) {}

  bool ok() const { return !Err.has_value(); }
};

class Tool {
 public:
  virtual ~Tool() = default;
  // The description sent to the model.
  virtual std::string Description() const = 0;
  // Runs one call with the raw JSON arguments.
  virtual CallResult Execute(const CallContext& ctx, std::string_view args) const = 0;
  // The unique snake_case name ("read_file").
  virtual std::string Name() const = 0;
  // True when the tool never changes anything.
  virtual bool ReadOnly() const = 0;
  // True when a call sends anything beyond this machine (a network request, a tool server): its
  // audit record must be on disk before the request leaves, even for a read-only tool.
  virtual bool TalksOutside() const { return false; }
  // The JSON Schema object of the arguments, as the tool declares it.
  virtual std::string Schema() const = 0;
};

using ToolPtr = std::shared_ptr<const Tool>;

// Optional capability: the files a call with these arguments produces or moves.
class ArtifactReporter {
 public:
  virtual ~ArtifactReporter() = default;
  virtual Result<std::vector<std::string>> ArtifactPaths(std::string_view args) const = 0;
};

// Optional capability: the file change a call would make, computed without making it.
class Previewer {
 public:
  virtual ~Previewer() = default;
  virtual Result<diff::Change> Preview(std::string_view args) const = 0;
};

// Optional capability: the refusal a call would meet whatever the user answers (an edit of a
// file that was not read first), judged before the call is put to the user.
class Prechecker {
 public:
  virtual ~Prechecker() = default;
  virtual Status Precheck(const CallContext& ctx, std::string_view args) const = 0;
};

// Optional capability: the model and effort a call with these arguments runs with (subagents).
class ProfileResolver {
 public:
  virtual ~ProfileResolver() = default;
  virtual std::optional<event::Profile> ResolveProfile(std::string_view args) const = 0;
};

// The trimmed, non-empty, first-occurrence paths a non-read-only tool reports for `args`; empty
// when the tool is null, read-only, has no reporter or the reporter fails.
std::vector<std::string> ReportedArtifactPaths(const ToolPtr& tool, std::string_view args);
// The preview of a non-read-only tool that has one; nullopt when it is null, read-only, has no
// previewer, the preview fails or the change is binary.
std::optional<diff::Change> PreviewChange(const ToolPtr& tool, std::string_view args);
// The precheck of a non-read-only tool that has one; Ok otherwise.
Status PrecheckCall(const ToolPtr& tool, const CallContext& ctx, std::string_view args);

// ---------------------------------------------------------------------------------------------
// The process-wide catalogue of built-in tools (filled once at start-up, read without a lock).

// Stores `tool` under its name; a second tool of the same name stops the program with
// "tool: duplicate built-in <name>".
void RegisterBuiltin(ToolPtr tool);
// All catalogue tools in ascending byte order of their names.
std::vector<ToolPtr> Builtins();
// The catalogue entry of `name`, or null.
ToolPtr LookupBuiltin(std::string_view name);

}  // namespace vusk::tool
