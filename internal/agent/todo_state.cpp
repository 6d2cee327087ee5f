// The canonical todo list of the session: replaced by every successful todo_write, advanced by the
// host when complete_step signs a step off, seeded or replaced by the controller, and restored
// from a loaded session. No ledger or sink call is made while todo_mu_ is held.
#include "internal/agent/agent.h"
#include "internal/base/strings.h"

namespace vusk::agent {
namespace {

constexpr std::string_view kTodoWrite = "todo_write";
constexpr std::string_view kCompleteStep = "complete_step";

std::string CanonicalStatus(const evidence::TodoItem& item) {
  std::string_view s = TrimSpace(item.Status);
  return s.empty() ? std::string("pending") : std::string(s);
}

// Puts the first pending item in progress unless one already is.
void PromoteNextPendingTodo(std::vector<evidence::TodoItem>& todos) {
  for (const auto& t : todos) {
    if (CanonicalStatus(t) == "in_progress") return;
  }
  for (auto& t : todos) {
    if (CanonicalStatus(t) == "pending") {
      t.Status = "in_progress";
      return;
    }
  }
}

// Completes the item `step` names, unless it is unknown or already completed; the 1-based index
// of the item changed, 0 for none.
int64_t CompleteStep(std::vector<evidence::TodoItem>& todos, std::string_view step) {
  evidence::TodoStepMatch m = evidence::MatchStep(step, todos);
  if (!m.Found) return 0;
  evidence::TodoItem& item = todos[static_cast<size_t>(m.Index - 1)];
  if (TrimSpace(item.Status) == "completed") return 0;
  item.Status = "completed";
  PromoteNextPendingTodo(todos);
  return m.Index;
}

std::optional<std::string> TodosArgs(const std::vector<evidence::TodoItem>& todos) {
  json::Value list = json::Value::array();
  for (const auto& t : todos) list.push_back(evidence::TodoItemToJSON(t));
  json::Value obj = json::Value::object();
  obj["todos"] = std::move(list);
  auto text = json::Write(obj);
  if (!text.ok()) return std::nullopt;
  return std::move(*text);
}

}  // namespace

void Agent::SetTodoState(std::vector<evidence::TodoItem> todos) {
  std::lock_guard lock(todo_mu_);
  todo_state_ = std::move(todos);
}

void Agent::SeedTodoState(std::vector<evidence::TodoItem> todos) {
  if (!todos.empty()) SetTodoState(std::move(todos));
}

void Agent::ReplaceTodoState(std::vector<evidence::TodoItem> todos) {
  SetTodoState(todos);
  RecordTodoState(todos);
}

std::vector<evidence::TodoItem> Agent::CanonicalTodoState() const {
  std::lock_guard lock(todo_mu_);
  return todo_state_;
}

std::optional<std::vector<evidence::TodoStepMatch>> Agent::IncompleteCanonicalTodos() const {
  std::lock_guard lock(todo_mu_);
  if (todo_state_.empty()) return std::nullopt;
  return evidence::IncompleteTodos(todo_state_);
}

void Agent::AdvanceCanonicalTodo(std::string_view step) {
  std::vector<evidence::TodoItem> copy;
  int64_t index = 0;
  {
    std::lock_guard lock(todo_mu_);
    if (todo_state_.empty()) return;
    index = CompleteStep(todo_state_, step);
    if (index == 0) return;
    copy = todo_state_;
  }
  RecordTodoState(copy);
  EmitTodoState(copy, index);
}

void Agent::RecordTodoState(const std::vector<evidence::TodoItem>& todos) const {
  if (!evidence_) return;
  auto args = TodosArgs(todos);
  if (!args) return;
  evidence_->Record(evidence::ReceiptFromToolCall(kTodoWrite, *args, true, true));
}

void Agent::EmitTodoState(const std::vector<evidence::TodoItem>& todos, int64_t index) {
  auto args = TodosArgs(todos);
  if (!args) return;
  int64_t seq = host_advance_seq_.fetch_add(1) + 1;
  event::Event ev;
  ev.Kind = event::Kind::ToolDispatch;
  ev.Tool.ID = "host-advance-" + std::to_string(seq) + "-" + std::to_string(index);
  ev.Tool.Name = std::string(kTodoWrite);
  ev.Tool.Args = *args;
  ev.Tool.ReadOnly = true;
  Emit(ev);
  ev.Kind = event::Kind::ToolResult;
  ev.Tool.Output = "task list advanced by complete_step";
  Emit(ev);
}

// The list of the last successful todo_write of the saved messages, with the steps that later
// successful complete_step calls signed off. Nothing is recorded or emitted.
void Agent::RebuildTodoState(const std::vector<provider::Message>& messages) {
  const std::set<std::string> succeeded = evidence::SuccessfulSessionCallIDs(messages);
  std::optional<std::vector<evidence::TodoItem>> current;
  size_t from = 0;
  for (size_t i = 0; i < messages.size(); ++i) {
    for (const auto& call : messages[i].ToolCalls) {
      if (call.Name != kTodoWrite || succeeded.count(call.ID) == 0) continue;
      current = evidence::ReceiptFromToolCall(call.Name, call.Arguments, true, true).Todos;
      from = i;
    }
  }
  if (!current) {
    SetTodoState({});
    return;
  }
  // Every sign-off from the list's message on, that message's other calls included.
  for (size_t i = from; i < messages.size(); ++i) {
    for (const auto& call : messages[i].ToolCalls) {
      if (call.Name != kCompleteStep || succeeded.count(call.ID) == 0) continue;
      std::string step = evidence::ReceiptFromToolCall(call.Name, call.Arguments, true, true).Step;
      CompleteStep(*current, step);
    }
  }
  SetTodoState(std::move(*current));
}

}  // namespace vusk::agent
