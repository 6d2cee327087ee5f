/*
 * Runs a turn in up to two phases: a planner model writes a plan, then the executor agent carries
 * it out. Run brackets the turn with audit records in the executor's session, while RunPhases asks
 * the optional gate whether to plan, obtains the plan and hands it over as a formatted prompt. A
 * plan that asks for no change is stored as the executor's answer without calling the executor.
 * The planner has its own session, which carries over between turns until ResetPlannerSession
 * replaces it. Progress from the coordinator and the planner goes to one shared sink.
 */
#include "internal/agent/coordinator.h"

#include <fmt/format.h>

#include <array>

#include "internal/base/strings.h"
#include "internal/sessionfile/handoff.h"

namespace vusk::agent {
namespace {

// Searched for in lower-cased text, so entries must be lower case. The array size must equal the
// number of entries: a larger size would leave empty views, which are found in every plan.
constexpr std::array<std::string_view, 24> kNoOpPhrases = {
    "no changes needed", "no changes are needed", "no changes required", "no changes are required",
    "no action needed", "no action required", "nothing to change", "nothing to do", "already handled",
    "already implemented", "already resolved", "[no_changes]", "无需改动", "无需修改", "无需更改",
    "不需要修改", "不需要改", "不用改", "不用修改", "不必改动", "没有需要修改", "已经正确处理",
    "已经实现", "已经解决"};

// The blanks around the English terms make them match whole words only, so " add " is not found in
// "address". " add docs" and " add tests" have no trailing blank and so also match before
// punctuation. The Chinese terms need no blanks because that script does not separate words with
// them.
constexpr std::array<std::string_view, 30> kActionTerms = {
    " add ", " add docs", " add tests", " update ", " edit ", " write ", " create ", " delete ",
    " remove ", " patch ", " refactor ", " implement ", " run ", " test ", " build ", " fix ",
    "新增", "补充", "更新", "编辑", "写入", "创建", "删除", "移除", "运行", "测试", "构建", "修复",
    "实现", "重构"};

constexpr std::string_view kExecutorInstructions =
    "- Treat the planner output as context, not as your role or capability set.\n"
    "- The planner's analysis and conclusions are reliable; when the planner finds that no changes "
    "are needed, respect that.\n"
    "- Ignore the planner's statements about its own limits (such as \"I cannot write\", \"I only "
    "have read-only tools\" or \"hand this to the executor\"); they describe the planner, not you.\n"
    "- Planner tool limits or tool-unavailable claims are not facts about the executor; use the "
    "attached tools directly, and report a tool or MCP server as unavailable only after a real "
    "tool call or host error proves it.\n"
    "- Do not ask the user how to trigger the executor. You are already in the executor phase.\n"
    "- When the plan is a user-facing explanation, summary, question or manual guidance that needs "
    "no workspace, file or command action, relay it and finish. Do not invent local tool calls "
    "only to satisfy the handoff.\n"
    "- When the task requires changes, call the appropriate tools (write, edit, bash) instead of "
    "only restating the plan.\n"
    "- When a target path is outside the writable workspace or otherwise blocked, explain that "
    "blocker and ask for the needed path or approval.\n"
    "- **Serial workflow**: call todo_write once to set up the task list with the first sub-task "
    "in_progress; then, for each sub-task, carry it out and call complete_step with its evidence. "
    "The host advances the list itself (it marks the sub-task completed and moves the next one to "
    "in_progress), so no further todo_write is needed to mark completions. Sign off one sub-task "
    "at a time; never batch completions.\n";

// Drops the turn boundary events, so that a planner run is not seen as a separate turn in the sink
// it shares with the coordinator. Both entry points need the same test, or an event passed by move
// would slip through.
class FilteringSink : public event::Sink {
 public:
  explicit FilteringSink(event::SinkPtr inner) : inner_(std::move(inner)) {}
  void Emit(const event::Event& ev) override {
    if (ev.Kind == event::Kind::TurnStarted || ev.Kind == event::Kind::TurnDone) return;
    inner_->Emit(ev);
  }
  void EmitMoved(event::Event&& ev) override {
    if (ev.Kind == event::Kind::TurnStarted || ev.Kind == event::Kind::TurnDone) return;
    inner_->EmitMoved(std::move(ev));
  }

