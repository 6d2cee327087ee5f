/*
 * Translates agent events and saved messages into JSON for one editor session, and carries the
 * editor's decisions back through two bound callbacks. Plain output goes out on the thread that
 * calls Emit, while approvals and questions each get a detached thread that blocks in Request and
 * then calls the callback. The callbacks, the turn context and the count of running threads share
 * one mutex, which is not held during a request or a callback. Callbacks must be bound, and the
 * turn context set, before the event that needs them is emitted.
 */
#include "internal/acp/update_sink.h"

#include <thread>

#include "internal/base/format.h"
#include "internal/base/json_raw.h"
#include "internal/base/strings.h"
#include "internal/permission/gate.h"

namespace vusk::acp {
namespace {

json::Value ToolContent(std::string_view text) {
  return json::Value{{"type", "content"}, {"content", TextBlock(text)}};
}

json::Value MessageChunk(std::string_view kind, std::string_view text) {
  return json::Value{{"sessionUpdate", kind}, {"content", TextBlock(text)}};
}

// ToolKindFor falls back to "other", so kind is set even when an empty name leaves out the title.
// Arguments that are blank or not valid JSON only drop rawInput; the call is still announced.
json::Value ToolCallUpdate(std::string_view id, std::string_view name, std::string_view status,
                           std::string_view arguments) {
  json::Value u = {{"sessionUpdate", "tool_call"}, {"toolCallId", id}};
  if (!name.empty()) u["title"] = name;
  if (auto kind = ToolKindFor(name); !kind.empty()) u["kind"] = kind;
  u["status"] = status;
  if (auto raw = RawJSON(arguments)) u["rawInput"] = std::move(*raw);
  return u;
}

// Clipping happens here, so live and replayed tool results obey the same size limit, while message
// chunks are sent whole.
json::Value ToolResultUpdate(std::string_view id, std::string_view status, std::string_view text) {
  json::Value u = {{"sessionUpdate", "tool_call_update"}, {"toolCallId", id}};
  if (!status.empty()) u["status"] = status;
  u["content"] = json::Value::array({ToolContent(Clip(text))});
  return u;
}

// The option the editor chose, when it chose one.
std::optional<std::string> SelectedOption(const Result<std::string>& reply) {
  // Each failed, empty or oddly shaped reply ends as nullopt, so callers handle a lost connection
  // just like a cancelled dialog.
  if (!reply.ok() || reply->empty()) return std::nullopt;
  auto parsed = json::Parse(*reply, {.allow_duplicate_keys = true});
  if (!parsed.ok() || !parsed->is_object()) return std::nullopt;
  auto outcome = parsed->find("outcome");
  if (outcome == parsed->end() || !outcome->is_object()) return std::nullopt;
  auto kind = outcome->find("outcome");
  auto option = outcome->find("optionId");
  // An option id counts only beside "selected":
  // {"outcome":{"outcome":"selected","optionId":"q1:2"}} yields "q1:2", while "cancelled" yields
  // nothing even if an id came with it.
  if (kind == outcome->end() || !kind->is_string() || *kind != "selected") return std::nullopt;
  if (option == outcome->end() || !option->is_string()) return std::nullopt;
  return option->get<std::string>();
}

// Matches substrings, not whole words, so "cat" is also found inside "location".
bool Contains(std::string_view text, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words) {
    if (text.find(w) != std::string_view::npos) return true;
  }
  return false;
}

}  // namespace

UpdateSink::UpdateSink(Notifier& conn, std::string session_id)
    : conn_(conn), session_id_(std::move(session_id)) {}

// The detached threads use this object's members, so destruction has to block until the last one
// is done. A request that is neither answered nor cancelled holds it up.
UpdateSink::~UpdateSink() { WaitRequests(); }

// A request copies the callback when it starts, so binding again affects only requests that have
// not yet taken their copy.
void UpdateSink::BindApprove(ApproveFn approve) {
  std::lock_guard lock(mu_);
  approve_ = std::move(approve);
}

void UpdateSink::BindAnswer(AnswerFn answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}

void UpdateSink::SetTurnContext(const Context& ctx) {
  std::lock_guard lock(mu_);
  turn_ctx_ = ctx;
}

