// A round of tool calls: the calls of one response announced, run in batches (consecutive
// read-only calls up to 8 at once, everything else alone and in order), cancelled when the turn
// ends, reported in call order, and watched for the same failing batch repeating.
#include <chrono>
#include <semaphore>
#include <thread>

#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/tool_output.h"
#include "internal/agent/tool_round.h"
#include "internal/base/format.h"
#include "internal/evidence/ledger.h"

namespace vusk::agent {
namespace {

// The third identical failure in a row is the first to get the guard text.
constexpr int64_t kStormBreakThreshold = 3;
// Longest wait for a free slot before cancellation is checked again.
constexpr auto kSlotPoll = std::chrono::milliseconds(5);

event::FileDiff FileDiffOf(const provider::ToolCall& c) {
  return event::FileDiff{c.Path, c.Diff, c.Added, c.Removed};
}

// Describes a batch by its tool names and error texts, or gives nothing unless every call failed
// without being blocked. Arguments are left out, so the same failure with reworded arguments still
// counts as a repeat. The NUL after each part keeps the boundaries apart: "ab" then "c" differs
// from "a" then "bc".
std::optional<std::string> BatchStormSignature(const std::vector<provider::ToolCall>& calls,
                                               const std::vector<ToolOutcome>& outcomes) {
  if (calls.empty()) return std::nullopt;
  std::string sig;
  for (size_t i = 0; i < calls.size(); ++i) {
    if (outcomes[i].errMsg.empty() || outcomes[i].blocked) return std::nullopt;
    sig.append(calls[i].Name).push_back('\0');
    sig.append(outcomes[i].errMsg).push_back('\0');
  }
  return sig;
}

}  // namespace

bool Parallelisable(const tool::Registry& registry, std::string_view name) {
  // These two run alone and in order even if the registry reports them as read-only.
  if (name == "complete_step" || name == "todo_write") return false;
  auto t = registry.Get(name);
  return t && t->ReadOnly();
}

// Splits the calls into adjacent ranges that cover them all in order. Two reads, a write and a
// read become [0,2) parallel, [2,3) alone and [3,4) parallel: the last read does not join the
// first two, since it may depend on the write.
std::vector<ToolCallBatch> PartitionToolCalls(const tool::Registry& registry,
                                              const std::vector<provider::ToolCall>& calls) {
  std::vector<ToolCallBatch> out;
  for (size_t i = 0; i < calls.size(); ++i) {
    bool par = Parallelisable(registry, calls[i].Name);
    if (par && !out.empty() && out.back().parallel && out.back().end == i) {
      out.back().end = i + 1;
    } else {
      out.push_back(ToolCallBatch{i, i + 1, par});
    }
  }
  return out;
}

// `run` must not let an exception out, because on a worker thread that would terminate the
// process. ExecuteBatch meets this by calling through ExecuteOneGuarded.
size_t RunParallel(const Context& ctx, size_t start, size_t end, const std::function<void(size_t)>& run) {
  std::counting_semaphore<kMaxParallelToolCalls> slots(kMaxParallelToolCalls);
  std::vector<std::jthread> workers;
  workers.reserve(end - start);
  size_t i = start;
  for (; i < end; ++i) {
    if (ctx.Done()) break;
    bool got = false;
    // Waiting in short polls rather than blocking lets a cancelled turn stop starting calls while
    // all 8 slots are held by slow ones.
    while (!(got = slots.try_acquire_for(kSlotPoll))) {
      if (ctx.Done()) break;
    }
    if (!got) break;
    // The context may have ended while the slot was being taken; the slot goes back and call i
    // counts as not started.
    if (ctx.Done()) {
      slots.release();
      break;
    }
    // The index is captured by value because the loop moves on while the worker runs. The
    // references stay valid since the workers are joined before this function returns.
    workers.emplace_back([&slots, &run, i] {
      run(i);
      slots.release();
    });
  }
  workers.clear();  // joins every started worker
  return i;
}

// Fills in path, diff and artifact paths before the calls are stored in the assistant message and
// announced. Calls to unregistered tools pass through unchanged.
std::vector<provider::ToolCall> Agent::WithPreviewFileDiffs(std::vector<provider::ToolCall> calls) const {
  for (auto& c : calls) {
    tool::ToolPtr t = tools_->Get(c.Name);
    if (!t) continue;
    c.Artifacts = MergeArtifactPaths(c.Artifacts, tool::ReportedArtifactPaths(t, c.Arguments));
    const bool has_diff = !c.Diff.empty() || c.Added != 0 || c.Removed != 0;
    // A call that already carries both a path and a diff needs no preview; its own values stand.
    if (!c.Path.empty() && has_diff) {
      c.Artifacts = MergeArtifactPaths(c.Artifacts, {c.Path});
      continue;
    }
    if (auto preview = tool::PreviewChange(t, c.Arguments)) {
      c.Path = preview->Path;
      c.Artifacts = MergeArtifactPaths(c.Artifacts, {c.Path});
      // A diff that came without a path is kept, and the preview supplies only the path.
      if (!has_diff) {
        c.Diff = preview->Diff;
        c.Added = preview->Added;
        c.Removed = preview->Removed;
      }
    }
  }
  return calls;
}

// The guards and hooks around a call may throw too; whatever escapes fails only this call.
ToolOutcome Agent::ExecuteOneGuarded(const tool::CallContext& turn,
                                     const provider::ToolCall& call) {
  std::string why;
  try {
    return ExecuteOne(turn, call);
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
    why = "unknown exception";
  }
  ToolOutcome o;
  // Both fields are set: `output` becomes the tool result in the conversation, while `errMsg`
  // marks the call as failed for the result event and the storm signature.
  o.errMsg = "internal error: tool call " + Quote(call.Name) + " failed: " + why;
  o.output = "error: " + o.errMsg;
  return o;
}

std::vector<std::string> Agent::ExecuteBatch(const tool::CallContext& turn,
                                             const std::vector<provider::ToolCall>& calls) {
  const size_t n = calls.size();
  // Every call is announced before the first one runs, so previews taken here do not reflect
  // changes made by earlier calls of the same response.
  for (const auto& c : calls) {
    tool::ToolPtr t = tools_->Get(c.Name);
    event::Event ev;
    ev.Kind = event::Kind::ToolDispatch;
    ev.Tool.ID = c.ID;
    ev.Tool.Name = c.Name;
    ev.Tool.Args = c.Arguments;
    ev.Tool.ReadOnly = t && t->ReadOnly();
    ev.Tool.FileDiff = FileDiffOf(c);
    if (t && c.Diff.empty() && c.Added == 0 && c.Removed == 0) {
      if (auto preview = tool::PreviewChange(t, c.Arguments)) {
        ev.Tool.FileDiff = event::FileDiff{preview->Path, preview->Diff, preview->Added, preview->Removed};
      }
    }
    if (auto* resolver = dynamic_cast<const tool::ProfileResolver*>(t.get())) {
      ev.Tool.Profile = resolver->ResolveProfile(c.Arguments);
    }
    Emit(ev);
  }

  // Sized up front and never resized, so parallel workers can each write their own index without a
  // lock.
  std::vector<std::string> results(n);
  std::vector<ToolOutcome> outcomes(n);
  std::vector<int64_t> durations(n, 0);
  bool cancelled = false;
  // Gives every call from `from` on the never-ran result, so each announced call still gets a
  // result event and a tool message. Calls that had started keep their real outcomes.
  auto mark_cancelled = [&](size_t from) {
    std::optional<Error> err = turn.ctx.Err();
    std::string why = err ? err->Text() : std::string("context canceled");
    for (size_t k = from; k < n; ++k) {
      results[k] = std::string(evidence::kCallNeverRanResult);
      outcomes[k] = ToolOutcome{};
      outcomes[k].output = std::string(evidence::kCallNeverRanResult);
      outcomes[k].errMsg = why;
    }
    cancelled = true;
  };
  auto run_call = [&](size_t i) {
    auto started = std::chrono::steady_clock::now();
    outcomes[i] = ExecuteOneGuarded(turn, calls[i]);
    durations[i] = std::chrono::duration_cast<std::chrono::milliseconds>(
                       std::chrono::steady_clock::now() - started)
                       .count();
    results[i] = outcomes[i].output;
  };

  for (const auto& batch : PartitionToolCalls(*tools_, calls)) {
    if (turn.ctx.Done()) {
      mark_cancelled(batch.start);
      break;
    }
    if (batch.parallel && batch.end - batch.start >= 2) {
      // When this returns, all started workers are joined and their outcomes can be read. With
      // calls 0 to 9 and a stop before call 6 starts, it returns 6 and calls 6 onward are marked.
      size_t stopped = RunParallel(turn.ctx, batch.start, batch.end, run_call);
      if (turn.ctx.Done()) {
        mark_cancelled(stopped);
        break;
      }
      continue;
    }
    bool stop = false;
    for (size_t i = batch.start; i < batch.end; ++i) {
      if (turn.ctx.Done()) {
        mark_cancelled(i);
        stop = true;
        break;
      }
      run_call(i);
      // Checked after the call too, so the finished call keeps its result and only the ones behind
      // it are marked.
      if (turn.ctx.Done()) {
        mark_cancelled(i + 1);
        stop = true;
        break;
      }
    }
    if (stop) break;
  }

  // Results are reported only after all batches have ended, which gives call order whatever order
  // the workers finished in.
  for (size_t i = 0; i < n; ++i) {
    const ToolOutcome& o = outcomes[i];
    event::Event ev;
    ev.Kind = event::Kind::ToolResult;
    ev.Tool.ID = calls[i].ID;
    ev.Tool.Name = calls[i].Name;
    ev.Tool.Args = calls[i].Arguments;
    ev.Tool.Output = o.output;
    ev.Tool.Err = o.errMsg;
    ev.Tool.ReadOnly = ToolReadOnly(calls[i].Name);
    ev.Tool.Truncated = o.truncated;
    ev.Tool.DurationMs = durations[i];
    Emit(ev);
    if (o.truncated && !o.truncMsg.empty()) Notice(o.truncMsg, event::Level::Info);
    if (!o.spillErr.empty()) {
      Notice("full tool output could not be saved; omitted content is not recoverable: " + o.spillErr,
             event::Level::Warn);
    }
  }
  // Calls marked as cancelled carry an error text and would otherwise look like a failing batch.
  if (!cancelled) ApplyStormBreaker(calls, outcomes, results);
  return results;
}

void Agent::ApplyStormBreaker(const std::vector<provider::ToolCall>& calls,
                              const std::vector<ToolOutcome>& outcomes, std::vector<std::string>& results) {
  auto sig = BatchStormSignature(calls, outcomes);
  if (!sig) {
    // One success or one blocked call in the batch breaks the streak.
    storm_sig_.clear();
    storm_count_ = 0;
    return;
  }
  if (*sig != storm_sig_) {
    storm_sig_ = *sig;
    storm_count_ = 1;
    return;
  }
  ++storm_count_;
  // The count is not reset after the guard fires, so a fourth and fifth identical failure get the
  // text as well, with the higher number.
  if (storm_count_ < kStormBreakThreshold) return;
  std::string subject, short_name;
  if (calls.size() == 1) {
    subject = Quote(calls[0].Name);
    short_name = calls[0].Name;
  } else {
    subject = fmt::format("this batch of {} tool calls", calls.size());
    short_name = fmt::format("a batch of {} calls", calls.size());
  }
  // The text is added to the first call's result only, and not to its `errMsg`, so the signature
  // of the next round is unaffected. Index 0 exists because an empty batch has no signature.
  results[0] = outcomes[0].output +
               fmt::format("\n\n[loop guard] {} has now failed {} times in a row with the same error. "
                           "Re-sending it — even with the wording changed — will not help: the calls "
                           "keep failing the same way. Change approach: if an argument is being "
                           "truncated, write less in one call and split the work into several smaller "
                           "calls; otherwise fix the arguments, use a different tool, or explain the "
                           "blocker in your final answer.",
                           subject, storm_count_);
  Notice(fmt::format("loop guard: {} failed {}× the same way — nudging the model to change approach",
                     short_name, storm_count_),
         event::Level::Warn);
}

}  // namespace vusk::agent
