/*
 * Lets a call read, kill or wait for background jobs through the job manager in its call context.
 * Each Execute decodes its arguments, refuses when there is no manager, asks it on behalf of the
 * call's session, and turns the answer into text headed by the job id and status, or a plain
 * sentence for a kill. Reading and waiting also pass the statuses they return to NoteStatusRead,
 * which records finished jobs in the ledger. Reading output consumes it, so the argument checks
 * that need no output come first.
 */
#include "internal/tool/builtin/jobs_tools.h"

#include <re2/re2.h>

#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/evidence/ledger.h"
#include "internal/tool/builtin/args.h"
#include "internal/tool/builtin/bash_args.h"

namespace vusk::builtin {
namespace {

constexpr std::string_view kNoManager = "background jobs are not available in this context";

constexpr std::string_view kBashOutputSchema =
    R"({"type":"object","properties":{"job_id":{"type":"string","description":"The background job id (e.g. \"bash-1\") returned when it was started."},)"
    R"("filter":{"type":"string","description":"Optional regular expression; only matching lines of the new output are returned."}},"required":["job_id"]})";
constexpr std::string_view kKillShellSchema =
    R"({"type":"object","properties":{"job_id":{"type":"string","description":"The background job id to terminate (e.g. \"bash-1\")."}},"required":["job_id"]})";
constexpr std::string_view kWaitSchema =
    R"({"type":"object","properties":{"job_ids":{"type":"array","items":{"type":"string"},"description":"Background job ids to wait for. Omit to wait for every currently-running job."},)"
    R"("timeout_seconds":{"type":"integer","minimum":1,"description":"Optional maximum seconds to block before returning current progress. Omit to wait until the jobs finish."}}})";

// The job_id argument of bash_output and kill_shell, with the shared refusals.
Result<std::string> JobIdArg(const json::Value& args) {
  std::string id;
  if (Status st = ReadString(args, "job_id", id); !st.ok()) return InvalidArgs(st.error());
  // An empty id gets its own message, so it never reaches the job manager as an unknown job.
  if (id.empty()) return Error::New("job_id is required");
  return id;
}

// The model is about to read `status` of job `id`: a finished one's exit becomes evidence.
void NoteStatusRead(const tool::CallContext& ctx, std::string_view id, std::string_view status) {
  // A job that is still running or was killed leaves no evidence, and neither does a call without
  // a ledger. Of the two statuses that pass, done is recorded as a success and failed as a
  // failure.
  if (!ctx.ledger || (status != tool::kJobDone && status != tool::kJobFailed)) return;
  ctx.ledger->RecordBackgroundEnd(id, status == tool::kJobDone);
}

// Keeps the lines of `text` in which `re` finds a match.
std::string FilterLines(std::string_view text, const RE2& re) {
  std::string out;
  bool first = true;
  size_t start = 0;
  // The bound includes the end of the text, so the empty piece after a final newline is tested
  // too. For "ok\nbad\n" (7 bytes) the lines start at 0, 3 and 7; a filter of "b" keeps only
  // "bad", without a trailing newline.
  while (start <= text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) nl = text.size();
    std::string_view line = text.substr(start, nl - start);
    // A match anywhere in the line is enough. The line is passed without its newline, so ^ and $
    // in the pattern mean its start and end.
    if (RE2::PartialMatch(line, re)) {
      // A flag is used, not a test for empty `out`, because a kept line can itself be empty. With
      // the filter "^$" the text "\n\n" keeps three empty lines, which join to "\n\n" again.
      if (!first) out += '\n';
      out.append(line);
      first = false;
    }
    start = nl + 1;
  }
  return out;
}

// Returns at once with whatever the job manager hands over for this job. It keeps no read position
// of its own; the manager decides what counts as new.
class BashOutputTool : public tool::Tool {
 public:
  std::string Name() const override { return "bash_output"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kBashOutputSchema); }
  std::string Description() const override {
    return "Read new output from a background job started with bash(run_in_background=true) or "
           "task(run_in_background=true). Returns the output produced since the last "
           "bash_output call for that job, plus its status (running/done/failed/killed). Does "
           "not block.";
  }

  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view raw) const override {
    auto args = ParseArgs(raw);
    if (!args.ok()) return InvalidArgs(args.error());
    std::string id = VUSK_TRY(JobIdArg(*args));
    std::string filter;
    if (Status st = ReadString(*args, "filter", filter); !st.ok()) return InvalidArgs(st.error());
    if (!ctx.jobs) return Error::New(std::string(kNoManager));
    // From here on the output is taken and must be returned in some form. An unknown id is told
    // apart by Found, since a known job may well have empty text.
    tool::JobOutput out = ctx.jobs->OutputForSession(tool::SessionFromContext(ctx), id);
    if (!out.Found) return Error::New("no background job " + Quote(id));
    std::string text = std::move(out.Text);
    if (!filter.empty() && !text.empty()) {
      // Compiled only when there is output to filter; dropped lines are consumed all the same.
      RE2::Options options;
      // The pattern comes from the call and its error is returned in the result, so RE2 need not
      // also write it to the process's log.
      options.set_log_errors(false);
      RE2 re(filter, options);
      if (!re.ok()) {
        // The read has consumed this output: hand it over unfiltered beside the error rather
        // than lose it.
        return tool::CallResult("[" + id + "] " + out.Status + "\n" + text,
                                Error::New("invalid filter regexp: " + re.error()));
      }
      text = FilterLines(text, re);
    }
    NoteStatusRead(ctx, id, out.Status);
    std::string result = "[" + id + "] " + out.Status;
    // Blank output counts as none, and so does output whose lines the filter all dropped; the
    // status line is returned either way.
    if (TrimSpace(text).empty()) return result + "\n(no new output)";
    return result + "\n" + text;
  }
};

