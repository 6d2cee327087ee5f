// What every runner of subagents shares (the task and parallel_tasks tools, the skill runner):
// the subagent's tool registry (with a shell that cannot go to the background), registry
// filters, the run of one subagent turn and the extraction of its answer, the sink that forwards
// a subagent's tool activity to the parent's event stream, and the permission gate it runs under.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/agent.h"
#include "internal/event/event.h"
#include "internal/sessionfile/session.h"
#include "internal/tool/registry.h"
#include "internal/tool/tool.h"

namespace vusk::agent {

// Never given to a subagent, nor to the planner.
inline constexpr std::string_view kSubagentMetaTools[] = {
    "task",    "parallel_tasks", "run_skill", "read_skill", "install_skill",
    "install_source", "explore", "research",  "review",     "security_review"};
// Never given to a subagent.
inline constexpr std::string_view kSubagentJobTools[] = {"wait", "bash_output", "kill_shell"};
// Withheld from the planner besides the meta tools.
inline constexpr std::string_view kPlannerNonResearchTools[] = {
    "ask", "bash_output", "complete_step", "slash_command", "todo_write", "wait"};

// The task tool's subagent system prompt (the assembly may append the source policy).
inline constexpr std::string_view kTaskSystemPrompt =
    "You are a sub-agent invoked by a parent coding agent to carry out one focused task.\n"
    "Use the provided tools to investigate or act. Return a single final answer that is concise\n"
    "and self-contained \u2014 the parent will see only that answer, not your tool calls or reasoning.\n"
    "If you need to ask for clarification, fail with a precise question instead of guessing.";

// `names` in their order (all of the parent's when empty), minus `exclude` and names the parent
// does not have.
std::shared_ptr<tool::Registry> FilterRegistry(const std::shared_ptr<tool::Registry>& parent,
                                               const std::vector<std::string>& names,
                                               const std::vector<std::string>& exclude);
// The parent's read-only tools minus `exclude`, in registration order.
std::shared_ptr<tool::Registry> FilterReadOnlyRegistry(const std::shared_ptr<tool::Registry>& parent,
                                                       const std::vector<std::string>& exclude);
// A subagent's tools: no meta or job tools, and "bash" only in the foreground.
std::shared_ptr<tool::Registry> SubagentToolRegistry(const std::shared_ptr<tool::Registry>& parent,
                                                     const std::vector<std::string>& names);
std::shared_ptr<tool::Registry> PlannerToolRegistry(const std::shared_ptr<tool::Registry>& parent);

// Forwards a subagent's tool dispatches and results to `parent` with ids "<parent_id>/<id>" and
// `parent_id` as ParentID, and its usage marked "subagent"; drops everything else.
event::SinkPtr SubSinkFor(const std::string& parent_id, event::SinkPtr parent);
// SubSinkFor the call's id and sink, or `fallback` outside an agent's call.
event::SinkPtr NestedSink(const tool::CallContext& ctx, event::SinkPtr fallback);

// The gate a subagent started by this call runs under: the calling agent's gate as it stands at
// the call (its approver included); without one, a gate that lets only read-only tools run.
std::shared_ptr<Gate> SubagentGate(const tool::CallContext& ctx);

// Runs one turn of a new agent on `session` and returns the last non-blank assistant text that
// this turn added (a continued run never answers with an earlier run's text). `turn` is the
// subagent's turn context, made with tool::TurnValues from the call that started it, so its
// tools spill and record deliverables where the parent turn's do.
Result<std::string> RunSubAgentWithSession(const tool::CallContext& turn,
                                           std::shared_ptr<provider::Provider> provider,
                                           std::shared_ptr<tool::Registry> tools,
                                           std::shared_ptr<sessionfile::Session> session,
                                           const std::string& prompt, Options options,
                                           event::SinkPtr sink);

}  // namespace vusk::agent
