/*
 * Turns one `task` call into a subagent run. Execute decodes the arguments, settles step limit,
 * tools, model and effort, and obtains a run that holds the session and possibly a stored
 * reference. It then either waits for the answer or hands the run to a background job. The run is
 * held from its preparation on, so the exits after that point release it, and its outcome is saved
 * before the release. Model and effort are resolved twice for different ends: once to choose the
 * provider, once to record an identity with the transcript.
 */
#include "internal/agent/task_tool.h"

#include <execinfo.h>
#include <stdlib.h>

#include "internal/agent/reasoning_language.h"
#include "internal/agent/subagent_tools.h"
#include "internal/base/format.h"
#include "internal/base/strings.h"
#include "internal/tool/builtin/args.h"
#include "internal/tool/builtin/bash_args.h"

namespace vusk::agent {
namespace {

std::string Trimmed(std::string_view text) { return std::string(TrimSpace(text)); }

constexpr std::string_view kSchema =
    R"({"type":"object","properties":{)"
    R"("prompt":{"type":"string","description":"What the sub-agent should accomplish. Be specific about the deliverable \u2014 the sub-agent does not see this conversation."},)"
    R"("description":{"type":"string","description":"Short label for the sub-task (3-7 words). Surfaced in the dispatch line so the user sees what's running."},)"
    R"("tools":{"type":"array","items":{"type":"string"},"description":"Optional tool whitelist. Recursive agent/skill tools and unsupported background job tools (wait, bash_output, kill_shell) are excluded; bash is exposed as foreground-only inside subagents."},)"
    R"("max_steps":{"type":"integer","minimum":1,"description":"Optional cap on tool-call rounds. Defaults to half the parent's cap (min 5)."},)"
    R"("run_in_background":{"type":"boolean","description":"Run the sub-agent asynchronously: returns a job id immediately and keeps working across turns. Collect its final answer with wait, and you'll be notified when it finishes. Use for long, independent sub-tasks you don't need to block on right now."},)"
    R"("model":{"type":"string","description":"Optional model override for the sub-agent (a configured provider/model name)."},)"
    R"("effort":{"type":"string","description":"Optional reasoning effort for the sub-agent (e.g. high, max)."},)"
    R"("continue_from":{"type":"string","description":"Resume a prior subagent run in place: the subagent retains its context from the previous run; use in iterative loops (e.g. review -> fix -> review again) by passing only the 'sa_...' value from the prior result's 'Subagent reference: ...' line. Requires a compatible subagent identity, including tools, model, effort, and workspace."},)"
    R"("fork_from":{"type":"string","description":"Fork a prior subagent run: copies its transcript, leaves the source unchanged, and continues independently. Use only when you need an independent branch; for iterative continuation on the same thread, use continue_from. Pass the 'sa_...' value from the prior result's 'Subagent reference: ...' line. Requires a compatible subagent identity, including tools, model, effort, and workspace. Mutually exclusive with continue_from."})"
    R"(},"required":["prompt"]})";

// Describes up to 32 frames, one per line. backtrace_symbols returns one allocated block for all
// the strings, so a single free is enough; when it returns null the loop is skipped and the text
// is empty.
std::string StackText() {
  void* frames[32];
  int n = backtrace(frames, 32);
  char** names = backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; names != nullptr && i < n; ++i) out += (i > 0 ? "\n" : "") + std::string(names[i]);
  free(names);
  return out;
}

// Keeps the error that ended the run in front and adds a failure to save that outcome, so neither
// hides the other. When saving worked, the first error is returned unchanged.
Error Joined(const Error& first, const Status& second) {
  if (second.ok()) return first;
  return *JoinErrors(first, second.error());
}

// With a reference the model gets "Subagent reference: sa_1", a blank line, then "Final answer:"
// and the text, so it can pass sa_1 back in continue_from or fork_from. Without one it gets the
// bare answer.
std::string Answer(const std::string& ref, const std::string& answer) {
  return ref.empty() ? answer : "Subagent reference: " + ref + "\n\nFinal answer:\n" + answer;
}

}  // namespace

// Stops at the first field that cannot be read and reports it as invalid arguments. It checks the
// form alone; rules such as a non-empty prompt are left to Execute, since ResolveProfile decodes
// the same arguments too.
Result<TaskArgs> DecodeTaskArgs(std::string_view raw) {
  auto wrap = [](const Error& e) { return builtin::InvalidArgs(e); };
  Result<json::Value> v = builtin::ParseArgs(raw);
  if (!v.ok()) return wrap(v.error());
  TaskArgs a;
  // Pairs each key with its destination so that the six string fields share one error path.
  for (auto [key, out] : {std::pair<const char*, std::string*>{"prompt", &a.Prompt},
                          {"description", &a.Description},
                          {"model", &a.Model},
                          {"effort", &a.Effort},
                          {"continue_from", &a.ContinueFrom},
                          {"fork_from", &a.ForkFrom}}) {
    if (Status st = builtin::ReadString(*v, key, *out); !st.ok()) return wrap(st.error());
  }
  if (Status st = builtin::ReadStringList(*v, "tools", a.Tools); !st.ok()) return wrap(st.error());
  if (Status st = builtin::ReadInteger(*v, "max_steps", a.MaxSteps); !st.ok()) return wrap(st.error());
  if (Status st = builtin::ReadBool(*v, "run_in_background", a.RunInBackground); !st.ok()) {
    return wrap(st.error());
  }
  return a;
}