// Cancels nothing: requests already started hold their own copy of the context.
void UpdateSink::ClearTurnContext() {
  std::lock_guard lock(mu_);
  turn_ctx_.reset();
}

Context UpdateSink::CurrentTurnContext() const {
  std::lock_guard lock(mu_);
  return turn_ctx_ ? *turn_ctx_ : Context::Background();
}

void UpdateSink::Send(json::Value update) {
  (void)conn_.Notify("session/update", json::Value{{"sessionId", session_id_}, {"update", std::move(update)}});
}

void UpdateSink::Emit(const event::Event& e) {
  using event::Kind;
  switch (e.Kind) {
    case Kind::Reasoning:
      if (!e.Text.empty()) Send(MessageChunk("agent_thought_chunk", e.Text));
      break;
    case Kind::Text:
      if (!e.Text.empty()) Send(MessageChunk("agent_message_chunk", e.Text));
      break;
    case Kind::ToolDispatch:
      // A partial dispatch sends nothing, so the editor does not get a tool call with incomplete
      // arguments.
      if (!e.Tool.Partial) Send(ToolCallUpdate(e.Tool.ID, e.Tool.Name, "pending", e.Tool.Args));
      break;
    case Kind::ToolResult: {
      // A non-empty error alone decides failure, and its text replaces the output: output
      // "partial" with error "exit 1" shows just "exit 1".
      const bool failed = !e.Tool.Err.empty();
      Send(ToolResultUpdate(e.Tool.ID, failed ? "failed" : "completed", failed ? e.Tool.Err : e.Tool.Output));
      break;
    }
    case Kind::Notice:
      // Warnings share the message stream with the agent's text, so the leading blank line sets
      // them apart from what was already written.
      if (e.Level == event::Level::Warn && !e.Text.empty()) {
        Send(MessageChunk("agent_message_chunk", "\n\n[warning] " + e.Text));
      }
      break;
    case Kind::ApprovalRequest:
      // The context and the approval are copied now, on the emitting thread. The event is only
      // borrowed, and the turn context may be replaced before the new thread runs.
      StartTask([this, ctx = CurrentTurnContext(), approval = e.Approval] { RequestPermission(ctx, approval); });
      break;
    case Kind::AskRequest:
      StartTask([this, ctx = CurrentTurnContext(), ask = e.Ask] { RequestAsk(ctx, ask); });
      break;
    case Kind::CompactionDone:
      if (!e.Compaction.Summary.empty()) {
        Send(MessageChunk("agent_message_chunk", "\n\n[compacted " + std::to_string(e.Compaction.Messages) +
                                                     " earlier messages to save context]"));
      }
      break;
    default:
      break;
  }
}

// Updates keep the order of the history; within an assistant message, reasoning comes first, then
// text, then tool calls. Roles other than these three, such as system, are skipped.
void UpdateSink::Replay(const std::vector<provider::Message>& history) {
  for (const provider::Message& m : history) {
    if (m.Role == provider::kRoleUser) {
      if (!m.Content.empty()) Send(MessageChunk("user_message_chunk", m.Content));
    } else if (m.Role == provider::kRoleAssistant) {
      if (!m.ReasoningContent.empty()) Send(MessageChunk("agent_thought_chunk", m.ReasoningContent));
      if (!m.Content.empty()) Send(MessageChunk("agent_message_chunk", m.Content));
      for (const provider::ToolCall& call : m.ToolCalls) {
        Send(ToolCallUpdate(call.ID, call.Name, "completed", call.Arguments));
      }
    } else if (m.Role == provider::kRoleTool) {
      Send(ToolResultUpdate(m.ToolCallID, "completed", m.Content));
    }
  }
}

