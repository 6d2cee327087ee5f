// The `parallel_tasks` tool: several subagents in one call, each with the task tool's boundary,
// system prompt and reasoning language; a task may wait for others of the same call
// ("depends_on", 0-based) and is then told where their results are. Inside an agent's call it
// schedules the subagents itself and shows their tool activity on the caller's event stream;
// without one it starts every task as a background job through the task tool and waits for all.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "internal/agent/task_tool.h"
#include "internal/tool/registry.h"
#include "internal/tool/tool.h"

namespace vusk::agent {

struct ParallelTaskItem {
  std::string Prompt;
  std::string Description;
  std::vector<std::string> Tools;
  int64_t MaxSteps = 0;
  std::string Model;
  std::string Effort;
  std::vector<int64_t> DependsOn;
};
Result<std::vector<ParallelTaskItem>> DecodeParallelTasks(std::string_view raw);
// Blank prompts, out-of-range or self references, and dependency cycles.
Status ValidateParallelTaskItems(const std::vector<ParallelTaskItem>& tasks);

class ParallelTasksTool : public tool::Tool {
 public:
  ParallelTasksTool(std::shared_ptr<const TaskTool> task, std::shared_ptr<tool::Registry> reg)
      : task_(std::move(task)), reg_(std::move(reg)) {}

  std::string Name() const override { return "parallel_tasks"; }
  std::string Description() const override;
  bool ReadOnly() const override { return false; }
  std::string Schema() const override;
  tool::CallResult Execute(const tool::CallContext& ctx, std::string_view args) const override;

 private:
  std::string Schedule(const tool::CallContext& ctx, const std::vector<ParallelTaskItem>& tasks) const;
  tool::CallResult RunAsBackgroundJobs(const tool::CallContext& ctx,
                                       const std::vector<ParallelTaskItem>& tasks) const;

  std::shared_ptr<const TaskTool> task_;
  std::shared_ptr<tool::Registry> reg_;
};

std::shared_ptr<ParallelTasksTool> NewParallelTasksTool(std::shared_ptr<const TaskTool> task,
                                                        std::shared_ptr<tool::Registry> reg);

}  // namespace vusk::agent