std::shared_ptr<TaskTool> TaskTool::New(TaskToolOptions options) {
  return std::make_shared<TaskTool>(std::move(options));
}

// Call this while setting up, before the tool is in use: Execute reads these members without a
// lock. The base values are trimmed here because EffectiveIdentity returns them as they are.
TaskTool& TaskTool::WithTranscripts(std::shared_ptr<SubagentStore> store,
                                    std::string_view workspace_root, std::string_view base_model,
                                    std::string_view base_effort) {
  transcripts_ = std::move(store);
  workspace_root_ = Trimmed(workspace_root);
  base_model_ = Trimmed(base_model);
  base_effort_ = Trimmed(base_effort);
  return *this;
}

TaskTool& TaskTool::WithTranscriptIdentityResolver(SubagentIdentityResolver resolve) {
  identity_profile_ = std::move(resolve);
  return *this;
}

std::string TaskTool::Description() const {
  return "Spawn a sub-agent for a focused sub-task. The sub-agent runs in its own session with the "
         "same provider and a filtered tool list (defaults to every parent tool, then applies the "
         "subagent boundary: Recursive agent/skill tools and unsupported background job tools "
         "(wait, bash_output, kill_shell) are excluded; bash is exposed as foreground-only inside "
         "subagents.). Only its final answer is returned. Use this to (a) keep long exploration "
         "sequences out of the parent's context budget, or (b) delegate self-contained work like "
         "'find every place that calls X and summarise the patterns'.";
}

std::string TaskTool::Schema() const { return std::string(kSchema); }

// Model and effort fall back separately. A call with effort "high" and no model gets the
// configured default model together with "high".
std::pair<std::string, std::string> TaskTool::EffectiveProfile(const std::string& model,
                                                               const std::string& effort) const {
  std::string m = Trimmed(model);
  std::string e = Trimmed(effort);
  return {m.empty() ? Trimmed(o_.SubagentModel) : m, e.empty() ? Trimmed(o_.SubagentEffort) : e};
}

// Arguments that do not decode give no profile instead of an error; Execute decodes them again and
// reports it. No profile is also the result when neither the call nor the defaults name a model or
// effort.
std::optional<event::Profile> TaskTool::ResolveProfile(std::string_view args) const {
  Result<TaskArgs> a = DecodeTaskArgs(args);
  if (!a.ok()) return std::nullopt;
  auto [model, effort] = EffectiveProfile(a->Model, a->Effort);
  if (model.empty() && effort.empty()) return std::nullopt;
  return event::Profile{model, effort};
}

Result<SubagentRuntime> TaskTool::ResolveRuntime(const std::string& model,
                                                 const std::string& effort) const {
  // One non-empty value is enough to use the resolver, so it has to cope with an empty model or an
  // empty effort.
  if (o_.ResolveProvider && (!model.empty() || !effort.empty())) return o_.ResolveProvider(model, effort);
  return SubagentRuntime{o_.Provider, o_.Pricing, o_.ContextWindow};
}

Options TaskTool::SubagentOptions(int64_t max_steps, const SubagentRuntime& runtime,
                                  std::shared_ptr<Gate> gate, std::string reasoning_language) const {
  Options o;
  o.MaxSteps = max_steps;
  o.Temperature = o_.Temperature;
  // Pricing and context window come from the runtime and not from o_, because another model can
  // have other prices and another window. The compaction ratios are still the tool's settings.
  o.Pricing = runtime.Pricing;
  o.UsageSource = "subagent";
  o.Gate = std::move(gate);
  o.ContextWindow = runtime.ContextWindow;
  o.SoftCompactRatio = o_.SoftCompactRatio;
  o.CompactRatio = o_.CompactRatio;
  o.CompactForceRatio = o_.CompactForceRatio;
  o.RecentKeep = o_.RecentKeep;
  o.ArchiveDir = o_.ArchiveDir;
  o.WorkDir = o_.WorkDir;
  o.KeepPolicy = o_.KeepPolicy;
  o.ReasoningLanguage = std::move(reasoning_language);
  return o;
}

