// One tool call: the guards (unknown tool, repeat guard, plan mode, permission gate, hook), the
// per-call context, the run itself, evidence, deliverables and the output bound.
#include "internal/agent/agent.h"
#include "internal/agent/plan_mode.h"
#include "internal/agent/reasoning_language.h"
#include "internal/agent/redacted_reach.h"
#include "internal/agent/tool_output.h"
#include "internal/artifact/artifact.h"
#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/memory/queue.h"
#include "internal/outbound/outbound.h"
#include "internal/outbound/redacted_cases.h"
#include "internal/tool/builtin/bash_args.h"

namespace vusk::agent {
namespace {

// The third identical call is the first one refused: the count is 0 before the first call and 1
// before the second, and at 2 the guard steps in.
constexpr int64_t kRepeatSuccessBreakThreshold = 2;

// A tool that throws fails its own call: the exception never reaches the round, which would end
// the turn without its record or, on a worker thread, the whole process.
tool::CallResult ExecuteGuarded(const tool::Tool& t, const tool::CallContext& ctx,
                                std::string_view args) {
  try {
    return t.Execute(ctx, args);
  } catch (const std::exception& e) {
    return Error::New("internal error: tool " + Quote(t.Name()) + " failed: " + e.what());
  } catch (...) {
    return Error::New("internal error: tool " + Quote(t.Name()) +
                      " failed with an unknown exception");
  }
}

// Tools the repeat guard can compare by name and arguments alone. bash is not among them because
// it needs a look at its command first.
const std::set<std::string>& WriteLikeTools() {
  static const std::set<std::string> s = {"edit_file",          "move_file",          "multi_edit",
                                          "write_file",         "notebook_edit",      "knowledge_base_save",
                                          "knowledge_base_delete", "fill_pleading_template"};
  return s;
}

// The key under which equal calls are counted, or nothing for calls the repeat guard leaves alone:
// read-only tools, background bash, bash commands that are not seen as file writes, and writers
// outside the set. Running a test command twice is therefore not held against the model.
std::optional<std::string> RepeatSuccessSignature(const provider::ToolCall& call, const tool::Tool& t) {
  if (t.ReadOnly()) return std::nullopt;
  if (call.Name == "bash") {
    auto args = builtin::DecodeBashArgs(call.Arguments);
    if (!args.ok() || args->run_in_background || !IsShellFileWriteCommand(args->command)) {
      return std::nullopt;
    }
    // The NUL is added as a single character and keeps the tool name and the command apart in the
    // key. The command is normalised, as the arguments are below, so that a mere difference in
    // form need not count as a new call.
    return std::string("bash") + '\0' + NormalizeShellCommand(args->command);
  }
  if (WriteLikeTools().count(call.Name)) return call.Name + '\0' + CanonicalToolArgs(call.Arguments);
  return std::nullopt;
}

// True only for a JSON object whose run_in_background is the boolean true. Broken JSON, a missing
// field or the string "true" counts as a foreground call.
bool IsBackgroundTaskCall(std::string_view args) {
  auto parsed = json::Parse(args);
  if (!parsed.ok() || !parsed->is_object()) return false;
  auto it = parsed->find("run_in_background");
  return it != parsed->end() && it->is_boolean() && it->get<bool>();
}

std::string Sanitized(std::string text) {
  if (IsValidUtf8(text)) return text;
  return ToValidUtf8(text);
}

// For a call stopped before its tool ran: output holds the full explanation, errMsg the short
// reason. An unknown tool does not go through here and leaves blocked unset.
ToolOutcome Blocked(std::string output, std::string err) {
  ToolOutcome o;
  o.output = std::move(output);
  o.blocked = true;
  o.errMsg = std::move(err);
  return o;
}

// Saves that another conversation reads later (the knowledge base, the memory) keep no word
// of a redacted case.
bool SavesForOthers(std::string_view tool) { return tool == "knowledge_base_save" || tool == "remember"; }

}  // namespace

// Turns the call as the model sent it into the one that is checked, run and recorded. A tool that
// talks outside skips the two restoring steps and so keeps the names as sent. Either step can
// fail, which ends the call before any guard has looked at it.
Result<provider::ToolCall> Agent::AsRun(const provider::ToolCall& sent, const tool::Tool& t) const {
  provider::ToolCall call = sent;
  // The model names files as it was shown them; a local tool opens the real ones.
  if (!t.TalksOutside()) {
    call.Arguments = VUSK_TRY(NamedBack(call.Name, call.Arguments, work_dir_));
    call.Arguments = VUSK_TRY(WrittenBack(call.Name, call.Arguments, work_dir_));
  }
  // Has to come after the restoring steps above: those may put real names back into the arguments,
  // and redacting first would let them into a save that other conversations read.
  if (SavesForOthers(call.Name)) {
    if (auto own = outbound::ProcessGuard()) call.Arguments = own->RedactArguments(call.Arguments);
    if (auto cases = outbound::ProcessRedactedCases()) call.Arguments = cases->Words().RedactArguments(call.Arguments);
  }
  return call;
}

std::string Agent::RedactedForReach(std::string_view tool, std::string_view args, std::string text) const {
  auto cases = outbound::ProcessRedactedCases();
  if (!cases) return text;
  // These are raw pointers found through *cases, so cases has to be held until Redact has finished
  // with them.
  const std::vector<const outbound::RedactedCase*> reached = ReachedCases(*cases, tool, args, work_dir_);
  return reached.empty() ? text : cases->Redact(text, reached);
}

std::pair<std::string, bool> Agent::RepeatedSuccessBlock(const provider::ToolCall& call,
                                                         const tool::Tool& t) const {
  auto sig = RepeatSuccessSignature(call, t);
  if (!sig || !repeat_success_counts_) return {{}, false};
  // Only looks the count up; it is raised by RecordRepeatSuccess after a call has succeeded, so
  // failed attempts can be repeated without being stopped here.
  auto it = repeat_success_counts_->find(*sig);
  if (it == repeat_success_counts_->end() || it->second < kRepeatSuccessBreakThreshold) return {{}, false};
  return {"blocked: [loop guard] " + Quote(call.Name) + " has already succeeded " +
              std::to_string(it->second) +
              " times with the same write-like arguments in this user turn. Re-running it is "
              "unlikely to help and may burn tokens or repeat file writes. Change approach: use "
              "edit_file or multi_edit for file changes, verify with a read/test command, or "
              "explain the blocker in your final answer.",
          true};
}

void Agent::RecordRepeatSuccess(const provider::ToolCall& call, const tool::Tool& t) {
  auto sig = RepeatSuccessSignature(call, t);
  if (!sig) return;
  if (!repeat_success_counts_) repeat_success_counts_.emplace();
  ++(*repeat_success_counts_)[*sig];
}

std::pair<bool, std::string> Agent::PlanModeBlocked(std::string_view name, bool read_only,
                                                    std::string_view args) const {
  // A null pointer tells the function that no list was configured, which stays distinct from a
  // list that is empty. The agent:: prefix is needed, since the bare name would find this member
  // instead.
  return agent::PlanModeBlocked(name, read_only, args,
                                plan_mode_allowed_tools_ ? &*plan_mode_allowed_tools_ : nullptr);
}

// Starts from a copy of the turn's context and adds what belongs to this call. ExecuteOne builds
// it twice, for the precheck and again right before the run, so the tool sees the plan mode and
// gate in force when it starts, not those from before an approval or a hook.
tool::CallContext Agent::PerCallContext(const tool::CallContext& turn, const std::string& call_id) const {
  tool::CallContext c = turn;
  c.has_call = true;
  c.call_id = call_id;
  c.sink = sink_;
  c.asker = asker_;
  c.plan_mode = plan_mode_.load();
  c.gate = gate_.load();
  if (file_cas_) c.guard = filecas::WithTracker(c.guard, file_cas_);
  // The saved messages are handed over only along with a ledger; without one the tool gets
  // whatever the turn's context already held.
  if (evidence_) {
    c.ledger = evidence_;
    if (auto session = GetSession()) {
      c.session_messages = session->View();
    }
  }
  if (!project_checks_.empty()) c.project_checks = project_checks_;
  if (jobs_) c.jobs = jobs_;
  if (auto lang = reasoning_language_.load()) c = WithReasoningLanguagePreference(std::move(c), *lang);
  c = memory::WithQueue(std::move(c), mem_queue_);
  event::SinkPtr sink = sink_;
  // The sink and the call id are captured by value because the callback is used after this method
  // has returned. The id ties each chunk of progress to its call.
  c = tool::WithProgress(std::move(c), [sink, call_id](std::string_view chunk) {
    event::Event ev;
    ev.Kind = event::Kind::ToolProgress;
    ev.Tool.ID = call_id;
    ev.Tool.Output = Sanitized(std::string(chunk));
    sink->Emit(ev);
  });
  return c;
}

void Agent::RecordEvidence(const tool::Tool& t, const provider::ToolCall& call, bool success,
                           const std::vector<std::string>& written) {
  if (!evidence_) return;
  if (call.Name == "complete_step") {
    if (!success) return;
    evidence::Receipt receipt = evidence::ReceiptFromToolCall(call.Name, call.Arguments, true, t.ReadOnly());
    evidence_->Record(receipt);
    AdvanceCanonicalTodo(receipt.Step);
    return;
  }
  evidence::Receipt receipt =
      evidence::ReceiptFromToolCall(call.Name, call.Arguments, success, t.ReadOnly(), written);
  evidence_->Record(receipt);
  if (success && call.Name == "todo_write") SetTodoState(receipt.Todos);
}

// The steps run from refusals that need nobody's answer, through the permission gate, to the audit
// flush, the hook and the checkpoint, and then the tool itself. Each refusal returns at once, so
// the user is not asked about a call that an earlier guard rejects, and a call refused here leaves
// no evidence and no repeat count.
ToolOutcome Agent::ExecuteOne(const tool::CallContext& turn, const provider::ToolCall& sent) {
  tool::ToolPtr t = tools_->Get(sent.Name);
  if (!t) {
    ToolOutcome o;
    o.output = "error: unknown tool " + Quote(sent.Name);
    o.errMsg = "unknown tool " + Quote(sent.Name);
    return o;
  }
  Result<provider::ToolCall> as_run = AsRun(sent, *t);
  if (!as_run.ok()) return Blocked("error: " + as_run.error().Text(), as_run.error().Text());
  // From here on only the rewritten call is used, so the guards, the gate, the hooks and the tool
  // judge the same arguments.
  const provider::ToolCall call = std::move(*as_run);
  const std::string& name = call.Name;
  const std::string& args = call.Arguments;
  if (auto [msg, blocked] = RepeatedSuccessBlock(call, *t); blocked) {
    return Blocked(std::move(msg), "blocked by loop guard");
  }
  const bool read_only = t->ReadOnly();
  if (plan_mode_.load()) {
    if (auto [blocked, msg] = PlanModeBlocked(name, read_only, args); blocked) {
      return Blocked(std::move(msg), "blocked: plan mode is read-only");
    }
  }
  // A case whose redaction is on lets none of its names or numbers out, whatever tool and
  // whatever the permission mode: refused before anyone is asked; nor any other redacted case's
  // words, from whatever conversation. Base64 in an address is read as what it says.
  if (t->TalksOutside()) {
    const std::string decoded = Decoded(args);
    auto refuses = [&](const outbound::Guard& g) {
      // The decoded form is checked separately only if decoding changed something; otherwise the
      // first check has already covered the same text.
      return !g.CheckArguments(args).ok() || (decoded != args && !g.Check(decoded).ok());
    };
    auto guard = outbound::ProcessGuard();
    auto cases = outbound::ProcessRedactedCases();
    if ((guard && refuses(*guard)) || (cases && refuses(cases->Words()))) {
      return Blocked("blocked: " + std::string(outbound::kRefusedText), "blocked: identifying text of a redacted case");
    }
  }
  // A call the file guard will refuse whatever the answer is refused now, not put to the user.
  if (Status st = tool::PrecheckCall(t, PerCallContext(turn, call.ID), args); !st.ok()) {
    return Blocked("error: " + st.error().Text(), st.error().Text());
  }
  // The gate is loaded once into a local, so a change of gate during the check, which may take as
  // long as a user's answer, does not affect this call. With no gate set the step is skipped.
  if (auto gate = gate_.load()) {
    GateDecision d = gate->Check(turn.ctx, name, args, read_only, t->TalksOutside());
    // An error refuses the call whatever allowed says, and is looked at first so that its message
    // is not lost behind the general policy text.
    if (d.error) {
      return Blocked("blocked: " + d.reason + " (" + d.error->Text() + ")", "blocked: " + d.error->Text());
    }
    if (!d.allowed) return Blocked("blocked: " + d.reason, "blocked by permission policy");
  }
  // The call and its approval are on disk before it (or a hook) can change anything or send
  // anything beyond this machine; a local read-only call with no hook around it does neither,
  // and its records go with the next flush.
  if (!read_only || t->TalksOutside() || (hooks_ && hooks_->RunsAroundToolCalls())) {
    // Without a session there is no audit log to write, and the call goes on.
    if (auto session = GetSession()) {
      if (auto flushed = session->FlushAudit(); !flushed.ok()) {
        return Blocked("blocked: the audit log cannot be written (" + flushed.error().Text() + ")",
                       "blocked: audit log");
      }
    }
  }
  if (hooks_) {
    auto [block, reason] = hooks_->PreToolUse(turn.ctx, name, args);
    if (block) {
      return Blocked("blocked: " + (reason.empty() ? std::string("blocked by a PreToolUse hook") : reason),
                     "blocked by PreToolUse hook");
    }
  }
  std::vector<std::string> artifacts = tool::ReportedArtifactPaths(t, args);
  std::optional<diff::Change> preview;
  if (!read_only) {
    // The preview has to be taken before the run, while the file still has its old content. It
    // feeds the checkpoint here and the comparison of old and new text after the run.
    preview = tool::PreviewChange(t, args);
    if (preview && on_pre_edit_) {
      if (Status saved = on_pre_edit_(*preview); !saved.ok()) {
        // Nothing is written that could not be rewound.
        return Blocked("blocked: the edit was not applied because its checkpoint could not be saved: " +
                           saved.error().Text(),
                       "blocked: checkpoint not saved");
      }
    }
  }
  tool::CallContext call_ctx = PerCallContext(turn, call.ID);
  tool::CallResult result = ExecuteGuarded(*t, call_ctx, args);
  // Bytes that are not UTF-8 are repaired first, then the text is redacted. The hook and the
  // truncation below both work from this version and not from the raw output.
  std::string text = RedactedForReach(name, args, Sanitized(std::move(result.Text)));
  if (result.Err) {
    // Rewritten only when it named something of a redacted case: its codes are kept otherwise.
    if (std::string said = RedactedForReach(name, args, result.Err->Text()); said != result.Err->Text()) {
      result.Err = Error::New(std::move(said));
    }
  }
  const KeptOutput kept{result.OutputFile, result.OutputFileKeptEachEnd};
  const bool success = result.ok();
  // Evidence is recorded and the hook is run for failures too, before the paths part below. A call
  // refused above gets neither.
  RecordEvidence(*t, call, success, artifacts);
  if (hooks_) hooks_->PostToolUse(turn.ctx, name, args, text);

  if (!success) {
    // The schema is added only when the arguments do not parse; a call that failed for another
    // reason is spared the extra text.
    if (!json::Parse(args).ok()) {
      while (!text.empty() && text.back() == '\n') text.pop_back();
      text += "\nThe arguments were not valid JSON. Re-emit them exactly per this schema:\n" + t->Schema();
    }
    std::string err_text = Sanitized(result.Err->Text());
    // Error and partial output are bounded as one text with the error in front, while errMsg keeps
    // just the first line of the error.
    TruncatedOutput bounded = TruncateToolOutputForCall(turn, name, call.ID, "error: " + err_text + "\n" + text, kept);
    ToolOutcome o;
    o.output = std::move(bounded.body);
    o.errMsg = std::string(FirstLine(err_text));
    o.truncated = !bounded.notice.empty();
    o.truncMsg = std::move(bounded.notice);
    o.spillErr = std::move(bounded.spillErr);
    return o;
  }
  // Reached only by successes. The key comes from the rewritten call, the same one the repeat
  // guard looked up.
  RecordRepeatSuccess(call, *t);
  // An edit that leaves the text as it was is not a deliverable, though it did count for the
  // repeat guard above.
  if (preview && !preview->Path.empty() && preview->OldText != preview->NewText) {
    artifact::RecordDeliverable(turn, {preview->Path, name, call.ID});
  }
  for (const auto& p : artifacts) artifact::RecordDeliverable(turn, {p, name, call.ID});
  // The reply to a background task only says that it has started, so the hook for a finished
  // subagent is left out there.
  if (hooks_ && name == "task" && !IsBackgroundTaskCall(args)) hooks_->SubagentStop(turn.ctx, text);

  // Bounding comes last, so the hooks above have received the whole text. An empty notice means
  // that nothing was cut.
  TruncatedOutput bounded = TruncateToolOutputForCall(turn, name, call.ID, text, kept);
  ToolOutcome o;
  o.output = std::move(bounded.body);
  o.truncated = !bounded.notice.empty();
  o.truncMsg = std::move(bounded.notice);
  o.spillErr = std::move(bounded.spillErr);
  return o;
}

}  // namespace vusk::agent