// Asks the job manager to end one job of the calling session. It writes nothing to the ledger,
// unlike the other two tools.
class KillShellTool : public tool::Tool {
 public:
  std::string Name() const override { return "kill_shell"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return std::string(kKillShellSchema); }
  std::string Description() const override {
    return "Terminate a running background job (bash or task) started with run_in_background. "
           "A no-op if the job has already finished or the id is unknown.";
  }

  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view raw) const override {
    auto args = ParseArgs(raw);
    if (!args.ok()) return InvalidArgs(args.error());
    std::string id = VUSK_TRY(JobIdArg(*args));
    if (!ctx.jobs) return Error::New(std::string(kNoManager));
    // False covers both a finished job and an unknown id. The answer is ordinary text and not an
    // error, so killing a job twice does no harm to the caller.
    if (ctx.jobs->KillForSession(tool::SessionFromContext(ctx), id)) {
      return "Killed background job " + Quote(id) + ".";
    }
    return "Background job " + Quote(id) + " was not running (already finished or unknown).";
  }
};

// Blocks inside the job manager's wait, then reports all returned jobs in one text.
class WaitTool : public tool::Tool {
 public:
  std::string Name() const override { return "wait"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return std::string(kWaitSchema); }
  std::string Description() const override {
    return "Block until background jobs finish, then return each job's status and final "
           "output/answer. Use to collect the result of a task(run_in_background) or "
           "bash(run_in_background) before continuing. Omit job_ids to wait for every running "
           "job.";
  }

  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view raw) const override {
    std::vector<std::string> ids;
    int64_t timeout_seconds = 0;
    // Both arguments are optional, so an empty or blank argument string is accepted here and means
    // no ids and no timeout, where the other tools pass it to the parser.
    if (!TrimSpace(raw).empty()) {
      auto args = ParseArgs(raw);
      if (!args.ok()) return InvalidArgs(args.error());
      // The second read runs only if the first succeeded, so the first bad field is the one
      // reported.
      Status st = ReadStringList(*args, "job_ids", ids);
      if (st.ok()) st = ReadInteger(*args, "timeout_seconds", timeout_seconds);
      if (!st.ok()) return InvalidArgs(st.error());
    }
    if (!ctx.jobs) return Error::New(std::string(kNoManager));
    // Omitted arguments arrive as an empty id list and a timeout of 0. The call's own context goes
    // along with them.
    std::vector<tool::JobResult> results =
        ctx.jobs->WaitForSession(ctx.ctx, tool::SessionFromContext(ctx), ids, timeout_seconds);
    if (results.empty()) return "No background jobs to wait for.";
    std::string text;
    for (const tool::JobResult& r : results) {
      // Runs for every result; a job still running when the wait ends is passed over by the status
      // check there.
      NoteStatusRead(ctx, r.ID, r.Status);
      if (!text.empty()) text += "\n\n";
      // A job "bash-1" labelled "build" is headed "[bash-1 (build)]" and then its status; without
      // a label the head is "[bash-1]". As this makes `text` non-empty, the check above puts a
      // blank line before every result but the first.
      text += "[" + (r.Label.empty() ? r.ID : r.ID + " (" + r.Label + ")") + "] " + r.Status;
      if (!TrimSpace(r.Output).empty()) text += "\n" + r.Output;
    }
    return text;
  }
};

}  // namespace

// The three classes add no fields, so an object made here can serve calls of different sessions.
tool::ToolPtr NewBashOutput() { return std::make_shared<BashOutputTool>(); }
tool::ToolPtr NewKillShell() { return std::make_shared<KillShellTool>(); }
tool::ToolPtr NewWait() { return std::make_shared<WaitTool>(); }

}  // namespace vusk::builtin