// Settles what is recorded for the run, not what it runs on. With no model asked for and no
// default, the provider is the tool's own, yet the identity still names base_model_. A resolver,
// when set, replaces this fallback entirely.
std::pair<std::string, std::string> TaskTool::EffectiveIdentity(const std::string& model,
                                                                const std::string& effort) const {
  if (identity_profile_) {
    auto [m, e] = identity_profile_(model, effort);
    return {Trimmed(m), Trimmed(e)};
  }
  std::string m = Trimmed(model);
  std::string e = Trimmed(effort);
  return {m.empty() ? base_model_ : m, e.empty() ? base_effort_ : e};
}

// Yields a stored run when a parent session is active, otherwise a temporary one. The store is
// required in both cases, and conflicting references are rejected before anything is prepared.
Result<SubagentRunPtr> TaskTool::PrepareTranscriptRun(
    const std::shared_ptr<tool::Registry>& sub_reg, const std::string& model,
    const std::string& effort, const std::string& parent_session_in, const std::string& parent_call,
    const std::string& continue_from_in, const std::string& fork_from_in) const {
  const std::string continue_from = Trimmed(continue_from_in);
  const std::string fork_from = Trimmed(fork_from_in);
  const std::string parent_session = Trimmed(parent_session_in);
  if (!continue_from.empty() && !fork_from.empty()) {
    return Error::New("continue_from and fork_from are mutually exclusive");
  }
  if (!transcripts_) return Error::New("subagent transcript store is required");
  if (!parent_session.empty()) {
    auto [model_id, effort_id] = EffectiveIdentity(model, effort);
    SubagentSpec spec;
    spec.Kind = "task";
    spec.Name = "task";
    spec.WorkspaceRoot = workspace_root_;
    spec.ParentSession = parent_session;
    spec.ParentToolCallID = parent_call;
    spec.SystemPrompt = o_.SystemPrompt;
    // The filtered registry goes into the spec, so the run is prepared with the tools the subagent
    // really gets and not the parent's full set.
    spec.Registry = sub_reg;
    spec.Model = model_id;
    spec.Effort = effort_id;
    if (!continue_from.empty()) return transcripts_->PrepareContinue(continue_from, spec);
    if (!fork_from.empty()) return transcripts_->PrepareFork(fork_from, spec);
    return transcripts_->PrepareFresh(spec);
  }
  if (!continue_from.empty() || !fork_from.empty()) {
    return Error::New(
        "continue_from/fork_from require a persisted session; none is active in this run");
  }
  // Without a parent session the run lives in memory and is given no reference here. Its session
  // is seeded with the system prompt, or starts empty if there is none.
  auto run = std::make_shared<SubagentRun>();
  std::vector<provider::Message> seed;
  if (!o_.SystemPrompt.empty()) seed.push_back(provider::Message{provider::kRoleSystem, o_.SystemPrompt});
  run->Session = std::make_shared<sessionfile::Session>(std::move(seed));
  return run;
}

