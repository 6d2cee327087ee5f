// The `task` tool: hands a focused piece of work to a subagent (a fresh agent with its own
// conversation, the caller's permission gate and a filtered copy of the caller's tools) that runs
// one turn and returns only its final answer, in the foreground or as a background job. With a
// subagent store and a parent session every run is stored under an "sa_" reference that a later
// call can continue (continue_from) or fork (fork_from).
//
//   auto task = agent::TaskTool::New(options);
//   task->WithTranscripts(store, workspace_root, model, effort);
//   registry->Add(task);
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/agent/agent.h"
#include "internal/agent/subagent_store.h"
#include "internal/provider/pricing.h"
#include "internal/provider/provider.h"
#include "internal/tool/registry.h"
#include "internal/tool/tool.h"

namespace vusk::agent {

// What a subagent runs on when another model or effort is asked for.
struct SubagentRuntime {
  std::shared_ptr<provider::Provider> Provider;
  std::optional<provider::Pricing> Pricing;
  int64_t ContextWindow = 0;
};
using SubagentRuntimeResolver =
    std::function<Result<SubagentRuntime>(const std::string& model, const std::string& effort)>;
// (model identity, effort identity) recorded for a model reference and effort.
using SubagentIdentityResolver =
    std::function<std::pair<std::string, std::string>(const std::string& model, const std::string& effort)>;

struct TaskToolOptions {
  std::shared_ptr<provider::Provider> Provider;  // the parent's
  std::optional<provider::Pricing> Pricing;
  std::shared_ptr<tool::Registry> ParentRegistry;
  int64_t MaxSteps = 0;  // the parent's step limit
  int64_t ContextWindow = 0;
  int64_t RecentKeep = 0;
  double SoftCompactRatio = 0;
  double CompactRatio = 0;
  double CompactForceRatio = 0;
  double Temperature = 0;
  std::string ArchiveDir;
  std::string WorkDir;  // the parent's
  agent::KeepPolicy KeepPolicy = 0;
  std::string SystemPrompt;
  std::string SubagentModel;   // configured default model reference
  std::string SubagentEffort;  // configured default effort
  SubagentRuntimeResolver ResolveProvider;  // may be empty
};

// One call's arguments.
struct TaskArgs {
  std::string Prompt;
  std::string Description;
  std::vector<std::string> Tools;
  int64_t MaxSteps = 0;
  bool RunInBackground = false;
  std::string Model;
  std::string Effort;
  std::string ContinueFrom;
  std::string ForkFrom;
};
Result<TaskArgs> DecodeTaskArgs(std::string_view raw);

class TaskTool : public tool::Tool, public tool::ProfileResolver {
 public:
  static std::shared_ptr<TaskTool> New(TaskToolOptions options);
  explicit TaskTool(TaskToolOptions options) : o_(std::move(options)) {}

  TaskTool& WithTranscripts(std::shared_ptr<SubagentStore> store, std::string_view workspace_root,
                            std::string_view base_model, std::string_view base_effort);
  TaskTool& WithTranscriptIdentityResolver(SubagentIdentityResolver resolve);

  std::string Name() const override { return "task"; }
  std::string Description() const override;
  bool ReadOnly() const override { return false; }
  std::string Schema() const override;
  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view args) const override;
  std::optional<event::Profile> ResolveProfile(std::string_view args) const override;

  // Shared with parallel_tasks.
  const TaskToolOptions& Settings() const { return o_; }
  // The call's model reference and effort: its own, else the configured defaults (trimmed).
  std::pair<std::string, std::string> EffectiveProfile(const std::string& model,
                                                       const std::string& effort) const;
  // The tool's provider, unless another model or effort is asked for and a resolver is set.
  Result<SubagentRuntime> ResolveRuntime(const std::string& model, const std::string& effort) const;
  // The Options of a subagent's agent.
  Options SubagentOptions(int64_t max_steps, const SubagentRuntime& runtime,
                          std::shared_ptr<Gate> gate, std::string reasoning_language) const;

 private:
  Result<SubagentRunPtr> PrepareTranscriptRun(const std::shared_ptr<tool::Registry>& sub_reg,
                                              const std::string& model, const std::string& effort,
                                              const std::string& parent_session,
                                              const std::string& parent_call,
                                              const std::string& continue_from,
                                              const std::string& fork_from) const;
  std::pair<std::string, std::string> EffectiveIdentity(const std::string& model,
                                                        const std::string& effort) const;

  TaskToolOptions o_;
  std::shared_ptr<SubagentStore> transcripts_;
  std::string workspace_root_;
  std::string base_model_;
  std::string base_effort_;
  SubagentIdentityResolver identity_profile_;
};

}  // namespace vusk::agent
