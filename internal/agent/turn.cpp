// The turn loop: the user's input into the conversation, then model requests and rounds of tool
// calls until a final answer is accepted, the round budget runs out, the turn is cancelled or a
// failure ends it. Every step is reported as events and in the session's audit log.
#include <fmt/format.h>

#include "internal/agent/agent.h"
#include "internal/agent/readiness.h"
#include "internal/agent/turn_texts.h"
#include "internal/base/strings.h"
#include "internal/sessionaudit/audit.h"
#include "internal/sessionfile/handoff.h"

namespace vusk::agent {
namespace {

// What a turn's first record may hold: the audit log's record limit less room for the record's
// own fields and for the stored user message, which repeats the input with a few fields more.
constexpr size_t kLargestTurnStart = sessionaudit::kMaxRecordBytes - 64 * 1024;
// Recoveries allowed between two completed steps; the count returns to 0 whenever a step is
// completed and the loop goes on.
constexpr int kMaxStreamRecoveries = 3;
constexpr int kMaxEmptyFinalBlocks = 3;
// Counted over the whole turn: two blocked answers are sent back for another try and the third
// ends the turn with an error.
constexpr int kMaxFinalReadinessBlocks = 3;
constexpr int kMaxExecutorHandoffNudges = 1;
constexpr std::string_view kExecutorHandoffMarker = "VUSK executor handoff";

bool Blank(std::string_view s) { return TrimSpace(s).empty(); }

provider::Message UserMessage(std::string content) {
  provider::Message m;
  m.Role = provider::kRoleUser;
  m.Content = std::move(content);
  return m;
}

// Success wins over a context that ended late: a turn that returned Ok is complete even if it was
// cancelled just afterwards. Any failure while the context is done counts as cancelled, whatever
// its error code.
std::string_view Outcome(const Status& st, const Context& ctx) {
  if (st.ok()) return "complete";
  const Error& err = st.error();
  if (err.Has(kCanceledCode) || err.Has(kDeadlineCode) || ctx.Done()) return "cancelled";
  return "error";
}

evidence::ReadinessAudit Audit(std::string result, bool recovered, const ReadinessResult& r) {
  evidence::ReadinessAudit a;
  a.Result = std::move(result);
  a.Recovered = recovered;
  a.MissingProjectChecks = r.missingProjectChecks;
  a.CommandMismatchMissing = r.missingProjectChecks;
  a.IncompleteTodos = r.incompleteTodos;
  return a;
}

}  // namespace

Status Agent::Store(provider::Message message, std::string_view what) {
  auto st = GetSession()->Add(std::move(message));
  if (!st.ok()) return Error::Wrap("append " + std::string(what) + " audit", std::move(st).error());
  return Ok();
}

// Stores the visible text, if there is any, and then a mark that the answer was cut. A blank
// answer leaves only the mark.
Status Agent::StoreCutAnswer(const StreamResult& r) {
  if (!Blank(r.text)) {
    provider::Message partial;
    partial.Role = provider::kRoleAssistant;
    partial.Content = r.text;
    VUSK_TRY(Store(std::move(partial), "cut assistant"));
  }
  return Store(AnswerCutMessage(), "cut-answer mark");
}

// Hands over steers that the turn did not get to use. Run calls it on every way out after the turn
// has started, so a message queued too late moves to the unconsumed list in its original order.
void Agent::FinishTurn() {
  std::lock_guard lock(steer_mu_);
  for (auto& s : steer_queue_) unconsumed_steers_.push_back(std::move(s));
  steer_queue_.clear();
  steer_consumed_ = false;
}

Status Agent::Run(const tool::CallContext& turn, std::string input) {
  // Held for the whole turn, so a second Run on the same agent waits. The steer lock is taken only
  // briefly inside it, which lets steers be handled while a turn runs.
  std::lock_guard run(run_mu_);
  {
    std::lock_guard lock(steer_mu_);
    steer_consumed_ = false;
  }
  // Evidence and repeat counts belong to one turn and must not carry over from the last.
  if (evidence_) evidence_->Reset();
  repeat_success_counts_.reset();
  event::Event started;
  started.Kind = event::Kind::TurnStarted;
  Emit(started);

  input = WithReasoningLanguage(input);
  std::vector<std::string> urls;
  std::vector<provider::ImageAttachmentRef> refs;
  for (const auto& image : UserImages(turn)) {
    // An attachment reference takes precedence over inline data, and an image with neither is
    // dropped. The turn's first record lists the references but only the number of inline images.
    if (!image.Ref.AttachmentID.empty()) {
      refs.push_back(image.Ref);
    } else if (!image.DataURL.empty()) {
      urls.push_back(image.DataURL);
    }
  }
  auto session = GetSession();
  if (!session) {
    FinishTurn();
    return Error::New("agent has no session");
  }
  json::Value start = json::Value::object();
  start["input"] = input;
  json::Value ref_list = json::Value::array();
  for (const auto& r : refs) ref_list.push_back(provider::ImageAttachmentRefToJSON(r));
  start["image_attachments"] = std::move(ref_list);
  start["legacy_images"] = static_cast<int64_t>(urls.size());
  // The audit log refuses a record it could not read back, and after that refusal it takes no
  // record at all: an input too large for one record would end the session, so it is refused
  // before anything is written and the session goes on.
  if (const size_t encoded = start.dump().size(); encoded > kLargestTurnStart) {
    FinishTurn();
    return Error::New(fmt::format("input too large: {} bytes as recorded, a turn takes at most {}", encoded,
                                  kLargestTurnStart));
  }
  // Written before the user message is stored. If it fails, the turn ends with nothing added to
  // the conversation and no turn-end record.
  if (auto st = session->AppendAudit("turn/start", start); !st.ok()) {
    FinishTurn();
    return Error::Wrap("append turn audit", std::move(st).error());
  }

  // Wrapped in a lambda so that every early return still passes through the turn-end record, the
  // flush and FinishTurn below.
  Status st = [&]() -> Status {
    provider::Message user = UserMessage(input);
    user.Images = std::move(urls);
    user.ImageAttachments = std::move(refs);
    VUSK_TRY(Store(std::move(user), "user-message"));
    return RunTurn(turn, input);
  }();
  if (keeper_) keeper_->TurnEnded();

  json::Value end = json::Value::object();
  end["outcome"] = std::string(Outcome(st, turn.ctx));
  end["error"] = st.ok() ? std::string() : st.error().Text();
  // The first failure is the one reported: an audit error replaces the status only if the turn
  // itself succeeded.
  if (auto ended = session->AppendAudit("turn/end", end); !ended.ok() && st.ok()) {
    st = Error::Wrap("append turn-end audit", std::move(ended).error());
  }
  if (auto flushed = session->FlushAudit(); !flushed.ok() && st.ok()) {
    st = Error::Wrap("flush turn audit", std::move(flushed).error());
  }
  FinishTurn();
  return st;
}

Status Agent::RunTurn(const tool::CallContext& turn, const std::string& input) {
  // The handoff nudge applies only when the guard is switched on and the input carries the marker.
  const bool executor_handoff =
      executor_handoff_guard_ && input.find(kExecutorHandoffMarker) != std::string::npos;
  const std::string& key = max_steps_key_;
  auto paused = [&] {
    return Error::New(fmt::format(
        "paused after {} tool-call rounds ({}) — the work so far is saved; send another message "
        "to continue, or set {} higher or to 0 for no limit",
        max_steps_, key, key));
  };

  // Counts completed model answers, including those sent back for a retry, but not streams that
  // are being recovered.
  int64_t step = 0;
  bool grace_round = false;
  bool used_any_tool = false;
  int stream_recoveries = 0;
  int empty_final_blocks = 0;
  int final_readiness_blocks = 0;
  int handoff_nudges = 0;
  while (true) {
    // Below 1 there is no limit. With a limit of 2, the tool round at step 1 sets the grace flag,
    // so step 2 may still ask the model once more for a final answer.
    if (max_steps_ >= 1 && step >= max_steps_ && !grace_round) return paused();

    // Taken at the top of the loop, after the previous round's tool results are stored, so a steer
    // never lands between a call and its result.
    if (auto steer = ConsumeSteer()) {
      VUSK_TRY(Store(UserMessage(WithReasoningLanguage(MidTurnSteerMessage(*steer))), "steer"));
      event::Event ev;
      ev.Kind = event::Kind::Steer;
      ev.Text = *steer;
      Emit(ev);
    }

    // The previous step's records (and the input) are on disk before the model sees them.
    if (auto session = GetSession()) {
      if (auto flushed = session->FlushAudit(); !flushed.ok()) {
        return Error::Wrap("flush step audit", std::move(flushed).error());
      }
    }
    // So is the conversation itself: a process that ends while the model answers leaves the
    // question, and the answer's draft, behind.
    if (keeper_) {
      if (Status kept = keeper_->BeforeRequest(); !kept.ok()) {
        Notice("the conversation could not be saved before the request: " + kept.error().Text(), event::Level::Warn);
      }
    }
    // The tool set the shape is taken of is the one this step's request offers.
    std::shared_ptr<const std::vector<provider::ToolSchema>> tools = tools_->SchemaList();
    PrefixShape shape = CapturePrefixShape(tools);
    // Steps are numbered from 1 here, and a recovered stream repeats its number because `step` has
    // not moved.
    StreamResult r = StreamStep(turn, step + 1, *tools);
    // A stop can end the stream as if it were complete: the answer was cut all the same.
    if (!r.err && turn.ctx.Done()) r.err = turn.ctx.Err().value_or(Error::New("context canceled", std::string(kCanceledCode)));
    if (r.err) {
      // A stopped turn, or a failure after text was shown: what the user saw stays, marked.
      const bool stopped = turn.ctx.Done();
      // Only an interrupted stream in a turn that is still running is tried again, at most three
      // times. The fourth interruption returns the stream's own error.
      if (stopped || !r.interrupted || stream_recoveries >= kMaxStreamRecoveries) {
        if (stopped || !Blank(r.text)) VUSK_TRY(StoreCutAnswer(r));
        return *r.err;
      }
      const bool has_text = !Blank(r.text);
      if (has_text) {
        provider::Message partial;
        partial.Role = provider::kRoleAssistant;
        partial.Content = r.text;
        partial.ReasoningContent = r.reasoning;
        partial.ReasoningSignature = r.signature;
        VUSK_TRY(Store(std::move(partial), "interrupted assistant"));
      }
      // A tool call that had begun takes precedence over visible text when the recovery message is
      // chosen, because the text alone would not tell the model that its call was cut off.
      std::string_view recovery = r.partialToolStarted ? kRecoveryAfterToolCallText
                                  : has_text           ? kRecoveryAfterTextText
                                                       : kRecoveryBeforeTextText;
      VUSK_TRY(Store(UserMessage(WithReasoningLanguage(recovery)), "recovery-message"));
      ++stream_recoveries;
      event::Event ev;
      ev.Kind = event::Kind::Retrying;
      ev.RetryAttempt = stream_recoveries;
      ev.RetryMax = kMaxStreamRecoveries;
      Emit(ev);
      continue;  // the same step again
    }

    VUSK_TRY(ReportUsage(shape, r.usage));
    // Done before the reply is stored, so the stored calls, the dispatch events and the executed
    // calls carry the same paths and diffs.
    std::vector<provider::ToolCall> calls = WithPreviewFileDiffs(std::move(r.calls));
    provider::Message reply;
    reply.Role = provider::kRoleAssistant;
    reply.Content = r.text;
    reply.ReasoningContent = r.reasoning;
    reply.ReasoningSignature = r.signature;
    reply.ToolCalls = calls;
    VUSK_TRY(Store(std::move(reply), "assistant-message"));

    if (!calls.empty()) {
      // The grace round was for a final answer; calls requested in it are not run.
      if (grace_round) return paused();
      std::vector<std::string> results = ExecuteBatch(turn, calls);
      // ExecuteBatch returns one result per call in call order, cancelled calls included, so every
      // stored call gets its tool message.
      for (size_t i = 0; i < calls.size(); ++i) {
        provider::Message result;
        result.Role = provider::kRoleTool;
        result.Content = std::move(results[i]);
        result.ToolCallID = calls[i].ID;
        result.Name = calls[i].Name;
        VUSK_TRY(Store(std::move(result), "tool-result"));
      }
      // Checked only after the results are stored; leaving earlier would keep calls in the
      // conversation without answers.
      if (turn.ctx.Done()) return turn.ctx.Err().value_or(Error::New("context canceled", std::string(kCanceledCode)));
      MaybeCompact(turn, r.usage);
      // This was the last round within the limit. The nudge tells the model so, and the flag lets
      // the check at the top of the loop pass.
      if (max_steps_ >= 1 && step + 1 >= max_steps_) {
        std::string nudge = std::string(kBudgetNudgeHead) + key + std::string(kBudgetNudgeMiddle) + key +
                            std::string(kBudgetNudgeTail);
        VUSK_TRY(Store(UserMessage(WithReasoningLanguage(nudge)), "budget-nudge"));
        Notice(fmt::format("budget ({}={}) exhausted: one grace round to finalize", key, max_steps_),
               event::Level::Info);
        grace_round = true;
      } else {
        grace_round = false;
      }
      used_any_tool = true;
      // A tool round counts as progress, so blank answers are counted afresh after it. Readiness
      // blocks and handoff nudges are not reset.
      empty_final_blocks = 0;
      stream_recoveries = 0;
      ++step;
      continue;
    }

    // Reached only by an answer without tool calls. Readiness comes before the test for visible
    // text, so a blank answer can be blocked here too.
    ReadinessResult readiness = FinalReadinessCheck();
    if (!readiness.reason.empty()) {
      ++final_readiness_blocks;
      if (final_readiness_blocks >= kMaxFinalReadinessBlocks) {
        event::RecordReadinessAudit(sink_, Audit("errored", false, readiness));
        return Error::New(fmt::format("final-answer readiness failed {} times: {}",
                                      final_readiness_blocks, readiness.reason));
      }
      event::RecordReadinessAudit(sink_, Audit("blocked", false, readiness));
      Notice("final-answer readiness blocked: " + readiness.reason, event::Level::Warn);
      VUSK_TRY(Store(UserMessage(WithReasoningLanguage(std::string(kReadinessRetryHead) + readiness.reason +
                                                       std::string(kReadinessRetryTail))),
                     "readiness-retry"));
      MaybeCompact(turn, r.usage);
      stream_recoveries = 0;
      ++step;
      continue;
    }

    if (!Blank(r.text)) {
      // Nudges at most once, and only if no tool round has run in this turn. If the model answers
      // in text again, that answer is accepted.
      if (executor_handoff && !used_any_tool && handoff_nudges < kMaxExecutorHandoffNudges &&
          !sessionfile::ExecutorHandoffAllowsTextOnly(input, r.text)) {
        Notice("executor answered without taking any action; nudging it to use its tools", event::Level::Warn);
        VUSK_TRY(Store(UserMessage(WithReasoningLanguage(kExecutorHandoffNudgeText)), "executor-retry"));
        MaybeCompact(turn, r.usage);
        ++handoff_nudges;
        stream_recoveries = 0;
        ++step;
        continue;
      }
      if (readiness.applies) {
        // `recovered` is true when an earlier answer in this turn was blocked and this one passed.
        event::RecordReadinessAudit(sink_, Audit("allowed", final_readiness_blocks > 0, readiness));
      }
      // A steer that arrived while the model was answering keeps the turn open, so the loop can
      // take it up. One that arrives after this check is moved to the unconsumed list by
      // FinishTurn.
      if (SteerQueueLen() >= 1) {
        stream_recoveries = 0;
        ++step;
        continue;
      }
      MaybeCompact(turn, r.usage);
      return Ok();
    }

    ++empty_final_blocks;
    // The first two blank answers get a notice and a retry message; the third without a tool round
    // in between ends the turn.
    if (empty_final_blocks >= kMaxEmptyFinalBlocks) {
      return Error::New(fmt::format("model finished without a visible final answer {} times", empty_final_blocks));
    }
    Notice(EmptyFinalNotice(prov_->Name(), r.usage, r.reasoning), event::Level::Warn);
    VUSK_TRY(Store(UserMessage(WithReasoningLanguage(kEmptyFinalText)), "empty-final retry"));
    MaybeCompact(turn, r.usage);
    stream_recoveries = 0;
    ++step;
  }
}

}  // namespace vusk::agent
