// The canonical todo list of the session. For now it holds what todo_write last wrote; advancing
// it from complete_step and rebuilding it from a loaded session come with the todo rules.
#include "internal/agent/agent.h"

namespace vusk::agent {

void Agent::SetTodoState(std::optional<std::vector<evidence::TodoItem>> todos) {
  std::lock_guard lock(todo_mu_);
  todo_state_ = todos ? std::move(*todos) : std::vector<evidence::TodoItem>{};
}

void Agent::AdvanceCanonicalTodo(const evidence::Receipt& /*receipt*/) {}

void Agent::RebuildTodoState(const std::vector<provider::Message>& /*messages*/) {}

}  // namespace vusk::agent