void UpdateSink::RequestPermission(const Context& ctx, const event::Approval& approval) {
  ApproveFn approve;
  {
    // Copied under the lock and called outside it: holding the mutex while the editor decides
    // would block StartTask, and with it Emit.
    std::lock_guard lock(mu_);
    approve = approve_;
  }
  if (!approve) return;
  const std::string title = approval.Subject.empty() ? approval.Tool : approval.Tool + " " + approval.Subject;
  json::Value options = json::Value::array();
  for (const PermissionOption& o : ApprovalOptions(approval.Tool, approval.Subject, approval.Grants)) {
    options.push_back(json::Value{{"optionId", o.OptionID}, {"name", o.Name}, {"kind", o.Kind}});
  }
  // The "gate-" prefix gives the dialog an id of its own, such as "gate-ap2", built from the
  // approval's id.
  json::Value tool_call{{"toolCallId", "gate-" + approval.ID}, {"title", title},
                        {"kind", ToolKindFor(approval.Tool)}, {"status", "pending"}};
  // Why it asks (which path is outside the workspace) shows as the call's content.
  if (!approval.Reason.empty()) tool_call["content"] = json::Value::array({ToolContent(approval.Reason)});
  json::Value params = {{"sessionId", session_id_}, {"toolCall", std::move(tool_call)}, {"options", std::move(options)}};
  // An empty optional equals none of the strings below, so an error, a cancellation and
  // "reject_once" all leave the three flags false and deny the call.
  const auto chosen = SelectedOption(conn_.Request(ctx, "session/request_permission", params));
  const bool once = chosen == "allow_once";
  const bool session = chosen == "allow_always";
  const bool persist = chosen == "allow_persistent";
  // The flags widen step by step: "allow_always" gives true, true, false, and "allow_persistent"
  // gives true, true, true, so a saved choice also covers the session.
  approve(approval.ID, once || session || persist, session || persist, persist);
}

// Asks the questions one after another on the calling thread, each waiting for the previous reply.
void UpdateSink::RequestAsk(const Context& ctx, const event::Ask& ask) {
  AnswerFn answer;
  {
    std::lock_guard lock(mu_);
    answer = answer_;
  }
  if (!answer) return;
  std::vector<event::AskAnswer> answers;
  for (const event::AskQuestion& q : ask.Questions) {
    auto label = RequestAskQuestion(ctx, ask.ID, q);
    if (!label) {
      // Answers are all or nothing: if the first question is answered and the second cancelled,
      // the controller gets an empty list.
      answer(ask.ID, {});
      return;
    }
    answers.push_back({.QuestionID = q.ID, .Selected = {*label}});
  }
  answer(ask.ID, std::move(answers));
}

std::optional<std::string> UpdateSink::RequestAskQuestion(const Context& ctx, const std::string& ask_id,
                                                          const event::AskQuestion& q) {
  std::string title(TrimSpace(q.Prompt));
  if (title.empty()) title = TrimSpace(q.Header);
  if (title.empty()) title = "Question";
  json::Value options = json::Value::array();
  json::Value raw_options = json::Value::array();
  std::vector<std::pair<std::string, std::string>> labels;  // option id, label
  for (size_t i = 0; i < q.Options.size(); ++i) {
    const event::AskOption& o = q.Options[i];
    // Ids use the position counted from 1, so "q1:2" is the second option and two options with
    // equal labels stay distinct.
    std::string id = q.ID + ":" + std::to_string(i + 1);
    std::string name(TrimSpace(o.Label));
    if (auto d = TrimSpace(o.Description); !d.empty()) name += " - " + std::string(d);
    options.push_back(json::Value{{"optionId", id}, {"name", name}, {"kind", "allow_once"}});
    raw_options.push_back(json::Value{{"Label", o.Label}, {"Description", o.Description}});
    // The label is kept untrimmed because it is what the controller gets back: " A " with
    // description "first" is shown as "A - first" but returned as " A ".
    labels.emplace_back(std::move(id), o.Label);
  }
  // This id is left out of the labels, so choosing it falls through the lookup and returns none,
  // as an unknown id does.
  options.push_back(json::Value{{"optionId", q.ID + ":cancel"}, {"name", "Cancel"}, {"kind", "reject_once"}});
  json::Value tool_call = {{"toolCallId", "ask-" + ask_id + "-" + q.ID}, {"title", title},
                           {"kind", "other"}, {"status", "pending"}};
  // With a blank prompt the header may already serve as the title; it is then not shown a second
  // time.
  if (!q.Header.empty() && q.Header != title) tool_call["content"] = json::Value::array({ToolContent(q.Header)});
  tool_call["rawInput"] = json::Value{
      {"id", q.ID}, {"multi", q.Multi}, {"options", std::move(raw_options)}, {"question", title}};
  json::Value params = {{"sessionId", session_id_}, {"toolCall", std::move(tool_call)}, {"options", std::move(options)}};
  const auto chosen = SelectedOption(conn_.Request(ctx, "session/request_permission", params));
  if (!chosen) return std::nullopt;
  for (const auto& [id, label] : labels) {
    if (id == *chosen) return label;
  }
  return std::nullopt;
}