tool::CallResult TaskTool::Execute(const tool::CallContext& ctx, std::string_view raw) const {
  TaskArgs args = VUSK_TRY(DecodeTaskArgs(raw));
  if (args.Prompt.empty()) return Error::New("prompt is required");
  int64_t max_steps = args.MaxSteps;
  // Half the parent's limit, but at least 5: a parent limit of 30 gives 15, and 6 gives 3, raised
  // to 5. If the parent's limit is 0 no default is derived and the value passes on as it is.
  if (max_steps <= 0 && o_.MaxSteps > 0) max_steps = std::max<int64_t>(o_.MaxSteps / 2, 5);
  std::shared_ptr<tool::Registry> sub_reg = SubagentToolRegistry(o_.ParentRegistry, args.Tools);
  auto [model, effort] = EffectiveProfile(args.Model, args.Effort);
  CallInfo call = CallContext(ctx);
  const std::string parent_session = Trimmed(ParentSession(ctx));
  // From here on the run is held, so an early return has to release it. The checks on prompt and
  // arguments come first, when there is nothing to release yet.
  SubagentRunPtr run = VUSK_TRY(PrepareTranscriptRun(sub_reg, model, effort, parent_session,
                                                     call.parentID, args.ContinueFrom, args.ForkFrom));
  Result<SubagentRuntime> runtime = ResolveRuntime(model, effort);
  if (!runtime.ok()) {
    run->Release();
    return Error::Wrap("sub-agent profile", runtime.error());
  }
  // The caller's gate as it stands now, its approver included, also for a background run.
  Options options =
      SubagentOptions(max_steps, *runtime, SubagentGate(ctx), ReasoningLanguageFromContext(ctx));
  // The job captures this pointer instead of `this`, so it does not depend on the tool object
  // staying alive.
  std::shared_ptr<SubagentStore> store = transcripts_;

  // The guard releases the run on every way out of this block, exceptions included. A return value
  // is computed before the guard is destroyed, so SaveCompleted and SaveFailed still work on a
  // held run.
  if (!args.RunInBackground) {
    struct ReleaseAtEnd {
      SubagentRunPtr run;
      ~ReleaseAtEnd() { run->Release(); }
    } release{run};
    // The call's own context is passed on, so the subagent's turn is tied to that of the caller,
    // unlike in a background job.
    Result<std::string> answer = RunSubAgentWithSession(
        tool::TurnValues(ctx, ctx.ctx), runtime->Provider, sub_reg, run->Session, args.Prompt,
        options, NestedSink(ctx, event::Discard()));
    if (!answer.ok()) {
      return Joined(answer.error(), store ? store->SaveFailed(*run) : Status(Ok()));
    }
    if (store && !run->Ref.empty()) {
      // An answer that could not be stored is reported as a failure and not returned, because its
      // reference would promise a transcript that was not saved.
      if (Status st = store->SaveCompleted(*run); !st.ok()) return Joined(st.error(), store->SaveFailed(*run));
    }
    return Answer(run->Ref, *answer);
  }

  if (!ctx.jobs) {
    run->Release();
    return Error::New("background execution is not available in this context");
  }
  // Built now, while the call's context is at hand; the job runs after Execute may have returned.
  // Outside an agent's call the events are dropped.
  event::SinkPtr sink = call.found && call.sink ? SubSinkFor(call.parentID, call.sink) : event::Discard();
  const std::string label = args.Description.empty() ? "task" : args.Description;
  if (store && !run->Ref.empty()) {
    // The run is marked before the job starts, so that this mark cannot overwrite the outcome of a
    // job that finishes quickly.
    if (Status st = store->MarkRunning(*run); !st.ok()) {
      run->Release();
      return st.error();
    }
  }
  // Copied before the start, since from then on the job works with the run and may already have
  // released it when the message below is built.
  const std::string ref = run->Ref;
  // The lambda holds copies and shared pointers and nothing that refers to Execute's locals. The
  // turn values are taken over a background context, so the end of this call does not end the job;
  // the job's own context is put in when it runs.
  tool::JobInfo job = ctx.jobs->StartForSession(
      tool::SessionFromContext(ctx), "task", label,
      [run, store, sub_reg, runtime = *runtime, options, sink, prompt = args.Prompt,
       parent_turn = tool::TurnValues(ctx, Context::Background())](
          const Context& job_ctx, tool::JobWriter& out) -> Result<std::string> {
        // The job now has the duty to release the run. The guard is declared before `fail` and the
        // try block, so the saves made there come before the release.
        struct ReleaseAtEnd {
          SubagentRunPtr run;
          ~ReleaseAtEnd() { run->Release(); }
        } release{run};
        const std::string failed = run->Ref.empty() ? "" : "Subagent reference (failed): " + run->Ref;
        // Common end for failed jobs: it saves the failure, joins an error from that save to the
        // cause, and puts the reference in front so that the run can still be found.
        auto fail = [&](const Error& err) -> Result<std::string> {
          Error joined = Joined(err, store ? store->SaveFailed(*run) : Status(Ok()));
          // The result names the run; the failure is the job's error.
          const std::string text = failed.empty() ? joined.Text() : failed + "\n" + joined.Text();
          // A killed job keeps no error text of its own: the log still has to name the run.
          if (job_ctx.Done()) out.Write(text);
          return Error::WithCause(text, joined);
        };
        // Exceptions are turned into ordinary failures here, so the stored run is marked failed as
        // well and does not stay marked as running.
        try {
          Result<std::string> answer =
              RunSubAgentWithSession(tool::TurnValues(parent_turn, job_ctx), runtime.Provider,
                                     sub_reg, run->Session, prompt, options, sink);
          if (!answer.ok()) return fail(answer.error());
          if (store && !run->Ref.empty()) {
            if (Status st = store->SaveCompleted(*run); !st.ok()) return fail(st.error());
          }
          return Answer(run->Ref, *answer);
        } catch (const std::exception& e) {
          return fail(Error::New(std::string("internal error: panic: ") + e.what() + "\n" + StackText()));
        } catch (...) {
          return fail(Error::New("internal error: panic: unknown exception\n" + StackText()));
        }
      });
  // The reference is given at once, not just with the answer, so the model knows it even if the
  // job fails later.
  if (!ref.empty()) {
    return "Started background task " + Quote(job.ID) + " (" + label + ").\nSubagent reference: " + ref +
           "\nIt runs across turns; collect its final answer with wait (or wait will return it once "
           "done), and you'll be notified when it finishes.";
  }
  return "Started background task " + Quote(job.ID) + " (" + label +
         "). It runs across turns; collect its final answer with wait (or wait will return it once "
         "done), and you'll be notified when it finishes.";
}

}  // namespace vusk::agent