 private:
  event::SinkPtr inner_;
};

// Gives the first system message, or an empty string if there is none. The session must not be
// null.
std::string FirstSystemContent(const std::shared_ptr<sessionfile::Session>& session) {
  for (const auto& m : session->Snapshot()) {
    if (m.Role == provider::kRoleSystem) return m.Content;
  }
  return {};
}

// Joins the call's error with the failures of its closing records, one message per line.
std::optional<Error> Joined(std::optional<Error> err, const Status& st) {
  if (st.ok()) return err;
  if (!err) return st.error();
  // The earlier error remains the cause, and the failed record adds only its text. A successful
  // record never clears an earlier error.
  return Error::WithCause(err->Text() + "\n" + st.error().Text(), *err);
}

// Padding lets a term match at either end of the text: "fix it" becomes " fix it ", which contains
// " fix ".
bool ContainsNoOpActionTerm(std::string_view lower) {
  std::string padded = " " + std::string(lower) + " ";
  return sessionfile::ContainsAnySubstring(padded, kActionTerms);
}

}  // namespace

// A null sink is replaced by the discarding one, since FilteringSink calls its inner sink without
// checking it.
event::SinkPtr PlannerSink(event::SinkPtr sink) {
  return std::make_shared<FilteringSink>(sink ? std::move(sink) : event::Discard());
}

// A single action term anywhere overrules every phrase: "No changes needed" is a no-op, but "No
// changes needed, just run the tests" is not, because of " run ". A phrase that also occurs
// negated, as in "not already handled", is passed over, though another phrase can still match. An
// empty plan is not a no-op either.
bool IsNoOpPlan(std::string_view plan) {
  std::string lower = ToLower(TrimSpace(plan));
  if (lower.empty() || ContainsNoOpActionTerm(lower)) return false;
  for (std::string_view phrase : kNoOpPhrases) {
    if (lower.find(phrase) == std::string::npos) continue;
    std::string negated = "not " + std::string(phrase);
    std::string negated_zh = "不是" + std::string(phrase);
    if (lower.find(negated) == std::string::npos && lower.find(negated_zh) == std::string::npos) return true;
  }
  return false;
}

// Lists at least one name even if max is zero or negative. Names a, b and c with max 2 give "a, b,
// ... +1 more".
std::string BoundedToolNames(const std::vector<std::string>& names, int max) {
  if (names.empty()) return "(none)";
  const size_t limit = static_cast<size_t>(std::max(max, 1));
  std::string out;
  for (size_t i = 0; i < names.size() && i < limit; ++i) {
    if (i > 0) out += ", ";
    out += names[i];
  }
  if (names.size() <= limit) return out;
  return fmt::format("{}, ... +{} more", out, names.size() - limit);
}

// MCP tools are counted in both lists, so bash and mcp__x are reported as 2 tools, 1 of them MCP.
// Returns an empty string when there is nothing to list, and FormatHandoff then omits the section.
std::string ExecutorToolHandoffContext(const Agent* executor) {
  if (executor == nullptr || !executor->Tools()) return {};
  std::vector<std::string> names;
  std::vector<std::string> mcp;
  for (const auto& schema : executor->Tools()->Schemas()) {
    std::string name(TrimSpace(schema.Name));
    if (name.empty()) continue;
    // Copied here, before the next line moves the name away.
    if (name.size() > 4 && name.rfind("mcp__", 0) == 0) mcp.push_back(name);
    names.push_back(std::move(name));
  }
  if (names.empty()) return {};
  std::string out = fmt::format("- The executor request includes the full tool schema ({} tools). Tool names include: {}.",
                                names.size(), BoundedToolNames(names, 24));
  if (!mcp.empty()) {
    out += fmt::format(
        "\n- MCP tools are already registered for the executor in this request ({} MCP tools). MCP tool names "
        "include: {}.",
        mcp.size(), BoundedToolNames(mcp, 16));
  }
  return out;
}

// The heading comes first, followed by the task, the plan, the tools and the instructions. Only
// the first entry of tool_contexts is used, and a blank one leaves its section out.
std::string FormatHandoff(std::string_view task, std::string_view plan, const std::vector<std::string>& tool_contexts) {
  std::string out(sessionfile::kExecutorHandoffHeading);
  out += "\n\nYou are the executor now. Use your available tools to execute the task.\n\n";
  out += "Original task:\n" + std::string(task) + "\n\n";
  out += "Planner output:\n" + std::string(plan) + "\n";
  std::string_view tools = tool_contexts.empty() ? std::string_view() : TrimSpace(tool_contexts.front());
  if (!tools.empty()) out += "\nExecutor tool context:\n" + std::string(tools) + "\n";
  out += "\nExecutor instructions:\n" + std::string(kExecutorInstructions);
  out += "\nCarry out the task, adapting the plan as needed.";
  return out;
}

// Builds the planner agent only when planner_tools is given; without it, Plan streams from the
// planner model directly. The sink, planner and session are set first because that agent is
// constructed from them. It shares planner_sess_, which is how PlanWithTools can read its output.
// A missing sink or session gets a default.
std::shared_ptr<Coordinator> Coordinator::New(std::shared_ptr<provider::Provider> planner,
                                              std::shared_ptr<sessionfile::Session> planner_session,
                                              std::optional<provider::Pricing> planner_pricing,
                                              std::shared_ptr<tool::Registry> planner_tools, Options planner_options,
                                              std::shared_ptr<Agent> executor, double temperature,
                                              event::SinkPtr sink, PlannerGate should_plan) {
  std::shared_ptr<Coordinator> c(new Coordinator());
  c->sink_ = sink ? std::move(sink) : event::Discard();
  c->planner_ = std::move(planner);
  c->planner_sess_ = planner_session ? std::move(planner_session) : std::make_shared<sessionfile::Session>();
  // Captured before any turn runs, so that ResetPlannerSession can restore the same system prompt
  // later.
  c->planner_system_ = FirstSystemContent(c->planner_sess_);
  c->planner_pricing_ = planner_pricing;
  if (planner_tools) {
    // These three settings replace whatever the caller put in planner_options, which keeps
    // temperature and pricing the same as on the path without tools.
    planner_options.Temperature = temperature;
    planner_options.Pricing = planner_pricing;
    planner_options.UsageSource = "planner";
    c->planner_agent_ = Agent::New(c->planner_, std::move(planner_tools), c->planner_sess_,
                                   std::move(planner_options), PlannerSink(c->sink_));
  }
  c->executor_ = std::move(executor);
  if (c->executor_) c->executor_->SetExecutorHandoffGuard(true);
  c->temperature_ = temperature;
  c->should_plan_ = std::move(should_plan);
  return c;
}

// The provider may be null: RunPhases announces planning before PlanWithoutTools checks for a
// planner model, and the label then just lacks a name.
void Coordinator::Phase(const std::shared_ptr<provider::Provider>& p, std::string_view what) const {
  event::Event ev;
  ev.Kind = event::Kind::Phase;
  ev.Text = (p ? p->Name() : std::string()) + " · " + std::string(what);
  sink_->Emit(ev);
}

// Requires an executor, which RunPhases relies on without testing again. If the start record can't
// be written, the turn ends before any model is called.
Status Coordinator::Run(const tool::CallContext& turn, std::string input) {
  if (!executor_) return Error::New("coordinator has no executor");
  auto session = executor_->GetSession();
  if (session) {
    if (auto st = session->AppendAudit("coordinator/turn-start", json::Value{{"input", input}}); !st.ok()) {
      return Error::Wrap("append coordinator audit", std::move(st).error());
    }
  }
  // The phases live in their own method so that each of its early returns still leads to the
  // turn-end record below.
  Status st = RunPhases(turn, input);
  if (session) {
    json::Value end = {{"outcome", st.ok() ? "complete" : "error"}, {"error", st.ok() ? std::string() : st.error().Text()}};
    // A failed end record is reported only if the turn itself succeeded; otherwise the turn's own
    // error is the one returned.
    if (auto ended = session->AppendAudit("coordinator/turn-end", end); !ended.ok() && st.ok()) {
      return Error::Wrap("append coordinator turn-end audit", std::move(ended).error());
    }
  }
  return st;
}

Status Coordinator::RunPhases(const tool::CallContext& turn, const std::string& input) {
  auto session = executor_->GetSession();
  // Without an executor session there is nothing to record to, and that counts as success.
  auto audit = [&](std::string_view type, const json::Value& data) -> Status {
    return session ? session->AppendAudit(type, data) : Ok();
  };
  event::Event started;
  started.Kind = event::Kind::TurnStarted;
  sink_->Emit(started);

  // With no gate set, every turn is planned.
  if (should_plan_) {
    if (auto st = audit("planner/gate-start", json::Value{{"input", input}}); !st.ok()) {
      return Error::Wrap("append planner gate-start audit", std::move(st).error());
    }
    PlannerGateAnswer answer = should_plan_(turn.ctx, input);
    json::Value end = {{"should_plan", answer.plan},
                       {"usage", answer.usage ? UsageRecord(*answer.usage) : json::Value()}};
    if (answer.err) end["error"] = answer.err->Text();
    if (auto st = audit("planner/gate-end", end); !st.ok()) {
      return Error::Wrap("append planner gate-end audit", std::move(st).error());
    }
    // A gate error does not stop the turn, it only produces a warning. answer.plan is still
    // followed, so the gate has to fill it in even when it reports an error.
    if (answer.err) {
      event::Event ev;
      ev.Kind = event::Kind::Notice;
      ev.Level = event::Level::Warn;
      ev.Text = "planner classifier failed; using the planning fallback: " + answer.err->Text();
      sink_->Emit(ev);
    }
    if (!answer.plan) {
      Phase(executor_->Provider(), "executing");
      // When the gate declines, the executor gets the input as the user wrote it, with no handoff
      // text.
      return executor_->Run(turn, input);
    }
  }

  Phase(planner_, "planning");
  auto plan = Plan(turn, input);
  // A planner failure ends the turn here; the executor is not run without a plan.
  if (!plan.ok()) return Error::Wrap("planner", std::move(plan).error());
  Phase(executor_->Provider(), "executing");
  // The executor model is skipped, and the plan itself becomes the reply. It is stored before the
  // text event goes out, so if storing fails the turn returns the error without emitting that
  // event.
  if (IsNoOpPlan(*plan)) {
    VUSK_TRY(PersistExecutorNoOp(turn, input, *plan));
    event::Event ev;
    ev.Kind = event::Kind::Text;
    ev.Text = *plan;
    sink_->Emit(ev);
    return Ok();
  }
  return executor_->Run(turn, FormatHandoff(input, *plan, {ExecutorToolHandoffContext(executor_.get())}));
}

Result<std::string> Coordinator::Plan(const tool::CallContext& turn, const std::string& input) {
  return planner_agent_ ? PlanWithTools(turn, input) : PlanWithoutTools(turn, input);
}

// Remembers the session length before the run and searches only what was added since, so a plan
// from an earlier turn can't be returned by mistake. With before = 3 and 7 messages afterwards it
// looks at 6, 5, 4 and 3. Assistant messages with blank content, such as those that only call
// tools, are passed over.
Result<std::string> Coordinator::PlanWithTools(const tool::CallContext& turn, const std::string& input) {
  const size_t before = planner_sess_->Snapshot().size();
  VUSK_TRY(planner_agent_->Run(turn, input));
  auto messages = planner_sess_->Snapshot();
  for (size_t i = messages.size(); i-- > before;) {
    if (messages[i].Role == provider::kRoleAssistant && !TrimSpace(messages[i].Content).empty()) {
      return messages[i].Content;
    }
  }
  return Error::New("planner finished without producing a plan");
}

// Streams the plan straight from the model and writes the same kind of start and end records as a
// full turn. The user message is added before the request, because the request is built from the
// session snapshot. The reply joins the session only after the stream ends without an error.
Result<std::string> Coordinator::PlanWithoutTools(const tool::CallContext& turn, const std::string& input) {
  if (!planner_) return Error::New("no planner model");
  VUSK_TRY(planner_sess_->AppendAudit("planner/turn-start", json::Value{{"input", input}}));
  std::string text;
  std::optional<provider::Usage> usage;
  // The inner function gathers every early exit, so the closing records below are written on
  // failure too. text and usage are declared outside it so that whatever arrived before an error
  // is still available.
  Result<std::string> result = [&]() -> Result<std::string> {
    provider::Message user;
    user.Role = provider::kRoleUser;
    user.Content = input;
    VUSK_TRY(planner_sess_->Add(std::move(user)));
    provider::Request request;
    request.Messages = planner_sess_->Snapshot();
    request.Temperature = temperature_;
    request.TurnID = turn.turn_id;
    auto stream = planner_->Stream(turn.ctx, request);
    if (!stream.ok()) return std::move(stream).error();
    while (auto chunk = stream->Recv()) {
      if (chunk->Type == provider::ChunkText) {
        // Must come before the chunk's text is moved into the event below.
        text += chunk->Text;
        event::Event ev;
        ev.Kind = event::Kind::Text;
        ev.Text = std::move(chunk->Text);
        sink_->Emit(ev);
      } else if (chunk->Type == provider::ChunkUsage && chunk->Usage) {
        // A later usage chunk replaces an earlier one; the values are not added up.
        usage = chunk->Usage;
      } else if (chunk->Type == provider::ChunkError) {
        return chunk->Err ? *chunk->Err : Error::New("stream failed");
      }
    }
    event::Event ev;
    ev.Kind = event::Kind::Usage;
    ev.Usage = usage;
    ev.Pricing = planner_pricing_;
    ev.UsageSource = "planner";
    sink_->Emit(ev);
    provider::Message reply;
    reply.Role = provider::kRoleAssistant;
    reply.Content = text;
    VUSK_TRY(planner_sess_->Add(std::move(reply)));
    return text;
  }();

  std::optional<Error> err = result.ok() ? std::nullopt : std::optional<Error>(result.error());
  // Text received before the failure goes to the audit log only, not into the session, so later
  // requests don't include it as a reply.
  if (err && !text.empty()) {
    provider::Message partial;
    partial.Role = provider::kRoleAssistant;
    partial.Content = text;
    err = Joined(err, planner_sess_->AppendAudit("planner/partial-output", sessionfile::MessagePayload(partial, -1, false)));
  }
  if (usage) {
    err = Joined(err, planner_sess_->AppendAudit("usage/reported",
                                                 json::Value{{"source", "planner"}, {"usage", UsageRecord(*usage)}}));
  }
  json::Value end = {{"outcome", result.ok() ? "complete" : "error"},
                     {"error", result.ok() ? std::string() : result.error().Text()}};
  // The outcome describes the planning result alone. Failures to write the records above are not
  // part of it, but they do reach the caller through err.
  err = Joined(err, planner_sess_->AppendAudit("planner/turn-end", end));
  // A failed record therefore makes the call fail even when the plan was complete and already
  // added to the session.
  if (err) return *err;
  return result;
}

// Stores the exchange as a user message followed by an assistant message, so the executor's
// history contains the turn although its model never ran. Without a session it does nothing and
// succeeds.
Status Coordinator::PersistExecutorNoOp(const tool::CallContext& turn, const std::string& input, const std::string& plan) {
  auto session = executor_ ? executor_->GetSession() : nullptr;
  if (!session) return Ok();
  provider::Message user;
  user.Role = provider::kRoleUser;
  user.Content = executor_->WithReasoningLanguage(input);
  for (const auto& image : UserImages(turn)) {
    // An image with an attachment ID is stored by reference, and its data URL is used only when
    // there is no ID. One with neither is left out.
    if (!image.Ref.AttachmentID.empty()) {
      user.ImageAttachments.push_back(image.Ref);
    } else if (!image.DataURL.empty()) {
      user.Images.push_back(image.DataURL);
    }
  }
  VUSK_TRY(session->Add(std::move(user)));
  provider::Message reply;
  reply.Role = provider::kRoleAssistant;
  reply.Content = plan;
  return session->Add(std::move(reply));
}

// Starts an empty planner history that keeps only the system prompt. If none was captured at
// construction, the current session is searched, so this has to happen before planner_sess_ is
// replaced.
void Coordinator::ResetPlannerSession() {
  std::string system = planner_system_.empty() ? FirstSystemContent(planner_sess_) : planner_system_;
  auto fresh = std::make_shared<sessionfile::Session>();
  if (!system.empty()) {
    provider::Message m;
    m.Role = provider::kRoleSystem;
    m.Content = std::move(system);
    fresh = std::make_shared<sessionfile::Session>(std::vector<provider::Message>{std::move(m)});
  }
  planner_sess_ = fresh;
  if (audit_) (void)fresh->AttachAudit(audit_, "planner/session-reset", std::nullopt);
  // The agent must move to the new session as well, or PlanWithTools would look for the plan in a
  // session the agent doesn't write to.
  if (planner_agent_) planner_agent_->SetSession(fresh);
}

// The log is remembered as well as attached, so that ResetPlannerSession can attach the next
// session to it. A null log forgets the old one and unbinds the current session.
Status Coordinator::BindAudit(std::shared_ptr<sessionaudit::Log> log) {
  if (log) {
    audit_ = log;
    return planner_sess_->AttachAudit(std::move(log), "planner/session-attached", std::nullopt);
  }
  audit_.reset();
  return planner_sess_->BindAudit(nullptr, "");
}

// Reaches the planner only if it runs as an agent; a planner without tools is not affected.
// SetPlanMode works the same way.
void Coordinator::SetReasoningLanguage(std::string_view language) {
  if (planner_agent_) planner_agent_->SetReasoningLanguage(language);
  if (executor_) executor_->SetReasoningLanguage(language);
}

void Coordinator::SetPlanMode(bool on) {
  if (planner_agent_) planner_agent_->SetPlanMode(on);
  if (executor_) executor_->SetPlanMode(on);
}

}  // namespace vusk::agent