void UpdateSink::StartTask(std::function<void()> task) {
  {
    // Counted before the thread exists, so a WaitRequests right after Emit cannot miss a task that
    // has yet to start.
    std::lock_guard lock(mu_);
    ++running_;
  }
  std::thread([this, task = std::move(task)] {
    task();
    std::lock_guard lock(mu_);
    --running_;
    // Notifying under the lock keeps a waiting destructor from returning, and destroying the
    // condition variable, before this call is done.
    idle_.notify_all();
  }).detach();
}

void UpdateSink::WaitRequests() {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_ == 0; });
}

std::pair<std::string, std::string> ApprovalOptionNames(std::string_view tool, std::string_view subject,
                                                        const std::vector<std::string>& grants) {
  // Given grants replace the derived rule: "Read(/x)" and "Read(/y)" become "Allow Read(/x),
  // Read(/y) for this session".
  if (!grants.empty()) {
    const std::string rules = EscapeControls(Join(grants, ", "));
    return {"Allow " + rules + " for this session", "Always allow " + rules + " (save to config)"};
  }
  return {"Allow " + permission::SessionGrantRuleForScope(tool, subject) + " for this session",
          "Always allow " + permission::RememberRuleForScope(tool, subject) + " (save to config)"};
}

// RequestPermission compares the reply with these option ids, so both places must change together.
std::vector<PermissionOption> ApprovalOptions(std::string_view tool, std::string_view subject,
                                              const std::vector<std::string>& grants) {
  auto [session, persistent] = ApprovalOptionNames(tool, subject, grants);
  // The protocol knows no kind for a choice saved to the configuration: it travels as
  // "allow_always" and is told apart by its option id.
  return {{"allow_once", "Allow", "allow_once"},
          {"allow_always", std::move(session), "allow_always"},
          {"allow_persistent", std::move(persistent), "allow_always"},
          {"reject_once", "Reject", "reject_once"}};
}

std::string Clip(std::string_view text) {
  if (text.size() <= kMaxResultChars) return std::string(text);
  size_t keep = 0;
  // Whole characters are added while they fit; an undecodable byte also ends the loop. With 7999
  // ASCII bytes and a 3-byte character, 8002 exceeds 8000, so 7999 are kept and the note says 3.
  // The note counts bytes and comes on top of the limit.
  while (keep < text.size()) {
    auto [rune, len] = DecodeRune(text, keep);
    if (rune < 0 || keep + static_cast<size_t>(len) > kMaxResultChars) break;
    keep += static_cast<size_t>(len);
  }
  return std::string(text.substr(0, keep)) + "\n…(" + std::to_string(text.size() - keep) +
         " more chars truncated)";
}

std::string ToolKindFor(std::string_view tool) {
  if (tool == "ls" || tool == "glob" || tool == "read_file") return "read";
  if (tool == "grep") return "search";
  if (tool == "bash") return "execute";
  if (tool == "edit_file" || tool == "move_file" || tool == "multiedit" || tool == "write_file") return "edit";
  // Unknown names are matched in lower case and the first group that hits wins, so the order
  // matters: "find_and_replace" is "search" and "rewrite_view" is "edit".
  const std::string lower = ToLower(tool);
  if (Contains(lower, {"search", "grep", "find"})) return "search";
  if (Contains(lower, {"edit", "write", "replace"})) return "edit";
  if (Contains(lower, {"read", "cat", "view"})) return "read";
  if (Contains(lower, {"bash", "exec", "shell", "run"})) return "execute";
  return "other";
}

json::Value TextBlock(std::string_view text) { return json::Value{{"type", "text"}, {"text", text}}; }

std::optional<json::Value> RawJSON(std::string_view arguments) {
  if (TrimSpace(arguments).empty() || !json::Valid(arguments).ok()) return std::nullopt;
  return json::Raw(arguments);
}

}  // namespace vusk::acp
